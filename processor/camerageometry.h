#pragma once

#include <opencv2/core.hpp>
#include <opencv2/stitching/detail/camera.hpp>

/// Stateless geometry of camera rotations and views. Rotations are camera-to-world, as
/// cv::detail::CameraParams::R: a pixel p of a camera with intrinsics K views R · K⁻¹ · p.
class CameraGeometry
{
public:
    /// Accepts a finite 3 x 3 single-channel CV_32F or CV_64F matrix and gives its nearest proper
    /// rotation in double precision; false (out untouched) otherwise.
    static bool readRotation(const cv::Mat &R, cv::Matx33d &out);

    /// The nearest proper rotation (orthonormal, determinant +1) of a finite matrix; false (out
    /// untouched) when the matrix is nearly singular or the reflection to remove is ambiguous.
    static bool projectRotation(const cv::Matx33d &M, cv::Matx33d &out);

    /// How much the views of two cameras about one centre overlap, in [0, 1]: the geometric mean
    /// of the share of each image that the other camera sees. Symmetric in i and j.
    static double overlapWeight(const cv::Rect_<double> &rectI, const cv::Rect_<double> &rectJ, const cv::Matx33d &Ri,
                                const cv::Matx33d &Rj);

    /// The image's extent on the plane z = 1 in front of its camera (x = -ppx / f,
    /// y = -ppy / (f · aspect), width = columns / f, height = rows / (f · aspect)); false when
    /// the size or the intrinsics do not give a finite rectangle of positive area.
    static bool imageRectangle(const cv::detail::CameraParams &camera, cv::Size imageSize, cv::Rect_<double> &out);
};
