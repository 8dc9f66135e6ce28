#pragma once

#include <opencv2/core.hpp>

/// Shrinking helpers used before encoding and rendering.
class PostProcessor
{
public:
    /// Reduces the image with area interpolation so that neither side exceeds maxDimension;
    /// returns the input itself (sharing its data) when it already fits.
    static cv::Mat rescale(cv::InputArray image, int maxDimension);
    /// Reduces the image with area interpolation to at most maxMegapixels million pixels;
    /// returns the input itself when it already fits.
    static cv::Mat rescaleToResolution(cv::InputArray image, int maxMegapixels);
    /// Resizes the image by factor with area interpolation; a side that would round to no
    /// pixel keeps one.
    static cv::Mat scaled(cv::InputArray image, double factor);
};
