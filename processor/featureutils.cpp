/*
 * Extracts key points with binary descriptors from one image and later thins the key points of a
 * whole set. Extraction brings the image to 8-bit grey, optionally equalises it, detects, then
 * describes. Thinning takes one response threshold from all images together, picks the strongest
 * key points per grid cell of each image, and rebuilds key points, descriptor rows and point list
 * from the same index list so that they stay aligned. The grid spans the img_size that extraction
 * stored, so extraction has to come first.
 */
#include "featureutils.h"

#include "imagefactory.h"
#include "teblid.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// Maps the 16-bit range onto the 8-bit one exactly: 65535 / 257 = 255.
constexpr double sixteenToEightBit = 1.0 / 257.0;

/// The image as display-referred 8-bit data, still in its channel layout; empty when the
/// linear rendering refuses it.
cv::Mat displayImage(const cv::Mat &image, const FeatureUtils::FeatureExtractor::Options &options)
{
    if (options.inputEncoding == 1)
        return ImageFactory::linearToSrgb(image, CV_8UC3, options.displayProfile, cv::Vec3f(1, 1, 1));
    // Shares the caller's pixels; the conversions below change the type, so they allocate a new
    // buffer and leave the caller's image as it was.
    cv::Mat converted = image;
    if (image.type() == CV_32FC3)
        image.convertTo(converted, CV_8UC3, 255.0);
    else if (image.type() == CV_16UC3)
        image.convertTo(converted, CV_8UC3, sixteenToEightBit);
    return converted;
}

cv::Mat greyEightBit(const cv::Mat &image)
{
    cv::Mat grey = image;
    if (grey.channels() == 4)
        cv::cvtColor(grey, grey, cv::COLOR_BGRA2GRAY);
    else if (grey.channels() == 3)
        cv::cvtColor(grey, grey, cv::COLOR_BGR2GRAY);
    // Depths other than 16-bit are scaled by 255, which expects values from 0 to 1. An 8-bit
    // single-channel image passes through and still shares its buffer with the input.
    if (grey.depth() != CV_8U)
        grey.convertTo(grey, CV_8U, grey.depth() == CV_16U ? sixteenToEightBit : 255.0);
    return grey;
}

/// Integer bounds of the grid cells along one side: cell c spans [bounds[c], bounds[c + 1]).
std::vector<int> cellBounds(int side, int cells)
{
    // A side of 10 with 4 cells gives 0, 2, 5, 7, 10: the cells differ by at most one pixel and
    // the last bound is the side itself.
    std::vector<int> bounds(size_t(cells) + 1);
    for (int c = 0; c <= cells; ++c)
        bounds[size_t(c)] = side * c / cells;
    return bounds;
}

/// The cell of a coordinate, or -1 outside every cell (negative, beyond the side, NaN).
/// Compared in double precision against the integer bounds.
int cellOf(double coordinate, const std::vector<int> &bounds)
{
    // With bounds 0, 2, 5, 7, 10 the coordinate 5.0 has 7 as its first greater bound, at index 3,
    // hence cell 2. For 10.0 and for NaN no bound compares greater, which gives index 4, past the
    // last cell, and so -1.
    const auto above = std::upper_bound(bounds.begin(), bounds.end(), coordinate);
    const int cell = int(above - bounds.begin()) - 1;
    return cell >= 0 && cell < int(bounds.size()) - 1 ? cell : -1;
}

/// Indices of the key points one image keeps, cell by cell. Each key point lies in at most one
/// cell, so one pass sorts them into their cells, in key-point order, before the cells are read.
std::vector<int> keptIndices(const cv::detail::ImageFeatures &image, int gridCols, int gridRows, int minPerCell,
                             int maxPerCell, int minCells, float threshold)
{
    // No more cells than pixels, so no cell has zero width, and at least one, so that cellBounds
    // never divides by zero.
    const int cols = std::max(1, std::min(image.img_size.width, gridCols));
    const int rows = std::max(1, std::min(image.img_size.height, gridRows));
    const std::vector<int> columnBounds = cellBounds(image.img_size.width, cols);
    const std::vector<int> rowBounds = cellBounds(image.img_size.height, rows);
    const std::vector<cv::KeyPoint> &keypoints = image.keypoints;

    std::vector<std::vector<int>> cells(size_t(cols) * size_t(rows));
    for (int k = 0; k < int(keypoints.size()); ++k) {
        // Written as a negation so that a NaN response is dropped too.
        if (!(keypoints[k].response >= threshold))
            continue;
        const int column = cellOf(keypoints[k].pt.x, columnBounds);
        const int row = cellOf(keypoints[k].pt.y, rowBounds);
        if (column >= 0 && row >= 0)
            cells[size_t(row) * cols + column].push_back(k);
    }

    std::vector<int> kept;
    int contributingCells = 0;
    for (std::vector<int> &candidates : cells) {
        // With minPerCell 2 and maxPerCell 3, a cell of 5 candidates gives its best 3 and a cell
        // of 1 gives none.
        const int take = std::min(maxPerCell, int(candidates.size()));
        if (int(candidates.size()) < minPerCell || take <= 0)
            continue;
        std::sort(candidates.begin(), candidates.end(), [&](int a, int b) {
            return FeatureUtils::keyPointOrder(keypoints[a], keypoints[b]);
        });
        kept.insert(kept.end(), candidates.begin(), candidates.begin() + take);
        ++contributingCells;
    }
    if (contributingCells < minCells)
        kept.clear();
    return kept;
}

/// Replaces the image's key points, descriptor rows and point list by the kept ones, skipping
/// indices that have no descriptor row or no list entry.
void keepOnly(cv::detail::ImageFeatures &image, const std::vector<int> &kept, std::vector<cv::Point2f> *pointList)
{
    std::vector<cv::KeyPoint> keypoints;
    std::vector<cv::Point2f> listed;
    cv::UMat descriptors;
    {
        // The mapping lives only in this inner block, so it is released before the image's
        // descriptors are replaced.
        const cv::Mat oldDescriptors = image.descriptors.getMat(cv::ACCESS_READ);
        std::vector<int> rows;
        for (int index : kept) {
            // Without any descriptors this test is skipped, and the key points are kept on their
            // own.
            if (!oldDescriptors.empty() && index >= oldDescriptors.rows)
                continue;
            if (pointList && index >= int(pointList->size()))
                continue;
            keypoints.push_back(image.keypoints[index]);
            rows.push_back(index);
            if (pointList)
                listed.push_back((*pointList)[index]);
        }
        if (!oldDescriptors.empty() && !rows.empty()) {
            // Row r of the copy belongs to the r-th kept key point: kept indices 7, 2 turn old
            // rows 7 and 2 into rows 0 and 1.
            cv::Mat copied(int(rows.size()), oldDescriptors.cols, oldDescriptors.type());
            for (int r = 0; r < copied.rows; ++r)
                oldDescriptors.row(rows[r]).copyTo(copied.row(r));
            copied.copyTo(descriptors);
        }
    }
    image.keypoints = std::move(keypoints);
    image.descriptors = descriptors;
    if (pointList)
        *pointList = std::move(listed);
}

} // namespace

bool FeatureUtils::FeatureExtractor::detectAndDescribe(const cv::Mat &image, const cv::Ptr<cv::Feature2D> &detector,
                                                       cv::InputArray mask, int imageIndex,
                                                       const Options &options, cv::detail::ImageFeatures &features)
{
    // Reset before any early return, so a failed call leaves no key points of an earlier image
    // behind.
    features = cv::detail::ImageFeatures();
    features.img_idx = imageIndex;
    if (!image.empty())
        features.img_size = image.size();
    if (image.empty() || !detector)
        return false;

    const cv::Mat display = displayImage(image, options);
    if (display.empty())
        return false;
    cv::Mat grey = greyEightBit(display);
    if (options.claheClipLimit > 0.0 && options.claheTileGrid.width > 0 && options.claheTileGrid.height > 0) {
        // into a new matrix: an 8-bit grey input is still the caller's image here
        cv::Mat equalised;
        cv::createCLAHE(options.claheClipLimit, options.claheTileGrid)->apply(grey, equalised);
        grey = equalised;
    }
    if (grey.empty())
        return false;

    std::vector<cv::KeyPoint> keypoints;
    detector->detect(grey, keypoints, mask);
    const Teblid::DescriptorSize size = options.descriptorBits == 256 ? Teblid::SIZE_256_BITS : Teblid::SIZE_512_BITS;
    cv::UMat descriptors;
    Teblid::create(1.0f, size)->compute(grey, keypoints, descriptors);

    features.img_size = grey.size();
    features.keypoints = std::move(keypoints);
    features.descriptors = descriptors;
    return true;
}

bool FeatureUtils::keyPointOrder(const cv::KeyPoint &a, const cv::KeyPoint &b)
{
    // Each field decides only when the ones before it are equal. Two key points equal in all
    // fields compare false both ways, as std::sort requires.
    if (a.response != b.response)
        return a.response > b.response;
    if (a.pt.x != b.pt.x)
        return a.pt.x < b.pt.x;
    if (a.pt.y != b.pt.y)
        return a.pt.y < b.pt.y;
    if (a.size != b.size)
        return a.size > b.size;
    if (a.angle != b.angle)
        return a.angle < b.angle;
    if (a.octave != b.octave)
        return a.octave > b.octave;
    return a.class_id > b.class_id;
}

float FeatureUtils::calculateKeyPointResponseThreshold(const std::vector<cv::detail::ImageFeatures> &features,
                                                       float quantile)
{
    // One list per image lets the threads append without a lock.
    std::vector<std::vector<float>> perImage(features.size());
    cv::parallel_for_(cv::Range(0, int(features.size())), [&](const cv::Range &range) {
        for (int i = range.start; i < range.end; ++i)
            for (const cv::KeyPoint &keypoint : features[i].keypoints)
                if (std::isfinite(keypoint.response))
                    perImage[i].push_back(keypoint.response);
    });
    std::vector<float> responses;
    for (const std::vector<float> &list : perImage)
        responses.insert(responses.end(), list.begin(), list.end());
    // With this threshold no finite response is rejected. Returning here also keeps size() - 1
    // below from wrapping around.
    if (responses.empty())
        return std::numeric_limits<float>::lowest();

    const float q = std::clamp(quantile, 0.0f, 1.0f);
    // Rounds down: 11 responses at quantile 0.75 give 0.75 * 10 = 7.5, so k = 7, the eighth
    // smallest. If all differ, 4 of the 11 reach the threshold.
    const auto k = size_t(q * float(responses.size() - 1));
    std::nth_element(responses.begin(), responses.begin() + k, responses.end());
    return responses[k];
}

void FeatureUtils::filterKeyPoints(std::vector<cv::detail::ImageFeatures> &features, int gridCols, int gridRows,
                                   int minPerCell, int maxPerCell, int minCells,
                                   std::vector<std::vector<cv::Point2f>> *points, float responseQuantile)
{
    // Taken before any image is thinned; otherwise the threshold would depend on the order of the
    // images.
    const float threshold = calculateKeyPointResponseThreshold(features, responseQuantile);
    for (cv::detail::ImageFeatures &image : features) {
        const std::vector<int> kept =
            keptIndices(image, gridCols, gridRows, minPerCell, maxPerCell, minCells, threshold);
        std::vector<cv::Point2f> *pointList = nullptr;
        // The list is found by img_idx, not by position in features. Without a matching list only
        // key points and descriptors are thinned.
        if (points && image.img_idx >= 0 && image.img_idx < int(points->size()))
            pointList = &(*points)[image.img_idx];
        keepOnly(image, kept, pointList);
    }
}
