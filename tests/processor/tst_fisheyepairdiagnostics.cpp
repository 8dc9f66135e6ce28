// Registered twice in CTest: with and without KESTRUNE_FISHEYE_DIAGNOSTICS. Without it every
// routine here must stay silent.
#include "fisheyelogcapture.h"
#include "fisheyepairoptimizer_p.h"
#include "fisheyerigprofile.h"
#include "syntheticfisheyerig.h"

#include <QTest>

using namespace fisheye_pair_detail;

namespace {

// Follows the right-hand rule, so 90 degrees takes +x to +y. The angle passes through a rounded
// pi, which leaves cos(90 degrees) a tiny non-zero number; tests that compare printed matrices
// have to allow for that.
cv::Matx33d rotationAboutZ(double degrees)
{
    const double a = degrees / kDegreesPerRadian;
    return cv::Matx33d(std::cos(a), -std::sin(a), 0, std::sin(a), std::cos(a), 0, 0, 0, 1);
}

// Checks the lines a routine wrote: silent without diagnostics, the expected count with them.
bool wroteLines(const FisheyeLogCapture &capture, int expected)
{
    const int count = int(capture.lines().size());
    // With diagnostics off the expected count is not used: an expected 7 passes on 7 lines when
    // they are on and on 0 lines when they are off. A true result therefore does not promise that
    // lines exist, and callers check diagnosticsEnabled() before they index the list.
    return diagnosticsEnabled() ? count == expected : count == 0;
}

} // namespace

// Slots ending in _data fill the table for the slot of the same name, which Qt Test then runs once
// per row. The logging tests create their capture before the call under test, then check the line
// count before they look at the text.
class TestFisheyePairDiagnostics : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void nearestQuarterTurn_data();
    void nearestQuarterTurn();
    void minDThetaGuard_data();
    void minDThetaGuard();
    void sharedFocalBound_data();
    void sharedFocalBound();
    void rotationText();
    void rotationDeltaLine();
    void reportOfARayRefreshFailure();
    void reportListsOnlyOccupiedSectors();
    void worstMatchListsAreCapped();
    void calibrationStateDump();
};

void TestFisheyePairDiagnostics::nearestQuarterTurn_data()
{
    QTest::addColumn<double>("degrees");
    QTest::addColumn<double>("quarterTurn");
    // Halves go up: 45 / 90 is 0.5 and gives 90, and 135 / 90 is 1.5 and gives 180. The rows just
    // below each half pin the switch from the other side.
    QTest::newRow("zero") << 0.0 << 0.0;
    QTest::newRow("just below 45") << 44.999999 << 0.0;
    QTest::newRow("45 goes up") << 45.0 << 90.0;
    QTest::newRow("just below 135") << 134.9 << 90.0;
    QTest::newRow("135 goes up") << 135.0 << 180.0;
    QTest::newRow("half turn") << 180.0 << 180.0;
}

void TestFisheyePairDiagnostics::nearestQuarterTurn()
{
    QFETCH(double, degrees);
    QFETCH(double, quarterTurn);
    QCOMPARE(nearestQuarterTurnDeg(degrees), quarterTurn);
}

void TestFisheyePairDiagnostics::minDThetaGuard_data()
{
    QTest::addColumn<double>("minDTheta");
    QTest::addColumn<QString>("status");
    // The limit is 0.25 and the band called near is a tenth of it, 0.025 wide. A value exactly on
    // the limit is near, not outside, and 0.27 lies 0.02 above it, still within the band.
    QTest::newRow("on the limit") << 0.25 << "near";
    QTest::newRow("0.02 above") << 0.27 << "near";
    // 0.275 - 0.25 exceeds 0.1 x 0.25 by rounding.
    QTest::newRow("0.025 above") << 0.275 << "inside";
    QTest::newRow("well above") << 0.3 << "inside";
    QTest::newRow("below") << 0.2 << "outside";
    // NaN compares false with every number, so a test written the wrong way round would let it
    // through as inside.
    QTest::newRow("not a number") << std::nan("") << "outside";
}

void TestFisheyePairDiagnostics::minDThetaGuard()
{
    QFETCH(double, minDTheta);
    QFETCH(QString, status);
    QCOMPARE(minDThetaStatus(minDTheta), status);
}

void TestFisheyePairDiagnostics::sharedFocalBound_data()
{
    QTest::addColumn<double>("sharedF");
    QTest::addColumn<double>("meanF");
    QTest::addColumn<double>("fraction");
    QTest::addColumn<QString>("flag");
    // The bounds are meanF x (1 - fraction) and meanF x (1 + fraction), here 950 and 1050. In the
    // next row 950.9 is 0.9 above the lower bound and is still flagged, while 1000 is 50 from both
    // and is not.
    QTest::newRow("on the upper bound") << 1050.0 << 1000.0 << 0.05 << "upper";
    QTest::newRow("within a tolerance of the lower") << 950.9 << 1000.0 << 0.05 << "lower";
    QTest::newRow("between") << 1000.0 << 1000.0 << 0.05 << "no";
    // The bounds are 0.49995 and 0.50005, each 0.00005 away, so both qualify. The expected answer
    // fixes which of them wins.
    QTest::newRow("both bounds within the tolerance") << 0.5 << 0.5 << 0.0001 << "lower";
}

void TestFisheyePairDiagnostics::sharedFocalBound()
{
    QFETCH(double, sharedF);
    QFETCH(double, meanF);
    QFETCH(double, fraction);
    QFETCH(QString, flag);
    FisheyePairOptimizer settings;
    settings.sharedFocalBoundsFraction = fraction;
    QCOMPARE(sharedFocalBoundFlag(sharedF, meanF, settings), flag);
}

void TestFisheyePairDiagnostics::rotationText()
{
    QCOMPARE(formatRotation(cv::Matx33d::eye()), QStringLiteral("rvec_deg=[0, 0, 0], R=[[1, 0, 0], [0, 1, 0], [0, 0, 1]]"));
    const QString quarter = formatRotation(rotationAboutZ(90));
    // The check stops at the opening brackets because the first matrix entry is the rounded cos(90
    // degrees) and need not print as 0.
    QVERIFY2(quarter.startsWith(QLatin1String("rvec_deg=[0, 0, 90], R=[[")), qPrintable(quarter));
}

void TestFisheyePairDiagnostics::rotationDeltaLine()
{
    FisheyeLogCapture capture;
    const cv::Matx33d profile = rotationAboutZ(10);
    logRotationDelta(QStringLiteral("relative-rotation-polish"), profile, rotationAboutZ(55) );
    QVERIFY(wroteLines(capture, 1));
    // Without diagnostics the capture is empty, and indexing its first line would be out of range.
    if (!diagnosticsEnabled())
        return;
    const QString &line = capture.lines()[0];
    QVERIFY2(line.startsWith(QLatin1String("Fisheye calibration rotation delta stage=relative-rotation-polish "
                                           "fromProfileDeg=45")),
             qPrintable(line));
    // The turn from 10 to 55 degrees is 45, right on the rounding edge. It goes up to 90, which
    // leaves a residual of 45 - 90 = -45.
    QVERIFY(line.contains(QLatin1String(" nearestQuarterTurnDeg=90 quarterTurnResidualDeg=-45")));
    QVERIFY(line.contains(QLatin1String(" deltaAxis=[0, 0, 1] profileRvecDeg=[0, 0, 10] candidateRvecDeg=[0, 0, 55]")));
}

void TestFisheyePairDiagnostics::reportOfARayRefreshFailure()
{
    const SyntheticFisheyeRig::Rig rig = SyntheticFisheyeRig::make();
    const LensPair lenses = rigLensPair(rig);
    // Rig indices 10 to 12 become source indices, while list positions run from 0 to 2. A failure
    // at position 1 must therefore be reported with source index 11, so a mix-up of the two would
    // show.
    MatchList matches = {matchOfRig(rig, lenses, 10), matchOfRig(rig, lenses, 11), matchOfRig(rig, lenses, 12)};
    matches[1].p1 = cv::Point2f(5, 5); // outside lens 1's image circle
    const IntrinsicBlock block = initialIntrinsicBlock(lenses);
    const RotationBlock rotation = initialRotationBlock(lenses);
    const FisheyePairOptimizer settings;
    // The point (5, 5) lies about 700 px from lens 1's centre at (501.5, 498), well outside the
    // radius of 480, so no ray can be computed for it.
    const CandidateEvaluation evaluation = evaluateCandidate(matches, lenses, block, rotation, settings);
    QVERIFY(evaluation.rayRefreshFailed);

    FisheyeLogCapture capture;
    // The status handed in is accepted, yet each line must say rejected-ray-refresh: a failed
    // refresh in the evaluation overrides the caller's status.
    logCandidateReport(QStringLiteral("focal-xy-polish-final"), QStringLiteral("accepted"), block, rotation, lenses,
                       evaluation, settings);
    // One line more than the 6 of a report without this failure. The extra ray refresh line sits
    // at index 2 and moves the longitude line from index 3 to 4.
    QVERIFY(wroteLines(capture, 7));
    if (!diagnosticsEnabled())
        return;
    const QStringList &lines = capture.lines();
    for (const QString &line : lines)
        QVERIFY2(line.contains(QLatin1String("stage=focal-xy-polish-final status=rejected-ray-refresh ")),
                 qPrintable(line));
    QVERIFY(lines[0].contains(QLatin1String(" inliers=0 angularDeg{n=0} pixelPx{n=0} equirectDeg{n=0} ")));
    QVERIFY2(lines[2].startsWith(QLatin1String("Fisheye calibration candidate ray refresh ")), qPrintable(lines[2]));
    QVERIFY(lines[2].contains(QLatin1String(" input=3 failedMatchIndex=1 sourceMatchIndex=11 lens=1 point=[5,5] ")));
    QVERIFY(lines[2].endsWith(QLatin1String(" circleRadius=480")));
    QVERIFY(lines[4].endsWith(QLatin1String("equirectLon{n=0}")));
    QVERIFY(lines[5].endsWith(QLatin1String("edge{n=0}")));
}

void TestFisheyePairDiagnostics::reportListsOnlyOccupiedSectors()
{
    const SyntheticFisheyeRig::Rig rig = SyntheticFisheyeRig::make();
    const LensPair lenses = rigLensPair(rig);
    // Filled by hand so that the printed figures are known in advance. The sector counts 3 and 2
    // add up to the total of 5, and the sectors left at a count of 0 must not appear in the line.
    CandidateEvaluation evaluation;
    evaluation.valid = true;
    evaluation.equirectLon.count = 5;
    evaluation.equirectLon.bins[7].count = 3;
    evaluation.equirectLon.bins[7].distance2D = {3, 0.5, 0.75, 0.75};
    evaluation.equirectLon.bins[2].count = 2;
    evaluation.equirectLon.bins[2].distance2D = {2, 0.25, 0.5, 0.5};
    evaluation.equirectLon.worstP90Bin = 7;
    FisheyeLogCapture capture;
    logCandidateReport(QStringLiteral("final"), QStringLiteral("accepted"), initialIntrinsicBlock(lenses),
                       initialRotationBlock(lenses), lenses, evaluation, FisheyePairOptimizer());
    QVERIFY(wroteLines(capture, 6));
    if (!diagnosticsEnabled())
        return;
    const QString &line = capture.lines()[3];
    QVERIFY2(line.endsWith(QLatin1String("bins=[2:n=2 med2D=0.25 p90_2D=0.5 meanDx=0 meanDy=0 meanAbsDy=0; "
                                         "7:n=3 med2D=0.5 p90_2D=0.75 meanDx=0 meanDy=0 meanAbsDy=0]}")),
             qPrintable(line));
    QVERIFY(line.contains(QLatin1String("equirectLon{n=5 worstP90Bin=7 ")));
}

void TestFisheyePairDiagnostics::worstMatchListsAreCapped()
{
    const SyntheticFisheyeRig::Rig rig = SyntheticFisheyeRig::make();
    const LensPair lenses = rigLensPair(rig);
    const IntrinsicBlock block = initialIntrinsicBlock(lenses);
    const RotationBlock rotation = initialRotationBlock(lenses);
    const FisheyePairOptimizer settings;
    const MatchList two = {matchOfRig(rig, lenses, 20), matchOfRig(rig, lenses, 30)};
    {
        FisheyeLogCapture capture;
        logWorstMatches(QStringLiteral("final"), evaluateCandidate(two, lenses, block, rotation, settings), lenses,
                        block, rotation, 5);
        // Two matches under a limit of 5 give two match lines followed by two theta-pair lines, so
        // the line at index 3 is the pair of rank 2.
        QVERIFY(wroteLines(capture, 4));
        if (diagnosticsEnabled()) {
            QCOMPARE(capture.linesStartingWith(QStringLiteral("Fisheye calibration worstMatch stage=final rank=")).size(),
                     2);
            QVERIFY(capture.lines()[3].startsWith(QLatin1String("Fisheye calibration worstThetaPair stage=final rank=2 ")));
        }
    }
    MatchList many;
    for (int i = 40; i < 60; ++i)
        many.push_back(matchOfRig(rig, lenses, i));
    FisheyeLogCapture capture;
    logWorstMatches(QStringLiteral("final"), evaluateCandidate(many, lenses, block, rotation, settings), lenses, block,
                    rotation, 3);
    // The limit of 3 applies to each of the two lists separately: 20 matches give 3 + 3 lines.
    QVERIFY(wroteLines(capture, 6));
}

void TestFisheyePairDiagnostics::calibrationStateDump()
{
    const LensPair lenses = rigLensPair(SyntheticFisheyeRig::make());
    FisheyeLogCapture capture;
    // The transpose of a rotation is its inverse, so this product takes front-camera coordinates
    // to back-camera coordinates.
    logCalibrationState(QStringLiteral("initial"), lenses, lenses[1].cameraFromPano * lenses[0].cameraFromPano.t());
    QVERIFY(wroteLines(capture, 4));
    if (!diagnosticsEnabled())
        return;
    QVERIFY(capture.lines()[0].startsWith(QLatin1String("Fisheye calibration initial intrinsics: front fx=")));
    QVERIFY(capture.lines()[0].contains(QLatin1String("; back fx=")));
    QVERIFY(capture.lines()[1].startsWith(QLatin1String("Fisheye calibration initial principal points: front center=[500,500]; back center=[501.5,498]")));
    QVERIFY(capture.lines()[2].contains(QLatin1String("front camera_from_pano=rvec_deg=[0, 0, 0], R=[[1, 0, 0], ")));
}

// Runs the slots under a QCoreApplication, so no display is needed. The moc include below it is
// required because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(TestFisheyePairDiagnostics)
#include "tst_fisheyepairdiagnostics.moc"
