#include "postprocessor.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace {

cv::Mat scaled(const cv::Mat &image, double factor)
{
    cv::Mat result;
    cv::resize(image, result, cv::Size(), factor, factor, cv::INTER_AREA);
    return result;
}

} // namespace

cv::Mat PostProcessor::rescale(cv::InputArray image, int maxDimension)
{
    const cv::Mat mat = image.getMat();
    if (maxDimension >= mat.cols && maxDimension >= mat.rows)
        return mat;
    return scaled(mat, std::min(double(maxDimension) / mat.cols, double(maxDimension) / mat.rows));
}

cv::Mat PostProcessor::rescaleToResolution(cv::InputArray image, int maxMegapixels)
{
    const cv::Mat mat = image.getMat();
    const double megapixels = double(std::int64_t(mat.cols) * std::int64_t(mat.rows)) / 1e6;
    if (megapixels <= maxMegapixels)
        return mat;
    return scaled(mat, std::sqrt(maxMegapixels / megapixels));
}
