/*
 * Rates an image pair from its raw matches and leaves the result in a MatchesInfo. Both matchers
 * first let their CpuMatch fill in the matches, then set the inlier count and confidence
 * themselves. One estimates a homography between centred points with MAGSAC, scores the pair by
 * its inliers and refits on those; the other skips geometry and goes by the number of matches.
 */
#include "pairmatchers.h"

#include <opencv2/calib3d.hpp>

#include <cmath>
#include <limits>

namespace {

constexpr double magsacThreshold = 5.0;
constexpr double refitThreshold = 3.0;
constexpr int refitIterations = 2000;
constexpr double refitConfidence = 0.995;

struct CentredPoints
{
    cv::Mat source;      ///< 1 x N CV_32FC2, image 1 around its centre
    cv::Mat destination; ///< the same for image 2
};

cv::Point2f centre(const cv::detail::ImageFeatures &features)
{
    return {features.img_size.width * 0.5f, features.img_size.height * 0.5f};
}

/// The points of the matches (all, or only those whose mask entry is set).
CentredPoints centredPoints(const cv::detail::ImageFeatures &features1, const cv::detail::ImageFeatures &features2,
                            const std::vector<cv::DMatch> &matches, const std::vector<uchar> *inliers = nullptr)
{
    const cv::Point2f centre1 = centre(features1);
    const cv::Point2f centre2 = centre(features2);
    std::vector<cv::Point2f> source;
    std::vector<cv::Point2f> destination;
    for (size_t k = 0; k < matches.size(); ++k) {
        if (inliers && !(*inliers)[k])
            continue;
        // The indices are used unchecked, so the matches must refer to these two key point lists,
        // queryIdx to image 1 and trainIdx to image 2.
        source.push_back(features1.keypoints[matches[k].queryIdx].pt - centre1);
        destination.push_back(features2.keypoints[matches[k].trainIdx].pt - centre2);
    }
    // The vectors die on return, so their data is copied; reshape turns the N x 1 column into one
    // row of two-channel points.
    return {cv::Mat(source, true).reshape(2, 1), cv::Mat(destination, true).reshape(2, 1)};
}

} // namespace

BestOf2NearestMatch::BestOf2NearestMatch(float matchConf, int numMatchesThresh1, int numMatchesThresh2,
                                         double matchesConfidenceThresh)
    : numMatchesThresh1(numMatchesThresh1), numMatchesThresh2(numMatchesThresh2),
      matchesConfidenceThresh(matchesConfidenceThresh), impl(std::make_shared<CpuMatch>(matchConf))
{
    isThreadSafe = impl->isThreadSafe;
}

void BestOf2NearestMatch::collectGarbage()
{
    impl->collectGarbage();
}

void BestOf2NearestMatch::match(const cv::detail::ImageFeatures &features1,
                                const cv::detail::ImageFeatures &features2, cv::detail::MatchesInfo &matchesInfo,
                                const cv::Mat_<bool> &matchMask,
                                const std::vector<cv::detail::CameraParams> &cameras) const
{
    impl->match(features1, features2, matchesInfo, matchMask, cameras);
    // Reset before the early returns below, so that a pair given up there reads as having no
    // inliers and no confidence.
    matchesInfo.num_inliers = 0;
    matchesInfo.confidence = 0.0;
    if (int(matchesInfo.matches.size()) < numMatchesThresh1)
        return;

    const CentredPoints all = centredPoints(features1, features2, matchesInfo.matches);
    matchesInfo.H = cv::findHomography(all.source, all.destination, matchesInfo.inliers_mask, cv::USAC_MAGSAC,
                                       magsacThreshold);
    // A nearly singular homography squashes the image onto a line or point, so it counts as a
    // failure like an empty one.
    if (matchesInfo.H.empty() || std::abs(cv::determinant(matchesInfo.H)) < std::numeric_limits<double>::epsilon())
        return;

    matchesInfo.num_inliers = cv::countNonZero(matchesInfo.inliers_mask);
    // With 100 matches and 60 inliers this gives 60 / (8 + 30), about 1.58; the same 60 inliers
    // among 200 matches give only 0.88.
    matchesInfo.confidence = matchesInfo.num_inliers / (8.0 + 0.3 * double(matchesInfo.matches.size()));
    if (matchesInfo.num_inliers < numMatchesThresh2)
        return;

    const CentredPoints inliers = centredPoints(features1, features2, matchesInfo.matches, &matchesInfo.inliers_mask);
    // No mask is requested here, so the mask, inlier count and confidence still describe the
    // MAGSAC estimate while H comes from the refit.
    matchesInfo.H = cv::findHomography(inliers.source, inliers.destination, cv::LMEDS, refitThreshold, cv::noArray(),
                                       refitIterations, refitConfidence);
}

FisheyeOverlapMatch::FisheyeOverlapMatch(float matchConf) : impl(std::make_shared<CpuMatch>(matchConf))
{
    isThreadSafe = impl->isThreadSafe;
}

void FisheyeOverlapMatch::collectGarbage()
{
    impl->collectGarbage();
}

void FisheyeOverlapMatch::match(const cv::detail::ImageFeatures &features1,
                                const cv::detail::ImageFeatures &features2, cv::detail::MatchesInfo &matchesInfo,
                                const cv::Mat_<bool> &matchMask, const std::vector<cv::detail::CameraParams> &) const
{
    impl->match(features1, features2, matchesInfo, matchMask, {});
    // No homography is estimated on this road, so H is left empty rather than holding one from an
    // earlier use of the record.
    matchesInfo.H.release();
    matchesInfo.num_inliers = int(matchesInfo.matches.size());
    matchesInfo.confidence = matchesInfo.num_inliers >= minMatches ? 1.0 : 0.0;
    matchesInfo.inliers_mask.assign(matchesInfo.matches.size(), 1);
}
