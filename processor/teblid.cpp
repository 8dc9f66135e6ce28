#include "teblid.h"

#include "teblidlearners.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace {

constexpr float patchCentre = 16.0f;
constexpr float patchSize = 32.0f;

/// Integral image with one extra leading row and column. Unsigned 32-bit sums wrap on large
/// images, but a difference of four of them is exact for any box below 2^32 / 255 pixels.
cv::Mat wrappingIntegral(const cv::Mat &grey)
{
    cv::Mat integral(grey.rows + 1, grey.cols + 1, CV_32S, cv::Scalar(0));
    for (int y = 0; y < grey.rows; ++y) {
        const uchar *source = grey.ptr(y);
        const auto *above = reinterpret_cast<const uint32_t *>(integral.ptr(y));
        auto *row = reinterpret_cast<uint32_t *>(integral.ptr(y + 1));
        uint32_t rowSum = 0;
        for (int x = 0; x < grey.cols; ++x) {
            rowSum += source[x];
            row[x + 1] = above[x + 1] + rowSum;
        }
    }
    return integral;
}

/// Mean grey level of the box of the given radius around (x, y), clipped to the image. A box
/// wholly outside shrinks onto the nearest border pixels, as a replicated border would read.
float boxMean(const cv::Mat &integral, int x, int y, int radius)
{
    const int lastColumn = integral.cols - 2;
    const int lastRow = integral.rows - 2;
    const int x0 = std::clamp(x - radius, 0, lastColumn);
    const int y0 = std::clamp(y - radius, 0, lastRow);
    const int x1 = std::clamp(x + radius, 0, lastColumn);
    const int y1 = std::clamp(y + radius, 0, lastRow);
    const auto *top = reinterpret_cast<const uint32_t *>(integral.ptr(y0));
    const auto *bottom = reinterpret_cast<const uint32_t *>(integral.ptr(y1 + 1));
    const uint32_t sum = bottom[x1 + 1] - bottom[x0] - top[x1 + 1] + top[x0];
    return float(sum) / float((x1 - x0 + 1) * (y1 - y0 + 1));
}

/// Where a patch coordinate of one key point lies in the image: the patch is scaled by the
/// key point's size and turned by its angle around the key point.
struct PatchFrame
{
    float x, y; ///< key-point position
    float cosScaled, sinScaled;
    float scale;

    PatchFrame(const cv::KeyPoint &keypoint, float scaleFactor)
        : x(keypoint.pt.x), y(keypoint.pt.y), scale(scaleFactor * keypoint.size / patchSize)
    {
        const double radians = keypoint.angle == -1.0f ? 0.0 : keypoint.angle * CV_PI / 180.0;
        cosScaled = float(std::cos(radians)) * scale;
        sinScaled = float(std::sin(radians)) * scale;
    }

    cv::Point image(int px, int py) const
    {
        const float dx = float(px) - patchCentre;
        const float dy = float(py) - patchCentre;
        return {cvRound(x + cosScaled * dx - sinScaled * dy), cvRound(y + sinScaled * dx + cosScaled * dy)};
    }
};

template<int Bits>
const TeblidLearners::Learner *learnersOf()
{
    if constexpr (Bits == 256)
        return TeblidLearners::learners256;
    else
        return TeblidLearners::learners512;
}

template<int Bits>
void describe(const cv::Mat &integral, const cv::KeyPoint &keypoint, float scaleFactor, uchar *row)
{
    const TeblidLearners::Learner *learners = learnersOf<Bits>();
    const PatchFrame frame(keypoint, scaleFactor);
    std::fill(row, row + Bits / 8, uchar(0));
    for (int i = 0; i < Bits; ++i) {
        const TeblidLearners::Learner &learner = learners[i];
        const int radius = cvRound(learner.boxRadius * frame.scale);
        const cv::Point p1 = frame.image(learner.x1, learner.y1);
        const cv::Point p2 = frame.image(learner.x2, learner.y2);
        const float response = boxMean(integral, p1.x, p1.y, radius) - boxMean(integral, p2.x, p2.y, radius);
        if (response <= learner.threshold)
            row[i / 8] |= uchar(0x80 >> (i % 8));
    }
}

bool describable(const cv::KeyPoint &keypoint)
{
    return std::isfinite(keypoint.pt.x) && std::isfinite(keypoint.pt.y) && std::isfinite(keypoint.size)
           && keypoint.size > 0.0f && std::isfinite(keypoint.angle);
}

cv::Mat greyImage(cv::InputArray image)
{
    cv::Mat grey = image.getMat();
    if (grey.channels() == 3)
        cv::cvtColor(grey, grey, cv::COLOR_BGR2GRAY);
    else if (grey.channels() == 4)
        cv::cvtColor(grey, grey, cv::COLOR_BGRA2GRAY);
    CV_Assert(grey.type() == CV_8UC1);
    return grey;
}

} // namespace

cv::Ptr<Teblid> Teblid::create(float scaleFactor, DescriptorSize size)
{
    return cv::makePtr<Teblid>(scaleFactor, size);
}

Teblid::Teblid(float scaleFactor, DescriptorSize size)
    : scaleFactor_(scaleFactor), size_(size == SIZE_256_BITS ? SIZE_256_BITS : SIZE_512_BITS)
{
}

int Teblid::descriptorSize() const
{
    return int(size_) / 8;
}

void Teblid::detectAndCompute(cv::InputArray image, cv::InputArray mask, std::vector<cv::KeyPoint> &keypoints,
                              cv::OutputArray descriptors, bool useProvidedKeypoints)
{
    CV_Assert(useProvidedKeypoints && mask.empty());
    keypoints.erase(std::remove_if(keypoints.begin(), keypoints.end(),
                                   [](const cv::KeyPoint &k) { return !describable(k); }),
                    keypoints.end());
    if (image.empty() || keypoints.empty()) {
        descriptors.release();
        return;
    }
    const cv::Mat integral = wrappingIntegral(greyImage(image));

    cv::Mat rows(int(keypoints.size()), descriptorSize(), CV_8U);
    const bool wide = size_ == SIZE_512_BITS;
    cv::parallel_for_(cv::Range(0, rows.rows), [&](const cv::Range &range) {
        for (int k = range.start; k < range.end; ++k) {
            if (wide)
                describe<512>(integral, keypoints[k], scaleFactor_, rows.ptr(k));
            else
                describe<256>(integral, keypoints[k], scaleFactor_, rows.ptr(k));
        }
    });
    rows.copyTo(descriptors);
}
