#pragma once

#include <opencv2/core.hpp>

#include <vector>

/// Grid-based motion statistics (Bian et al., "GMS: Grid-based Motion Statistics for Fast,
/// Ultra-robust Feature Correspondence", CVPR 2017): a true match has many other matches
/// that start in the neighbouring cells of its first image and end in the matching
/// neighbouring cells of the second; a false one has few. Without the rotation and scale
/// variants of the paper.
class GridMotionStatistics
{
public:
    /// Cells per image side and the size of the neighbourhood that votes (3 x 3 cells).
    static constexpr int gridSize = 20;

    /// The matches (queryIdx into keypoints1, trainIdx into keypoints2) that the vote keeps,
    /// in their given order. Each first-image cell pairs with the second-image cell most of its
    /// matches reach; the pair is kept when the matches of its neighbour cell pairs (those
    /// inside both grids) reach thresholdFactor times the square root of the mean number of
    /// matches per first-image cell among them. The first image's grid is also tried shifted
    /// by half a cell in x, y and both (the half cells it leaves at the far border take no part
    /// there), and a match kept by any of the four grids is kept. Matches with an index
    /// outside its list, or a point outside its image, are dropped.
    static std::vector<cv::DMatch> filter(cv::Size size1, cv::Size size2,
                                          const std::vector<cv::KeyPoint> &keypoints1,
                                          const std::vector<cv::KeyPoint> &keypoints2,
                                          const std::vector<cv::DMatch> &matches,
                                          double thresholdFactor);
};
