#pragma once

// Internals of the fisheye pair optimiser, visible to its tests: the lens model, the
// parameter blocks, the residual functions, the candidate evaluation and the lens shape check.

#include "fisheyepairoptimizer.h"

#include <ceres/ceres.h>
#include <ceres/rotation.h>

#include <QString>
#include <QStringList>

#include <array>
#include <cmath>
#include <optional>
#include <random>
#include <vector>

namespace fisheye_pair_detail {

constexpr int kIntrinsicBlockSize = 19;
constexpr int kRotationBlockSize = 3;

constexpr double kPi = 3.14159265358979323846;
constexpr double kDegreesPerRadian = 180.0 / kPi;
/// Factor on inlierAngleDeg of every angular inlier limit except the filter's RANSAC.
constexpr double kAngularInlierFactor = 1.5;

inline bool isFinite(double value)
{
    return std::isfinite(value);
}

/// General format with 12 significant digits, the number format of every diagnostic line.
QString formatNumber(double value);
/// "yes" or "no", the flag format of every diagnostic line.
QString yesNo(bool value);

/// Shared focal, focal offsets, k1..k4 per lens, skews, principal points; see intrinsicIndex*.
using IntrinsicBlock = std::array<double, kIntrinsicBlockSize>;
/// Angle-axis vector of camera1_from_camera0, radians.
using RotationBlock = std::array<double, kRotationBlockSize>;

// Index map of the intrinsic block for lens i (0 or 1).
constexpr int sharedFocalIndex() { return 0; }
constexpr int focalOffsetXIndex(int lens) { return 1 + 2 * lens; }
constexpr int focalOffsetYIndex(int lens) { return 2 + 2 * lens; }
constexpr int distortionIndex(int lens, int k) { return 5 + 4 * lens + k; } ///< k = 0..3 for k1..k4
constexpr int skewIndex(int lens) { return 13 + lens; }
constexpr int principalXIndex(int lens) { return 15 + 2 * lens; }
constexpr int principalYIndex(int lens) { return 16 + 2 * lens; }

/// The name under which the bound reports print an entry of the block; empty for entries
/// without one (k3, k4, skews).
QString intrinsicLabel(int index);

/// Whether the optimiser writes its diagnostic lines; fixed at process start-up from
/// "KESTRUNE_FISHEYE_DIAGNOSTICS".
bool diagnosticsEnabled();

/// "[x, y, z]" of an angle-axis vector in degrees, 12 significant digits.
QString formatRvecDegrees(const RotationBlock &rotation);

/// One feature match whose two keypoints both turned into rays.
struct FisheyePairMatch
{
    cv::Point2f p0;
    cv::Point2f p1;
    cv::Vec3d ray0;
    cv::Vec3d ray1;
    double sqrtWeight = 1.0;
    int sourceMatchIndex = -1;
};
using MatchList = std::vector<FisheyePairMatch>;

/// Working record of the lens of one image.
struct LensState
{
    FisheyeProfile::Lens lens;
    cv::Matx33d cameraFromPano = cv::Matx33d::eye();
    double fx = 0, fy = 0, focal = 0;
    double initialFx = 0, initialFy = 0, initialFocal = 0;
    double cx = 0, cy = 0, skew = 0;
    double k1 = 0, k2 = 0, k3 = 0, k4 = 0;
    double initialFovDegrees = 180;
};
using LensPair = std::array<LensState, 2>;

// ---- Lens model, generic over double and ceres::Jet -------------------------------------

template <typename T>
T distortedAngle(const T &theta, const T &k1, const T &k2, const T &k3, const T &k4)
{
    const T t2 = theta * theta;
    return theta * (T(1.0) + t2 * (k1 + t2 * (k2 + t2 * (k3 + t2 * k4))));
}

template <typename T>
T distortedAngleSlope(const T &theta, const T &k1, const T &k2, const T &k3, const T &k4)
{
    const T t2 = theta * theta;
    return T(1.0) + t2 * (T(3.0) * k1 + t2 * (T(5.0) * k2 + t2 * (T(7.0) * k3 + t2 * T(9.0) * k4)));
}

/// Equidistant fisheye projection of a ray (not necessarily unit) to a pixel. Rays behind the
/// lens are not rejected; a ray on the axis lands on the principal point.
template <typename T>
void projectRay(const T ray[3], const T &fx, const T &fy, const T &cx, const T &cy, const T &skew, const T &k1,
                const T &k2, const T &k3, const T &k4, T &u, T &v)
{
    using std::atan2;
    using std::sqrt;
    const T r = sqrt(ray[0] * ray[0] + ray[1] * ray[1]);
    T xd(0.0);
    T yd(0.0);
    if (r > 1e-12) {
        const T thetaD = distortedAngle(atan2(r, ray[2]), k1, k2, k3, k4);
        xd = ray[0] * thetaD / r;
        yd = ray[1] * thetaD / r;
    }
    u = cx + fx * xd + skew * yd;
    v = cy + fy * yd;
}

/// projectRay with the values of lens i read from an intrinsic block.
template <typename T>
void projectRayWithBlock(const T *block, int lens, const T ray[3], T &u, T &v)
{
    projectRay(ray, block[0] + block[focalOffsetXIndex(lens)], block[0] + block[focalOffsetYIndex(lens)],
               block[principalXIndex(lens)], block[principalYIndex(lens)], block[skewIndex(lens)],
               block[distortionIndex(lens, 0)], block[distortionIndex(lens, 1)], block[distortionIndex(lens, 2)],
               block[distortionIndex(lens, 3)], u, v);
}

/// Pixel to ray through lens i of an intrinsic block: eight fixed Newton steps, no image-circle
/// test, never fails (a degenerate block gives non-finite values).
template <typename T>
void unprojectFromBlock(const T *block, int lens, const T &u, const T &v, T ray[3])
{
    using std::sin;
    using std::cos;
    using std::sqrt;
    const T fx = block[0] + block[focalOffsetXIndex(lens)];
    const T fy = block[0] + block[focalOffsetYIndex(lens)];
    const T &skew = block[skewIndex(lens)];
    const T &k1 = block[distortionIndex(lens, 0)];
    const T &k2 = block[distortionIndex(lens, 1)];
    const T &k3 = block[distortionIndex(lens, 2)];
    const T &k4 = block[distortionIndex(lens, 3)];
    const T yd = (v - block[principalYIndex(lens)]) / fy;
    const T xd = (u - block[principalXIndex(lens)] - skew * yd) / fx;
    const T thetaD = sqrt(xd * xd + yd * yd);
    if (thetaD <= 1e-12) {
        ray[0] = T(0.0);
        ray[1] = T(0.0);
        ray[2] = T(1.0);
        return;
    }
    T theta = thetaD;
    for (int step = 0; step < 8; ++step)
        theta = theta - (distortedAngle(theta, k1, k2, k3, k4) - thetaD) / distortedAngleSlope(theta, k1, k2, k3, k4);
    const T s = sin(theta) / thetaD;
    ray[0] = s * xd;
    ray[1] = s * yd;
    ray[2] = cos(theta);
}

/// Inverse of the radial model with at most 12 guarded Newton steps, theta kept in [0, pi].
double invertDistortedAngleGuarded(double thetaD, double k1, double k2, double k3, double k4);

/// Pixel to unit ray through a lens state; false beyond the image circle plus 2 pixels from the
/// principal point, for a non-positive focal or a degenerate ray.
bool unprojectPixel(const LensState &state, float u, float v, cv::Vec3d &ray);

/// Full field of view in degrees that the image circle reaches, limited to [1, 360]; 180 when
/// the radius or a focal is not positive.
double lensFovDegrees(double circleRadius, double fx, double fy, double k1, double k2, double k3, double k4);

/// The proper rotation nearest to m (SVD); identity when m is not 3x3.
cv::Matx33d nearestRotation(const cv::Mat &m);
/// Rodrigues of the block followed by nearestRotation.
cv::Matx33d rotationFromAngleAxis(const RotationBlock &rotation);
/// Angle-axis vector of a rotation matrix (Rodrigues), radians.
cv::Vec3d angleAxisOf(const cv::Matx33d &rotation);
RotationBlock rotationBlockOf(const cv::Matx33d &rotation);
/// Angle of a rotation matrix in degrees, from its trace (clamped into the domain of acos).
double rotationAngleDeg(const cv::Matx33d &rotation);
/// Angle in degrees between the optical axes of two lenses related by camera1_from_camera0.
double lensAxisSeparationDeg(const cv::Matx33d &relative);

/// Mean of the two one-way transfer errors of a match under R = camera1_from_camera0, pixels;
/// DBL_MAX when a focal is not positive or a projection is not finite.
double symmetricPixelError(const FisheyePairMatch &match, const LensPair &lenses, const cv::Matx33d &rotation);

/// Panorama-longitude sector 0..8 (40 degrees each) of a match's bisecting direction; -1 when
/// it has none.
int longitudeBin(const FisheyePairMatch &match, const LensPair &lenses);

/// Fills a state from a profile lens already chosen by role and scaled to the image. Returns
/// whether the state is valid (positive focals and circle radius).
bool setUpLensState(const FisheyeProfile::Lens &lens, LensState &state);

double meanSeedFocal(const LensPair &lenses);
IntrinsicBlock initialIntrinsicBlock(const LensPair &lenses);
RotationBlock initialRotationBlock(const LensPair &lenses);
/// Rewrites the state's working intrinsics and its lens matrices, circle centre and field of
/// view from lens i of the block; the initial fields are kept.
void applyIntrinsicBlock(LensState &state, const IntrinsicBlock &block, int lens);

/// Copies of both lenses with the candidate block applied (lens orientations unchanged).
LensPair lensesForCandidate(const LensPair &lenses, const IntrinsicBlock &block);
/// Orients lens 1 by a relative rotation camera1_from_camera0 from lens 0.
void orientSecondLens(LensPair &lenses, const cv::Matx33d &rotation);
/// Unprojects both pixels of each match in order; returns the position of the first failing
/// match (its lens in failedLens), or -1.
int refreshRays(MatchList &matches, const LensPair &lenses, int &failedLens);

// ---- Match list operations ---------------------------------------------------------------

/// The state of image i: the first profile lens whose role equals roles[i] ignoring case,
/// scaled to sizes[i]. False when there is none or the state is not valid.
bool initLensState(const FisheyeProfile &profile, const QList<QString> &roles, const std::vector<cv::Size> &sizes,
                   int image, LensState &state);

/// The admitted matches of the image0-image1 record whose keypoints both unproject, in order.
MatchList prepareMatches(const cv::detail::ImageFeatures &features0, const cv::detail::ImageFeatures &features1,
                         const cv::detail::MatchesInfo &matches, const LensPair &lenses);

/// Angle in radians between a match's lens-1 ray and its lens-0 ray turned by the rotation.
double angleBetween(const cv::Matx33d &rotation, const FisheyePairMatch &match);
/// The angular inlier limit in radians (kAngularInlierFactor x inlierAngleDeg).
double angularInlierLimit(const FisheyePairOptimizer &settings);
std::vector<int> angularInlierIndices(const MatchList &matches, const cv::Matx33d &rotation, double limitRadians,
                                      double *squaredAngleSum = nullptr);
MatchList selectMatches(const MatchList &matches, const std::vector<int> &indices);
std::vector<double> angularErrorsDeg(const MatchList &matches, const cv::Matx33d &rotation);
double medianOrDefault(std::vector<double> values, double defaultValue);
void logMatchCoverage(const QString &stage, const MatchList &matches, const LensPair &lenses);
void writeLensToProfile(FisheyeProfile &profile, const LensState &state);
/// Marks exactly the final matches in entry 1 (image 0 to image 1) of the pairwise matches.
void updatePairwiseInlierMask(std::vector<cv::detail::MatchesInfo> &pairwiseMatches, const MatchList &finalMatches);

enum class CalibrationRoad { Parallax, Staged };
/// Parallax refinement for a lens separation within [1, 100] mm unless
/// "KESTRUNE_FISHEYE_DISABLE_PARALLAX" is a non-zero integer (read only in that case).
CalibrationRoad chooseCalibrationRoad(const std::optional<double> &lensSeparationMeters);

// ---- Residual functions ------------------------------------------------------------------

/// Symmetric pixel reprojection error of one match under the full relative rotation.
struct FisheyePairReprojectionError
{
    double p0[2];
    double p1[2];
    double sqrtWeight;

    template <typename T>
    bool operator()(const T *block, const T *rotation, T *residuals) const
    {
        const T pixel0[2] = {T(p0[0]), T(p0[1])};
        const T pixel1[2] = {T(p1[0]), T(p1[1])};
        T ray0[3];
        T ray1[3];
        unprojectFromBlock(block, 0, pixel0[0], pixel0[1], ray0);
        unprojectFromBlock(block, 1, pixel1[0], pixel1[1], ray1);
        T inLens1[3];
        T inLens0[3];
        ceres::AngleAxisRotatePoint(rotation, ray0, inLens1);
        const T inverse[3] = {-rotation[0], -rotation[1], -rotation[2]};
        ceres::AngleAxisRotatePoint(inverse, ray1, inLens0);
        writePixelResiduals(block, inLens1, inLens0, pixel0, pixel1, sqrtWeight, residuals);
        return true;
    }

    template <typename T>
    static void writePixelResiduals(const T *block, const T inLens1[3], const T inLens0[3], const T pixel0[2],
                                    const T pixel1[2], double sqrtWeight, T *residuals)
    {
        T u1, v1, u0, v0;
        projectRayWithBlock(block, 1, inLens1, u1, v1);
        projectRayWithBlock(block, 0, inLens0, u0, v0);
        residuals[0] = sqrtWeight * (u1 - pixel1[0]);
        residuals[1] = sqrtWeight * (v1 - pixel1[1]);
        residuals[2] = sqrtWeight * (u0 - pixel0[0]);
        residuals[3] = sqrtWeight * (v0 - pixel0[1]);
    }
};

/// The same error with the relative rotation written as a fixed start composed with a small
/// correction about the panorama axes: camera1_from_camera0 = C R(delta) B^T.
struct FisheyePairDeltaRotationError
{
    double p0[2];
    double p1[2];
    double sqrtWeight;
    double camera0FromPano[9]; ///< B, row-major
    double camera1FromPano[9]; ///< C = R(w_start) B, row-major

    template <typename T>
    bool operator()(const T *block, const T *delta, T *residuals) const
    {
        const T pixel0[2] = {T(p0[0]), T(p0[1])};
        const T pixel1[2] = {T(p1[0]), T(p1[1])};
        T ray0[3];
        T ray1[3];
        unprojectFromBlock(block, 0, pixel0[0], pixel0[1], ray0);
        unprojectFromBlock(block, 1, pixel1[0], pixel1[1], ray1);

        T pano[3];
        T rotated[3];
        T inLens1[3];
        multiplyTransposed(camera0FromPano, ray0, pano);
        ceres::AngleAxisRotatePoint(delta, pano, rotated);
        multiply(camera1FromPano, rotated, inLens1);

        T inLens0[3];
        const T inverse[3] = {-delta[0], -delta[1], -delta[2]};
        multiplyTransposed(camera1FromPano, ray1, pano);
        ceres::AngleAxisRotatePoint(inverse, pano, rotated);
        multiply(camera0FromPano, rotated, inLens0);

        FisheyePairReprojectionError::writePixelResiduals(block, inLens1, inLens0, pixel0, pixel1, sqrtWeight,
                                                          residuals);
        return true;
    }

    template <typename T>
    static void multiply(const double m[9], const T x[3], T out[3])
    {
        for (int row = 0; row < 3; ++row)
            out[row] = m[3 * row] * x[0] + m[3 * row + 1] * x[1] + m[3 * row + 2] * x[2];
    }

    template <typename T>
    static void multiplyTransposed(const double m[9], const T x[3], T out[3])
    {
        for (int column = 0; column < 3; ++column)
            out[column] = m[column] * x[0] + m[3 + column] * x[1] + m[6 + column] * x[2];
    }
};

/// Pulls one entry of the intrinsic block towards a target.
struct ParameterPriorError
{
    int index;
    double target;
    double inverseSigma;

    template <typename T>
    bool operator()(const T *block, T *residual) const
    {
        residual[0] = (block[index] - target) * inverseSigma;
        return true;
    }
};

/// Pulls two entries of the intrinsic block towards each other.
struct ParameterDifferencePriorError
{
    int indexA;
    int indexB;
    double inverseSigma;

    template <typename T>
    bool operator()(const T *block, T *residual) const
    {
        residual[0] = (block[indexA] - block[indexB]) * inverseSigma;
        return true;
    }
};

ceres::CostFunction *makeReprojectionCost(const FisheyePairMatch &match);
ceres::CostFunction *makeDeltaRotationCost(const FisheyePairMatch &match, const cv::Matx33d &camera0FromPano,
                                           const cv::Matx33d &camera1FromPano);
ceres::CostFunction *makeParameterPriorCost(int index, double target, double sigma);
ceres::CostFunction *makeParameterDifferencePriorCost(int indexA, int indexB, double sigma);

// ---- Candidate evaluation ----------------------------------------------------------------

struct ResidualStats
{
    int count = 0;
    double median = 0;
    double p90 = 0;
    double max = 0;
};

/// Median, nearest-rank 90th percentile and maximum.
ResidualStats computeResidualStats(std::vector<double> values);
/// "n=0", or "n=%1 med=%2 p90=%3 max=%4".
QString formatResidualStats(const ResidualStats &stats);

struct LongitudeBinStats
{
    int count = 0;
    ResidualStats distance2D;
    double meanDx = 0;
    double meanDy = 0;
    double meanAbsDy = 0;
};

struct LongitudeBinReport
{
    int count = 0;
    std::array<LongitudeBinStats, 9> bins;
    int worstP90Bin = -1;
    int worstMedianBin = -1;
    int worstAbsDyBin = -1;
    double worstP90_2D = 0;
    double worstMedian2D = 0;
    double worstAbsDy = 0;
};

struct EdgeResidualReport
{
    int count = 0;
    ResidualStats theta;
    ResidualStats distance2D;
    double meanAbsDy = 0;
};

struct CandidateEvaluation
{
    MatchList matches;
    int inliers = 0;
    double medianAngularErrorDeg = std::numeric_limits<double>::max();
    ResidualStats angularDeg;
    ResidualStats pixelPx;
    ResidualStats equirectDeg;
    LongitudeBinReport equirectLon;
    EdgeResidualReport edge;
    ResidualStats theta0Deg;
    ResidualStats theta1Deg;
    ResidualStats thetaDeltaAbsDeg;
    ResidualStats thetaSumResidualAbsDeg;
    double thetaDeltaMeanDeg = 0;
    double thetaSumResidualMeanDeg = 0;
    double expectedAxisSepDeg = 0;
    cv::Vec2d equirectBiasDeg{0, 0};
    int failedMatchIndex = -1;
    int failedLens = -1;
    cv::Point2f failedPoint{0, 0};
    bool rayRefreshFailed = false;
    bool valid = false;
};

double rayThetaDeg(const cv::Vec3d &ray);
double edgeThetaDeg(const FisheyePairMatch &match);

/// Equirectangular displacement of a match in degrees: longitude difference (wrapped into
/// (-180, 180]), polar-angle difference and their distance.
bool equirectDelta(const FisheyePairMatch &match, const LensPair &lenses, double &dLon, double &dLat,
                   double &distance);

/// Re-reads the matches under a candidate (block and rotation) and summarises their residuals.
/// The caller's matches and lens states are not touched.
CandidateEvaluation evaluateCandidate(const MatchList &matches, const LensPair &lenses, const IntrinsicBlock &block,
                                      const RotationBlock &rotation, const FisheyePairOptimizer &settings);

double sideMedian2D(const CandidateEvaluation &evaluation);
double sideP90_2D(const CandidateEvaluation &evaluation);
double edgeMedian2D(const CandidateEvaluation &evaluation);
double edgeP90_2D(const CandidateEvaluation &evaluation);
double thetaP90(const CandidateEvaluation &evaluation);
/// Lower is better; DBL_MAX without pixel or angular statistics.
double candidateScore(const CandidateEvaluation &evaluation);

/// Refreshes the rays of the caller's matches for the blocks and sets every sqrtWeight from
/// the longitude balance of the matches and their depth into the lens edge.
void applyResidualGeometryWeighting(MatchList &matches, const LensPair &lenses, const IntrinsicBlock &block,
                                    const RotationBlock &rotation, const QString &label);

// ---- Lens shape check ----------------------------------------------------------------------

struct LensShapeCheck
{
    double fx[2] = {0, 0};
    double fy[2] = {0, 0};
    double fovDeg[2] = {0, 0};
    double fovDeltaDeg[2] = {0, 0};
    double meanFocalDeltaPct[2] = {0, 0};
    double fxDeltaPct[2] = {0, 0};
    double fyDeltaPct[2] = {0, 0};
    double radialDeltaPct[2] = {0, 0};
    double minDTheta = std::numeric_limits<double>::max();
    double largestRadialDeltaPct = 0;
    double interLensFovDeltaDeg = 0;
    bool valid = true;
    bool monotonic = true;
    bool fovWithinLimit = true;
    bool interLensFovWithinLimit = true;
    bool radialWithinLimit = true;
};

/// Compares the lens models of a candidate block with those of the set-up.
LensShapeCheck checkLensShape(const LensPair &lenses, const IntrinsicBlock &block,
                              const FisheyePairOptimizer &settings);

// ---- Solver set-up ---------------------------------------------------------------------------

/// Trust-region Levenberg-Marquardt with dense QR on one thread, every option pinned to the
/// value the stages are tuned with (ceres 2.1 and 2.2 share these defaults).
ceres::Solver::Options stageSolverOptions(int maxIterations);

// ---- Pre-optimisation match filter ---------------------------------------------------------

struct PrefilterCandidate
{
    int matchIndex = 0;
    int longitudeBin = -1;
    double provisionalAngularDeg = 0;
    double provisionalPixelPx = 0;
    double profileAngularDeg = 0;
    double profilePixelPx = 0;
    double score = 0;
    bool hard = false;
};

struct PreOptimizationFilterResult
{
    MatchList matches;
    int input = 0;
    int ransacInliers = 0;
    int candidates = 0;
    int removed = 0;
    int protectedByLongitudeBin = 0;
    double provisionalRotationDeltaDeg = 0;
    double angularThresholdDeg = 0;
    double pixelThresholdPx = 0;
    ResidualStats profileAngularDeg;
    ResidualStats profilePixelPx;
    ResidualStats provisionalAngularDeg;
    ResidualStats provisionalPixelPx;
    std::array<int, 9> longitudeCountsBefore{};
    std::array<int, 9> longitudeCountsAfter{};
};

/// Uniform index in [0, n) from the low bits of the generator's next outputs (rejection of
/// values >= n), so that a run reproduces on every standard library.
int drawUniformIndex(std::mt19937 &generator, int n);

/// Least-squares rotation camera1_from_camera0 from the ray pairs of the listed matches; false
/// for fewer than three matches or a degenerate fit.
bool fitRotationFromMatches(const MatchList &matches, const std::vector<int> &indices, cv::Matx33d &rotation);

/// median + 8.8956 MAD of the finite values, limited to [lo, hi].
double robustThreshold(const std::vector<double> &values, double lo, double hi);

QString formatLongitudeCounts(const std::array<int, 9> &counts);

/// Largest number of matches the filter may remove, 0 when the candidates are too many to be
/// isolated outliers.
int preFilterRemovalCap(int input, int candidates, const FisheyePairOptimizer &settings);

/// Removes a few isolated gross outliers after a provisional RANSAC rotation that agrees with
/// the profile rotation; leaves the list whole whenever the evidence is weak.
PreOptimizationFilterResult preOptimizationFilter(const MatchList &matches, const LensPair &lenses,
                                                  const cv::Matx33d &profileRotation,
                                                  const FisheyePairOptimizer &settings);

// ---- Stage context ---------------------------------------------------------------------------

/// State of the staged road that its rotation and intrinsic stages read and, on acceptance,
/// replace. The stages use currentBlock and currentRotation as scratch copies.
struct StageContext
{
    StageContext(const LensPair &lensPair, const FisheyePairOptimizer &optimizerSettings)
        : lenses(lensPair), settings(optimizerSettings)
    {
    }

    IntrinsicBlock referenceBlock{};
    IntrinsicBlock currentBlock{};
    RotationBlock referenceRotation{};
    RotationBlock currentRotation{};
    MatchList workingMatches;
    const LensPair &lenses;
    const FisheyePairOptimizer &settings;
    cv::Matx33d profileRotation = cv::Matx33d::eye(); ///< anchor of the rotation stages
    double focalAnchor = 0;                           ///< anchor of the intrinsic stages
    CandidateEvaluation baselineEvaluation;
    double referenceMedian = 0;
    CandidateEvaluation currentEvaluation;
};

// ---- Parameter texts and bound proximity -----------------------------------------------------

QString formatFocalPair(const IntrinsicBlock &block, int lens);
QString formatDistortion(const IntrinsicBlock &block, int lens);
QString formatPrincipalPoint(const IntrinsicBlock &block, int lens);
QString formatPrincipalPointOffset(const IntrinsicBlock &block, const LensPair &lenses, int lens);

struct BoundProximity
{
    QString text;
    bool near = false; ///< status "outside", "hit" or "near"
};

BoundProximity formatBoundProximity(const QString &label, double value, double lower, double upper);

// ---- Intrinsic stages ------------------------------------------------------------------------

/// Which groups of the intrinsic block a stage frees; everything else is held constant.
struct IntrinsicStageFlags
{
    bool refineF = false;
    bool refineFxy = false;
    bool refineDistortion = false;
    bool refinePP = false;
};

/// Prior and bounds of the shared focal in one stage. lower and upper are the values the set-up
/// line prints; the solver gets max(lower, 1) and max(upper, 2).
struct SharedFocalPlan
{
    double meanF = 1;
    double sigmaFraction = 0;
    double target = 1;
    double sigmaPx = 0;
    double lower = 0;
    double upper = 0;
};

SharedFocalPlan planSharedFocal(const LensPair &lenses, double startValue, const FisheyePairOptimizer &settings,
                                const IntrinsicStageFlags &flags, double distortionFocalAnchor);

struct IntrinsicBounds
{
    IntrinsicBlock lower{};
    IntrinsicBlock upper{};
    std::array<bool, kIntrinsicBlockSize> bounded{};
};

/// The bounds an intrinsic stage sets on the block: shared focal (for the given flags, anchor
/// and start value), focal offsets and principal points around the seeds, k1, k2 and skew
/// around zero; k3 and k4 are unbounded.
IntrinsicBounds intrinsicStageBounds(const LensPair &lenses, const IntrinsicBlock &start,
                                     const FisheyePairOptimizer &settings, const IntrinsicStageFlags &flags,
                                     double distortionFocalAnchor);

/// Moves the start values of skew, k1 and k2 that lie outside their fixed bounds onto the
/// nearest bound (a solver refuses an infeasible start). Returns the labels of the moved entries.
QStringList moveSeedIntoIntrinsicBounds(IntrinsicBlock &block, const FisheyePairOptimizer &settings);

/// One bounded, robust solve of the flagged groups of the block with the rotation fixed. The
/// block is updated in place; returns whether the solver reports a usable solution.
bool solveIntrinsicStage(const MatchList &matches, const LensPair &lenses, IntrinsicBlock &block,
                         const RotationBlock &rotation, const FisheyePairOptimizer &settings,
                         const IntrinsicStageFlags &flags, double distortionFocalAnchor, const QString &stageName);

// ---- Acceptance gates ------------------------------------------------------------------------

bool passesPixelGate(const CandidateEvaluation &candidate, const CandidateEvaluation &baseline,
                     const FisheyePairOptimizer &settings);
bool passesAngularGate(const CandidateEvaluation &candidate, const CandidateEvaluation &baseline,
                       const FisheyePairOptimizer &settings, bool allowRelaxed, double referenceMedian);
/// A p90 angular regression paid for by a lower worst pixel error (the relaxed p90 rule).
bool passesRelaxedP90Rule(const CandidateEvaluation &candidate, const CandidateEvaluation &baseline,
                          const FisheyePairOptimizer &settings);
/// The exception of the first post-rotation focal-xy stage: a small pixel-max regression when
/// pixel p90 and the seam metrics improve together.
bool passesRelaxedFocalXYPixelGate(const CandidateEvaluation &candidate, const CandidateEvaluation &baseline);
/// The exception of the final rotation polish: sub-pixel regressions when angular p90 and all
/// side and edge metrics improve.
bool passesRelaxedFinalRotationPixelGate(const CandidateEvaluation &candidate, const CandidateEvaluation &baseline);

/// The verdict word of a failed lens shape check, empty when every flag holds.
QString shapeVerdict(const LensShapeCheck &shape);

/// Outcome of the gates for one candidate.
struct GateDecision
{
    QString verdict;
    bool selected = false;         ///< adopt the candidate
    bool relaxedPixelGate = false; ///< the stage's relaxed pixel gate held
    bool reachedScore = false;   ///< passed every gate, so the scores were compared
    bool pixelMaxFlag = false;   ///< passed through the relaxed p90 rule
    double candidateScore = 0;
    double currentScore = 0;
};

/// Gates of an intrinsic stage candidate: shape, pixel (with the focal-xy exception for stages
/// named "*-post-rotation"), angular, then score against the current evaluation.
GateDecision judgeIntrinsicCandidate(const LensShapeCheck &shape, const CandidateEvaluation &candidate,
                                     const StageContext &context, const QString &stageName, bool refineFxy);
/// Gates of a relative-rotation candidate (relaxed pixel gate only for "relative-rotation-polish").
GateDecision judgeRotationCandidate(const CandidateEvaluation &candidate, const StageContext &context,
                                    const QString &stageName);

/// One intrinsic stage from solve to adoption.
void runIntrinsicStage(StageContext &context, const QString &stageName, const IntrinsicStageFlags &flags);

// ---- Relative-rotation stage -----------------------------------------------------------------

/// Solves a bounded correction about the panorama axes of lens 0 with the intrinsics fixed and
/// adopts the composed rotation when it passes the gates and scores no worse.
void runRelativeRotationStage(StageContext &context, const QString &stageName, double maxComponentDeg);

// ---- Residual outlier trim -------------------------------------------------------------------

struct MatchResidual
{
    int matchIndex = 0;
    cv::Point2f p0;
    cv::Point2f p1;
    double angularDeg = 0;
    double pixelPx = 0;
    double equirectDeg = 0;
    cv::Vec2d equirectDeltaDeg{0, 0};
    cv::Vec2d thetaDeg{0, 0};
    double thetaDeltaDeg = 0;
    double thetaSumResidualDeg = 0;
};

/// Residuals of one match under a candidate lens pair (lens 1 oriented by the rotation);
/// equirectDeg is equirectFailure when the equirectangular comparison fails.
MatchResidual measureMatchResidual(const FisheyePairMatch &match, int matchIndex, const LensPair &candidate,
                                   const cv::Matx33d &rotation, double axisSeparationDeg, double equirectFailure);

struct TrimCandidate
{
    MatchResidual residual;
    double score = 0;
    bool hard = false;
};

struct ResidualTrimResult
{
    MatchList matches;
    int input = 0;
    int removed = 0;
    double angularThresholdDeg = 0;
    double pixelThresholdPx = 0;
    double hardPixelThresholdPx = 0;
    double equirectThresholdDeg = 0;
    double hardEquirectThresholdDeg = 0;
    ResidualStats removedAngularDeg;
    ResidualStats removedPixelPx;
    ResidualStats removedEquirectDeg;
};

/// How many of the candidates a trim of input matches removes, and which caps bound it.
struct TrimLimits
{
    int requiredMatchFloor = 0;
    int removableByCount = 0;
    int maxRemoveByFraction = 0;
    int removeCount = 0;
    QStringList limitedBy; ///< "none" when every candidate goes
};

TrimLimits computeTrimLimits(int input, int candidates, const FisheyePairOptimizer &settings);

/// median + 4.4478 MAD of the finite values, limited to [floor, max(cap, floor)].
double adaptiveOutlierThreshold(const std::vector<double> &values, double floor, double cap);

/// Proposes the match list without the matches whose residuals under the candidate stand out
/// from the candidate's own residual distribution (capped removal).
ResidualTrimResult trimResidualOutliers(const QString &stage, const MatchList &matches, const LensPair &lenses,
                                        const IntrinsicBlock &block, const RotationBlock &rotation,
                                        const CandidateEvaluation &evaluation, const FisheyePairOptimizer &settings);

// ---- Staged calibration road -------------------------------------------------------------

/// The gated stage sequence from the profile rotation to the refined lenses. True when it
/// completes; then the image0-image1 mask and calibrated are rewritten and lenses hold the result.
bool runStagedCalibration(const FisheyePairOptimizer &settings, const MatchList &prepared, int rawMatchCount,
                          LensPair &lenses, const cv::Matx33d &profileRotation,
                          std::vector<cv::detail::MatchesInfo> &pairwiseMatches, const FisheyeProfile &profile,
                          FisheyeProfile &calibrated);

// ---- Diagnostics -----------------------------------------------------------------------------

/// "rvec_deg=[x, y, z], R=[[..], [..], [..]]" of a rotation matrix.
QString formatRotation(const cv::Matx33d &rotation);
/// 0, 90 or 180: the multiple of 90 degrees nearest to an angle, ties to the larger.
double nearestQuarterTurnDeg(double degrees);
/// "lower", "upper" or "no": whether the shared focal sits on a profile shared-focal bound.
QString sharedFocalBoundFlag(double sharedF, double meanF, const FisheyePairOptimizer &settings);
/// "outside", "near" or "inside" of the monotonicity limit of the distortion slope.
QString minDThetaStatus(double minDTheta);

/// Stage, shape-guard, ray-refresh, principal-point, sector, edge and theta lines of a judged state.
void logCandidateReport(const QString &stage, const QString &status, const IntrinsicBlock &block,
                        const RotationBlock &rotation, const LensPair &lenses, const CandidateEvaluation &evaluation,
                        const FisheyePairOptimizer &settings);
void logWorstMatches(const QString &label, const CandidateEvaluation &evaluation, const LensPair &lenses,
                     const IntrinsicBlock &block, const RotationBlock &rotation, int maxEntries);
void logRotationDelta(const QString &stage, const cv::Matx33d &profileRotation, const cv::Matx33d &candidateRotation);
void logCalibrationState(const QString &label, const LensPair &lenses, const cv::Matx33d &relativeRotation);

} // namespace fisheye_pair_detail

// ---- Parallax refinement -------------------------------------------------------------------

/// Calibrates a pair whose optical centres are known: a bounded correction of the relative
/// rotation, then the intrinsics under tight priors, both judged by the epipolar constraint of
/// the fixed baseline on training and held-out matches.
class FisheyePairOptimizer::ParallaxRefinement
{
public:
    using LensPair = fisheye_pair_detail::LensPair;
    using MatchList = fisheye_pair_detail::MatchList;
    using FisheyePairMatch = fisheye_pair_detail::FisheyePairMatch;
    using IntrinsicBlock = fisheye_pair_detail::IntrinsicBlock;
    using ResidualStats = fisheye_pair_detail::ResidualStats;
    /// The intrinsic block followed by the angle-axis rotation correction.
    using Parameters = std::array<double, fisheye_pair_detail::kIntrinsicBlockSize + 3>;

    struct Evaluation
    {
        ResidualStats overall;
        std::array<ResidualStats, 8> azimuthBins;
        double meanCauchyCost = std::numeric_limits<double>::infinity();
        bool valid = false;
    };

    /// Symmetric epipolar distances of one match against the baseline, and a one-sided
    /// penalty on negative parallax; epipolar-equivalent pixels.
    struct Error
    {
        FisheyePairMatch match;
        double seedRelativeRotation[9];
        double baseline[3];
        double pixelScale;

        template <typename T>
        bool operator()(const T *block, const T *correction, T *residuals) const;
    };

    /// Zero-mean prior of 0.2 degrees on each component of the correction.
    struct RotationPrior
    {
        template <typename T>
        bool operator()(const T *correction, T *residuals) const
        {
            for (int i = 0; i < 3; ++i)
                residuals[i] = correction[i] / 0.003490658503988659;
            return true;
        }
    };

    /// Keeps a lens's radius-versus-angle mapping near the seed's at twelve angles.
    struct RadialMappingPrior
    {
        int lens;
        double thetaMax;
        double sigmaPx;
        double targetRadiusPx[12];

        template <typename T>
        bool operator()(const T *block, T *residuals) const;
    };

    ParallaxRefinement(const LensPair &seedLenses, const FisheyePairOptimizer &settings);

    /// Filters the matches in place, refines and, on success, writes both lenses into the output
    /// profile and the supporting matches into the image0-image1 inlier mask. False keeps the seed.
    bool run(MatchList &matches, const IntrinsicBlock &seedBlock, std::vector<cv::detail::MatchesInfo> &pairMatches,
             FisheyeProfile &output) const;

    int azimuthBin(const FisheyePairMatch &match) const;
    Evaluation evaluateParallax(MatchList::const_iterator first, MatchList::const_iterator last,
                                const Parameters &parameters) const;
    /// Norm of the three residuals of a match with its weight taken as 1.
    double matchError(const FisheyePairMatch &match, const Parameters &parameters) const;
    Error makeError(const FisheyePairMatch &match) const;
    RadialMappingPrior makeRadialMappingPrior(int lens) const;

    struct Split
    {
        MatchList train;   ///< carrying their azimuth weights
        MatchList heldOut; ///< every fourth match of each azimuth sector
    };

    /// A pass improves on a reference when its robust cost drops by 2 % and neither its overall
    /// nor any populated sector's 90th percentile grows beyond a small margin.
    static bool improves(const Evaluation &candidate, const Evaluation &reference);

    /// Drops matches that disagree by more than 20 degrees under the seed or lie near the baseline.
    void preFilter(MatchList &matches) const;
    bool hasDistributedMatches(const MatchList &matches) const;
    Split split(const MatchList &matches) const;

    const LensPair &seedLenses;
    const FisheyePairOptimizer &settings;
    cv::Matx33d seedRelativeRotation;
    cv::Vec3d baseline;
    cv::Vec3d azimuthU;
    cv::Vec3d azimuthV;
    double pixelScale;

private:
    using AzimuthCounts = std::array<int, 8>;
    AzimuthCounts azimuthCounts(const MatchList &matches) const;
    bool runPass(bool intrinsics, const Split &split, Parameters &best, Evaluation &referenceTrain,
                 Evaluation &referenceHeldOut, const Parameters &seed) const;
    void writeBack(const MatchList &matches, const MatchList &supporting, const Parameters &best,
                   std::vector<cv::detail::MatchesInfo> &pairMatches, FisheyeProfile &output) const;
};

template <typename T>
bool FisheyePairOptimizer::ParallaxRefinement::Error::operator()(const T *block, const T *correction,
                                                                 T *residuals) const
{
    using std::sqrt;
    T ray0[3];
    T ray1[3];
    fisheye_pair_detail::unprojectFromBlock(block, 0, T(double(match.p0.x)), T(double(match.p0.y)), ray0);
    fisheye_pair_detail::unprojectFromBlock(block, 1, T(double(match.p1.x)), T(double(match.p1.y)), ray1);

    // ray1 carried into lens 0's frame by seedRelativeRotation * R(correction).
    T seedBack[3];
    for (int column = 0; column < 3; ++column)
        seedBack[column] = seedRelativeRotation[column] * ray1[0] + seedRelativeRotation[3 + column] * ray1[1]
                           + seedRelativeRotation[6 + column] * ray1[2];
    const T inverse[3] = {-correction[0], -correction[1], -correction[2]};
    T q[3];
    ceres::AngleAxisRotatePoint(inverse, seedBack, q);

    const T b[3] = {T(baseline[0]), T(baseline[1]), T(baseline[2])};
    T normal0[3];
    T normalQ[3];
    ceres::CrossProduct(b, ray0, normal0);
    ceres::CrossProduct(b, q, normalQ);
    const T scale = T(pixelScale * match.sqrtWeight);
    const double sqrt2 = 1.4142135623730951;
    residuals[0] = scale * ceres::DotProduct(q, normal0)
                   / (sqrt(ceres::DotProduct(normal0, normal0) + 1e-12) * sqrt2);
    residuals[1] = scale * ceres::DotProduct(ray0, normalQ)
                   / (sqrt(ceres::DotProduct(normalQ, normalQ) + 1e-12) * sqrt2);
    const T difference[3] = {ray0[0] - q[0], ray0[1] - q[1], ray0[2] - q[2]};
    const T d = ceres::DotProduct(b, difference);
    residuals[2] = d < 0.0 ? scale * (-d) : T(0.0);
    return true;
}

template <typename T>
bool FisheyePairOptimizer::ParallaxRefinement::RadialMappingPrior::operator()(const T *block, T *residuals) const
{
    using namespace fisheye_pair_detail;
    const T focal = ((block[0] + block[focalOffsetXIndex(lens)]) + (block[0] + block[focalOffsetYIndex(lens)])) * 0.5;
    for (int j = 1; j <= 12; ++j) {
        const T theta(j * thetaMax / 12);
        const T radius = focal
                         * distortedAngle(theta, block[distortionIndex(lens, 0)], block[distortionIndex(lens, 1)],
                                          block[distortionIndex(lens, 2)], block[distortionIndex(lens, 3)]);
        residuals[j - 1] = (radius - targetRadiusPx[j - 1]) / sigmaPx;
    }
    return true;
}
