#include "teblid.h"

#include "teblidlearners.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace {

constexpr float patchCentre = 16.0f;
constexpr float patchSize = 32.0f;
constexpr float patchReach = 22.7f; ///< 16 * sqrt(2), the patch corner, rounded up
constexpr int largestBoxRadius = 7;  ///< of the learned boxes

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

    /// The image pixel of a patch point given relative to the patch centre.
    cv::Point image(float dx, float dy) const
    {
        return {cvRound(x + cosScaled * dx - sinScaled * dy), cvRound(y + sinScaled * dx + cosScaled * dy)};
    }
};

/// A learner with its box centres relative to the patch centre, ready for the inner loops.
struct CentredLearner
{
    float dx1, dy1, dx2, dy2;
    float threshold;
    int boxRadius;
};

template<int Bits>
const std::vector<CentredLearner> &centredLearners()
{
    static const std::vector<CentredLearner> learners = [] {
        const TeblidLearners::Learner *table = Bits == 256 ? TeblidLearners::learners256 : TeblidLearners::learners512;
        std::vector<CentredLearner> centred;
        for (int i = 0; i < Bits; ++i) {
            const TeblidLearners::Learner &l = table[i];
            centred.push_back({l.x1 - patchCentre, l.y1 - patchCentre, l.x2 - patchCentre, l.y2 - patchCentre,
                               l.threshold, l.boxRadius});
        }
        return centred;
    }();
    return learners;
}

template<int Bits>
void describeNearBorder(const cv::Mat &integral, const PatchFrame &frame, uchar *row)
{
    const std::vector<CentredLearner> &learners = centredLearners<Bits>();
    for (int i = 0; i < Bits; ++i) {
        const CentredLearner &learner = learners[size_t(i)];
        const int radius = cvRound(float(learner.boxRadius) * frame.scale);
        const cv::Point p1 = frame.image(learner.dx1, learner.dy1);
        const cv::Point p2 = frame.image(learner.dx2, learner.dy2);
        const float response = boxMean(integral, p1.x, p1.y, radius) - boxMean(integral, p2.x, p2.y, radius);
        if (response <= learner.threshold)
            row[i / 8] |= uchar(0x80 >> (i % 8));
    }
}

/// Offsets, from the integral-image element of a box centre, of the four corners that give
/// the sum of a box of one radius.
struct BoxCorners
{
    ptrdiff_t bottomRight, bottomLeft, topRight, topLeft;
    float area;

    BoxCorners() = default;
    BoxCorners(int radius, ptrdiff_t stride)
        : bottomRight((radius + 1) * stride + radius + 1), bottomLeft((radius + 1) * stride - radius),
          topRight(-radius * stride + radius + 1), topLeft(-radius * stride - radius),
          area(float((2 * radius + 1) * (2 * radius + 1)))
    {
    }

    uint32_t sum(const uint32_t *centre) const
    {
        return centre[bottomRight] - centre[bottomLeft] - centre[topRight] + centre[topLeft];
    }
};

/// The common case, every box inside the image: no clipping, and as both boxes of a learner
/// have one size, the test compares the difference of the sums with threshold x area.
template<int Bits>
void describeInside(const cv::Mat &integral, const PatchFrame &frame, uchar *row)
{
    const auto *origin = reinterpret_cast<const uint32_t *>(integral.data);
    const ptrdiff_t stride = ptrdiff_t(integral.step / sizeof(uint32_t));
    BoxCorners boxes[largestBoxRadius + 1];
    for (int radius = 0; radius <= largestBoxRadius; ++radius)
        boxes[radius] = BoxCorners(cvRound(radius * frame.scale), stride);

    const CentredLearner *learner = centredLearners<Bits>().data();
    for (int byte = 0; byte < Bits / 8; ++byte) {
        unsigned bits = 0;
        for (int bit = 0; bit < 8; ++bit, ++learner) {
            const BoxCorners &box = boxes[learner->boxRadius];
            const cv::Point p1 = frame.image(learner->dx1, learner->dy1);
            const cv::Point p2 = frame.image(learner->dx2, learner->dy2);
            const auto difference =
                int32_t(box.sum(origin + p1.y * stride + p1.x) - box.sum(origin + p2.y * stride + p2.x));
            bits = (bits << 1) | unsigned(float(difference) <= learner->threshold * box.area);
        }
        row[byte] = uchar(bits);
    }
}

template<int Bits>
void describe(const cv::Mat &integral, const cv::KeyPoint &keypoint, float scaleFactor, uchar *row)
{
    const PatchFrame frame(keypoint, scaleFactor);
    std::fill(row, row + Bits / 8, uchar(0));
    // farthest a box pixel can lie from the key point: the patch corner plus the largest box
    const float reach = frame.scale * patchReach + float(cvRound(largestBoxRadius * frame.scale)) + 1.0f;
    const float lastColumn = float(integral.cols - 2);
    const float lastRow = float(integral.rows - 2);
    if (frame.x - reach >= 0.0f && frame.y - reach >= 0.0f && frame.x + reach <= lastColumn
        && frame.y + reach <= lastRow)
        describeInside<Bits>(integral, frame, row);
    else
        describeNearBorder<Bits>(integral, frame, row);
}

/// Key-point indices in bands of rows, left to right within a band: neighbouring key points
/// read the same part of the integral image, which then stays in the cache. Detectors tend to
/// hand over their points ordered by strength, which scatters the reads over the whole image.
std::vector<int> spatialOrder(const std::vector<cv::KeyPoint> &keypoints)
{
    constexpr float bandHeight = 32.0f;
    std::vector<int> order(keypoints.size());
    for (size_t k = 0; k < order.size(); ++k)
        order[k] = int(k);
    std::sort(order.begin(), order.end(), [&](int a, int b) {
        const float bandA = std::floor(keypoints[size_t(a)].pt.y / bandHeight);
        const float bandB = std::floor(keypoints[size_t(b)].pt.y / bandHeight);
        if (bandA != bandB)
            return bandA < bandB;
        return keypoints[size_t(a)].pt.x < keypoints[size_t(b)].pt.x;
    });
    return order;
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
    const std::vector<int> order = spatialOrder(keypoints);
    cv::parallel_for_(cv::Range(0, rows.rows), [&](const cv::Range &range) {
        for (int position = range.start; position < range.end; ++position) {
            const int k = order[size_t(position)];
            if (wide)
                describe<512>(integral, keypoints[k], scaleFactor_, rows.ptr(k));
            else
                describe<256>(integral, keypoints[k], scaleFactor_, rows.ptr(k));
        }
    });
    rows.copyTo(descriptors);
}
