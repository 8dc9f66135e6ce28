/*
 * Builds synthetic panorama data with known answers and measures how far estimated cameras lie
 * from them. yawPitchRoll, ring and row supply rotations for Options; make casts scene directions
 * through the images, observes them in the cameras with noise, and joins observations of the same
 * direction into pairwise records in OpenCV's stitching format. perturbed turns the truth into a
 * disturbed start, and alignedRotationErrorsDegrees and reprojectionRms score a result. Random
 * draws come from a generator seeded within the call, so equal input repeats the same data.
 */
#include "syntheticcamerarig.h"

#include <opencv2/calib3d.hpp>

#include <algorithm>
#include <cmath>

namespace SyntheticCameraRig {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Rodrigues reads the angle in radians from the length of the vector, so axis must have unit
// length for degrees to be the real angle.
cv::Matx33d rotationAbout(const cv::Vec3d &axis, double degrees)
{
    cv::Mat rotation;
    cv::Rodrigues(cv::Mat(axis * (degrees * kPi / 180.0)), rotation);
    return cv::Matx33d(rotation);
}

cv::Matx33d intrinsics(double focal, cv::Size size)
{
    return {focal, 0, size.width / 2.0, 0, focal, size.height / 2.0, 0, 0, 1};
}

cv::Matx33d intrinsics(const cv::detail::CameraParams &camera)
{
    return cv::Matx33d(camera.K());
}

/// The homography carrying pixels of camera i into camera j about a shared centre.
cv::Matx33d homographyBetween(const cv::detail::CameraParams &i, const cv::Matx33d &rotationI,
                              const cv::detail::CameraParams &j, const cv::Matx33d &rotationJ)
{
    // Read from right to left: pixel of i to ray, ray to panorama, panorama to camera j (the
    // transpose is the inverse of a rotation), then to pixel of j. The result is homogeneous, so
    // callers divide by the third component.
    return intrinsics(j) * rotationJ.t() * rotationI * intrinsics(i).inv();
}

// Three independent Gaussian draws of equal spread favour no direction, so the normalised vector
// is uniform over the sphere.
cv::Vec3d randomAxis(cv::RNG &rng)
{
    cv::Vec3d axis(rng.gaussian(1.0), rng.gaussian(1.0), rng.gaussian(1.0));
    return axis / cv::norm(axis);
}

/// Scene directions: pointsPerImage through random pixels of every image.
cv::Size sizeOf(const Options &options, size_t camera)
{
    // A camera beyond the end of imageSizes falls back to imageSize, so a shorter list is allowed.
    return camera < options.imageSizes.size() ? options.imageSizes[camera] : options.imageSize;
}

double focalOf(const Options &options, size_t camera)
{
    const cv::Size first = sizeOf(options, 0);
    const cv::Size size = sizeOf(options, camera);
    // With focal 700 for a first image of 800x600, one of 1600x1200 gets 700 * 1600 / 800 = 1400,
    // while a 600x800 portrait keeps 700. The double comes first, which keeps the division from
    // truncating.
    return options.focal * std::max(size.width, size.height) / std::max(first.width, first.height);
}

std::vector<cv::Vec3d> sceneDirections(const Options &options, cv::RNG &rng)
{
    std::vector<cv::Vec3d> directions;
    for (size_t c = 0; c < options.rotations.size(); ++c) {
        const cv::Size size = sizeOf(options, c);
        const cv::Matx33d inverseK = intrinsics(focalOf(options, c), size).inv();
        for (int p = 0; p < options.pointsPerImage; ++p) {
            const cv::Vec3d pixel(rng.uniform(0.0, double(size.width)), rng.uniform(0.0, double(size.height)), 1.0);
            // The rotation takes the ray into the panorama frame, where directions seeded through
            // different cameras can be compared and observed by the others.
            const cv::Vec3d direction = options.rotations[c] * (inverseK * pixel);
            directions.push_back(direction / cv::norm(direction));
        }
    }
    return directions;
}

/// Key points of one camera and, per scene direction, the index of its key point (-1: not seen).
std::vector<int> observe(const Options &options, size_t camera, const std::vector<cv::Vec3d> &directions,
                         cv::RNG &rng, std::vector<cv::KeyPoint> &keypoints)
{
    const cv::Size size = sizeOf(options, camera);
    const cv::Matx33d k = intrinsics(focalOf(options, camera), size);
    const cv::Matx33d &rotation = options.rotations[camera];
    // Entries stay parallel to directions, so make can pair two cameras by looking up the same d
    // in both lists.
    std::vector<int> index(directions.size(), -1);
    for (size_t d = 0; d < directions.size(); ++d) {
        const cv::Vec3d inCamera = rotation.t() * directions[d];
        // Directions behind the camera or in its image plane must go before the division below,
        // which would otherwise project them as if they lay in front.
        if (inCamera[2] <= 1e-6)
            continue;
        const cv::Vec3d pixel = k * (inCamera / inCamera[2]);
        // The bounds apply to the exact projection; the noise comes afterwards, so a key point
        // near the border can end up slightly outside the image.
        if (pixel[0] < 0 || pixel[1] < 0 || pixel[0] >= size.width || pixel[1] >= size.height)
            continue;
        const cv::Point2f noisy(float(pixel[0] + rng.gaussian(options.noisePx)),
                                float(pixel[1] + rng.gaussian(options.noisePx)));
        index[d] = int(keypoints.size());
        keypoints.emplace_back(noisy, 3.0f);
    }
    return index;
}

// Flags every match as an inlier, wrong ones included; which matches are wrong is recorded only in
// Rig::isOutlier. Forty matches give 40 / (8 + 12) = 2.0, and an empty record gives 0.
void setConfidence(cv::detail::MatchesInfo &record)
{
    record.inliers_mask.assign(record.matches.size(), 1);
    record.num_inliers = int(record.matches.size());
    // the matcher's own rating (Brown & Lowe: inliers / (8 + 0.3 matches))
    record.confidence = record.num_inliers / (8.0 + 0.3 * double(record.matches.size()));
}

// Fills record (j, i) from record (i, j). The order of the matches is kept, so the inlier mask and
// the outlier flags can be copied unchanged. An empty H, as in false pairs, has no inverse and is
// left out.
void mirror(const cv::detail::MatchesInfo &forward, cv::detail::MatchesInfo &backward)
{
    backward.src_img_idx = forward.dst_img_idx;
    backward.dst_img_idx = forward.src_img_idx;
    backward.matches = forward.matches;
    for (cv::DMatch &match : backward.matches)
        std::swap(match.queryIdx, match.trainIdx);
    backward.inliers_mask = forward.inliers_mask;
    backward.num_inliers = forward.num_inliers;
    backward.confidence = forward.confidence;
    if (!forward.H.empty())
        backward.H = forward.H.inv();
}

int randomOtherThan(cv::RNG &rng, int count, int excluded)
{
    // With fewer than two candidates there is no other index and the loop below would not end, so
    // excluded itself comes back.
    if (count < 2)
        return excluded;
    int index = excluded;
    while (index == excluded)
        index = rng.uniform(0, count);
    return index;
}

} // namespace

// The rightmost factor acts first on a camera ray: roll about the optical axis, then pitch, then
// yaw in the panorama frame.
cv::Matx33d yawPitchRoll(double yawDegrees, double pitchDegrees, double rollDegrees)
{
    return rotationAbout({0, 1, 0}, yawDegrees) * rotationAbout({1, 0, 0}, pitchDegrees)
           * rotationAbout({0, 0, 1}, rollDegrees);
}

std::vector<cv::Matx33d> ring(int count, double pitchDegrees)
{
    std::vector<cv::Matx33d> rotations;
    // Dividing by count leaves out 360 degrees, which would repeat the first camera: four cameras
    // stand at 0, 90, 180 and 270.
    for (int i = 0; i < count; ++i)
        rotations.push_back(yawPitchRoll(360.0 * i / count, pitchDegrees));
    return rotations;
}

std::vector<cv::Matx33d> row(int count, double stepDegrees)
{
    std::vector<cv::Matx33d> rotations;
    for (int i = 0; i < count; ++i)
        rotations.push_back(yawPitchRoll(stepDegrees * i));
    return rotations;
}

Rig make(const Options &options)
{
    // This one generator feeds the directions, the key-point noise and the matches in turn. An
    // added or reordered draw changes everything after it for the same seed.
    cv::RNG rng(options.seed);
    const int n = int(options.rotations.size());
    const std::vector<cv::Vec3d> directions = sceneDirections(options, rng);

    Rig rig;
    rig.features.resize(size_t(n));
    std::vector<std::vector<int>> seen(static_cast<size_t>(n));
    for (int c = 0; c < n; ++c) {
        const cv::Size size = sizeOf(options, size_t(c));
        cv::detail::CameraParams camera;
        camera.focal = focalOf(options, size_t(c));
        camera.ppx = size.width / 2.0;
        camera.ppy = size.height / 2.0;
        // The rotation is narrowed to CV_32F, which is why the other functions read R through
        // toMatx. The true flag copies the values, as the Matx is a temporary.
        camera.R = cv::Mat(cv::Matx33f(options.rotations[size_t(c)]), true);
        rig.truth.push_back(camera);

        cv::detail::ImageFeatures &features = rig.features[size_t(c)];
        features.img_idx = c;
        features.img_size = size;
        seen[size_t(c)] = observe(options, size_t(c), directions, rng, features.keypoints);
    }

    // Records on the diagonal keep their defaults; the loops below fill only pairs of different
    // cameras.
    rig.pairwise.resize(size_t(n) * size_t(n));
    rig.isOutlier.resize(size_t(n) * size_t(n));
    for (int i = 0; i < n; ++i) {
        for (int j = i + 1; j < n; ++j) {
            cv::detail::MatchesInfo &forward = rig.pairwise[size_t(i * n + j)];
            std::vector<bool> &outliers = rig.isOutlier[size_t(i * n + j)];
            forward.src_img_idx = i;
            forward.dst_img_idx = j;
            // The search uses i < j, so a false pair takes effect only when listed with its
            // smaller index first.
            const bool isFalsePair = std::find(options.falsePairs.begin(), options.falsePairs.end(),
                                               std::make_pair(i, j)) != options.falsePairs.end();
            const int countI = int(rig.features[size_t(i)].keypoints.size());
            const int countJ = int(rig.features[size_t(j)].keypoints.size());
            // Drawing a random index needs at least one key point on both sides. A false pair
            // without them takes the other branch, where no direction is shared and the record
            // stays empty.
            if (isFalsePair && countI > 0 && countJ > 0) {
                for (int m = 0; m < options.falsePairMatches; ++m)
                    forward.matches.emplace_back(rng.uniform(0, countI), rng.uniform(0, countJ), 0.0f);
                outliers.assign(forward.matches.size(), true);
            } else {
                for (size_t d = 0; d < directions.size(); ++d) {
                    const int a = seen[size_t(i)][d];
                    const int b = seen[size_t(j)][d];
                    if (a < 0 || b < 0)
                        continue;
                    const bool outlier = rng.uniform(0.0, 1.0) < options.outlierFraction;
                    // An outlier keeps its true key point in image i and gets a different one in
                    // image j, so both indices stay valid.
                    forward.matches.emplace_back(a, outlier ? randomOtherThan(rng, countJ, b) : b, 0.0f);
                    outliers.push_back(outlier);
                }
                // Outliers count towards the threshold as well. With the default of 12, a pair
                // with 11 matches is emptied, and its flags must go too to stay parallel.
                if (int(forward.matches.size()) < options.minSharedPoints) {
                    forward.matches.clear();
                    outliers.clear();
                }
                if (!forward.matches.empty()) {
                    const cv::Matx33d h = homographyBetween(rig.truth[size_t(i)], options.rotations[size_t(i)],
                                                            rig.truth[size_t(j)], options.rotations[size_t(j)]);
                    // H comes from the exact cameras, not from a fit to the noisy matches. False
                    // pairs get none.
                    forward.H = cv::Mat(h, true);
                }
            }
            setConfidence(forward);
            // mirror copies the mask, the inlier count and the confidence, so it has to follow
            // setConfidence.
            mirror(forward, rig.pairwise[size_t(j * n + i)]);
            rig.isOutlier[size_t(j * n + i)] = outliers;
        }
    }
    return rig;
}

std::vector<cv::detail::CameraParams> perturbed(const std::vector<cv::detail::CameraParams> &truth, double maxDegrees,
                                                double focalFactor, unsigned seed)
{
    cv::RNG rng(seed);
    std::vector<cv::detail::CameraParams> cameras;
    for (const cv::detail::CameraParams &exact : truth) {
        cv::detail::CameraParams camera = exact;
        // Multiplying on the right turns the camera within its own frame. The axis is random for
        // each camera, so the errors do not amount to one common rotation that alignment could
        // remove.
        const cv::Matx33d turned = toMatx(exact.R) * rotationAbout(randomAxis(rng), rng.uniform(0.0, maxDegrees));
        camera.R = cv::Mat(cv::Matx33f(turned), true);
        camera.focal = exact.focal * focalFactor;
        cameras.push_back(camera);
    }
    return cameras;
}

double angleBetweenDegrees(const cv::Matx33d &a, const cv::Matx33d &b)
{
    // |A - B| (Frobenius) is 2 sqrt(2) sin(angle / 2): unlike acos of the trace it keeps its
    // precision for small angles
    const double halfChord = cv::norm(a - b) / (2.0 * std::sqrt(2.0));
    // Rounding can push the half chord just above 1, where asin gives NaN, hence the clamp. For a
    // quarter turn the norm is 2, the half chord 0.707, its asin 45 degrees and the result 90.
    return 2.0 * std::asin(std::min(halfChord, 1.0)) * 180.0 / kPi;
}

// Finds the rotation C that brings C * truth closest to the estimates in the least-squares sense,
// then reports what remains per camera in the order of truth. estimated must hold at least as many
// cameras as truth, in the same order.
std::vector<double> alignedRotationErrorsDegrees(const std::vector<cv::detail::CameraParams> &estimated,
                                                 const std::vector<cv::detail::CameraParams> &truth)
{
    cv::Matx33d sum = cv::Matx33d::zeros();
    for (size_t i = 0; i < truth.size(); ++i)
        sum += toMatx(estimated[i].R) * toMatx(truth[i].R).t();
    cv::Mat w, u, vt;
    cv::SVD::compute(cv::Mat(sum), w, u, vt, cv::SVD::FULL_UV);
    cv::Mat common = u * vt;
    if (cv::determinant(common) < 0) {
        // A negative determinant means a reflection. Flipping the column of the smallest singular
        // value gives the nearest proper rotation at the least cost to the fit.
        u.col(2) *= -1.0;
        common = u * vt;
    }
    const cv::Matx33d alignment(common);
    std::vector<double> errors;
    for (size_t i = 0; i < truth.size(); ++i)
        errors.push_back(angleBetweenDegrees(alignment * toMatx(truth[i].R), toMatx(estimated[i].R)));
    return errors;
}

// Scores the given cameras against the key points of the rig, so cameras must follow the rig's
// image order. Only records with i < j are read, which counts a match once and not again through
// its mirror.
double reprojectionRms(const Rig &rig, const std::vector<cv::detail::CameraParams> &cameras)
{
    const size_t n = rig.features.size();
    double sum = 0;
    size_t count = 0;
    for (size_t i = 0; i < n; ++i) {
        for (size_t j = i + 1; j < n; ++j) {
            const cv::detail::MatchesInfo &record = rig.pairwise[i * n + j];
            const std::vector<bool> &outliers = rig.isOutlier[i * n + j];
            // Built from the cameras under test; the H stored in the record belongs to the truth
            // and would hide their errors.
            const cv::Matx33d h =
                homographyBetween(cameras[i], toMatx(cameras[i].R), cameras[j], toMatx(cameras[j].R));
            for (size_t m = 0; m < record.matches.size(); ++m) {
                if (outliers[m])
                    continue;
                const cv::Point2f p = rig.features[i].keypoints[size_t(record.matches[m].queryIdx)].pt;
                const cv::Point2f q = rig.features[j].keypoints[size_t(record.matches[m].trainIdx)].pt;
                const cv::Vec3d carried = h * cv::Vec3d(p.x, p.y, 1.0);
                const double dx = carried[0] / carried[2] - q.x;
                const double dy = carried[1] / carried[2] - q.y;
                sum += dx * dx + dy * dy;
                ++count;
            }
        }
    }
    // Without a usable match the result is 0.0, the same as for a perfect fit, so a caller may
    // need to check for matches separately. Errors of 3 and 4 pixels give sqrt(25 / 2), about
    // 3.54.
    return count ? std::sqrt(sum / double(count)) : 0.0;
}

// Widens a 3x3 rotation to double, so CV_32F and CV_64F matrices are both accepted.
cv::Matx33d toMatx(const cv::Mat &rotation)
{
    cv::Mat wide;
    rotation.convertTo(wide, CV_64F);
    return cv::Matx33d(wide);
}

// An empty mask passes as well. The matches and H are not looked at, so a record may keep them and
// still count as cleared.
bool isCleared(const cv::detail::MatchesInfo &record)
{
    return record.num_inliers == 0 && record.confidence == 0.0
           && std::all_of(record.inliers_mask.begin(), record.inliers_mask.end(), [](uchar b) { return b == 0; });
}

} // namespace SyntheticCameraRig
