#pragma once

#include <QQuaternion>

#include <opencv2/core/quaternion.hpp>

#include <vector>

/// The average orientation of a set of rotations: the unit quaternion v that maximises
/// Σ (v · qₖ)², i.e. the principal eigenvector of Σ qₖ · qₖᵀ. The sign of each input does not
/// matter, inputs are not normalised (a quaternion of length r weighs r²), and the sign of the
/// result is not fixed. An empty list gives the identity.
class RotationCenterCalculator
{
public:
    static cv::Quat<float> centerOfRotation(const std::vector<cv::Quat<float>> &rotations);
    static QQuaternion centerOfRotation(const std::vector<QQuaternion> &rotations);
};
