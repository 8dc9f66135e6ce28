#pragma once

#include <QByteArray>
#include <QString>

#include <opencv2/core.hpp>

#include <vector>

/// Small DNG files written with libtiff, so that tests control every tag a raw reader sees.
/// Layout: IFD0 is an 8-bit RGB thumbnail carrying the DNG tags, the raw image is its first
/// SubIFD, JPEG previews follow as further SubIFDs or as IFDs chained after IFD0.
namespace DngTestFile {

struct Preview
{
    cv::Mat image;                ///< BGR, stored as a baseline JPEG
    bool chained = false;         ///< an IFD after IFD0 with JPEGInterchangeFormat, else a SubIFD strip
    int newSubFileType = 1;       ///< 1 preview, 65537 alternate preview
    int previewColorSpace = -1;   ///< PreviewColorSpace tag, none when negative
    QByteArray jpeg;              ///< stored instead of encoding image when not empty
};

struct Options
{
    /// LinearRaw: CV_16UC3 in B, G, R order; colour filter array: CV_16UC1 with an RGGB pattern.
    cv::Mat raw;
    QByteArray uniqueCameraModel = "Kestrune Test Camera";
    int orientation = 1;
    double baselineExposure = 0.0;
    bool withBaselineExposureOffset = false;
    double baselineExposureOffset = 0.0;
    std::vector<float> toneCurve;            ///< ProfileToneCurve as x0, y0, x1, y1 ...
    std::vector<double> colorMatrix1;        ///< XYZ to camera, 9 values; XYZ to ProPhoto when empty
    std::vector<double> forwardMatrix1;      ///< camera to XYZ D50, 9 values, none when empty
    std::vector<double> asShotNeutral;       ///< 3 values, none when empty
    int blackLevel = 0;
    int whiteLevel = 65535;
    std::vector<Preview> previews;
};

/// XYZ (D50) to linear ProPhoto RGB, the colour matrix of a camera that records ProPhoto.
std::vector<double> xyzToProPhoto();

bool write(const QString &path, const Options &options);

/// An image whose left half and right half differ, so that a turn or a mirror shows.
cv::Mat twoToneImage(cv::Size size, cv::Scalar left, cv::Scalar right);

} // namespace DngTestFile
