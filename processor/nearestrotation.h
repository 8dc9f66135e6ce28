#pragma once

#include <opencv2/core.hpp>

/// The proper rotation nearest to a 3 x 3 matrix: U * Vt of its singular value decomposition,
/// negated when that has a negative determinant. Computed in, and returned with, the given depth
/// (CV_32F or CV_64F); the matrix is converted by value, never reinterpreted.
inline cv::Mat nearestRotation(const cv::Mat &matrix, int depth)
{
    cv::Mat converted;
    matrix.convertTo(converted, depth);
    const cv::SVD svd(converted, cv::SVD::FULL_UV);
    cv::Mat rotation = svd.u * svd.vt;
    if (cv::determinant(rotation) < 0.0)
        rotation = -rotation;
    return rotation;
}
