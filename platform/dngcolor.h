#pragma once

#include "tiffdirectory.h"

#include <opencv2/core.hpp>

#include <optional>
#include <vector>

/// The colour tags of a DNG's camera profile (one or two calibrations), and the camera-to-
/// ProPhoto transform they define: white balance by the as-shot neutral, the two calibrations
/// blended by the white's colour temperature, adaptation to D50, XYZ to ProPhoto.
struct DngColorCalibration
{
    cv::Matx33d colorMatrix = cv::Matx33d::eye();        ///< XYZ to camera (ColorMatrix1)
    std::optional<cv::Matx33d> forwardMatrix;            ///< camera to XYZ D50 (ForwardMatrix1)
    cv::Matx33d cameraCalibration = cv::Matx33d::eye();  ///< CameraCalibration1
    int illuminant1 = 0;                                 ///< CalibrationIlluminant1 (EXIF light source)
    std::optional<cv::Matx33d> colorMatrix2;             ///< the second calibration, when there is one
    std::optional<cv::Matx33d> forwardMatrix2;
    cv::Matx33d cameraCalibration2 = cv::Matx33d::eye();
    int illuminant2 = 0;
    cv::Vec3d analogBalance{1, 1, 1};
    std::optional<cv::Vec3d> asShotNeutral;
    std::optional<cv::Vec2d> asShotWhiteXY;

    /// The tags of a three-colour camera; nothing when ColorMatrix1 is missing or not 3 x 3.
    static std::optional<DngColorCalibration> fromDirectory(const TiffDirectory &dir);

    /// Maps linear camera values (0..1) to linear ProPhoto RGB so that the as-shot neutral,
    /// scaled to a largest channel of 1, becomes ProPhoto white; nothing when a matrix is
    /// singular or the neutral is not positive.
    std::optional<cv::Matx33d> cameraToLinearProPhoto() const;
};
