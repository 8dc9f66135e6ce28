#include "autocropper.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <vector>

namespace {

// Half-open intervals of valid pixels along one line, in order.
using Runs = std::vector<std::pair<int, int>>;

struct RunTables
{
    std::vector<Runs> rows;
    std::vector<Runs> columns;
};

RunTables buildRuns(const cv::Mat &mask)
{
    RunTables tables;
    tables.rows.resize(size_t(mask.rows));
    tables.columns.resize(size_t(mask.cols));
    std::vector<int> openColumnRun(size_t(mask.cols), -1);
    for (int y = 0; y < mask.rows; ++y) {
        const uchar *row = mask.ptr<uchar>(y);
        int openRowRun = -1;
        for (int x = 0; x < mask.cols; ++x) {
            int &columnRun = openColumnRun[size_t(x)];
            if (row[x]) {
                if (openRowRun < 0)
                    openRowRun = x;
                if (columnRun < 0)
                    columnRun = y;
                continue;
            }
            if (openRowRun >= 0) {
                tables.rows[size_t(y)].emplace_back(openRowRun, x);
                openRowRun = -1;
            }
            if (columnRun >= 0) {
                tables.columns[size_t(x)].emplace_back(columnRun, y);
                columnRun = -1;
            }
        }
        if (openRowRun >= 0)
            tables.rows[size_t(y)].emplace_back(openRowRun, mask.cols);
    }
    for (int x = 0; x < mask.cols; ++x) {
        if (openColumnRun[size_t(x)] >= 0)
            tables.columns[size_t(x)].emplace_back(openColumnRun[size_t(x)], mask.rows);
    }
    return tables;
}

// True when one run covers from..through (inclusive) along the line.
bool oneRunCovers(const Runs &runs, int from, int through)
{
    auto it = std::upper_bound(runs.begin(), runs.end(), from,
                               [](int value, const std::pair<int, int> &run) { return value < run.first; });
    if (it == runs.begin())
        return false;
    --it;
    return it->first <= from && it->second > through;
}

std::vector<cv::Point> largestOutline(const cv::Mat &mask)
{
    std::vector<std::vector<cv::Point>> contours;
    std::vector<cv::Vec4i> hierarchy;
    cv::findContours(mask, contours, hierarchy, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
    if (contours.empty())
        return {};
    size_t largest = 0;
    double largestArea = -1.0;
    for (size_t i = 0; i < contours.size(); ++i) {
        const double area = std::abs(cv::contourArea(contours[i]));
        if (area > largestArea) {
            largestArea = area;
            largest = i;
        }
    }
    std::vector<cv::Point> polygon;
    cv::approxPolyDP(contours[largest], polygon, 5.0, true);
    return polygon;
}

std::vector<cv::Point> cornerCandidates(const cv::Mat &mask, const std::vector<cv::Point> &polygon)
{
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
        invalid /= 255;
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
        const int right = rect.x + rect.width, bottom = rect.y + rect.height;
        return m_sums.at<Sum>(bottom, right) - m_sums.at<Sum>(rect.y, right) - m_sums.at<Sum>(bottom, rect.x)
               + m_sums.at<Sum>(rect.y, rect.x);
    }

    cv::Mat m_sums;
};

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
    const RunTables runs = buildRuns(mask);
    // The border tests leave the interior unchecked: a hole inside the outline could
    // end up inside the rectangle. Such a pair is skipped, so the search falls back to
    // the next best rectangle that is valid throughout.
    const InvalidPixelCounter invalidPixels(mask);

    std::int64_t bestArea = 0;
    cv::Rect best;
    for (const cv::Point &topLeft : candidates) {
        if (std::int64_t(mask.cols - topLeft.x) * (mask.rows - topLeft.y) <= bestArea)
            continue;
        for (size_t k = candidates.size() - 1; k >= 1; --k) {
            const cv::Point &bottomRight = candidates[k];
            if (bottomRight.x <= topLeft.x || bottomRight.y <= topLeft.y)
                continue;
            const std::int64_t area = std::int64_t(bottomRight.x - topLeft.x) * (bottomRight.y - topLeft.y);
            if (area <= bestArea || vertexStrictlyInside(polygon, topLeft, bottomRight))
                continue;
            if (!oneRunCovers(runs.rows[size_t(topLeft.y)], topLeft.x, bottomRight.x)
                || !oneRunCovers(runs.rows[size_t(bottomRight.y)], topLeft.x, bottomRight.x)
                || !oneRunCovers(runs.columns[size_t(topLeft.x)], topLeft.y, bottomRight.y)
                || !oneRunCovers(runs.columns[size_t(bottomRight.x)], topLeft.y, bottomRight.y))
                continue;
            const cv::Rect rect(topLeft, bottomRight);
            if (!invalidPixels.allValid(rect))
                continue;
            bestArea = area;
            best = rect;
        }
    }
    return best;
}
