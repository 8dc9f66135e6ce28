/*
 * Qt Test cases for the stages of the fisheye pair optimizer, from the small planning helpers up
 * to whole refinement stages. The first half is table-driven: each _data slot fills rows that its
 * partner fetches, and the gate tests judge hand-made statistics from evaluationWith() instead of
 * a real solve. The second half builds a synthetic rig, derives a profile from it, perturbs the
 * profile or the seed, and lets the solver or a stage work on prepared matches. Those tests share
 * a StageFixture whose context holds the reference state, the current state and the working
 * matches. They call start() with the matches before a stage runs, then check what the stage
 * adopted or left alone.
 */
#include "fisheyepairoptimizer_p.h"
#include "fisheyerigprofile.h"
#include "fisheyestagefixture.h"
#include "syntheticfisheyerig.h"

#include <QTest>

#include <cstring>

using namespace fisheye_pair_detail;

// Lets the flags travel through QVariant, which addColumn() and QFETCH need for a custom type. The
// macro has to stand at global scope, so it cannot move into the anonymous namespace below.
Q_DECLARE_METATYPE(IntrinsicStageFlags)

namespace {

// An evaluation with the statistics the gates read; every seam metric has its own population.
struct Figures
{
    // These defaults double as the baseline: evaluationWith({}) is what the gate tables mean by
    // pixel p90 2 and pixel max 10. Changing one shifts the thresholds that the rows below are
    // built around.
    double pixelP90 = 2;
    double pixelMax = 10;
    double median = 0.2;
    double angularP90 = 0.5;
    double angularMax = 1.0;
    double sideMedian = 0.3;
    double sideP90 = 0.6;
    double edgeMedian = 0.3;
    double edgeP90 = 0.6;
    double thetaP90 = 0.4;
    int inliers = 100;
};

// Turns the few figures a row varies into a full evaluation. The four-number lists run population,
// median, p90, max. Values that no row varies are fixed here, so two evaluations differ only by
// their Figures. The populations are non-zero because a metric without samples is treated
// differently, as pixelGate() shows for the pixel errors.
CandidateEvaluation evaluationWith(const Figures &f)
{
    CandidateEvaluation e;
    e.valid = true;
    e.inliers = f.inliers;
    e.pixelPx = {100, f.pixelP90 / 2, f.pixelP90, f.pixelMax};
    e.angularDeg = {100, f.median, f.angularP90, f.angularMax};
    e.medianAngularErrorDeg = f.median;
    e.equirectDeg = {100, 0.3, 0.6, 1.0};
    e.equirectLon.count = 100;
    e.equirectLon.worstMedian2D = f.sideMedian;
    e.equirectLon.worstP90_2D = f.sideP90;
    e.edge.count = 20;
    e.edge.distance2D = {20, f.edgeMedian, f.edgeP90, 1.0};
    e.thetaSumResidualAbsDeg = {100, 0.1, f.thetaP90, 1.0};
    return e;
}

// The seam metrics all a little better, each by less than its escape margin.
Figures slightlyBetterSeams(Figures f)
{
    // A step of 0.05 turns a side p90 of 0.6 into 0.55. That is a gain, but well under the 0.18
    // margin which pixelGate() clears with a step of 0.2, so the seams alone cannot excuse a large
    // pixel regression.
    f.sideMedian -= 0.05;
    f.sideP90 -= 0.05;
    f.edgeMedian -= 0.05;
    f.edgeP90 -= 0.05;
    f.thetaP90 -= 0.05;
    return f;
}

// A stage context under the default settings with a reference median of 0.2 and the default
// figures as baseline, as the gate tables start from.
struct GateContext
{
    GateContext() : context(lenses, settings)
    {
        context.referenceMedian = 0.2;
        context.baselineEvaluation = evaluationWith({});
    }

    // The order of these members matters: the context is constructed from the lenses and the
    // settings, and members are initialised in declaration order, so both must be declared before
    // it.
    const FisheyePairOptimizer settings;
    const LensPair lenses;
    StageContext context;
};

// Positional order is shared focal, focal offsets, distortion, principal point; the four booleans
// are easy to swap at a call.
IntrinsicStageFlags flagsOf(bool f, bool fxy, bool distortion, bool pp)
{
    IntrinsicStageFlags flags;
    flags.refineF = f;
    flags.refineFxy = fxy;
    flags.refineDistortion = distortion;
    flags.refinePP = pp;
    return flags;
}

// Cuts the status word out of a formatted proximity text: the 7 skips "status=", and the word runs
// up to the next closing brace. From "lens0k2{... status=hit}" it returns "hit". This relies on
// the status being the last entry inside the braces.
QString statusOf(const QString &text)
{
    const int start = text.indexOf(QLatin1String("status=")) + 7;
    return text.mid(start, text.indexOf(QLatin1Char('}'), start) - start);
}

} // namespace

class TestFisheyePairStages : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test pairs a slot with the one of the same name plus _data and runs it once per row, so
    // both names must change together.
    void boundProximity_data();
    void boundProximity();
    void sharedFocalPlan_data();
    void sharedFocalPlan();
    void intrinsicBoundsFollowTheSettings();
    void intrinsicSolveMovesOnlyTheFlaggedGroup_data();
    void intrinsicSolveMovesOnlyTheFlaggedGroup();
    void seedOutsideTheBoundsIsMovedOntoThem();
    void pixelGate_data();
    void pixelGate();
    void angularGate_data();
    void angularGate();
    void intrinsicVerdicts_data();
    void intrinsicVerdicts();
    void rotationVerdicts_data();
    void rotationVerdicts();
    void rotationStageRecoversAOneDegreeError();
    void rotationStageKeepsTheStateWhenTheCandidateIsWorse();
    void intrinsicStageAdoptsABetterFocal();
    void intrinsicStageRejectsAShapeBeyondItsLimits();
};

void TestFisheyePairStages::boundProximity_data()
{
    QTest::addColumn<double>("value");
    QTest::addColumn<double>("lower");
    QTest::addColumn<double>("upper");
    QTest::addColumn<QString>("status");
    QTest::addColumn<bool>("near");
    // The interval is 0.05 wide on either side of its centre 0, so 0.046 uses 0.046 / 0.05 = 0.92
    // of it and leaves 0.05 - 0.046 = 0.004 to the nearest bound.
    QTest::newRow("k2 at 92 % of its range") << 0.046 << -0.05 << 0.05 << "near" << true;
    QTest::newRow("centre") << 0.0 << -0.05 << 0.05 << "inside" << false;
    QTest::newRow("principal point 20 px out") << 520.0 << 480.0 << 520.0 << "hit" << true;
    // A value past its bound still counts as near, so a caller that looks only at the flag notices
    // it as well.
    QTest::newRow("beyond the upper bound") << 0.06 << -0.05 << 0.05 << "outside" << true;
    // Lower and upper coincide, so there is no half-width to divide by; the value still has to be
    // reported as a hit.
    QTest::newRow("empty interval, on it") << 3.0 << 3.0 << 3.0 << "hit" << true;
    // NaN compares false everywhere, so it falls through to "inside".
    QTest::newRow("not a number") << std::nan("") << -1.0 << 1.0 << "inside" << false;
}

void TestFisheyePairStages::boundProximity()
{
    QFETCH(double, value);
    QFETCH(double, lower);
    QFETCH(double, upper);
    QFETCH(QString, status);
    QFETCH(bool, near);
    const BoundProximity proximity = formatBoundProximity(QStringLiteral("lens0k2"), value, lower, upper);
    QCOMPARE(statusOf(proximity.text), status);
    QCOMPARE(proximity.near, near);
    QVERIFY(proximity.text.startsWith(QLatin1String("lens0k2{value=")));
    // The tag is wrapped in a QByteArray so that the characters are compared, not two pointers.
    // Renaming the row without changing this string would silently skip the check.
    if (QTest::currentDataTag() == QByteArray("k2 at 92 % of its range"))
        QVERIFY2(proximity.text.contains(QLatin1String("fractionUsed=0.92 nearestMargin=0.004")),
                 qPrintable(proximity.text));
    if (QTest::currentDataTag() == QByteArray("empty interval, on it"))
        QVERIFY(proximity.text.contains(QLatin1String("fractionUsed=inf")));
}

void TestFisheyePairStages::sharedFocalPlan_data()
{
    QTest::addColumn<QVector<double>>("seeds"); // fx0, fy0, fx1, fy1
    QTest::addColumn<double>("start");
    QTest::addColumn<bool>("refineF");
    QTest::addColumn<bool>("refineDistortion");
    QTest::addColumn<double>("anchor");
    QTest::addColumn<double>("target");
    QTest::addColumn<double>("sigmaPx");
    QTest::addColumn<double>("lower");
    QTest::addColumn<double>("upper");
    // The seeds average (1000 + 1002 + 998 + 1000) / 4 = 1000, which becomes the target. The
    // interval reaches 25 px to either side and sigma is 10 px.
    QTest::newRow("shared-focal stage") << QVector<double>{1000, 1002, 998, 1000} << 1000.0 << true << false << 0.0
                                        << 1000.0 << 10.0 << 975.0 << 1025.0;
    // Zero, negative, infinite and NaN seeds are all ignored, so the target falls back to the
    // start value 1. Sigma stays 10 and the upper end is 1 + 25 = 26, so neither shrinks with the
    // tiny target, while the lower end stops at 1 instead of going down to -24.
    QTest::newRow("no usable seed") << QVector<double>{0, -5, qInf(), std::nan("")} << 1.0 << true << false << 0.0
                                    << 1.0 << 10.0 << 1.0 << 26.0;
    // (1 +- 0.05) x 1000 narrowed to (1 +- 0.04) x 1010; the focal itself stays constant.
    QTest::newRow("distortion stage with anchor") << QVector<double>{1000, 1000, 1000, 1000} << 1010.0 << false << true
                                                  << 1010.0 << 1010.0 << 15.15 << 969.6 << 1050.0;
    // The seeds alone give 975 to 1025, which would leave the held focal of 1040 infeasible. Only
    // the violated side is stretched, up to 1040; the target stays at the seed value.
    QTest::newRow("constant focal outside the interval widens it")
        << QVector<double>{1000, 1000, 1000, 1000} << 1040.0 << false << false << 0.0 << 1000.0 << 10.0 << 975.0
        << 1040.0;
}

void TestFisheyePairStages::sharedFocalPlan()
{
    QFETCH(QVector<double>, seeds);
    QFETCH(double, start);
    QFETCH(bool, refineF);
    QFETCH(bool, refineDistortion);
    QFETCH(double, anchor);
    QFETCH(double, target);
    QFETCH(double, sigmaPx);
    QFETCH(double, lower);
    QFETCH(double, upper);
    LensPair lenses;
    lenses[0].initialFx = seeds[0];
    lenses[0].initialFy = seeds[1];
    lenses[1].initialFx = seeds[2];
    lenses[1].initialFy = seeds[3];
    FisheyePairOptimizer settings;
    // An anchor of 0 stands for no anchor: in those rows the target comes from the seeds, or from
    // the start value if no seed is usable.
    const SharedFocalPlan plan =
        planSharedFocal(lenses, start, settings, flagsOf(refineF, false, refineDistortion, false), anchor);
    QCOMPARE(plan.target, target);
    // qFuzzyCompare() uses a relative tolerance, which absorbs rounding in products such as 1.04 x
    // 1010. It is no use against an expected value of 0, so rows must keep sigma and both bounds
    // non-zero.
    QVERIFY(qFuzzyCompare(plan.sigmaPx, sigmaPx));
    // In the anchored row the intervals are 950 to 1050 and 969.6 to 1050.4. Their intersection
    // takes the larger lower end, 969.6, and the smaller upper end, 1050; sigma there is 1.5 % of
    // 1010, or 15.15.
    QVERIFY(qFuzzyCompare(plan.lower, lower));
    QVERIFY(qFuzzyCompare(plan.upper, upper));
}

// Pins the bounds by raw block index, so it also pins the layout: 0 shared focal, 1 to 4 focal
// offsets, 5 and 6 k1 and k2 of lens 0, 9 and 10 those of lens 1, 15 to 18 the principal points.
// Reordering the block breaks this test.
void TestFisheyePairStages::intrinsicBoundsFollowTheSettings()
{
    LensPair lenses;
    for (LensState &state : lenses) {
        state.initialFx = state.initialFy = 1000;
        state.cx = 500;
        state.cy = 480;
    }
    FisheyePairOptimizer settings;
    IntrinsicBlock start{};
    start[0] = 1000;
    // Only the focal offsets are flagged, yet the checks below also find limits on distortion,
    // skew and principal points. Bounds therefore apply to held entries too, which is why a seed
    // has to be feasible before a stage starts.
    IntrinsicBounds bounds = intrinsicStageBounds(lenses, start, settings, flagsOf(false, true, false, false), 0);
    QCOMPARE(bounds.lower[1], -17.0);
    QCOMPARE(bounds.upper[4], 17.0);
    // Principal point bounds are absolute positions, 20 px around each lens's own centre: 500 - 20
    // = 480 for cx of lens 1, and 480 + 20 = 500 for cy of lens 0.
    QCOMPARE(bounds.lower[17], 480.0);
    QCOMPARE(bounds.upper[16], 500.0);
    QCOMPARE(bounds.upper[5], 0.12);
    QCOMPARE(bounds.upper[10], 0.05); // k2 capped at 0.05
    QCOMPARE(bounds.lower[14], -30.0);
    // The two entries that follow k1 and k2 in each lens's group carry no bounds at all.
    for (int index : {7, 8, 11, 12})
        QVERIFY(!bounds.bounded[size_t(index)]);

    // A setting of 0.03 lies below the separate k2 cap of 0.05, so here it limits k2 as well as
    // k1. With the default settings above, the cap was the tighter of the two for k2.
    settings.maxDistortionMagnitude = 0.03;
    bounds = intrinsicStageBounds(lenses, start, settings, flagsOf(false, false, true, false), 0);
    QCOMPARE(bounds.upper[6], 0.03);
    QCOMPARE(bounds.lower[9], -0.03);
}

void TestFisheyePairStages::intrinsicSolveMovesOnlyTheFlaggedGroup_data()
{
    QTest::addColumn<IntrinsicStageFlags>("flags");
    // Block indices that the flagged group may change; every other entry has to come out of the
    // solve bit for bit as it went in.
    QTest::addColumn<QVector<int>>("free");
    QTest::newRow("shared focal") << flagsOf(true, false, false, false) << QVector<int>{0};
    QTest::newRow("focal offsets") << flagsOf(false, true, false, false) << QVector<int>{1, 2, 3, 4};
    QTest::newRow("k1 and k2") << flagsOf(false, false, true, false) << QVector<int>{5, 6, 9, 10};
    QTest::newRow("principal points") << flagsOf(false, false, false, true) << QVector<int>{15, 16, 17, 18};
}

void TestFisheyePairStages::intrinsicSolveMovesOnlyTheFlaggedGroup()
{
    QFETCH(IntrinsicStageFlags, flags);
    QFETCH(QVector<int>, free);
    const SyntheticFisheyeRig::Rig rig = SyntheticFisheyeRig::make();
    // The profile is taken from the rig without any perturbation, so the reference block after
    // start() can serve as the true solution.
    StageFixture fixture(rigProfile(rig));
    fixture.start(preparedRigMatches(rig, fixture.lenses));
    const IntrinsicBlock truth = fixture.context.referenceBlock;

    // The free group starts off its true value; everything else is true.
    IntrinsicBlock start = truth;
    // Each kind of entry gets an offset that suits its scale: 0.004 for k1, 1.5 for focal and
    // principal point entries. k2 starts at its true value but remains free, so the solver may
    // still move it.
    for (int index : free)
        start[size_t(index)] += index == 5 || index == 9 ? 0.004 : (index == 6 || index == 10 ? 0.0 : 1.5);
    // The solver writes its result into the block it is given, so the start is kept apart for the
    // comparisons below.
    IntrinsicBlock block = start;
    QVERIFY(solveIntrinsicStage(fixture.context.workingMatches, fixture.lenses, block, fixture.context.referenceRotation,
                                fixture.settings, flags, 0, QStringLiteral("test")));
    // Held entries are compared by their bytes and without a tolerance, so even a change in the
    // last bit through rescaling or projection counts as a move.
    for (int index = 0; index < kIntrinsicBlockSize; ++index) {
        if (!free.contains(index))
            QVERIFY2(std::memcmp(&block[size_t(index)], &start[size_t(index)], sizeof(double)) == 0,
                     qPrintable(QStringLiteral("entry %1 moved").arg(index)));
    }
    // k1 and k2 trade off within the narrow overlap band, so the fit is judged by its residuals.
    auto pixelP90 = [&](const IntrinsicBlock &candidate) {
        // Matches, lenses and rotation are the same for each call, so differences in the pixel p90
        // come from the intrinsic block alone.
        return evaluateCandidate(fixture.context.workingMatches, fixture.lenses, candidate,
                                 fixture.context.referenceRotation, fixture.settings)
            .pixelPx.p90;
    };
    const double startP90 = pixelP90(start);
    const double endP90 = pixelP90(block);
    const double trueP90 = pixelP90(truth);
    // The fit has to beat its start and end no more than 0.05 px above the p90 of the true block.
    // There is no lower limit, since a fit may match these particular points better than the truth
    // does.
    QVERIFY2(endP90 < startP90 && endP90 < trueP90 + 0.05,
             qPrintable(QStringLiteral("start %1 end %2 truth %3").arg(startP90).arg(endP90).arg(trueP90)));
}

// Shows both halves of the contract: an infeasible held entry is altered by the solve itself, and
// moving the seed onto the bounds first prevents that.
void TestFisheyePairStages::seedOutsideTheBoundsIsMovedOntoThem()
{
    const SyntheticFisheyeRig::Rig rig = SyntheticFisheyeRig::make();
    StageFixture fixture(rigProfile(rig));
    fixture.start(preparedRigMatches(rig, fixture.lenses));
    IntrinsicBlock block = fixture.context.referenceBlock;
    block[size_t(skewIndex(1))] = 35;    // beyond maxSkewPx 30
    block[size_t(distortionIndex(0, 1))] = -0.07; // beyond the k2 cap 0.05
    // Only the shared focal is refined, so the skew and the k2 spoiled above are both held
    // entries.
    const IntrinsicStageFlags sharedFocal = flagsOf(true, false, false, false);

    // The solver projects an infeasible start onto the bounds, so a held entry would change
    // inside a stage that does not refine it.
    IntrinsicBlock unmoved = block;
    QVERIFY(solveIntrinsicStage(fixture.context.workingMatches, fixture.lenses, unmoved,
                                fixture.context.referenceRotation, fixture.settings, sharedFocal, 0, QString()));
    // Documents the hazard: skew was not flagged, yet it no longer has the value 35 it went in
    // with.
    QVERIFY(unmoved[size_t(skewIndex(1))] != 35);

    // Clamps the block in place and returns the names of the entries it changed. The list follows
    // the block layout, so k2 of lens 0 comes before the skew of lens 1 although the skew was
    // spoiled first.
    const QStringList moved = moveSeedIntoIntrinsicBounds(block, fixture.settings);
    QCOMPARE(moved, (QStringList{QStringLiteral("lens0k2"), QStringLiteral("skew1")}));
    QCOMPARE(block[size_t(skewIndex(1))], 30.0);
    QCOMPARE(block[size_t(distortionIndex(0, 1))], -0.05);
    const IntrinsicBlock movedBlock = block;
    QVERIFY(solveIntrinsicStage(fixture.context.workingMatches, fixture.lenses, block,
                                fixture.context.referenceRotation, fixture.settings, sharedFocal, 0, QString()));
    // The loop starts at 1 because entry 0 is the shared focal, the one value this stage is
    // allowed to change.
    for (int index = 1; index < kIntrinsicBlockSize; ++index)
        QCOMPARE(block[size_t(index)], movedBlock[size_t(index)]);
    // A second pass finds nothing left to move: values sitting exactly on a bound count as inside.
    QVERIFY(moveSeedIntoIntrinsicBounds(block, fixture.settings).isEmpty());
}

void TestFisheyePairStages::pixelGate_data()
{
    QTest::addColumn<double>("pixelP90");
    QTest::addColumn<double>("pixelMax");
    QTest::addColumn<bool>("seamImproved");
    QTest::addColumn<bool>("passes");
    // Baseline: pixel p90 2, pixel max 10.
    QTest::newRow("no regression") << 2.0 << 10.0 << false << true;
    // A p90 that is 2.9 px worse is tolerated here because the max improves by 10 - 7 = 3 px. The
    // next row improves by only 2.99 px and fails, which fixes the price at 3 px inclusive.
    QTest::newRow("p90 worse, max 3 px better") << 4.9 << 7.0 << false << true;
    QTest::newRow("p90 worse, max barely 3 px better") << 4.9 << 7.01 << false << false;
    QTest::newRow("max far worse with a seam gain") << 4.9 << 25.0 << true << true;
    // With a seam gain the max may grow from 10 to 26, that is by 16 px inclusive; at 26.5 the
    // gain no longer helps.
    QTest::newRow("max at the escape limit with a seam gain") << 4.9 << 26.0 << true << true;
    QTest::newRow("max beyond the escape limit") << 4.9 << 26.5 << true << false;
    QTest::newRow("max far worse without a seam gain") << 4.9 << 25.0 << false << false;
    // The p90 is 3.1 px worse. Neither a max that is 9 px better nor the seam gain can buy that
    // back, so this limit stands above both escapes.
    QTest::newRow("p90 beyond its regression limit") << 5.1 << 1.0 << true << false;
}

void TestFisheyePairStages::pixelGate()
{
    QFETCH(double, pixelP90);
    QFETCH(double, pixelMax);
    QFETCH(bool, seamImproved);
    QFETCH(bool, passes);
    const FisheyePairOptimizer settings;
    const CandidateEvaluation baseline = evaluationWith({});
    Figures figures;
    figures.pixelP90 = pixelP90;
    figures.pixelMax = pixelMax;
    // Takes the side p90 from 0.6 to 0.4. Only this one metric improves, so a single seam gain
    // beyond its margin is enough to open the escape.
    if (seamImproved)
        figures.sideP90 -= 0.2; // beyond its margin of 0.18
    QCOMPARE(passesPixelGate(evaluationWith(figures), baseline, settings), passes);

    // Without pixel samples there is nothing to compare, so the gate has to pass. This is checked
    // for each row, including those whose figures were just refused.
    CandidateEvaluation withoutPixels = evaluationWith(figures);
    withoutPixels.pixelPx = {};
    QVERIFY(passesPixelGate(withoutPixels, baseline, settings));
}

void TestFisheyePairStages::angularGate_data()
{
    QTest::addColumn<double>("referenceMedian");
    QTest::addColumn<double>("baselineMedian");
    QTest::addColumn<double>("median");
    QTest::addColumn<double>("angularP90");
    QTest::addColumn<double>("pixelMax");
    QTest::addColumn<int>("inliers");
    QTest::addColumn<bool>("allowRelaxed");
    QTest::addColumn<bool>("passes");
    // Baseline angular p90 0.5, max 1.0, pixel p90 2, pixel max 10.
    QTest::newRow("no regression") << 0.2 << 0.2 << 0.2 << 0.5 << 10.0 << 100 << false << true;
    // The limit is 0.21 + 0.05 = 0.26, so 0.27 fails on the baseline rule alone, while 0.26 in the
    // next row still passes.
    QTest::newRow("median above baseline + 0.05, below the ceiling")
        << 0.2 << 0.21 << 0.27 << 0.5 << 10.0 << 100 << false << false;
    QTest::newRow("median within baseline + 0.05") << 0.2 << 0.21 << 0.26 << 0.5 << 10.0 << 100 << false << true;
    // The baseline rule would allow 0.5 + 0.05 = 0.55, but the ceiling derived from the reference
    // median 0.2 lies below 0.52. The ceiling keeps a poor baseline from carrying a stage far away
    // from the reference.
    QTest::newRow("median above the reference ceiling") << 0.2 << 0.5 << 0.52 << 0.5 << 10.0 << 100 << false << false;
    QTest::newRow("too few inliers") << 0.2 << 0.2 << 0.2 << 0.5 << 10.0 << 15 << false << false;
    QTest::newRow("p90 0.2 worse, strict rule") << 0.2 << 0.2 << 0.2 << 0.7 << 4.0 << 100 << false << false;
    // Relaxed mode accepts the worse angular p90 because the pixel max drops by 10 - 4 = 6 px. The
    // strict row above has the same figures and fails, and the next row shows that 5 px is not
    // enough.
    QTest::newRow("p90 0.2 worse paid by 6 px of pixel max") << 0.2 << 0.2 << 0.2 << 0.7 << 4.0 << 100 << true << true;
    QTest::newRow("p90 0.2 worse, pixel max only 5 px better") << 0.2 << 0.2 << 0.2 << 0.7 << 5.0 << 100 << true
                                                               << false;
    // Allowing the relaxed rule can also make the gate stricter: it brings in a check of the pixel
    // max, which refuses 19 against 10. The same figures pass in the next row, where that check is
    // off.
    QTest::newRow("relaxed pixel check: max 9 px worse") << 0.2 << 0.2 << 0.2 << 0.5 << 19.0 << 100 << true << false;
    QTest::newRow("strict rule ignores the pixel max") << 0.2 << 0.2 << 0.2 << 0.5 << 19.0 << 100 << false << true;
    // The baseline rule would allow 4.98 + 0.05 = 5.03. The reference median of 3 would give a
    // high ceiling, but it is capped at 5, so 5.01 fails.
    QTest::newRow("large reference, ceiling capped at 5 degrees") << 3.0 << 4.98 << 5.01 << 0.5 << 10.0 << 100 << false
                                                                  << false;
}

void TestFisheyePairStages::angularGate()
{
    QFETCH(double, referenceMedian);
    QFETCH(double, baselineMedian);
    QFETCH(double, median);
    QFETCH(double, angularP90);
    QFETCH(double, pixelMax);
    QFETCH(int, inliers);
    QFETCH(bool, allowRelaxed);
    QFETCH(bool, passes);
    const FisheyePairOptimizer settings;
    // Only the median of the baseline varies between rows; its angular p90, pixel p90 and pixel
    // max stay at the Figures defaults.
    Figures base;
    base.median = baselineMedian;
    Figures candidate;
    candidate.median = median;
    candidate.angularP90 = angularP90;
    candidate.pixelMax = pixelMax;
    candidate.inliers = inliers;
    QCOMPARE(passesAngularGate(evaluationWith(candidate), evaluationWith(base), settings, allowRelaxed, referenceMedian),
             passes);
}

void TestFisheyePairStages::intrinsicVerdicts_data()
{
    QTest::addColumn<QString>("stage");
    QTest::addColumn<bool>("refineFxy");
    QTest::addColumn<double>("pixelP90");
    QTest::addColumn<double>("pixelMax");
    QTest::addColumn<double>("angularP90");
    QTest::addColumn<bool>("betterSeams");
    QTest::addColumn<double>("currentScoreShift"); // added to the candidate's figures for the current state
    QTest::addColumn<QString>("verdict");
    QTest::addColumn<bool>("relaxed");
    const QString postFxy = QStringLiteral("focal-xy-polish-post-rotation");
    const QString finalFxy = QStringLiteral("focal-xy-polish-final");
    // Baseline pixel p90 2, pixel max 10.
    QTest::newRow("better everywhere") << finalFxy << true << 1.5 << 8.0 << 0.5 << false << 1.0 << "accepted" << false;
    QTest::newRow("passes but scores worse") << finalFxy << true << 1.5 << 8.0 << 0.5 << false << -1.0
                                             << "accepted-not-selected" << false;
    // A tie goes to the candidate, so the current state must score strictly better to be kept.
    QTest::newRow("equal scores adopt") << finalFxy << true << 1.5 << 8.0 << 0.5 << false << 0.0 << "accepted" << false;
    QTest::newRow("pixel regression, final stage") << finalFxy << true << 1.4 << 11.5 << 0.5 << true << 1.0
                                                   << "rejected-pixel" << false;
    // Same figures as the row above, with a max 1.5 px worse but seams slightly better. Only the
    // stage name differs, and it switches on the relaxed pixel gate.
    QTest::newRow("same candidate after the rotation correction") << postFxy << true << 1.4 << 11.5 << 0.5 << true
                                                                  << 1.0 << "accepted" << true;
    // The name alone does not relax the gate: it ends in "-post-rotation", but without the focal
    // offsets being refined the strict rule applies.
    QTest::newRow("post-rotation name without focal-xy flag") << QStringLiteral("distortion-k1k2-post-rotation") << false
                                                              << 1.4 << 11.5 << 0.5 << true << 1.0 << "rejected-pixel"
                                                              << false;
    // The angular p90 is 0.2 worse, and the pixel max pays for it by falling 10 - 3 = 7 px. This
    // path has its own verdict but still selects the candidate.
    QTest::newRow("p90 regression paid by pixel max") << finalFxy << true << 2.0 << 3.0 << 0.7 << false << 1.0
                                                      << "accepted-pixel-max" << false;
    QTest::newRow("angular regression") << finalFxy << true << 1.5 << 8.0 << 0.9 << false << 1.0 << "rejected"
                                        << false;
}

void TestFisheyePairStages::intrinsicVerdicts()
{
    QFETCH(QString, stage);
    QFETCH(bool, refineFxy);
    QFETCH(double, pixelP90);
    QFETCH(double, pixelMax);
    QFETCH(double, angularP90);
    QFETCH(bool, betterSeams);
    QFETCH(double, currentScoreShift);
    QFETCH(QString, verdict);
    QFETCH(bool, relaxed);
    GateContext gate;
    StageContext &context = gate.context;
    Figures candidate;
    candidate.pixelP90 = pixelP90;
    candidate.pixelMax = pixelMax;
    candidate.angularP90 = angularP90;
    if (betterSeams)
        candidate = slightlyBetterSeams(candidate);
    Figures current = candidate;
    // The current state is the candidate with a shifted pixel max, so the shift alone decides the
    // score: +1 makes the current state worse and the candidate is adopted, -1 makes it better and
    // the candidate is passed over.
    current.pixelMax += currentScoreShift;
    context.currentEvaluation = evaluationWith(current);
    // A default shape check raises no objection, as the accepted rows show, so the verdict rests
    // on the gates and the score.
    const GateDecision decision =
        judgeIntrinsicCandidate(LensShapeCheck(), evaluationWith(candidate), context, stage, refineFxy);
    QCOMPARE(decision.verdict, verdict);
    QCOMPARE(decision.relaxedPixelGate, relaxed);
    // Passing the gates and being adopted are separate results: "accepted-not-selected" shares the
    // prefix but must leave the selected flag off.
    QCOMPARE(decision.selected, verdict.startsWith(QLatin1String("accepted")) && verdict != "accepted-not-selected");
}

void TestFisheyePairStages::rotationVerdicts_data()
{
    QTest::addColumn<QString>("stage");
    QTest::addColumn<double>("pixelP90");
    QTest::addColumn<double>("pixelMax");
    QTest::addColumn<double>("angularP90");
    QTest::addColumn<double>("median");
    QTest::addColumn<QString>("verdict");
    const QString correction = QStringLiteral("relative-rotation-correction");
    const QString polish = QStringLiteral("relative-rotation-polish");
    // Baseline pixel p90 2, pixel max 10, angular p90 0.5, median 0.2; seams slightly better.
    QTest::newRow("correction, better") << correction << 1.9 << 9.0 << 0.45 << 0.2 << "accepted";
    QTest::newRow("correction, sub-pixel regression") << correction << 2.05 << 10.2 << 0.45 << 0.2 << "rejected-pixel";
    // The polish stage forgives 0.05 px on the p90 and 0.2 px on the max, which the correction
    // stage above refuses. The three rows after it each spoil one condition: the max may not be
    // 0.3 px worse, the angular p90 must really improve, and the median may not rise even by 0.01.
    QTest::newRow("polish, sub-pixel regression") << polish << 2.05 << 10.2 << 0.45 << 0.2
                                                  << "accepted-rotation-relaxed";
    QTest::newRow("polish, pixel max 0.3 worse") << polish << 2.05 << 10.3 << 0.45 << 0.2 << "rejected-pixel";
    QTest::newRow("polish, angular p90 not better") << polish << 2.05 << 10.2 << 0.5 << 0.2 << "rejected-pixel";
    QTest::newRow("polish, median 0.01 worse") << polish << 2.05 << 10.2 << 0.45 << 0.21 << "rejected-pixel";
}

void TestFisheyePairStages::rotationVerdicts()
{
    QFETCH(QString, stage);
    QFETCH(double, pixelP90);
    QFETCH(double, pixelMax);
    QFETCH(double, angularP90);
    QFETCH(double, median);
    QFETCH(QString, verdict);
    GateContext gate;
    StageContext &context = gate.context;
    context.currentEvaluation = evaluationWith({});
    // The seam gains are set first and the row's own figures afterwards; slightlyBetterSeams()
    // touches none of the four fields assigned below.
    Figures candidate = slightlyBetterSeams({});
    candidate.pixelP90 = pixelP90;
    candidate.pixelMax = pixelMax;
    candidate.angularP90 = angularP90;
    candidate.median = median;
    QCOMPARE(judgeRotationCandidate(evaluationWith(candidate), context, stage).verdict, verdict);
}

void TestFisheyePairStages::rotationStageRecoversAOneDegreeError()
{
    const SyntheticFisheyeRig::Rig rig = SyntheticFisheyeRig::make();
    FisheyeProfile profile = rigProfile(rig);
    // The three components combine to about sqrt(0.36 + 0.25 + 0.36) = 0.98 degrees, hence the
    // check for more than 0.95 below. That check makes sure the error really reached the context,
    // or the recovery would prove nothing.
    perturbLensRotation(profile, 1, {0.6, -0.5, 0.6});
    StageFixture fixture(profile);
    const cv::Matx33d truth = SyntheticFisheyeRig::relativeRotation(rig);
    QVERIFY(rotationErrorDeg(fixture.context.profileRotation, truth) > 0.95);
    fixture.start(preparedRigMatches(rig, fixture.lenses));
    // Taken before the stage runs, because adopting a candidate replaces the current evaluation.
    const double startMedian = fixture.context.currentEvaluation.medianAngularErrorDeg;
    const IntrinsicBlock intrinsics = fixture.context.referenceBlock;

    runRelativeRotationStage(fixture.context, QStringLiteral("relative-rotation-correction"),
                             fixture.settings.correctionMaxComponentDeg);
    const double error = rotationErrorDeg(rotationFromAngleAxis(fixture.context.referenceRotation), truth);
    QVERIFY2(error < 0.02, qPrintable(QString::number(error)));
    QVERIFY(fixture.context.currentEvaluation.medianAngularErrorDeg < 0.2 * startMedian);
    // A rotation stage must leave the intrinsics exactly as they were, so the blocks are compared
    // without a tolerance.
    QVERIFY(fixture.context.referenceBlock == intrinsics);
    // The adopted state reweights the matches for the stages that follow.
    QVERIFY(std::any_of(fixture.context.workingMatches.begin(), fixture.context.workingMatches.end(),
                        [](const FisheyePairMatch &match) { return match.sqrtWeight != 1.0; }));
}

void TestFisheyePairStages::rotationStageKeepsTheStateWhenTheCandidateIsWorse()
{
    const SyntheticFisheyeRig::Rig rig = SyntheticFisheyeRig::make();
    StageFixture fixture(rigProfile(rig));
    fixture.start(preparedRigMatches(rig, fixture.lenses));
    // A current state that no candidate can beat.
    fixture.context.currentEvaluation.pixelPx.max = 0;
    fixture.context.currentEvaluation.pixelPx.p90 = 0;
    // State before the stage, kept to show that a candidate which is not adopted leaves no trace.
    const RotationBlock reference = fixture.context.referenceRotation;
    const MatchList matches = fixture.context.workingMatches;

    runRelativeRotationStage(fixture.context, QStringLiteral("relative-rotation-correction"), 2.0);
    QVERIFY(fixture.context.referenceRotation == reference);
    // Still the planted 0: the evaluation of the losing candidate was not stored as the current
    // one.
    QCOMPARE(fixture.context.currentEvaluation.pixelPx.max, 0.0);
    for (size_t i = 0; i < matches.size(); ++i)
        QCOMPARE(fixture.context.workingMatches[i].sqrtWeight, matches[i].sqrtWeight);
}

void TestFisheyePairStages::intrinsicStageAdoptsABetterFocal()
{
    const SyntheticFisheyeRig::Rig rig = SyntheticFisheyeRig::make();
    FisheyeProfile profile = rigProfile(rig);
    scaleProfileFocal(profile, 0.99); // 1 % short for both lenses
    StageFixture fixture(profile);
    fixture.start(preparedRigMatches(rig, fixture.lenses));
    // The block holds one shared focal for both lenses, so the truth to compare with is the mean
    // of the four rig focals.
    const double trueShared = (rig.lenses[0].fx + rig.lenses[0].fy + rig.lenses[1].fx + rig.lenses[1].fy) / 4;
    const double startError = std::abs(fixture.context.referenceBlock[0] - trueShared);

    runIntrinsicStage(fixture.context, QStringLiteral("shared-focal-polish-final"), flagsOf(true, false, false, false));
    const double endError = std::abs(fixture.context.referenceBlock[0] - trueShared);
    // At least four fifths of the focal error must go. An exact match is not demanded, since the
    // other intrinsics and the rotation are held while the focal moves.
    QVERIFY2(endError < 0.2 * startError, qPrintable(QStringLiteral("%1 -> %2").arg(startError).arg(endError)));
    QVERIFY(fixture.context.currentEvaluation.pixelPx.p90 < fixture.context.baselineEvaluation.pixelPx.p90);
}

void TestFisheyePairStages::intrinsicStageRejectsAShapeBeyondItsLimits()
{
    const SyntheticFisheyeRig::Rig rig = SyntheticFisheyeRig::make();
    FisheyeProfile profile = rigProfile(rig);
    scaleProfileFocal(profile, 0.99);
    StageFixture fixture(profile);
    // The focal the data asks for moves the radial mapping by about 1 % of the circle radius.
    fixture.settings.maxRadialDeltaPct = 0.5;
    fixture.start(preparedRigMatches(rig, fixture.lenses));
    const IntrinsicBlock reference = fixture.context.referenceBlock;
    const CandidateEvaluation current = fixture.context.currentEvaluation;
    const MatchList matches = fixture.context.workingMatches;

    runIntrinsicStage(fixture.context, QStringLiteral("shared-focal-polish-final"), flagsOf(true, false, false, false));
    QVERIFY(fixture.context.referenceBlock == reference);
    // The focal did move by more than 1 px, which proves that the solve ran and that the unchanged
    // reference is due to a rejection, not to a solver that stood still.
    QVERIFY(fixture.context.currentBlock[0] > reference[0] + 1); // the rejected candidate stays as scratch
    // Repeats the shape check on the scratch block to pin the reason: the radial limit refused it,
    // not one of the error gates.
    QCOMPARE(shapeVerdict(checkLensShape(fixture.lenses, fixture.context.currentBlock, fixture.settings)),
             QStringLiteral("rejected-radial"));
    QCOMPARE(fixture.context.currentEvaluation.pixelPx.p90, current.pixelPx.p90);
    // The weights must also stay as they were, since reweighting belongs to an adopted state and
    // would otherwise influence the following stages.
    for (size_t i = 0; i < matches.size(); ++i)
        QCOMPARE(fixture.context.workingMatches[i].sqrtWeight, matches[i].sqrtWeight);
}

// Runs the slots under a QCoreApplication, so no display is needed. The moc include after it is
// required because a class with Q_OBJECT is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestFisheyePairStages)
#include "tst_fisheyepairstages.moc"
