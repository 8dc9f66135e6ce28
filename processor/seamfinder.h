#pragma once

#include "panoramadata.h"

#include <opencv2/core.hpp>

#include <vector>

/// Decides which image keeps each pixel where warped images overlap, by clearing mask pixels.
class SeamFinder
{
public:
    virtual ~SeamFinder();
    /// Clears mask pixels of the entries in place (never sets one); corners and images are
    /// only read. Broken preconditions leave as cv::Exception.
    virtual void find(std::vector<PanoramaData> &entries) = 0;
};

/// Cuts every overlap of two images along the cheapest monotone path through the colour
/// differences, found by dynamic programming. Keeps no state between calls.
class DpSeamFinder : public SeamFinder
{
public:
    enum CostMode {
        COST_COLOR = 0,          ///< an edge costs the colour difference across it
        COST_COLOR_GRADIENT = 1  ///< the colour difference divided by the local gradient strength plus one
    };

    /// Only COST_COLOR and COST_COLOR_GRADIENT are accepted (cv::Exception otherwise).
    explicit DpSeamFinder(int costMode);

    void find(std::vector<PanoramaData> &entries) override;

private:
    int costMode;
};

/// Horizontal and vertical derivatives (CV_32F, Sobel 3x3) of the grey version of a 1-, 3- or
/// 4-channel image.
void computeDpSeamGradients(const cv::Mat &image, cv::Mat &gradX, cv::Mat &gradY);
