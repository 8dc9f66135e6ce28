// Diagnostic dumps of the fisheye pair optimiser that no single stage owns: the calibration state,
// rotation deltas, worst matches and the report of every judged candidate. None of them changes a
// calibration value; the line writers return at once while diagnostics are off.
#include "fisheyepairoptimizer_p.h"

#include <QDebug>

#include <algorithm>

namespace fisheye_pair_detail {

namespace {

// Used as 1 - 0.9: a margin of up to a tenth of the limit counts as near. The value is also
// printed in the shape guard line.
constexpr double kReportNearFraction = 0.9;
constexpr double kMinDThetaLimit = 0.25;
// Relative to the mean focal length, so the test for sitting on a bound scales with the lens.
constexpr double kSharedFocalBoundTolerance = 0.001;

} // namespace

// Writes the rotation twice, as a rotation vector in degrees for reading and as the full matrix,
// row by row, for exact comparison.
QString formatRotation(const cv::Matx33d &rotation)
{
    QStringList entries;
    for (int row = 0; row < 3; ++row) {
        entries << QStringLiteral("[%1, %2, %3]")
                       .arg(formatNumber(rotation(row, 0)), formatNumber(rotation(row, 1)),
                            formatNumber(rotation(row, 2)));
    }
    return QStringLiteral("rvec_deg=%1, R=[%2]")
        .arg(formatRvecDegrees(rotationBlockOf(rotation)), entries.join(QStringLiteral(", ")));
}

double nearestQuarterTurnDeg(double degrees)
{
    // Counts in quarter turns, rounds to the nearest whole number and scales back: 134 degrees
    // gives 1.49 and so 90, while 135 gives 1.5 and so 180. Negative angles mirror this, -100
    // giving -90.
    const double q = degrees / 90;
    const double sign = q > 0 ? 1.0 : (q < 0 ? -1.0 : 0.0);
    // The constant is the largest double below 0.5. Adding 0.5 itself would lift a value just
    // under one half to 1.0 through rounding, whereas an exact half still reaches the next
    // integer. NaN passes through as NaN.
    return 90 * std::trunc(q + 0.49999999999999994 * sign);
}

// Writes four lines under one label: intrinsics, principal points, the rotation of each lens, and
// the relative rotation. The last is printed as the caller passed it and is not recomputed from
// the two lens rotations, so the log can show whether they agree.
void logCalibrationState(const QString &label, const LensPair &lenses, const cv::Matx33d &relativeRotation)
{
    if (!diagnosticsEnabled())
        return;
    const LensState &a = lenses[0];
    const LensState &b = lenses[1];
    // Each chained arg() call fills the lowest markers still open: the first takes %1 to %9, the
    // second %10 to %17. Adding a value means renumbering the markers after it and keeping the
    // argument order in step.
    qDebug().noquote() << QStringLiteral("Fisheye calibration %1 intrinsics: %2 fx=%3 fy=%4 skew=%5 k1=%6 k2=%7 k3=%8 "
                                         "k4=%9; %10 fx=%11 fy=%12 skew=%13 k1=%14 k2=%15 k3=%16 k4=%17")
                              .arg(label, a.lens.role, formatNumber(a.fx), formatNumber(a.fy), formatNumber(a.skew),
                                   formatNumber(a.k1), formatNumber(a.k2), formatNumber(a.k3), formatNumber(a.k4))
                              .arg(b.lens.role, formatNumber(b.fx), formatNumber(b.fy), formatNumber(b.skew),
                                   formatNumber(b.k1), formatNumber(b.k2), formatNumber(b.k3), formatNumber(b.k4));
    qDebug().noquote() << QStringLiteral("Fisheye calibration %1 principal points: %2 center=[%3,%4]; %5 center=[%6,%7]")
                              .arg(label, a.lens.role, formatNumber(a.cx), formatNumber(a.cy), b.lens.role,
                                   formatNumber(b.cx), formatNumber(b.cy));
    qDebug().noquote() << QStringLiteral("Fisheye calibration %1 lens rotations: %2 camera_from_pano=%3; %4 "
                                         "camera_from_pano=%5")
                              .arg(label, a.lens.role, formatRotation(a.cameraFromPano), b.lens.role,
                                   formatRotation(b.cameraFromPano));
    qDebug().noquote() << QStringLiteral("Fisheye calibration %1 relative rotation camera1_from_camera0: %2")
                              .arg(label, formatRotation(relativeRotation));
}

void logRotationDelta(const QString &stage, const cv::Matx33d &profileRotation, const cv::Matx33d &candidateRotation)
{
    if (!diagnosticsEnabled())
        return;
    // The transpose of a rotation is its inverse, so delta is the turn that leads from the profile
    // to the candidate: candidate = delta * profile. Equal rotations give the identity.
    const cv::Matx33d delta = candidateRotation * profileRotation.t();
    const double fromProfileDeg = rotationAngleDeg(delta);
    // A candidate off by a mounting turn shows a small residual here: 91.5 degrees gives the
    // quarter turn 90 and the residual 1.5, and 178 degrees gives 180 and -2.
    const double quarterTurn = nearestQuarterTurnDeg(fromProfileDeg);
    const cv::Vec3d vector = angleAxisOf(delta);
    const double length = cv::norm(vector);
    // Near zero rotation the direction is only rounding noise, so a zero axis is printed instead
    // of dividing by a tiny length.
    const cv::Vec3d axis = length > 1e-9 ? vector / length : cv::Vec3d(0, 0, 0);
    qDebug().noquote() << QStringLiteral("Fisheye calibration rotation delta stage=%1 fromProfileDeg=%2 "
                                         "nearestQuarterTurnDeg=%3 quarterTurnResidualDeg=%4 deltaAxis=[%5, %6, %7] "
                                         "profileRvecDeg=%8 candidateRvecDeg=%9")
                              .arg(stage, formatNumber(fromProfileDeg), formatNumber(quarterTurn),
                                   formatNumber(fromProfileDeg - quarterTurn), formatNumber(axis[0]),
                                   formatNumber(axis[1]), formatNumber(axis[2]),
                                   formatRvecDegrees(rotationBlockOf(profileRotation)),
                                   formatRvecDegrees(rotationBlockOf((candidateRotation))));
}

// Measures each match again under the given candidate and prints two rankings, first by
// equirectangular distance, then by the residual of the theta sum. Residuals are computed afresh
// because the evaluation supplies only the matches here.
void logWorstMatches(const QString &label, const CandidateEvaluation &evaluation, const LensPair &lenses,
                     const IntrinsicBlock &block, const RotationBlock &rotation, int maxEntries)
{
    if (!diagnosticsEnabled() || evaluation.matches.empty())
        return;
    // A local lens pair carries the candidate's intrinsics, and the second lens is then oriented
    // by the relative rotation. Both steps have to precede the measuring loop, which reads the
    // finished pair; the caller's lenses stay as they are.
    LensPair candidate = lensesForCandidate(lenses, block);
    const cv::Matx33d relative = rotationFromAngleAxis(rotation);
    orientSecondLens(candidate, relative);
    const double axisSeparationDeg = lensAxisSeparationDeg(relative);
    std::vector<MatchResidual> entries;
    entries.reserve(evaluation.matches.size());
    // The position in evaluation.matches goes along with each residual, because the two sorts
    // below destroy the original order.
    for (size_t i = 0; i < evaluation.matches.size(); ++i)
        entries.push_back(
            measureMatchResidual(evaluation.matches[i], int(i), candidate, relative, axisSeparationDeg, 0.0));
    // Limits both rankings, so the index rank - 1 stays inside entries. A maxEntries of zero or
    // less prints nothing.
    const int count = std::min(maxEntries, int(entries.size()));

    std::sort(entries.begin(), entries.end(),
              [](const MatchResidual &a, const MatchResidual &b) { return a.equirectDeg > b.equirectDeg; });
    for (int rank = 1; rank <= count; ++rank) {
        const MatchResidual &r = entries[size_t(rank - 1)];
        qDebug().noquote() << QStringLiteral("Fisheye calibration worstMatch stage=%1 rank=%2 matchIndex=%3 p0=[%4,%5] "
                                             "p1=[%6,%7] angularDeg=%8 pixelPx=%9 equirectDeg=%10 "
                                             "equirectDeltaDeg=[%11,%12] thetaDeg=[%13,%14] thetaDeltaDeg=%15 "
                                             "thetaSumResidualDeg=%16")
                                  .arg(label)
                                  .arg(rank)
                                  .arg(r.matchIndex)
                                  .arg(formatNumber(r.p0.x), formatNumber(r.p0.y), formatNumber(r.p1.x),
                                       formatNumber(r.p1.y), formatNumber(r.angularDeg), formatNumber(r.pixelPx),
                                       formatNumber(r.equirectDeg), formatNumber(r.equirectDeltaDeg[0]),
                                       formatNumber(r.equirectDeltaDeg[1]))
                                  .arg(formatNumber(r.thetaDeg[0]), formatNumber(r.thetaDeg[1]),
                                       formatNumber(r.thetaDeltaDeg), formatNumber(r.thetaSumResidualDeg));
    }

    // Sorts the same list again, this time by magnitude, so that a residual of -1.2 ranks ahead of
    // 0.8. A match may appear in both rankings; its matchIndex links the two lines.
    std::sort(entries.begin(), entries.end(), [](const MatchResidual &a, const MatchResidual &b) {
        return std::abs(a.thetaSumResidualDeg) > std::abs(b.thetaSumResidualDeg);
    });
    for (int rank = 1; rank <= count; ++rank) {
        const MatchResidual &r = entries[size_t(rank - 1)];
        qDebug().noquote() << QStringLiteral("Fisheye calibration worstThetaPair stage=%1 rank=%2 matchIndex=%3 "
                                             "p0=[%4,%5] p1=[%6,%7] thetaDeg=[%8,%9] thetaDeltaDeg=%10 "
                                             "thetaSumResidualDeg=%11 angularDeg=%12 pixelPx=%13 equirectDeg=%14")
                                  .arg(label)
                                  .arg(rank)
                                  .arg(r.matchIndex)
                                  .arg(formatNumber(r.p0.x), formatNumber(r.p0.y), formatNumber(r.p1.x),
                                       formatNumber(r.p1.y), formatNumber(r.thetaDeg[0]), formatNumber(r.thetaDeg[1]),
                                       formatNumber(r.thetaDeltaDeg), formatNumber(r.thetaSumResidualDeg),
                                       formatNumber(r.angularDeg))
                                  .arg(formatNumber(r.pixelPx), formatNumber(r.equirectDeg));
    }
}

// ---- Candidate report --------------------------------------------------------------------------

QString sharedFocalBoundFlag(double sharedF, double meanF, const FisheyePairOptimizer &settings)
{
    // With meanF 1000 and a fraction of 0.1 the bounds are 900 and 1100 and the tolerance is 1. A
    // sharedF of 899.5 gives "lower", 1100.8 gives "upper" and 950 gives "no".
    const double lower = meanF * (1 - settings.sharedFocalBoundsFraction);
    const double upper = meanF * (1 + settings.sharedFocalBoundsFraction);
    // The floor of 1.0 keeps the tolerance at 0.001 or more, even for a tiny or zero mean focal
    // length.
    const double tolerance = kSharedFocalBoundTolerance * std::max(meanF, 1.0);
    // Tests for lying on a bound, not for passing it: a value beyond a bound by more than the
    // tolerance also gives "no". If the bounds are so close that both match, "lower" wins.
    if (std::abs(sharedF - lower) <= tolerance)
        return QStringLiteral("lower");
    if (std::abs(sharedF - upper) <= tolerance)
        return QStringLiteral("upper");
    return QStringLiteral("no");
}

QString minDThetaStatus(double minDTheta)
{
    const double margin = minDTheta - kMinDThetaLimit;
    // The finite test is needed because comparisons with NaN are false, so NaN would otherwise
    // fall through to "inside". Infinity counts as outside too.
    if (!isFinite(minDTheta) || margin < 0)
        return QStringLiteral("outside");
    // The near band is 0.1 * 0.25 = 0.025 wide: 0.24 is outside, 0.26 is near and 0.30 is inside.
    if (margin <= (1 - kReportNearFraction) * kMinDThetaLimit)
        return QStringLiteral("near");
    return QStringLiteral("inside");
}

namespace {

void logReportStageLine(const QString &stage, const QString &status, const IntrinsicBlock &b,
                        const RotationBlock &rotation, const LensPair &lenses, const CandidateEvaluation &e,
                        const LensShapeCheck &shape, const FisheyePairOptimizer &settings)
{
    // Comes from the lenses passed in, not from the candidate block, so the printed bounds stay
    // put while the candidate moves. They use the same formula as sharedFocalBoundFlag, which
    // keeps the flag and the printed bounds consistent.
    const double meanF = meanSeedFocal(lenses);
    // The markers are filled in the order of the arg() calls: %1 to %9, %10 to %18, %19 to %25,
    // the inlier count as %26, then %27 to %31. The count has its own call because it is an
    // integer, not a string.
    qDebug().noquote()
        << QStringLiteral("Fisheye calibration stage=%1 status=%2 sharedF=%3 focal0=%4 focal1=%5 dist0=%6 dist1=%7 "
                          "fDeltaPct=[%8,%9] fxDeltaPct=[%10,%11] fyDeltaPct=[%12,%13] "
                          "profileSharedFocalBounds=[%14,%15] nearProfileSharedFocalBound=%16 minDTheta=%17 "
                          "fovDeg=[%18,%19] fovDeltaDeg=[%20,%21] interLensFovDeltaDeg=%22 radialDeltaPct=[%23,%24] "
                          "rvecDeg=%25 inliers=%26 angularDeg{%27} pixelPx{%28} equirectDeg{%29} "
                          "equirectBiasDeg=[%30,%31]")
               .arg(stage, status, formatNumber(b[0]), formatFocalPair(b, 0), formatFocalPair(b, 1),
                    formatDistortion(b, 0), formatDistortion(b, 1), formatNumber(shape.meanFocalDeltaPct[0]),
                    formatNumber(shape.meanFocalDeltaPct[1]))
               .arg(formatNumber(shape.fxDeltaPct[0]), formatNumber(shape.fxDeltaPct[1]),
                    formatNumber(shape.fyDeltaPct[0]), formatNumber(shape.fyDeltaPct[1]),
                    formatNumber(meanF * (1 - settings.sharedFocalBoundsFraction)),
                    formatNumber(meanF * (1 + settings.sharedFocalBoundsFraction)),
                    sharedFocalBoundFlag(b[0], meanF, settings), formatNumber(shape.minDTheta),
                    formatNumber(shape.fovDeg[0]))
               .arg(formatNumber(shape.fovDeg[1]), formatNumber(shape.fovDeltaDeg[0]), formatNumber(shape.fovDeltaDeg[1]),
                    formatNumber(shape.interLensFovDeltaDeg), formatNumber(shape.radialDeltaPct[0]),
                    formatNumber(shape.radialDeltaPct[1]), formatRvecDegrees(rotation))
               .arg(e.inliers)
               .arg(formatResidualStats(e.angularDeg), formatResidualStats(e.pixelPx), formatResidualStats(e.equirectDeg),
                    formatNumber(e.equirectBiasDeg[0]), formatNumber(e.equirectBiasDeg[1]));
}

void logReportShapeGuard(const QString &stage, const QString &status, const LensShapeCheck &shape,
                         const FisheyePairOptimizer &settings)
{
    QStringList texts;
    bool nearAny = false;
    // Checks one value against the symmetric range from -bound to bound and collects its text.
    // nearAny is only ever raised, so a single value near its bound marks the whole line.
    auto add = [&](const QString &label, double value, double bound) {
        const BoundProximity proximity = formatBoundProximity(label, value, -bound, bound);
        texts << proximity.text;
        nearAny = nearAny || proximity.near;
    };
    add(QStringLiteral("fovDelta0Deg"), shape.fovDeltaDeg[0], settings.maxFovDeltaDeg);
    add(QStringLiteral("fovDelta1Deg"), shape.fovDeltaDeg[1], settings.maxFovDeltaDeg);
    add(QStringLiteral("interLensFovDeltaDeg"), shape.interLensFovDeltaDeg, settings.maxInterLensFovDeltaDeg);
    add(QStringLiteral("radialDelta0Pct"), shape.radialDeltaPct[0], settings.maxRadialDeltaPct);
    add(QStringLiteral("radialDelta1Pct"), shape.radialDeltaPct[1], settings.maxRadialDeltaPct);
    // minDTheta has a lower limit only, so it does not go through add. Both "near" and "outside"
    // raise nearAny.
    const QString thetaStatus = minDThetaStatus(shape.minDTheta);
    nearAny = nearAny || thetaStatus != QLatin1String("inside");
    qDebug().noquote() << QStringLiteral("Fisheye calibration shape guard proximity stage=%1 status=%2 nearAny=%3 "
                                         "nearFraction=%4 minDTheta{value=%5 lower=%6 margin=%7 status=%8} "
                                         "parameters=[%9]")
                              .arg(stage, status, yesNo(nearAny),
                                   formatNumber(kReportNearFraction), formatNumber(shape.minDTheta),
                                   formatNumber(kMinDThetaLimit), formatNumber(shape.minDTheta - kMinDThetaLimit),
                                   thetaStatus, texts.join(QStringLiteral("; ")));
}

void logReportRayRefresh(const QString &stage, const IntrinsicBlock &b, const LensPair &lenses,
                         const CandidateEvaluation &e)
{
    // Reduces the recorded lens to 0 or 1, so that a negative value still gives a valid index into
    // the lens pair below.
    const int lens = e.failedLens > 0 ? 1 : 0;
    // The failed index is checked before it is used, and an index outside the list is logged with
    // sourceMatchIndex -1. Both numbers are printed because one is the position in this evaluation
    // and the other is the match's own sourceMatchIndex.
    const bool inRange = e.failedMatchIndex >= 0 && e.failedMatchIndex < int(e.matches.size());
    const int sourceMatchIndex = inRange ? e.matches[size_t(e.failedMatchIndex)].sourceMatchIndex : -1;
    qDebug().noquote() << QStringLiteral("Fisheye calibration candidate ray refresh stage=%1 status=rejected-ray-refresh "
                                         "input=%2 failedMatchIndex=%3 sourceMatchIndex=%4 lens=%5 point=[%6,%7] pp=%8 "
                                         "focal=%9 distortion=%10 circleRadius=%11")
                              .arg(stage)
                              .arg(e.matches.size())
                              .arg(e.failedMatchIndex)
                              .arg(sourceMatchIndex)
                              .arg(lens)
                              .arg(formatNumber(e.failedPoint.x), formatNumber(e.failedPoint.y),
                                   formatPrincipalPoint(b, lens), formatFocalPair(b, lens), formatDistortion(b, lens),
                                   formatNumber(lenses[size_t(lens)].lens.circleRadius));
}

// Builds the text from statistics already held in the report; the worst bins are printed as found
// there, not searched for here.
QString longitudeSectorBody(const LongitudeBinReport &report)
{
    if (report.count == 0)
        return QStringLiteral("n=0");
    QStringList entries;
    for (int bin = 0; bin < int(report.bins.size()); ++bin) {
        const LongitudeBinStats &stats = report.bins[size_t(bin)];
        // Empty bins are left out but the others keep their number: with matches only in bins 0
        // and 3, the list reads "0:n=..." and "3:n=...".
        if (stats.count == 0)
            continue;
        entries << QStringLiteral("%1:n=%2 med2D=%3 p90_2D=%4 meanDx=%5 meanDy=%6 meanAbsDy=%7")
                       .arg(bin)
                       .arg(stats.count)
                       .arg(formatNumber(stats.distance2D.median), formatNumber(stats.distance2D.p90),
                            formatNumber(stats.meanDx), formatNumber(stats.meanDy), formatNumber(stats.meanAbsDy));
    }
    return QStringLiteral("n=%1 worstP90Bin=%2 worstP90_2D=%3 worstMedianBin=%4 worstMedian2D=%5 worstAbsDyBin=%6 "
                          "worstAbsDy=%7 bins=[%8]")
        .arg(report.count)
        .arg(report.worstP90Bin)
        .arg(formatNumber(report.worstP90_2D))
        .arg(report.worstMedianBin)
        .arg(formatNumber(report.worstMedian2D))
        .arg(report.worstAbsDyBin)
        .arg(formatNumber(report.worstAbsDy), entries.join(QStringLiteral("; ")));
}

QString edgeBody(const EdgeResidualReport &edge)
{
    // Without edge matches the statistics have nothing to describe, so only the count is written.
    if (edge.count == 0)
        return QStringLiteral("n=0");
    // thetaStart and thetaFull are the literals 92 and 98 given here, not fields of the report.
    return QStringLiteral("n=%1 theta{%2} distance2D{%3} meanAbsDy=%4 thetaStart=%5 thetaFull=%6")
        .arg(edge.count)
        .arg(formatResidualStats(edge.theta), formatResidualStats(edge.distance2D), formatNumber(edge.meanAbsDy), formatNumber(92),
             formatNumber(98));
}

} // namespace

// Writes everything known about one judged candidate as a group of lines that share stage and
// status, so that a log can be filtered by either. The lens shape is checked once here, after the
// diagnostics test, and handed to the two lines that need it.
void logCandidateReport(const QString &stage, const QString &status, const IntrinsicBlock &block,
                        const RotationBlock &rotation, const LensPair &lenses, const CandidateEvaluation &evaluation,
                        const FisheyePairOptimizer &settings)
{
    if (!diagnosticsEnabled())
        return;
    const LensShapeCheck shape = checkLensShape(lenses, block, settings);
    // A failed ray refresh replaces the caller's status in each line of the group, so the
    // candidate cannot appear under, say, an accepted status in one line and as rejected in
    // another.
    const QString effective = evaluation.rayRefreshFailed ? QStringLiteral("rejected-ray-refresh") : status;
    logReportStageLine(stage, effective, block, rotation, lenses, evaluation, shape, settings);
    logReportShapeGuard(stage, effective, shape, settings);
    // Adds the failing match and lens. The lines after it are still written, with whatever the
    // evaluation holds at that point.
    if (evaluation.rayRefreshFailed)
        logReportRayRefresh(stage, block, lenses, evaluation);
    // Gives each principal point and its offset next to the allowed deviation, so that a candidate
    // pushed against that limit can be recognised from this line alone.
    qDebug().noquote() << QStringLiteral("Fisheye calibration principal points stage=%1 status=%2 pp0=%3 delta0=%4 "
                                         "pp1=%5 delta1=%6 maxDeviationPx=%7")
                              .arg(stage, effective, formatPrincipalPoint(block, 0),
                                   formatPrincipalPointOffset(block, lenses, 0), formatPrincipalPoint(block, 1),
                                   formatPrincipalPointOffset(block, lenses, 1), formatNumber(settings.ppMaxDeviationPx));
    qDebug().noquote() << QStringLiteral("Fisheye calibration residual longitude bins stage=%1 status=%2 equirectLon{%3}")
                              .arg(stage, effective, longitudeSectorBody(evaluation.equirectLon));
    qDebug().noquote() << QStringLiteral("Fisheye calibration edge residuals stage=%1 status=%2 edge{%3}")
                              .arg(stage, effective, edgeBody(evaluation.edge));
    // Prints absolute statistics next to signed means because they answer different questions:
    // deltas of +1 and -1 degrees have a mean magnitude of 1 but a signed mean of 0, which points
    // to scatter and not to a bias between the lenses.
    qDebug().noquote() << QStringLiteral("Fisheye calibration theta pairs stage=%1 status=%2 expectedAxisSepDeg=%3 "
                                         "theta0Deg{%4} theta1Deg{%5} thetaDelta=image0-image1 absDeg{%6} meanDeg=%7 "
                                         "thetaSumResidualAbsDeg{%8} thetaSumResidualMeanDeg=%9")
                              .arg(stage, effective, formatNumber(evaluation.expectedAxisSepDeg),
                                   formatResidualStats(evaluation.theta0Deg), formatResidualStats(evaluation.theta1Deg),
                                   formatResidualStats(evaluation.thetaDeltaAbsDeg), formatNumber(evaluation.thetaDeltaMeanDeg),
                                   formatResidualStats(evaluation.thetaSumResidualAbsDeg),
                                   formatNumber(evaluation.thetaSumResidualMeanDeg));
}

} // namespace fisheye_pair_detail
