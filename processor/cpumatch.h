#pragma once

#include "featuresmatch.h"

/// Matches the binary descriptors of two images: LSH nearest neighbours in both directions,
/// a ratio test on exact Hamming distances, then a distance filter, grid-based motion
/// statistics, a one-to-one filter and, with initial cameras, a reprojection filter.
class CpuMatch : public FeaturesMatch
{
public:
    /// The ratio test accepts a best candidate closer than (1 - matchConf) times the second.
    explicit CpuMatch(float matchConf);

    /// Afterwards matchesInfo.matches holds the surviving correspondences ordered by distance,
    /// then queryIdx, then trainIdx; confidence becomes 0 when the reprojection filter finds
    /// too few plausible matches; other fields are left as they are. A non-empty matchMask or
    /// camera list must cover both records' img_idx.
    void match(const cv::detail::ImageFeatures &features1, const cv::detail::ImageFeatures &features2,
               cv::detail::MatchesInfo &matchesInfo, const cv::Mat_<bool> &matchMask,
               const std::vector<cv::detail::CameraParams> &cameras) const override;
    using FeaturesMatch::match;

    /// The ratio selection over k-nearest lists: per query row, the distinct valid train
    /// indices re-ranked by exact Hamming distance; accepted when the second best's distance
    /// times (1 - matchConf) exceeds the best's. Result in query order.
    std::vector<cv::DMatch> selectByRatio(const cv::Mat &query, const cv::Mat &train,
                                          const std::vector<std::vector<cv::DMatch>> &nearest) const;

    /// Keeps, in order, the matches strictly below mean + standard deviation of the distances
    /// (below the mean alone when the deviation exceeds the mean); none from fewer than two.
    static std::vector<cv::DMatch> filterByDistance(const std::vector<cv::DMatch> &matches);
    /// Sorted by distance, queryIdx, trainIdx; keeps a match only when neither of its key
    /// points belongs to a match kept before.
    static std::vector<cv::DMatch> oneToOne(std::vector<cv::DMatch> matches);
    /// Keeps the matches whose transfer errors under the rotation-only homography of the two
    /// initial cameras lie within 10 pixels of the most common error, in both directions.
    /// Fewer than 6 plausible matches (errors below the image size) remove all and set the
    /// confidence to 0.
    static void filterByReprojection(const cv::detail::ImageFeatures &features1,
                                     const cv::detail::ImageFeatures &features2,
                                     const std::vector<cv::detail::CameraParams> &cameras,
                                     cv::detail::MatchesInfo &matchesInfo);

    float matchConf;
};
