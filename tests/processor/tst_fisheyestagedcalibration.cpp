// Registered twice in CTest: with and without KESTRUNE_FISHEYE_DIAGNOSTICS.
#include "fisheyelogcapture.h"
#include "fisheyepairoptimizer.h"
#include "fisheyepairoptimizer_p.h"
#include "fisheyerigprofile.h"
#include "syntheticfisheyerig.h"

#include <QCoreApplication>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>

#include <cstdio>

using namespace fisheye_pair_detail;

namespace {

// A seed 1 degree off in relative rotation with a focal 0.3 % short.
FisheyeProfile perturbedSeed(const SyntheticFisheyeRig::Rig &rig)
{
    FisheyeProfile profile = rigProfile(rig);
    // The vector's length is sqrt(0.36 + 0.25 + 0.36) = 0.985 degrees. Two tests lean on that
    // number: the start error must exceed 0.95, and the logged finalRotationDeltaDeg must lie
    // within 0.05 of 0.98.
    perturbLensRotation(profile, 1, {0.6, -0.5, 0.6});
    scaleProfileFocal(profile, 0.997);
    return profile;
}

// Statistics of the rig's true matches (outliers left out) under a profile's lenses.
CandidateEvaluation evaluateProfile(const FisheyeProfile &profile, const SyntheticFisheyeRig::Rig &rig)
{
    // The profile's own intrinsics and rotation go in as the parameter blocks, so nothing is
    // optimized here. Results for different profiles of one rig can therefore be compared
    // directly.
    const LensPair lenses = lensPairOf(profile);
    return evaluateCandidate(trueRigMatches(rig, lenses), lenses, initialIntrinsicBlock(lenses), initialRotationBlock(lenses),
                             FisheyePairOptimizer());
}

double entry(const FisheyeProfile &profile, int lens, int row, int column)
{
    // at<double> does no conversion, so the camera matrix has to be CV_64F. Entry (0,0) is fx and
    // (0,1) is the skew.
    return profile.lenses[lens].cameraMatrix.at<double>(row, column);
}

// Every number of the result, printed exactly.
QString fingerprint(const RigRun &run)
{
    QStringList parts{run.result ? QStringLiteral("true") : QStringLiteral("false")};
    for (const FisheyeProfile::Lens &lens : run.calibrated.lenses) {
        // The list holds cv::Mat headers that share the pixel data, so nothing is deep-copied. The
        // single index below walks a matrix row by row, which lets one loop serve matrices of
        // different shapes. 17 significant digits are enough to tell two different doubles apart.
        for (const cv::Mat &matrix : {lens.cameraMatrix, lens.distortion, lens.rotation}) {
            for (int i = 0; i < int(matrix.total()); ++i)
                parts << QString::number(matrix.at<double>(i), 'g', 17);
        }
    }
    // In OpenCV's row-major table of image pairs, entry 1 is the pair from image 0 to image 1.
    // Adding its mask makes the fingerprint notice a changed inlier choice even when the lens
    // numbers agree.
    QString mask;
    for (uchar bit : run.pairwise[1].inliers_mask)
        mask += bit ? QLatin1Char('1') : QLatin1Char('0');
    parts << mask;
    return parts.join(QLatin1Char(' '));
}

QString perturbedRunFingerprint()
{
    // The rig is built anew on each call, in the test process and in its child, so the comparison
    // relies on make() giving the same rig for the same options.
    const SyntheticFisheyeRig::Rig rig = SyntheticFisheyeRig::make();
    return fingerprint(optimizeRig(rig, perturbedSeed(rig)));
}

double numberAfter(const QString &line, const QString &key)
{
    // The key is escaped so that its characters match literally, and the character class also
    // takes signs and exponents such as 1.2e-07. The first occurrence in the line counts. Without
    // a match the captured text is empty and the result is 0.
    const QRegularExpression pattern(QRegularExpression::escape(key) + QStringLiteral("=([-0-9.e+]+)"));
    return pattern.match(line).captured(1).toDouble();
}

} // namespace

class TestFisheyeStagedCalibration : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void stagedRoadImprovesAPerturbedSeed();
    void stagedRoadKeepsASeedThatCannotBeImproved();
    void profileGateFailureKeepsTheSeed();
    void disabledParallaxTakesTheStagedRoad();
    void seedSkewBeyondItsBoundIsMovedOnce();
    void resultDoesNotDependOnDiagnostics();
    void diagnosticLinesOfTheRoad();
    // Has to be a slot, although it checks nothing, because QtTest can run a single slot by its
    // name on the command line.
    void printFingerprint();
};

void TestFisheyeStagedCalibration::stagedRoadImprovesAPerturbedSeed()
{
    const SyntheticFisheyeRig::Rig rig = SyntheticFisheyeRig::make();
    const FisheyeProfile seed = perturbedSeed(rig);
    const cv::Matx33d truth = SyntheticFisheyeRig::relativeRotation(rig);
    // Guards the test itself: with a start above 0.95 degrees, the limit of 0.05 below proves an
    // error at least 19 times smaller.
    QVERIFY(rotationErrorDeg(relativeRotationOf(seed), truth) > 0.95);

    const RigRun run = optimizeRig(rig, seed);
    QVERIFY(run.result);
    const double error = rotationErrorDeg(relativeRotationOf(run.calibrated), truth);
    QVERIFY2(error < 0.05, qPrintable(QString::number(error)));

    const CandidateEvaluation before = evaluateProfile(seed, rig);
    const CandidateEvaluation after = evaluateProfile(run.calibrated, rig);
    // The true profile still leaves the noise of the matches, so its statistics are the floor a
    // calibration can be measured against. If the ideal p90 were 1 px, the result would have to
    // stay below 1.1 px and the seed's p90 would have to be more than five times the result's.
    const CandidateEvaluation ideal = evaluateProfile(rigProfile(rig), rig);
    QVERIFY2(after.pixelPx.p90 < 0.2 * before.pixelPx.p90 && after.pixelPx.p90 < 1.1 * ideal.pixelPx.p90,
             qPrintable(QStringLiteral("%1 -> %2 (truth %3)").arg(before.pixelPx.p90).arg(after.pixelPx.p90)
                            .arg(ideal.pixelPx.p90)));
    QVERIFY(after.angularDeg.median < 0.2 * before.angularDeg.median);
    QVERIFY(after.angularDeg.p90 < 1.1 * ideal.angularDeg.p90);
    for (int lens = 0; lens < 2; ++lens)
        QVERIFY(std::abs(entry(run.calibrated, lens, 0, 0) - rig.lenses[size_t(lens)].fx) < 0.3);

    // The mask keeps the true matches and drops the injected outliers.
    const cv::detail::MatchesInfo &pair = run.pairwise[1];
    // isOutlier and inliers_mask run in parallel, one entry per match. The mask bytes are summed
    // as numbers, so the later comparison with num_inliers holds only if kept matches are stored
    // as 1 and num_inliers counts no outlier.
    int trueKept = 0;
    int trueTotal = 0;
    for (size_t i = 0; i < rig.isOutlier.size(); ++i) {
        if (rig.isOutlier[i]) {
            QCOMPARE(int(pair.inliers_mask[i]), 0);
        } else {
            ++trueTotal;
            trueKept += pair.inliers_mask[i];
        }
    }
    QVERIFY(trueKept > 0.95 * trueTotal);
    QCOMPARE(pair.num_inliers, trueKept);
    QCOMPARE(pair.confidence, 1.0);
}

void TestFisheyeStagedCalibration::stagedRoadKeepsASeedThatCannotBeImproved()
{
    const SyntheticFisheyeRig::Rig rig = SyntheticFisheyeRig::make();
    // The seed is already the truth, so whatever the run changes is fitted noise, and the limits
    // below cap that in rotation, intrinsics and residuals.
    const FisheyeProfile truth = rigProfile(rig);
    const RigRun run = optimizeRig(rig, truth);
    QVERIFY(run.result);
    const double moved = rotationErrorDeg(relativeRotationOf(run.calibrated), relativeRotationOf(truth));
    // The polish may fit the noise a little (0.25 px), never more.
    QVERIFY2(moved < 0.03, qPrintable(QString::number(moved)));
    for (int lens = 0; lens < 2; ++lens) {
        // Two rows suffice, since the third row of a camera matrix is the constant 0, 0, 1.
        for (int row = 0; row < 2; ++row) {
            for (int column = 0; column < 3; ++column)
                QVERIFY2(std::abs(entry(run.calibrated, lens, row, column) - entry(truth, lens, row, column)) < 0.2,
                         qPrintable(QStringLiteral("lens %1 K(%2,%3)").arg(lens).arg(row).arg(column)));
        }
    }
    QVERIFY(evaluateProfile(run.calibrated, rig).pixelPx.p90 < evaluateProfile(truth, rig).pixelPx.p90 + 0.02);
}

void TestFisheyeStagedCalibration::profileGateFailureKeepsTheSeed()
{
    const SyntheticFisheyeRig::Rig rig = SyntheticFisheyeRig::make();
    // The intrinsics stay true and only the rotation of lens 1 is spoiled, so the failure comes
    // from the 10 degrees and not from a bad focal.
    FisheyeProfile profile = rigProfile(rig);
    perturbLensRotation(profile, 1, {0, 0, 10}); // a roll far beyond the 3-degree gate
    const RigRun run = optimizeRig(rig, profile);
    QVERIFY(!run.result);
    for (int lens = 0; lens < 2; ++lens) {
        // QCOMPARE's tolerance for doubles is relative, so against 0.0 it accepts nothing but an
        // exact 0: the camera matrix must come back unchanged. The rotation is allowed rounding up
        // to 1e-12.
        QCOMPARE(cv::norm(run.calibrated.lenses[lens].cameraMatrix, profile.lenses[lens].cameraMatrix, cv::NORM_INF),
                 0.0);
        QVERIFY(cv::norm(run.calibrated.lenses[lens].rotation, profile.lenses[lens].rotation, cv::NORM_INF) < 1e-12);
    }
    // A failed run must also leave the match mask as it was passed in, in length and in content.
    QVERIFY(run.pairwise[1].inliers_mask == rig.pairwise[1].inliers_mask);
}

void TestFisheyeStagedCalibration::disabledParallaxTakesTheStagedRoad()
{
    SyntheticFisheyeRig::Options options;
    options.lensSeparationMeters = 0.01;
    options.nearestSceneMeters = 5; // parallax below 0.1 degrees
    const SyntheticFisheyeRig::Rig rig = SyntheticFisheyeRig::make(options);
    FisheyeProfile profile = rigProfile(rig);
    // The profile must carry a lens separation, so that the environment switch and not a missing
    // baseline is what keeps parallax out.
    QVERIFY(profile.lensSeparationMeters().has_value());
    perturbLensRotation(profile, 1, {0.6, -0.5, 0.6});
    qputenv("KESTRUNE_FISHEYE_DISABLE_PARALLAX", "1");
    const RigRun run = optimizeRig(rig, profile);
    // Unset before the first check after the run, because a failing QVERIFY returns at once and
    // would leave the variable set for the tests that follow in this process.
    qunsetenv("KESTRUNE_FISHEYE_DISABLE_PARALLAX");
    QVERIFY(run.result);
    // The parallax road cannot recover the tilt across the baseline this well.
    const double error = rotationErrorDeg(relativeRotationOf(run.calibrated), SyntheticFisheyeRig::relativeRotation(rig));
    QVERIFY2(error < 0.1, qPrintable(QString::number(error)));
}

void TestFisheyeStagedCalibration::seedSkewBeyondItsBoundIsMovedOnce()
{
    SyntheticFisheyeRig::Options options;
    options.skew = 33; // beyond maxSkewPx 30
    const SyntheticFisheyeRig::Rig rig = SyntheticFisheyeRig::make(options);
    // Must exist before the run, or the warning would be written before anything collects it.
    FisheyeLogCapture capture;
    const RigRun run = optimizeRig(rig, rigProfile(rig));
    const QStringList warnings =
        capture.linesStartingWith(QStringLiteral("Fisheye calibration moved seed values outside their bounds"));
    // One message names both lenses, and it may not be repeated by later stages. This check also
    // protects warnings[0] below, as a failure returns here.
    QCOMPARE(warnings.size(), 1);
    QVERIFY2(warnings[0].endsWith(QLatin1String(": skew0, skew1")), qPrintable(warnings[0]));
    // The road still completes, with the skew held at its bound throughout.
    QVERIFY(run.result);
    // The matches were made with a skew of 33, so the best fit lies outside the range and the
    // value comes to rest on the limit of 30.
    QCOMPARE(entry(run.calibrated, 0, 0, 1), 30.0);
    QCOMPARE(entry(run.calibrated, 1, 0, 1), 30.0);
}

void TestFisheyeStagedCalibration::resultDoesNotDependOnDiagnostics()
{
    const QString here = perturbedRunFingerprint();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The child gets the opposite of this process's setting. As CTest runs the program with both
    // settings, the comparison is made in both directions.
    if (diagnosticsEnabled())
        environment.remove(QStringLiteral("KESTRUNE_FISHEYE_DIAGNOSTICS"));
    else
        environment.insert(QStringLiteral("KESTRUNE_FISHEYE_DIAGNOSTICS"), QStringLiteral("1"));
    QProcess other;
    other.setProcessEnvironment(environment);
    // Naming the slot keeps the child to that one function. Without the argument it would run this
    // test as well and start a further child, and so on.
    other.start(QCoreApplication::applicationFilePath(), {QStringLiteral("printFingerprint")});
    QVERIFY(other.waitForFinished(120000));
    // A QtTest program's exit code is its number of failed tests, so 0 also rules out a failure
    // inside the child.
    QCOMPARE(other.exitCode(), 0);
    const QString output = QString::fromUtf8(other.readAllStandardOutput());
    // The output also holds QtTest's own lines, so the fingerprint is found by its label and read
    // up to the newline. trimmed() then removes a carriage return where the platform writes one.
    const QRegularExpressionMatch match = QRegularExpression(QStringLiteral("fingerprint: ([^\\n]*)")).match(output);
    QVERIFY2(match.hasMatch(), qPrintable(output.right(2000)));
    QCOMPARE(match.captured(1).trimmed(), here);
}

void TestFisheyeStagedCalibration::diagnosticLinesOfTheRoad()
{
    const SyntheticFisheyeRig::Rig rig = SyntheticFisheyeRig::make();
    FisheyeLogCapture capture;
    const RigRun run = optimizeRig(rig, perturbedSeed(rig));
    QVERIFY(run.result);
    // With diagnostics off, the run must log nothing at all. The other checks need the lines, so
    // the test ends here.
    if (!diagnosticsEnabled()) {
        QVERIFY2(capture.lines().isEmpty(), qPrintable(capture.lines().value(0)));
        return;
    }
    const QStringList &lines = capture.lines();
    QVERIFY(lines.first().startsWith(QLatin1String("Fisheye calibration initial intrinsics: front fx=")));
    QVERIFY(lines.last().startsWith(QLatin1String("Fisheye calibration optimized relative rotation camera1_from_camera0: "
                                                  "rvec_deg=[")));

    const QStringList fixed = capture.linesStartingWith(QStringLiteral("Fisheye calibration rotation delta stage=rotation-fixed "));
    QCOMPARE(fixed.size(), 1);
    QVERIFY(numberAfter(fixed[0], QStringLiteral("fromProfileDeg")) < 1e-5);
    // The space after the 0 matters: it keeps a value such as 0.5 from passing as 0.
    QVERIFY(fixed[0].contains(QLatin1String("nearestQuarterTurnDeg=0 ")));
    QVERIFY(fixed[0].contains(QLatin1String("deltaAxis=[0, 0, 0]")));

    const QStringList summary = capture.linesStartingWith(QStringLiteral("Fisheye calibration optimizer summary "));
    QCOMPARE(summary.size(), 1);
    // Ties the logged count to the mask the caller receives.
    QCOMPARE(int(numberAfter(summary[0], QStringLiteral("finalInliers"))), run.pairwise[1].num_inliers);
    // The delta is measured from the seed, so undoing the whole perturbation of 0.985 degrees
    // shows up as a move of about that size.
    QVERIFY(std::abs(numberAfter(summary[0], QStringLiteral("finalRotationDeltaDeg")) - 0.98) < 0.05);

    // Every candidate report writes its lines together and in order.
    const QStringList reportKinds = {QStringLiteral("Fisheye calibration stage="),
                                     QStringLiteral("Fisheye calibration shape guard proximity stage="),
                                     QStringLiteral("Fisheye calibration principal points stage="),
                                     QStringLiteral("Fisheye calibration residual longitude bins stage="),
                                     QStringLiteral("Fisheye calibration edge residuals stage="),
                                     QStringLiteral("Fisheye calibration theta pairs stage=")};
    int reports = 0;
    for (int i = 0; i < lines.size(); ++i) {
        if (!lines[i].startsWith(reportKinds[0]))
            continue;
        ++reports;
        // Field 2 of the line is "stage=" plus the name, and mid(6) cuts the prefix off:
        // "stage=final" gives "final". The space appended in the check stops a longer name that
        // merely begins the same way from matching.
        const QString stage = lines[i].section(QLatin1Char(' '), 2, 2);
        for (int k = 1; k < reportKinds.size(); ++k) {
            QVERIFY2(i + k < lines.size() && lines[i + k].startsWith(reportKinds[k] + stage.mid(6) + QLatin1Char(' ')),
                     qPrintable(lines.value(i + k)));
        }
    }
    // Without a minimum, the loop would also pass if it had found no report at all.
    QVERIFY(reports >= 10);
    QCOMPARE(capture.linesStartingWith(QStringLiteral("Fisheye calibration worstMatch stage=final ")).size(), 3);
    QCOMPARE(capture.linesStartingWith(QStringLiteral("Fisheye calibration worstThetaPair stage=final ")).size(), 3);
    QCOMPARE(capture.linesStartingWith(QStringLiteral("Fisheye calibration stage policy")).size(), 2);
}

void TestFisheyeStagedCalibration::printFingerprint()
{
    // Read by resultDoesNotDependOnDiagnostics from a run with the other diagnostics setting.
    std::printf("fingerprint: %s\n", qPrintable(perturbedRunFingerprint()));
    // In the child stdout is a pipe and therefore block-buffered, so the line is pushed out here
    // instead of waiting for the exit.
    std::fflush(stdout);
}

// Creates the QCoreApplication that applicationFilePath needs, without asking for a display.
QTEST_GUILESS_MAIN(TestFisheyeStagedCalibration)
#include "tst_fisheyestagedcalibration.moc"
