// Calibration of a dual-fisheye pair with known optical centres: the epipolar constraint of the
// fixed baseline holds for every scene depth, so no depth is estimated per match.
#include "fisheyepairoptimizer_p.h"

#include <QDebug>

#include <algorithm>

using namespace fisheye_pair_detail;

namespace {

using Refinement = FisheyePairOptimizer::ParallaxRefinement;

constexpr double kMaxSeedDisagreement = 0.3490658503988659; // 20 degrees
constexpr double kMinBaselineSine = 0.2;
constexpr int kAzimuthBins = 8;
constexpr int kMinDistributedMatches = 32;
constexpr int kMinPopulatedBins = 3;
constexpr int kMinMatchesPerPopulatedBin = 3;
constexpr double kMinAzimuthWeight = 0.6;
constexpr double kMaxAzimuthWeight = 1.8;
constexpr int kHeldOutStride = 4;
constexpr int kMinTrainMatches = 24;
constexpr int kMinHeldOutMatches = 8;
constexpr double kFitsAlreadyP90 = 0.25;
constexpr double kCauchyScalePx = 2.5;
constexpr int kPassIterations = 100;
constexpr double kMaxBoundFraction = 0.98;
constexpr double kRequiredCostRatio = 0.98;
constexpr double kSupportAngleDeg = 0.4;
constexpr double kRequiredSupportFraction = 0.7;
constexpr double kRadialPriorAngleDeg = 0.05;
constexpr double kMaxRadialPriorThetaDeg = 100;

struct PassPrior
{
    double sigma;
    double halfWidth;
};

// Priors and bounds of the intrinsics pass, centred on the seed; a zero sigma holds the entry.
PassPrior intrinsicsPassPrior(int index, const FisheyePairOptimizer &settings)
{
    if (index == sharedFocalIndex())
        return {10, 25};
    for (int lens = 0; lens < 2; ++lens) {
        if (index == distortionIndex(lens, 0))
            return {0.002, 0.008};
        if (index == distortionIndex(lens, 1))
            return {0.001, 0.004};
        if (index == principalXIndex(lens) || index == principalYIndex(lens))
            return {settings.ppPriorSigmaPx, std::min(settings.ppMaxDeviationPx, 10.0)};
    }
    return {0, 0};
}

Refinement::Parameters parametersOf(const IntrinsicBlock &block, const double correction[3])
{
    Refinement::Parameters parameters{};
    std::copy(block.begin(), block.end(), parameters.begin());
    std::copy(correction, correction + 3, parameters.begin() + kIntrinsicBlockSize);
    return parameters;
}

IntrinsicBlock blockOf(const Refinement::Parameters &parameters)
{
    IntrinsicBlock block{};
    std::copy(parameters.begin(), parameters.begin() + kIntrinsicBlockSize, block.begin());
    return block;
}

RotationBlock correctionOf(const Refinement::Parameters &parameters)
{
    return {parameters[kIntrinsicBlockSize], parameters[kIntrinsicBlockSize + 1], parameters[kIntrinsicBlockSize + 2]};
}

int populatedBins(const std::array<int, kAzimuthBins> &counts)
{
    return int(std::count_if(counts.begin(), counts.end(),
                             [](int count) { return count >= kMinMatchesPerPopulatedBin; }));
}

} // namespace

FisheyePairOptimizer::ParallaxRefinement::ParallaxRefinement(const LensPair &lenses,
                                                             const FisheyePairOptimizer &optimizerSettings)
    : seedLenses(lenses), settings(optimizerSettings)
{
    seedRelativeRotation = lenses[1].cameraFromPano * lenses[0].cameraFromPano.t();
    baseline = cv::Vec3d(0, 0, 0);
    const auto &centre0 = lenses[0].lens.opticalCenterPosition;
    const auto &centre1 = lenses[1].lens.opticalCenterPosition;
    if (centre0 && centre1) {
        const cv::Vec3d direction = lenses[0].cameraFromPano * (*centre1 - *centre0);
        if (cv::norm(direction) > 0)
            baseline = cv::normalize(direction);
    }
    const cv::Vec3d helper = std::abs(baseline[1]) < 0.8 ? cv::Vec3d(0, 1, 0) : cv::Vec3d(1, 0, 0);
    const cv::Vec3d u = baseline.cross(helper);
    azimuthU = cv::norm(u) > 0 ? cv::normalize(u) : u;
    azimuthV = baseline.cross(azimuthU);
    pixelScale = meanSeedFocal(lenses);
}

int FisheyePairOptimizer::ParallaxRefinement::azimuthBin(const FisheyePairMatch &match) const
{
    const double phi = std::atan2(match.ray0.dot(azimuthV), match.ray0.dot(azimuthU));
    const int bin = int((phi + kPi) * kAzimuthBins / (2 * kPi));
    return std::clamp(bin, 0, kAzimuthBins - 1);
}

FisheyePairOptimizer::ParallaxRefinement::AzimuthCounts
FisheyePairOptimizer::ParallaxRefinement::azimuthCounts(const MatchList &matches) const
{
    AzimuthCounts counts{};
    for (const FisheyePairMatch &match : matches)
        ++counts[size_t(azimuthBin(match))];
    return counts;
}

FisheyePairOptimizer::ParallaxRefinement::Error
FisheyePairOptimizer::ParallaxRefinement::makeError(const FisheyePairMatch &match) const
{
    Error error;
    error.match = match;
    std::copy(seedRelativeRotation.val, seedRelativeRotation.val + 9, error.seedRelativeRotation);
    std::copy(baseline.val, baseline.val + 3, error.baseline);
    error.pixelScale = pixelScale;
    return error;
}

FisheyePairOptimizer::ParallaxRefinement::RadialMappingPrior
FisheyePairOptimizer::ParallaxRefinement::makeRadialMappingPrior(int lens) const
{
    const LensState &seed = seedLenses[size_t(lens)];
    RadialMappingPrior prior;
    prior.lens = lens;
    prior.thetaMax = std::min(0.5 * seed.lens.fovDegrees, kMaxRadialPriorThetaDeg) / kDegreesPerRadian;
    prior.sigmaPx = seed.focal * (kRadialPriorAngleDeg / kDegreesPerRadian);
    for (int j = 1; j <= 12; ++j) {
        const double theta = j * prior.thetaMax / 12;
        prior.targetRadiusPx[j - 1] = seed.focal * distortedAngle(theta, seed.k1, seed.k2, seed.k3, seed.k4);
    }
    return prior;
}

double FisheyePairOptimizer::ParallaxRefinement::matchError(const FisheyePairMatch &match,
                                                            const Parameters &parameters) const
{
    FisheyePairMatch unweighted = match;
    unweighted.sqrtWeight = 1.0;
    const Error error = makeError(unweighted);
    double residuals[3];
    error(parameters.data(), parameters.data() + kIntrinsicBlockSize, residuals);
    return std::hypot(residuals[0], residuals[1], residuals[2]);
}

FisheyePairOptimizer::ParallaxRefinement::Evaluation
FisheyePairOptimizer::ParallaxRefinement::evaluateParallax(MatchList::const_iterator first,
                                                           MatchList::const_iterator last,
                                                           const Parameters &parameters) const
{
    Evaluation evaluation;
    if (first == last)
        return evaluation;
    std::vector<double> overall;
    std::array<std::vector<double>, kAzimuthBins> bins;
    double costSum = 0;
    for (auto it = first; it != last; ++it) {
        const double e = matchError(*it, parameters);
        if (!isFinite(e))
            return evaluation;
        overall.push_back(e);
        bins[size_t(azimuthBin(*it))].push_back(e);
        costSum += std::log1p(e * e / (kCauchyScalePx * kCauchyScalePx));
    }
    evaluation.meanCauchyCost = costSum / double(overall.size());
    evaluation.overall = computeResidualStats(std::move(overall));
    for (int bin = 0; bin < kAzimuthBins; ++bin)
        evaluation.azimuthBins[size_t(bin)] = computeResidualStats(std::move(bins[size_t(bin)]));
    evaluation.valid = true;
    return evaluation;
}

bool FisheyePairOptimizer::ParallaxRefinement::improves(const Evaluation &candidate, const Evaluation &reference)
{
    if (!candidate.valid || !reference.valid)
        return false;
    if (!(candidate.meanCauchyCost < kRequiredCostRatio * reference.meanCauchyCost))
        return false;
    if (!(candidate.overall.p90 <= 1.1 * reference.overall.p90 + 0.25))
        return false;
    for (int bin = 0; bin < kAzimuthBins; ++bin) {
        const ResidualStats &c = candidate.azimuthBins[size_t(bin)];
        if (c.count >= 3 && !(c.p90 <= 1.1 * reference.azimuthBins[size_t(bin)].p90 + 0.5))
            return false;
    }
    return true;
}

void FisheyePairOptimizer::ParallaxRefinement::preFilter(MatchList &matches) const
{
    const auto unusable = [this](const FisheyePairMatch &match) {
        const double cosine = std::clamp((seedRelativeRotation * match.ray0).dot(match.ray1), -1.0, 1.0);
        // Near the baseline axis the epipolar plane is undefined.
        return std::acos(cosine) > kMaxSeedDisagreement || cv::norm(baseline.cross(match.ray0)) < kMinBaselineSine;
    };
    matches.erase(std::remove_if(matches.begin(), matches.end(), unusable), matches.end());
}

bool FisheyePairOptimizer::ParallaxRefinement::hasDistributedMatches(const MatchList &matches) const
{
    const AzimuthCounts counts = azimuthCounts(matches);
    const int populated = populatedBins(counts);
    if (int(matches.size()) >= kMinDistributedMatches && populated >= kMinPopulatedBins)
        return true;
    if (diagnosticsEnabled())
        qDebug() << "Fisheye parallax retained seed: insufficient distributed matches" << matches.size() << populated;
    return false;
}

FisheyePairOptimizer::ParallaxRefinement::Split
FisheyePairOptimizer::ParallaxRefinement::split(const MatchList &matches) const
{
    const AzimuthCounts counts = azimuthCounts(matches);
    const int populated = populatedBins(counts);
    const double n = double(matches.size());
    std::array<int, kAzimuthBins> running{};
    Split result;
    for (const FisheyePairMatch &match : matches) {
        const int bin = azimuthBin(match);
        FisheyePairMatch copy = match;
        // Evens out crowded and sparse sectors around the baseline.
        copy.sqrtWeight = std::max(std::min(std::sqrt(n / (counts[size_t(bin)] * double(populated))), kMaxAzimuthWeight),
                                   kMinAzimuthWeight);
        if (running[size_t(bin)]++ % kHeldOutStride == 0)
            result.heldOut.push_back(copy);
        else
            result.train.push_back(copy);
    }
    return result;
}

bool FisheyePairOptimizer::ParallaxRefinement::runPass(bool intrinsics, const Split &data, Parameters &best,
                                                       Evaluation &referenceTrain, Evaluation &referenceHeldOut,
                                                       const Parameters &seed) const
{
    IntrinsicBlock block = blockOf(best);
    RotationBlock correction = correctionOf(best);
    ceres::Problem problem;
    for (const FisheyePairMatch &match : data.train)
        problem.AddResidualBlock(new ceres::AutoDiffCostFunction<Error, 3, kIntrinsicBlockSize, 3>(
                                     new Error(makeError(match))),
                                 new ceres::CauchyLoss(kCauchyScalePx), block.data(), correction.data());
    problem.AddResidualBlock(new ceres::AutoDiffCostFunction<RotationPrior, 3, 3>(new RotationPrior), nullptr,
                             correction.data());
    const double bound = settings.correctionMaxComponentDeg / kDegreesPerRadian;
    for (int i = 0; i < 3; ++i) {
        problem.SetParameterLowerBound(correction.data(), i, -bound);
        problem.SetParameterUpperBound(correction.data(), i, bound);
    }
    if (!intrinsics) {
        problem.SetParameterBlockConstant(block.data());
    } else {
        std::vector<int> constant;
        for (int index = 0; index < kIntrinsicBlockSize; ++index) {
            const PassPrior prior = intrinsicsPassPrior(index, settings);
            if (prior.sigma == 0) {
                constant.push_back(index);
                continue;
            }
            problem.AddResidualBlock(makeParameterPriorCost(index, seed[size_t(index)], prior.sigma), nullptr,
                                     block.data());
            problem.SetParameterLowerBound(block.data(), index, seed[size_t(index)] - prior.halfWidth);
            problem.SetParameterUpperBound(block.data(), index, seed[size_t(index)] + prior.halfWidth);
        }
        problem.SetManifold(block.data(), new ceres::SubsetManifold(kIntrinsicBlockSize, constant));
        for (int lens = 0; lens < 2; ++lens)
            problem.AddResidualBlock(new ceres::AutoDiffCostFunction<RadialMappingPrior, 12, kIntrinsicBlockSize>(
                                         new RadialMappingPrior(makeRadialMappingPrior(lens))),
                                     nullptr, block.data());
    }

    ceres::Solver::Summary summary;
    ceres::Solve(stageSolverOptions(kPassIterations), &problem, &summary);
    const QString passName = intrinsics ? QStringLiteral("intrinsics") : QStringLiteral("rotation");
    if (diagnosticsEnabled())
        qDebug() << "Fisheye parallax solve" << passName.toUtf8().constData() << summary.BriefReport().c_str();

    const LensShapeCheck shape = checkLensShape(seedLenses, block, settings);
    bool usable = summary.IsSolutionUsable() && shapeVerdict(shape).isEmpty();
    for (double component : correction)
        usable = usable && isFinite(component) && std::abs(component) < kMaxBoundFraction * bound;

    const Parameters candidate = parametersOf(block, correction.data());
    Evaluation train = evaluateParallax(data.train.begin(), data.train.end(), candidate);
    Evaluation heldOut = evaluateParallax(data.heldOut.begin(), data.heldOut.end(), candidate);
    const bool accepted = usable && improves(train, referenceTrain) && improves(heldOut, referenceHeldOut);
    if (diagnosticsEnabled())
        qDebug().noquote() << QStringLiteral("Fisheye parallax stage=%1 accepted=%2 train=%3 heldOut=%4 "
                                             "referenceHeldOut{%5} candidateHeldOut{%6} deltaDeg=%7")
                                  .arg(passName)
                                  .arg(accepted ? 1 : 0)
                                  .arg(data.train.size())
                                  .arg(data.heldOut.size())
                                  .arg(formatResidualStats(referenceHeldOut.overall),
                                       formatResidualStats(heldOut.overall), formatRvecDegrees(correction));
    if (!accepted)
        return false;
    best = candidate;
    referenceTrain = std::move(train);
    referenceHeldOut = std::move(heldOut);
    return true;
}

void FisheyePairOptimizer::ParallaxRefinement::writeBack(const MatchList &matches, const MatchList &supporting,
                                                         const Parameters &best,
                                                         std::vector<cv::detail::MatchesInfo> &pairMatches,
                                                         FisheyeProfile &output) const
{
    LensPair lenses = seedLenses;
    const cv::Matx33d refined = seedRelativeRotation * rotationFromAngleAxis(correctionOf(best));
    orientSecondLens(lenses, refined);
    const IntrinsicBlock block = blockOf(best);
    for (int lens = 0; lens < 2; ++lens) {
        applyIntrinsicBlock(lenses[size_t(lens)], block, lens);
        writeLensToProfile(output, lenses[size_t(lens)]);
    }
    updatePairwiseInlierMask(pairMatches, supporting);
    if (diagnosticsEnabled()) {
        const Evaluation final = evaluateParallax(matches.begin(), matches.end(), best);
        qDebug() << "Fisheye parallax accepted: fixed separation mm=" << output.lensSeparationMeters().value_or(0) * 1000
                 << "inliers=" << supporting.size() << "epipolar-equivalent pixels"
                 << formatResidualStats(final.overall).toUtf8().constData();
    }
    logCalibrationState(QStringLiteral("parallax-optimized"), lenses, refined);
}

bool FisheyePairOptimizer::ParallaxRefinement::run(MatchList &matches, const IntrinsicBlock &seedBlock,
                                                   std::vector<cv::detail::MatchesInfo> &pairMatches,
                                                   FisheyeProfile &output) const
{
    preFilter(matches);
    if (!hasDistributedMatches(matches))
        return false;
    const Split data = split(matches);
    if (int(data.train.size()) < kMinTrainMatches || int(data.heldOut.size()) < kMinHeldOutMatches)
        return false;

    const double zero[3] = {0, 0, 0};
    const Parameters seed = parametersOf(seedBlock, zero);
    Parameters best = seed;
    Evaluation referenceTrain = evaluateParallax(data.train.begin(), data.train.end(), best);
    Evaluation referenceHeldOut = evaluateParallax(data.heldOut.begin(), data.heldOut.end(), best);
    bool anyAccepted = false;
    for (bool intrinsics : {false, true}) {
        // A seed that already fits is kept as it is.
        if (referenceTrain.overall.p90 < kFitsAlreadyP90 && referenceHeldOut.overall.p90 < kFitsAlreadyP90)
            break;
        anyAccepted = runPass(intrinsics, data, best, referenceTrain, referenceHeldOut, seed) || anyAccepted;
    }
    if (!anyAccepted)
        return false;

    const double supportLimit = pixelScale * kSupportAngleDeg / kDegreesPerRadian;
    MatchList supporting;
    for (const FisheyePairMatch &match : matches) {
        if (matchError(match, best) < supportLimit)
            supporting.push_back(match);
    }
    const int n = int(matches.size());
    if (int(supporting.size()) < settings.minRequired || double(supporting.size()) < kRequiredSupportFraction * n) {
        if (diagnosticsEnabled())
            qDebug() << "Fisheye parallax retained seed: insufficient final support" << supporting.size() << n;
        return false;
    }
    writeBack(matches, supporting, best, pairMatches, output);
    return true;
}
