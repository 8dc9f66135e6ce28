// The staged calibration road of the pair optimiser: profile gate and filter, a bounded
// relative-rotation correction before any intrinsic refinement, one intrinsic group at a time,
// a deferred residual trim, a smaller rotation polish, a final intrinsic polish and the mask.
#include "fisheyepairoptimizer_p.h"

#include <QDebug>

namespace fisheye_pair_detail {

namespace {

// The group is chosen by member pointer on a default-constructed flag set, so each stage call
// below names the one intrinsic group it wants refined.
IntrinsicStageFlags only(bool IntrinsicStageFlags::*flag)
{
    IntrinsicStageFlags flags;
    flags.*flag = true;
    return flags;
}

// Reached on both outcomes of the profile gate, so a run that stops for lack of matches still
// leaves its three counts in the log.
void logGateLine(int raw, int prepared, int gated)
{
    if (diagnosticsEnabled())
        qDebug().noquote() << QStringLiteral("Fisheye calibration matches image0-image1: descriptor=%1 overlap=%2 "
                                             "profileGateInliers=%3")
                                  .arg(raw)
                                  .arg(prepared)
                                  .arg(gated);
}

void logStagePolicy(const FisheyePairOptimizer &s)
{
    if (!diagnosticsEnabled())
        return;
    // The wording is fixed text and does not follow the code. Whoever reorders or adds stages in
    // runStagedCalibration must edit these strings too; just the four limits in the second message
    // are read from the settings.
    qDebug().noquote() << QStringLiteral(
        "Fisheye calibration stage policy: start from profile-gated matches, use a provisional RANSAC rotation plus "
        "tightly capped robust residual filtering before nonlinear optimization, then start from the profile "
        "intrinsics and relative lens rotation; apply a bounded 3-axis relative rotation correction; with corrected "
        "rotation fixed, fit shared f, per-lens principal points, per-lens fx/fy, and per-lens k1/k2; optionally trim "
        "residual outliers after radial refinement; apply a smaller relative rotation polish; then finish with one "
        "guarded intrinsic polish pass while rotation stays fixed.");
    qDebug().noquote()
        << QStringLiteral(
               "Fisheye calibration stage policy detail: the initial relative rotation correction allows up to %1 "
               "degrees per component so per-lens intrinsics do not absorb sensor misalignment; the final rotation "
               "polish allows %2 degrees per component; principal points are polished up to %3 pixels from their "
               "profile centers before each focal-xy stage; per-lens intrinsic candidates are rejected when their FOVs "
               "differ by more than %4 degrees; shared focal is fitted only after the initial rotation correction and "
               "is revisited once after the final rotation polish; each intrinsic pass uses bounded principal-point "
               "and focal-xy deviations followed by independent k1/k2 refinement; k3/k4 stay fixed to the seeded "
               "profile values; the first post-rotation focal-xy stage may accept a small single-match pixel-max "
               "regression only when pixel p90 and all seam-focused robust metrics improve together; the final "
               "intrinsic polish uses the standard candidate gates; the final rotation polish may accept only "
               "sub-pixel p90/max regressions when angular p90 and all longitude-side and edge metrics improve.")
               .arg(formatNumber(s.correctionMaxComponentDeg), formatNumber(s.finalPolishMaxComponentDeg),
                    formatNumber(s.ppMaxDeviationPx), formatNumber(s.maxInterLensFovDeltaDeg));
    qDebug().noquote() << QStringLiteral("Fisheye calibration residual outlier trim deferred until after the first "
                                         "intrinsic pass so pre-intrinsic residuals do not prune valid radial evidence.");
}

void logTrimRejected(const QString &which, const ResidualTrimResult &trim, const CandidateEvaluation &trial,
                     const FisheyePairOptimizer &settings)
{
    // Kept is what the trim left, inliers is what the re-evaluation of that list still counted.
    // Both are printed because the second number, not the first, is compared with minInliers.
    if (diagnosticsEnabled())
        qDebug().noquote() << QStringLiteral("Fisheye calibration %1 trim rejected because the trimmed set failed "
                                             "validation: kept=%2 inliers=%3 minInliers=%4")
                                  .arg(which)
                                  .arg(trim.input - trim.removed)
                                  .arg(trial.inliers)
                                  .arg(settings.minInliers);
}

bool acceptable(const CandidateEvaluation &evaluation, const FisheyePairOptimizer &settings)
{
    // The count alone is not enough: an evaluation flagged invalid is refused even when it reports
    // plenty of inliers.
    return evaluation.valid && evaluation.inliers >= settings.minInliers;
}

void startFromReference(StageContext &context)
{
    // Loads the accepted state into the working state. It leaves currentEvaluation as it is, so
    // the caller relies on that evaluation already belonging to the reference.
    context.currentBlock = context.referenceBlock;
    context.currentRotation = context.referenceRotation;
}

void reweight(StageContext &context, const QString &label)
{
    // Works on the working list with the current block and rotation, so these must be set first.
    // It does not refresh currentEvaluation; the profile start and the residual trim therefore
    // evaluate after this call, not before.
    applyResidualGeometryWeighting(context.workingMatches, context.lenses, context.currentBlock,
                                   context.currentRotation, label);
}

CandidateEvaluation evaluateCurrent(const StageContext &context, const MatchList &matches)
{
    // The list is a parameter rather than context.workingMatches so that finalMask can score a
    // trimmed list before deciding whether to commit it.
    return evaluateCandidate(matches, context.lenses, context.currentBlock, context.currentRotation, context.settings);
}

// The shared focal right after the rotation correction: shape and angular gate only, against the
// corrected state itself.
void runSharedFocalPostRotation(StageContext &context)
{
    const QString stage = QStringLiteral("shared-focal-post-rotation");
    // The solver works on a copy of the reference block. A solve that fails or is refused later
    // therefore needs no rollback: returning early leaves the reference and the evaluation as they
    // were.
    IntrinsicBlock trialBlock = context.referenceBlock;
    const RotationBlock trialRotation = context.referenceRotation;
    if (!solveIntrinsicStage(context.workingMatches, context.lenses, trialBlock, trialRotation, context.settings,
                             only(&IntrinsicStageFlags::refineF), 0, stage)) {
        if (diagnosticsEnabled())
            qDebug().noquote() << QStringLiteral("Fisheye calibration shared-focal-post-rotation did not converge; "
                                                 "keeping the corrected-rotation reference.");
        return;
    }
    CandidateEvaluation trial =
        evaluateCandidate(context.workingMatches, context.lenses, trialBlock, trialRotation, context.settings);
    // The verdict is both log text and control value: the comparison further down decides on this
    // exact word, so the two literals must stay identical.
    QString verdict = QStringLiteral("accepted");
    // An empty shape verdict means the shape passed. Shape is tested first, so a block with a bad
    // shape is reported as such and never reaches the angular comparison with the
    // corrected-rotation evaluation.
    if (!shapeVerdict(checkLensShape(context.lenses, trialBlock, context.settings)).isEmpty())
        verdict = QStringLiteral("rejected-shape");
    else if (!passesAngularGate(trial, context.currentEvaluation, context.settings, false, context.referenceMedian))
        verdict = QStringLiteral("rejected");
    logCandidateReport(stage, verdict, trialBlock, trialRotation, context.lenses, trial, context.settings);
    if (verdict != QLatin1String("accepted")) {
        logWorstMatches(stage + QStringLiteral("-rejected"), trial, context.lenses, trialBlock, trialRotation, 5);
        return;
    }
    // Acceptance writes the reference, not currentBlock. The caller has to run startFromReference
    // afterwards, or the following steps would go on with the old focal length.
    context.referenceBlock = trialBlock;
    context.referenceRotation = trialRotation;
    // The move comes last because both log calls above still read the trial.
    context.currentEvaluation = std::move(trial);
}

// The trim after the first intrinsic pass; the trimmed list is kept only when it validates.
void trimAfterIntrinsics(StageContext &context)
{
    // The residuals judged here come from currentEvaluation, so the block and rotation passed
    // along have to be the ones it was computed with; the caller loads the reference just before
    // for that reason.
    const ResidualTrimResult trim =
        trimResidualOutliers(QStringLiteral("post-intrinsics"), context.workingMatches, context.lenses,
                             context.currentBlock, context.currentRotation, context.currentEvaluation, context.settings);
    if (trim.removed < 1)
        return;
    // Reweighting and evaluation act on the working list itself, so the trimmed list must be
    // installed before it can be validated. This copy is the way back.
    MatchList untrimmed = context.workingMatches;
    context.workingMatches = trim.matches;
    logMatchCoverage(QStringLiteral("post-intrinsics-trim"), context.workingMatches, context.lenses);
    // The weights were derived with the removed matches present, so they are computed again for
    // the smaller list before it is scored.
    reweight(context, QStringLiteral("post-intrinsics-trim"));
    CandidateEvaluation trial = evaluateCurrent(context, context.workingMatches);
    if (acceptable(trial, context.settings)) {
        logCandidateReport(QStringLiteral("post-intrinsics-trim"), QStringLiteral("accepted/reference"),
                           context.currentBlock, context.currentRotation, context.lenses, trial, context.settings);
        context.currentEvaluation = std::move(trial);
        return;
    }
    // Restores the matches together with the weights they had before the trim. currentEvaluation
    // was not replaced on this path, so list and evaluation still belong together.
    context.workingMatches = std::move(untrimmed);
    logTrimRejected(QStringLiteral("post-intrinsics residual"), trim, trial, context.settings);
}

void runFinalIntrinsicPolish(StageContext &context)
{
    // One baseline serves all four polish stages. It is taken after the rotation polish, so they
    // are measured from the state that polish left and not from the first intrinsic pass.
    context.baselineEvaluation = context.currentEvaluation;
    context.focalAnchor = context.referenceBlock[0];
    runIntrinsicStage(context, QStringLiteral("shared-focal-polish-final"), only(&IntrinsicStageFlags::refineF));
    // The shared focal stage may have changed element 0 of the reference block, so the anchor is
    // read again before the principal point and focal-xy stages use the context. Without this they
    // would hold on to the focal length from before the polish.
    context.focalAnchor = context.referenceBlock[0];
    runIntrinsicStage(context, QStringLiteral("principal-point-polish-final"), only(&IntrinsicStageFlags::refinePP));
    runIntrinsicStage(context, QStringLiteral("focal-xy-polish-final"), only(&IntrinsicStageFlags::refineFxy));
    runIntrinsicStage(context, QStringLiteral("distortion-k1k2-polish-final"),
                      only(&IntrinsicStageFlags::refineDistortion));
    if (diagnosticsEnabled())
        qDebug().noquote() << QStringLiteral("Fisheye calibration final intrinsic polish completed with relative "
                                             "rotation fixed.");
}

// The final gate and the display-mask trim; returns the evaluation of the final list.
CandidateEvaluation finalMask(StageContext &context, const cv::Matx33d &finalRotation)
{
    const FisheyePairOptimizer &settings = context.settings;
    // The matches are gated again because they were first selected with the profile rotation, and
    // the final rotation can move a match across the angular limit in either direction.
    const std::vector<int> indices =
        angularInlierIndices(context.workingMatches, finalRotation, angularInlierLimit(settings));
    // The narrower list is taken when it drops something and still has enough matches. With
    // minInliers 30 and 100 working matches, 80 survivors replace the list, while 20 survivors
    // leave all 100 in place rather than failing the calibration this late.
    if (int(indices.size()) >= settings.minInliers && indices.size() < context.workingMatches.size())
        context.workingMatches = selectMatches(context.workingMatches, indices);
    CandidateEvaluation finalEvaluation = evaluateCurrent(context, context.workingMatches);

    // The trim starts from the matches held by the evaluation, not from the working list, so its
    // residuals and its input come from the same object.
    const ResidualTrimResult trim =
        trimResidualOutliers(QStringLiteral("final-mask"), finalEvaluation.matches, context.lenses,
                             context.currentBlock, context.currentRotation, finalEvaluation, settings);
    // Checks the size before paying for another evaluation. The working list is untouched on this
    // path and on the rejected one below.
    if (trim.removed < 1 || int(trim.matches.size()) < settings.minInliers)
        return finalEvaluation;
    CandidateEvaluation trial = evaluateCurrent(context, trim.matches);
    if (!acceptable(trial, settings)) {
        logTrimRejected(QStringLiteral("final residual mask"), trim, trial, settings);
        return finalEvaluation;
    }
    // The caller builds the pairwise mask from workingMatches, so the trimmed list must be
    // committed here for the mask to agree with the evaluation that is returned.
    context.workingMatches = trim.matches;
    logMatchCoverage(QStringLiteral("final-mask-trim"), context.workingMatches, context.lenses);
    logCandidateReport(QStringLiteral("final-mask-trim"), QStringLiteral("accepted/display-mask"),
                       context.currentBlock, context.currentRotation, context.lenses, trial, settings);
    return trial;
}

} // namespace

// Returns false at two points, too few matches at the profile gate or an unacceptable profile
// start, and both lie before pairwiseMatches and calibrated are written. After that there is no
// failing exit: a stage that brings nothing leaves the last accepted reference to carry on with.
bool runStagedCalibration(const FisheyePairOptimizer &settings, const MatchList &prepared, int rawMatchCount,
                          LensPair &lenses, const cv::Matx33d &profileRotation,
                          std::vector<cv::detail::MatchesInfo> &pairwiseMatches, const FisheyeProfile &profile,
                          FisheyeProfile &calibrated)
{
    const int preparedCount = int(prepared.size());
    // The gate yields indices into the prepared list, measured with the profile rotation. Too few
    // of them means the matches do not support the profile, and there would be no sound start for
    // the solver.
    const std::vector<int> gate = angularInlierIndices(prepared, profileRotation, angularInlierLimit(settings));
    if (int(gate.size()) < settings.minInliers) {
        logGateLine(rawMatchCount, preparedCount, int(gate.size()));
        return false;
    }
    StageContext context(lenses, settings);
    context.workingMatches = selectMatches(prepared, gate);
    logGateLine(rawMatchCount, preparedCount, int(context.workingMatches.size()));
    logMatchCoverage(QStringLiteral("profile-rotation-gate"), context.workingMatches, lenses);
    // Both arguments are the profile rotation, so this logs a zero difference as the counterpart
    // of the "final" line near the end.
    logRotationDelta(QStringLiteral("rotation-fixed"), profileRotation, profileRotation);

    // The stages carry the rotation as an angle-axis vector; the matrix form is kept beside it for
    // gating, for the filter and for measuring how far the result has moved.
    const RotationBlock profileRotationVector = rotationBlockOf(profileRotation);
    context.profileRotation = profileRotation;
    context.currentBlock = initialIntrinsicBlock(lenses);
    context.currentRotation = profileRotationVector;
    // A start outside the fixed bounds would be moved by the solver inside stages that hold it.
    const QStringList moved = moveSeedIntoIntrinsicBounds(context.currentBlock, settings);
    if (!moved.isEmpty())
        qWarning().noquote() << QStringLiteral("Fisheye calibration moved seed values outside their bounds onto the "
                                               "nearest bound: %1")
                                    .arg(moved.join(QStringLiteral(", ")));

    // Runs with the profile rotation before anything is fitted, so gross outliers do not pull the
    // first solve. Its input and removed counts are kept for the summary at the end.
    const PreOptimizationFilterResult filter =
        preOptimizationFilter(context.workingMatches, lenses, profileRotation, settings);
    context.workingMatches = filter.matches;
    if (filter.removed >= 1)
        logMatchCoverage(QStringLiteral("pre-optimization-filtered"), context.workingMatches, lenses);

    const QString profileStage = QStringLiteral("profile-rotation");
    // Weights first, evaluation second: the evaluation made here becomes the yardstick for later
    // stages and should see the list as they will.
    reweight(context, profileStage);
    context.currentEvaluation = evaluateCurrent(context, context.workingMatches);
    // The profile state is the fallback for what follows, so it must itself be valid and have
    // enough inliers. Otherwise a failed stage would fall back on something unusable.
    if (!acceptable(context.currentEvaluation, settings)) {
        logCandidateReport(profileStage, QStringLiteral("rejected"), context.currentBlock, context.currentRotation,
                           lenses, context.currentEvaluation, settings);
        logWorstMatches(QStringLiteral("profile-rotation-rejected"), context.currentEvaluation, lenses,
                        context.currentBlock, context.currentRotation, 5);
        return false;
    }
    logCandidateReport(profileStage, QStringLiteral("accepted/reference"), context.currentBlock,
                       context.currentRotation, lenses, context.currentEvaluation, settings);
    // The median of the untouched profile state is stored once and not updated in this function,
    // so the angular gate can compare with the start as well as with the latest accepted state.
    context.referenceMedian = context.currentEvaluation.medianAngularErrorDeg;
    context.referenceBlock = context.currentBlock;
    context.referenceRotation = profileRotationVector;

    logStagePolicy(settings);
    // The anchor, the baseline and the reference must be set before the first stage runs, since
    // stages take their input from the context.
    context.focalAnchor = context.referenceBlock[0];
    context.baselineEvaluation = context.currentEvaluation;
    // Rotation goes first. If the intrinsics were fitted while the lenses were still misaligned,
    // they would bend to absorb the rotation error.
    runRelativeRotationStage(context, QStringLiteral("relative-rotation-correction"),
                             settings.correctionMaxComponentDeg);
    startFromReference(context);
    reweight(context, QStringLiteral("post-rotation-correction"));
    // Moves the baseline to the corrected rotation, so the focal stage is not credited with the
    // gain the rotation already made.
    context.baselineEvaluation = context.currentEvaluation;

    runSharedFocalPostRotation(context);
    startFromReference(context);
    // Anchor and baseline are renewed after the shared focal step, because the per-lens stages
    // below start from its result whether or not it was accepted.
    context.focalAnchor = context.referenceBlock[0];
    reweight(context, QStringLiteral("post-shared-focal"));
    context.baselineEvaluation = context.currentEvaluation;

    // One group at a time, in the order principal point, focal-xy, distortion. These parameters
    // partly compensate each other, so freeing them together would let one take up the error of
    // another.
    runIntrinsicStage(context, QStringLiteral("principal-point-polish-post-rotation"),
                      only(&IntrinsicStageFlags::refinePP));
    runIntrinsicStage(context, QStringLiteral("focal-xy-polish-post-rotation"), only(&IntrinsicStageFlags::refineFxy));
    runIntrinsicStage(context, QStringLiteral("distortion-k1k2-post-rotation"),
                      only(&IntrinsicStageFlags::refineDistortion));
    // The trim judges residuals at the current state, so the accepted result of the three stages
    // has to be loaded first.
    startFromReference(context);
    trimAfterIntrinsics(context);

    // The trim may have replaced both the match list and currentEvaluation; the baseline has to
    // follow or the rotation polish would be compared with figures from another list.
    context.baselineEvaluation = context.currentEvaluation;
    runRelativeRotationStage(context, QStringLiteral("relative-rotation-polish"), settings.finalPolishMaxComponentDeg);
    if (diagnosticsEnabled())
        qDebug().noquote() << QStringLiteral("Fisheye calibration relative lens rotation stages completed: "
                                             "correctionMaxComponentDeg=%1 finalPolishMaxComponentDeg=%2")
                                  .arg(formatNumber(settings.correctionMaxComponentDeg),
                                       formatNumber(settings.finalPolishMaxComponentDeg));
    runFinalIntrinsicPolish(context);

    // From here on the current state is final: the mask, the logs and the written lenses all read
    // it.
    startFromReference(context);
    const cv::Matx33d finalRotation = rotationFromAngleAxis(context.currentRotation);
    logRotationDelta(QStringLiteral("final"), profileRotation, finalRotation);
    // Takes over the matches recorded in the last accepted evaluation, which finalMask then
    // narrows with the final rotation.
    context.workingMatches = context.currentEvaluation.matches;
    const CandidateEvaluation finalEvaluation = finalMask(context, finalRotation);
    // Must come after finalMask, which may shrink the working list in two steps; a mask written
    // earlier would still mark the dropped matches.
    updatePairwiseInlierMask(pairwiseMatches, context.workingMatches);
    logCandidateReport(QStringLiteral("final"), QStringLiteral("accepted"), context.currentBlock,
                       context.currentRotation, lenses, finalEvaluation, settings);
    logWorstMatches(QStringLiteral("final"), finalEvaluation, lenses, context.currentBlock, context.currentRotation, 3);

    // Until this point the result lives in the block and the rotation vector. The lenses receive
    // it now, and the profile is written from the lenses, so these steps cannot trade places.
    orientSecondLens(lenses, finalRotation);
    applyIntrinsicBlock(lenses[0], context.currentBlock, 0);
    applyIntrinsicBlock(lenses[1], context.currentBlock, 1);
    // Starts as a copy of the input profile, so whatever the two lens writes do not touch keeps
    // its profile value.
    calibrated = profile;
    writeLensToProfile(calibrated, lenses[0]);
    writeLensToProfile(calibrated, lenses[1]);

    if (diagnosticsEnabled()) {
        // The rotation delta is the angle of the final rotation times the transposed profile
        // rotation, which is the identity when nothing moved. Turns of 2 and 5 degrees about the
        // same axis give 3.
        qDebug().noquote() << QStringLiteral("Fisheye calibration optimizer summary descriptor=%1 overlap=%2 "
                                             "profileGate=%3 prefilterRemoved=%4 finalInliers=%5 "
                                             "finalRotationDeltaDeg=%6 finalAngularDeg{%7} finalPixelPx{%8}")
                                  .arg(rawMatchCount)
                                  .arg(preparedCount)
                                  .arg(filter.input)
                                  .arg(filter.removed)
                                  .arg(context.workingMatches.size())
                                  .arg(formatNumber(rotationAngleDeg(finalRotation * profileRotation.t())),
                                       formatResidualStats(finalEvaluation.angularDeg),
                                       formatResidualStats(finalEvaluation.pixelPx));
        // The median is computed afresh from the final list and rotation; inlierAngleDeg is the
        // default handed over for a list without errors.
        qDebug().noquote() << QStringLiteral("Fisheye calibration optimized matches image0-image1: descriptor=%1 "
                                             "overlap=%2 inliers=%3 medianAngularErrorDeg=%4")
                                  .arg(rawMatchCount)
                                  .arg(preparedCount)
                                  .arg(context.workingMatches.size())
                                  .arg(formatNumber(medianOrDefault(
                                      angularErrorsDeg(context.workingMatches, finalRotation),
                                      settings.inlierAngleDeg)));
    }
    logCalibrationState(QStringLiteral("optimized"), lenses, finalRotation);
    return true;
}

} // namespace fisheye_pair_detail
