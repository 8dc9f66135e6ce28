/*
 * Covers the pair optimizer from the bottom up: projection and its inverse, the layout of the
 * intrinsic block, cost functions and their derivatives, residual statistics and weights,
 * candidate scoring, and finally whole optimize calls. The synthetic rig supplies lenses, features
 * and matches with a known truth, so a correct step must leave residuals of the size of the pixel
 * noise. Tables hold the values worked out by hand. The derivative tests go through a shared
 * helper whose failure does not stop its caller, so callers ask Qt Test whether it failed. The
 * tests of optimize also check what it leaves in the caller's profile, mask and result.
 */
#include "fisheyepairoptimizer.h"
#include "fisheyepairoptimizer_p.h"
#include "fisheyerigprofile.h"
#include "syntheticfisheyerig.h"

#include <QTest>

#include <opencv2/calib3d.hpp>

#include <cfloat>

using namespace fisheye_pair_detail;

namespace {

// Compares the automatic derivatives with central differences, one parameter at a time. The
// template's block sizes must match the sizes of the vectors passed in. The parameters come by
// value because they are shifted in place. QFAIL returns from this function alone, so callers have
// to check currentTestFailed().
template <typename Functor, int Residuals, int... Blocks>
void compareJacobians(const Functor &functor, std::vector<std::vector<double>> parameters)
{
    // The cost function takes ownership of the functor copy and deletes it, so the caller's
    // functor stays untouched.
    ceres::AutoDiffCostFunction<Functor, Residuals, Blocks...> cost(new Functor(functor));
    const int blockCount = int(parameters.size());
    std::vector<const double *> pointers;
    for (auto &block : parameters)
        pointers.push_back(block.data());
    std::vector<std::vector<double>> jacobians;
    std::vector<double *> jacobianPointers;
    for (auto &block : parameters) {
        jacobians.emplace_back(block.size() * Residuals);
        // This pointer stays valid while the outer vector grows, because moving an inner vector
        // keeps its heap buffer.
        jacobianPointers.push_back(jacobians.back().data());
    }
    double residuals[Residuals];
    QVERIFY(cost.Evaluate(pointers.data(), residuals, jacobianPointers.data()));

    for (int b = 0; b < blockCount; ++b) {
        for (size_t p = 0; p < parameters[size_t(b)].size(); ++p) {
            const double original = parameters[size_t(b)][p];
            // The step grows with the parameter so that it is not lost in rounding: 2.65e-4 for a
            // focal length of 265, but 1e-6 for a rotation component of 0.01.
            const double step = 1e-6 * std::max(1.0, std::abs(original));
            double plus[Residuals];
            double minus[Residuals];
            parameters[size_t(b)][p] = original + step;
            cost.Evaluate(pointers.data(), plus, nullptr);
            parameters[size_t(b)][p] = original - step;
            cost.Evaluate(pointers.data(), minus, nullptr);
            // Restored before the next parameter is shifted, so each difference measures one
            // parameter. The pointers handed to the cost function see these changes because they
            // point into the same buffers.
            parameters[size_t(b)][p] = original;
            for (int r = 0; r < Residuals; ++r) {
                const double numeric = (plus[r] - minus[r]) / (2 * step);
                // Ceres stores each block's Jacobian by rows, one row per residual. In a block of
                // 3, residual 2 and parameter 1 are found at 2 x 3 + 1 = 7.
                const double analytic = jacobians[size_t(b)][size_t(r) * parameters[size_t(b)].size() + p];
                // Relative for large derivatives and absolute for small ones: a slope of 300 may
                // differ by 0.03, one below 1 by 0.0001.
                if (std::abs(numeric - analytic) > 1e-4 * std::max(1.0, std::abs(numeric)))
                    QFAIL(qPrintable(QStringLiteral("block %1 parameter %2 residual %3: analytic %4 numeric %5")
                                         .arg(b)
                                         .arg(p)
                                         .arg(r)
                                         .arg(analytic)
                                         .arg(numeric)));
            }
        }
    }
}

// Two unrotated lenses of focal 300 centred on (centre, centre): a match's panorama direction
// is its ray.
LensPair identityLenses(double circleRadius, double centre)
{
    LensPair lenses;
    for (LensState &state : lenses) {
        // Without distortion a ray at angle theta lands 300 x theta px from the centre, about 628
        // px at 120 degrees. The radius passed in has to exceed that for the widest ray a test
        // uses.
        state.lens.circleRadius = circleRadius;
        state.fx = state.fy = state.initialFx = state.initialFy = 300;
        state.cx = state.cy = centre;
    }
    return lenses;
}

} // namespace

class TestFisheyePairOptimizer : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void projectionRoundTrip_data();
    void projectionRoundTrip();
    void blockUnprojectionMatchesGuardedInsideTheCircle();
    void unprojectionRefusesBeyondTheCircleMargin();
    void fieldOfViewReferences_data();
    void fieldOfViewReferences();
    void nearestRotationIsProper();
    void longitudeBinAnchors_data();
    void longitudeBinAnchors();
    void intrinsicIndexMapAndLabels();
    void setUpFallbacks_data();
    void setUpFallbacks();
    void residualJacobiansMatchFiniteDifferences();
    void deltaRotationAtZeroEqualsFullRotation();
    void priorCosts();
    void residualStatistics_data();
    void residualStatistics();
    void equirectDeltaWrapsLongitude();
    void longitudeWeightingTable_data();
    void longitudeWeightingTable();
    void edgeBoostAndWeightCap();
    void evaluationOfTheTruthIsTight();
    void evaluationRecordsRayRefreshFailure();
    void scoreWithoutStatisticsIsWorst();
    void shapeCheckBoundaries();
    void prepareMatchesHonoursMaskAndCircle();
    void pairwiseMaskUpdate();
    void roadChoice_data();
    void roadChoice();
    void optimizeFailures_data();
    void optimizeFailures();
    void optimizeLeavesTheCallersProfileAlone();
    void rolesDifferingInCaseOnlyAreAccepted();
};

void TestFisheyePairOptimizer::projectionRoundTrip_data()
{
    QTest::addColumn<double>("skew");
    QTest::addColumn<double>("k1");
    QTest::addColumn<double>("k2");
    QTest::newRow("no distortion") << 0.0 << 0.0 << 0.0;
    QTest::newRow("barrel distortion") << 0.0 << 0.04 << -0.01;
    QTest::newRow("skewed and distorted") << 3.5 << -0.02 << 0.003;
}

void TestFisheyePairOptimizer::projectionRoundTrip()
{
    QFETCH(double, skew);
    QFETCH(double, k1);
    QFETCH(double, k2);
    LensState state;
    state.fx = 300;
    state.fy = 302;
    state.cx = 510;
    state.cy = 495;
    state.skew = skew;
    state.k1 = k1;
    state.k2 = k2;
    // At 100 degrees the undistorted image radius is about 527 px (302 x 1.745), so 600 keeps each
    // of these pixels inside the circle and the inverse accepts it.
    state.lens.circleRadius = 600;
    // The 100-degree rays point behind the image plane, where z is negative, so a pinhole-style
    // division by z would fail here. At 0 degrees the three azimuths give the same ray.
    for (double thetaDeg : {0.0, 10.0, 45.0, 89.0, 100.0}) {
        for (double phiDeg : {0.0, 73.0, 200.0}) {
            const double theta = thetaDeg * kPi / 180;
            const double phi = phiDeg * kPi / 180;
            const double ray[3] = {std::sin(theta) * std::cos(phi), std::sin(theta) * std::sin(phi), std::cos(theta)};
            double u, v;
            projectRay(ray, state.fx, state.fy, state.cx, state.cy, state.skew, state.k1, state.k2, state.k3,
                       state.k4, u, v);
            cv::Vec3d back;
            QVERIFY(unprojectPixel(state, float(u), float(v), back));
            // The dot product of two unit vectors can exceed 1 by rounding; without the clamp acos
            // would return NaN and the comparison below would fail.
            const double angle = std::acos(std::clamp(back.dot(cv::Vec3d(ray[0], ray[1], ray[2])), -1.0, 1.0));
            // float pixels limit the round trip to about 1e-4 px, i.e. well below 1e-5 rad here
            QVERIFY2(angle < 2e-5, qPrintable(QString::number(angle)));
        }
    }
    // A backwards ray on the axis lands on the principal point.
    const double backwards[3] = {0, 0, -1};
    // On the axis x and y are both 0, so there is no direction in which to move outwards. The
    // projection has to avoid dividing by that zero length.
    double u, v;
    projectRay(backwards, state.fx, state.fy, state.cx, state.cy, state.skew, state.k1, state.k2, state.k3, state.k4,
               u, v);
    QCOMPARE(u, state.cx);
    QCOMPARE(v, state.cy);
}

void TestFisheyePairOptimizer::blockUnprojectionMatchesGuardedInsideTheCircle()
{
    const SyntheticFisheyeRig::Rig rig = SyntheticFisheyeRig::make();
    LensPair lenses = rigLensPair(rig);
    const IntrinsicBlock block = initialIntrinsicBlock(lenses);
    for (int lens = 0; lens < 2; ++lens) {
        for (const cv::Point2f pixel : {cv::Point2f(500, 500), cv::Point2f(820, 430), cv::Point2f(150, 700)}) {
            cv::Vec3d guarded;
            QVERIFY(unprojectPixel(lenses[size_t(lens)], pixel.x, pixel.y, guarded));
            double fromBlock[3];
            unprojectFromBlock(block.data(), lens, double(pixel.x), double(pixel.y), fromBlock);
            // Normalised first so that the comparison is about direction and does not depend on
            // the length of the block version's result.
            const cv::Vec3d blockRay = cv::normalize(cv::Vec3d(fromBlock[0], fromBlock[1], fromBlock[2]));
            QVERIFY(cv::norm(blockRay - guarded) < 1e-9);
        }
    }
    // At the principal point both give the axis.
    double axis[3];
    unprojectFromBlock(block.data(), 0, block[principalXIndex(0)], block[principalYIndex(0)], axis);
    QCOMPARE(axis[2], 1.0);
}

void TestFisheyePairOptimizer::unprojectionRefusesBeyondTheCircleMargin()
{
    LensState state;
    state.fx = state.fy = 300;
    state.cx = state.cy = 500;
    state.lens.circleRadius = 400;
    cv::Vec3d ray;
    // With a radius of 400 a point 402 px out is still accepted and one at 402.5 px is refused, so
    // the tolerance beyond the circle ends between the two.
    QVERIFY(unprojectPixel(state, 500 + 402, 500, ray));
    QVERIFY(!unprojectPixel(state, 500 + 402.5f, 500, ray));
    // Beyond theta = pi the guarded inverse stops at pi: the ray points backwards.
    state.lens.circleRadius = 2000;
    // The distance of 1000 px over a focal length of 300 asks for 3.33 rad, more than pi. The
    // larger circle set just before keeps the radius test from refusing the point first.
    QVERIFY(unprojectPixel(state, 500 + 1000, 500, ray));
    QVERIFY(std::abs(ray[2] + 1) < 1e-9);
    state.fx = 0;
    // The pixel is the principal point itself, so the zero focal length is what gets it refused;
    // dividing by it would give no usable ray.
    QVERIFY(!unprojectPixel(state, 500, 500, ray));
}

void TestFisheyePairOptimizer::fieldOfViewReferences_data()
{
    QTest::addColumn<double>("radius");
    QTest::addColumn<double>("focal");
    QTest::addColumn<cv::Vec4d>("k");
    QTest::addColumn<double>("expected");
    // The radius over the focal length is 1.8228 rad. Without distortion that is 104.44 degrees
    // per side, or 208.88 in all; with these coefficients the same image radius is reached at
    // 98.35 degrees, or 196.70 in all.
    QTest::newRow("X4 profile lens") << 1430.0 << 784.506705
                                     << cv::Vec4d(0.0415196349, 0.0228601936, -0.0142566948, 0.0014037333) << 196.70;
    QTest::newRow("same without distortion") << 1430.0 << 784.506705 << cv::Vec4d() << 208.88;
    // The focal length is chosen so that 1000 px correspond to pi / 2, a half angle of 90 degrees.
    QTest::newRow("180-degree lens") << 1000.0 << 2000.0 / kPi << cv::Vec4d() << 180.0;
    // A radius of zero gives no angle to measure, and 180 degrees is the value returned instead of
    // 0.
    QTest::newRow("zero radius") << 0.0 << 500.0 << cv::Vec4d() << 180.0;
}

void TestFisheyePairOptimizer::fieldOfViewReferences()
{
    QFETCH(double, radius);
    QFETCH(double, focal);
    QFETCH(cv::Vec4d, k);
    QFETCH(double, expected);
    const double fov = lensFovDegrees(radius, focal, focal, k[0], k[1], k[2], k[3]);
    QVERIFY2(std::abs(fov - expected) < 0.01, qPrintable(QString::number(fov, 'f', 4)));
}

void TestFisheyePairOptimizer::nearestRotationIsProper()
{
    // A matrix that is not 3 x 3 yields the identity, and exactly so, since the norm of the
    // difference must be 0.
    QVERIFY(cv::norm(nearestRotation(cv::Mat::zeros(3, 1, CV_64F)) - cv::Matx33d::eye()) == 0);
    // This input is orthogonal but mirrors z, with determinant -1. Returning it unchanged would
    // pass as the nearest orthogonal matrix without being a rotation.
    const cv::Matx33d reflected = nearestRotation(cv::Mat(cv::Matx33d(1, 0, 0, 0, 1, 0, 0, 0, -1)));
    QVERIFY(std::abs(cv::determinant(reflected) - 1) < 1e-12);
    cv::Mat rotation;
    cv::Rodrigues(cv::Mat(cv::Vec3d(0.3, -0.2, 1.1)), rotation);
    QVERIFY(cv::norm(nearestRotation(rotation) - cv::Matx33d(rotation)) < 1e-12);
    // A float matrix is read as what it holds.
    cv::Mat asFloat;
    rotation.convertTo(asFloat, CV_32F);
    // The looser tolerance is the precision of float. Reading the float buffer as double would
    // give unrelated numbers, far outside it.
    QVERIFY(cv::norm(nearestRotation(asFloat) - cv::Matx33d(rotation)) < 1e-6);
}

void TestFisheyePairOptimizer::longitudeBinAnchors_data()
{
    QTest::addColumn<cv::Vec3d>("direction");
    QTest::addColumn<int>("bin");
    // The nine sectors are 40 degrees wide and start at -180. Longitude 0 gives 180 / 40 = 4.5 and
    // so sector 4, and 90 gives 6.75 and so sector 6.
    QTest::newRow("+z, longitude 0") << cv::Vec3d(0, 0, 1) << 4;
    QTest::newRow("+x, longitude 90") << cv::Vec3d(1, 0, 0) << 6;
    // Longitude 180 gives 360 / 40 = 9, one past the end, so it has to be brought back to the last
    // sector, 8.
    QTest::newRow("-z, longitude 180") << cv::Vec3d(0, 0, -1) << 8;
    QTest::newRow("-x, longitude -90") << cv::Vec3d(-1, 0, 0) << 2;
}

void TestFisheyePairOptimizer::longitudeBinAnchors()
{
    QFETCH(cv::Vec3d, direction);
    QFETCH(int, bin);
    LensPair lenses;
    FisheyePairMatch match;
    match.ray0 = direction;
    match.ray1 = direction;
    QCOMPARE(longitudeBin(match, lenses), bin);
    // Opposite directions cancel: lens 0's direction decides.
    match.ray1 = -direction;
    QCOMPARE(longitudeBin(match, lenses), bin);
    match.ray0 = cv::Vec3d();
    match.ray1 = cv::Vec3d();
    // Two zero vectors have no longitude, and -1 says so. Code that indexes by sector has to check
    // for it.
    QCOMPARE(longitudeBin(match, lenses), -1);
}

void TestFisheyePairOptimizer::intrinsicIndexMapAndLabels()
{
    IntrinsicBlock block;
    // Each slot gets a different value, so reading a wrong slot cannot go unnoticed.
    for (int i = 0; i < kIntrinsicBlockSize; ++i)
        block[size_t(i)] = 100 + i;
    LensState state;
    applyIntrinsicBlock(state, block, 1);
    // The block stores a focal length shared by both lenses and an offset per lens and axis. Lens
    // 1 therefore gets fx = 100 + 103 = 203 and fy = 100 + 104 = 204.
    QCOMPARE(state.fx, block[0] + block[3]);
    QCOMPARE(state.fy, block[0] + block[4]);
    QCOMPARE(state.k1, block[9]);
    QCOMPARE(state.k4, block[12]);
    QCOMPARE(state.skew, block[14]);
    QCOMPARE(state.cx, block[17]);
    QCOMPARE(state.cy, block[18]);
    QCOMPARE(intrinsicLabel(18), QStringLiteral("pp1y"));
    QCOMPARE(intrinsicLabel(10), QStringLiteral("lens1k2"));
    QCOMPARE(intrinsicLabel(1), QStringLiteral("focalOffset0x"));
    QCOMPARE(intrinsicLabel(0), QStringLiteral("sharedF"));
    // Not each slot has a label: an empty string is the answer for these two, and callers have to
    // expect it.
    QVERIFY(intrinsicLabel(7).isEmpty());
    QVERIFY(intrinsicLabel(13).isEmpty());
}

void TestFisheyePairOptimizer::setUpFallbacks_data()
{
    QTest::addColumn<double>("radius");
    QTest::addColumn<double>("fovDegrees");
    QTest::addColumn<double>("expectedFocal");
    QTest::addColumn<bool>("valid");
    // The fallback focal length is the radius over the half angle in radians, 1000 / (pi / 2) or
    // about 636.62.
    QTest::newRow("180 degrees") << 1000.0 << 180.0 << 1000 / (kPi / 2) << true;
    // Half of 10 degrees is 0.087 rad, below the limit of 0.1, so the half angle is taken as pi /
    // 2 and the focal length is the same 636.62 instead of about 11459.
    QTest::newRow("half angle below 0.1 rad") << 1000.0 << 10.0 << 2000 / kPi << true;
    QTest::newRow("no radius") << 0.0 << 180.0 << 1.0 << false;
}

void TestFisheyePairOptimizer::setUpFallbacks()
{
    QFETCH(double, radius);
    QFETCH(double, fovDegrees);
    QFETCH(double, expectedFocal);
    QFETCH(bool, valid);
    FisheyeProfile::Lens lens;
    lens.circleRadius = radius;
    lens.fovDegrees = fovDegrees;
    LensState state;
    // The focal lengths are checked in the refused row too: a radius of 0 returns false but still
    // leaves 1.0 in the state, so a later division by it stays finite.
    QCOMPARE(setUpLensState(lens, state), valid);
    QVERIFY(std::abs(state.fx - expectedFocal) < 1e-9);
    QVERIFY(std::abs(state.fy - expectedFocal) < 1e-9);

    // A centre that is not finite with no camera matrix to fall back on is refused.
    lens.circleRadius = 1000;
    // The radius was made valid again just before, so the NaN centre is the one reason left for a
    // refusal. This lens was given no camera matrix from which a centre could be taken.
    lens.circleCenter = cv::Point2d(std::numeric_limits<double>::quiet_NaN(), 0);
    QVERIFY(!setUpLensState(lens, state));
}

void TestFisheyePairOptimizer::residualJacobiansMatchFiniteDifferences()
{
    const SyntheticFisheyeRig::Rig rig = SyntheticFisheyeRig::make();
    const LensPair lenses = rigLensPair(rig);
    const IntrinsicBlock block = initialIntrinsicBlock(lenses);
    const RotationBlock rotation = initialRotationBlock(lenses);
    const std::vector<double> blockValues(block.begin(), block.end());

    for (int index : {rig.isOutlier.size() > 20 ? 20 : 0, 57, 133}) {
        const FisheyePairMatch match = matchOfRig(rig, lenses, index);
        // The square-root weight is deliberately not 1, so a derivative that forgot it would be
        // off by a factor of 1.3.
        FisheyePairReprojectionError full{{match.p0.x, match.p0.y}, {match.p1.x, match.p1.y}, 1.3};
        // The rotation is moved slightly away from the rig's own, so that the derivatives are
        // taken at a general point and not at the solution.
        compareJacobians<FisheyePairReprojectionError, 4, 19, 3>(
            full, {blockValues, {rotation[0] + 0.01, rotation[1], rotation[2] - 0.02}});
        // A failure in the helper ends the helper alone. Returning here keeps the remaining
        // matches from adding to the same failure.
        if (QTest::currentTestFailed())
            return;

        FisheyePairDeltaRotationError delta;
        delta.p0[0] = match.p0.x;
        delta.p0[1] = match.p0.y;
        delta.p1[0] = match.p1.x;
        delta.p1[1] = match.p1.y;
        delta.sqrtWeight = 0.8;
        const cv::Matx33d start = rotationFromAngleAxis(rotation);
        // The starting rotation is folded into camera 1's fixed matrix, so the three free
        // parameters describe a small turn from there and not the whole relative rotation.
        const cv::Matx33d camera1 = start * lenses[0].cameraFromPano;
        std::copy(lenses[0].cameraFromPano.val, lenses[0].cameraFromPano.val + 9, delta.camera0FromPano);
        std::copy(camera1.val, camera1.val + 9, delta.camera1FromPano);
        compareJacobians<FisheyePairDeltaRotationError, 4, 19, 3>(delta, {blockValues, {0.003, -0.002, 0.001}});
        if (QTest::currentTestFailed())
            return;
    }
}

void TestFisheyePairOptimizer::deltaRotationAtZeroEqualsFullRotation()
{
    const SyntheticFisheyeRig::Rig rig = SyntheticFisheyeRig::make();
    const LensPair lenses = rigLensPair(rig);
    const IntrinsicBlock block = initialIntrinsicBlock(lenses);
    const RotationBlock start = initialRotationBlock(lenses);
    const FisheyePairMatch match = matchOfRig(rig, lenses, 42);

    std::unique_ptr<ceres::CostFunction> full(makeReprojectionCost(match));
    std::unique_ptr<ceres::CostFunction> delta(
        makeDeltaRotationCost(match, lenses[0].cameraFromPano, rotationFromAngleAxis(start) * lenses[0].cameraFromPano));
    // A zero turn must reproduce the starting rotation, so both cost functions have to agree on
    // all four residuals.
    const double zero[3] = {0, 0, 0};
    const double *fullParameters[2] = {block.data(), start.data()};
    const double *deltaParameters[2] = {block.data(), zero};
    double fullResiduals[4];
    double deltaResiduals[4];
    double rotationJacobian[4 * 3];
    // A null entry tells Ceres to skip that block; here the rotation derivatives alone are wanted.
    double *jacobians[2] = {nullptr, rotationJacobian};
    QVERIFY(full->Evaluate(fullParameters, fullResiduals, nullptr));
    QVERIFY(delta->Evaluate(deltaParameters, deltaResiduals, jacobians));
    for (int r = 0; r < 4; ++r)
        QVERIFY(std::abs(fullResiduals[r] - deltaResiduals[r]) < 1e-8);
    // The first-order rotation branch keeps a derivative at zero.
    double jacobianNorm = 0;
    for (double value : rotationJacobian)
        jacobianNorm += value * value;
    // A branch that returned the plain identity at zero would still pass the residual comparison
    // above, but its derivative would be 0 and a solver starting there could never turn the
    // camera.
    QVERIFY(jacobianNorm > 1.0);
    // The truth leaves residuals of the order of the pixel noise.
    for (double residual : fullResiduals)
        QVERIFY(std::abs(residual) < 2.0);
}

void TestFisheyePairOptimizer::priorCosts()
{
    IntrinsicBlock block{};
    block[5] = 0.1;
    const double *parameters[1] = {block.data()};
    double residual = 0;
    // The residual is the distance from the target over the width: (0.1 - 0) / 0.5 = 0.2.
    std::unique_ptr<ceres::CostFunction> prior(makeParameterPriorCost(5, 0, 0.5));
    QVERIFY(prior->Evaluate(parameters, &residual, nullptr));
    QVERIFY(std::abs(residual - 0.2) < 1e-12);
    // Widths of zero, below zero or NaN are replaced by 1e-9, so the residual becomes 0.1 / 1e-9 =
    // 1e8. The parameter is then held almost rigidly, and there is no division by zero.
    for (double degenerate : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN()}) {
        std::unique_ptr<ceres::CostFunction> tight(makeParameterPriorCost(5, 0, degenerate));
        QVERIFY(tight->Evaluate(parameters, &residual, nullptr));
        QVERIFY(std::abs(residual - 0.1e9) < 1);
    }
    block[5] = 0.01;
    block[9] = -0.02;
    // The difference of the two slots over the width is (0.01 - -0.02) / 0.05 = 0.6. Here the
    // slots are pulled towards each other and not towards a fixed value.
    std::unique_ptr<ceres::CostFunction> difference(makeParameterDifferencePriorCost(5, 9, 0.05));
    QVERIFY(difference->Evaluate(parameters, &residual, nullptr));
    QVERIFY(std::abs(residual - 0.6) < 1e-12);
}

void TestFisheyePairOptimizer::residualStatistics_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<double>("median");
    QTest::addColumn<double>("p90");
    QTest::addColumn<double>("max");
    QTest::newRow("one value") << 1 << 1.0 << 1.0 << 1.0;
    QTest::newRow("two values") << 2 << 1.5 << 2.0 << 2.0;
    // The rows fit taking the value at rank 0.9 x n, rounded up: the 9th of 10, the 10th of 11 and
    // the 18th of 20. The median of an even count is the mean of the two middle values, here 5.5.
    QTest::newRow("ten values: p90 is the second largest") << 10 << 5.5 << 9.0 << 10.0;
    QTest::newRow("eleven values") << 11 << 6.0 << 10.0 << 11.0;
    QTest::newRow("twenty values: p90 is the third largest") << 20 << 10.5 << 18.0 << 20.0;
}

void TestFisheyePairOptimizer::residualStatistics()
{
    QFETCH(int, count);
    QFETCH(double, median);
    QFETCH(double, p90);
    QFETCH(double, max);
    std::vector<double> values;
    // Added from the largest down, so the function cannot rely on getting sorted input.
    for (int i = count; i >= 1; --i)
        values.push_back(i);
    const ResidualStats stats = computeResidualStats(values);
    QCOMPARE(stats.count, count);
    QCOMPARE(stats.median, median);
    QCOMPARE(stats.p90, p90);
    QCOMPARE(stats.max, max);
    // With a count of 0 the other fields have no meaning and are left out of the text.
    QCOMPARE(formatResidualStats(ResidualStats{}), QStringLiteral("n=0"));
    QCOMPARE(formatResidualStats(ResidualStats{3, 0.5, 1.25, 2}), QStringLiteral("n=3 med=0.5 p90=1.25 max=2"));
}

void TestFisheyePairOptimizer::equirectDeltaWrapsLongitude()
{
    LensPair lenses;
    const auto direction = [](double longitudeDeg) {
        const double longitude = longitudeDeg * kPi / 180;
        // Longitude 0 points along +z and 90 degrees along +x; y stays 0, which puts both
        // directions on the equator, so the latitude difference is 0.
        return cv::Vec3d(std::sin(longitude), 0, std::cos(longitude));
    };
    FisheyePairMatch match;
    match.ray0 = direction(179);
    match.ray1 = direction(-179);
    double dLon, dLat, distance;
    QVERIFY(equirectDelta(match, lenses, dLon, dLat, distance));
    // Lens 1 minus lens 0 is -179 - 179 = -358, which wraps to +2. Without the wrap, neighbours
    // across the seam would look almost a full turn apart.
    QVERIFY(std::abs(dLon - 2) < 1e-9);
    QVERIFY(std::abs(dLat) < 1e-9);
    match.ray0 = direction(90);
    match.ray1 = direction(-90);
    QVERIFY(equirectDelta(match, lenses, dLon, dLat, distance));
    // Here -90 - 90 = -180 comes out as +180, so of the two equal ways round it is the positive
    // one that is returned.
    QVERIFY(std::abs(dLon - 180) < 1e-9);
}

void TestFisheyePairOptimizer::longitudeWeightingTable_data()
{
    // Counts per longitude sector 0..8; the expected weights are checked in sectors 2..6, whose
    // matches lie within 92 degrees of the lens axis and so get no edge boost.
    QTest::addColumn<QList<int>>("counts");
    QTest::addColumn<QList<double>>("weights");
    // The square-root weight is sqrt(mean count / own count), with the mean taken over the
    // occupied sectors. Here that is 20, which gives sqrt(20 / 30) = 0.816 and sqrt(20 / 10) =
    // 1.414.
    QTest::newRow("30 and 10") << QList<int>{0, 0, 0, 30, 0, 10, 0, 0, 0}
                               << QList<double>{1, 1, 1, std::sqrt(20.0 / 30), 1, std::sqrt(2.0), 1, 1, 1};
    // The mean is 108 / 9 = 12. The crowded sector would get sqrt(12 / 100) = 0.35 and is raised
    // to 0.6; the sparse ones would get sqrt(12) = 3.46 and are cut to 1.8.
    QTest::newRow("one crowded, eight sparse, clamped")
        << QList<int>{1, 1, 1, 1, 100, 1, 1, 1, 1} << QList<double>{1.8, 1.8, 1.8, 1.8, 0.6, 1.8, 1.8, 1.8, 1.8};
    QTest::newRow("one sector") << QList<int>{0, 0, 0, 0, 25, 0, 0, 0, 0} << QList<double>{1, 1, 1, 1, 1, 1, 1, 1, 1};
}

void TestFisheyePairOptimizer::longitudeWeightingTable()
{
    QFETCH(QList<int>, counts);
    QFETCH(QList<double>, weights);
    // Identity lenses: a match's panorama direction is its ray, built at each sector's centre.
    const LensPair lenses = identityLenses(2000, 1000);
    const IntrinsicBlock block = initialIntrinsicBlock(lenses);
    MatchList matches;
    std::vector<int> firstOfBin;
    for (int bin = 0; bin < counts.size(); ++bin) {
        const double longitude = (-180 + 40 * bin + 20) * kPi / 180;
        const double ray[3] = {std::sin(longitude), 0, std::cos(longitude)};
        double u, v;
        projectRay(ray, 300.0, 300.0, 1000.0, 1000.0, 0.0, 0.0, 0.0, 0.0, 0.0, u, v);
        // Taken before the sector's matches are appended, so it is the position of the first of
        // them.
        firstOfBin.push_back(int(matches.size()));
        for (int i = 0; i < counts[bin]; ++i) {
            FisheyePairMatch match;
            // The matches get pixels and no rays, so the weighting has to work out the directions
            // from the pixels and the block.
            match.p0 = match.p1 = cv::Point2f(float(u), float(v));
            matches.push_back(match);
        }
    }
    applyResidualGeometryWeighting(matches, lenses, block, RotationBlock{0, 0, 0}, QStringLiteral("test"));
    for (int bin = 2; bin <= 6; ++bin) {
        // For an empty sector the recorded position belongs to the next occupied one, or lies past
        // the end of the list.
        if (counts[bin] == 0)
            continue;
        const double sqrtWeight = matches[size_t(firstOfBin[size_t(bin)])].sqrtWeight;
        QVERIFY2(std::abs(sqrtWeight - weights[bin]) < 1e-4,
                 qPrintable(QStringLiteral("sector %1: %2").arg(bin).arg(sqrtWeight)));
    }
}

void TestFisheyePairOptimizer::edgeBoostAndWeightCap()
{
    // One lens at its edge: theta of ray0 sets the edge theta; a second crowded sector keeps
    // the boosted match's sector sparse (weight 1.8).
    const LensPair lenses = identityLenses(5000, 2000);
    const IntrinsicBlock block = initialIntrinsicBlock(lenses);
    const auto pixelAt = [](double thetaDeg) {
        const double theta = thetaDeg * kPi / 180;
        const double ray[3] = {std::sin(theta), 0, std::cos(theta)};
        double u, v;
        projectRay(ray, 300.0, 300.0, 2000.0, 2000.0, 0.0, 0.0, 0.0, 0.0, 0.0, u, v);
        return cv::Point2f(float(u), float(v));
    };
    struct Case
    {
        double thetaDeg;
        double expectedBoost;
    };
    // The boost rises in a straight line from 1 at 92 degrees to 1.45 at 98 and stays there. At
    // 95, half way, it is 1 + 0.45 / 2 = 1.225.
    for (const Case &c : {Case{92, 1.0}, Case{95, 1.225}, Case{98, 1.45}, Case{120, 1.45}}) {
        // A single match occupies a single sector, whose weight is 1, so the result is the edge
        // boost by itself.
        MatchList matches(1);
        matches[0].p0 = pixelAt(c.thetaDeg);
        // Close to the lens axis, so that the other point alone decides the edge angle.
        matches[0].p1 = pixelAt(0.1);
        applyResidualGeometryWeighting(matches, lenses, block, RotationBlock{0, 0, 0}, QStringLiteral("edge"));
        QVERIFY2(std::abs(matches[0].sqrtWeight - c.expectedBoost) < 1e-3,
                 qPrintable(QString::number(matches[0].sqrtWeight)));
    }
    // Boost 1.45 in a sector of weight 1.8 is capped at 2.35.
    MatchList matches;
    FisheyePairMatch edge;
    edge.p0 = pixelAt(110);
    edge.p1 = pixelAt(110);
    matches.push_back(edge);
    // The longitudes -30 and 110 fall into sectors 3 and 7, with 60 matches and 1. The mean of
    // 30.5 would give the lone match sqrt(30.5) = 5.5, cut to 1.8; times 1.45 that is 2.61, above
    // the final cap of 2.35.
    for (int i = 0; i < 60; ++i) {
        FisheyePairMatch crowded;
        crowded.p0 = crowded.p1 = pixelAt(-30);
        matches.push_back(crowded);
    }
    applyResidualGeometryWeighting(matches, lenses, block, RotationBlock{0, 0, 0}, QStringLiteral("cap"));
    QCOMPARE(matches[0].sqrtWeight, 2.35);
}

void TestFisheyePairOptimizer::evaluationOfTheTruthIsTight()
{
    SyntheticFisheyeRig::Options options;
    options.outlierFraction = 0;
    const SyntheticFisheyeRig::Rig rig = SyntheticFisheyeRig::make(options);
    const LensPair lenses = rigLensPair(rig);
    const MatchList matches = prepareMatches(rig.features[0], rig.features[1], rig.pairwise[1], lenses);
    // No match may be lost in preparation; otherwise the inlier count below would be compared with
    // a shorter list.
    QCOMPARE(int(matches.size()), int(rig.pairwise[1].matches.size()));
    const FisheyePairOptimizer settings;
    const CandidateEvaluation truth =
        evaluateCandidate(matches, lenses, initialIntrinsicBlock(lenses), initialRotationBlock(lenses), settings);
    QVERIFY(truth.valid);
    QCOMPARE(truth.inliers, int(matches.size()));
    // 0.25 px noise in both images at about 265 px per radian: a p90 near 0.16 degrees
    QVERIFY(truth.angularDeg.p90 < 0.25);
    QVERIFY(truth.pixelPx.median < 0.5);
    QVERIFY(truth.equirectLon.count > 0);
    QVERIFY(truth.edge.count > 0);
    // Back-to-back lenses: the axes are about 180 degrees apart.
    QVERIFY(std::abs(truth.expectedAxisSepDeg - 180) < 1.5);

    // A rotation off by a degree is clearly worse.
    RotationBlock off = initialRotationBlock(lenses);
    // The rotation block is an angle-axis vector in radians, so one degree has to be converted
    // before it is added.
    off[1] += kPi / 180;
    const CandidateEvaluation wrong = evaluateCandidate(matches, lenses, initialIntrinsicBlock(lenses), off, settings);
    QVERIFY(wrong.medianAngularErrorDeg > truth.medianAngularErrorDeg + 0.3);
    // A lower score is better, so the worse rotation must have the higher one.
    QVERIFY(candidateScore(wrong) > candidateScore(truth));
}

void TestFisheyePairOptimizer::evaluationRecordsRayRefreshFailure()
{
    const SyntheticFisheyeRig::Rig rig = SyntheticFisheyeRig::make();
    const LensPair lenses = rigLensPair(rig);
    MatchList matches = prepareMatches(rig.features[0], rig.features[1], rig.pairwise[1], lenses);
    matches[1].p1 = cv::Point2f(2, 3); // outside lens 1's circle
    const CandidateEvaluation evaluation = evaluateCandidate(matches, lenses, initialIntrinsicBlock(lenses),
                                                             initialRotationBlock(lenses), FisheyePairOptimizer());
    QVERIFY(evaluation.rayRefreshFailed);
    QVERIFY(!evaluation.valid);
    // This is the position in the list. The lens number and pixel are stored as well, so a report
    // can name the point without evaluating again.
    QCOMPARE(evaluation.failedMatchIndex, 1);
    QCOMPARE(evaluation.failedLens, 1);
    QCOMPARE(evaluation.failedPoint, cv::Point2f(2, 3));
    QCOMPARE(evaluation.angularDeg.count, 0);
    // After a failed refresh no statistics exist. The largest double stands in for the median, so
    // a comparison by error can never prefer this candidate.
    QCOMPARE(evaluation.medianAngularErrorDeg, DBL_MAX);
}

void TestFisheyePairOptimizer::scoreWithoutStatisticsIsWorst()
{
    CandidateEvaluation empty = evaluateCandidate({}, rigLensPair(SyntheticFisheyeRig::make()), IntrinsicBlock{},
                                                  RotationBlock{0, 0, 0}, FisheyePairOptimizer());
    QVERIFY(empty.valid);
    // An empty match list counts as valid, and its median falls back to the inlier angle. The
    // score must still be the worst possible, because an evaluation without measurements must not
    // win against a real one.
    QCOMPARE(empty.medianAngularErrorDeg, FisheyePairOptimizer().inlierAngleDeg);
    QCOMPARE(candidateScore(empty), DBL_MAX);

    CandidateEvaluation invalidProjection;
    invalidProjection.angularDeg = ResidualStats{50, 0.1, 0.2, 0.3};
    // The fields are count, median, p90 and maximum, and a maximum of DBL_MAX marks a projection
    // that failed. The small median and p90 would otherwise give a very good score.
    invalidProjection.pixelPx = ResidualStats{50, 0.4, 0.8, DBL_MAX};
    // Adding to DBL_MAX may overflow to infinity, so the check asks for at least DBL_MAX and not
    // for equality.
    QVERIFY(candidateScore(invalidProjection) >= DBL_MAX);
}

void TestFisheyePairOptimizer::shapeCheckBoundaries()
{
    const SyntheticFisheyeRig::Rig rig = SyntheticFisheyeRig::make();
    LensPair lenses = rigLensPair(rig);
    const IntrinsicBlock seed = initialIntrinsicBlock(lenses);
    // Writes the seed into the lenses themselves, so the first check compares a shape with itself
    // and each deviation must be zero.
    applyIntrinsicBlock(lenses[0], seed, 0);
    applyIntrinsicBlock(lenses[1], seed, 1);
    for (LensState &state : lenses)
        state.initialFovDegrees = state.lens.fovDegrees;
    FisheyePairOptimizer settings;

    LensShapeCheck same = checkLensShape(lenses, seed, settings);
    QVERIFY(same.valid && same.monotonic && same.fovWithinLimit && same.interLensFovWithinLimit
            && same.radialWithinLimit);
    QVERIFY(std::abs(same.radialDeltaPct[0]) < 1e-9 && std::abs(same.meanFocalDeltaPct[1]) < 1e-9);

    // Field-of-view limit: exactly at the limit passes, just above fails.
    const double fov = same.fovDeg[0];
    // Moves the starting value and not the lens: the field of view now differs from it by exactly
    // the limit, which still passes. Another 0.01 degrees must fail.
    lenses[0].initialFovDegrees = fov - settings.maxFovDeltaDeg;
    QVERIFY(checkLensShape(lenses, seed, settings).fovWithinLimit);
    lenses[0].initialFovDegrees = fov - settings.maxFovDeltaDeg - 0.01;
    QVERIFY(!checkLensShape(lenses, seed, settings).fovWithinLimit);
    // Put back so that the checks that follow fail for their own reason and not because of this
    // limit.
    lenses[0].initialFovDegrees = fov;

    // Lenses further apart than the inter-lens limit fail only that limit.
    settings.maxInterLensFovDeltaDeg = std::abs(same.fovDeg[0] - same.fovDeg[1]) - 0.001;
    LensShapeCheck tight = checkLensShape(lenses, seed, settings);
    QVERIFY(!tight.interLensFovWithinLimit);
    // The limit between the lenses is set 0.001 below their actual difference. The other flags
    // must hold, which shows that each limit is judged separately.
    QVERIFY(tight.fovWithinLimit && tight.radialWithinLimit && tight.monotonic);
    settings = FisheyePairOptimizer();

    // A folding distortion is not monotonic.
    IntrinsicBlock folding = seed;
    // Taken alone, this coefficient maps theta to theta x (1 - 0.3 theta^2), which stops growing
    // at about 1.05 rad or 60 degrees. Beyond that two angles share one image radius, and the
    // projection cannot be inverted.
    folding[distortionIndex(0, 0)] = -0.3;
    QVERIFY(!checkLensShape(lenses, folding, settings).monotonic);

    // A non-finite focal invalidates the lens but the other is still measured.
    IntrinsicBlock broken = seed;
    broken[focalOffsetXIndex(0)] = std::numeric_limits<double>::quiet_NaN();
    const LensShapeCheck check = checkLensShape(lenses, broken, settings);
    QVERIFY(!check.valid);
    QVERIFY(!check.fovWithinLimit);
    QVERIFY(std::abs(check.radialDeltaPct[1]) < 1e-9);
    // The broken lens reports 0 and not NaN, so the validity flag has to be read before this
    // number is used.
    QCOMPARE(check.radialDeltaPct[0], 0.0);
}

void TestFisheyePairOptimizer::prepareMatchesHonoursMaskAndCircle()
{
    const SyntheticFisheyeRig::Rig rig = SyntheticFisheyeRig::make();
    const LensPair lenses = rigLensPair(rig);
    cv::detail::MatchesInfo pair = rig.pairwise[1];
    const int total = int(pair.matches.size());

    pair.inliers_mask.clear();
    // An empty mask means that no selection was made, so each match is taken.
    QCOMPARE(int(prepareMatches(rig.features[0], rig.features[1], pair, lenses).size()), total);

    // The mask now covers half of the matches. Those beyond its end count as not selected, and one
    // more is switched off inside it, which leaves total / 2 - 1.
    pair.inliers_mask.assign(size_t(total / 2), 1);
    pair.inliers_mask[3] = 0;
    MatchList prepared = prepareMatches(rig.features[0], rig.features[1], pair, lenses);
    QCOMPARE(int(prepared.size()), total / 2 - 1);
    // Source match 3 was dropped, so position 3 of the result holds source match 4. The stored
    // source index is what leads back to the original list.
    QCOMPARE(prepared[3].sourceMatchIndex, 4);

    cv::detail::ImageFeatures far = rig.features[0];
    // The corner is about 707 px from the centre at (500, 500), outside the radius of 480, so the
    // match using this keypoint is refused. The keypoints were copied with the features, and the
    // rig keeps its own.
    far.keypoints[0].pt = cv::Point2f(0, 0);
    pair.inliers_mask.clear();
    pair.matches.push_back(cv::DMatch(int(far.keypoints.size()), 0, 0)); // index beyond the keypoints
    prepared = prepareMatches(far, rig.features[1], pair, lenses);
    // One match was added with a keypoint index past the end and is dropped, and so is the one
    // moved to the corner: total + 1 - 2.
    QCOMPARE(int(prepared.size()), total - 1);
    QCOMPARE(prepared.front().sourceMatchIndex, 1);
}

void TestFisheyePairOptimizer::pairwiseMaskUpdate()
{
    std::vector<cv::detail::MatchesInfo> pairwise(4);
    // For two images the list is a 2 x 2 table stored by rows, and entry 1 holds the matches from
    // image 0 to image 1.
    pairwise[1].matches.resize(5);
    pairwise[1].H = cv::Mat::eye(3, 3, CV_64F);
    MatchList finals(3);
    // Source index 2 appears twice and must be counted once. Index 9 lies beyond the 5 matches and
    // must be ignored, since writing it would run past the mask.
    finals[0].sourceMatchIndex = 2;
    finals[1].sourceMatchIndex = 2;
    finals[2].sourceMatchIndex = 9;
    updatePairwiseInlierMask(pairwise, finals);
    QCOMPARE(pairwise[1].inliers_mask, std::vector<uchar>({0, 0, 1, 0, 0}));
    QCOMPARE(pairwise[1].num_inliers, 1);
    QCOMPARE(pairwise[1].confidence, 1.0);
    QVERIFY(!pairwise[1].H.empty());

    // With no matches left the mask keeps its length but becomes all zeros, and the confidence
    // drops to 0 so that the pair no longer looks connected.
    updatePairwiseInlierMask(pairwise, {});
    QCOMPARE(pairwise[1].inliers_mask, std::vector<uchar>(5, 0));
    QCOMPARE(pairwise[1].num_inliers, 0);
    QCOMPARE(pairwise[1].confidence, 0.0);
}

void TestFisheyePairOptimizer::roadChoice_data()
{
    QTest::addColumn<double>("separation");
    QTest::addColumn<QByteArray>("disableParallax");
    QTest::addColumn<bool>("parallax");
    // The separation is in metres, and the window from 0.001 to 0.1 includes both ends.
    QTest::newRow("1 mm, window edge") << 0.001 << QByteArray() << true;
    QTest::newRow("100 mm, window edge") << 0.1 << QByteArray() << true;
    QTest::newRow("30 mm, disabled") << 0.03 << QByteArray("1") << false;
    // The text is read as an integer with its base prefix, so 0x10 is 16 and disables the road
    // just as 1 does.
    QTest::newRow("30 mm, disabled by any non-zero integer") << 0.03 << QByteArray("0x10") << false;
    QTest::newRow("30 mm, zero") << 0.03 << QByteArray("0") << true;
    // Text that is not a number does not disable anything; it acts like 0.
    QTest::newRow("30 mm, not a number") << 0.03 << QByteArray("yes") << true;
    QTest::newRow("0.5 mm") << 0.0005 << QByteArray() << false;
    QTest::newRow("20 cm") << 0.2 << QByteArray() << false;
    QTest::newRow("no separation") << -1.0 << QByteArray() << false;
}

void TestFisheyePairOptimizer::roadChoice()
{
    QFETCH(double, separation);
    QFETCH(QByteArray, disableParallax);
    QFETCH(bool, parallax);
    // A null array stands for a variable that is not set. Each row sets or clears it first, so
    // neither the shell nor an earlier row can influence the result.
    if (disableParallax.isNull())
        qunsetenv("KESTRUNE_FISHEYE_DISABLE_PARALLAX");
    else
        qputenv("KESTRUNE_FISHEYE_DISABLE_PARALLAX", disableParallax);
    // A table column cannot conveniently hold an empty optional, so a negative number stands for a
    // missing separation.
    const std::optional<double> value = separation < 0 ? std::nullopt : std::optional<double>(separation);
    QCOMPARE(chooseCalibrationRoad(value) == CalibrationRoad::Parallax, parallax);
    // The environment belongs to the whole process, so the variable is removed before later tests
    // run.
    qunsetenv("KESTRUNE_FISHEYE_DISABLE_PARALLAX");
}

void TestFisheyePairOptimizer::optimizeFailures_data()
{
    QTest::addColumn<QString>("defect");
    QTest::addColumn<bool>("seeded"); // whether calibrated holds the image-scaled lenses
    QTest::newRow("invalid profile") << "invalid profile" << false;
    QTest::newRow("one path") << "one path" << false;
    QTest::newRow("role in no lens") << "unknown role" << false;
    QTest::newRow("image without area") << "empty size" << false;
    // From this row on the failure comes after the lenses have been scaled to the image size, so
    // the result holds the scaled lenses. The rows above fail earlier and return the profile's
    // own.
    QTest::newRow("two pairwise entries") << "two pairwise entries" << true;
    QTest::newRow("one feature set") << "one feature set" << true;
    QTest::newRow("fewer than the required matches") << "few matches" << true;
}

void TestFisheyePairOptimizer::optimizeFailures()
{
    QFETCH(QString, defect);
    QFETCH(bool, seeded);
    const SyntheticFisheyeRig::Rig rig = SyntheticFisheyeRig::make();
    // The profile's lenses are fitted to a larger image, so scaling shows in the result.
    FisheyeProfile profile = rigProfile(rig, {2000, 2000});
    QList<QString> paths = rigPaths();
    QList<QString> roles = rigRoles();
    std::vector<cv::Size> sizes = {{1000, 1000}, {1000, 1000}};
    std::vector<cv::detail::ImageFeatures> features = rig.features;
    std::vector<cv::detail::MatchesInfo> pairwise = rig.pairwise;
    FisheyePairOptimizer optimizer;

    // Each row breaks one input and leaves the others intact. The text must match one of these
    // branches, or optimize would receive good data.
    if (defect == "invalid profile")
        profile.projection = QStringLiteral("pinhole");
    else if (defect == "one path")
        paths.removeLast();
    else if (defect == "unknown role")
        roles[1] = QStringLiteral("sideways");
    else if (defect == "empty size")
        sizes[1] = cv::Size(0, 1000);
    else if (defect == "two pairwise entries")
        pairwise.resize(2);
    else if (defect == "one feature set")
        features.resize(1);
    else if (defect == "few matches")
        optimizer.minRequired = int(pairwise[1].matches.size()) + 1;

    // Copied because optimize receives the list by reference and could overwrite the mask.
    const std::vector<uchar> maskBefore = pairwise.size() > 1 ? pairwise[1].inliers_mask : std::vector<uchar>();
    FisheyeProfile calibrated;
    // On failure the result is still filled in, with the profile's id and both lenses, so a caller
    // can go on with uncalibrated values.
    QVERIFY(!optimizer.optimize(profile, paths, roles, sizes, features, pairwise, calibrated));
    QCOMPARE(calibrated.id, profile.id);
    QCOMPARE(calibrated.lenses.size(), 2);
    const QSize resultSize = calibrated.lenses[0].imageSize;
    QCOMPARE(resultSize, seeded ? QSize(1000, 1000) : QSize(2000, 2000));
    if (seeded) {
        // The image is half the size the profile was made for, so focal length and radius are
        // halved with it.
        QVERIFY(std::abs(calibrated.lenses[0].cameraMatrix.at<double>(0, 0) - rig.lenses[0].fx / 2) < 1.0);
        QVERIFY(std::abs(calibrated.lenses[1].circleRadius - rig.lenses[1].circleRadius / 2) < 1e-9);
    }
    if (pairwise.size() > 1)
        QCOMPARE(pairwise[1].inliers_mask, maskBefore);
}

void TestFisheyePairOptimizer::optimizeLeavesTheCallersProfileAlone()
{
    const SyntheticFisheyeRig::Rig rig = SyntheticFisheyeRig::make();
    const FisheyeProfile profile = rigProfile(rig, {2000, 2000});
    // Copying a cv::Mat shares its pixels, so a plain copy would change along with the original
    // and hide a write. Only clone gives an independent reference.
    const cv::Mat cameraBefore = profile.lenses[0].cameraMatrix.clone();
    const cv::Mat distortionBefore = profile.lenses[1].distortion.clone();
    const cv::Mat rotationBefore = profile.lenses[1].rotation.clone();
    std::vector<cv::detail::MatchesInfo> pairwise = rig.pairwise;
    FisheyeProfile calibrated;
    FisheyePairOptimizer().optimize(profile, rigPaths(), rigRoles(), {{1000, 1000}, {1000, 1000}}, rig.features,
                                    pairwise, calibrated);
    // The infinity norm is the largest single difference, so 0 means that not one element has
    // changed.
    QCOMPARE(cv::norm(profile.lenses[0].cameraMatrix, cameraBefore, cv::NORM_INF), 0.0);
    QCOMPARE(cv::norm(profile.lenses[1].distortion, distortionBefore, cv::NORM_INF), 0.0);
    QCOMPARE(cv::norm(profile.lenses[1].rotation, rotationBefore, cv::NORM_INF), 0.0);
    // Different addresses show that the result has its own matrix; a shared buffer would let a
    // later write to the result change the caller's profile.
    QVERIFY(calibrated.lenses[0].cameraMatrix.data != profile.lenses[0].cameraMatrix.data);
}

void TestFisheyePairOptimizer::rolesDifferingInCaseOnlyAreAccepted()
{
    const SyntheticFisheyeRig::Rig rig = SyntheticFisheyeRig::make();
    const FisheyeProfile profile = rigProfile(rig);
    std::vector<cv::detail::MatchesInfo> pairwise = rig.pairwise;
    FisheyeProfile calibrated;
    const bool completed = FisheyePairOptimizer().optimize(profile, rigPaths(), {QStringLiteral("FRONT"), QStringLiteral("Back")},
                                                           {{1000, 1000}, {1000, 1000}}, rig.features, pairwise, calibrated);
    QVERIFY(completed);
    // The roles were passed as FRONT and Back, but the result keeps the profile's spelling.
    QCOMPARE(calibrated.lenses[0].role, QStringLiteral("front"));
    QCOMPARE(calibrated.lenses[1].imageSize, QSize(1000, 1000));
    // A completed run writes its final matches back into the pair: at least the minimum number of
    // inliers, and a mask with one entry per match.
    QVERIFY(pairwise[1].num_inliers >= FisheyePairOptimizer().minInliers);
    QCOMPARE(pairwise[1].inliers_mask.size(), pairwise[1].matches.size());
}

QTEST_GUILESS_MAIN(TestFisheyePairOptimizer)
#include "tst_fisheyepairoptimizer.moc"
