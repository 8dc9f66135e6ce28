#pragma once

#include "cpumatch.h"

#include <memory>

/// The regular road's pair matcher: matches with a CpuMatch, then verifies the pair with a
/// robust homography between the centred key points and rates it with a confidence.
class BestOf2NearestMatch : public FeaturesMatch
{
public:
    BestOf2NearestMatch(float matchConf, int numMatchesThresh1, int numMatchesThresh2,
                        double matchesConfidenceThresh);

    void collectGarbage() override;
    /// H maps centred points of image 1 to image 2; confidence = inliers / (8 + 0.3 matches)
    /// (Brown and Lowe, IJCV 2007), uncapped; 0 (and no inliers) when the pair fails.
    void match(const cv::detail::ImageFeatures &features1, const cv::detail::ImageFeatures &features2,
               cv::detail::MatchesInfo &matchesInfo, const cv::Mat_<bool> &matchMask,
               const std::vector<cv::detail::CameraParams> &cameras) const override;
    using FeaturesMatch::match;

    int numMatchesThresh1; ///< fewest matches for which a homography is estimated
    int numMatchesThresh2; ///< fewest inliers for which the homography is refitted
    double matchesConfidenceThresh; ///< kept for the callers; no operation here reads it
    std::shared_ptr<CpuMatch> impl;
};

/// The dual-fisheye overlap's pair matcher: no homography; every match is an inlier and the
/// pair is trusted from minMatches matches on.
class FisheyeOverlapMatch : public FeaturesMatch
{
public:
    explicit FisheyeOverlapMatch(float matchConf);

    void collectGarbage() override;
    /// Runs the CpuMatch without cameras; confidence 1 with at least minMatches matches, else 0.
    void match(const cv::detail::ImageFeatures &features1, const cv::detail::ImageFeatures &features2,
               cv::detail::MatchesInfo &matchesInfo, const cv::Mat_<bool> &matchMask,
               const std::vector<cv::detail::CameraParams> &cameras) const override;
    using FeaturesMatch::match;

    int minMatches = 12;
    std::shared_ptr<CpuMatch> impl;
};
