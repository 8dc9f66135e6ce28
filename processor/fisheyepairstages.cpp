// Least-squares stages of the staged pair calibration: the intrinsic stage solve, the
// relative-rotation stage and the acceptance gates that decide whether a candidate is adopted.
#include "fisheyepairoptimizer_p.h"

#include <QDebug>

#include <algorithm>

namespace fisheye_pair_detail {

namespace {

// Scale at which the Cauchy loss starts to flatten. With scale 8, a residual whose square is 6400
// (length 80) counts as 64·ln(1+6400/64), about 295, instead of 6400, so a few bad matches cannot
// dominate a stage.
constexpr double kLossScalePx = 8;
constexpr int kStageIterations = 50;
// Half-width, in pixels, of the window around the seed mean focal in stages that leave distortion
// fixed. Stages that free distortion use the fractional limits below instead.
constexpr double kFocalStageHalfWidthPx = 25;
constexpr double kFocalStagePriorSigmaPx = 10;
// Upper limit on the relative focal prior width while distortion is free. Focal length and radial
// distortion can partly compensate for each other, so the focal is held more tightly in that case;
// a smaller configured fraction still wins.
constexpr double kDistortionStageFocalPriorSigmaFraction = 0.015;
constexpr double kDistortionStageFocalBoundsFraction = 0.04;
// Width of the prior on the k1 difference between the lenses. Each lens has its own distortion,
// and this term pulls the two values towards each other without forcing them to be equal.
constexpr double kK1LensDiffPriorSigma = 0.05;
constexpr double kK2PriorSigma = 0.025;
constexpr double kK2MaxMagnitude = 0.05;
constexpr double kK2LensDiffPriorSigma = 0.015;
// Added to the configured focal offset deviation when the solver bounds are built, so the box is 2
// px wider on each side than the setting.
constexpr double kFocalOffsetBoundMarginPx = 2;
constexpr double kNearFraction = 0.9;

// Margins by which one seam metric must improve to excuse a worse worst-pixel residual.
constexpr double kPixelEscapeMarginPx = 8;
// Improvements below these margins do not count as a better seam. They belong to
// seamMetricImproved, where reaching one of the four is enough.
constexpr double kSideMedianMargin = 0.12;
constexpr double kSideP90Margin = 0.18;
constexpr double kEdgeP90Margin = 0.16;
constexpr double kThetaP90Margin = 0.2;

// A zero count means the percentile and maximum fields carry no measurement. The gates test this
// before they compare pixel figures.
bool hasPixelStats(const CandidateEvaluation &evaluation)
{
    return evaluation.pixelPx.count != 0;
}

// Smaller values are better, and one metric that drops by its full margin is sufficient even if
// the others got worse. A side median falling from 1.00 to 0.85 qualifies because 0.85 <= 1.00 -
// 0.12; a fall to 0.90 does not.
bool seamMetricImproved(const CandidateEvaluation &c, const CandidateEvaluation &r)
{
    return sideMedian2D(c) <= sideMedian2D(r) - kSideMedianMargin || sideP90_2D(c) <= sideP90_2D(r) - kSideP90Margin
           || edgeP90_2D(c) <= edgeP90_2D(r) - kEdgeP90Margin || thetaP90(c) <= thetaP90(r) - kThetaP90Margin;
}

} // namespace

// Shared settings for the intrinsic and rotation solves. The tolerances and trust-region limits
// are written out in full, so results do not hang on the defaults of the Ceres library that is
// linked.
ceres::Solver::Options stageSolverOptions(int maxIterations)
{
    ceres::Solver::Options options;
    options.minimizer_type = ceres::TRUST_REGION;
    options.trust_region_strategy_type = ceres::LEVENBERG_MARQUARDT;
    // Dense QR suits these problems: a stage has at most one small parameter block free, however
    // many matches contribute residuals.
    options.linear_solver_type = ceres::DENSE_QR;
    options.max_num_iterations = maxIterations;
    // With one thread the residual contributions are summed in a fixed order, which helps equal
    // input give equal results. Candidates are compared by thresholds, so even tiny rounding
    // differences could change a verdict.
    options.num_threads = 1;
    options.logging_type = ceres::SILENT;
    options.minimizer_progress_to_stdout = false;
    // Relative cost change at which the solve stops: at a cost of 200, a step that changes it by
    // less than 0.0002 ends the iteration.
    options.function_tolerance = 1e-6;
    options.gradient_tolerance = 1e-10;
    options.parameter_tolerance = 1e-8;
    options.initial_trust_region_radius = 1e4;
    options.max_trust_region_radius = 1e16;
    options.min_trust_region_radius = 1e-32;
    options.min_relative_decrease = 1e-3;
    options.min_lm_diagonal = 1e-6;
    options.max_lm_diagonal = 1e32;
    options.max_num_consecutive_invalid_steps = 5;
    // Monotonic steps mean that a step is accepted when it lowers the cost, so the solver does not
    // climb temporarily to leave a local minimum.
    options.use_nonmonotonic_steps = false;
    options.jacobi_scaling = true;
    options.use_inner_iterations = false;
    // About 31 years, so in practice the iteration limit or a tolerance ends the solve and the
    // outcome does not depend on the speed of the machine.
    options.max_solver_time_in_seconds = 1e9;
    return options;
}

// ---- Parameter texts -------------------------------------------------------------------------

QString formatFocalPair(const IntrinsicBlock &b, int lens)
{
    // A lens focal is the shared focal in entry 0 plus the offset of that lens and axis: a shared
    // 1000 with offsets 3 and -2 prints fx=1003, fy=998.
    return QStringLiteral("[fx=%1,fy=%2]")
        .arg(formatNumber(b[0] + b[size_t(focalOffsetXIndex(lens))]),
             formatNumber(b[0] + b[size_t(focalOffsetYIndex(lens))]));
}

QString formatDistortion(const IntrinsicBlock &b, int lens)
{
    return QStringLiteral("[%1,%2,%3,%4]")
        .arg(formatNumber(b[size_t(distortionIndex(lens, 0))]), formatNumber(b[size_t(distortionIndex(lens, 1))]),
             formatNumber(b[size_t(distortionIndex(lens, 2))]), formatNumber(b[size_t(distortionIndex(lens, 3))]));
}

QString formatPrincipalPoint(const IntrinsicBlock &b, int lens)
{
    return QStringLiteral("[cx=%1,cy=%2]")
        .arg(formatNumber(b[size_t(principalXIndex(lens))]), formatNumber(b[size_t(principalYIndex(lens))]));
}

QString formatPrincipalPointOffset(const IntrinsicBlock &b, const LensPair &lenses, int lens)
{
    // The offset is measured from the principal point stored in the lens state, which is also the
    // centre of its bounds and its prior, so zero means the solver has not moved it.
    const LensState &state = lenses[size_t(lens)];
    return QStringLiteral("[dx=%1,dy=%2]")
        .arg(formatNumber(b[size_t(principalXIndex(lens))] - state.cx),
             formatNumber(b[size_t(principalYIndex(lens))] - state.cy));
}

// Classifies where a value lies in its interval. For 0.0475 in [-0.05, 0.05] the half range is
// 0.05, the fraction used 0.95 and the nearest margin 0.0025, which gives "near". The tests run
// from the most severe state to the mildest, so a value on a bound is reported as "hit" although
// its fraction also satisfies the "near" test.
BoundProximity formatBoundProximity(const QString &label, double value, double lower, double upper)
{
    const double halfRange = 0.5 * (upper - lower);
    // The fraction is 0 at the middle of the interval, 1 on either bound and above 1 outside. An
    // interval without width would divide by zero, so it yields infinity.
    const double fractionUsed = halfRange > 0 ? std::abs(value - (lower + upper) / 2) / halfRange
                                              : std::numeric_limits<double>::infinity();
    const double nearestMargin = std::min(upper - value, value - lower);
    // The tolerance is a millionth of the interval width, but at least 1e-9, so that rounding near
    // a bound still counts as a hit and a very narrow interval keeps a usable tolerance.
    const double tolerance = std::max(std::abs(upper - lower) * 1e-6, 1e-9);
    QString status = QStringLiteral("inside");
    if (value < lower - tolerance || value > upper + tolerance)
        status = QStringLiteral("outside");
    else if (nearestMargin <= tolerance)
        status = QStringLiteral("hit");
    else if (fractionUsed >= kNearFraction)
        status = QStringLiteral("near");
    BoundProximity proximity;
    // The flag covers "near", "hit" and "outside" alike; it answers whether the bound may be
    // influencing the result, not which of the three states applies.
    proximity.near = status != QLatin1String("inside");
    proximity.text = QStringLiteral("%1{value=%2 bounds=[%3,%4] fractionUsed=%5 nearestMargin=%6 status=%7}")
                         .arg(label, formatNumber(value), formatNumber(lower), formatNumber(upper),
                              formatNumber(fractionUsed), formatNumber(nearestMargin), status);
    return proximity;
}

namespace {

// Collects the proximity entries of one stage for a single log line; nearAny stays set once an
// entry has raised it.
struct BoundReport
{
    int activeCount = 0;
    bool nearAny = false;
    QStringList entries;

    void add(const BoundProximity &proximity)
    {
        ++activeCount;
        nearAny = nearAny || proximity.near;
        entries << proximity.text;
    }
};

void logActiveBounds(const QString &stage, const BoundReport &report)
{
    // Qt fills the lowest-numbered placeholders left at each arg call. The order of the chained
    // calls therefore has to follow the numbering in the text.
    qDebug().noquote() << QStringLiteral("Fisheye calibration ceres active bounds stage=%1 activeCount=%2 nearAny=%3 "
                                         "nearFraction=%4 parameters=[%5]")
                              .arg(stage)
                              .arg(report.activeCount)
                              .arg(yesNo(report.nearAny), formatNumber(kNearFraction),
                                   report.entries.join(QStringLiteral("; ")));
}

QString briefReport(const ceres::Solver::Summary &summary)
{
    return QString::fromUtf8(summary.BriefReport().c_str());
}

} // namespace

// ---- Intrinsic stages ------------------------------------------------------------------------

SharedFocalPlan planSharedFocal(const LensPair &lenses, double startValue, const FisheyePairOptimizer &settings,
                                const IntrinsicStageFlags &flags, double distortionFocalAnchor)
{
    SharedFocalPlan plan;
    // The seed mean is the reference for both the shared focal and the per-lens offsets, which is
    // why the plan carries it on to the bounds and the priors.
    plan.meanF = meanSeedFocal(lenses);
    // In a stage without distortion this fraction is just reported; the prior there uses the fixed
    // pixel width assigned below.
    plan.sigmaFraction = flags.refineDistortion
                             ? std::min(kDistortionStageFocalPriorSigmaFraction, settings.focalPriorSigmaFraction)
                             : settings.focalPriorSigmaFraction;
    // An anchor of 1 or less means that no focal anchor is set, and the target falls back to the
    // seed mean. The anchor is ignored when distortion stays fixed.
    plan.target = flags.refineDistortion && distortionFocalAnchor > 1 ? distortionFocalAnchor : plan.meanF;
    if (!flags.refineDistortion) {
        // A seed mean of 1000 gives the window [975, 1025]. The lower limit of 1 keeps the focal
        // positive for very small seeds.
        plan.lower = std::max(plan.meanF - kFocalStageHalfWidthPx, 1.0);
        plan.upper = plan.meanF + kFocalStageHalfWidthPx;
        plan.sigmaPx = kFocalStagePriorSigmaPx;
    } else {
        // Two windows are intersected here: one around the seed mean, one around the target. With
        // a mean of 1000, a configured fraction of 0.03 and an anchor of 1010, the first is [970,
        // 1030] and the second [969.6, 1050.4], leaving [970, 1030].
        plan.lower = (1 - settings.sharedFocalBoundsFraction) * plan.meanF;
        plan.upper = (1 + settings.sharedFocalBoundsFraction) * plan.meanF;
        // The width follows the target, not the mean: a fraction of 0.015 at a target of 1010
        // gives 15.15 px.
        plan.sigmaPx = plan.sigmaFraction * plan.target;
        if (plan.target > 1) {
            plan.lower = std::max(plan.lower, (1 - kDistortionStageFocalBoundsFraction) * plan.target);
            plan.upper = std::min(plan.upper, (1 + kDistortionStageFocalBoundsFraction) * plan.target);
        }
    }
    // Ceres projects a parameter block onto its bounds, even for entries that the manifold holds
    // fixed. Widening the window to include the start keeps a held focal from being shifted to the
    // edge.
    if (!flags.refineF) {
        // Held constant: the bounds only have to keep the start feasible.
        plan.lower = std::min(plan.lower, startValue);
        plan.upper = std::max(plan.upper, startValue);
    }
    return plan;
}

// Builds the box for the whole block, whether or not an entry is free in this stage. The third and
// fourth distortion coefficients of each lens are not set, so their bounded flag is what tells the
// solve to skip them.
IntrinsicBounds intrinsicStageBounds(const LensPair &lenses, const IntrinsicBlock &start,
                                     const FisheyePairOptimizer &settings, const IntrinsicStageFlags &flags,
                                     double distortionFocalAnchor)
{
    IntrinsicBounds bounds;
    auto set = [&bounds](int index, double lower, double upper) {
        bounds.lower[size_t(index)] = lower;
        bounds.upper[size_t(index)] = upper;
        bounds.bounded[size_t(index)] = true;
    };
    // The floors of 1 and 2 keep the interval ordered and positive when the seed focals are close
    // to zero: a plan of [0, 0] becomes [1, 2].
    const SharedFocalPlan plan = planSharedFocal(lenses, start[0], settings, flags, distortionFocalAnchor);
    set(sharedFocalIndex(), std::max(plan.lower, 1.0), std::max(plan.upper, 2.0));
    // The offset interval is centred on the seed offset, not on zero. With a seed fx of 1003, a
    // mean of 1000 and a configured deviation of 10, the offset may run from -9 to 15.
    const double offsetHalfWidth = settings.focalXYMaxDeviationPx + kFocalOffsetBoundMarginPx;
    const double k2Bound = std::min(kK2MaxMagnitude, settings.maxDistortionMagnitude);
    for (int lens = 0; lens < 2; ++lens) {
        const LensState &state = lenses[size_t(lens)];
        // Offsets are relative to the seed mean and not to the current shared focal, so when the
        // shared focal moves, the focals of both lenses move with it.
        const double offsetX = state.initialFx - plan.meanF;
        const double offsetY = state.initialFy - plan.meanF;
        set(focalOffsetXIndex(lens), offsetX - offsetHalfWidth, offsetX + offsetHalfWidth);
        set(focalOffsetYIndex(lens), offsetY - offsetHalfWidth, offsetY + offsetHalfWidth);
        set(principalXIndex(lens), state.cx - settings.ppMaxDeviationPx, state.cx + settings.ppMaxDeviationPx);
        set(principalYIndex(lens), state.cy - settings.ppMaxDeviationPx, state.cy + settings.ppMaxDeviationPx);
        set(distortionIndex(lens, 0), -settings.maxDistortionMagnitude, settings.maxDistortionMagnitude);
        set(distortionIndex(lens, 1), -k2Bound, k2Bound);
        set(skewIndex(lens), -settings.maxSkewPx, settings.maxSkewPx);
    }
    return bounds;
}

// Clamps the first two distortion coefficients and the skew of both lenses to the limits that
// intrinsicStageBounds uses, and returns the labels of the entries it changed. Focal offsets and
// principal points are left alone. Skew is included because it is bounded even though the stages
// hold it constant.
QStringList moveSeedIntoIntrinsicBounds(IntrinsicBlock &block, const FisheyePairOptimizer &settings)
{
    const double k2Bound = std::min(kK2MaxMagnitude, settings.maxDistortionMagnitude);
    QStringList moved;
    auto clampEntry = [&](int index, double bound, const QString &label) {
        const double value = block[size_t(index)];
        // The bound must not be negative, since std::clamp requires its lower limit not to exceed
        // the upper one.
        const double clamped = std::clamp(value, -bound, bound);
        // An entry already within its limits is neither rewritten nor listed, so an empty result
        // means the seed was unchanged.
        if (clamped != value) {
            block[size_t(index)] = clamped;
            moved << label;
        }
    };
    for (int lens = 0; lens < 2; ++lens) {
        clampEntry(distortionIndex(lens, 0), settings.maxDistortionMagnitude, intrinsicLabel(distortionIndex(lens, 0)));
        clampEntry(distortionIndex(lens, 1), k2Bound, intrinsicLabel(distortionIndex(lens, 1)));
        clampEntry(skewIndex(lens), settings.maxSkewPx, QStringLiteral("skew%1").arg(lens));
    }
    return moved;
}

namespace {

void appendIndices(std::vector<int> &indices, std::initializer_list<int> group)
{
    for (int index : group)
        indices.push_back(index);
}

// Indices held constant, in the order the set-up builds them.
std::vector<int> constantIntrinsicIndices(const IntrinsicStageFlags &flags)
{
    // The fixed indices show the block layout: 0 shared focal, 1 to 4 focal offsets, 5 to 8
    // distortion of lens 0, 9 to 12 distortion of lens 1, 13 and 14 skew, 15 to 18 principal
    // points. A change to the index helpers has to be repeated here and in freeIntrinsicIndices.
    std::vector<int> indices;
    auto addUnless = [&indices](bool free, std::initializer_list<int> group) {
        if (!free)
            appendIndices(indices, group);
    };
    addUnless(flags.refineF, {0});
    addUnless(flags.refineFxy, {1, 2});
    addUnless(flags.refinePP, {15, 16});
    addUnless(flags.refineDistortion, {5, 6});
    // The third and fourth distortion coefficients and the skew have no flag and are held in each
    // stage, here for lens 0 and at the end for lens 1.
    appendIndices(indices, {7, 8, 13});
    addUnless(flags.refineFxy, {3, 4});
    addUnless(flags.refinePP, {17, 18});
    addUnless(flags.refineDistortion, {9, 10});
    appendIndices(indices, {11, 12, 14});
    return indices;
}

// Free indices in the order of the active-bounds report.
std::vector<int> freeIntrinsicIndices(const IntrinsicStageFlags &flags)
{
    // Has to stay the complement of constantIntrinsicIndices: an index listed in both, or in
    // neither, would make the bounds report disagree with what the solver was allowed to move.
    std::vector<int> indices;
    if (flags.refineF)
        appendIndices(indices, {0});
    if (flags.refineFxy)
        appendIndices(indices, {1, 2, 3, 4});
    if (flags.refinePP)
        appendIndices(indices, {15, 16, 17, 18});
    if (flags.refineDistortion)
        appendIndices(indices, {5, 6, 9, 10});
    return indices;
}

// Adds a prior for each group that is free. Held entries get none, because a residual on a
// constant value would add to the cost without influencing the step.
void addIntrinsicPriors(ceres::Problem &problem, double *block, const LensPair &lenses,
                        const FisheyePairOptimizer &settings, const IntrinsicStageFlags &flags,
                        const SharedFocalPlan &plan)
{
    auto prior = [&](int index, double target, double sigma) {
        // The null loss leaves the priors plainly quadratic, unlike the match residuals, so the
        // pull keeps growing with distance instead of flattening out.
        problem.AddResidualBlock(makeParameterPriorCost(index, target, sigma), nullptr, block);
    };
    if (flags.refineF)
        prior(0, plan.target, plan.sigmaPx);
    if (flags.refineFxy) {
        for (int lens = 0; lens < 2; ++lens) {
            // Five numbers describe four focals: adding 1 to the shared focal and subtracting 1
            // from all four offsets gives the same lenses. The priors on the offsets settle that
            // split; without them the solver could drift along it.
            prior(focalOffsetXIndex(lens), lenses[size_t(lens)].initialFx - plan.meanF, settings.focalXYPriorSigmaPx);
            prior(focalOffsetYIndex(lens), lenses[size_t(lens)].initialFy - plan.meanF, settings.focalXYPriorSigmaPx);
        }
    }
    if (flags.refineDistortion) {
        // Distortion is pulled towards zero for each lens on its own, and the difference terms
        // then tie the lenses together. Two k1 values of 0.04 and 0.04 cost nothing in the
        // difference term, while 0.04 and -0.01 differ by one full sigma of 0.05.
        prior(5, 0, settings.distortionPriorSigma);
        prior(9, 0, settings.distortionPriorSigma);
        problem.AddResidualBlock(makeParameterDifferencePriorCost(5, 9, kK1LensDiffPriorSigma), nullptr, block);
        // k2 gets the tighter of its own width and the configured one, so a loose distortion
        // setting cannot loosen k2 beyond 0.025.
        prior(6, 0, std::min(kK2PriorSigma, settings.distortionPriorSigma));
        prior(10, 0, std::min(kK2PriorSigma, settings.distortionPriorSigma));
        problem.AddResidualBlock(makeParameterDifferencePriorCost(6, 10, kK2LensDiffPriorSigma), nullptr, block);
    }
    if (flags.refinePP) {
        for (int lens = 0; lens < 2; ++lens) {
            prior(principalXIndex(lens), lenses[size_t(lens)].cx, settings.ppPriorSigmaPx);
            prior(principalYIndex(lens), lenses[size_t(lens)].cy, settings.ppPriorSigmaPx);
        }
    }
}

void logIntrinsicSetup(const QString &stage, int matchCount, const IntrinsicBlock &b, const RotationBlock &rotation,
                       const FisheyePairOptimizer &settings, const IntrinsicStageFlags &flags,
                       const SharedFocalPlan &plan)
{
    // Placeholder for figures that play no part when distortion is held, so that the log line
    // keeps the same fields in all stages.
    const QString notUsed = QStringLiteral("not-used");
    // The arg calls consume 1, 1, 8, 9 and 9 placeholders, in numerical order. A new field means
    // renumbering the text and moving the matching argument. The value logged as the distortion
    // focal anchor is the target actually used, which is the seed mean if no anchor was set.
    qDebug().noquote()
        << QStringLiteral("Fisheye calibration ceres setup stage=%1 matches=%2 refine{f=%3 fxy=%4 k1=%5 k2=%6 k3=%7 "
                          "skew=%8 rotation=%9} sharedFocal=yes sharedDistortion=no focalMostlyFixed=%10 "
                          "focalPriorTarget=%11 focalPriorSigmaFraction=%12 focalPriorSigmaPx=%13 "
                          "focalBounds=[%14,%15] focalXYBoundsPx=%16 focalXYPriorSigmaPx=%17 "
                          "distortionStageFocalBoundsFraction=%18 distortionFocalAnchor=%19 lossScalePx=%20 "
                          "startSharedF=%21 startFocal0=%22 startFocal1=%23 startDist0=%24 startDist1=%25 "
                          "startSkew=[%26,%27] startRvecDeg=%28")
               .arg(stage)
               .arg(matchCount)
               .arg(yesNo(flags.refineF), yesNo(flags.refineFxy), yesNo(flags.refineDistortion),
                    yesNo(flags.refineDistortion), yesNo(false), yesNo(false), yesNo(false), yesNo(!flags.refineF))
               .arg(formatNumber(plan.target), formatNumber(plan.sigmaFraction), formatNumber(plan.sigmaPx),
                    formatNumber(plan.lower), formatNumber(plan.upper), formatNumber(settings.focalXYMaxDeviationPx),
                    formatNumber(settings.focalXYPriorSigmaPx),
                    flags.refineDistortion ? formatNumber(kDistortionStageFocalBoundsFraction) : notUsed,
                    flags.refineDistortion ? formatNumber(plan.target) : notUsed)
               .arg(formatNumber(kLossScalePx), formatNumber(b[0]), formatFocalPair(b, 0), formatFocalPair(b, 1),
                    formatDistortion(b, 0), formatDistortion(b, 1), formatNumber(b[13]), formatNumber(b[14]),
                    formatRvecDegrees(rotation));
    qDebug().noquote() << QStringLiteral("Fisheye calibration ceres principal-point stage=%1 refinePP=%2 startPP0=%3 "
                                         "startPP1=%4 ppPriorSigmaPx=%5 ppMaxDeviationPx=%6")
                              .arg(stage, yesNo(flags.refinePP), formatPrincipalPoint(b, 0), formatPrincipalPoint(b, 1),
                                   formatNumber(settings.ppPriorSigmaPx), formatNumber(settings.ppMaxDeviationPx));
}

void logIntrinsicResult(const QString &stage, bool usable, const IntrinsicBlock &b, const RotationBlock &rotation,
                        const ceres::Solver::Summary &summary, const IntrinsicStageFlags &flags,
                        const IntrinsicBounds &bounds)
{
    qDebug().noquote() << QStringLiteral("Fisheye calibration ceres result stage=%1 usable=%2 endSharedF=%3 "
                                         "endFocal0=%4 endFocal1=%5 endDist0=%6 endDist1=%7 endSkew=[%8,%9] "
                                         "endRvecDeg=%10 report=\"%11\"")
                              .arg(stage, yesNo(usable), formatNumber(b[0]), formatFocalPair(b, 0),
                                   formatFocalPair(b, 1), formatDistortion(b, 0), formatDistortion(b, 1),
                                   formatNumber(b[13]), formatNumber(b[14]))
                              .arg(formatRvecDegrees(rotation), briefReport(summary));
    qDebug().noquote() << QStringLiteral("Fisheye calibration ceres principal-point result stage=%1 endPP0=%2 endPP1=%3")
                              .arg(stage, formatPrincipalPoint(b, 0), formatPrincipalPoint(b, 1));
    // Just the free entries are reported, since a held value near its bound says nothing about the
    // solve.
    BoundReport report;
    for (int index : freeIntrinsicIndices(flags))
        report.add(formatBoundProximity(intrinsicLabel(index), b[size_t(index)], bounds.lower[size_t(index)],
                                        bounds.upper[size_t(index)]));
    logActiveBounds(stage, report);
}

} // namespace

// Solves for the flagged intrinsic entries with the rotation held and writes the result into the
// given block. The return value says whether Ceres considers the solution usable, not whether it
// is better than before; that judgement is left to the gates. Callers pass a working copy, so a
// failed solve does not touch the reference.
bool solveIntrinsicStage(const MatchList &matches, const LensPair &lenses, IntrinsicBlock &block,
                         const RotationBlock &rotation, const FisheyePairOptimizer &settings,
                         const IntrinsicStageFlags &flags, double distortionFocalAnchor, const QString &stageName)
{
    // An empty stage name silences the log lines of this call even when diagnostics are on.
    const bool writeLines = diagnosticsEnabled() && !stageName.isEmpty();
    // Uses the start focal, so it has to be computed before the solve overwrites the block.
    // intrinsicStageBounds derives the same plan from the same inputs further down.
    const SharedFocalPlan plan = planSharedFocal(lenses, block[0], settings, flags, distortionFocalAnchor);
    if (writeLines)
        logIntrinsicSetup(stageName, int(matches.size()), block, rotation, settings, flags, plan);

    // The solver only reads the rotation block, which stays constant.
    RotationBlock fixedRotation = rotation;
    // The problem owns the cost functions, loss functions and manifold handed to it by raw pointer
    // and frees them when it is destroyed. The parameter arrays are not copied: Ceres works on the
    // addresses given and writes the solution there, so both blocks must outlive the solve.
    ceres::Problem problem;
    for (const FisheyePairMatch &match : matches)
        problem.AddResidualBlock(makeReprojectionCost(match), new ceres::CauchyLoss(kLossScalePx), block.data(),
                                 fixedRotation.data());
    addIntrinsicPriors(problem, block.data(), lenses, settings, flags, plan);

    const IntrinsicBounds bounds = intrinsicStageBounds(lenses, block, settings, flags, distortionFocalAnchor);
    ceres::Solver::Summary summary;
    // A block is known to the problem once a residual refers to it. With no matches and no free
    // group there are neither match nor prior residuals, and setting bounds on an unknown block
    // would abort the process.
    if (problem.HasParameterBlock(block.data())) {
        for (int index = 0; index < kIntrinsicBlockSize; ++index) {
            if (!bounds.bounded[size_t(index)])
                continue;
            problem.SetParameterLowerBound(block.data(), index, bounds.lower[size_t(index)]);
            problem.SetParameterUpperBound(block.data(), index, bounds.upper[size_t(index)]);
        }
        const std::vector<int> constant = constantIntrinsicIndices(flags);
        // If no flag is set, the list covers the whole block; it is then marked constant outright
        // rather than given a manifold with no free direction.
        if (int(constant.size()) == kIntrinsicBlockSize)
            problem.SetParameterBlockConstant(block.data());
        else
            problem.SetManifold(block.data(), new ceres::SubsetManifold(kIntrinsicBlockSize, constant));
    }
    // Priors do not refer to the rotation, so with an empty match list this block is not
    // registered and has to be skipped.
    if (problem.HasParameterBlock(fixedRotation.data()))
        problem.SetParameterBlockConstant(fixedRotation.data());
    ceres::Solve(stageSolverOptions(kStageIterations), &problem, &summary);
    // Reaching the iteration limit still counts as usable in Ceres. Such a result goes on to the
    // gates like a converged one.
    const bool usable = summary.IsSolutionUsable();
    if (writeLines)
        logIntrinsicResult(stageName, usable, block, rotation, summary, flags, bounds);
    return usable;
}

// ---- Acceptance gates ------------------------------------------------------------------------

bool passesPixelGate(const CandidateEvaluation &c, const CandidateEvaluation &r, const FisheyePairOptimizer &s)
{
    // Without pixel figures on both sides there is nothing to compare, so this gate lets the
    // candidate through and leaves the decision to the angular gate.
    if (!hasPixelStats(c) || !hasPixelStats(r))
        return true;
    const double pc = c.pixelPx.p90, pr = r.pixelPx.p90, mc = c.pixelPx.max, mr = r.pixelPx.max;
    // First way through: neither the 90th percentile nor the worst pixel got worse.
    if (pc <= pr && mc <= mr)
        return true;
    // Second way through: a small rise of the 90th percentile is paid for by a clear drop of the
    // worst pixel. With settings of 0.5 and 3, going from 6.0 to 6.4 passes if the worst residual
    // falls from 40 to 37 or less.
    if (pc <= pr + s.maxPixelP90Regression && mc <= mr - s.minPixelMaxImprovement)
        return true;
    // Third way through: the worst pixel may rise, by up to 8 px more than the configured
    // regression, provided that a seam metric improved by its margin. The limit on the 90th
    // percentile still holds.
    return pc <= pr + s.maxPixelP90Regression && mc <= mr + s.maxPixelMaxRegression + kPixelEscapeMarginPx
           && seamMetricImproved(c, r);
}

bool passesRelaxedP90Rule(const CandidateEvaluation &c, const CandidateEvaluation &r, const FisheyePairOptimizer &s)
{
    // Unlike passesPixelGate, this rule fails when pixel figures are absent, because they are the
    // evidence that excuses a larger angular 90th percentile. The median must not rise at all, the
    // largest angular error gets the median allowance as slack, and the worst pixel must drop
    // clearly.
    return hasPixelStats(c) && hasPixelStats(r) && c.medianAngularErrorDeg <= r.medianAngularErrorDeg
           && c.angularDeg.max <= r.angularDeg.max + s.maxMedianRegression
           && c.angularDeg.p90 <= r.angularDeg.p90 + s.relaxedMaxP90Regression
           && c.pixelPx.p90 <= r.pixelPx.p90 + s.maxPixelP90Regression
           && c.pixelPx.max <= r.pixelPx.max - s.minPixelMaxImprovementForRelax;
}

bool passesAngularGate(const CandidateEvaluation &c, const CandidateEvaluation &r, const FisheyePairOptimizer &s,
                       bool allowRelaxed, double referenceMedian)
{
    // Without a valid baseline the median is compared with the accepted reference instead.
    const double baselineMedian = r.valid ? r.medianAngularErrorDeg : referenceMedian;
    bool pixelOk = true;
    // Separate from passesPixelGate and applied after it: a candidate that came through one of the
    // relaxed pixel gates still has to meet these limits. Absent pixel figures leave the check
    // passed.
    if (allowRelaxed && hasPixelStats(c) && hasPixelStats(r)) {
        const double mc = c.pixelPx.max, mr = r.pixelPx.max;
        pixelOk = c.pixelPx.p90 <= r.pixelPx.p90 + s.maxPixelP90Regression
                  && (mc <= mr + s.maxPixelMaxRegression
                      || (mc <= mr + s.maxPixelMaxRegression + kPixelEscapeMarginPx && seamMetricImproved(c, r)));
    }
    // The ordinary limit is tried first; the relaxed rule is a fallback and cannot reject a
    // candidate that already meets the limit.
    bool p90Ok = c.angularDeg.p90 <= r.angularDeg.p90 + s.maxP90Regression;
    if (!p90Ok && allowRelaxed)
        p90Ok = passesRelaxedP90Rule(c, r, s);
    // Validity and the inlier count are required whatever the errors look like, as a low error
    // over too few matches proves little.
    if (!c.valid || c.inliers < s.minInliers)
        return false;
    // However the baselines drift, the median may never grow far beyond the accepted reference.
    const double x = std::max(1e-6, referenceMedian);
    // The larger of the additive and the proportional allowance applies, capped by the absolute
    // limit. For a reference of 0.10, an allowance of 0.02, a factor of 1.5 and a cap of 0.5, the
    // ceiling is min(max(0.12, 0.15), 0.5) = 0.15. For very small references the additive part
    // takes over.
    const double ceiling =
        std::min(std::max(x + s.maxMedianRegression, s.medianRegressionFactor * x), s.maxMedianAngularErrorDeg);
    if (c.medianAngularErrorDeg > ceiling)
        return false;
    // This comparison is against the baseline, in addition to the ceiling tied to the reference,
    // so the stricter of the two decides.
    return c.medianAngularErrorDeg <= baselineMedian + s.maxMedianRegression && pixelOk && p90Ok;
}

bool passesRelaxedFocalXYPixelGate(const CandidateEvaluation &c, const CandidateEvaluation &r)
{
    // Trades up to 2 px on the worst residual for improvement everywhere else: the 90th percentile
    // must fall by at least 0.5 px and all four seam metrics must be strictly lower. A change from
    // 6.0 to 5.4 with a worst pixel going from 30 to 31.5 meets the pixel part.
    return hasPixelStats(c) && hasPixelStats(r) && c.pixelPx.p90 <= r.pixelPx.p90 - 0.5
           && c.pixelPx.max <= r.pixelPx.max + 2 && sideMedian2D(c) < sideMedian2D(r) && sideP90_2D(c) < sideP90_2D(r)
           && edgeP90_2D(c) < edgeP90_2D(r) && thetaP90(c) < thetaP90(r);
}

bool passesRelaxedFinalRotationPixelGate(const CandidateEvaluation &c, const CandidateEvaluation &r)
{
    // Allows tiny rises in the pixel figures, the angular median and the theta 90th percentile,
    // but demands strict gains in the angular 90th percentile and in the side and edge metrics. An
    // unchanged candidate therefore fails, which keeps a polish step without effect from using
    // this path.
    return c.pixelPx.count != 0 && r.pixelPx.count != 0 && c.angularDeg.count != 0 && r.angularDeg.count != 0
           && c.pixelPx.p90 <= r.pixelPx.p90 + 0.1 && c.pixelPx.max <= r.pixelPx.max + 0.25
           && c.medianAngularErrorDeg <= r.medianAngularErrorDeg + 0.005 && c.angularDeg.p90 < r.angularDeg.p90
           && sideMedian2D(c) < sideMedian2D(r) && sideP90_2D(c) < sideP90_2D(r) && edgeMedian2D(c) < edgeMedian2D(r)
           && edgeP90_2D(c) < edgeP90_2D(r) && thetaP90(c) <= thetaP90(r) + 0.025;
}

QString shapeVerdict(const LensShapeCheck &shape)
{
    // The first failed check names the verdict, so a lens that is both non-monotonic and too wide
    // is reported as non-monotonic. An empty string means that the shape passed, and
    // judgeIntrinsicCandidate relies on that.
    if (!shape.valid)
        return QStringLiteral("rejected-invalid");
    if (!shape.monotonic)
        return QStringLiteral("rejected-nonmonotonic");
    if (!shape.fovWithinLimit)
        return QStringLiteral("rejected-fov");
    if (!shape.interLensFovWithinLimit)
        return QStringLiteral("rejected-asymmetric");
    if (!shape.radialWithinLimit)
        return QStringLiteral("rejected-radial");
    return {};
}

namespace {

// Angular gate, then the score against the current evaluation; shared by both stage kinds.
void judgeAngularAndScore(const CandidateEvaluation &candidate, const StageContext &context, GateDecision &decision)
{
    // Two references are in play: the gate compares with the baseline evaluation, while the score
    // further down compares with the current one, which concludeCandidate replaces after each
    // adoption.
    const CandidateEvaluation &baseline = context.baselineEvaluation;
    if (!passesAngularGate(candidate, baseline, context.settings, true, context.referenceMedian)) {
        decision.verdict = QStringLiteral("rejected");
        return;
    }
    // Marks a candidate whose angular 90th percentile is above the ordinary limit and which passed
    // thanks to the relaxed rule. It changes the verdict text and adds a log line, not the
    // selection.
    decision.pixelMaxFlag = candidate.angularDeg.p90 > baseline.angularDeg.p90 + context.settings.maxP90Regression
                            && passesRelaxedP90Rule(candidate, baseline, context.settings);
    // Tells concludeCandidate that all gates were passed. It is set even if the score then speaks
    // against the candidate.
    decision.reachedScore = true;
    decision.candidateScore = candidateScore(candidate);
    decision.currentScore = candidateScore(context.currentEvaluation);
    // Written so that a NaN score is never selected.
    decision.selected = decision.currentScore >= decision.candidateScore;
    // Lower scores are better and a tie goes to the new candidate. One that passed the gates but
    // scores higher is reported separately from the rejected ones.
    if (!decision.selected)
        decision.verdict = QStringLiteral("accepted-not-selected");
    else
        decision.verdict = decision.pixelMaxFlag ? QStringLiteral("accepted-pixel-max") : QStringLiteral("accepted");
}

} // namespace

// Checks run in the order shape, pixel, angular, score, and the first failure ends the judgement.
// An implausible lens shape is thus rejected however well it fits the matches.
GateDecision judgeIntrinsicCandidate(const LensShapeCheck &shape, const CandidateEvaluation &candidate,
                                     const StageContext &context, const QString &stageName, bool refineFxy)
{
    GateDecision decision;
    decision.verdict = shapeVerdict(shape);
    if (!decision.verdict.isEmpty())
        return decision;
    const CandidateEvaluation &baseline = context.baselineEvaluation;
    // The stage name has meaning here: the suffix together with free focal offsets unlocks the
    // relaxed gate. Renaming a stage changes which candidates can pass.
    const bool postRotationFocalXY = refineFxy && stageName.endsWith(QLatin1String("-post-rotation"));
    // Evaluated before the ordinary gate, so the flag can be set even if that gate passes as well.
    decision.relaxedPixelGate = postRotationFocalXY && passesRelaxedFocalXYPixelGate(candidate, baseline);
    if (!passesPixelGate(candidate, baseline, context.settings) && !decision.relaxedPixelGate) {
        decision.verdict = QStringLiteral("rejected-pixel");
        return decision;
    }
    judgeAngularAndScore(candidate, context, decision);
    return decision;
}

GateDecision judgeRotationCandidate(const CandidateEvaluation &candidate, const StageContext &context,
                                    const QString &stageName)
{
    GateDecision decision;
    const CandidateEvaluation &baseline = context.baselineEvaluation;
    // No shape check is needed, as a rotation stage leaves the intrinsics untouched. The relaxed
    // gate is tried just when the ordinary one fails, and for one exact stage name.
    if (!passesPixelGate(candidate, baseline, context.settings)) {
        decision.relaxedPixelGate = stageName == QLatin1String("relative-rotation-polish")
                                    && passesRelaxedFinalRotationPixelGate(candidate, baseline);
        if (!decision.relaxedPixelGate) {
            decision.verdict = QStringLiteral("rejected-pixel");
            return decision;
        }
    }
    judgeAngularAndScore(candidate, context, decision);
    // Replaces the verdict set by the shared step, including "accepted-pixel-max"; the
    // pixelMaxFlag itself stays set for the log.
    if (decision.selected && decision.relaxedPixelGate)
        decision.verdict = QStringLiteral("accepted-rotation-relaxed");
    return decision;
}

// ---- Lines shared by both stage kinds ------------------------------------------------------------

namespace {

void logNotConverged(const QString &stage)
{
    if (diagnosticsEnabled())
        qDebug().noquote() << QStringLiteral("Fisheye calibration %1 refinement did not converge; keeping previous "
                                             "accepted fisheye parameters.")
                                  .arg(stage);
}

void logDiscardedPixel(const QString &stage, const CandidateEvaluation &c, const CandidateEvaluation &r,
                       const FisheyePairOptimizer &s)
{
    // Shows the candidate next to the baseline, the pair that the pixel gate compared, along with
    // the two settings of its first allowances.
    qDebug().noquote() << QStringLiteral("Fisheye calibration discarded %1 pixel residuals: pixelP90=%2 "
                                         "baselinePixelP90=%3 maxPixelP90Regression=%4 pixelMax=%5 baselinePixelMax=%6 "
                                         "minPixelMaxImprovement=%7 sideMedian2D=%8 baselineSideMedian2D=%9 "
                                         "sideP90_2D=%10 baselineSideP90_2D=%11 edgeMedian2D=%12 "
                                         "baselineEdgeMedian2D=%13 edgeP90_2D=%14 baselineEdgeP90_2D=%15 thetaP90=%16 "
                                         "baselineThetaP90=%17")
                              .arg(stage, formatNumber(c.pixelPx.p90), formatNumber(r.pixelPx.p90),
                                   formatNumber(s.maxPixelP90Regression), formatNumber(c.pixelPx.max),
                                   formatNumber(r.pixelPx.max), formatNumber(s.minPixelMaxImprovement),
                                   formatNumber(sideMedian2D(c)), formatNumber(sideMedian2D(r)))
                              .arg(formatNumber(sideP90_2D(c)), formatNumber(sideP90_2D(r)),
                                   formatNumber(edgeMedian2D(c)), formatNumber(edgeMedian2D(r)),
                                   formatNumber(edgeP90_2D(c)), formatNumber(edgeP90_2D(r)), formatNumber(thetaP90(c)),
                                   formatNumber(thetaP90(r)));
}

void logDiscardedRefinement(const QString &stage, const CandidateEvaluation &c, const CandidateEvaluation &r,
                            const StageContext &context)
{
    const FisheyePairOptimizer &s = context.settings;
    qDebug().noquote() << QStringLiteral("Fisheye calibration discarded %1 refinement: medianAngularErrorDeg=%2 "
                                         "p90AngularErrorDeg=%3 reference=%4 baselineMedian=%5 baselineP90=%6 "
                                         "maxMedianRegression=%7 maxP90Regression=%8 relaxedMaxP90Regression=%9 "
                                         "pixelP90=%10 baselinePixelP90=%11 maxPixelP90Regression=%12 pixelMax=%13 "
                                         "baselinePixelMax=%14 maxPixelMaxRegression=%15 "
                                         "minPixelMaxImprovementForRelax=%16 inliers=%17")
                              .arg(stage, formatNumber(c.medianAngularErrorDeg), formatNumber(c.angularDeg.p90),
                                   formatNumber(context.referenceMedian), formatNumber(r.medianAngularErrorDeg),
                                   formatNumber(r.angularDeg.p90), formatNumber(s.maxMedianRegression),
                                   formatNumber(s.maxP90Regression), formatNumber(s.relaxedMaxP90Regression))
                              .arg(formatNumber(c.pixelPx.p90), formatNumber(r.pixelPx.p90),
                                   formatNumber(s.maxPixelP90Regression), formatNumber(c.pixelPx.max),
                                   formatNumber(r.pixelPx.max), formatNumber(s.maxPixelMaxRegression),
                                   formatNumber(s.minPixelMaxImprovementForRelax))
                              .arg(c.inliers);
}

void logScoreLines(const QString &stage, const GateDecision &decision, const CandidateEvaluation &c,
                   const StageContext &context)
{
    // The bracketed pairs list the candidate first and the current evaluation second, matching the
    // score comparison. The relaxed 90th percentile line further down uses the baseline, matching
    // the gate.
    const CandidateEvaluation &cur = context.currentEvaluation;
    const CandidateEvaluation &r = context.baselineEvaluation;
    const FisheyePairOptimizer &s = context.settings;
    qDebug().noquote() << QStringLiteral("Fisheye calibration candidate score stage=%1 candidate=%2 current=%3 "
                                         "sideMedian2D=[%4,%5] sideP90_2D=[%6,%7] edgeMedian2D=[%8,%9] "
                                         "edgeP90_2D=[%10,%11] thetaP90=[%12,%13]")
                              .arg(stage, formatNumber(decision.candidateScore), formatNumber(decision.currentScore),
                                   formatNumber(sideMedian2D(c)), formatNumber(sideMedian2D(cur)),
                                   formatNumber(sideP90_2D(c)), formatNumber(sideP90_2D(cur)),
                                   formatNumber(edgeMedian2D(c)), formatNumber(edgeMedian2D(cur)))
                              .arg(formatNumber(edgeP90_2D(c)), formatNumber(edgeP90_2D(cur)),
                                   formatNumber(thetaP90(c)), formatNumber(thetaP90(cur)));
    if (decision.pixelMaxFlag)
        qDebug().noquote() << QStringLiteral("Fisheye calibration accepted %1 despite p90 angular regression because "
                                             "median/max angular and worst pixel residual improved: "
                                             "p90AngularErrorDeg=%2 baselineP90=%3 relaxedP90Limit=%4 pixelMax=%5 "
                                             "baselinePixelMax=%6 minPixelMaxImprovement=%7")
                                  .arg(stage, formatNumber(c.angularDeg.p90), formatNumber(r.angularDeg.p90),
                                       formatNumber(r.angularDeg.p90 + s.relaxedMaxP90Regression),
                                       formatNumber(c.pixelPx.max), formatNumber(r.pixelPx.max),
                                       formatNumber(s.minPixelMaxImprovementForRelax));
    if (!decision.selected)
        qDebug().noquote() << QStringLiteral("Fisheye calibration kept previous distortion candidate over %1: "
                                             "candidateScore=%2 currentScore=%3")
                                  .arg(stage, formatNumber(decision.candidateScore), formatNumber(decision.currentScore));
}

void logShapeRejection(const QString &stage, const LensShapeCheck &shape, const FisheyePairOptimizer &s)
{
    qDebug().noquote() << QStringLiteral("Fisheye calibration discarded %1 shape: minDTheta=%2 fovDeg=[%3,%4] "
                                         "fovDeltaDeg=[%5,%6] maxFovDeltaDeg=%7 interLensFovDeltaDeg=%8 "
                                         "maxInterLensFovDeltaDeg=%9 radialDeltaPct=[%10,%11] maxRadialDeltaPct=%12")
                              .arg(stage, formatNumber(shape.minDTheta), formatNumber(shape.fovDeg[0]),
                                   formatNumber(shape.fovDeg[1]), formatNumber(shape.fovDeltaDeg[0]),
                                   formatNumber(shape.fovDeltaDeg[1]), formatNumber(s.maxFovDeltaDeg),
                                   formatNumber(shape.interLensFovDeltaDeg), formatNumber(s.maxInterLensFovDeltaDeg))
                              .arg(formatNumber(shape.radialDeltaPct[0]), formatNumber(shape.radialDeltaPct[1]),
                                   formatNumber(s.maxRadialDeltaPct));
}

void logRelaxedFocalXYGate(const QString &stage, const CandidateEvaluation &c, const CandidateEvaluation &r)
{
    qDebug().noquote() << QStringLiteral("Fisheye calibration %1 using relaxed post-rotation focal-xy pixel gate: "
                                         "pixelP90=%2 baselinePixelP90=%3 pixelMax=%4 baselinePixelMax=%5 "
                                         "sideMedian2D=%6 baselineSideMedian2D=%7 sideP90_2D=%8 baselineSideP90_2D=%9 "
                                         "edgeP90_2D=%10 baselineEdgeP90_2D=%11 thetaP90=%12 baselineThetaP90=%13")
                              .arg(stage, formatNumber(c.pixelPx.p90), formatNumber(r.pixelPx.p90),
                                   formatNumber(c.pixelPx.max), formatNumber(r.pixelPx.max),
                                   formatNumber(sideMedian2D(c)), formatNumber(sideMedian2D(r)),
                                   formatNumber(sideP90_2D(c)), formatNumber(sideP90_2D(r)))
                              .arg(formatNumber(edgeP90_2D(c)), formatNumber(edgeP90_2D(r)), formatNumber(thetaP90(c)),
                                   formatNumber(thetaP90(r)));
}

void logRelaxedFinalRotationGate(const QString &stage, const CandidateEvaluation &c, const CandidateEvaluation &r)
{
    qDebug().noquote() << QStringLiteral("Fisheye calibration %1 using relaxed final-rotation pixel gate: pixelP90=%2 "
                                         "baselinePixelP90=%3 pixelMax=%4 baselinePixelMax=%5 medianAngular=%6 "
                                         "baselineMedianAngular=%7 angularP90=%8 baselineAngularP90=%9 "
                                         "sideMedian2D=%10 baselineSideMedian2D=%11 sideP90_2D=%12 "
                                         "baselineSideP90_2D=%13 edgeMedian2D=%14 baselineEdgeMedian2D=%15 "
                                         "edgeP90_2D=%16 baselineEdgeP90_2D=%17 thetaP90=%18 baselineThetaP90=%19")
                              .arg(stage, formatNumber(c.pixelPx.p90), formatNumber(r.pixelPx.p90),
                                   formatNumber(c.pixelPx.max), formatNumber(r.pixelPx.max),
                                   formatNumber(c.medianAngularErrorDeg), formatNumber(r.medianAngularErrorDeg),
                                   formatNumber(c.angularDeg.p90), formatNumber(r.angularDeg.p90))
                              .arg(formatNumber(sideMedian2D(c)), formatNumber(sideMedian2D(r)),
                                   formatNumber(sideP90_2D(c)), formatNumber(sideP90_2D(r)),
                                   formatNumber(edgeMedian2D(c)), formatNumber(edgeMedian2D(r)),
                                   formatNumber(edgeP90_2D(c)), formatNumber(edgeP90_2D(r)), formatNumber(thetaP90(c)))
                              .arg(formatNumber(thetaP90(r)));
}

// Reports a judged candidate, writes the line of its verdict and adopts it when selected.
void concludeCandidate(StageContext &context, const QString &stage, const GateDecision &decision,
                       CandidateEvaluation &candidate, const LensShapeCheck *shape = nullptr)
{
    // The report is written for each judged candidate, whatever the verdict, while the working
    // parameters still belong to it.
    logCandidateReport(stage, decision.verdict, context.currentBlock, context.currentRotation, context.lenses,
                       candidate, context.settings);
    if (!decision.reachedScore) {
        if (diagnosticsEnabled()) {
            // The branches depend on the exact verdict strings of the judge functions, so a
            // changed text has to be changed here too. What remains after the first two are the
            // shape verdicts; a rotation stage passes no shape and cannot produce them.
            if (decision.verdict == QLatin1String("rejected-pixel"))
                logDiscardedPixel(stage, candidate, context.baselineEvaluation, context.settings);
            else if (decision.verdict == QLatin1String("rejected"))
                logDiscardedRefinement(stage, candidate, context.baselineEvaluation, context);
            else if (shape)
                logShapeRejection(stage, *shape, context.settings);
        }
        logWorstMatches(stage + QStringLiteral("-rejected"), candidate, context.lenses, context.currentBlock,
                        context.currentRotation, 5);
        // The reference state is left as it was, and the next stage starts from it again.
        return;
    }
    if (diagnosticsEnabled())
        logScoreLines(stage, decision, candidate, context);
    if (!decision.selected)
        return;
    // Adoption: the working parameters become the new reference from which later stages start. The
    // baseline evaluation is not replaced here, so the gates keep comparing with the same figures
    // until a caller changes it.
    context.referenceBlock = context.currentBlock;
    context.referenceRotation = context.currentRotation;
    // The candidate is moved from, so it must not be read after this line; the reports above need
    // it intact.
    context.currentEvaluation = std::move(candidate);
    // Has to follow the two assignments above, since it takes the newly adopted block and rotation
    // from the reference fields.
    applyResidualGeometryWeighting(context.workingMatches, context.lenses, context.referenceBlock,
                                   context.referenceRotation, stage + QStringLiteral("-accepted"));
}

} // namespace

void runIntrinsicStage(StageContext &context, const QString &stageName, const IntrinsicStageFlags &flags)
{
    // Each stage restarts from the accepted reference, discarding whatever a rejected or failed
    // stage left in the working copies.
    context.currentBlock = context.referenceBlock;
    context.currentRotation = context.referenceRotation;
    // The solve changes the working block in place. On failure the function returns before
    // anything is judged, and the reference fields keep the last accepted parameters.
    if (!solveIntrinsicStage(context.workingMatches, context.lenses, context.currentBlock, context.currentRotation,
                             context.settings, flags, context.focalAnchor, stageName)) {
        logNotConverged(stageName);
        return;
    }
    // Shape and residuals are both computed from the solved block, before judging, so that a
    // candidate rejected for its shape can still be reported with its errors.
    const LensShapeCheck shape = checkLensShape(context.lenses, context.currentBlock, context.settings);
    CandidateEvaluation candidate = evaluateCandidate(context.workingMatches, context.lenses, context.currentBlock,
                                                      context.currentRotation, context.settings);
    const GateDecision decision = judgeIntrinsicCandidate(shape, candidate, context, stageName, flags.refineFxy);
    if (decision.relaxedPixelGate && diagnosticsEnabled())
        logRelaxedFocalXYGate(stageName, candidate, context.baselineEvaluation);
    concludeCandidate(context, stageName, decision, candidate, &shape);
}

// ---- Relative-rotation stage -----------------------------------------------------------------

void runRelativeRotationStage(StageContext &context, const QString &stageName, double maxComponentDeg)
{
    // Also done when there are no matches, so the working copies equal the reference after the
    // early return.
    context.currentBlock = context.referenceBlock;
    context.currentRotation = context.referenceRotation;
    // With no residuals the intrinsic block would not be registered with the problem, and marking
    // it constant below would abort.
    if (context.workingMatches.empty())
        return;
    const cv::Matx33d start = rotationFromAngleAxis(context.currentRotation);
    const cv::Matx33d &lens0FromPano = context.lenses[0].cameraFromPano;
    // The stored rotation leads from lens 0 to lens 1, so applying it after the lens 0 orientation
    // gives that of lens 1.
    const cv::Matx33d lens1FromPano = start * lens0FromPano;
    // The solver works on a small correction starting at zero rather than on the rotation itself.
    // The bounds then limit the change made by this stage, and the parameters stay near zero,
    // where an angle-axis vector behaves well.
    RotationBlock delta{0, 0, 0};

    ceres::Problem problem;
    for (const FisheyePairMatch &match : context.workingMatches)
        problem.AddResidualBlock(makeDeltaRotationCost(match, lens0FromPano, lens1FromPano),
                                 new ceres::CauchyLoss(kLossScalePx), context.currentBlock.data(), delta.data());
    // The counterpart of the intrinsic stage: the lens parameters are held and the three
    // correction angles are free.
    problem.SetParameterBlockConstant(context.currentBlock.data());
    // The limit applies to each component, so the total turn can be larger: a limit of 1 degree on
    // all three axes allows up to about 1.73 degrees. It has to be positive to leave the solver an
    // interval to search.
    const double maxComponent = maxComponentDeg / kDegreesPerRadian;
    for (int i = 0; i < 3; ++i) {
        problem.SetParameterLowerBound(delta.data(), i, -maxComponent);
        problem.SetParameterUpperBound(delta.data(), i, maxComponent);
    }
    if (diagnosticsEnabled())
        qDebug().noquote() << QStringLiteral("Fisheye calibration ceres setup stage=%1 matches=%2 "
                                             "refine{rotationDelta=3axis} lossScalePx=%3 maxComponentDeltaDeg=%4 "
                                             "startRvecDeg=%5")
                                  .arg(stageName)
                                  .arg(context.workingMatches.size())
                                  .arg(formatNumber(kLossScalePx), formatNumber(maxComponentDeg),
                                       formatRvecDegrees(context.currentRotation));

    ceres::Solver::Summary summary;
    ceres::Solve(stageSolverOptions(kStageIterations), &problem, &summary);
    const bool usable = summary.IsSolutionUsable();
    // The correction acts in panorama axes, between the lens 0 orientation and the panorama.
    // Multiplying by the transpose, which is the inverse of a rotation, turns the result back into
    // a lens 0 to lens 1 rotation. A zero correction cancels out and leaves the start rotation.
    const cv::Vec3d composed =
        angleAxisOf(start * lens0FromPano * rotationFromAngleAxis(delta) * lens0FromPano.t());
    // Set before the usability check so that the log can show the end rotation. If the solve
    // failed, just the working copy is affected.
    context.currentRotation = {composed[0], composed[1], composed[2]};

    if (diagnosticsEnabled()) {
        qDebug().noquote() << QStringLiteral("Fisheye calibration ceres result stage=%1 usable=%2 deltaRvecDeg=%3 "
                                             "deltaMagnitudeDeg=%4 endRvecDeg=%5 report=\"%6\"")
                                  .arg(stageName, yesNo(usable), formatRvecDegrees(delta),
                                       formatNumber(std::sqrt(delta[0] * delta[0] + delta[1] * delta[1]
                                                              + delta[2] * delta[2])
                                                    * kDegreesPerRadian),
                                       formatRvecDegrees(context.currentRotation), briefReport(summary));
        BoundReport report;
        // Converted to degrees together with the limits, so that value and bounds in the log share
        // one unit.
        for (int i = 0; i < 3; ++i)
            report.add(formatBoundProximity(QStringLiteral("deltaRvec%1Deg").arg(i), delta[size_t(i)] * kDegreesPerRadian,
                                            -maxComponentDeg, maxComponentDeg));
        logActiveBounds(stageName, report);
    }
    if (!usable) {
        logNotConverged(stageName);
        return;
    }

    CandidateEvaluation candidate = evaluateCandidate(context.workingMatches, context.lenses, context.currentBlock,
                                                      context.currentRotation, context.settings);
    // Compares with the profile rotation rather than the start of this stage, which shows the
    // drift accumulated over all accepted stages so far.
    logRotationDelta(stageName, context.profileRotation, rotationFromAngleAxis(context.currentRotation));
    const GateDecision decision = judgeRotationCandidate(candidate, context, stageName);
    if (decision.relaxedPixelGate && diagnosticsEnabled())
        logRelaxedFinalRotationGate(stageName, candidate, context.baselineEvaluation);
    // No shape is passed, as the intrinsics did not change; the default null pointer disables the
    // shape branch.
    concludeCandidate(context, stageName, decision, candidate);
}

} // namespace fisheye_pair_detail
