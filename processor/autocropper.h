#pragma once

#include <opencv2/core.hpp>

/// Rectangles of valid pixels in a panorama's coverage mask (CV_8U, non-zero = valid).
class AutoCropper
{
public:
    /// The full-width band of the longest run of completely valid rows (the topmost of
    /// equal runs); the whole mask when no row is completely valid.
    static cv::Rect autoCropVerticalRect(const cv::Mat &mask);
    /// A large rectangle holding only valid pixels, searched over corners sampled on
    /// lines through the vertices of the largest region's outline; cv::Rect() when none.
    static cv::Rect autoCropRect(const cv::Mat &mask);
};
