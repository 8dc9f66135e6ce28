/*
 * Tests the refinement of a two-lens fisheye rig that uses the distance between the lenses, at two
 * levels. The first group of tests builds an ideal back-to-back lens pair by hand, makes rays at
 * chosen angles and calls the refinement's steps directly: azimuth sectors, pre-filter,
 * distribution check, split, residuals and acceptance rule. The second group generates a synthetic
 * rig with noise, runs the complete optimizer on a profile of it and compares the outcome with the
 * rig's known geometry. The tests share no state, so they can run alone or in another order.
 */
#include "fisheyepairoptimizer.h"
#include "fisheyepairoptimizer_p.h"
#include "fisheyerigprofile.h"
#include "syntheticfisheyerig.h"

#include <QTest>

using namespace fisheye_pair_detail;
using Refinement = FisheyePairOptimizer::ParallaxRefinement;

namespace {

// The separation of 0.03 m matches the hand-built pair below. The noise is a parameter because the
// test that expects the seed to be kept needs a much quieter rig than the recovery tests.
SyntheticFisheyeRig::Rig rigWithCentres(double noisePx = 0.25)
{
    SyntheticFisheyeRig::Options options;
    options.lensSeparationMeters = 0.03;
    options.noisePx = noisePx;
    return SyntheticFisheyeRig::make(options);
}

// Back-to-back lenses 30 mm apart on the z axis, for the geometry of the refinement itself.
LensPair backToBackLenses()
{
    LensPair lenses;
    for (LensState &state : lenses) {
        state.fx = state.fy = state.focal = state.initialFx = state.initialFy = state.initialFocal = 300;
        state.cx = state.cy = 500;
        state.lens.circleRadius = 480;
        state.lens.fovDegrees = state.initialFovDegrees = 200;
    }
    // A half turn about y: x and z change sign and y stays, so the matrix is a proper rotation
    // with determinant +1 and lens 1 looks along -z.
    lenses[1].cameraFromPano = cv::Matx33d(-1, 0, 0, 0, 1, 0, 0, 0, -1);
    // The centres lie at +15 mm and -15 mm on z, so the direction from lens 0 to lens 1 is exactly
    // (0, 0, -1), the value baselineFrame expects.
    lenses[0].lens.opticalCenterPosition = cv::Vec3d(0, 0, 0.015);
    lenses[1].lens.opticalCenterPosition = cv::Vec3d(0, 0, -0.015);
    return lenses;
}

// A match whose lens-0 ray has the given azimuth around the baseline and polar angle from lens
// 0's axis, seen identically by lens 1 (scene at infinity).
FisheyePairMatch matchAt(const LensPair &lenses, double azimuthRadians, double polarDeg = 90)
{
    const double polar = polarDeg / kDegreesPerRadian;
    // The baseline points along -z here, so azimuthU = +x and azimuthV = -y.
    FisheyePairMatch match;
    // The y component is negated so that the ray's part along azimuthV, which is -y, becomes
    // +sin(azimuth). The angle measured in the (azimuthU, azimuthV) frame is then the one passed
    // in.
    match.ray0 = cv::Vec3d(std::sin(polar) * std::cos(azimuthRadians), -std::sin(polar) * std::sin(azimuthRadians),
                           std::cos(polar));
    // The transpose of a rotation is its inverse, so this takes the ray from lens 0 back to the
    // panorama frame and on into lens 1. No translation enters, which is what puts the scene at
    // infinity.
    match.ray1 = lenses[1].cameraFromPano * lenses[0].cameraFromPano.t() * match.ray0;
    return match;
}

double sectorCentre(int sector)
{
    // Eight sectors of 45 degrees start at -180: sector 0 is centred at -157.5 degrees and sector
    // 7 at 157.5. Using centres keeps rounding from moving a match into a neighbouring sector.
    return -kPi + (sector + 0.5) * kPi / 4;
}

} // namespace

// Qt Test runs the private slots as tests, and a slot ending in _data fills the table of rows for
// the test of the same name, which then runs once per row.
class TestFisheyeParallaxRefinement : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void baselineFrame();
    void preFilterBoundaries();
    void distributionCheck();
    void splitWeightsAndHeldOutMatches();
    void errorIsFiniteAlongTheBaseline();
    void passAcceptance_data();
    void passAcceptance();
    void parallaxRoadRecoversTheRelativeRotation_data();
    void parallaxRoadRecoversTheRelativeRotation();
    void seedThatFitsIsKept();
};

void TestFisheyeParallaxRefinement::baselineFrame()
{
    const LensPair lenses = backToBackLenses();
    const FisheyePairOptimizer settings;
    const Refinement refinement(lenses, settings);
    QCOMPARE(refinement.baseline, cv::Vec3d(0, 0, -1));
    QCOMPARE(refinement.azimuthU, cv::Vec3d(1, 0, 0));
    QCOMPARE(refinement.azimuthV, cv::Vec3d(0, -1, 0));
    QCOMPARE(refinement.pixelScale, 300.0);
    for (int sector = 0; sector < 8; ++sector)
        QCOMPARE(refinement.azimuthBin(matchAt(lenses, sectorCentre(sector))), sector);
    // An azimuth of exactly pi divides out to (pi + pi) / (pi / 4) = 8, one past the last sector,
    // so the upper end of the range has to fall in sector 7.
    QCOMPARE(refinement.azimuthBin(matchAt(lenses, kPi)), 7);
}

void TestFisheyeParallaxRefinement::preFilterBoundaries()
{
    const LensPair lenses = backToBackLenses();
    const FisheyePairOptimizer settings;
    const Refinement refinement(lenses, settings);
    const cv::Matx33d toLens1 = refinement.seedRelativeRotation;
    auto disagreeing = [&](double degrees) {
        FisheyePairMatch match = matchAt(lenses, 0.3);
        // Turned about an axis perpendicular to the ray, so the rays part by exactly that angle.
        const cv::Vec3d axis = cv::normalize(match.ray0.cross(cv::Vec3d(0, 0, 1)));
        cv::Mat turn;
        cv::Rodrigues(cv::Mat(axis * (degrees / kDegreesPerRadian)), turn);
        match.ray1 = toLens1 * cv::Matx33d(turn) * match.ray0;
        // The index carries the angle in thousandths of a degree, so 19.999 becomes 19999 and a
        // survivor can be recognized after filtering.
        match.sourceMatchIndex = int(degrees * 1000);
        return match;
    };
    // sin(polar) is the distance of the ray from the baseline axis: 0.2 at about 11.54 degrees.
    const double nearAxis = std::asin(0.2) * kDegreesPerRadian;
    // Two pairs straddle two limits. The first pair parts by just under and just over 20 degrees.
    // The second lies at polar angles of about 168.47 and 168.45, where the sine is just below and
    // just above 0.2.
    MatchList matches = {disagreeing(19.999), disagreeing(20.001), matchAt(lenses, 1.0, 180 - nearAxis + 0.01),
                         matchAt(lenses, 1.0, 180 - nearAxis - 0.01)};
    matches[2].sourceMatchIndex = 2;
    matches[3].sourceMatchIndex = 3;
    // The filter edits the list in place and keeps its order, so the survivors are the first and
    // the last of the four.
    refinement.preFilter(matches);
    QCOMPARE(int(matches.size()), 2);
    QCOMPARE(matches[0].sourceMatchIndex, 19999);
    QCOMPARE(matches[1].sourceMatchIndex, 3);
}

void TestFisheyeParallaxRefinement::distributionCheck()
{
    const LensPair lenses = backToBackLenses();
    const FisheyePairOptimizer settings;
    const Refinement refinement(lenses, settings);
    MatchList spread;
    // With 31 matches, sectors 0 to 6 hold four each and sector 7 holds three. The 32nd goes to
    // sector 0 and leaves sector 7 at three, so the total decides here, not an even fill.
    for (int i = 0; i < 31; ++i)
        spread.push_back(matchAt(lenses, sectorCentre(i % 8)));
    QVERIFY(!refinement.hasDistributedMatches(spread));
    spread.push_back(matchAt(lenses, sectorCentre(0)));
    QVERIFY(refinement.hasDistributedMatches(spread));

    MatchList twoSectors;
    // Sectors 1 and 6 get 30 matches each. With the two added in sector 3 the total is 62, well
    // over 32, yet a third sector with only two matches is not enough spread.
    for (int i = 0; i < 60; ++i)
        twoSectors.push_back(matchAt(lenses, sectorCentre(i % 2 ? 1 : 6)));
    twoSectors.push_back(matchAt(lenses, sectorCentre(3)));
    twoSectors.push_back(matchAt(lenses, sectorCentre(3)));
    QVERIFY(!refinement.hasDistributedMatches(twoSectors));
    QVERIFY(!refinement.hasDistributedMatches({}));
}

void TestFisheyeParallaxRefinement::splitWeightsAndHeldOutMatches()
{
    const LensPair lenses = backToBackLenses();
    const FisheyePairOptimizer settings;
    const Refinement refinement(lenses, settings);
    const int counts[4] = {40, 30, 20, 10};
    MatchList matches;
    for (int sector = 0; sector < 4; ++sector) {
        for (int i = 0; i < counts[sector]; ++i)
            matches.push_back(matchAt(lenses, sectorCentre(2 * sector)));
    }
    const Refinement::Split split = refinement.split(matches);
    // A quarter of each sector, rounded up: 40, 30, 20 and 10 matches give 10, 8, 5 and 3. Holding
    // out per sector keeps sparse directions represented in the check.
    const int expectedHeldOut[4] = {10, 8, 5, 3};
    for (int sector = 0; sector < 4; ++sector) {
        const int bin = 2 * sector;
        // The weight evens out the sectors: the squared weights of each sector add up to 100 / 4 =
        // 25. The sector of 40 gets about 0.79 per match and the sector of 10 about 1.58, still
        // below the cap.
        const double weight = std::sqrt(100.0 / (counts[sector] * 4));
        int heldOut = 0;
        for (const FisheyePairMatch &match : split.heldOut) {
            if (refinement.azimuthBin(match) == bin) {
                ++heldOut;
                QCOMPARE(match.sqrtWeight, weight);
            }
        }
        for (const FisheyePairMatch &match : split.train) {
            if (refinement.azimuthBin(match) == bin)
                QCOMPARE(match.sqrtWeight, weight);
        }
        QCOMPARE(heldOut, expectedHeldOut[sector]);
    }
    QCOMPARE(int(split.train.size() + split.heldOut.size()), 100);

    // A sector with a single match holds it out, with its weight capped at 1.8.
    matches.push_back(matchAt(lenses, sectorCentre(7)));
    // Now 101 matches fill five sectors, so the lone match would weigh sqrt(101 / 5), about 4.49,
    // without the cap. It was added last and lies in the highest sector, hence the look at the end
    // of the held-out list.
    const Refinement::Split withSingle = refinement.split(matches);
    QCOMPARE(refinement.azimuthBin(withSingle.heldOut.back()), 7);
    QCOMPARE(withSingle.heldOut.back().sqrtWeight, 1.8);
}

void TestFisheyeParallaxRefinement::errorIsFiniteAlongTheBaseline()
{
    const LensPair lenses = backToBackLenses();
    const FisheyePairOptimizer settings;
    const Refinement refinement(lenses, settings);
    IntrinsicBlock block = initialIntrinsicBlock(lenses);
    // The intrinsics fill the front of the array and the rest stays zero. The error functor takes
    // the two parts as separate pointers, the second starting at kIntrinsicBlockSize.
    Refinement::Parameters parameters{};
    std::copy(block.begin(), block.end(), parameters.begin());

    // Both pixels at their principal points: rays along the baseline, degenerate epipolar planes.
    FisheyePairMatch onAxis;
    onAxis.p0 = cv::Point2f(500, 500);
    onAxis.p1 = cv::Point2f(500, 500);
    QVERIFY(std::isfinite(refinement.matchError(onAxis, parameters)));

    // A match whose lens-0 ray and lens-1 ray lie at the given polar angles from lens 0's axis.
    auto matchWithPolars = [&](double polar0, double polar1) {
        FisheyePairMatch match;
        double u, v;
        // One ray is taken from each of two matches with the same azimuth, so both lie in one
        // plane through the baseline and differ only in their angle to it.
        const cv::Vec3d seen0 = matchAt(lenses, 0.4, polar0).ray0;
        const cv::Vec3d seen1 = matchAt(lenses, 0.4, polar1).ray1;
        const double ray0[3] = {seen0[0], seen0[1], seen0[2]};
        projectRay(ray0, 300.0, 300.0, 500.0, 500.0, 0.0, 0.0, 0.0, 0.0, 0.0, u, v);
        match.p0 = cv::Point2f(float(u), float(v));
        const double ray1[3] = {seen1[0], seen1[1], seen1[2]};
        projectRay(ray1, 300.0, 300.0, 500.0, 500.0, 0.0, 0.0, 0.0, 0.0, 0.0, u, v);
        match.p1 = cv::Point2f(float(u), float(v));
        return match;
    };
    // Lens 1 sees the point closer to the baseline than lens 0 does: negative parallax.
    double residuals[3];
    // Lens 1 sits further along the baseline, so a real point must appear at a larger angle from
    // the baseline direction there than from lens 0. Here the angles are 85 degrees for lens 0 and
    // 80 for lens 1, so the rays diverge.
    refinement.makeError(matchWithPolars(95, 100))(parameters.data(), parameters.data() + kIntrinsicBlockSize,
                                                   residuals);
    QVERIFY(std::abs(residuals[0]) < 1e-3 && std::abs(residuals[1]) < 1e-3); // one epipolar plane
    // The baseline components of the two rays are cos(85) and cos(80) degrees.
    const double expected = 300 * (std::cos(80 / kDegreesPerRadian) - std::cos(85 / kDegreesPerRadian));
    QVERIFY2(std::abs(residuals[2] - expected) < 0.01, qPrintable(QString::number(residuals[2])));

    // The opposite order is positive parallax, which costs nothing.
    refinement.makeError(matchWithPolars(100, 95))(parameters.data(), parameters.data() + kIntrinsicBlockSize,
                                                   residuals);
    // QCOMPARE on doubles is relative, so against 0.0 it accepts nothing but an exact zero: the
    // penalty is one-sided, not merely small.
    QCOMPARE(residuals[2], 0.0);
}

void TestFisheyeParallaxRefinement::passAcceptance_data()
{
    QTest::addColumn<double>("cost");
    QTest::addColumn<double>("p90");
    QTest::addColumn<int>("sectorCount");
    QTest::addColumn<double>("sectorP90");
    QTest::addColumn<bool>("improves");
    // Reference: cost 1, overall p90 1, sector 2 p90 1.
    QTest::newRow("clear gain") << 0.5 << 0.8 << 5 << 0.9 << true;
    // The limit itself is refused: the cost must fall strictly below 98 % of the reference. The
    // p90 limit in the next row, 1.1 * 1 + 0.25 = 1.35, is still accepted.
    QTest::newRow("cost exactly 98 %") << 0.98 << 0.8 << 5 << 0.9 << false;
    QTest::newRow("p90 exactly at 1.1 x reference + 0.25") << 0.5 << 1.35 << 5 << 0.9 << true;
    QTest::newRow("p90 beyond it") << 0.5 << 1.36 << 5 << 0.9 << false;
    // The sector limit is 1.1 * 1 + 0.5 = 1.6, so 1.61 fails with three values. The next row has a
    // far worse 9.0 but only two values, too few for its p90 to count.
    QTest::newRow("sector p90 beyond 1.1 x reference + 0.5") << 0.5 << 0.8 << 3 << 1.61 << false;
    QTest::newRow("sector with two values is not compared") << 0.5 << 0.8 << 2 << 9.0 << true;
}

void TestFisheyeParallaxRefinement::passAcceptance()
{
    QFETCH(double, cost);
    QFETCH(double, p90);
    QFETCH(int, sectorCount);
    QFETCH(double, sectorP90);
    QFETCH(bool, improves);
    Refinement::Evaluation reference;
    reference.valid = true;
    reference.meanCauchyCost = 1;
    reference.overall = {100, 0.5, 1, 3};
    reference.azimuthBins[2] = {10, 0.5, 1, 2};
    // Starting from a copy keeps the other sectors equal to the reference, so only the row's
    // values can decide the outcome.
    Refinement::Evaluation candidate = reference;
    candidate.meanCauchyCost = cost;
    candidate.overall.p90 = p90;
    candidate.azimuthBins[2] = {sectorCount, 0.5, sectorP90, sectorP90};
    QCOMPARE(Refinement::improves(candidate, reference), improves);
    // Validity comes before the numbers: an invalid candidate loses even in the rows whose figures
    // are a gain.
    candidate.valid = false;
    QVERIFY(!Refinement::improves(candidate, reference));
}

void TestFisheyeParallaxRefinement::parallaxRoadRecoversTheRelativeRotation_data()
{
    QTest::addColumn<cv::Vec3d>("perturbationDeg");
    QTest::addColumn<double>("maxErrorDeg");
    // The epipolar constraint of an axial baseline pins the roll about it tightly; tilts
    // across it show only in the matches off the lenses' equator.
    QTest::newRow("roll about the baseline") << cv::Vec3d(0, 0, 0.6) << 0.05;
    QTest::newRow("tilt and roll") << cv::Vec3d(0.3, -0.4, 0.5) << 0.3;
}

void TestFisheyeParallaxRefinement::parallaxRoadRecoversTheRelativeRotation()
{
    QFETCH(cv::Vec3d, perturbationDeg);
    QFETCH(double, maxErrorDeg);
    const SyntheticFisheyeRig::Rig rig = rigWithCentres();
    FisheyeProfile profile = rigProfile(rig);
    QVERIFY(profile.lensSeparationMeters().has_value());
    perturbLensRotation(profile, 1, perturbationDeg);
    // The truth comes from the rig, not from the profile, so the perturbation just applied does
    // not reach it.
    const cv::Matx33d truth = SyntheticFisheyeRig::relativeRotation(rig);
    const double startError = rotationErrorDeg(relativeRotationOf(profile), truth);

    const RigRun run = optimizeRig(rig, profile);
    QVERIFY(run.result);
    const double error = rotationErrorDeg(relativeRotationOf(run.calibrated), truth);
    // The relative bound makes a run that hands back the perturbed start fail, whatever absolute
    // limit the row sets.
    QVERIFY2(error < maxErrorDeg && error < 0.5 * startError,
             qPrintable(QStringLiteral("%1 -> %2").arg(startError).arg(error)));
    // The intrinsics must stay near the rig's, which shows that the rotation error was corrected
    // and not absorbed by a shifted focal length or principal point.
    for (int lens = 0; lens < 2; ++lens) {
        const cv::Mat &k = run.calibrated.lenses[lens].cameraMatrix;
        QVERIFY(std::abs(k.at<double>(0, 0) - rig.lenses[size_t(lens)].fx) < 0.3);
        QVERIFY(std::abs(k.at<double>(0, 2) - rig.lenses[size_t(lens)].cx) < 0.5);
        QVERIFY(std::abs(k.at<double>(1, 2) - rig.lenses[size_t(lens)].cy) < 0.5);
    }
    // The mask holds the supporting matches, and none of the injected outliers.
    const cv::detail::MatchesInfo &pair = run.pairwise[1];
    QVERIFY(pair.num_inliers >= int(0.7 * pair.matches.size()));
    for (size_t i = 0; i < rig.isOutlier.size(); ++i) {
        if (rig.isOutlier[i])
            QCOMPARE(int(pair.inliers_mask[i]), 0);
    }
}

void TestFisheyeParallaxRefinement::seedThatFitsIsKept()
{
    const SyntheticFisheyeRig::Rig rig = rigWithCentres(0.05);
    const FisheyeProfile profile = rigProfile(rig);
    const RigRun run = optimizeRig(rig, profile);
    // A false result here means that the optimizer offers nothing better than the unperturbed
    // profile, which the checks below require to come back as it went in.
    QVERIFY(!run.result);
    // The seeded lenses stay in the result and the mask is untouched.
    for (int lens = 0; lens < 2; ++lens) {
        // The largest absolute difference must be exactly zero, so even a tiny adjustment of a
        // matrix element would show.
        QCOMPARE(cv::norm(run.calibrated.lenses[lens].cameraMatrix, profile.lenses[lens].cameraMatrix, cv::NORM_INF),
                 0.0);
        QCOMPARE(cv::norm(run.calibrated.lenses[lens].rotation, profile.lenses[lens].rotation, cv::NORM_INF), 0.0);
    }
    QVERIFY(run.pairwise[1].inliers_mask == rig.pairwise[1].inliers_mask);
    QCOMPARE(run.pairwise[1].num_inliers, rig.pairwise[1].num_inliers);
}

// Provides a main function with a QCoreApplication, so no display is needed. The moc output is
// included below because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestFisheyeParallaxRefinement)
#include "tst_fisheyeparallaxrefinement.moc"
