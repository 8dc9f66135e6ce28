/*
 * Finds crop rectangles in a coverage mask, keeping no state between calls. The vertical crop is a
 * single scan over per-row minima. The free crop takes the outline of the largest region, samples
 * possible corners on the rows and columns through its vertices, and tries pairs of them as
 * opposite corners. A summed-area table then answers in constant time whether a pair encloses an
 * invalid pixel.
 */
#include "autocropper.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <vector>

namespace {

std::vector<cv::Point> largestOutline(const cv::Mat &mask)
{
    std::vector<std::vector<cv::Point>> contours;
    std::vector<cv::Vec4i> hierarchy;
    cv::findContours(mask, contours, hierarchy, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
    if (contours.empty())
        return {};
    size_t largest = 0;
    // Starting below zero lets a region whose contour has no area, such as a single pixel, still
    // be chosen.
    double largestArea = -1.0;
    for (size_t i = 0; i < contours.size(); ++i) {
        const double area = std::abs(cv::contourArea(contours[i]));
        if (area > largestArea) {
            largestArea = area;
            largest = i;
        }
    }
    std::vector<cv::Point> polygon;
    // The simplified polygon may stray up to 5 pixels from the real outline, so it only guides the
    // search; the pixels themselves are tested later.
    cv::approxPolyDP(contours[largest], polygon, 5.0, true);
    return polygon;
}

std::vector<cv::Point> cornerCandidates(const cv::Mat &mask, const std::vector<cv::Point> &polygon)
{
    // Integer steps give 200 to 399 samples along a longer side: 1000 rows are read at 0, 5, ...
    // 995, while 399 rows are read one by one.
    const int rowStep = std::max(mask.rows / 200, 1);
    const int columnStep = std::max(mask.cols / 200, 1);
    std::vector<cv::Point> candidates;
    candidates.reserve(polygon.size() * 400);
    for (const cv::Point &vertex : polygon) {
        for (int y = 0; y < mask.rows; y += rowStep) {
            if (mask.at<uchar>(y, vertex.x))
                candidates.emplace_back(vertex.x, y);
        }
        for (int x = 0; x < mask.cols; x += columnStep) {
            if (mask.at<uchar>(vertex.y, x))
                candidates.emplace_back(x, vertex.y);
        }
    }
    // unique drops only neighbouring duplicates, so the points must be sorted first. The order by
    // x, then y also matters to the pair search in autoCropRect.
    std::sort(candidates.begin(), candidates.end(),
              [](const cv::Point &a, const cv::Point &b) { return a.x != b.x ? a.x < b.x : a.y < b.y; });
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    return candidates;
}

// Counts invalid pixels of any rectangle in constant time.
class InvalidPixelCounter
{
public:
    explicit InvalidPixelCounter(const cv::Mat &mask)
    {
        cv::Mat invalid;
        cv::compare(mask, 0, invalid, cv::CMP_EQ);
        // compare marks a hit with 255; scaled to 1, the sums become pixel counts.
        invalid /= 255;
        // A count can reach the number of pixels, so masks too large for int are summed in double.
        // The depth chosen here decides which count instantiation allValid may use.
        cv::integral(invalid, m_sums, mask.total() < size_t(INT_MAX) ? CV_32S : CV_64F);
    }

    bool allValid(const cv::Rect &rect) const
    {
        if (m_sums.depth() == CV_32S)
            return count<int>(rect) == 0;
        return count<double>(rect) == 0.0;
    }

private:
    template <typename Sum>
    Sum count(const cv::Rect &rect) const
    {
        // The table has one row and one column more than the mask, and entry (y, x) sums what lies
        // above y and left of x. For x 2, y 1, width 3, height 2 the count is S(3,5) - S(1,5) -
        // S(3,2) + S(1,2), the last term restoring the part subtracted twice.
        const int right = rect.x + rect.width, bottom = rect.y + rect.height;
        return m_sums.at<Sum>(bottom, right) - m_sums.at<Sum>(rect.y, right) - m_sums.at<Sum>(bottom, rect.x)
               + m_sums.at<Sum>(rect.y, rect.x);
    }

    cv::Mat m_sums;
};

// A vertex on the rectangle's edge does not count, as the corners themselves are drawn from lines
// through vertices.
bool vertexStrictlyInside(const std::vector<cv::Point> &polygon, const cv::Point &topLeft, const cv::Point &bottomRight)
{
    return std::any_of(polygon.begin(), polygon.end(), [&](const cv::Point &vertex) {
        return topLeft.x < vertex.x && vertex.x < bottomRight.x && topLeft.y < vertex.y && vertex.y < bottomRight.y;
    });
}

} // namespace

cv::Rect AutoCropper::autoCropVerticalRect(const cv::Mat &mask)
{
    if (mask.empty())
        return cv::Rect();
    cv::Mat rowMinimum;
    // One value per row remains, and it is zero as soon as a single pixel of the row is invalid.
    cv::reduce(mask, rowMinimum, 1, cv::REDUCE_MIN);
    int bestStart = 0, bestLength = 0, runStart = 0, runLength = 0;
    for (int y = 0; y < mask.rows; ++y) {
        if (!rowMinimum.at<uchar>(y, 0)) {
            runLength = 0;
            continue;
        }
        if (runLength == 0)
            runStart = y;
        ++runLength;
        // With valid rows 1-2 and 4-5 the first run sets start 1, length 2; the second only equals
        // it and changes nothing.
        if (runLength > bestLength) {
            bestLength = runLength;
            bestStart = runStart;
        }
    }
    if (bestLength == 0)
        return cv::Rect(0, 0, mask.cols, mask.rows);
    return cv::Rect(0, bestStart, mask.cols, bestLength);
}

cv::Rect AutoCropper::autoCropRect(const cv::Mat &mask)
{
    if (mask.empty())
        return cv::Rect();
    // the corner search stops one sample short of the far borders; a fully valid mask is
    // its own best crop
    if (cv::countNonZero(mask) == int(mask.total()))
        return cv::Rect(0, 0, mask.cols, mask.rows);
    const std::vector<cv::Point> polygon = largestOutline(mask);
    if (polygon.empty())
        return cv::Rect();
    const std::vector<cv::Point> candidates = cornerCandidates(mask, polygon);
    if (candidates.size() < 2)
        return cv::Rect();
    // a hole inside the outline may lie inside a candidate rectangle: the whole of it,
    // both corners included, must be valid
    const InvalidPixelCounter invalidPixels(mask);

    std::int64_t bestArea = 0;
    cv::Rect best;
    for (const cv::Point &topLeft : candidates) {
        // Even a rectangle reaching the far corner of the mask could not beat the best one, so the
        // inner loop is spared.
        if (std::int64_t(mask.cols - topLeft.x) * (mask.rows - topLeft.y) <= bestArea)
            continue;
        // Index 0 has the smallest x and can be no bottom-right corner; stopping at 1 also keeps
        // the unsigned index from wrapping.
        for (size_t k = candidates.size() - 1; k >= 1; --k) {
            const cv::Point &bottomRight = candidates[k];
            if (bottomRight.x <= topLeft.x || bottomRight.y <= topLeft.y)
                continue;
            const std::int64_t area = std::int64_t(bottomRight.x - topLeft.x) * (bottomRight.y - topLeft.y);
            if (area <= bestArea || vertexStrictlyInside(polygon, topLeft, bottomRight))
                continue;
            // cv::Rect excludes its bottom-right point, hence the added (1, 1). Corners (10, 10)
            // and (30, 20) have 21 x 11 pixels tested, while the area compared and the rectangle
            // returned are 20 x 10.
            if (!invalidPixels.allValid(cv::Rect(topLeft, bottomRight + cv::Point(1, 1))))
                continue;
            bestArea = area;
            best = cv::Rect(topLeft, bottomRight);
        }
    }
    return best;
}
