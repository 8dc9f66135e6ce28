#pragma once

#include <QString>

/// Calibration and sensor data that some dual-fisheye cameras embed in their files.
class Insta360Calibration
{
public:
    /// The make is one whose files may carry the embedded calibration trailer.
    static bool isSupportedMake(const QString &make);
};
