/*
 * Hides the seam of a 360-degree panorama by multi-band blending of its two ends.
 * blendHorizontalWrap copies both ends into bands laid out as if the panorama were wrapped round,
 * so that the seam falls inside the band. Each band becomes a Laplacian pyramid, the pyramids are
 * merged level by level under weights that shrink along with them, and the restored band is
 * written back half by half. With a partly covered mask the pyramids are normalised, so that holes
 * do not bleed into the colours.
 */
#include "seamblender.h"
#include "blender.h"
#include "contractcheck.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace {

constexpr const char *kSourceName = "processor/seamblender";

#define SEAM_BLENDER_CHECK(condition) KESTRUNE_CHECK(condition, kSourceName)


// Subtracts the expanded next level from every level but the last.
void laplaceFromGaussian(std::vector<cv::Mat> &pyr)
{
    // Ascending order matters: level i needs level i + 1 while that is still Gaussian; the next
    // round turns it into a difference.
    for (size_t i = 0; i + 1 < pyr.size(); ++i)
        addExpandedLevel(pyr[i + 1], pyr[i], true);
}

// Undoes the darkening by uncovered pixels: a colour of 0.8 smoothed with weight 0.25 arrives as
// 0.2 and leaves as 0.8. Pixels whose weight is practically zero become 0 instead of being
// divided.
void divideByWeight(cv::Mat &image, const cv::Mat &weight)
{
    for (int y = 0; y < image.rows; ++y) {
        float *pixel = image.ptr<float>(y);
        const float *weightRow = weight.ptr<float>(y);
        for (int x = 0; x < image.cols; ++x) {
            const float w = weightRow[x];
            const float inverse = w > FLT_EPSILON ? 1.0f / w : 0.0f;
            for (int c = 0; c < image.channels(); ++c)
                pixel[x * image.channels() + c] *= inverse;
        }
    }
}

// Columns of the band laid across the seam: wL from the right end, then wR from the left.
struct BandLayout
{
    // The sum of both parts; the seam lies between columns leftPart - 1 and leftPart.
    int width;
    int leftPart;  // wL: columns from the panorama's right end
    int rightPart; // wR: columns from the panorama's left end
};

// Left of the seam: the right end, then the last column repeated.
cv::Mat leftBandOf(const cv::Mat &source, const BandLayout &band)
{
    cv::Mat result(source.rows, band.width, source.type());
    source.colRange(source.cols - band.leftPart, source.cols).copyTo(result.colRange(0, band.leftPart));
    cv::Mat continued = result.colRange(band.leftPart, band.width);
    repeatColumnTo(source.col(source.cols - 1), continued);
    return result;
}

// Right of the seam: the first column repeated, then the left end.
cv::Mat rightBandOf(const cv::Mat &source, const BandLayout &band)
{
    cv::Mat result(source.rows, band.width, source.type());
    cv::Mat continued = result.colRange(0, band.leftPart);
    repeatColumnTo(source.col(0), continued);
    source.colRange(0, band.rightPart).copyTo(result.colRange(band.leftPart, band.width));
    return result;
}

} // namespace

void createLaplacePyrFromOwned(cv::Mat &img, int levels, std::vector<cv::Mat> &pyr)
{
    SEAM_BLENDER_CHECK(!img.empty());
    pyr.assign(size_t(std::max(levels, 0)) + 1, cv::Mat());
    pyr[0] = img;
    // The pyramid now holds the buffer without a copy; this drops the caller's reference to it.
    img.release();
    for (size_t i = 0; i + 1 < pyr.size(); ++i)
        cv::pyrDown(pyr[i], pyr[i + 1]);
    laplaceFromGaussian(pyr);
}

void createMaskedLaplacePyrFromOwned(cv::Mat &img, const cv::Mat &mask, int levels, std::vector<cv::Mat> &pyr)
{
    SEAM_BLENDER_CHECK(!img.empty());
    SEAM_BLENDER_CHECK(mask.size() == img.size() && mask.type() == CV_8U);
    if (cv::countNonZero(mask) == int(mask.total())) {
        createLaplacePyrFromOwned(img, levels, pyr);
        return;
    }
    // the levels are divided by their weight through float pointers
    SEAM_BLENDER_CHECK(img.depth() == CV_32F);
    cv::Mat valid, weight;
    // The comparison yields 0 or 255, so every non-zero mask value counts as full coverage, and
    // the scale of 1/255 turns it into weight 1.
    cv::compare(mask, 0, valid, cv::CMP_NE);
    valid.convertTo(weight, CV_32F, 1.0 / 255.0);
    img.setTo(cv::Scalar::all(0), valid == 0);
    pyr.assign(size_t(std::max(levels, 0)) + 1, cv::Mat());
    pyr[0] = img;
    img.release();
    // Each level must be shrunk before it is normalised. Colour and weight then pass through the
    // same filter and their quotient is right: 0.8 half covered gives 0.4 at weight 0.5, hence 0.8
    // again.
    for (size_t i = 0; i < pyr.size(); ++i) {
        cv::Mat nextWeight;
        if (i + 1 < pyr.size()) {
            cv::pyrDown(pyr[i], pyr[i + 1]);
            cv::pyrDown(weight, nextWeight);
        }
        divideByWeight(pyr[i], weight);
        weight = nextWeight;
    }
    laplaceFromGaussian(pyr);
}

void repeatColumnTo(const cv::Mat &column, cv::Mat &dst)
{
    SEAM_BLENDER_CHECK(column.cols == 1 && column.rows == dst.rows && column.type() == dst.type());
    for (int x = 0; x < dst.cols; ++x) {
        cv::Mat target = dst.col(x);
        column.copyTo(target);
    }
}

void blendLaplaceLevelInPlace(cv::Mat &left, const cv::Mat &right, const cv::Mat &left_weight,
                              const cv::Mat &right_weight)
{
    // the parameter names appear in the check texts
    SEAM_BLENDER_CHECK(left.size() == right.size());
    SEAM_BLENDER_CHECK(left.size() == left_weight.size());
    SEAM_BLENDER_CHECK(left.size() == right_weight.size());
    SEAM_BLENDER_CHECK(left.type() == CV_32FC3 && right.type() == CV_32FC3);
    SEAM_BLENDER_CHECK(left_weight.type() == CV_32F && right_weight.type() == CV_32F);
    for (int y = 0; y < left.rows; ++y) {
        float *own = left.ptr<float>(y);
        const float *other = right.ptr<float>(y);
        const float *ownWeight = left_weight.ptr<float>(y);
        const float *otherWeight = right_weight.ptr<float>(y);
        for (int x = 0; x < left.cols; ++x) {
            // Values 10 and 20 with weights 1 and 3 give (10 + 60) / 4 = 17.5.
            const float sum = ownWeight[x] + otherWeight[x];
            for (int c = 0; c < 3; ++c) {
                float &value = own[3 * x + c];
                value = sum > FLT_EPSILON ? (value * ownWeight[x] + other[3 * x + c] * otherWeight[x]) * (1.0f / sum)
                                          : 0.0f;
            }
        }
    }
}

void SeamBlender::blendHorizontalWrap(cv::InputOutputArray imageArray, cv::InputOutputArray maskArray) const
{
    // Shares its pixels with the caller's array, so the copies at the end reach the caller.
    cv::Mat image = imageArray.getMat();
    if (image.empty() || image.cols < 4 || image.rows == 0)
        return;
    SEAM_BLENDER_CHECK(image.type() == CV_32FC3);
    const cv::Mat mask = maskArray.empty() ? cv::Mat() : maskArray.getMat();
    const bool hasMask = !mask.empty() && mask.size() == image.size();
    if (hasMask)
        SEAM_BLENDER_CHECK(mask.type() == CV_8U);

    const int width = image.cols, height = image.rows;
    // A width of 250 gives a band of 25, split into 12 and 13 columns; widths too small for 5
    // columns use a band of 4.
    int bandWidth = int(std::nearbyint(width * 0.1));
    if (bandWidth < 5)
        bandWidth = 4;
    bandWidth = std::min(bandWidth, width);
    const BandLayout band{bandWidth, bandWidth / 2, bandWidth - bandWidth / 2};
    const int levels = pyramidBandCount(numBands, std::max(bandWidth, height));

    // The two ends are in panorama columns, the two parts in band columns: for width 250, columns
    // 238 to 249 and 0 to 12 match band columns 0 to 11 and 12 to 24.
    const cv::Rect rightEnd(width - band.leftPart, 0, band.leftPart, height);
    const cv::Rect leftEnd(0, 0, band.rightPart, height);
    const cv::Rect firstPart(0, 0, band.leftPart, height);
    const cv::Rect secondPart(band.leftPart, 0, band.rightPart, height);

    cv::Mat leftBand = leftBandOf(image, band);
    cv::Mat rightBand = rightBandOf(image, band);
    // Each weight starts as a hard step at the seam. Shrinking smooths it, so coarse levels mix
    // over a wide zone and fine levels over a narrow one.
    cv::Mat leftWeight = cv::Mat::zeros(height, bandWidth, CV_32F);
    cv::Mat rightWeight = cv::Mat::zeros(height, bandWidth, CV_32F);
    std::vector<cv::Mat> leftPyramid, rightPyramid;
    if (hasMask) {
        leftWeight(firstPart).setTo(1.0f, mask(rightEnd));
        rightWeight(secondPart).setTo(1.0f, mask(leftEnd));
        createMaskedLaplacePyrFromOwned(leftBand, leftBandOf(mask, band), levels, leftPyramid);
        createMaskedLaplacePyrFromOwned(rightBand, rightBandOf(mask, band), levels, rightPyramid);
    } else {
        leftWeight(firstPart).setTo(1.0f);
        rightWeight(secondPart).setTo(1.0f);
        createLaplacePyrFromOwned(leftBand, levels, leftPyramid);
        createLaplacePyrFromOwned(rightBand, levels, rightPyramid);
    }

    // The weights must have the size of the level being blended, so they are shrunk after it, by
    // the same pyrDown that sized the pyramids.
    for (int level = 0; level <= levels; ++level) {
        blendLaplaceLevelInPlace(leftPyramid[size_t(level)], rightPyramid[size_t(level)], leftWeight, rightWeight);
        rightPyramid[size_t(level)].release();
        if (level < levels) {
            cv::Mat leftNext, rightNext;
            cv::pyrDown(leftWeight, leftNext);
            cv::pyrDown(rightWeight, rightNext);
            leftWeight = leftNext;
            rightWeight = rightNext;
        }
    }
    leftWeight.release();
    rightWeight.release();
    restoreImageFromLaplacePyr(leftPyramid);
    const cv::Mat result = leftPyramid[0];

    cv::Mat rightTarget = image(rightEnd), leftTarget = image(leftEnd);
    if (hasMask) {
        // Uncovered pixels keep their old values.
        result(firstPart).copyTo(rightTarget, mask(rightEnd));
        result(secondPart).copyTo(leftTarget, mask(leftEnd));
    } else {
        result(firstPart).copyTo(rightTarget);
        result(secondPart).copyTo(leftTarget);
    }
}
