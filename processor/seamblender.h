#pragma once

#include <opencv2/core.hpp>

#include <vector>

/// Blends the two ends of a horizontal 360-degree panorama across the seam where its
/// last column meets its first.
class SeamBlender
{
public:
    /// Blends the wL rightmost and wR leftmost columns (a tenth of the width together) in
    /// place. The image must be CV_32FC3; a CV_8U mask of the image's size limits the
    /// blend to covered pixels, any other mask is ignored.
    void blendHorizontalWrap(cv::InputOutputArray image, cv::InputOutputArray mask) const;

    /// Configured band count; below 0 counts as 0.
    int numBands = 0;
};

/// Laplacian pyramid of levels + 1 entries, the last the Gaussian residue; takes over
/// img's data and releases img's header.
void createLaplacePyrFromOwned(cv::Mat &img, int levels, std::vector<cv::Mat> &pyr);

/// As createLaplacePyrFromOwned, but each Gaussian level is normalised by the pyramid of
/// the mask, so that uncovered pixels do not darken their neighbours. A mask with
/// uncovered pixels requires a CV_32F image.
void createMaskedLaplacePyrFromOwned(cv::Mat &img, const cv::Mat &mask, int levels, std::vector<cv::Mat> &pyr);

/// Copies a single column into every column of dst.
void repeatColumnTo(const cv::Mat &column, cv::Mat &dst);

/// left = (left * left_weight + right * right_weight) / (left_weight + right_weight) per
/// pixel, 0 where the weights sum to nothing.
void blendLaplaceLevelInPlace(cv::Mat &left, const cv::Mat &right, const cv::Mat &left_weight,
                              const cv::Mat &right_weight);
