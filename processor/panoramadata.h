#pragma once

#include <opencv2/core.hpp>

/// One warped image of the compositing stage, or one part of an image cut at the
/// 360-degree wrap. Copies share pixels: replace a matrix rather than writing into it
/// when the record may be a copy.
struct PanoramaData
{
    /// Top-left of the image in panorama pixels; may be negative. For a panorama that
    /// wraps with period W, x lies in -W/2 .. W/2.
    cv::Point corner;
    /// CV_32FC3 (B, G, R in [0, 1]) for the compensators' feed, the seam finder and the
    /// blender; CV_32FC3 or CV_8UC3 for a compensator's apply.
    cv::Mat image;
    /// CV_8U, the image's size: non-zero where the image covers the pixel.
    cv::Mat mask;
    /// Excludes the record from exposure compensation, seam finding and blending.
    bool isEmpty = false;
};
