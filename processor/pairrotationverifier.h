#pragma once

#include <opencv2/core.hpp>
#include <opencv2/stitching/detail/matchers.hpp>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

/// Checks image pairs again with a relative-rotation RANSAC over viewing rays, once the focal of
/// every image is known, and rewrites the pair table (n x n records, the record of (a, b) at
/// a * n + b) accordingly.
namespace PairRotationVerifier {

/// One inlier match of a pair as two unit viewing rays, with its index in the record's matches.
struct RayCandidate
{
    cv::Vec3d rayI;
    cv::Vec3d rayJ;
    int matchIndex = -1;
};

/// Calls visit(k, pointI, pointJ) for every match k that the record's inlier mask marks and whose
/// key points exist in both images.
template <typename Visit>
void forEachInlierMatch(const cv::detail::MatchesInfo &record, const cv::detail::ImageFeatures &featuresI,
                        const cv::detail::ImageFeatures &featuresJ, Visit visit)
{
    const auto exists = [](int index, const cv::detail::ImageFeatures &features) {
        return index >= 0 && index < int(features.keypoints.size());
    };
    const size_t count = std::min(record.matches.size(), record.inliers_mask.size());
    for (size_t k = 0; k < count; ++k) {
        const cv::DMatch &match = record.matches[k];
        if (!record.inliers_mask[k] || !exists(match.queryIdx, featuresI) || !exists(match.trainIdx, featuresJ))
            continue;
        visit(k, featuresI.keypoints[size_t(match.queryIdx)].pt, featuresJ.keypoints[size_t(match.trainIdx)].pt);
    }
}

/// The unit ray of a key point of an image with its principal point at the centre; empty when
/// the focal makes it non-finite.
std::optional<cv::Vec3d> keyPointRay(const cv::Point2f &point, cv::Size imageSize, double focal);

/// Least-squares rotation R with rayJ ≈ R · rayI over the listed candidates; empty when fewer
/// than three are listed or they do not fix a rotation (rank-deficient or not finite).
std::optional<cv::Matx33d> fitRelativeRotation(const std::vector<RayCandidate> &candidates,
                                               const std::vector<int> &indices);

/// Symmetric pixel error of one candidate under R: the root mean square of its offsets in image
/// j and in image i. +infinity when either ray ends up 90 degrees or more off the axis.
double pairRotationError(const cv::Matx33d &rotation, const cv::Vec3d &rayI, const cv::Vec3d &rayJ,
                         double focalI, double focalJ);

/// The verdict on one pair: a mask with one byte per match of the record and whether it passed.
struct PairVerdict
{
    bool accepted = false;
    std::vector<uchar> inliersMask;
    int inlierCount = 0;
};

/// Verifies the record (i, j) from the features of both images and their focals. Deterministic:
/// the random generator is seeded from the pair's indices.
PairVerdict verifyPair(int i, int j, const cv::detail::ImageFeatures &featuresI,
                       const cv::detail::ImageFeatures &featuresJ, const cv::detail::MatchesInfo &record,
                       double focalI, double focalJ);

/// Verifies the listed pairs (i < j) of the table in order and rewrites it: accepted pairs get
/// their new mask in both directions and keep their confidence; every other off-diagonal record
/// loses its inliers and its confidence. Returns the accepted pairs in their listed order.
std::vector<std::pair<int, int>> verifyPairs(int imageCount, const std::vector<std::pair<int, int>> &pairs,
                                             const cv::detail::ImageFeatures *features,
                                             cv::detail::MatchesInfo *table, const std::vector<double> &focals);

} // namespace PairRotationVerifier
