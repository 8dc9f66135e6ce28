#pragma once

#include "fisheyeprofile.h"

#include <QList>
#include <QString>

#include <opencv2/core.hpp>
#include <opencv2/stitching/detail/matchers.hpp>

#include <vector>

/// Calibrates the two lenses of a dual-fisheye camera and their relative rotation from the
/// features matched between the two lens images. Stateless apart from its tuning settings,
/// which the caller sets before each call; runs on the calling thread.
class FisheyePairOptimizer
{
public:
    int minRequired = 24;         ///< fewest prepared matches the calibration accepts
    int minInliers = 16;          ///< fewest inliers of an accepted candidate
    int ransacIterations = 1024;  ///< iterations of the provisional RANSAC rotation
    double inlierAngleDeg = 2.0;  ///< base angular limit, degrees
    double sharedFocalBoundsFraction = 0.05;
    double focalPriorSigmaFraction = 0.02;
    double focalXYPriorSigmaPx = 4;
    double focalXYMaxDeviationPx = 15;
    double distortionPriorSigma = 0.05;
    double maxDistortionMagnitude = 0.12;
    double ppPriorSigmaPx = 2.5;
    double ppMaxDeviationPx = 20;
    double maxSkewPx = 30;
    double correctionMaxComponentDeg = 2;
    double finalPolishMaxComponentDeg = 0.5;
    double maxFovDeltaDeg = 10;
    double maxInterLensFovDeltaDeg = 4;
    double maxRadialDeltaPct = 7;
    double maxMedianAngularErrorDeg = 5;
    double medianRegressionFactor = 2.5;
    double maxMedianRegression = 0.05;
    double maxP90Regression = 0.15;
    double relaxedMaxP90Regression = 0.3;
    double maxPixelP90Regression = 3;
    double maxPixelMaxRegression = 8;
    double minPixelMaxImprovement = 3;
    double minPixelMaxImprovementForRelax = 6;

    /// Refines the lenses of \a profile for images of \a sizes. \a calibrated always receives a
    /// usable profile (at least the seeded, image-scaled lenses once the set-up succeeded);
    /// entry 1 of \a pairwiseMatches (image 0 to image 1) gets a new inlier mask only when a
    /// calibration road completes. Returns true when a road completed.
    bool optimize(const FisheyeProfile &profile, const QList<QString> &paths, const QList<QString> &roles,
                  const std::vector<cv::Size> &sizes, const std::vector<cv::detail::ImageFeatures> &features,
                  std::vector<cv::detail::MatchesInfo> &pairwiseMatches, FisheyeProfile &calibrated) const;

    class ParallaxRefinement;
};
