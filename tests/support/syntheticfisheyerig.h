#pragma once

#include <opencv2/core.hpp>
#include <opencv2/stitching/detail/matchers.hpp>

#include <array>
#include <vector>

/// A dual-fisheye rig with known lenses and relative rotation, and matched keypoints of scene
/// directions in the overlap band of the two lenses. The lens model is the equidistant fisheye
/// with k1..k4 and skew, written here independently of the production code.
namespace SyntheticFisheyeRig {

struct Lens
{
    double fx = 0, fy = 0, cx = 0, cy = 0, skew = 0;
    cv::Vec4d k;
    double circleRadius = 0;
    cv::Matx33d cameraFromPano = cv::Matx33d::eye();
};

struct Options
{
    cv::Size imageSize{1000, 1000};
    double fovDegrees = 200;           ///< full field of view at the circle's edge
    double circleRadius = 480;
    cv::Vec4d distortion{0.02, -0.004, 0.0005, 0.0};
    double skew = 0.0;
    cv::Vec2d principalOffset{1.5, -2.0}; ///< of lens 1 against the image centre, pixels
    cv::Vec3d relativeTiltDegrees{0.4, -0.3, 0.6}; ///< rotation of lens 1 beyond back-to-back
    int matchCount = 400;
    double bandHalfWidthDegrees = 9;   ///< overlap band around 90 degrees from lens 0's axis
    double noisePx = 0.25;
    double outlierFraction = 0.03;
    unsigned seed = 7;
    /// Distance between the two optical centres, metres, along the lenses' axis; 0 places both
    /// at the origin and the scene at infinity.
    double lensSeparationMeters = 0;
    double nearestSceneMeters = 1.5; ///< scene points lie 1 to 3 times this far away
};

struct Rig
{
    std::array<Lens, 2> lenses;
    std::vector<cv::detail::ImageFeatures> features;   ///< image 0 and image 1
    std::vector<cv::detail::MatchesInfo> pairwise;     ///< 4 entries, entry 1 is image 0 to 1
    std::vector<bool> isOutlier;                       ///< per match of entry 1
    std::array<cv::Vec3d, 2> opticalCenters;           ///< metres, panorama frame
};

/// Projects a ray through a lens (equidistant fisheye).
cv::Point2d project(const Lens &lens, const cv::Vec3d &ray);

/// Camera matrix [[fx, skew, cx], [0, fy, cy], [0, 0, 1]] of a lens, CV_64F.
cv::Mat cameraMatrix(const Lens &lens);

/// The rotation of an angle-axis vector given in degrees.
cv::Matx33d rotationFromDegrees(const cv::Vec3d &degrees);

/// Rotation of lens 1 relative to lens 0, camera1_from_camera0.
cv::Matx33d relativeRotation(const Rig &rig);

Rig make(const Options &options = {});

} // namespace SyntheticFisheyeRig
