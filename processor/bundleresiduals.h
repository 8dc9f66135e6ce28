#pragma once

// Residuals of the bundle adjuster, generic over double and ceres::Jet so that
// ceres::AutoDiffCostFunction can differentiate them. Rotations are rotation vectors
// (axis times angle, radians) of camera-to-panorama rotations, as cv::Rodrigues makes them.

#include <ceres/jet.h>

#include <Eigen/Core>
#include <Eigen/LU>

#include <opencv2/core.hpp>

#include <cmath>

namespace bundle_residual_detail {

template <typename T>
using Matrix3 = Eigen::Matrix<T, 3, 3>;
template <typename T>
using Vector3 = Eigen::Matrix<T, 3, 1>;

/// sqrt(a² + b² + c²), rescaled first when the largest magnitude is far from 1 so that
/// squaring neither overflows nor underflows.
template <typename T>
T hypot3(const T &a, const T &b, const T &c)
{
    using std::abs;
    using std::sqrt;
    static const double huge = std::ldexp(1.0, 512);
    static const double tiny = std::ldexp(1.0, -512);
    T largest = abs(a);
    if (abs(b) > largest)
        largest = abs(b);
    if (abs(c) > largest)
        largest = abs(c);
    double scale = 1.0;
    if (largest > huge)
        scale = std::ldexp(1.0, -532);
    else if (largest < tiny)
        scale = std::ldexp(1.0, 532);
    const T x = a * scale;
    const T y = b * scale;
    const T z = c * scale;
    return sqrt(x * x + y * y + z * z) / scale;
}

/// The rotation matrix of a rotation vector (the matrix cv::Rodrigues gives). At exactly zero it
/// takes the first-order form I + [r]x, so that the derivative there is still right.
template <typename T>
Matrix3<T> angleAxisToMatrix(const T *r)
{
    using std::cos;
    using std::sin;
    const T theta = hypot3(r[0], r[1], r[2]);
    Matrix3<T> rotation;
    if (theta == T(0.0)) {
        rotation << T(1.0), -r[2], r[1],
                    r[2], T(1.0), -r[0],
                    -r[1], r[0], T(1.0);
        return rotation;
    }
    const Vector3<T> k(r[0] / theta, r[1] / theta, r[2] / theta);
    const T c = cos(theta);
    const T s = sin(theta);
    Matrix3<T> cross;
    cross << T(0.0), -k[2], k[1],
             k[2], T(0.0), -k[0],
             -k[1], k[0], T(0.0);
    rotation = c * Matrix3<T>::Identity() + s * cross + (T(1.0) - c) * (k * k.transpose());
    return rotation;
}

/// The shortest rotation vector of a rotation matrix (norm at most pi), through its quaternion.
template <typename T>
Vector3<T> matrixToAngleAxis(const Matrix3<T> &q)
{
    using std::atan2;
    using std::sqrt;
    T w;
    T v[3];
    const T trace = q(0, 0) + q(1, 1) + q(2, 2);
    if (trace >= T(0.0)) {
        const T sigma = sqrt(trace + T(1.0));
        w = sigma / T(2.0);
        const T kappa = T(0.5) / sigma;
        v[0] = (q(2, 1) - q(1, 2)) * kappa;
        v[1] = (q(0, 2) - q(2, 0)) * kappa;
        v[2] = (q(1, 0) - q(0, 1)) * kappa;
    } else {
        int a = 0;
        if (q(1, 1) > q(0, 0))
            a = 1;
        if (q(2, 2) > q(a, a))
            a = 2;
        const int b = (a + 1) % 3;
        const int c = (b + 1) % 3;
        const T sigma = sqrt(q(a, a) - q(b, b) - q(c, c) + T(1.0));
        v[a] = sigma / T(2.0);
        const T kappa = T(0.5) / sigma;
        w = (q(c, b) - q(b, c)) * kappa;
        v[b] = (q(b, a) + q(a, b)) * kappa;
        v[c] = (q(c, a) + q(a, c)) * kappa;
    }
    const T norm = hypot3(v[0], v[1], v[2]);
    if (norm == T(0.0))
        return Vector3<T>(T(2.0) * v[0], T(2.0) * v[1], T(2.0) * v[2]);
    const T angle = w >= T(0.0) ? T(2.0) * atan2(norm, w) : T(2.0) * atan2(-norm, -w);
    return Vector3<T>(v[0] * angle / norm, v[1] * angle / norm, v[2] * angle / norm);
}

} // namespace bundle_residual_detail

/// Keeps the shared focal near its start value: one unit of residual is 5 % of it.
struct SharedFocalPriorError
{
    double focal0 = 0.0;

    template <typename T>
    bool operator()(const T *focal, T *residual) const
    {
        residual[0] = (focal[0] - focal0) / (0.05 * focal0);
        return true;
    }
};

/// One match between images i and j, measured in both images (pixels): image i's point carried
/// into image j and image j's point carried back into image i. The focal of an image is the
/// shared focal times its scale; the principal point is the image centre.
struct SharedSymmetricalReprojectionError
{
    cv::Point2f pointI;
    cv::Point2f pointJ;
    cv::Size sizeI;
    cv::Size sizeJ;
    double scaleI = 1.0;
    double scaleJ = 1.0;

    template <typename T>
    bool operator()(const T *rotI, const T *rotJ, const T *focal, T *residuals) const
    {
        using namespace bundle_residual_detail;
        const Matrix3<T> kI = cameraMatrix(focal[0] * scaleI, sizeI);
        const Matrix3<T> kJ = cameraMatrix(focal[0] * scaleJ, sizeJ);
        const Matrix3<T> homography =
            kJ * angleAxisToMatrix(rotJ).inverse() * angleAxisToMatrix(rotI) * kI.inverse();
        const Vector3<T> forward = homography * Vector3<T>(T(pointI.x), T(pointI.y), T(1.0));
        residuals[0] = forward[0] / forward[2] - T(pointJ.x);
        residuals[1] = forward[1] / forward[2] - T(pointJ.y);
        const Vector3<T> backward = homography.inverse() * Vector3<T>(T(pointJ.x), T(pointJ.y), T(1.0));
        residuals[2] = backward[0] / backward[2] - T(pointI.x);
        residuals[3] = backward[1] / backward[2] - T(pointI.y);
        return true;
    }

private:
    template <typename T>
    static bundle_residual_detail::Matrix3<T> cameraMatrix(const T &focal, cv::Size size)
    {
        bundle_residual_detail::Matrix3<T> k;
        k << focal, T(0.0), T(0.5 * size.width),
             T(0.0), focal, T(0.5 * size.height),
             T(0.0), T(0.0), T(1.0);
        return k;
    }
};

/// Ties a camera's rotation to the rotation it started from: one unit of residual is 2 degrees
/// of rotation difference about any axis.
struct IMURotationError
{
    Eigen::Matrix3d priorRotation = Eigen::Matrix3d::Identity();

    template <typename T>
    bool operator()(const T *rot, T *residuals) const
    {
        using namespace bundle_residual_detail;
        const Matrix3<T> difference = priorRotation.cast<T>().transpose() * angleAxisToMatrix(rot);
        const Vector3<T> angleAxis = matrixToAngleAxis(difference);
        constexpr double twoDegrees = 0.03490658503988659;
        for (int axis = 0; axis < 3; ++axis)
            residuals[axis] = angleAxis[axis] / twoDegrees;
        return true;
    }
};
