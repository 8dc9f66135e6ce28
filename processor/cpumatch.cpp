/*
 * Turns the descriptors of two images into one list of correspondences by passing candidate pairs
 * through a fixed chain of filters. match() searches from both images, lets selectByRatio judge
 * each candidate list, merges both results with the first image as query side, and then narrows
 * them by distance, grid statistics, uniqueness and, given cameras, reprojection error. The order
 * of the stages matters: oneToOne sorts, and the reprojection filter after it preserves that order
 * for the caller. Working data lives in locals, and matchConf is the one setting read from the
 * object.
 */
#include "cpumatch.h"

#include "gridmotionstatistics.h"
#include "nearestrotation.h"

#include <opencv2/core/hal/hal.hpp>
#include <opencv2/flann.hpp>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

namespace {

// The ratio test needs two distinct candidates; the longer list leaves spares for when
// selectByRatio drops repeated or out-of-range entries.
constexpr int neighbours = 8;
constexpr double gmsThresholdFactor = 6.0;
constexpr int fewestPlausible = 6;
// Half-width in pixels, exclusive at both ends: with a most common error of 4, errors from 0 up to
// just below 14 pass.
constexpr double modeWindow = 10.0;

// The index comparisons break ties in distance, so the order of distinct pairs does not depend on
// the order in which the searches delivered them.
bool byDistanceThenIndices(const cv::DMatch &a, const cv::DMatch &b)
{
    if (a.distance != b.distance)
        return a.distance < b.distance;
    if (a.queryIdx != b.queryIdx)
        return a.queryIdx < b.queryIdx;
    return a.trainIdx < b.trainIdx;
}

/// The k nearest train rows of every query row from an LSH index (30 tables, 14-bit keys, no
/// multi-probe; 64 checks), as cv::FlannBasedMatcher::knnMatch lists them: entries the index
/// could not fill are left out. The query rows are searched in parallel on the one index.
std::vector<std::vector<cv::DMatch>> nearestNeighbours(const cv::Mat &queryRows, const cv::Mat &trainRows)
{
    // the index reads both as one dense block of rows
    const cv::Mat query = queryRows.isContinuous() ? queryRows : queryRows.clone();
    const cv::Mat train = trainRows.isContinuous() ? trainRows : trainRows.clone();
    // No more neighbours can be asked for than there are train rows; with 3 rows the lists hold at
    // most 3 entries.
    const int k = std::min(neighbours, train.rows);
    // knnSearch only reads the built index, so the stripes share it
    cv::flann::Index index(train, cv::flann::LshIndexParams(30, 14, 0), cvflann::FLANN_DIST_HAMMING);
    const cv::flann::SearchParams search(64, 0.0f, true);
    // Hamming distances are bit counts, so the index delivers them as integers; they become float
    // when the DMatch is built.
    cv::Mat indices(query.rows, k, CV_32S);
    cv::Mat distances(query.rows, k, CV_32S);
    cv::parallel_for_(cv::Range(0, query.rows), [&](const cv::Range &range) {
        // These headers point into the shared matrices, and the stripes cover disjoint rows, so
        // results land in place without locking.
        cv::Mat rowIndices = indices.rowRange(range.start, range.end);
        cv::Mat rowDistances = distances.rowRange(range.start, range.end);
        index.knnSearch(query.rowRange(range.start, range.end), rowIndices, rowDistances, k, search);
    });

    // A query row without neighbours still gets an empty list, because selectByRatio takes the
    // position in the outer vector as the query row.
    std::vector<std::vector<cv::DMatch>> nearest(size_t(query.rows));
    for (int i = 0; i < query.rows; ++i) {
        const int *row = indices.ptr<int>(i);
        const int *rowDistances = distances.ptr<int>(i);
        for (int j = 0; j < k; ++j)
            if (row[j] >= 0)
                nearest[size_t(i)].emplace_back(i, row[j], 0, float(rowDistances[j]));
    }
    return nearest;
}

} // namespace

// Distances 10, 20, 30 give mean 20, deviation 10 and threshold 30, so 30 itself is dropped.
// Distances 0, 0, 0, 40 give mean 10 and deviation 20, so the threshold falls back to 10 and the
// three zeros stay. Equal distances leave nothing, as none lies strictly below the mean.
std::vector<cv::DMatch> CpuMatch::filterByDistance(const std::vector<cv::DMatch> &matches)
{
    if (matches.size() <= 1)
        return {};
    double sum = 0.0;
    for (const cv::DMatch &m : matches)
        sum += m.distance;
    const double mean = sum / double(matches.size());
    double squares = 0.0;
    for (const cv::DMatch &m : matches)
        squares += (m.distance - mean) * (m.distance - mean);
    // Sample deviation: dividing by n - 1 relies on the early return for fewer than two matches.
    const double deviation = std::sqrt(squares / double(matches.size() - 1));
    const double threshold = mean < deviation ? mean : mean + deviation;
    std::vector<cv::DMatch> kept;
    for (const cv::DMatch &m : matches)
        if (m.distance < threshold)
            kept.push_back(m);
    return kept;
}

// Greedy selection from the smallest distance up. From pairs 0-5 (10), 1-5 (11), 0-6 (12) and 1-6
// (20) it keeps 0-5, rejects the next two because they reuse a key point, and keeps 1-6.
std::vector<cv::DMatch> CpuMatch::oneToOne(std::vector<cv::DMatch> matches)
{
    std::stable_sort(matches.begin(), matches.end(), byDistanceThenIndices);
    std::set<int> usedQueries;
    std::set<int> usedTrains;
    std::vector<cv::DMatch> kept;
    for (const cv::DMatch &m : matches) {
        if (usedQueries.count(m.queryIdx) || usedTrains.count(m.trainIdx))
            continue;
        usedQueries.insert(m.queryIdx);
        usedTrains.insert(m.trainIdx);
        kept.push_back(m);
    }
    return kept;
}

namespace {

/// The nearest rotation, found in double precision, for the single-precision homography.
cv::Mat singleRotation(const cv::Mat &R)
{
    cv::Mat single;
    nearestRotation(R, CV_64F).convertTo(single, CV_32F);
    return single;
}

// The camera matrix in single precision, because the factors of the homography product must share
// one element type.
cv::Mat singleK(const cv::detail::CameraParams &camera)
{
    cv::Mat K;
    camera.K().convertTo(K, CV_32F);
    return K;
}

// Distance in pixels between the projection of one point through H and its matched point. H must
// be a continuous 3x3 CV_64F matrix, as its nine values are read through one pointer. A zero w
// yields an infinite or NaN result, which fails the upper bound checks in filterByReprojection.
double transferError(const cv::Mat &H, const cv::Point2f &from, const cv::Point2f &to)
{
    const double *h = H.ptr<double>();
    const double w = h[6] * from.x + h[7] * from.y + h[8];
    const double x = (h[0] * from.x + h[1] * from.y + h[2]) / w;
    const double y = (h[3] * from.x + h[4] * from.y + h[5]) / w;
    return std::hypot(x - to.x, y - to.y);
}

/// Most frequent floor of the errors; the smallest among equally frequent values.
int modeOfFloors(const std::vector<double> &errors)
{
    std::map<long long, int> counts;
    for (double e : errors)
        ++counts[(long long)std::floor(e)];
    long long mode = 0;
    int best = 0;
    // The map iterates in ascending order and the comparison is strict, so a tie stays with the
    // smaller value: errors 2.1, 2.9, 5.0 and 5.5 give 2.
    for (const auto &[value, count] : counts)
        if (count > best) {
            best = count;
            mode = value;
        }
    return int(mode);
}

} // namespace

// Both img_idx values must be valid positions in cameras; match() checks this before calling. The
// matches are filtered in place and keep their order.
void CpuMatch::filterByReprojection(const cv::detail::ImageFeatures &features1,
                                    const cv::detail::ImageFeatures &features2,
                                    const std::vector<cv::detail::CameraParams> &cameras,
                                    cv::detail::MatchesInfo &matchesInfo)
{
    const cv::Mat K1 = singleK(cameras[features1.img_idx]);
    const cv::Mat K2 = singleK(cameras[features2.img_idx]);
    const cv::Mat R1 = singleRotation(cameras[features1.img_idx].R);
    const cv::Mat R2 = singleRotation(cameras[features2.img_idx].R);
    // Read from right to left: pixel of image 1 to viewing ray, to the common frame, into camera
    // 2, to pixel of image 2. No translation takes part, so depth is irrelevant.
    const cv::Mat Hsingle = K2 * R2.inv() * R1 * K1.inv();
    cv::Mat H;
    Hsingle.convertTo(H, CV_64F);
    const cv::Mat Hinv = H.inv();

    const double limit1 = std::max(features1.img_size.width, features1.img_size.height);
    const double limit2 = std::max(features2.img_size.width, features2.img_size.height);
    std::vector<double> errors12(matchesInfo.matches.size());
    std::vector<double> errors21(matchesInfo.matches.size());
    // These lists only serve to find the modes. errors12 and errors21 stay parallel to the
    // matches, so the second loop can look them up by index.
    std::vector<double> plausible12;
    std::vector<double> plausible21;
    for (size_t k = 0; k < matchesInfo.matches.size(); ++k) {
        const cv::DMatch &m = matchesInfo.matches[k];
        const cv::Point2f p1 = features1.keypoints[m.queryIdx].pt;
        const cv::Point2f p2 = features2.keypoints[m.trainIdx].pt;
        errors12[k] = transferError(H, p1, p2);
        errors21[k] = transferError(Hinv, p2, p1);
        if (errors12[k] < limit1 && errors21[k] < limit2) {
            plausible12.push_back(errors12[k]);
            plausible21.push_back(errors21[k]);
        }
    }
    if (int(plausible12.size()) < fewestPlausible) {
        matchesInfo.confidence = 0.0;
        matchesInfo.matches.clear();
        return;
    }
    const double mode12 = modeOfFloors(plausible12);
    const double mode21 = modeOfFloors(plausible21);
    std::vector<cv::DMatch> kept;
    for (size_t k = 0; k < matchesInfo.matches.size(); ++k)
        if (mode12 - modeWindow < errors12[k] && errors12[k] < mode12 + modeWindow
            && mode21 - modeWindow < errors21[k] && errors21[k] < mode21 + modeWindow)
            kept.push_back(matchesInfo.matches[k]);
    matchesInfo.matches = std::move(kept);
}

namespace {

// Throws before an index is used. The mask is checked in both dimensions against the larger index,
// and each check applies only when its optional argument is present.
void assertCovers(const cv::detail::ImageFeatures &features1, const cv::detail::ImageFeatures &features2,
                  const cv::Mat_<bool> &matchMask, const std::vector<cv::detail::CameraParams> &cameras)
{
    const int lowest = std::min(features1.img_idx, features2.img_idx);
    const int highest = std::max(features1.img_idx, features2.img_idx);
    if (!matchMask.empty())
        CV_Assert(lowest >= 0 && highest < matchMask.rows && highest < matchMask.cols);
    if (!cameras.empty())
        CV_Assert(lowest >= 0 && highest < int(cameras.size()));
}

} // namespace

CpuMatch::CpuMatch(float matchConf) : matchConf(matchConf)
{
    // match() is const and works on locals and its arguments, so one object can process several
    // image pairs at the same time.
    isThreadSafe = true;
}

std::vector<cv::DMatch> CpuMatch::selectByRatio(const cv::Mat &query, const cv::Mat &train,
                                                const std::vector<std::vector<cv::DMatch>> &nearest) const
{
    struct Candidate
    {
        int trainIdx;
        float distance;
    };
    // normHamming reads query.cols bytes from both rows, so the widths must agree and the elements
    // must be bytes.
    CV_Assert(query.empty() || train.empty()
              || (query.type() == CV_8UC1 && train.type() == CV_8UC1 && query.cols == train.cols));
    std::vector<cv::DMatch> accepted;
    const int rows = std::min(query.rows, int(nearest.size()));
    std::vector<Candidate> candidates;
    for (int i = 0; i < rows; ++i) {
        if (nearest[i].size() < 2)
            continue;
        candidates.clear();
        for (const cv::DMatch &entry : nearest[i]) {
            const int t = entry.trainIdx;
            if (t < 0 || t >= train.rows)
                continue;
            // A train row listed twice would otherwise stand as its own second best and spoil the
            // ratio test.
            if (std::any_of(candidates.begin(), candidates.end(), [t](const Candidate &c) { return c.trainIdx == t; }))
                continue;
            // the NORM_HAMMING distance of the two rows, without building row headers
            candidates.push_back({t, float(cv::hal::normHamming(query.ptr(i), train.ptr(t), query.cols))});
        }
        if (candidates.size() < 2)
            continue;
        std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate &a, const Candidate &b) {
            return a.distance != b.distance ? a.distance < b.distance : a.trainIdx < b.trainIdx;
        });
        // With matchConf 0.5 and a second distance of 40, a best of 19 passes and 20 fails. Two
        // zero distances also fail, since the match is ambiguous.
        if (candidates[1].distance * (1.0f - matchConf) > candidates[0].distance)
            accepted.emplace_back(i, candidates[0].trainIdx, -1, candidates[0].distance);
    }
    return accepted;
}

void CpuMatch::match(const cv::detail::ImageFeatures &features1, const cv::detail::ImageFeatures &features2,
                     cv::detail::MatchesInfo &matchesInfo, const cv::Mat_<bool> &matchMask,
                     const std::vector<cv::detail::CameraParams> &cameras) const
{
    // Cleared first, so a masked-out pair or a failed check leaves no matches from an earlier
    // call.
    matchesInfo.matches.clear();
    assertCovers(features1, features2, matchMask, cameras);
    if (!matchMask.empty() && !matchMask(features1.img_idx, features2.img_idx))
        return;

    const cv::Mat descriptors1 = features1.descriptors.getMat(cv::ACCESS_READ);
    const cv::Mat descriptors2 = features2.descriptors.getMat(cv::ACCESS_READ);
    std::vector<cv::DMatch> matches;
    std::set<std::pair<int, int>> forwardPairs;
    // The ratio test needs two train rows. If one image has a single descriptor, the search
    // towards it is skipped and the other direction can still contribute.
    if (descriptors2.rows >= 2) {
        matches = selectByRatio(descriptors1, descriptors2, nearestNeighbours(descriptors1, descriptors2));
        for (const cv::DMatch &m : matches)
            forwardPairs.emplace(m.queryIdx, m.trainIdx);
    }
    if (descriptors1.rows >= 2) {
        const std::vector<cv::DMatch> backward =
            selectByRatio(descriptors2, descriptors1, nearestNeighbours(descriptors2, descriptors1));
        // Backward matches have the second image as query, so their indices are swapped: backward
        // 7-3 is the pair 3-7. Pairs already found forward are skipped, so that they do not count
        // twice in the distance statistics.
        for (const cv::DMatch &m : backward)
            if (!forwardPairs.count({m.trainIdx, m.queryIdx}))
                matches.emplace_back(m.trainIdx, m.queryIdx, -1, m.distance);
    }

    matches = filterByDistance(matches);
    matches = GridMotionStatistics::filter(features1.img_size, features2.img_size, features1.keypoints,
                                           features2.keypoints, matches, gmsThresholdFactor);
    if (!matches.empty())
        matches = oneToOne(std::move(matches));
    // Stored before the reprojection filter, which reads and rewrites the list inside matchesInfo.
    matchesInfo.matches = std::move(matches);
    if (!cameras.empty() && !matchesInfo.matches.empty())
        filterByReprojection(features1, features2, cameras, matchesInfo);
}
