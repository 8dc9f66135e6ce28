// Cost of FisheyePairOptimizer::optimize on the synthetic dual-fisheye rig, for both calibration
// roads and 300, 1000 and 3000 matches, from a seed about 1 degree off. OpenCV's stitching module
// has no dual-fisheye calibration, and its ray bundle adjuster cannot stand in: its pinhole rays do
// not reach the overlap band 90 degrees off the lens axes, and on these keypoints it ends in NaN
// and reports failure. The reference of each ratio is therefore the 300-match run of the same
// road, so that the growth with the match count shows.
#include "benchharness.h"
#include "fisheyepairoptimizer.h"
#include "fisheyepairoptimizer_p.h"
#include "fisheyerigprofile.h"
#include "syntheticfisheyerig.h"

#include <QCoreApplication>

#include <cstdio>
#include <string>

using namespace fisheye_pair_detail;

namespace {

struct Road
{
    const char *name;
    double lensSeparationMeters; ///< 0 takes the staged road
    double maxFinalP90Px;        ///< a result worse than this is a failure, however fast
};

struct Outcome
{
    bool calibrated = false;
    double finalP90Px = 0;
};

SyntheticFisheyeRig::Rig makeRig(const Road &road, int matchCount)
{
    SyntheticFisheyeRig::Options options;
    options.matchCount = matchCount;
    options.lensSeparationMeters = road.lensSeparationMeters;
    return SyntheticFisheyeRig::make(options);
}

FisheyeProfile perturbedSeed(const SyntheticFisheyeRig::Rig &rig)
{
    FisheyeProfile profile = rigProfile(rig);
    perturbLensRotation(profile, 1, {0.6, -0.5, 0.6});
    return profile;
}

// Pixel p90 of the true matches under the calibrated lenses; for the parallax road the epipolar
// p90, since its matches carry parallax.
double finalP90(const Road &road, const SyntheticFisheyeRig::Rig &rig, const FisheyeProfile &calibrated)
{
    const FisheyePairOptimizer settings;
    const LensPair lenses = lensPairOf(calibrated);
    const MatchList matches = trueRigMatches(rig, lenses);
    const IntrinsicBlock block = initialIntrinsicBlock(lenses);
    if (road.lensSeparationMeters <= 0)
        return evaluateCandidate(matches, lenses, block, initialRotationBlock(lenses), settings).pixelPx.p90;
    const FisheyePairOptimizer::ParallaxRefinement refinement(lenses, settings);
    FisheyePairOptimizer::ParallaxRefinement::Parameters parameters{};
    std::copy(block.begin(), block.end(), parameters.begin());
    return refinement.evaluateParallax(matches.begin(), matches.end(), parameters).overall.p90;
}

bool optimizeOnce(const SyntheticFisheyeRig::Rig &rig, const FisheyeProfile &seed, FisheyeProfile &calibrated)
{
    std::vector<cv::detail::MatchesInfo> pairwise = rig.pairwise;
    return FisheyePairOptimizer().optimize(seed, rigPaths(), rigRoles(), {{1000, 1000}, {1000, 1000}}, rig.features,
                                           pairwise, calibrated);
}

std::string fields(int matchCount, const char *reference, const Outcome &outcome)
{
    char text[200];
    std::snprintf(text, sizeof text, "matches=%d reference=%s final_p90_px=%.3f", matchCount, reference,
                  outcome.finalP90Px);
    return text;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    const Road roads[] = {{"staged", 0, 1.2}, {"parallax", 0.03, 0.6}};
    const int matchCounts[] = {300, 1000, 3000};
    int failures = 0;
    for (const Road &road : roads) {
        BenchHarness::Measurement first;
        for (int matchCount : matchCounts) {
            const SyntheticFisheyeRig::Rig rig = makeRig(road, matchCount);
            const FisheyeProfile seed = perturbedSeed(rig);
            Outcome outcome;
            FisheyeProfile calibrated;
            // Only the optimisation is timed; its result is measured once afterwards.
            const BenchHarness::Measurement ours =
                BenchHarness::measure([&] { outcome.calibrated = optimizeOnce(rig, seed, calibrated); });
            outcome.finalP90Px = finalP90(road, rig, calibrated);
            if (!outcome.calibrated || !(outcome.finalP90Px < road.maxFinalP90Px)) {
                std::fprintf(stderr, "bench_pair_optimizer: %s road with %d matches failed (result %d, p90 %.3f px)\n",
                             road.name, matchCount, int(outcome.calibrated), outcome.finalP90Px);
                ++failures;
            }
            if (matchCount == matchCounts[0])
                first = ours;
            const std::string stage = std::string("pair_optimizer_") + road.name + "_" + std::to_string(matchCount);
            const std::string sameRoad = std::string(road.name) + "_300";
            BenchHarness::printResult(stage, ours, first, fields(matchCount, sameRoad.c_str(), outcome));
        }
    }
    return failures == 0 ? 0 : 1;
}
