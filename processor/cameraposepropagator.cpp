/*
 * Carries the rotation changes of registered images over to the unregistered ones whose initial
 * views connect to them. Images are first marked as registered, then given a correction or reset
 * to their initial rotation, then linked into a graph weighted by view overlap. Each connected
 * group of unregistered images that touches a registered one yields a linear system, whose
 * solution is projected back to rotations and written to the cameras. The steps share one vector
 * of per-image state and must run in that order, since each reads what the earlier ones stored.
 */
#include "cameraposepropagator.h"

#include "camerageometry.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace {

// Pairs at or below this weight get no edge, which keeps vanishing weights out of the linear
// system.
constexpr double kMinimumOverlap = 1e-6;

// Working state of one image during a single propagate call, indexed like the cameras.
struct ImageState
{
    bool registered = false;
    // False keeps the image out of the overlap graph; a registered image also needs a readable
    // refined rotation.
    bool usable = false;
    bool hasInitialRotation = false;
    cv::Matx33d initialRotation = cv::Matx33d::eye();
    cv::Rect_<double> rectangle;
    // Left factor that takes the initial rotation to the refined one; filled in for registered
    // images only.
    cv::Matx33d correction = cv::Matx33d::eye();
    bool updated = false;
    // Index and overlap weight of each linked image; every edge is stored at both ends with the
    // same weight.
    std::vector<std::pair<int, double>> neighbours;
    bool visited = false;
    // Row of this image in the linear system of its component, -1 until that system is built.
    int localIndex = -1;
};

bool hasInlier(const cv::detail::MatchesInfo &record)
{
    // Only entries present in both vectors count, so a record with no matches or no mask has no
    // inlier.
    const size_t count = std::min(record.matches.size(), record.inliers_mask.size());
    return std::any_of(record.inliers_mask.begin(), record.inliers_mask.begin() + long(count),
                       [](uchar byte) { return byte != 0; });
}

/// Only the entries above the diagonal are read: the matcher writes both directions alike.
void markRegistered(const std::vector<cv::detail::MatchesInfo> &pairwiseMatches, double confThresh,
                    std::vector<ImageState> &images)
{
    const size_t n = images.size();
    for (size_t d = 0; d < n; ++d) {
        for (size_t i = d + 1; i < n; ++i) {
            const cv::detail::MatchesInfo &record = pairwiseMatches[d * n + i];
            if (record.confidence > confThresh && hasInlier(record))
                images[d].registered = images[i].registered = true;
        }
    }
}

void prepareImage(const cv::detail::CameraParams &initial, cv::Size imageSize, cv::detail::CameraParams &camera,
                  ImageState &image)
{
    image.hasInitialRotation = CameraGeometry::readRotation(initial.R, image.initialRotation);
    image.usable = image.hasInitialRotation && CameraGeometry::imageRectangle(initial, imageSize, image.rectangle);
    if (!image.registered) {
        // without a usable initial rotation the adjusted one is the better guess, and an empty
        // or broken matrix must not reach the warpers
        if (image.hasInitialRotation)
            camera.R = initial.R.clone();
        return;
    }
    cv::Matx33d refined;
    // With refined = correction · initial, a camera that went from 10 to 13 degrees about one axis
    // gets a 3 degree correction about it.
    if (image.usable && CameraGeometry::readRotation(camera.R, refined))
        image.correction = refined * image.initialRotation.t();
    else
        image.usable = false;
}

void buildOverlapGraph(std::vector<ImageState> &images)
{
    const size_t n = images.size();
    for (size_t i = 0; i < n; ++i) {
        for (size_t j = i + 1; j < n; ++j) {
            ImageState &a = images[i];
            ImageState &b = images[j];
            // Two registered images both have known corrections, so an edge between them would add
            // nothing to any system.
            if (!a.usable || !b.usable || (a.registered && b.registered))
                continue;
            // Both rotations are the initial ones, because unregistered images have no refined
            // rotation to compare with.
            const double weight =
                CameraGeometry::overlapWeight(a.rectangle, b.rectangle, a.initialRotation, b.initialRotation);
            if (weight > kMinimumOverlap) {
                a.neighbours.emplace_back(int(j), weight);
                b.neighbours.emplace_back(int(i), weight);
            }
        }
    }
}

/// The unregistered images reachable from start through unregistered neighbours; empty when none
/// of them overlaps a registered image.
std::vector<int> componentTouchingRegistered(int start, std::vector<ImageState> &images)
{
    std::vector<int> members{start};
    images[size_t(start)].visited = true;
    bool touchesRegistered = false;
    // The list doubles as the queue of a breadth-first search and grows while it is walked, hence
    // the index loop. Registered neighbours are noted but not entered, so they bound the
    // component.
    for (size_t m = 0; m < members.size(); ++m) {
        for (const auto &[k, weight] : images[size_t(members[m])].neighbours) {
            ImageState &neighbour = images[size_t(k)];
            if (neighbour.registered) {
                touchesRegistered = true;
            } else if (!neighbour.visited) {
                neighbour.visited = true;
                members.push_back(k);
            }
        }
    }
    // With no registered neighbour nothing would fix the solution and the matrix would be
    // singular. The members stay visited, so the caller does not try them again.
    if (!touchesRegistered)
        members.clear();
    return members;
}

/// Weighted harmonic interpolation of the nine correction entries over the component, with the
/// corrections of the registered neighbours held fixed; empty when the solve fails.
cv::Mat interpolateCorrections(const std::vector<int> &members, std::vector<ImageState> &images)
{
    const int count = int(members.size());
    // Numbered in a pass of its own, because a row may refer to members that come later in the
    // list.
    for (int m = 0; m < count; ++m)
        images[size_t(members[size_t(m)])].localIndex = m;
    cv::Mat a = cv::Mat::zeros(count, count, CV_64F);
    cv::Mat b = cv::Mat::zeros(count, 9, CV_64F);
    for (int m = 0; m < count; ++m) {
        for (const auto &[k, weight] : images[size_t(members[size_t(m)])].neighbours) {
            const ImageState &neighbour = images[size_t(k)];
            // Each row states that the weighted differences to all neighbours sum to zero. An
            // image with only two registered neighbours, weighted 0.3 and 0.1, gets 0.75 of the
            // first correction plus 0.25 of the second.
            a.at<double>(m, m) += weight;
            if (neighbour.registered) {
                for (int e = 0; e < 9; ++e)
                    b.at<double>(m, e) += weight * neighbour.correction.val[e];
            } else {
                a.at<double>(m, neighbour.localIndex) -= weight;
            }
        }
    }
    cv::Mat x;
    // Cholesky needs a symmetric positive definite matrix, which follows from the equal weights in
    // both directions, the connected component and its link to a registered image.
    if (!cv::solve(a, b, x, cv::DECOMP_CHOLESKY) || !cv::checkRange(x, true, nullptr, -DBL_MAX, DBL_MAX))
        return {};
    return x;
}

double rotationAngleDegrees(const cv::Matx33d &rotation)
{
    // The trace is 1 + 2 cos(angle), so a trace of 2 means 60 degrees. Clamping stops rounding
    // from pushing acos outside its domain.
    const double cosine = std::clamp((cv::trace(rotation) - 1.0) / 2.0, -1.0, 1.0);
    return std::acos(cosine) * 180.0 / CV_PI;
}

void applyCorrections(const std::vector<int> &members, const cv::Mat &corrections,
                      const std::vector<cv::detail::CameraParams> &initialCameras,
                      std::vector<cv::detail::CameraParams> &cameras, std::vector<ImageState> &images,
                      CameraPosePropagator::Result &result)
{
    for (size_t m = 0; m < members.size(); ++m) {
        cv::Matx33d interpolated;
        for (int e = 0; e < 9; ++e)
            interpolated.val[e] = corrections.at<double>(int(m), e);
        cv::Matx33d correction;
        // A weighted mean of rotations is generally not a rotation, so it is projected first. If
        // that fails, the camera keeps the initial rotation set by prepareImage and is reported as
        // unresolved.
        if (!CameraGeometry::projectRotation(interpolated, correction))
            continue;
        const size_t image = size_t(members[m]);
        cv::Mat rotation;
        // Keeps the element depth of the initial matrix, so a CV_32F rotation stays CV_32F.
        cv::Mat(correction * images[image].initialRotation).convertTo(rotation, initialCameras[image].R.depth());
        cameras[image].R = rotation;
        images[image].updated = true;
        result.maxCorrectionDegrees = std::max(result.maxCorrectionDegrees, rotationAngleDegrees(correction));
    }
}

} // namespace

CameraPosePropagator::Result CameraPosePropagator::propagate(
    const std::vector<cv::detail::CameraParams> &initialCameras,
    const std::vector<cv::detail::ImageFeatures> &features,
    const std::vector<cv::detail::MatchesInfo> &pairwiseMatches, double confThresh,
    std::vector<cv::detail::CameraParams> &cameras)
{
    Result result;
    const size_t n = initialCameras.size();
    if (n == 0 || cameras.size() != n || features.size() != n || pairwiseMatches.size() != n * n)
        return result;

    std::vector<ImageState> images(n);
    markRegistered(pairwiseMatches, confThresh, images);
    if (std::all_of(images.begin(), images.end(), [](const ImageState &image) { return image.registered; }))
        return result;

    for (size_t i = 0; i < n; ++i)
        prepareImage(initialCameras[i], features[i].img_size, cameras[i], images[i]);
    buildOverlapGraph(images);

    for (size_t u = 0; u < n; ++u) {
        if (images[u].registered || images[u].visited)
            continue;
        const std::vector<int> members = componentTouchingRegistered(int(u), images);
        if (members.empty())
            continue;
        const cv::Mat corrections = interpolateCorrections(members, images);
        if (!corrections.empty())
            applyCorrections(members, corrections, initialCameras, cameras, images, result);
    }

    // Both lists come out in ascending image order, and registered images appear in neither.
    for (size_t i = 0; i < n; ++i) {
        if (!images[i].registered)
            (images[i].updated ? result.propagated : result.unresolved).push_back(int(i));
    }
    return result;
}
