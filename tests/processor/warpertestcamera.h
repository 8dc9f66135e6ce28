#pragma once

// Cameras of the warper and projection tests.

#include <opencv2/calib3d.hpp>

namespace WarperTestCamera {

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

} // namespace WarperTestCamera
