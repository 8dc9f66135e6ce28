/*
 * Prepares the calibration of a fisheye lens pair from pixels matched between its two images,
 * hands it to the parallax or the staged road, and supplies the tools for judging a candidate.
 * optimize() turns each lens of the profile into a LensState, packs both into one IntrinsicBlock
 * seed and unprojects the matches into unit rays before it picks the road. A candidate is an
 * intrinsic block plus an angle-axis rotation from camera 0 to camera 1; evaluateCandidate()
 * applies it to copies of the lenses and gathers the statistics that candidateScore() adds up.
 * Rays depend on the intrinsics, so they must be refreshed after a block changes and before angles
 * are measured.
 */
#include "fisheyepairoptimizer.h"
#include "fisheyepairoptimizer_p.h"
#include "medianvalue.h"

#include <QDebug>
#include <QtGlobal>

#include <opencv2/calib3d.hpp>

#include <algorithm>
#include <cfloat>

namespace fisheye_pair_detail {

namespace {

// Read once before main so that every call of a process agrees on it.
const bool diagnosticsSwitch = qEnvironmentVariableIntValue("KESTRUNE_FISHEYE_DIAGNOSTICS") != 0;

// Residual geometry weighting and candidate score; the diagnostics print them under these names.
constexpr double kEdgeThetaStartDeg = 92;
// Both angles are measured from a lens axis, so beyond 90 degrees the ray points behind the lens
// plane. The boost climbs from the start angle to this one and stays level above it; edgeBoost
// divides by their difference, so the two must not be equal.
constexpr double kEdgeThetaFullDeg = 98;
constexpr double kEdgeMaxBoost = 1.45;
// The largest longitude weight times the largest edge boost is 1.8 * 1.45 = 2.61, so this cap does
// take effect for an edge match in a sparse sector.
constexpr double kMaxCombinedSqrtWeight = 2.35;
constexpr double kMinLongitudeWeight = 0.6;
constexpr double kMaxLongitudeWeight = 1.8;
// Nine sectors of 40 degrees each around the y axis of the panorama. The bins of
// LongitudeBinReport are indexed with this count, so they must hold at least as many entries.
constexpr int kLongitudeBins = 9;

// Parallax road window of lens separations, metres.
constexpr double kMinParallaxSeparation = 0.001;
constexpr double kMaxParallaxSeparation = 0.1;

QString joined(const double *values, int count)
{
    QStringList parts;
    for (int i = 0; i < count; ++i)
        parts << formatNumber(values[i]);
    return parts.join(QLatin1Char(','));
}

// A rotation's transpose is its inverse, so this takes a ray from the camera frame back to the
// panorama frame. It holds only while cameraFromPano is orthonormal, which setUpLensState ensures
// by passing the profile's matrix through nearestRotation.
cv::Vec3d panoDirection(const LensState &state, const cv::Vec3d &ray)
{
    return state.cameraFromPano.t() * ray;
}

double mean(const std::vector<double> &values)
{
    if (values.empty())
        return 0;
    double sum = 0;
    for (double value : values)
        sum += value;
    return sum / double(values.size());
}

} // namespace

// Qt reads an unset variable, and one whose text is not an integer, as 0. The switch therefore
// needs a nonzero number: "1" turns the diagnostics on, "yes" does not.
bool diagnosticsEnabled()
{
    return diagnosticsSwitch;
}

QString formatNumber(double value)
{
    return QString::number(value, 'g', 12);
}

QString yesNo(bool value)
{
    return value ? QStringLiteral("yes") : QStringLiteral("no");
}

// Applies a candidate block to copies of both lenses; their orientations stay as they are.
LensPair lensesForCandidate(const LensPair &lenses, const IntrinsicBlock &block)
{
    // Copied LensStates share their cv::Mat buffers with the originals. applyIntrinsicBlock puts
    // new matrices in place instead of writing into the old ones, and that is what keeps the
    // caller's pair unchanged.
    LensPair copies = lenses;
    applyIntrinsicBlock(copies[0], block, 0);
    applyIntrinsicBlock(copies[1], block, 1);
    return copies;
}

// The rotation takes camera 0 rays to camera 1 rays, and lens 0 stays the fixed reference. Only
// cameraFromPano changes: lens.rotation is filled from it by applyIntrinsicBlock, so an
// orientation set here reaches the profile lens only when a block is applied afterwards.
void orientSecondLens(LensPair &lenses, const cv::Matx33d &rotation)
{
    lenses[1].cameraFromPano = rotation * lenses[0].cameraFromPano;
}

// Unprojects both pixels of each match in order; returns the position of the first failing
// match and its lens, or -1.
int refreshRays(MatchList &matches, const LensPair &lenses, int &failedLens)
{
    // Matches ahead of a failing one already carry their new rays when this returns, while the
    // later ones keep their old rays. After a failure the list mixes two sets of intrinsics and
    // its rays must not be compared with each other.
    for (size_t i = 0; i < matches.size(); ++i) {
        FisheyePairMatch &match = matches[i];
        if (!unprojectPixel(lenses[0], match.p0.x, match.p0.y, match.ray0)) {
            failedLens = 0;
            return int(i);
        }
        if (!unprojectPixel(lenses[1], match.p1.x, match.p1.y, match.ray1)) {
            failedLens = 1;
            return int(i);
        }
    }
    failedLens = -1;
    return -1;
}

QString intrinsicLabel(int index)
{
    // k3, k4 and the skew have no label here. An index that matches none of the tests falls
    // through to an empty string.
    if (index == sharedFocalIndex())
        return QStringLiteral("sharedF");
    for (int lens = 0; lens < 2; ++lens) {
        if (index == focalOffsetXIndex(lens))
            return QStringLiteral("focalOffset%1x").arg(lens);
        if (index == focalOffsetYIndex(lens))
            return QStringLiteral("focalOffset%1y").arg(lens);
        if (index == distortionIndex(lens, 0))
            return QStringLiteral("lens%1k1").arg(lens);
        if (index == distortionIndex(lens, 1))
            return QStringLiteral("lens%1k2").arg(lens);
        if (index == principalXIndex(lens))
            return QStringLiteral("pp%1x").arg(lens);
        if (index == principalYIndex(lens))
            return QStringLiteral("pp%1y").arg(lens);
    }
    return {};
}

QString formatRvecDegrees(const RotationBlock &rotation)
{
    // Scaling an angle-axis vector keeps its axis and turns its length from radians into degrees,
    // so half a turn about y prints as 180 in the middle place.
    return QStringLiteral("[%1, %2, %3]")
        .arg(formatNumber(rotation[0] * kDegreesPerRadian), formatNumber(rotation[1] * kDegreesPerRadian),
             formatNumber(rotation[2] * kDegreesPerRadian));
}

// ---- Lens model ----------------------------------------------------------------------------

double invertDistortedAngleGuarded(double thetaD, double k1, double k2, double k3, double k4)
{
    // Newton's method on distortedAngle(theta) = thetaD. The distorted angle itself is the first
    // guess, which is already exact when all four coefficients are zero.
    double theta = std::clamp(thetaD, 0.0, kPi);
    for (int step = 0; step < 12; ++step) {
        // Where the curve is flat the Newton step would divide by nearly zero, so the loop keeps
        // the angle reached so far. The result is then only an approximation, and the caller is
        // not told.
        const double slope = distortedAngleSlope(theta, k1, k2, k3, k4);
        if (std::abs(slope) < 1e-9)
            break;
        theta -= (distortedAngle(theta, k1, k2, k3, k4) - thetaD) / slope;
        // Clamping after each step stops an overshoot from leaving the range of possible angles, 0
        // to 180 degrees from the axis, where the polynomial could lead the next step further
        // astray.
        theta = std::clamp(theta, 0.0, kPi);
    }
    return theta;
}

// Inverts the projection in three steps: pixel to normalised image point, distorted angle to true
// angle, then angle and direction to a unit ray. On failure the ray argument keeps its former
// value.
bool unprojectPixel(const LensState &state, float u, float v, cv::Vec3d &ray)
{
    if (state.fx <= 0 || state.fy <= 0)
        return false;
    const double du = double(u) - state.cx;
    const double dv = double(v) - state.cy;
    // Pixels outside the image circle hold no scene content; two pixels of slack keep matches
    // right on the rim. The distance is taken from the principal point, so a candidate that moves
    // cx or cy moves this circle too and can make a formerly good match fail.
    if (std::hypot(du, dv) > state.lens.circleRadius + 2)
        return false;
    // yd has to come first because the skew term of x depends on it. The skew is in pixels, as
    // stored in the camera matrix: u = fx * xd + skew * yd + cx.
    const double yd = dv / state.fy;
    const double xd = (du - state.skew * yd) / state.fx;
    const double thetaD = std::hypot(xd, yd);
    if (!isFinite(thetaD))
        return false;
    // On the optical axis the direction (xd, yd) / thetaD is undefined, so the ray is set straight
    // ahead instead of dividing by zero.
    if (thetaD <= 1e-12) {
        ray = cv::Vec3d(0, 0, 1);
        return true;
    }
    const double theta = invertDistortedAngleGuarded(thetaD, state.k1, state.k2, state.k3, state.k4);
    // Dividing by thetaD turns (xd, yd) into a unit direction, and sin(theta) gives the sideways
    // part of the ray. cos(theta) goes negative past 90 degrees, which is how a lens wider than
    // 180 degrees yields rays pointing backwards.
    const double s = std::sin(theta) / thetaD;
    const cv::Vec3d unnormalised(s * xd, s * yd, std::cos(theta));
    const double length = cv::norm(unnormalised);
    // The length is 1 up to rounding for a finite angle. Written as a negation, the test also
    // rejects NaN, which a plain "less than or equal" would let through.
    if (!(length > std::numeric_limits<double>::epsilon()))
        return false;
    ray = unnormalised / length;
    return true;
}

// Walks round the rim of the image circle, inverts the angle at each point and reports twice the
// widest one. With fx and fy unequal the rim lies at different angles in different directions,
// hence the 180 samples at 2 degree steps. Skew is not taken into account.
double lensFovDegrees(double circleRadius, double fx, double fy, double k1, double k2, double k3, double k4)
{
    if (circleRadius <= 0 || fx <= 0 || fy <= 0)
        return 180;
    double largestTheta = 0;
    for (int degrees = 0; degrees < 360; degrees += 2) {
        const double phi = degrees / kDegreesPerRadian;
        const double thetaD = std::hypot(std::cos(phi) * circleRadius / fx, std::sin(phi) * circleRadius / fy);
        const double theta = invertDistortedAngleGuarded(thetaD, k1, k2, k3, k4);
        if (isFinite(theta))
            largestTheta = std::max(largestTheta, theta);
    }
    // theta is half the field of view in radians, so theta * 360 / pi is the full angle in
    // degrees: pi / 2 gives 180.
    return std::clamp(largestTheta * 360.0 / kPi, 1.0, 360.0);
}

// Projects a 3x3 matrix onto the closest rotation by dropping the singular values of its SVD.
// Anything that is not a single-channel 3x3 matrix, an empty one included, becomes the identity.
cv::Matx33d nearestRotation(const cv::Mat &m)
{
    if (m.rows != 3 || m.cols != 3 || m.channels() != 1)
        return cv::Matx33d::eye();
    cv::Mat asDouble;
    m.convertTo(asDouble, CV_64F);
    cv::Mat w, u, vt;
    cv::SVD::compute(asDouble, w, u, vt, cv::SVD::FULL_UV);
    cv::Mat rotation = u * vt;
    // A negative determinant means the product is a reflection. Negating the last column of u,
    // which belongs to the smallest singular value, turns it into a proper rotation with the least
    // change.
    if (cv::determinant(rotation) < 0) {
        cv::Mat flipped = u.clone();
        flipped.col(2) *= -1;
        rotation = flipped * vt;
    }
    return cv::Matx33d(rotation);
}

cv::Matx33d rotationFromAngleAxis(const RotationBlock &rotation)
{
    cv::Mat vector = (cv::Mat_<double>(3, 1) << rotation[0], rotation[1], rotation[2]);
    cv::Mat matrix;
    cv::Rodrigues(vector, matrix);
    return nearestRotation(matrix);
}

// The vector comes back with a length between 0 and pi, so a turn of 190 degrees returns as 170
// degrees about the opposite axis. Blocks that describe the same rotation can therefore differ in
// their numbers.
cv::Vec3d angleAxisOf(const cv::Matx33d &rotation)
{
    cv::Mat vector;
    cv::Rodrigues(cv::Mat(rotation), vector);
    return cv::Vec3d(vector.at<double>(0), vector.at<double>(1), vector.at<double>(2));
}

RotationBlock rotationBlockOf(const cv::Matx33d &rotation)
{
    const cv::Vec3d vector = angleAxisOf(rotation);
    return {vector[0], vector[1], vector[2]};
}

double rotationAngleDeg(const cv::Matx33d &rotation)
{
    // The trace of a rotation is 1 + 2 * cos(angle): a trace of 3 means no turn and -1 means 180
    // degrees. Rounding can push the cosine slightly past 1, where acos would return NaN, hence
    // the clamp.
    const double cosine = std::clamp((cv::trace(rotation) - 1) / 2, -1.0, 1.0);
    return std::acos(cosine) * kDegreesPerRadian;
}

double lensAxisSeparationDeg(const cv::Matx33d &relative)
{
    // The element at row 2, column 2 is the dot product of the two optical axes. For lenses facing
    // exactly opposite ways it is -1, which gives 180 degrees.
    return std::acos(std::clamp(relative(2, 2), -1.0, 1.0)) * kDegreesPerRadian;
}

namespace {

bool projectThroughState(const LensState &state, const cv::Vec3d &ray, cv::Point2d &pixel)
{
    if (state.fx <= 0 || state.fy <= 0)
        return false;
    const double rayValues[3] = {ray[0], ray[1], ray[2]};
    // The ray need not lie in front of the lens. Success is judged by the result alone: any finite
    // pixel counts, even one outside the image circle.
    projectRay(rayValues, state.fx, state.fy, state.cx, state.cy, state.skew, state.k1, state.k2, state.k3,
               state.k4, pixel.x, pixel.y);
    return isFinite(pixel.x) && isFinite(pixel.y);
}

} // namespace

double symmetricPixelError(const FisheyePairMatch &match, const LensPair &lenses, const cv::Matx33d &rotation)
{
    // Each ray is carried into the other camera and projected there, so both lenses have a say in
    // the error. Misses of 3 and 5 pixels give 4. If either projection fails the result is
    // DBL_MAX, which ranks behind any real error but still counts as finite.
    cv::Point2d inImage1;
    cv::Point2d inImage0;
    if (!projectThroughState(lenses[1], rotation * match.ray0, inImage1)
        || !projectThroughState(lenses[0], rotation.t() * match.ray1, inImage0))
        return DBL_MAX;
    const double error0 = cv::norm(inImage0 - cv::Point2d(match.p0));
    const double error1 = cv::norm(inImage1 - cv::Point2d(match.p1));
    return (error0 + error1) / 2;
}

int longitudeBin(const FisheyePairMatch &match, const LensPair &lenses)
{
    // The two rays of a match seldom agree exactly, so their sum, the direction midway between
    // them, decides the sector. Opposite rays cancel out, and then the ray of lens 0 decides
    // alone.
    const cv::Vec3d first = panoDirection(lenses[0], match.ray0);
    cv::Vec3d direction = first + panoDirection(lenses[1], match.ray1);
    if (cv::norm(direction) <= 1e-9) {
        direction = first;
        if (cv::norm(direction) <= 1e-9)
            return -1;
    }
    const double length = cv::norm(direction);
    double longitude = std::atan2(direction[0] / length, direction[2] / length);
    if (!isFinite(longitude))
        return -1;
    // Brings the angle into the range above -pi up to and including pi, so the two names of the
    // seam direction land in the same sector.
    while (longitude <= -kPi)
        longitude += 2 * kPi;
    while (longitude > kPi)
        longitude -= 2 * kPi;
    // Longitude 0 gives 0.5 * 9 = 4.5 and so sector 4. Exactly pi gives 9, one past the end, and
    // the clamp puts it into sector 8.
    const int bin = int(std::floor((longitude + kPi) / (2 * kPi) * kLongitudeBins));
    return std::clamp(bin, 0, kLongitudeBins - 1);
}

// Fills a LensState from a profile lens already scaled to the image. The circle centre takes
// precedence over the principal point of the camera matrix, missing focal lengths are estimated
// from the circle, and the initial values are stored so that later candidates can be measured
// against them. Returns false when no usable centre, focal length or circle radius is found.
bool setUpLensState(const FisheyeProfile::Lens &lens, LensState &state)
{
    state = LensState();
    state.lens = lens;
    state.cameraFromPano = nearestRotation(lens.rotation);

    const cv::Mat &k = lens.cameraMatrix;
    // Elements are read with at<double>, which is valid only for CV_64F data; a matrix of another
    // type or shape is treated as absent.
    const bool hasCameraMatrix = k.rows == 3 && k.cols == 3 && k.type() == CV_64F;
    state.cx = lens.circleCenter.x;
    state.cy = lens.circleCenter.y;
    if (!isFinite(state.cx) || !isFinite(state.cy)) {
        // Without a camera matrix there is no principal point to fall back on.
        if (!hasCameraMatrix)
            return false;
        state.cx = k.at<double>(0, 2);
        state.cy = k.at<double>(1, 2);
    }
    if (hasCameraMatrix) {
        state.fx = k.at<double>(0, 0);
        state.fy = k.at<double>(1, 1);
        state.skew = k.at<double>(0, 1);
    }

    double fallbackFocal = 1;
    const double radius = lens.circleRadius;
    // Half the field of view in radians. In an equidistant lens the rim radius is focal times this
    // angle, so radius 1000 and 200 degrees give 1000 / 1.745, about 573 pixels. Without a
    // believable angle the last branch assumes 180 degrees, that is radius / (pi / 2).
    const double halfFov = lens.fovDegrees * kPi / 360.0;
    if (hasCameraMatrix && k.at<double>(0, 0) > 0 && k.at<double>(1, 1) > 0)
        fallbackFocal = (k.at<double>(0, 0) + k.at<double>(1, 1)) / 2;
    else if (radius > 0 && halfFov > 0.1 && halfFov < kPi)
        fallbackFocal = radius / halfFov;
    else if (radius > 0)
        fallbackFocal = 2 * radius / kPi;
    // Each axis is replaced on its own, so one good focal length from the camera matrix survives a
    // bad one. The negated test also catches NaN.
    if (!(state.fx > 0))
        state.fx = fallbackFocal;
    if (!(state.fy > 0))
        state.fy = fallbackFocal;
    // These initial values stay fixed from here on: applyIntrinsicBlock overwrites fx, fy and
    // focal but not the initial copies, which checkLensShape uses as its reference.
    state.focal = (state.fx + state.fy) / 2;
    state.initialFx = state.fx;
    state.initialFy = state.fy;
    state.initialFocal = state.focal;

    const cv::Mat &d = lens.distortion;
    // Accepts a row or a column vector. With fewer than four coefficients the remaining ones keep
    // their LensState defaults, and entries past the fourth are ignored.
    if (!d.empty() && d.type() == CV_64F && (d.rows == 1 || d.cols == 1)) {
        const int length = int(d.total());
        double *coefficients[4] = {&state.k1, &state.k2, &state.k3, &state.k4};
        for (int i = 0; i < 4 && i < length; ++i)
            *coefficients[i] = d.at<double>(i);
    }
    state.initialFovDegrees = lens.fovDegrees;
    return state.fx > 0 && state.fy > 0 && lens.circleRadius > 0;
}

// Averages fx and fy of both lenses, skipping values that are not positive and finite. Focal
// lengths 800, 804, 790 and 798 give 798. With nothing to average it returns 1, so the shared
// focal stays positive.
double meanSeedFocal(const LensPair &lenses)
{
    double sum = 0;
    int count = 0;
    for (const LensState &state : lenses) {
        for (double focal : {state.initialFx, state.initialFy}) {
            if (focal > 0 && isFinite(focal)) {
                sum += focal;
                ++count;
            }
        }
    }
    return count > 0 ? sum / count : 1.0;
}

IntrinsicBlock initialIntrinsicBlock(const LensPair &lenses)
{
    IntrinsicBlock block{};
    block[sharedFocalIndex()] = meanSeedFocal(lenses);
    for (int lens = 0; lens < 2; ++lens) {
        const LensState &state = lenses[size_t(lens)];
        // The offsets hold what the shared focal leaves over, so that applying the block gives
        // back the initial focal lengths. With a shared focal of 798, an fx of 800 is stored as +2
        // and one of 790 as -8. block[0] is read as the shared focal here and elsewhere, so
        // sharedFocalIndex() must remain 0, and it must be set before this loop.
        block[focalOffsetXIndex(lens)] = state.initialFx - block[0];
        block[focalOffsetYIndex(lens)] = state.initialFy - block[0];
        block[distortionIndex(lens, 0)] = state.k1;
        block[distortionIndex(lens, 1)] = state.k2;
        block[distortionIndex(lens, 2)] = state.k3;
        block[distortionIndex(lens, 3)] = state.k4;
        block[skewIndex(lens)] = state.skew;
        block[principalXIndex(lens)] = state.cx;
        block[principalYIndex(lens)] = state.cy;
    }
    return block;
}

RotationBlock initialRotationBlock(const LensPair &lenses)
{
    // Going from camera 0 back to the panorama and on to camera 1 gives the relative rotation.
    // orientSecondLens undoes this: multiplied by the orientation of lens 0 it restores that of
    // lens 1.
    return rotationBlockOf(lenses[1].cameraFromPano * lenses[0].cameraFromPano.t());
}

// Unpacks the block's values for one lens and then brings the profile lens inside the state into
// line with them, so that writeLensToProfile can copy it out whole. cameraFromPano and the initial
// values are left alone; the rotation is not part of the block.
void applyIntrinsicBlock(LensState &state, const IntrinsicBlock &block, int lens)
{
    state.fx = block[0] + block[focalOffsetXIndex(lens)];
    state.fy = block[0] + block[focalOffsetYIndex(lens)];
    state.focal = (state.fx + state.fy) / 2;
    state.cx = block[principalXIndex(lens)];
    state.cy = block[principalYIndex(lens)];
    state.skew = block[skewIndex(lens)];
    state.k1 = block[distortionIndex(lens, 0)];
    state.k2 = block[distortionIndex(lens, 1)];
    state.k3 = block[distortionIndex(lens, 2)];
    state.k4 = block[distortionIndex(lens, 3)];

    // New matrices: the lens may share its buffers with the caller's profile.
    state.lens.cameraMatrix = (cv::Mat_<double>(3, 3) << state.fx, state.skew, state.cx, 0, state.fy, state.cy, 0, 0, 1);
    state.lens.distortion = (cv::Mat_<double>(4, 1) << state.k1, state.k2, state.k3, state.k4);
    state.lens.rotation = cv::Mat(state.cameraFromPano, true);
    state.lens.circleCenter = cv::Point2d(state.cx, state.cy);
    // Recomputed from the new model, so it may differ from the field of view in the profile even
    // for the seed block. The profile's own figure remains in initialFovDegrees.
    state.lens.fovDegrees =
        lensFovDegrees(state.lens.circleRadius, state.fx, state.fy, state.k1, state.k2, state.k3, state.k4);
}

// ---- Match list operations -------------------------------------------------------------------

bool initLensState(const FisheyeProfile &profile, const QList<QString> &roles, const std::vector<cv::Size> &sizes,
                   int image, LensState &state)
{
    // Roles and sizes are parallel lists indexed by image, so the index has to fit both.
    if (image < 0 || image >= roles.size() || size_t(image) >= sizes.size())
        return false;
    // Lenses are found by role, without regard to case, not by their place in the profile. The
    // first one with that role settles the result; if its set-up fails, no further lens is tried.
    for (const FisheyeProfile::Lens &lens : profile.lenses) {
        if (lens.role.compare(roles[image], Qt::CaseInsensitive) != 0)
            continue;
        const cv::Size &size = sizes[size_t(image)];
        return setUpLensState(profile.scaledLensForImage(lens, QSize(size.width, size.height)), state);
    }
    return false;
}

// Turns the descriptor matches into records with a pixel and a ray per lens. Entries masked out,
// with keypoint indices out of range, or with a pixel that cannot be unprojected are dropped, so
// the result may be shorter than the input or empty.
MatchList prepareMatches(const cv::detail::ImageFeatures &features0, const cv::detail::ImageFeatures &features1,
                         const cv::detail::MatchesInfo &matches, const LensPair &lenses)
{
    MatchList prepared;
    prepared.reserve(matches.matches.size());
    const auto &mask = matches.inliers_mask;
    const int keypoints0 = int(features0.keypoints.size());
    const int keypoints1 = int(features1.keypoints.size());
    for (size_t i = 0; i < matches.matches.size(); ++i) {
        // An empty mask means that no match has been judged yet and all of them go on. With a mask
        // present, matches beyond its end count as rejected.
        if (!mask.empty() && (i >= mask.size() || mask[i] == 0))
            continue;
        const cv::DMatch &match = matches.matches[i];
        if (match.queryIdx < 0 || match.queryIdx >= keypoints0 || match.trainIdx < 0 || match.trainIdx >= keypoints1)
            continue;
        FisheyePairMatch record;
        record.p0 = features0.keypoints[size_t(match.queryIdx)].pt;
        record.p1 = features1.keypoints[size_t(match.trainIdx)].pt;
        // Filtering shifts positions, so each record remembers its place in the original match
        // list. updatePairwiseInlierMask needs it to mark the survivors there.
        record.sourceMatchIndex = int(i);
        if (unprojectPixel(lenses[0], record.p0.x, record.p0.y, record.ray0)
            && unprojectPixel(lenses[1], record.p1.x, record.p1.y, record.ray1))
            prepared.push_back(record);
    }
    return prepared;
}

// The angle in radians left between the ray seen by lens 1 and the ray of lens 0 rotated into
// camera 1. Both rays must have unit length for the dot product to be a cosine.
double angleBetween(const cv::Matx33d &rotation, const FisheyePairMatch &match)
{
    const double cosine = std::clamp(match.ray1.dot(rotation * match.ray0), -1.0, 1.0);
    return std::acos(cosine);
}

double angularInlierLimit(const FisheyePairOptimizer &settings)
{
    return kAngularInlierFactor * settings.inlierAngleDeg / kDegreesPerRadian;
}

// The returned indices are positions in the list passed in and fit only that list when handed to
// selectMatches. An angle of NaN fails the comparison and is left out. squaredAngleSum is
// optional, covers the inliers only and is in square radians.
std::vector<int> angularInlierIndices(const MatchList &matches, const cv::Matx33d &rotation, double limitRadians,
                                      double *squaredAngleSum)
{
    std::vector<int> indices;
    double sum = 0;
    for (size_t i = 0; i < matches.size(); ++i) {
        const double angle = angleBetween(rotation, matches[i]);
        if (angle <= limitRadians) {
            indices.push_back(int(i));
            sum += angle * angle;
        }
    }
    if (squaredAngleSum)
        *squaredAngleSum = sum;
    return indices;
}

MatchList selectMatches(const MatchList &matches, const std::vector<int> &indices)
{
    MatchList selected;
    selected.reserve(indices.size());
    for (int index : indices)
        selected.push_back(matches[size_t(index)]);
    return selected;
}

std::vector<double> angularErrorsDeg(const MatchList &matches, const cv::Matx33d &rotation)
{
    std::vector<double> errors;
    errors.reserve(matches.size());
    for (const FisheyePairMatch &match : matches)
        errors.push_back(angleBetween(rotation, match) * kDegreesPerRadian);
    return errors;
}

double medianOrDefault(std::vector<double> values, double defaultValue)
{
    // The empty case is handled before medianValue is called. The vector is taken by value and
    // moved on, so the caller's order is not disturbed.
    return values.empty() ? defaultValue : medianValue(std::move(values));
}

void logMatchCoverage(const QString &stage, const MatchList &matches, const LensPair &lenses)
{
    if (!diagnosticsEnabled())
        return;
    std::vector<double> radius[2];
    std::vector<double> theta[2];
    for (const FisheyePairMatch &match : matches) {
        const cv::Point2f pixels[2] = {match.p0, match.p1};
        const cv::Vec3d rays[2] = {match.ray0, match.ray1};
        for (int lens = 0; lens < 2; ++lens) {
            const LensState &state = lenses[size_t(lens)];
            const double distance = std::hypot(pixels[lens].x - state.cx, pixels[lens].y - state.cy);
            // A value of 1 is the rim of the image circle. The lower limit of 1 on the radius
            // prevents a division by zero.
            radius[lens].push_back(distance / std::max(1.0, state.lens.circleRadius));
            theta[lens].push_back(rayThetaDeg(rays[lens]));
        }
    }
    qDebug().noquote() << QStringLiteral("Fisheye calibration match coverage stage=%1 count=%2 image0 rNorm{%3} "
                                         "thetaDeg{%4}; image1 rNorm{%5} thetaDeg{%6}")
                              .arg(stage)
                              .arg(matches.size())
                              .arg(formatResidualStats(computeResidualStats(radius[0])),
                                   formatResidualStats(computeResidualStats(theta[0])),
                                   formatResidualStats(computeResidualStats(radius[1])),
                                   formatResidualStats(computeResidualStats(theta[1])));
}

void writeLensToProfile(FisheyeProfile &profile, const LensState &state)
{
    // Only the first lens with a matching role is replaced. If no role matches, the profile stays
    // as it is and nothing is reported.
    for (FisheyeProfile::Lens &lens : profile.lenses) {
        if (lens.role.compare(state.lens.role, Qt::CaseInsensitive) == 0) {
            lens = state.lens;
            return;
        }
    }
}

void updatePairwiseInlierMask(std::vector<cv::detail::MatchesInfo> &pairwiseMatches, const MatchList &finalMatches)
{
    if (pairwiseMatches.size() < 2)
        return;
    // With two images the pairwise list is a 2x2 table stored row by row, so entry 1 holds the
    // matches from image 0 to image 1.
    cv::detail::MatchesInfo &entry = pairwiseMatches[1];
    std::vector<uchar> mask(entry.matches.size(), 0);
    int count = 0;
    for (const FisheyePairMatch &match : finalMatches) {
        const int source = match.sourceMatchIndex;
        // The check for a mask entry still at 0 counts a source match once even if it occurs twice
        // in the final list, so num_inliers equals the number of ones in the mask.
        if (source >= 0 && size_t(source) < mask.size() && mask[size_t(source)] == 0) {
            mask[size_t(source)] = 1;
            ++count;
        }
    }
    entry.inliers_mask = std::move(mask);
    entry.num_inliers = count;
    // The confidence is a plain yes or no here and does not grow with the number of inliers.
    entry.confidence = count > 0 ? 1.0 : 0.0;
    if (diagnosticsEnabled())
        qDebug().noquote() << QStringLiteral("Fisheye calibration updated pairwise inlier mask: totalMatches=%1 "
                                             "finalInliers=%2")
                                  .arg(entry.matches.size())
                                  .arg(count);
}

// The window includes both ends, 1 mm and 100 mm. A missing separation, or one outside the window,
// takes the staged road. Unlike the diagnostics switch, the variable that turns the parallax road
// off is read on each call that gets this far.
CalibrationRoad chooseCalibrationRoad(const std::optional<double> &lensSeparationMeters)
{
    if (!lensSeparationMeters || *lensSeparationMeters < kMinParallaxSeparation
        || *lensSeparationMeters > kMaxParallaxSeparation)
        return CalibrationRoad::Staged;
    return qEnvironmentVariableIntValue("KESTRUNE_FISHEYE_DISABLE_PARALLAX") == 0 ? CalibrationRoad::Parallax
                                                                                  : CalibrationRoad::Staged;
}

// ---- Residual functions ----------------------------------------------------------------------

namespace {

void copyMatchPixels(const FisheyePairMatch &match, double p0[2], double p1[2])
{
    p0[0] = match.p0.x;
    p0[1] = match.p0.y;
    p1[0] = match.p1.x;
    p1[1] = match.p1.y;
}

double inverseSigma(double sigma)
{
    // NaN, zero and negative sigmas all become the smallest sigma.
    return 1.0 / (sigma > 1e-9 ? sigma : 1e-9);
}

} // namespace

// The pixels and the weight are copied into the functor, so weighting has to run before the costs
// are built; a later change to match.sqrtWeight has no effect on them. The AutoDiffCostFunction
// takes ownership of the functor. The template numbers are 4 residuals and the sizes of the two
// parameter blocks, and they must agree with the functor.
ceres::CostFunction *makeReprojectionCost(const FisheyePairMatch &match)
{
    auto *functor = new FisheyePairReprojectionError;
    copyMatchPixels(match, functor->p0, functor->p1);
    functor->sqrtWeight = match.sqrtWeight;
    return new ceres::AutoDiffCostFunction<FisheyePairReprojectionError, 4, kIntrinsicBlockSize, kRotationBlockSize>(
        functor);
}

ceres::CostFunction *makeDeltaRotationCost(const FisheyePairMatch &match, const cv::Matx33d &camera0FromPano,
                                           const cv::Matx33d &camera1FromPano)
{
    auto *functor = new FisheyePairDeltaRotationError;
    copyMatchPixels(match, functor->p0, functor->p1);
    functor->sqrtWeight = match.sqrtWeight;
    // All nine values are copied, row by row as cv::Matx stores them, so the cost keeps the
    // orientations of this moment even if the lenses are turned later.
    std::copy(camera0FromPano.val, camera0FromPano.val + 9, functor->camera0FromPano);
    std::copy(camera1FromPano.val, camera1FromPano.val + 9, functor->camera1FromPano);
    return new ceres::AutoDiffCostFunction<FisheyePairDeltaRotationError, 4, kIntrinsicBlockSize, kRotationBlockSize>(
        functor);
}

// Ties one entry of the block to a target value with a single residual. The functor is given the
// reciprocal of sigma, so a smaller sigma pulls harder: 0.05 becomes 20 and 0.025 becomes 40.
ceres::CostFunction *makeParameterPriorCost(int index, double target, double sigma)
{
    return new ceres::AutoDiffCostFunction<ParameterPriorError, 1, kIntrinsicBlockSize>(
        new ParameterPriorError{index, target, inverseSigma(sigma)});
}

// Concerns two entries of the same block, for instance the same coefficient of both lenses, and
// takes no target value for either.
ceres::CostFunction *makeParameterDifferencePriorCost(int indexA, int indexB, double sigma)
{
    return new ceres::AutoDiffCostFunction<ParameterDifferencePriorError, 1, kIntrinsicBlockSize>(
        new ParameterDifferencePriorError{indexA, indexB, inverseSigma(sigma)});
}

// ---- Candidate evaluation ----------------------------------------------------------------------

ResidualStats computeResidualStats(std::vector<double> values)
{
    ResidualStats stats;
    const size_t n = values.size();
    if (n == 0)
        return stats;
    std::sort(values.begin(), values.end());
    stats.count = int(n);
    stats.median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) * 0.5;
    // The 90 percent value is an actual sample, picked by rank without interpolation. With 15
    // values the rank is ceil(13.5) = 14 and the index 13; with 5 values it is ceil(4.5) = 5, so
    // p90 equals the maximum.
    const size_t rank = size_t(std::ceil(0.9 * double(n)));
    stats.p90 = values[std::min(n - 1, rank - 1)];
    stats.max = values[n - 1];
    return stats;
}

QString formatResidualStats(const ResidualStats &stats)
{
    if (stats.count == 0)
        return QStringLiteral("n=0");
    return QStringLiteral("n=%1 med=%2 p90=%3 max=%4")
        .arg(stats.count)
        .arg(formatNumber(stats.median), formatNumber(stats.p90), formatNumber(stats.max));
}

double rayThetaDeg(const cv::Vec3d &ray)
{
    // atan2 covers the full range from 0 to 180 degrees and, unlike acos of z, needs neither a
    // unit ray nor a clamp.
    return std::atan2(std::hypot(ray[0], ray[1]), ray[2]) * kDegreesPerRadian;
}

double edgeThetaDeg(const FisheyePairMatch &match)
{
    // The larger angle counts, since a match near the rim of just one lens is already an edge
    // match. If one angle is not finite the other is used alone; if neither is, the result is not
    // finite and callers have to test for that.
    const double theta0 = rayThetaDeg(match.ray0);
    const double theta1 = rayThetaDeg(match.ray1);
    if (!isFinite(theta0))
        return theta1;
    if (!isFinite(theta1))
        return theta0;
    return std::max(theta0, theta1);
}

// Measures a match the way it would appear in an equirectangular panorama: the differences in
// longitude and polar angle, in degrees, lens 1 minus lens 0. The longitude difference is not
// shrunk towards the poles, so a small angle there can count as a large distance. Both lenses must
// already carry the orientation to be judged.
bool equirectDelta(const FisheyePairMatch &match, const LensPair &lenses, double &dLon, double &dLat,
                   double &distance)
{
    const cv::Vec3d q0 = panoDirection(lenses[0], match.ray0);
    const cv::Vec3d q1 = panoDirection(lenses[1], match.ray1);
    const double longitude0 = std::atan2(q0[0], q0[2]);
    const double longitude1 = std::atan2(q1[0], q1[2]);
    const double polar0 = std::acos(std::clamp(q0[1], -1.0, 1.0));
    const double polar1 = std::acos(std::clamp(q1[1], -1.0, 1.0));
    if (!isFinite(longitude0) || !isFinite(longitude1) || !isFinite(polar0) || !isFinite(polar1))
        return false;
    // Longitudes jump at the seam: 179 and -179 degrees differ by -358, which the loop turns into
    // the true step of 2.
    double difference = longitude1 - longitude0;
    while (difference <= -kPi)
        difference += 2 * kPi;
    while (difference > kPi)
        difference -= 2 * kPi;
    dLon = difference * kDegreesPerRadian;
    dLat = (polar1 - polar0) * kDegreesPerRadian;
    distance = std::hypot(dLon, dLat);
    return isFinite(distance);
}

namespace {

void summariseThetaPairs(CandidateEvaluation &evaluation)
{
    const size_t n = evaluation.matches.size();
    std::vector<double> theta0, theta1, delta, deltaAbs, sumResidual, sumResidualAbs;
    for (auto *list : {&theta0, &theta1, &delta, &deltaAbs, &sumResidual, &sumResidualAbs})
        list->reserve(n);
    for (const FisheyePairMatch &match : evaluation.matches) {
        const double t0 = rayThetaDeg(match.ray0);
        const double t1 = rayThetaDeg(match.ray1);
        if (!isFinite(t0) || !isFinite(t1))
            continue;
        // Between two opposed lenses a direction lies at t0 from one axis and 180 - t0 from the
        // other, so the two angles should add up to the separation of the axes. Angles of 95 and
        // 86 degrees against 180 leave a residual of 1. expectedAxisSepDeg must therefore be set
        // before this function runs.
        const double s = t0 + t1 - evaluation.expectedAxisSepDeg;
        theta0.push_back(t0);
        theta1.push_back(t1);
        delta.push_back(t0 - t1);
        deltaAbs.push_back(std::abs(t0 - t1));
        sumResidual.push_back(s);
        sumResidualAbs.push_back(std::abs(s));
    }
    evaluation.theta0Deg = computeResidualStats(theta0);
    evaluation.theta1Deg = computeResidualStats(theta1);
    evaluation.thetaDeltaAbsDeg = computeResidualStats(deltaAbs);
    evaluation.thetaSumResidualAbsDeg = computeResidualStats(sumResidualAbs);
    // The means keep their sign and show a shared bias, which the statistics of absolute values
    // cannot tell apart from scatter.
    evaluation.thetaDeltaMeanDeg = mean(delta);
    evaluation.thetaSumResidualMeanDeg = mean(sumResidual);
}

void summarisePixelAndEquirect(CandidateEvaluation &evaluation, const LensPair &lenses, const cv::Matx33d &rotation)
{
    std::vector<double> pixelErrors;
    std::vector<double> distances;
    pixelErrors.reserve(evaluation.matches.size());
    distances.reserve(evaluation.matches.size());
    double sumLon = 0;
    double sumLat = 0;
    for (const FisheyePairMatch &match : evaluation.matches) {
        const double error = symmetricPixelError(match, lenses, rotation);
        // Only infinities and NaN are dropped: an invalid projection (DBL_MAX) must show.
        if (std::abs(error) <= DBL_MAX)
            pixelErrors.push_back(error);
        double dLon, dLat, distance;
        if (equirectDelta(match, lenses, dLon, dLat, distance)) {
            distances.push_back(distance);
            sumLon += dLon;
            sumLat += dLat;
        }
    }
    evaluation.pixelPx = computeResidualStats(pixelErrors);
    // The bias averages signed steps, so deviations in opposite directions cancel, whereas the
    // distances below add up regardless of direction. It has to be computed first, because
    // distances is moved away in the next statement.
    if (!distances.empty())
        evaluation.equirectBiasDeg = cv::Vec2d(sumLon / double(distances.size()), sumLat / double(distances.size()));
    evaluation.equirectDeg = computeResidualStats(std::move(distances));
}

void summariseLongitudeSectors(CandidateEvaluation &evaluation, const LensPair &lenses)
{
    LongitudeBinReport &report = evaluation.equirectLon;
    std::array<std::vector<double>, kLongitudeBins> distances;
    std::array<cv::Vec3d, kLongitudeBins> sums{};
    for (const FisheyePairMatch &match : evaluation.matches) {
        const int bin = longitudeBin(match, lenses);
        double dLon, dLat, distance;
        if (bin < 0 || !equirectDelta(match, lenses, dLon, dLat, distance))
            continue;
        distances[size_t(bin)].push_back(distance);
        // The third component collects the absolute vertical step, so one pass gives both the
        // signed means and the mean size of the vertical error.
        sums[size_t(bin)] += cv::Vec3d(dLon, dLat, std::abs(dLat));
        ++report.count;
    }
    for (int bin = 0; bin < kLongitudeBins; ++bin) {
        LongitudeBinStats &stats = report.bins[size_t(bin)];
        stats.count = int(distances[size_t(bin)].size());
        stats.distance2D = computeResidualStats(distances[size_t(bin)]);
        if (stats.count == 0)
            continue;
        stats.meanDx = sums[size_t(bin)][0] / stats.count;
        stats.meanDy = sums[size_t(bin)][1] / stats.count;
        stats.meanAbsDy = sums[size_t(bin)][2] / stats.count;
        // The first occupied sector is taken as the worst whatever its value, and later ones must
        // exceed it, so a tie stays with the lower sector. Empty sectors never get here. The three
        // searches are independent and may settle on different sectors.
        if (report.worstP90Bin < 0 || stats.distance2D.p90 > report.worstP90_2D) {
            report.worstP90Bin = bin;
            report.worstP90_2D = stats.distance2D.p90;
        }
        if (report.worstMedianBin < 0 || stats.distance2D.median > report.worstMedian2D) {
            report.worstMedianBin = bin;
            report.worstMedian2D = stats.distance2D.median;
        }
        if (report.worstAbsDyBin < 0 || stats.meanAbsDy > report.worstAbsDy) {
            report.worstAbsDyBin = bin;
            report.worstAbsDy = stats.meanAbsDy;
        }
    }
}

void summariseEdgeBand(CandidateEvaluation &evaluation, const LensPair &lenses)
{
    std::vector<double> thetas;
    std::vector<double> distances;
    double sumAbsLat = 0;
    for (const FisheyePairMatch &match : evaluation.matches) {
        const double edgeTheta = edgeThetaDeg(match);
        double dLon, dLat, distance;
        // Only matches that reach at least 92 degrees in one of the lenses are kept. An angle and
        // a distance are stored together, so both lists have the same length and edge.count
        // applies to either.
        if (!isFinite(edgeTheta) || edgeTheta < kEdgeThetaStartDeg || !equirectDelta(match, lenses, dLon, dLat, distance))
            continue;
        thetas.push_back(edgeTheta);
        distances.push_back(distance);
        sumAbsLat += std::abs(dLat);
    }
    EdgeResidualReport &edge = evaluation.edge;
    edge.count = int(thetas.size());
    edge.theta = computeResidualStats(std::move(thetas));
    edge.distance2D = computeResidualStats(std::move(distances));
    edge.meanAbsDy = edge.count > 0 ? sumAbsLat / edge.count : 0;
}

} // namespace

// Works on a copy of the matches, whose refreshed rays are returned inside the evaluation; the
// caller's matches and lenses are untouched. The order matters: rays come from the new intrinsics,
// then lens 1 is oriented, and only then can the panorama distances be measured.
CandidateEvaluation evaluateCandidate(const MatchList &matches, const LensPair &lenses, const IntrinsicBlock &block,
                                      const RotationBlock &rotation, const FisheyePairOptimizer &settings)
{
    CandidateEvaluation evaluation;
    evaluation.matches = matches;
    LensPair candidate = lensesForCandidate(lenses, block);

    int failedLens = -1;
    const int failed = refreshRays(evaluation.matches, candidate, failedLens);
    // A single pixel that can no longer be unprojected rejects the whole candidate. The match, the
    // lens and the pixel are recorded for the caller, and none of the statistics are filled in.
    if (failed >= 0) {
        const FisheyePairMatch &match = evaluation.matches[size_t(failed)];
        evaluation.failedMatchIndex = failed;
        evaluation.failedLens = failedLens;
        evaluation.failedPoint = failedLens == 0 ? match.p0 : match.p1;
        evaluation.rayRefreshFailed = true;
        return evaluation;
    }

    const cv::Matx33d relative = rotationFromAngleAxis(rotation);
    orientSecondLens(candidate, relative);

    // Inliers are only counted here, not separated: the statistics that follow cover all matches,
    // outliers included.
    evaluation.inliers = int(angularInlierIndices(evaluation.matches, relative, angularInlierLimit(settings)).size());
    evaluation.angularDeg = computeResidualStats(angularErrorsDeg(evaluation.matches, relative));
    evaluation.expectedAxisSepDeg = lensAxisSeparationDeg(relative);
    summariseThetaPairs(evaluation);
    // With no matches there is no median, and the inlier angle from the settings stands in for it.
    evaluation.medianAngularErrorDeg =
        evaluation.angularDeg.count > 0 ? evaluation.angularDeg.median : settings.inlierAngleDeg;
    summarisePixelAndEquirect(evaluation, candidate, relative);
    summariseLongitudeSectors(evaluation, candidate);
    summariseEdgeBand(evaluation, candidate);
    evaluation.valid = isFinite(evaluation.medianAngularErrorDeg);
    return evaluation;
}

double sideMedian2D(const CandidateEvaluation &e)
{
    // The median of the worst sector, not of all matches, so that one bad side cannot hide behind
    // good ones. Without any sector data the overall median is used.
    return e.equirectLon.count > 0 ? e.equirectLon.worstMedian2D : e.equirectDeg.median;
}

double sideP90_2D(const CandidateEvaluation &e)
{
    return e.equirectLon.count > 0 ? e.equirectLon.worstP90_2D : e.equirectDeg.p90;
}

double edgeMedian2D(const CandidateEvaluation &e)
{
    return e.edge.count > 0 ? e.edge.distance2D.median : e.equirectDeg.median;
}

double edgeP90_2D(const CandidateEvaluation &e)
{
    return e.edge.distance2D.count > 0 ? e.edge.distance2D.p90 : e.equirectDeg.p90;
}

double thetaP90(const CandidateEvaluation &e)
{
    return e.thetaSumResidualAbsDeg.count > 0 ? e.thetaSumResidualAbsDeg.p90 : 0;
}

double candidateScore(const CandidateEvaluation &e)
{
    // The score is a sum of errors, so lower is better, and a candidate without data gets the
    // worst possible value instead of a perfect zero.
    if (e.pixelPx.count == 0 || e.angularDeg.count == 0)
        return DBL_MAX;
    // Pixels and degrees are added as they are; the weights come from tuning on real captures.
    return e.pixelPx.max + 0.5 * e.pixelPx.p90 + 10 * e.angularDeg.p90 + 20 * e.medianAngularErrorDeg
           + 20 * sideP90_2D(e) + 35 * sideMedian2D(e) + 24 * edgeP90_2D(e) + 32 * edgeMedian2D(e) + 18 * thetaP90(e)
           + 10 * std::abs(e.thetaSumResidualMeanDeg);
}

namespace {

double edgeBoost(double edgeTheta)
{
    if (!isFinite(edgeTheta) || edgeTheta <= kEdgeThetaStartDeg)
        return 1.0;
    // A smooth step with zero slope at both ends, so a match that crosses a threshold does not
    // change its weight abruptly. At 95 degrees t is 0.5 and the boost 1.225; from 98 degrees on
    // it is 1.45.
    const double t = std::clamp((edgeTheta - kEdgeThetaStartDeg) / (kEdgeThetaFullDeg - kEdgeThetaStartDeg), 0.0, 1.0);
    return 1 + (kEdgeMaxBoost - 1) * t * t * (3 - 2 * t);
}

} // namespace

// Gives each match a weight based on how crowded its longitude sector is and how close it lies to
// the lens rim. Weights are assigned, not multiplied onto earlier ones, so repeated calls do not
// pile up. The rays in the list are replaced by those of the given block; if that fails, the
// weights remain as they were.
void applyResidualGeometryWeighting(MatchList &matches, const LensPair &lenses, const IntrinsicBlock &block,
                                    const RotationBlock &rotation, const QString &label)
{
    LensPair candidate = lensesForCandidate(lenses, block);
    int failedLens = -1;
    if (refreshRays(matches, candidate, failedLens) >= 0) {
        if (diagnosticsEnabled())
            qDebug().noquote() << QStringLiteral("Fisheye calibration residual geometry weighting skipped stage=%1 "
                                                 "reason=ray-refresh-failed")
                                      .arg(label);
        return;
    }
    orientSecondLens(candidate, rotationFromAngleAxis(rotation));
    if (matches.empty())
        return;

    std::vector<int> bins(matches.size());
    double counts[kLongitudeBins] = {};
    for (size_t i = 0; i < matches.size(); ++i) {
        bins[i] = longitudeBin(matches[i], candidate);
        if (bins[i] >= 0)
            counts[bins[i]] += 1;
    }
    int occupied = 0;
    double total = 0;
    for (double count : counts) {
        occupied += count > 0 ? 1 : 0;
        total += count;
    }
    // If no match could be given a sector, the division below would be by zero, so the weights
    // stay unchanged.
    if (occupied == 0 || total == 0)
        return;

    // Sparse sectors weigh more, crowded ones less, so that no side of the seam dominates.
    const double targetCount = total / occupied;
    // The squared weight is target / count, so before clamping the squared weights of each
    // occupied sector sum to the same total. Counts of 90, 10 and 50 have a target of 50 and give
    // 0.75, 2.24 cut to 1.8, and 1. The limits stop a sector with a handful of matches from
    // steering the fit.
    double weights[kLongitudeBins];
    for (int bin = 0; bin < kLongitudeBins; ++bin)
        weights[bin] = counts[bin] > 0 ? std::clamp(std::sqrt(targetCount / counts[bin]), kMinLongitudeWeight,
                                                    kMaxLongitudeWeight)
                                       : 1.0;

    int edgeBoosted = 0;
    double boostSum = 0;
    double maxEdgeBoost = 1;
    double maxCombined = 1;
    for (size_t i = 0; i < matches.size(); ++i) {
        // A match without a sector gets a neutral longitude weight but can still receive the edge
        // boost.
        const double longitudeWeight = bins[i] >= 0 ? weights[bins[i]] : 1.0;
        const double boost = edgeBoost(edgeThetaDeg(matches[i]));
        if (boost > 1) {
            ++edgeBoosted;
            boostSum += boost;
            maxEdgeBoost = std::max(maxEdgeBoost, boost);
        }
        matches[i].sqrtWeight = std::min(kMaxCombinedSqrtWeight, longitudeWeight * boost);
        maxCombined = std::max(maxCombined, matches[i].sqrtWeight);
    }

    if (!diagnosticsEnabled())
        return;
    qDebug().noquote()
        << QStringLiteral("Fisheye calibration residual geometry weighting bins=%1 occupied=%2 targetCount=%3 "
                          "longitudeSqrtWeightRange=[%4,%5] counts=[%6] longitudeSqrtWeights=[%7] "
                          "edgeThetaDeg=[%8,%9] edgeMaxBoost=%10 edgeBoosted=%11 meanEdgeBoost=%12 "
                          "maxEdgeBoost=%13 maxCombinedSqrtWeight=%14")
               .arg(kLongitudeBins)
               .arg(occupied)
               .arg(formatNumber(targetCount), formatNumber(kMinLongitudeWeight), formatNumber(kMaxLongitudeWeight),
                    joined(counts, kLongitudeBins), joined(weights, kLongitudeBins), formatNumber(kEdgeThetaStartDeg),
                    formatNumber(kEdgeThetaFullDeg), formatNumber(kEdgeMaxBoost))
               .arg(edgeBoosted)
               .arg(formatNumber(edgeBoosted > 0 ? boostSum / edgeBoosted : 1.0), formatNumber(maxEdgeBoost), formatNumber(maxCombined));
}

// ---- Lens shape check ----------------------------------------------------------------------

namespace {

double percentChange(double value, double reference)
{
    // A reference that is zero, negative or NaN yields 0, so the result reads as "no change" and
    // not as an error.
    return reference > 0 ? (value - reference) * 100 / reference : 0;
}

// Finds how far the candidate moves an image point at most, compared with the lens as set up, in
// percent of the circle radius: 12 pixels on a radius of 1500 are 0.8. It samples 16 directions
// with 64 angles each. The state must still hold its set-up coefficients, so it has to be called
// with lenses to which no other block has been applied.
double largestRadialDifferencePct(const LensState &state, const IntrinsicBlock &block, int lens, double fx, double fy)
{
    const double thetaMax = std::clamp(state.initialFovDegrees * kPi / 360, 0.1, kPi);
    const double radius = std::max(state.lens.circleRadius, 1.0);
    // k[0] to k[3] are read straight out of the block, which requires the four distortion indices
    // of a lens to be consecutive.
    const double *k = &block[size_t(distortionIndex(lens, 0))];
    double largest = 0;
    for (int j = 0; j < 16; ++j) {
        const double phi = j * 2 * kPi / 16;
        for (int s = 1; s <= 64; ++s) {
            const double theta = thetaMax * s / 64;
            const double setUp = distortedAngle(theta, state.k1, state.k2, state.k3, state.k4);
            const double candidate = distortedAngle(theta, k[0], k[1], k[2], k[3]);
            const double setUpPixels =
                std::hypot(state.initialFx * setUp * std::cos(phi), state.initialFy * setUp * std::sin(phi));
            const double candidatePixels = std::hypot(fx * candidate * std::cos(phi), fy * candidate * std::sin(phi));
            largest = std::max(largest, std::abs(candidatePixels - setUpPixels) * 100 / radius);
        }
    }
    return largest;
}

// Samples the slope of the distortion curve from the axis to half the given field of view, 65
// points in all. If the slope reached zero, two angles would share one image radius and
// invertDistortedAngleGuarded could not tell them apart.
double smallestSlope(const IntrinsicBlock &block, int lens, double fovDeg)
{
    const double thetaMax = std::clamp(fovDeg * kPi / 360, 0.1, kPi);
    const double *k = &block[size_t(distortionIndex(lens, 0))];
    double smallest = DBL_MAX;
    for (int s = 0; s <= 64; ++s)
        smallest = std::min(smallest, distortedAngleSlope(thetaMax * s / 64, k[0], k[1], k[2], k[3]));
    return smallest;
}

} // namespace

// Compares each lens of a candidate with its set-up values, then the two lenses with each other.
// Limits are reported as separate flags, so the caller can see which one was broken. The flags
// start from the defaults of LensShapeCheck, and the loop only ever clears them.
LensShapeCheck checkLensShape(const LensPair &lenses, const IntrinsicBlock &block, const FisheyePairOptimizer &settings)
{
    LensShapeCheck check;
    for (int lens = 0; lens < 2; ++lens) {
        const LensState &state = lenses[size_t(lens)];
        const double fx = block[0] + block[focalOffsetXIndex(lens)];
        const double fy = block[0] + block[focalOffsetYIndex(lens)];
        const double *k = &block[size_t(distortionIndex(lens, 0))];
        const double fov = lensFovDegrees(state.lens.circleRadius, fx, fy, k[0], k[1], k[2], k[3]);
        check.fx[lens] = fx;
        check.fy[lens] = fy;
        check.fovDeg[lens] = fov;
        check.fovDeltaDeg[lens] = fov - state.initialFovDegrees;
        check.meanFocalDeltaPct[lens] = percentChange((fx + fy) / 2, state.initialFocal);
        check.fxDeltaPct[lens] = percentChange(fx, state.initialFx);
        check.fyDeltaPct[lens] = percentChange(fy, state.initialFy);
        // With a value that is not finite the radial and slope checks would be meaningless, so
        // this lens is marked invalid and the loop moves on to the next.
        if (!isFinite(fx) || !isFinite(fy) || !isFinite(fov) || !isFinite(state.initialFovDegrees)) {
            check.valid = false;
            check.fovWithinLimit = false;
            continue;
        }
        if (std::abs(check.fovDeltaDeg[lens]) > settings.maxFovDeltaDeg)
            check.fovWithinLimit = false;
        check.radialDeltaPct[lens] = largestRadialDifferencePct(state, block, lens, fx, fy);
        check.largestRadialDeltaPct = std::max(check.largestRadialDeltaPct, check.radialDeltaPct[lens]);
        if (check.radialDeltaPct[lens] > settings.maxRadialDeltaPct)
            check.radialWithinLimit = false;
        // The slope is checked over the candidate's own field of view, whereas the radial
        // comparison uses the initial one.
        check.minDTheta = std::min(check.minDTheta, smallestSlope(block, lens, fov));
    }
    // The minimum covers both lenses, so one poor curve is enough to fail. The threshold lies well
    // above zero because a nearly flat curve already makes the inversion unstable.
    check.monotonic = check.minDTheta > 0.25;
    if (!isFinite(check.fovDeg[0]) || !isFinite(check.fovDeg[1])) {
        check.interLensFovDeltaDeg = std::numeric_limits<double>::infinity();
        check.interLensFovWithinLimit = false;
    } else {
        check.interLensFovDeltaDeg = std::abs(check.fovDeg[0] - check.fovDeg[1]);
        check.interLensFovWithinLimit = check.interLensFovDeltaDeg <= settings.maxInterLensFovDeltaDeg;
    }
    if (!isFinite(check.minDTheta)) {
        check.valid = false;
        check.monotonic = false;
    }
    return check;
}

} // namespace fisheye_pair_detail

// ---- The optimiser ----------------------------------------------------------------------------

using namespace fisheye_pair_detail;

namespace {

void logInputLine(int image, const LensState &state, const cv::Size &size, const QString &path)
{
    qDebug().noquote() << QStringLiteral("Fisheye calibration input image%1 role=%2 size=%3x%4 center=[%5,%6] "
                                         "radius=%7 fPrior=[%8,%9] fovDeg=%10 path=%11")
                              .arg(image)
                              .arg(state.lens.role)
                              .arg(size.width)
                              .arg(size.height)
                              .arg(formatNumber(state.cx), formatNumber(state.cy), formatNumber(state.lens.circleRadius),
                                   formatNumber(state.initialFx), formatNumber(state.initialFy), formatNumber(state.lens.fovDegrees),
                                   path);
}

void logSeedLines(const FisheyePairOptimizer &settings, const LensPair &lenses, const IntrinsicBlock &seed)
{
    const double shared = seed[0];
    // The numbers given as literals in these two messages are not read from the settings or from
    // candidateScore. A change to a score weight there has to be repeated here, or the log will
    // report the old value.
    const double focalStageMargin = 25;
    qDebug().noquote()
        << QStringLiteral("Fisheye calibration focal priors meanF=[%1,%2] shared=%3 focalStageBounds=[%4,%5] "
                          "focalStagePriorSigmaPx=%6 initialFocalDeltaPct=[%7,%8] focalXYSeed0=[%9,%10] "
                          "focalXYSeed1=[%11,%12] focalXYPriorSigmaPx=%13 focalXYMaxDeviationPx=%14 "
                          "focalPriorSigmaFraction=%15 distortionStageFocalPriorSigmaFraction=%16 "
                          "distortionStageFocalBoundsFraction=%17 distortionPriorSigma=%18 "
                          "maxDistortionMagnitude=%19 rotationFixed=yes")
               .arg(formatNumber(lenses[0].initialFocal), formatNumber(lenses[1].initialFocal), formatNumber(shared),
                    formatNumber(std::max(1.0, shared - focalStageMargin)), formatNumber(shared + focalStageMargin), formatNumber(10),
                    formatNumber(percentChange(shared, lenses[0].initialFocal)),
                    formatNumber(percentChange(shared, lenses[1].initialFocal)), formatNumber(lenses[0].initialFx - shared))
               .arg(formatNumber(lenses[0].initialFy - shared), formatNumber(lenses[1].initialFx - shared),
                    formatNumber(lenses[1].initialFy - shared), formatNumber(settings.focalXYPriorSigmaPx),
                    formatNumber(settings.focalXYMaxDeviationPx), formatNumber(settings.focalPriorSigmaFraction), formatNumber(0.015),
                    formatNumber(0.04), formatNumber(settings.distortionPriorSigma))
               .arg(formatNumber(settings.maxDistortionMagnitude));
    qDebug().noquote() << QStringLiteral("Fisheye calibration distortion regularization: k1LensDiffPriorSigma=%1 "
                                         "k2PriorSigma=%2 k2MaxMagnitude=%3 k2LensDiffPriorSigma=%4 "
                                         "sideScoreWeights{p90_2D=%5 median2D=%6 edgeP90_2D=%7 edgeMedian2D=%8 "
                                         "thetaP90=%9 thetaMean=%10} edgeWeight{thetaStart=%11 thetaFull=%12 "
                                         "maxBoost=%13 maxCombined=%14}")
                              .arg(formatNumber(0.05), formatNumber(0.025), formatNumber(0.05), formatNumber(0.015), formatNumber(20), formatNumber(35),
                                   formatNumber(24), formatNumber(32), formatNumber(18))
                              .arg(formatNumber(10), formatNumber(kEdgeThetaStartDeg), formatNumber(kEdgeThetaFullDeg),
                                   formatNumber(kEdgeMaxBoost), formatNumber(kMaxCombinedSqrtWeight));
}

} // namespace

// Returns false early for unusable input, but calibrated is filled in any case: first with the
// profile as given and, once both lenses are set up, with the seeded lenses. Callers must go by
// the return value and not by whether calibrated holds a profile.
bool FisheyePairOptimizer::optimize(const FisheyeProfile &profile, const QList<QString> &paths,
                                    const QList<QString> &roles, const std::vector<cv::Size> &sizes,
                                    const std::vector<cv::detail::ImageFeatures> &features,
                                    std::vector<cv::detail::MatchesInfo> &pairwiseMatches,
                                    FisheyeProfile &calibrated) const
{
    calibrated = profile;
    if (!profile.isValid() || paths.size() != 2 || roles.size() != 2 || sizes.size() != 2)
        return false;
    for (const cv::Size &size : sizes) {
        if (size.width <= 0 || size.height <= 0)
            return false;
    }

    LensPair lenses;
    if (!initLensState(profile, roles, sizes, 0, lenses[0]) || !initLensState(profile, roles, sizes, 1, lenses[1]))
        return false;

    // Calculated from the lens orientations alone. The seed block carries no rotation, so applying
    // it next does not change this value.
    const cv::Matx33d profileRotation = lenses[1].cameraFromPano * lenses[0].cameraFromPano.t();
    const IntrinsicBlock seed = initialIntrinsicBlock(lenses);
    // Applying the seed rewrites the matrices and the field of view inside each lens, so what is
    // logged and written to the profile already follows the model that the candidates use.
    applyIntrinsicBlock(lenses[0], seed, 0);
    applyIntrinsicBlock(lenses[1], seed, 1);
    logCalibrationState(QStringLiteral("initial"), lenses, profileRotation);
    if (diagnosticsEnabled()) {
        logInputLine(0, lenses[0], sizes[0], paths[0]);
        logInputLine(1, lenses[1], sizes[1], paths[1]);
        logSeedLines(*this, lenses, seed);
    }

    calibrated = profile;
    writeLensToProfile(calibrated, lenses[0]);
    writeLensToProfile(calibrated, lenses[1]);

    // Two images need the full 2x2 table of pairwise matches, of which entry 1, from image 0 to
    // image 1, is used.
    if (features.size() != 2 || pairwiseMatches.size() < 4)
        return false;

    const cv::detail::MatchesInfo &pair = pairwiseMatches[1];
    MatchList matches = prepareMatches(features[0], features[1], pair, lenses);
    if (diagnosticsEnabled()) {
        qDebug().noquote() << QStringLiteral("Fisheye calibration match preparation descriptor=%1 fullFovCircle=%2 "
                                             "minRequired=%3")
                                  .arg(pair.matches.size())
                                  .arg(matches.size())
                                  .arg(minRequired);
        logMatchCoverage(QStringLiteral("overlap-raw"), matches, lenses);
    }
    // Counts the matches left after the mask and the unprojection, not the raw descriptor matches.
    // Neither road is started below the minimum, and the pairwise inlier mask then stays as it
    // was.
    if (int(matches.size()) < minRequired) {
        if (diagnosticsEnabled())
            qDebug().noquote() << QStringLiteral("Fisheye calibration matches image0-image1: descriptor=%1 "
                                                 "overlap=%2 inliers=0")
                                      .arg(pair.matches.size())
                                      .arg(matches.size());
        return false;
    }

    // The separation comes from the original profile. Both roads get the matches with rays from
    // the seed intrinsics and may write to pairwiseMatches and calibrated; the staged road also
    // receives the profile and its rotation.
    if (chooseCalibrationRoad(profile.lensSeparationMeters()) == CalibrationRoad::Parallax) {
        const ParallaxRefinement refinement(lenses, *this);
        return refinement.run(matches, seed, pairwiseMatches, calibrated);
    }
    return runStagedCalibration(*this, matches, int(pair.matches.size()), lenses, profileRotation, pairwiseMatches,
                                profile, calibrated);
}
