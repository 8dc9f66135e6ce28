/*
 * Shrinks images to a side or pixel limit; both limits become one factor for scaled, which keeps
 * the proportions.
 */
#include "postprocessor.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>

cv::Mat PostProcessor::rescale(cv::InputArray image, int maxDimension)
{
    const cv::Mat mat = image.getMat();
    if (maxDimension >= mat.cols && maxDimension >= mat.rows)
        return mat;
    // The smaller ratio satisfies both sides: 4000 x 3000 limited to 1000 uses 0.25.
    return scaled(mat, std::min(double(maxDimension) / mat.cols, double(maxDimension) / mat.rows));
}

cv::Mat PostProcessor::rescaleToResolution(cv::InputArray image, int maxMegapixels)
{
    const cv::Mat mat = image.getMat();
    // The 64-bit product avoids int overflow, as with 50000 x 50000.
    const double megapixels = double(std::int64_t(mat.cols) * std::int64_t(mat.rows)) / 1e6;
    if (megapixels <= maxMegapixels)
        return mat;
    // The factor applies to both sides, hence the root: 24 to 6 megapixels gives 0.5.
    return scaled(mat, std::sqrt(maxMegapixels / megapixels));
}

cv::Mat PostProcessor::scaled(cv::InputArray image, double factor)
{
    const cv::Mat mat = image.getMat();
    const cv::Size rounded(cvRound(mat.cols * factor), cvRound(mat.rows * factor));
    cv::Mat result;
    // cv::resize rejects an empty target size.
    if (rounded.width > 0 && rounded.height > 0)
        cv::resize(mat, result, cv::Size(), factor, factor, cv::INTER_AREA);
    else
        cv::resize(mat, result, cv::Size(std::max(1, rounded.width), std::max(1, rounded.height)), 0, 0,
                   cv::INTER_AREA);
    return result;
}
