/*
 * Averages a set of rotations, given as OpenCV or Qt quaternions, by copying them into Eigen
 * vectors and taking the dominant eigenvector of their summed outer products.
 */
#include "rotationcentercalculator.h"

#include <Eigen/Dense>

namespace {

/// Quaternions as (x, y, z, w).
Eigen::Vector4d averageQuaternion(const std::vector<Eigen::Vector4d> &quaternions)
{
    // No input gives the identity rotation.
    if (quaternions.empty())
        return Eigen::Vector4d(0, 0, 0, 1);
    Eigen::MatrixXd stacked(Eigen::Index(quaternions.size()), 4);
    for (size_t k = 0; k < quaternions.size(); ++k)
        stacked.row(Eigen::Index(k)) = quaternions[k].transpose();
    // The sum of q * q^T over the inputs. q and -q, which are the same rotation, contribute
    // equally, so their signs need no alignment.
    const Eigen::MatrixXd outerSum = stacked.transpose() * stacked;

    const Eigen::EigenSolver<Eigen::MatrixXd> solver(outerSum, true);
    const auto eigenvalues = solver.eigenvalues();
    Eigen::Index largest = 0;
    // Eigen returns these eigenvalues unsorted. The matrix is symmetric, so the real parts carry
    // the whole value.
    for (Eigen::Index k = 1; k < eigenvalues.size(); ++k) {
        if (eigenvalues[k].real() > eigenvalues[largest].real())
            largest = k;
    }
    Eigen::Vector4d average = solver.eigenvectors().col(largest).real();
    if (average.squaredNorm() > 0.0)
        average /= average.norm();
    return average;
}

} // namespace

cv::Quat<float> RotationCenterCalculator::centerOfRotation(const std::vector<cv::Quat<float>> &rotations)
{
    std::vector<Eigen::Vector4d> quaternions;
    quaternions.reserve(rotations.size());
    for (const cv::Quat<float> &q : rotations)
        quaternions.emplace_back(q.x, q.y, q.z, q.w);
    const Eigen::Vector4d average = averageQuaternion(quaternions);
    // The constructor takes w first, while the average holds it last.
    return cv::Quat<float>(float(average[3]), float(average[0]), float(average[1]), float(average[2]));
}

QQuaternion RotationCenterCalculator::centerOfRotation(const std::vector<QQuaternion> &rotations)
{
    std::vector<Eigen::Vector4d> quaternions;
    quaternions.reserve(rotations.size());
    for (const QQuaternion &q : rotations)
        quaternions.emplace_back(q.x(), q.y(), q.z(), q.scalar());
    const Eigen::Vector4d average = averageQuaternion(quaternions);
    return QQuaternion(float(average[3]), float(average[0]), float(average[1]), float(average[2]));
}
