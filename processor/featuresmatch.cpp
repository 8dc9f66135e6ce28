/*
 * Turns a matcher for one image pair into a matcher for a whole set. The accepted pairs are listed
 * first, then the loop body matches each one and writes two slots of the result table, the record
 * and its mirror. No two pairs share a slot, so the parallel run needs no lock. The random state
 * has to be set before the body is built, because its constructor reads the state from which the
 * pair states are derived.
 */
#include "featuresmatch.h"

#include <algorithm>

namespace {

// Not zero, because cv::RNG multiplies its state and would return only zeros from a zero state.
constexpr uint64 defaultRandomState = 0xffffffff;
constexpr int fewestKeyPoints = 3;

cv::Mat allowedPairs(const cv::UMat &pairMask, int count)
{
    if (pairMask.empty())
        return cv::Mat::ones(count, count, CV_8U);
    cv::Mat mask;
    pairMask.copyTo(mask);
    CV_Assert(mask.type() == CV_8U && mask.rows >= count && mask.cols >= count);
    return mask;
}

/// Record (to, from) from the matched record (from, to): same matches with swapped indices,
/// inverse homography.
cv::detail::MatchesInfo reversed(const cv::detail::MatchesInfo &forward)
{
    cv::detail::MatchesInfo dual(forward);
    std::swap(dual.src_img_idx, dual.dst_img_idx);
    // An empty H stays empty in the mirrored record, since inv() needs a square matrix.
    if (!forward.H.empty())
        dual.H = forward.H.inv();
    for (cv::DMatch &m : dual.matches)
        std::swap(m.queryIdx, m.trainIdx);
    return dual;
}

} // namespace

void FeaturesMatch::match(const std::vector<cv::detail::ImageFeatures> &features,
                          std::vector<cv::detail::MatchesInfo> &pairwiseMatches, const cv::UMat &pairMask,
                          const cv::Mat_<bool> &matchMask, const std::vector<cv::detail::CameraParams> &cameras) const
{
    const int count = int(features.size());
    cv::theRNG().state = defaultRandomState;
    const cv::Mat allowed = allowedPairs(pairMask, count);

    std::vector<std::pair<int, int>> nearPairs;
    for (int i = 0; i < count - 1; ++i)
        for (int j = i + 1; j < count; ++j)
            if (features[i].keypoints.size() >= fewestKeyPoints && features[j].keypoints.size() >= fewestKeyPoints
                && allowed.at<uchar>(i, j) != 0)
                nearPairs.emplace_back(i, j);

    pairwiseMatches.clear();
    // Slots of skipped pairs and of the diagonal keep this default-constructed record.
    pairwiseMatches.resize(size_t(count) * size_t(count));
    const MatchPairsBody body(*this, features, pairwiseMatches, nearPairs, matchMask, cameras);
    if (isThreadSafe)
        cv::parallel_for_(cv::Range(0, int(nearPairs.size())), body);
    else
        body(cv::Range(0, int(nearPairs.size())));
}

MatchPairsBody::MatchPairsBody(const FeaturesMatch &matcher, const std::vector<cv::detail::ImageFeatures> &features,
                               std::vector<cv::detail::MatchesInfo> &pairwiseMatches,
                               const std::vector<std::pair<int, int>> &nearPairs, const cv::Mat_<bool> &matchMask,
                               const std::vector<cv::detail::CameraParams> &cameras)
    : matcher_(matcher), features_(features), pairwiseMatches_(pairwiseMatches), nearPairs_(nearPairs),
      matchMask_(matchMask), cameras_(cameras), baseState_(cv::theRNG().state)
{
}

void MatchPairsBody::operator()(const cv::Range &range) const
{
    const int count = int(features_.size());
    for (int i = range.start; i < range.end; ++i) {
        // the homography's random sampling then gives one result per pair whatever thread runs it
        const uint64 state = baseState_ + uint64(i);
        cv::theRNG().state = state == 0 ? defaultRandomState : state;

        const auto [from, to] = nearPairs_[i];
        // With 4 images, pair (1, 3) writes slot 1 * 4 + 3 = 7 and its mirror slot 3 * 4 + 1 = 13.
        cv::detail::MatchesInfo &forward = pairwiseMatches_[size_t(from) * count + to];
        matcher_.match(features_[from], features_[to], forward, matchMask_, cameras_);
        // Set before the record is mirrored, so that the swap in reversed() works on the final
        // indices.
        forward.src_img_idx = features_[from].img_idx;
        forward.dst_img_idx = features_[to].img_idx;
        pairwiseMatches_[size_t(to) * count + from] = reversed(forward);
    }
}
