#!/usr/bin/env bash
# Writes the camera-metadata fixtures into this folder with exiftool (libimage-exiftool-perl).
# The pixels come from base.jpg, a 64 x 48 crop of samples/river/river1.jpg without metadata.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
write() { cp base.jpg "$1"; shift_name=$1; shift; exiftool -q -overwrite_original "$@" "$shift_name"; }

# a camera JPEG with native EXIF only
write plain.jpg -EXIF:Make=Canon "-EXIF:Model=Canon PowerShot A70" -EXIF:FocalLength=5.4 \
  -EXIF:FocalLengthIn35mmFormat=35 -EXIF:ExposureTime=0.01 -EXIF:FNumber=2.8 -EXIF:ExposureCompensation=0 \
  -EXIF:ISO=100 -EXIF:Orientation#=1 "-EXIF:DateTimeOriginal=2023:05:01 12:34:56" \
  -EXIF:GPSLatitude=47.508333333 -EXIF:GPSLatitudeRef=N -EXIF:GPSLongitude=8.254166667 -EXIF:GPSLongitudeRef=E \
  -EXIF:GPSAltitude=412.5

# a DJI drone image: native EXIF plus the vendor's attitude XMP
write dji.jpg -EXIF:Make=DJI -EXIF:Model=FC3170 -EXIF:FocalLengthIn35mmFormat=24 \
  -XMP-drone-dji:AbsoluteAltitude=512.3 -XMP-drone-dji:RelativeAltitude=-20.5 \
  -XMP-drone-dji:FlightRollDegree=0 -XMP-drone-dji:FlightYawDegree=90 -XMP-drone-dji:FlightPitchDegree=0 \
  -XMP-drone-dji:GimbalRollDegree=0 -XMP-drone-dji:GimbalYawDegree=120 -XMP-drone-dji:GimbalPitchDegree=-30

# a stitched panorama
write pano.jpg -EXIF:Make=Canon -XMP-GPano:ProjectionType=equirectangular -XMP-GPano:FullPanoWidthPixels=64

# a frame of a supported dual-fisheye camera
write fisheye.jpg "-EXIF:Make=Arashi Vision" "-EXIF:Model=Insta360 X3"

# drone images of the other vendors: the vendor packet first, then the native camera tags
vendor() { cp base.jpg "$1"; exiftool -q -overwrite_original "-XMP<=$2" "$1"; exiftool -q -overwrite_original "${@:3}" "$1"; }
vendor uav.jpg uav.xmp -EXIF:Make=DJI -EXIF:Model=FC6310
vendor spt.jpg spt.xmp -EXIF:Make=SPT -EXIF:Model=S1
vendor skydio.jpg skydio.xmp -EXIF:Make=Skydio -EXIF:Model=X2
vendor autel.jpg pix4d.xmp "-EXIF:Make=Autel Robotics" -EXIF:Model=XT705
