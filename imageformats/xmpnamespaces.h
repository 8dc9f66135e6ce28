#pragma once

#include <array>

/// The XMP namespaces Kestrune reads and writes, and the start and stop of the XMP toolkit
/// with their registration.
namespace XmpNamespaces {

inline constexpr char Tiff[] = "http://ns.adobe.com/tiff/1.0/";
inline constexpr char Exif[] = "http://ns.adobe.com/exif/1.0/";
inline constexpr char XmpBasic[] = "http://ns.adobe.com/xap/1.0/";
inline constexpr char Photoshop[] = "http://ns.adobe.com/photoshop/1.0/";
inline constexpr char GPano[] = "http://ns.google.com/photos/1.0/panorama/";
inline constexpr char PanoramaProfile[] = "http://ns.adobe.com/photoshop/1.0/panorama-profile";

// Drone and camera vendors. The URIs are the ones the vendors' files carry.
inline constexpr char Uav[] = "http://www.uav.com/drone-dji/1.0/";
inline constexpr char Dji[] = "http://www.dji.com/drone-dji/1.0/";
inline constexpr char Spt[] = "http://www.spt.com/drone-spt/1.0/";
inline constexpr char Skydio[] = "https://www.skydio.com/drone-skydio/1.0/";
inline constexpr char Pix4d[] = "http://pix4d.com/camera/1.0";

struct Registration
{
    const char *uri;
    const char *prefix;
};

/// Registered at start-up before the vendors: the toolkit does not know them by itself.
inline constexpr std::array<Registration, 2> panoramaNamespaces{{
    {GPano, "GPano"},
    {PanoramaProfile, "panorama"},
}};

/// Registered in this order; the first failure stops the rest.
inline constexpr std::array<Registration, 5> vendorNamespaces{{
    {Uav, "uav"},
    {Dji, "dji"},
    {Spt, "spt"},
    {Skydio, "skydio"},
    {Pix4d, "pix4d"},
}};

/// Starts the XMP toolkit and registers the panorama and vendor namespaces. Call before the
/// first image record is read or the first panorama saved; false (logged) when the toolkit
/// did not start or a registration failed.
bool startToolkit();
/// Stops what `startToolkit` started.
void stopToolkit();

} // namespace XmpNamespaces
