#pragma once

#include <QString>

#include <opencv2/core.hpp>

#include <optional>
#include <vector>

/// The ground truth of a rendered sample set (its truth.json): pinhole views of one size
/// and focal length with known rotations (world from camera, x right, y down, z forward).
struct SampleTruth
{
    struct View
    {
        QString file;
        cv::Matx33d rotation;
    };

    cv::Size imageSize;
    double focal = 0.0; ///< pixels
    std::vector<View> views;

    /// truth.json of the sample folder; empty when it is missing or unreadable.
    static std::optional<SampleTruth> read(const QString &sampleFolder);
};
