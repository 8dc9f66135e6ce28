#pragma once

// A staged-road state on the synthetic rig: the seeded lenses of a (possibly perturbed)
// profile, the profile-gated matches and the accepted reference evaluation of the profile
// rotation, ready for one stage to run.

#include "fisheyerigprofile.h"

struct StageFixture
{
    explicit StageFixture(const FisheyeProfile &profile) : lenses(lensPairOf(profile)), context(lenses, settings)
    {
        using namespace fisheye_pair_detail;
        const IntrinsicBlock seed = initialIntrinsicBlock(lenses);
        applyIntrinsicBlock(lenses[0], seed, 0);
        applyIntrinsicBlock(lenses[1], seed, 1);
        context.profileRotation = lenses[1].cameraFromPano * lenses[0].cameraFromPano.t();
        context.referenceBlock = seed;
        context.referenceRotation = initialRotationBlock(lenses);
        context.currentBlock = context.referenceBlock;
        context.currentRotation = context.referenceRotation;
        context.focalAnchor = seed[0];
    }

    /// Gates the matches by the profile rotation and evaluates the reference, as the road does
    /// before its first stage.
    void start(const fisheye_pair_detail::MatchList &prepared)
    {
        using namespace fisheye_pair_detail;
        context.workingMatches = selectMatches(
            prepared, angularInlierIndices(prepared, context.profileRotation, angularInlierLimit(settings)));
        applyResidualGeometryWeighting(context.workingMatches, lenses, context.referenceBlock,
                                       context.referenceRotation, QStringLiteral("profile-rotation"));
        context.currentEvaluation = evaluateCandidate(context.workingMatches, lenses, context.referenceBlock,
                                                      context.referenceRotation, settings);
        context.referenceMedian = context.currentEvaluation.medianAngularErrorDeg;
        context.baselineEvaluation = context.currentEvaluation;
    }

    FisheyePairOptimizer settings;
    fisheye_pair_detail::LensPair lenses;
    fisheye_pair_detail::StageContext context;
};
