#pragma once

// Camera profiles and lens states of the synthetic dual-fisheye rig, shared by the tests of the
// pair optimiser.

#include "fisheyepairoptimizer_p.h"
#include "syntheticfisheyerig.h"

#include <QtGlobal>

#include <opencv2/calib3d.hpp>

#include <algorithm>
#include <vector>

inline FisheyeProfile::Lens profileLens(const QString &role, const SyntheticFisheyeRig::Lens &lens,
                                        const cv::Size &size)
{
    FisheyeProfile::Lens result;
    result.role = role;
    result.imageSize = QSize(size.width, size.height);
    result.circleCenter = cv::Point2d(lens.cx, lens.cy);
    result.circleRadius = lens.circleRadius;
    result.cameraMatrix = SyntheticFisheyeRig::cameraMatrix(lens);
    result.distortion = (cv::Mat_<double>(4, 1) << lens.k[0], lens.k[1], lens.k[2], lens.k[3]);
    result.rotation = cv::Mat(lens.cameraFromPano, true);
    result.fovDegrees = 200;
    return result;
}

/// The rig's true lenses as a profile; the optical centres are included when they differ.
inline FisheyeProfile rigProfile(const SyntheticFisheyeRig::Rig &rig, const cv::Size &size = {1000, 1000})
{
    FisheyeProfile profile;
    profile.id = QStringLiteral("synthetic_rig");
    profile.projection = QStringLiteral("opencv_fisheye_equidistant");
    profile.sourceLayout = QStringLiteral("separate_files");
    profile.sourceMinDimension = 1000;
    profile.initialF = rig.lenses[0].fx;
    profile.lenses = {profileLens(QStringLiteral("front"), rig.lenses[0], size),
                      profileLens(QStringLiteral("back"), rig.lenses[1], size)};
    if (rig.opticalCenters[0] != rig.opticalCenters[1]) {
        profile.lenses[0].opticalCenterPosition = rig.opticalCenters[0];
        profile.lenses[1].opticalCenterPosition = rig.opticalCenters[1];
    }
    return profile;
}

/// Turns a profile lens by a further rotation (degrees, angle-axis) applied after its own.
inline void perturbLensRotation(FisheyeProfile &profile, int lens, const cv::Vec3d &degrees)
{
    const cv::Mat turn(SyntheticFisheyeRig::rotationFromDegrees(degrees));
    profile.lenses[lens].rotation = turn * profile.lenses[lens].rotation;
}

/// Scales both focal entries of both lenses (new matrices: the lenses may share them).
inline void scaleProfileFocal(FisheyeProfile &profile, double factor)
{
    for (FisheyeProfile::Lens &lens : profile.lenses) {
        lens.cameraMatrix = lens.cameraMatrix.clone();
        lens.cameraMatrix.at<double>(0, 0) *= factor;
        lens.cameraMatrix.at<double>(1, 1) *= factor;
    }
}

inline QList<QString> rigPaths()
{
    return {QStringLiteral("front.jpg"), QStringLiteral("back.jpg")};
}

inline QList<QString> rigRoles()
{
    return {QStringLiteral("front"), QStringLiteral("back")};
}

inline fisheye_pair_detail::LensPair lensPairOf(const FisheyeProfile &profile)
{
    fisheye_pair_detail::LensPair lenses;
    const std::vector<cv::Size> sizes = {{1000, 1000}, {1000, 1000}};
    bool ok = fisheye_pair_detail::initLensState(profile, rigRoles(), sizes, 0, lenses[0])
              && fisheye_pair_detail::initLensState(profile, rigRoles(), sizes, 1, lenses[1]);
    Q_ASSERT(ok);
    Q_UNUSED(ok);
    return lenses;
}

inline fisheye_pair_detail::LensPair rigLensPair(const SyntheticFisheyeRig::Rig &rig)
{
    return lensPairOf(rigProfile(rig));
}

inline fisheye_pair_detail::FisheyePairMatch matchOfRig(const SyntheticFisheyeRig::Rig &rig,
                                                        const fisheye_pair_detail::LensPair &lenses, int index)
{
    fisheye_pair_detail::FisheyePairMatch match;
    match.p0 = rig.features[0].keypoints[size_t(index)].pt;
    match.p1 = rig.features[1].keypoints[size_t(index)].pt;
    match.sourceMatchIndex = index;
    bool ok = fisheye_pair_detail::unprojectPixel(lenses[0], match.p0.x, match.p0.y, match.ray0)
              && fisheye_pair_detail::unprojectPixel(lenses[1], match.p1.x, match.p1.y, match.ray1);
    Q_ASSERT(ok);
    Q_UNUSED(ok);
    return match;
}

/// The rig's matches prepared under the given lenses, as the optimiser prepares them.
inline fisheye_pair_detail::MatchList preparedRigMatches(const SyntheticFisheyeRig::Rig &rig,
                                                         const fisheye_pair_detail::LensPair &lenses)
{
    return fisheye_pair_detail::prepareMatches(rig.features[0], rig.features[1], rig.pairwise[1], lenses);
}

/// The prepared matches without the rig's planted outliers.
inline fisheye_pair_detail::MatchList trueRigMatches(const SyntheticFisheyeRig::Rig &rig,
                                                     const fisheye_pair_detail::LensPair &lenses)
{
    fisheye_pair_detail::MatchList matches;
    for (const fisheye_pair_detail::FisheyePairMatch &match : preparedRigMatches(rig, lenses)) {
        if (!rig.isOutlier[size_t(match.sourceMatchIndex)])
            matches.push_back(match);
    }
    return matches;
}

/// Angle in degrees between two rotations, from the trace of a b^T.
inline double rotationErrorDeg(const cv::Matx33d &a, const cv::Matx33d &b)
{
    return std::acos(std::clamp((cv::trace(a * b.t()) - 1) / 2, -1.0, 1.0)) * fisheye_pair_detail::kDegreesPerRadian;
}

/// camera1_from_camera0 of a profile's two lenses.
inline cv::Matx33d relativeRotationOf(const FisheyeProfile &profile)
{
    return cv::Matx33d(cv::Mat(profile.lenses[1].rotation)) * cv::Matx33d(cv::Mat(profile.lenses[0].rotation)).t();
}

/// What one optimiser run on the rig's features returns.
struct RigRun
{
    bool result = false;
    FisheyeProfile calibrated;
    std::vector<cv::detail::MatchesInfo> pairwise;
};

inline RigRun optimizeRig(const SyntheticFisheyeRig::Rig &rig, const FisheyeProfile &profile)
{
    RigRun run;
    run.pairwise = rig.pairwise;
    run.result = FisheyePairOptimizer().optimize(profile, rigPaths(), rigRoles(), {{1000, 1000}, {1000, 1000}},
                                                 rig.features, run.pairwise, run.calibrated);
    return run;
}
