/*
 * Fills the uncovered pixels of a three-channel image row by row, each new row averaging scattered
 * samples of the row filled just before it. Holes are split into a ground part, grown downwards,
 * and the rest, grown upwards, and the order matters because the first pass must not sample the
 * unfilled ground. The fisheye entry point unrolls the image around a pole into polar form, so
 * that a hole enclosed by covered pixels becomes an upward fill, and warps the result back. The
 * caller's image is changed in place, and the hole mask is used up as rows are completed.
 */
#include "gapfiller.h"

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <type_traits>

namespace {

constexpr const char *kSourceName = "processor/gapfiller";
// Odd on purpose of symmetry: integer division gives offsets -5 to 5, one sample straight behind
// the pixel and five on each side.
constexpr int kSamples = 11;
constexpr int kPolarStripeRows = 128;
constexpr int kMaxRadialSamples = 1024;
constexpr int kMaxAngularSamples = 2048;

bool rowHasNonZero(const cv::Mat &mask, int row)
{
    return cv::countNonZero(mask.row(row)) > 0;
}

// lowbias32 (Chris Wellons' integer hash constants).
std::uint32_t lowbias32(std::uint32_t x)
{
    // Unsigned arithmetic wraps, so the result is fully defined and depends on the input alone.
    // The jitter is thus repeatable from run to run.
    x ^= x >> 16;
    x *= 2146121005u;
    x ^= x >> 15;
    x *= 2221713035u;
    x ^= x >> 16;
    return x;
}

template <typename T>
T fromAverage(float value)
{
    // Float images keep their value unchanged, also above 1. Integer types are rounded and
    // clamped, so 254.6 becomes 255 in 8 bits.
    if constexpr (std::is_same_v<T, float>)
        return value;
    else
        return cv::saturate_cast<T>(value);
}

// Hole pixels below the lowest covered pixel of their column; in a column without any
// covered pixel, those below the lowest covered row of the image.
cv::Mat groundPart(const cv::Mat &holeMask)
{
    // Rows are scanned top down, so the last write per column is its lowest covered row; -1 marks
    // a column without one.
    std::vector<int> lowestCovered(size_t(holeMask.cols), -1);
    for (int y = 0; y < holeMask.rows; ++y) {
        const uchar *row = holeMask.ptr<uchar>(y);
        for (int x = 0; x < holeMask.cols; ++x) {
            if (!row[x])
                lowestCovered[size_t(x)] = y;
        }
    }
    const int lowestRow = *std::max_element(lowestCovered.begin(), lowestCovered.end());
    cv::Mat ground = cv::Mat::zeros(holeMask.size(), CV_8U);
    if (lowestRow < 0)
        return ground;
    for (int x = 0; x < holeMask.cols; ++x) {
        // With covered rows 10 to 40 in a column of 100, holes from 41 on are ground. A column
        // with no cover, in an image whose lowest covered row is 60, is ground from 61 and sky
        // above.
        const int limit = lowestCovered[size_t(x)] >= 0 ? lowestCovered[size_t(x)] : lowestRow;
        for (int y = limit + 1; y < holeMask.rows; ++y)
            ground.at<uchar>(y, x) = holeMask.at<uchar>(y, x) ? 255 : 0;
    }
    return ground;
}

int firstHoleRow(const cv::Mat &mask, FillDirection direction)
{
    // The search begins at the side the fill starts from, so the row found borders the content to
    // be spread; -1 means there is no hole.
    if (direction == FillDirection::Upwards) {
        for (int y = mask.rows - 1; y >= 0; --y) {
            if (rowHasNonZero(mask, y))
                return y;
        }
    } else {
        for (int y = 0; y < mask.rows; ++y) {
            if (rowHasNonZero(mask, y))
                return y;
        }
    }
    return -1;
}

template <typename T>
void fillHoleRows(cv::Mat &image, cv::Mat &holeMask, const cv::Mat &weight, FillDirection direction,
                  const cv::Mat &blocked)
{
    const int startRow = firstHoleRow(holeMask, direction);
    if (startRow >= 0)
        gradientInpaint<T>(image, holeMask, weight, startRow, direction, blocked);
}

template <typename T>
void fillSkyThenGround(cv::Mat &image, cv::Mat &holeMask, const cv::Mat &weight)
{
    // Ground is taken out of the hole mask so the upward pass does not fill it, yet its pixels
    // hold no content, so it is passed as blocked to keep them from being sampled. The downward
    // pass needs no such mask because the sky is filled by then.
    cv::Mat ground = groundPart(holeMask);
    holeMask.setTo(0, ground);
    fillHoleRows<T>(image, holeMask, weight, FillDirection::Upwards, ground);
    fillHoleRows<T>(image, ground, weight, FillDirection::Downwards, cv::Mat());
}

} // namespace

template <typename T>
void gradientInpaint(cv::Mat &image, cv::Mat &holeMask, const cv::Mat &weight, int startRow, FillDirection direction,
                     const cv::Mat &blocked)
{
    if (image.empty() || holeMask.empty() || weight.empty() || image.size() != holeMask.size()
        || image.size() != weight.size() || startRow < 0 || startRow >= image.rows)
        return;
    // the rows are read through typed pointers: any other layout would be read past its end
    if (image.type() != CV_MAKETYPE(cv::DataType<T>::depth, 3) || holeMask.type() != CV_8U || weight.type() != CV_32F)
        return;
    // A blocked mask of the wrong size or type is ignored, not treated as an error.
    const bool useBlocked = !blocked.empty() && blocked.size() == image.size() && blocked.type() == CV_8U;
    int remaining = cv::countNonZero(holeMask);
    const bool upwards = direction == FillDirection::Upwards;
    const int step = upwards ? -1 : 1;
    // distances along the fill, so that both directions share one spread rule
    const auto depthOf = [&](int row) { return upwards ? row : image.rows - 1 - row; };
    const int columns = image.cols;
    // Tracks the latest row without holes, the edge from which the spread is measured.
    int reference = startRow;
    for (int row = startRow; remaining > 0 && row >= 0 && row < image.rows; row += step) {
        const int holes = cv::countNonZero(holeMask.row(row));
        if (holes == 0) {
            reference = row;
            continue;
        }
        // At least 1, since it is a divisor below and the edge may lie on the last row of the
        // fill.
        const float e = float(std::max(depthOf(reference), 1));
        // A logistic curve widens the sampling with distance from the edge. For e = 100 the spread
        // is about 1.2 at depth 99, 38.5 at depth 70 and almost 77 at depth 0.
        const float spreadExponent = std::exp((float(depthOf(row)) - 0.7f * e) / (0.07f * e));
        const float spread = float(77.0 / (1.0 + double(spreadExponent)));
        const int sourceRow = row - step;
        if (sourceRow >= 0 && sourceRow < image.rows) {
            const uchar *holeRow = holeMask.ptr<uchar>(row);
            const uchar *sourceHoles = holeMask.ptr<uchar>(sourceRow);
            const uchar *sourceBlocked = useBlocked ? blocked.ptr<uchar>(sourceRow) : nullptr;
            const T *source = image.ptr<T>(sourceRow);
            const float *weightRow = weight.ptr<float>(row);
            T *target = image.ptr<T>(row);
            // Columns can run in parallel because they read the previous row and write their own
            // pixel. Rows cannot, since each depends on the one before.
            cv::parallel_for_(cv::Range(0, columns), [&](const cv::Range &range) {
                for (int i = range.start; i < range.end; ++i) {
                    if (!holeRow[i])
                        continue;
                    const float depth = std::isfinite(weightRow[i]) ? weightRow[i] : 0.0f;
                    const int d = std::max(int(std::ceil(depth * spread)), 1);
                    // The jitter grows with the sample spacing d: for d = 40 the offsets run from
                    // -4 to 5, for d = 1 from -1 to 2.
                    const int low = int(std::floor(-d / 10.0));
                    const int jitterRange = int(std::ceil(d / 10.0 + 1)) - low + 1;
                    float sum[3] = {0, 0, 0};
                    int count = 0;
                    for (int s = -kSamples / 2; s <= kSamples / 2; ++s) {
                        const int f = i + s * d;
                        // Seeded from column, row and sample position, so the picture does not
                        // depend on how the range is split among threads.
                        std::uint32_t x = (std::uint32_t(i + 1) * 19349663u) ^ (std::uint32_t(row + 1) * 73856093u)
                                          ^ (std::uint32_t(f + 1) * 83492791u);
                        x = lowbias32(x);
                        // Columns wrap around, joining the left and right edges. The remainder
                        // keeps its sign, so with 4000 columns -3 is corrected to 3997.
                        int column = (f + low + int(x % std::uint32_t(jitterRange))) % columns;
                        if (column < 0)
                            column += columns;
                        if (sourceHoles[column] || (sourceBlocked && sourceBlocked[column]))
                            continue;
                        for (int c = 0; c < 3; ++c)
                            sum[c] += float(source[3 * column + c]);
                        ++count;
                    }
                    // With no usable sample the pixel keeps its old value instead of dividing by
                    // zero.
                    if (count == 0)
                        continue;
                    const float inverse = 1.0f / float(count);
                    for (int c = 0; c < 3; ++c)
                        target[3 * i + c] = fromAverage<T>(sum[c] * inverse);
                }
            });
        }
        // Marks the row as filled so the next one may sample it.
        holeMask.row(row).setTo(0);
        remaining -= holes;
    }
}

// The template body lives in this source file, so other files can link against just the types
// instantiated here.
template void gradientInpaint<unsigned char>(cv::Mat &, cv::Mat &, const cv::Mat &, int, FillDirection,
                                             const cv::Mat &);
template void gradientInpaint<unsigned short>(cv::Mat &, cv::Mat &, const cv::Mat &, int, FillDirection,
                                              const cv::Mat &);
template void gradientInpaint<float>(cv::Mat &, cv::Mat &, const cv::Mat &, int, FillDirection, const cv::Mat &);

cv::Mat GapFiller::inpaintImage(cv::Mat &image, const cv::Mat &mask)
{
    // only an uncovered pixel (mask 0) is a hole, not a weakly covered one
    cv::Mat holeMask;
    if (!mask.empty())
        cv::compare(mask, 0, holeMask, cv::CMP_EQ);
    inpaint(image, holeMask);
    return image;
}

void GapFiller::inpaint(cv::Mat &image, cv::Mat &holeMask)
{
    if (image.empty() || holeMask.empty())
        return;
    if (image.size() != holeMask.size())
        cv::error(cv::Error::StsUnmatchedSizes, "All the input and output images must have the same size", "inpaint",
                  kSourceName, __LINE__);
    if (holeMask.type() != CV_8UC1)
        cv::error(cv::Error::StsUnsupportedFormat, "The mask must be 8-bit 1-channel image", "inpaint", kSourceName,
                  __LINE__);

    // Grows the holes by one pixel, so covered pixels touching a hole are replaced too.
    cv::dilate(holeMask, holeMask, cv::Mat(), cv::Point(-1, -1), 1, cv::BORDER_CONSTANT);
    cv::Mat weight;
    cv::distanceTransform(holeMask, weight, cv::DIST_C, 3, CV_32F);
    // Scales depth so that the weight reaches 1 at a tenth of the deepest hole: if that is 200
    // pixels, 5 pixels in gives 0.25 and 20 or more gives 1.
    cv::normalize(weight, weight, 0, 1, cv::NORM_MINMAX);
    cv::multiply(weight, 10, weight);
    cv::threshold(weight, weight, 1, 1, cv::THRESH_TRUNC);

    switch (image.type()) {
    case CV_8UC3:
        fillSkyThenGround<unsigned char>(image, holeMask, weight);
        break;
    case CV_16UC3:
        fillSkyThenGround<unsigned short>(image, holeMask, weight);
        break;
    case CV_32FC3:
        fillSkyThenGround<float>(image, holeMask, weight);
        break;
    default:
        cv::error(cv::Error::StsBadArg, "Unsupported format of the input image", "inpaint", kSourceName, __LINE__);
    }
}

void GapFiller::inpaintFisheyeImage(cv::Mat &image, const cv::Mat &mask, const cv::Point &pole)
{
    if (image.empty() || mask.empty() || image.size() != mask.size() || mask.type() != CV_8UC1
        || !cv::Rect(0, 0, image.cols, image.rows).contains(pole) || mask.at<uchar>(pole) != 0)
        return;
    cv::Mat region = mask.clone();
    cv::Rect bounds;
    cv::floodFill(region, pole, cv::Scalar(128), &bounds, cv::Scalar(0), cv::Scalar(0), 4);
    // An area reaching the image border is not enclosed by content, so the image is left alone.
    if (bounds.x == 0 || bounds.y == 0 || bounds.x + bounds.width == image.cols || bounds.y + bounds.height == image.rows)
        return;
    cv::compare(region, 128, region, cv::CMP_EQ);

    // Distance to the farthest corner plus one: a 1000 by 1000 image with the pole at (500, 400)
    // gives about 781.3, hence 782 radial samples and an angular count capped at 2048.
    const double radius = std::hypot(double(std::max(pole.x, image.cols - 1 - pole.x)),
                                     double(std::max(pole.y, image.rows - 1 - pole.y)))
                          + 1.0;
    const cv::Size polarSize(std::min(int(std::ceil(radius)), kMaxRadialSamples),
                             std::min(int(std::ceil(2.0 * CV_PI * radius)), kMaxAngularSamples));
    const cv::Point2f centre(float(pole.x), float(pole.y));
    cv::Mat polarImage, polarMask;
    cv::warpPolar(image, polarImage, polarSize, centre, radius, cv::INTER_LINEAR | cv::WARP_FILL_OUTLIERS);
    // Nearest neighbour keeps the mask free of blended values. Points outside the image read 0 and
    // so count as holes, not as content to sample.
    cv::warpPolar(mask, polarMask, polarSize, centre, radius, cv::INTER_NEAREST | cv::WARP_FILL_OUTLIERS);
    // a row per radius (row 0 at the pole), a column per angle: the fill grows towards the pole
    cv::transpose(polarImage, polarImage);
    cv::transpose(polarMask, polarMask);
    inpaintImage(polarImage, polarMask);
    cv::transpose(polarImage, polarImage);

    // Warping back in stripes bounds the temporary image; a height of 300 is handled as 128, 128
    // and 44 rows.
    for (int top = bounds.y; top < bounds.y + bounds.height; top += kPolarStripeRows) {
        const cv::Rect stripe(bounds.x, top, bounds.width, std::min(kPolarStripeRows, bounds.y + bounds.height - top));
        cv::Mat cartesian;
        // The pole in stripe coordinates may lie outside the stripe, even at negative values.
        const cv::Point2f stripeCentre(float(pole.x - stripe.x), float(pole.y - stripe.y));
        cv::warpPolar(polarImage, cartesian, stripe.size(), stripeCentre, radius,
                      cv::INTER_LINEAR | cv::WARP_FILL_OUTLIERS | cv::WARP_INVERSE_MAP);
        cv::Mat target = image(stripe);
        cartesian.copyTo(target, region(stripe));
    }
}
