#include "gridmotionstatistics.h"

#include <algorithm>
#include <cmath>

namespace {

/// One grid over an image, optionally shifted by a fraction of a cell: cell of a point, or -1
/// outside. A shifted grid keeps its gridSize x gridSize cells, so the part of the far border
/// that it no longer covers lies in none of them.
struct Grid
{
    static constexpr int side = GridMotionStatistics::gridSize;
    cv::Size imageSize;
    cv::Point2f shift;

    int cells() const { return side * side; }

    int cellOf(const cv::Point2f &point) const
    {
        if (!(point.x >= 0.0f && point.y >= 0.0f && point.x < imageSize.width && point.y < imageSize.height))
            return -1;
        const int column = cellAlong(point.x / float(imageSize.width), shift.x);
        const int row = cellAlong(point.y / float(imageSize.height), shift.y);
        return column < 0 || row < 0 ? -1 : row * side + column;
    }

    /// The cell at an offset of (dx, dy) cells, or -1 beyond the grid.
    static int neighbour(int cell, int dx, int dy)
    {
        const int column = cell % side + dx;
        const int row = cell / side + dy;
        if (column < 0 || row < 0 || column >= side || row >= side)
            return -1;
        return row * side + column;
    }

private:
    /// Cell along one side of a point at the given fraction of that side.
    static int cellAlong(float fraction, float cellShift)
    {
        const int cell = int(fraction * float(side) + cellShift);
        if (cellShift == 0.0f)
            return std::min(cell, side - 1); // float rounding may carry a point just inside the border onto the next cell
        return cell < side ? cell : -1;
    }
};

/// Marks in keep the matches that the vote on one pair of grids accepts.
void voteOnGrids(const Grid &grid1, const Grid &grid2, const std::vector<cv::Point2i> &cellPairs,
                 double thresholdFactor, std::vector<bool> &keep)
{
    // match counts of every pair of cells and of every first-image cell
    cv::Mat_<int> pairCounts(grid1.cells(), grid2.cells(), 0);
    std::vector<int> cellCounts(grid1.cells(), 0);
    for (size_t m = 0; m < cellPairs.size(); ++m) {
        const int cell1 = cellPairs[m].x;
        const int cell2 = cellPairs[m].y;
        if (cell1 < 0 || cell2 < 0)
            continue;
        ++pairCounts(cell1, cell2);
        ++cellCounts[cell1];
    }

    // each first-image cell votes for the one cell of the second image that most of its matches reach
    std::vector<int> bestPartner(grid1.cells(), -1);
    for (int cell1 = 0; cell1 < grid1.cells(); ++cell1) {
        if (cellCounts[cell1] == 0)
            continue;
        const int *counts = pairCounts[cell1];
        int best = 0;
        for (int cell2 = 1; cell2 < grid2.cells(); ++cell2)
            if (counts[cell2] > counts[best])
                best = cell2;
        // the neighbour cell pairs that exist in both grids vote; the threshold follows the mean
        // number of matches per first-image cell among them
        int score = 0;
        int neighbourhoodMatches = 0;
        int neighbourPairs = 0;
        for (int dy = -1; dy <= 1; ++dy) {
            for (int dx = -1; dx <= 1; ++dx) {
                const int near1 = Grid::neighbour(cell1, dx, dy);
                const int near2 = Grid::neighbour(best, dx, dy);
                if (near1 < 0 || near2 < 0)
                    continue;
                score += pairCounts(near1, near2);
                neighbourhoodMatches += cellCounts[near1];
                ++neighbourPairs;
            }
        }
        const double threshold = thresholdFactor * std::sqrt(double(neighbourhoodMatches) / neighbourPairs);
        if (score >= threshold)
            bestPartner[cell1] = best;
    }

    for (size_t m = 0; m < cellPairs.size(); ++m) {
        const int cell1 = cellPairs[m].x;
        if (cell1 >= 0 && cellPairs[m].y >= 0 && bestPartner[cell1] == cellPairs[m].y)
            keep[m] = true;
    }
}

} // namespace

std::vector<cv::DMatch> GridMotionStatistics::filter(cv::Size size1, cv::Size size2,
                                                     const std::vector<cv::KeyPoint> &keypoints1,
                                                     const std::vector<cv::KeyPoint> &keypoints2,
                                                     const std::vector<cv::DMatch> &matches,
                                                     double thresholdFactor)
{
    if (size1.empty() || size2.empty() || matches.empty())
        return {};
    // the second image's grid is never shifted: its cells are found once for all four votes
    const Grid grid2{size2, {0.0f, 0.0f}};
    std::vector<int> secondCells(matches.size(), -1);
    for (size_t m = 0; m < matches.size(); ++m) {
        const cv::DMatch &match = matches[m];
        if (match.queryIdx >= 0 && match.queryIdx < int(keypoints1.size()) && match.trainIdx >= 0
            && match.trainIdx < int(keypoints2.size()))
            secondCells[m] = grid2.cellOf(keypoints2[match.trainIdx].pt);
    }
    std::vector<bool> keep(matches.size(), false);
    const cv::Point2f shifts[] = {{0.0f, 0.0f}, {0.5f, 0.0f}, {0.0f, 0.5f}, {0.5f, 0.5f}};
    for (const cv::Point2f &shift : shifts) {
        const Grid grid1{size1, shift};
        std::vector<cv::Point2i> cellPairs(matches.size(), {-1, -1});
        for (size_t m = 0; m < matches.size(); ++m)
            if (secondCells[m] >= 0)
                cellPairs[m] = {grid1.cellOf(keypoints1[matches[m].queryIdx].pt), secondCells[m]};
        voteOnGrids(grid1, grid2, cellPairs, thresholdFactor, keep);
    }
    std::vector<cv::DMatch> kept;
    for (size_t m = 0; m < matches.size(); ++m)
        if (keep[m])
            kept.push_back(matches[m]);
    return kept;
}
