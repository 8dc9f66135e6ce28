#pragma once

// Cameras and comparisons of the warper and projection tests.

#include <opencv2/calib3d.hpp>

namespace WarperTestSupport {

constexpr double kPiDouble = 3.14159265358979323846;

/// Intrinsics of the given focal length with the principal point at the image centre.
inline cv::Mat centredIntrinsics(double focal, cv::Size size)
{
    return (cv::Mat_<double>(3, 3) << focal, 0, (size.width - 1) / 2.0, 0, focal, (size.height - 1) / 2.0, 0, 0, 1);
}

/// Camera-to-panorama rotation (CV_32F): yaw about the panorama's Y axis after pitch about X
/// after roll about Z, so that pitch -90 looks straight down (+Y) and +90 straight up (-Y).
inline cv::Mat rotation(double yawDegrees, double pitchDegrees, double rollDegrees = 0)
{
    const auto axisAngle = [](double x, double y, double z, double degrees) {
        cv::Mat r;
        cv::Rodrigues(cv::Vec3d(x, y, z) * (degrees * kPiDouble / 180.0), r);
        return r;
    };
    cv::Mat r = axisAngle(0, 1, 0, yawDegrees) * axisAngle(1, 0, 0, pitchDegrees) * axisAngle(0, 0, 1, rollDegrees);
    cv::Mat result;
    r.convertTo(result, CV_32F);
    return result;
}

/// Whether ours is OpenCV's result rectangle or lies at most one pixel farther out on each side:
/// OpenCV truncates the float bounds towards zero, ours round outward.
inline bool sameOrOnePixelOutside(const cv::Rect &ours, const cv::Rect &reference)
{
    const cv::Point tl = ours.tl(), br = ours.br();
    const cv::Point referenceTl = reference.tl(), referenceBr = reference.br();
    return tl.x <= referenceTl.x && tl.x >= referenceTl.x - 1 && tl.y <= referenceTl.y && tl.y >= referenceTl.y - 1
        && br.x >= referenceBr.x && br.x <= referenceBr.x + 1 && br.y >= referenceBr.y && br.y <= referenceBr.y + 1;
}

} // namespace WarperTestSupport
