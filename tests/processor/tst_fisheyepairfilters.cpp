/*
 * Checks how gross mismatches are dropped, both before optimisation and from the residuals of an
 * evaluated candidate. The end-to-end tests build a rig without outliers, turn chosen matches by a
 * known angle and compare the surviving source indices with the expected ones. Table tests pin the
 * arithmetic underneath: random index draws, thresholds, removal caps and the limit that was
 * binding. A displaced match gets its ray recomputed at once, because pixel and ray have to agree
 * before the filter reads them. The expected figures rest on the default optimizer settings, so a
 * changed default means working the rows out again.
 */
#include "fisheyepairoptimizer_p.h"
#include "fisheyerigprofile.h"
#include "syntheticfisheyerig.h"

#include <QTest>

#include <numeric>

using namespace fisheye_pair_detail;

namespace {

SyntheticFisheyeRig::Rig cleanRig(int matchCount)
{
    SyntheticFisheyeRig::Options options;
    options.matchCount = matchCount;
    // With no outliers of its own, the rig's gross errors are exactly the ones a test injects, so
    // removal counts can be compared exactly.
    options.outlierFraction = 0;
    return SyntheticFisheyeRig::make(options);
}

// Moves a match's image-1 point so that its ray turns by about the given angle about lens 1's axis.
void displaceAlongTheCircle(FisheyePairMatch &match, const LensPair &lenses, double degrees)
{
    // A turn about the z axis keeps the ray's angle to the axis, so the pixel slides round the
    // centre and stays about as far out as before. The ray itself turns by the full angle at 90
    // degrees off axis and by less nearer to it, about half at 30 degrees.
    const cv::Vec3d turned = SyntheticFisheyeRig::rotationFromDegrees({0, 0, degrees}) * match.ray1;
    const double ray[3] = {turned[0], turned[1], turned[2]};
    const LensState &lens = lenses[1];
    double u, v;
    projectRay(ray, lens.fx, lens.fy, lens.cx, lens.cy, lens.skew, lens.k1, lens.k2, lens.k3, lens.k4, u, v);
    match.p1 = cv::Point2f(float(u), float(v));
    // The pixel was rounded to float, so the ray is computed again from the stored pixel to keep
    // the two consistent. QVERIFY returns from this helper alone; the calling test carries on but
    // is marked as failed.
    QVERIFY(unprojectPixel(lens, match.p1.x, match.p1.y, match.ray1));
}

// Keeps the list order, so comparing two results checks both which matches survived and that they
// were not reordered.
std::vector<int> sourceIndices(const MatchList &matches)
{
    std::vector<int> indices;
    for (const FisheyePairMatch &match : matches)
        indices.push_back(match.sourceMatchIndex);
    return indices;
}

} // namespace

class TestFisheyePairFilters : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void indexDrawIsReproducible();
    void rotationFitRecoversTheRig();
    void robustThresholds_data();
    void robustThresholds();
    void filterRemovalCap_data();
    void filterRemovalCap();
    void filterRemovesIsolatedGrossOutliers();
    void filterSkipsAModelFarFromTheProfile();
    void filterProtectsTheLastMatchesOfASector();
    void filterLeavesSmallInputsAlone();
    void trimLimits_data();
    void trimLimits();
    void trimDropsTheInjectedOutliers();
    void trimKeepsTooFewMatches();
};

void TestFisheyePairFilters::indexDrawIsReproducible()
{
    // The low 3 bits of the first MT19937 outputs (seed 5489) are 4 6 6 1 4 7 5 1 2 3 3 5 4 2 7 0;
    // 5, 6 and 7 are redrawn.
    std::mt19937 generator(5489u);
    QVector<int> draws;
    // Values up to 4 need 3 bits, so about three in eight outputs are thrown away: these 10 draws
    // use up 16 generator outputs. Taking a remainder instead would favour the low values.
    for (int i = 0; i < 10; ++i)
        draws << drawUniformIndex(generator, 5);
    // The C++ standard fixes the output sequence of std::mt19937 but not how
    // std::uniform_int_distribution maps it. Exact values can be expected here because the mapping
    // is spelled out in the draw itself.
    QCOMPARE(draws, (QVector<int>{4, 1, 4, 1, 2, 3, 3, 4, 2, 0}));

    std::mt19937 single(5489u);
    QCOMPARE(drawUniformIndex(single, 1), 0);
    // A power of two uses every value its bits can hold: 3499211612 & 0xff.
    std::mt19937 bytes(5489u);
    // The 8 bits cover exactly 0 to 255, so the first output is accepted without a redraw and its
    // low byte is 92.
    QCOMPARE(drawUniformIndex(bytes, 256), int(3499211612u & 0xffu));
}

void TestFisheyePairFilters::rotationFitRecoversTheRig()
{
    const SyntheticFisheyeRig::Rig rig = cleanRig(100);
    const LensPair lenses = rigLensPair(rig);
    const MatchList matches = preparedRigMatches(rig, lenses);
    cv::Matx33d rotation;
    // Two matches are refused and three are accepted, which makes three the smallest sample for a
    // fit.
    QVERIFY(!fitRotationFromMatches(matches, {0, 1}, rotation));
    QVERIFY(fitRotationFromMatches(matches, {0, 1, 2}, rotation));
    std::vector<int> all(matches.size());
    std::iota(all.begin(), all.end(), 0);
    QVERIFY(fitRotationFromMatches(matches, all, rotation));
    const cv::Matx33d truth = SyntheticFisheyeRig::relativeRotation(rig);
    // The trace of a rotation is 1 + 2 cos(angle), which gives the angle between the fit and the
    // truth. The clamp is needed because rounding can push the cosine just past 1, and acos would
    // then return NaN.
    const double error = std::acos(std::clamp((cv::trace(rotation * truth.t()) - 1) / 2, -1.0, 1.0)) * kDegreesPerRadian;
    QVERIFY2(error < 0.01, qPrintable(QString::number(error)));
    // A determinant of +1 rules out a reflection, which can fit point pairs closely without being
    // a rotation.
    QVERIFY(std::abs(cv::determinant(rotation) - 1) < 1e-9);
}

void TestFisheyePairFilters::robustThresholds_data()
{
    QTest::addColumn<QVector<double>>("values");
    QTest::addColumn<double>("lo");
    QTest::addColumn<double>("hi");
    QTest::addColumn<double>("filterThreshold");
    QTest::addColumn<double>("trimThreshold");
    const double nan = std::nan("");
    // Infinity is dropped like NaN. With nothing left to measure, both functions fall back to the
    // upper limit.
    QTest::newRow("no finite value") << QVector<double>{nan, qInf()} << 1.0 << 2.0 << 2.0 << 2.0;
    // NaN dropped; median 1.05, MAD 0.1: filter 1.05 + 0.88956, trim 1.05 + 0.44478.
    QTest::newRow("spread inside the limits") << QVector<double>{0.9, 1.0, 1.1, nan, 50} << 0.5 << 3.0 << 1.93956
                                              << 1.49478;
    // The median is 0.1 and the spread 0, so the raw threshold of 0.1 is raised to the floor of
    // 0.75.
    QTest::newRow("below the floor") << QVector<double>{0.1, 0.1, 0.1} << 0.75 << 2.0 << 0.75 << 0.75;
    // Median 20 and MAD 10 put both raw thresholds far above the limit, so both are cut to 2. In
    // the row on spread, the added 0.88956 is 6 x 1.4826 x 0.1 and 0.44478 is 3 x 1.4826 x 0.1:
    // the trim is the stricter of the two.
    QTest::newRow("above the cap") << QVector<double>{10, 20, 30} << 0.75 << 2.0 << 2.0 << 2.0;
    // The trim's upper limit is max(cap, floor), the filter keeps lo below and hi above.
    QTest::newRow("floor above the cap") << QVector<double>{1.0, 1.0, 1.0} << 2.0 << 1.5 << 2.0 << 2.0;
}

void TestFisheyePairFilters::robustThresholds()
{
    QFETCH(QVector<double>, values);
    QFETCH(double, lo);
    QFETCH(double, hi);
    QFETCH(double, filterThreshold);
    QFETCH(double, trimThreshold);
    const std::vector<double> list(values.begin(), values.end());
    QVERIFY(qFuzzyCompare(robustThreshold(list, lo, hi), filterThreshold));
    QVERIFY(qFuzzyCompare(adaptiveOutlierThreshold(list, lo, hi), trimThreshold));
}

void TestFisheyePairFilters::filterRemovalCap_data()
{
    QTest::addColumn<int>("input");
    QTest::addColumn<int>("candidates");
    QTest::addColumn<int>("cap");
    // The cap is the smallest of several limits. At 1000 matches it stays at 5 whether there are 8
    // candidates or 30, and at 26 matches it is 1 although the match floor would let two go.
    QTest::newRow("16 matches, below the match floor") << 16 << 1 << 0;
    QTest::newRow("50 matches") << 50 << 1 << 1;
    QTest::newRow("250 matches") << 250 << 3 << 3;
    QTest::newRow("1000 matches") << 1000 << 8 << 5;
    QTest::newRow("26 matches, two above the floor") << 26 << 4 << 1;
    QTest::newRow("300 matches, 10 candidates") << 300 << 10 << 3;
    // One candidate more than the row above turns a cap of 3 into 0: with too many disagreeing
    // matches nothing at all is removed. At 1000 matches the same switch happens between 30 and
    // 31.
    QTest::newRow("300 matches, 11 candidates: broad disagreement") << 300 << 11 << 0;
    QTest::newRow("1000 matches, 30 candidates") << 1000 << 30 << 5;
    QTest::newRow("1000 matches, 31 candidates") << 1000 << 31 << 0;
}

void TestFisheyePairFilters::filterRemovalCap()
{
    QFETCH(int, input);
    QFETCH(int, candidates);
    QFETCH(int, cap);
    QCOMPARE(preFilterRemovalCap(input, candidates, FisheyePairOptimizer()), cap);
}

void TestFisheyePairFilters::filterRemovesIsolatedGrossOutliers()
{
    const SyntheticFisheyeRig::Rig rig = cleanRig(400);
    const LensPair lenses = rigLensPair(rig);
    MatchList matches = preparedRigMatches(rig, lenses);
    for (int index : {17, 123, 301})
        displaceAlongTheCircle(matches[size_t(index)], lenses, 2.6);
    const cv::Matx33d profile = SyntheticFisheyeRig::relativeRotation(rig);

    const PreOptimizationFilterResult result = preOptimizationFilter(matches, lenses, profile, FisheyePairOptimizer());
    QCOMPARE(result.input, 400);
    QCOMPARE(result.removed, 3);
    QCOMPARE(result.protectedByLongitudeBin, 0);
    QVERIFY(result.ransacInliers >= 397);
    QVERIFY(result.provisionalRotationDeltaDeg < 0.05);
    std::vector<int> expected(400);
    std::iota(expected.begin(), expected.end(), 0);
    // Positions equal values in this list, and erasing from the highest index down keeps that true
    // for the ones still to go. Erasing 17 first would move 123 to position 122.
    for (int index : {301, 123, 17})
        expected.erase(expected.begin() + index);
    QCOMPARE(sourceIndices(result.matches), expected);

    // The same input must give the same result again. Random state carried over from one call to
    // the next would show up here as a different inlier count or rotation.
    const PreOptimizationFilterResult again = preOptimizationFilter(matches, lenses, profile, FisheyePairOptimizer());
    QCOMPARE(again.ransacInliers, result.ransacInliers);
    QCOMPARE(again.provisionalRotationDeltaDeg, result.provisionalRotationDeltaDeg);
    QCOMPARE(sourceIndices(again.matches), expected);
}

void TestFisheyePairFilters::filterSkipsAModelFarFromTheProfile()
{
    const SyntheticFisheyeRig::Rig rig = cleanRig(200);
    const LensPair lenses = rigLensPair(rig);
    MatchList matches = preparedRigMatches(rig, lenses);
    // Gives the filter something it would otherwise remove; without it, a removal count of 0 below
    // would prove nothing.
    displaceAlongTheCircle(matches[5], lenses, 5);
    // The profile is 3.2 degrees off the rotation the matches agree on. The fitted model follows
    // the matches, so the reported difference is close to 3.2, and the filter then leaves the list
    // as it was.
    const cv::Matx33d offProfile = SyntheticFisheyeRig::rotationFromDegrees({0, 3.2, 0}) * SyntheticFisheyeRig::relativeRotation(rig);

    const PreOptimizationFilterResult result =
        preOptimizationFilter(matches, lenses, offProfile, FisheyePairOptimizer());
    QVERIFY(std::abs(result.provisionalRotationDeltaDeg - 3.2) < 0.05);
    QCOMPARE(result.removed, 0);
    QCOMPARE(sourceIndices(result.matches), sourceIndices(matches));
}

void TestFisheyePairFilters::filterProtectsTheLastMatchesOfASector()
{
    const SyntheticFisheyeRig::Rig rig = cleanRig(400);
    const LensPair lenses = rigLensPair(rig);
    const MatchList prepared = preparedRigMatches(rig, lenses);
    // Keep only two matches of sector 0 and make both gross outliers.
    MatchList matches;
    std::vector<int> sectorZero;
    for (const FisheyePairMatch &match : prepared) {
        if (longitudeBin(match, lenses) == 0) {
            if (sectorZero.size() == 2)
                continue;
            // Records the position in the new list, taken just before the match is appended there.
            // Positions in the prepared list would differ as soon as one match has been skipped.
            sectorZero.push_back(int(matches.size()));
        }
        matches.push_back(match);
    }
    // Guards the set-up: with fewer than two matches in this sector the checks below would test
    // something else.
    QCOMPARE(int(sectorZero.size()), 2);
    for (int index : sectorZero)
        displaceAlongTheCircle(matches[size_t(index)], lenses, 2.6);

    const PreOptimizationFilterResult result =
        preOptimizationFilter(matches, lenses, SyntheticFisheyeRig::relativeRotation(rig), FisheyePairOptimizer());
    // Both displaced matches are recognised as candidates, but removing them would empty their
    // sector, so both are counted as protected and kept.
    QCOMPARE(result.candidates, 2);
    QCOMPARE(result.removed, 0);
    QCOMPARE(result.protectedByLongitudeBin, 2);
    QCOMPARE(result.longitudeCountsAfter, result.longitudeCountsBefore);
    QCOMPARE(result.matches.size(), matches.size());
}

void TestFisheyePairFilters::filterLeavesSmallInputsAlone()
{
    const SyntheticFisheyeRig::Rig rig = cleanRig(15);
    const LensPair lenses = rigLensPair(rig);
    const MatchList matches = preparedRigMatches(rig, lenses);
    const PreOptimizationFilterResult result =
        preOptimizationFilter(matches, lenses, SyntheticFisheyeRig::relativeRotation(rig), FisheyePairOptimizer());
    QCOMPARE(result.input, 15);
    // Fifteen clean matches would give a fitted model plenty of inliers, so a count of 0 shows
    // that the input was returned before a fit.
    QCOMPARE(result.ransacInliers, 0);
    QCOMPARE(result.matches.size(), matches.size());
}

void TestFisheyePairFilters::trimLimits_data()
{
    QTest::addColumn<int>("input");
    QTest::addColumn<int>("candidates");
    QTest::addColumn<int>("removeCount");
    QTest::addColumn<QString>("limitedBy");
    QTest::newRow("24 matches: nothing above the floor") << 24 << 3 << 0 << "required-match-floor";
    // One match lies above the floor of 24, and three percent of 25 is 0.75, which still allows
    // one. Both limits end at 1, so both are named, separated by a comma.
    QTest::newRow("25 matches") << 25 << 3 << 1 << "required-match-floor,fraction";
    QTest::newRow("200 matches, 10 candidates") << 200 << 10 << 6 << "fraction";
    // Three percent would allow 30, but the fixed count of 20 is smaller and is the one reported.
    // At 200 matches the fraction gives 6 and decides.
    QTest::newRow("1000 matches, 40 candidates") << 1000 << 40 << 20 << "fixed-count";
    QTest::newRow("30 matches, 3 candidates") << 30 << 3 << 1 << "fraction";
    QTest::newRow("every candidate fits the caps") << 300 << 4 << 4 << "none";
    QTest::newRow("no candidate") << 300 << 0 << 0 << "none";
}

void TestFisheyePairFilters::trimLimits()
{
    QFETCH(int, input);
    QFETCH(int, candidates);
    QFETCH(int, removeCount);
    QFETCH(QString, limitedBy);
    const TrimLimits limits = computeTrimLimits(input, candidates, FisheyePairOptimizer());
    QCOMPARE(limits.removeCount, removeCount);
    QCOMPARE(limits.limitedBy.join(QLatin1Char(',')), limitedBy);
}

void TestFisheyePairFilters::trimDropsTheInjectedOutliers()
{
    const SyntheticFisheyeRig::Rig rig = cleanRig(300);
    const LensPair lenses = rigLensPair(rig);
    MatchList matches = preparedRigMatches(rig, lenses);
    const std::vector<int> outliers = {3, 77, 150, 151, 299};
    for (int index : outliers)
        displaceAlongTheCircle(matches[size_t(index)], lenses, 6);
    const IntrinsicBlock block = initialIntrinsicBlock(lenses);
    const RotationBlock rotation = initialRotationBlock(lenses);
    const FisheyePairOptimizer settings;
    // Evaluated after the displacement and on the same list that the trim receives, because the
    // trim works from these residuals and they have to belong to its matches.
    const CandidateEvaluation evaluation = evaluateCandidate(matches, lenses, block, rotation, settings);

    const ResidualTrimResult result =
        trimResidualOutliers(QStringLiteral("post-intrinsics"), matches, lenses, block, rotation, evaluation, settings);
    QCOMPARE(result.input, 300);
    QCOMPARE(result.removed, 5);
    std::vector<int> expected;
    for (int i = 0; i < 300; ++i) {
        if (std::find(outliers.begin(), outliers.end(), i) == outliers.end())
            expected.push_back(i);
    }
    QCOMPARE(sourceIndices(result.matches), expected);
    QCOMPARE(result.angularThresholdDeg, 1.25); // the clean residuals sit far below the floors
    QCOMPARE(result.pixelThresholdPx, 64.0);
    QCOMPARE(result.hardPixelThresholdPx, 96.0);
    QCOMPARE(result.removedAngularDeg.count, 5);
    // A turn of 6 degrees about the lens axis moves a ray by somewhat less when it is not at 90
    // degrees to that axis, hence the limit of 5.
    QVERIFY(result.removedAngularDeg.median > 5);
}

void TestFisheyePairFilters::trimKeepsTooFewMatches()
{
    const SyntheticFisheyeRig::Rig rig = cleanRig(24);
    const LensPair lenses = rigLensPair(rig);
    MatchList matches = preparedRigMatches(rig, lenses);
    // One obvious outlier in a list of 24, which is exactly the match floor. It has to stay, since
    // removing it would leave too few matches.
    displaceAlongTheCircle(matches[0], lenses, 6);
    const IntrinsicBlock block = initialIntrinsicBlock(lenses);
    const RotationBlock rotation = initialRotationBlock(lenses);
    const FisheyePairOptimizer settings;
    const ResidualTrimResult result =
        trimResidualOutliers(QStringLiteral("final-mask"), matches, lenses, block, rotation,
                             evaluateCandidate(matches, lenses, block, rotation, settings), settings);
    QCOMPARE(result.removed, 0);
    QCOMPARE(sourceIndices(result.matches), sourceIndices(matches));
}

QTEST_GUILESS_MAIN(TestFisheyePairFilters)
#include "tst_fisheyepairfilters.moc"
