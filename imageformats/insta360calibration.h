#pragma once

#include <QString>

#include <opencv2/core.hpp>

/// Calibration and sensor data that some dual-fisheye cameras embed in their files.
class Insta360Calibration
{
public:
    /// The make is one whose files may carry the embedded calibration trailer.
    static bool isSupportedMake(const QString &make);

    /// Direction of gravity at the capture time as a unit vector of the camera's panorama
    /// frame (a level capture gives (0, 1, 0)), from the trailer's capture orientation or its
    /// inertial samples. down is (0, 0, 0) on false; detail always describes the outcome.
    static bool gravityDown(const QString &path, const QString &model, cv::Vec3d &down, QString &detail);
};
