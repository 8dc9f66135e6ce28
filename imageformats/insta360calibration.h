#pragma once

#include "fisheyeprofile.h"

#include <QSize>
#include <QString>

#include <opencv2/core.hpp>

/// Calibration and sensor data that some dual-fisheye cameras embed in their files.
class Insta360Calibration
{
public:
    /// The make is one whose files may carry the embedded calibration trailer.
    static bool isSupportedMake(const QString &make);

    /// Refines a packed profile by the lens calibration the file embeds: camera matrix and
    /// equidistant distortion fitted to the camera's own lens model, circle, and where the file
    /// gives them lens orientations and optical centres. imageSize is the decoded size of the
    /// whole packed image. profile changes only on true; detail always receives a text.
    static bool initialize(const QString &path, const QSize &imageSize, FisheyeProfile &profile, QString &detail);

    /// Direction of gravity at the capture time as a unit vector of the camera's panorama
    /// frame (a level capture gives (0, 1, 0)), from the trailer's capture orientation or its
    /// inertial samples. down is (0, 0, 0) on false; detail always describes the outcome.
    static bool gravityDown(const QString &path, const QString &model, cv::Vec3d &down, QString &detail);
};
