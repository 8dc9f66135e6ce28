#pragma once

#include <opencv2/core.hpp>
#include <opencv2/stitching/detail/camera.hpp>
#include <opencv2/stitching/detail/matchers.hpp>

#include <utility>
#include <vector>

/// A set of pinhole cameras turning about one centre, with known rotations and focal, and the
/// key points and pairwise matches that scene directions seen by several cameras give. Rotations
/// are camera-to-panorama (a pixel p of a camera views R · K⁻¹ · p); the principal point is the
/// image centre. Written independently of the production code.
namespace SyntheticCameraRig {

struct Options
{
    cv::Size imageSize{800, 600};
    std::vector<cv::Size> imageSizes; ///< per camera, when given; else imageSize for all
    double focal = 700;               ///< of the first image; the others scale with their larger side
    std::vector<cv::Matx33d> rotations;
    int pointsPerImage = 150;       ///< scene directions seeded through each image
    double noisePx = 0.5;           ///< standard deviation of the key-point noise
    double outlierFraction = 0.1;   ///< matches of a true pair given a wrong partner
    int minSharedPoints = 12;       ///< pairs sharing fewer directions get no matches
    std::vector<std::pair<int, int>> falsePairs; ///< pairs given only random matches
    int falsePairMatches = 40;
    unsigned seed = 1;
};

struct Rig
{
    std::vector<cv::detail::CameraParams> truth;       ///< CV_32F rotations
    std::vector<cv::detail::ImageFeatures> features;
    std::vector<cv::detail::MatchesInfo> pairwise;     ///< n x n, record (a, b) at a * n + b
    std::vector<std::vector<bool>> isOutlier;          ///< per record, per match
};

/// Rotation of yaw (about y), then pitch (about x), then roll (about z), in degrees.
cv::Matx33d yawPitchRoll(double yawDegrees, double pitchDegrees = 0, double rollDegrees = 0);

/// count cameras with yaws evenly spread over 360 degrees, at one pitch.
std::vector<cv::Matx33d> ring(int count, double pitchDegrees = 0);

/// count cameras in a row, stepDegrees of yaw apart, starting at yaw 0.
std::vector<cv::Matx33d> row(int count, double stepDegrees);

Rig make(const Options &options);

/// The truth turned by random rotations of up to maxDegrees and with the focal scaled by
/// focalFactor: a starting point for an adjuster.
std::vector<cv::detail::CameraParams> perturbed(const std::vector<cv::detail::CameraParams> &truth,
                                                double maxDegrees, double focalFactor, unsigned seed);

/// Angle of the rotation between two rotations, degrees.
double angleBetweenDegrees(const cv::Matx33d &a, const cv::Matx33d &b);

/// Angular errors of estimated rotations against the truth, after removing the one common
/// rotation that fits them best (a stitch is free to turn the whole set).
std::vector<double> alignedRotationErrorsDegrees(const std::vector<cv::detail::CameraParams> &estimated,
                                                 const std::vector<cv::detail::CameraParams> &truth);

/// Root mean square of the distances between matched key points carried from one image into the
/// other through the cameras, over the true (non-outlier) matches of the confident pairs.
double reprojectionRms(const Rig &rig, const std::vector<cv::detail::CameraParams> &cameras);

cv::Matx33d toMatx(const cv::Mat &rotation);

/// True when the record keeps no inlier, no inlier count and no confidence.
bool isCleared(const cv::detail::MatchesInfo &record);

} // namespace SyntheticCameraRig
