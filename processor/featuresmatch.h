#pragma once

#include <opencv2/core.hpp>
#include <opencv2/stitching/detail/camera.hpp>
#include <opencv2/stitching/detail/matchers.hpp>

#include <utility>
#include <vector>

/// A matcher of the features of image pairs. The set operation is shared by every matcher:
/// it matches each allowed pair once and derives the reverse record.
class FeaturesMatch
{
public:
    virtual ~FeaturesMatch() = default;

    /// Releases cached data.
    virtual void collectGarbage() {}

    /// Matches one ordered pair. matchMask (empty, or indexed by the records' img_idx) may
    /// forbid the pair; cameras (empty, or one per img_idx) are initial estimates.
    virtual void match(const cv::detail::ImageFeatures &features1, const cv::detail::ImageFeatures &features2,
                       cv::detail::MatchesInfo &matchesInfo, const cv::Mat_<bool> &matchMask,
                       const std::vector<cv::detail::CameraParams> &cameras) const = 0;

    /// Fills pairwiseMatches with n x n records, (from, to) at from * n + to, matching every
    /// pair i < j with at least 3 key points on both sides that pairMask (empty, or n x n
    /// 8-bit, upper triangle read) allows. Pairs run in parallel when isThreadSafe; each pair
    /// draws its random numbers from a state derived from its position, so the records do not
    /// depend on the number of threads.
    /// Implemented here once; no matcher replaces it.
    virtual void match(const std::vector<cv::detail::ImageFeatures> &features,
                       std::vector<cv::detail::MatchesInfo> &pairwiseMatches, const cv::UMat &pairMask,
                       const cv::Mat_<bool> &matchMask, const std::vector<cv::detail::CameraParams> &cameras) const;

    bool isThreadSafe = false;
};

/// The loop body of the set operation over the near pairs.
class MatchPairsBody : public cv::ParallelLoopBody
{
public:
    MatchPairsBody(const FeaturesMatch &matcher, const std::vector<cv::detail::ImageFeatures> &features,
                   std::vector<cv::detail::MatchesInfo> &pairwiseMatches,
                   const std::vector<std::pair<int, int>> &nearPairs, const cv::Mat_<bool> &matchMask,
                   const std::vector<cv::detail::CameraParams> &cameras);

    void operator()(const cv::Range &range) const override;

private:
    const FeaturesMatch &matcher_;
    const std::vector<cv::detail::ImageFeatures> &features_;
    std::vector<cv::detail::MatchesInfo> &pairwiseMatches_;
    const std::vector<std::pair<int, int>> &nearPairs_;
    const cv::Mat_<bool> &matchMask_;
    const std::vector<cv::detail::CameraParams> &cameras_;
    uint64 baseState_; ///< random state of the thread that built the body
};
