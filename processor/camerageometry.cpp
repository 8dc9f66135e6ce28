/*
 * Turns raw matrices into proper rotations and measures how far two camera views overlap. A matrix
 * is checked and widened to double, then replaced by its nearest rotation through a singular value
 * decomposition. An image becomes a rectangle on the plane z = 1 of its camera, and overlap comes
 * from clipping one camera's rectangle against the other's viewing pyramid, in both directions.
 * Nothing is kept between calls, and output arguments are assigned only after the checks have
 * passed.
 */
#include "camerageometry.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <vector>

namespace {

using Polygon = std::vector<cv::Vec3d>;

bool isFinite(const cv::Matx33d &m)
{
    return cv::checkRange(cv::Mat(m), true, nullptr, -DBL_MAX, DBL_MAX);
}

/// Keeps the part of the polygon where plane · p >= 0 (Sutherland–Hodgman); a value that is not
/// a number counts as outside.
Polygon clipByPlane(const Polygon &polygon, const cv::Vec3d &plane)
{
    Polygon clipped;
    clipped.reserve(polygon.size() + 1);
    if (polygon.empty())
        return clipped;
    // Starting from the last vertex gets the closing edge, from last to first, clipped as well.
    cv::Vec3d previous = polygon.back();
    double previousValue = plane.dot(previous);
    for (const cv::Vec3d &current : polygon) {
        const double currentValue = plane.dot(current);
        const bool currentInside = currentValue >= 0.0;
        if (currentInside != (previousValue >= 0.0)) {
            // The two values lie on opposite sides of zero, so the divisor is not zero: 1 and -3
            // give t = 0.25, a quarter of the way along the edge.
            const double t = previousValue / (previousValue - currentValue);
            clipped.push_back(previous + t * (current - previous));
        }
        if (currentInside)
            clipped.push_back(current);
        previous = current;
        previousValue = currentValue;
    }
    return clipped;
}

// Reads x and y only, which suffices because clipping interpolates between points that all have z
// = 1.
double shoelaceArea(const Polygon &polygon)
{
    double twiceArea = 0.0;
    for (size_t k = 0; k < polygon.size(); ++k) {
        const cv::Vec3d &p = polygon[k];
        const cv::Vec3d &q = polygon[(k + 1) % polygon.size()];
        twiceArea += p[0] * q[1] - p[1] * q[0];
    }
    return std::abs(twiceArea) / 2.0;
}

/// The share of rectangle a (on a's plane z = 1) whose rays, carried by M into camera b's frame,
/// fall inside b's view.
double visibleFraction(const cv::Rect_<double> &a, const cv::Rect_<double> &b, const cv::Matx33d &M)
{
    Polygon polygon{{a.x, a.y, 1.0},
                    {a.x + a.width, a.y, 1.0},
                    {a.x + a.width, a.y + a.height, 1.0},
                    {a.x, a.y + a.height, 1.0}};
    // b's viewing pyramid, in front of b first: the side planes alone would also accept rays
    // behind b
    const cv::Vec3d planesOfB[5] = {
        {0, 0, 1},
        {1, 0, -b.x},
        {-1, 0, b.x + b.width},
        {0, 1, -b.y},
        {0, -1, b.y + b.height},
    };
    for (const cv::Vec3d &plane : planesOfB) {
        // plane · (M p) equals (Mᵀ plane) · p, so the plane moves into a's frame and the polygon
        // stays on z = 1, where its area compares directly with a's.
        polygon = clipByPlane(polygon, M.t() * plane);
        if (polygon.empty())
            return 0.0;
    }
    const double fraction = shoelaceArea(polygon) / (a.width * a.height);
    return std::clamp(fraction, 0.0, 1.0);
}

} // namespace

bool CameraGeometry::readRotation(const cv::Mat &R, cv::Matx33d &out)
{
    if (R.rows != 3 || R.cols != 3 || R.channels() != 1 || (R.depth() != CV_32F && R.depth() != CV_64F))
        return false;
    if (!cv::checkRange(R, true, nullptr, -DBL_MAX, DBL_MAX))
        return false;
    cv::Mat wide;
    R.convertTo(wide, CV_64F);
    cv::Matx33d matrix;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            matrix(r, c) = wide.at<double>(r, c);
    return projectRotation(matrix, out);
}

bool CameraGeometry::projectRotation(const cv::Matx33d &M, cv::Matx33d &out)
{
    if (!isFinite(M))
        return false;
    cv::Mat w, u, vt;
    cv::SVD::compute(cv::Mat(M), w, u, vt, cv::SVD::FULL_UV);
    const double s1 = w.at<double>(1);
    const double s2 = w.at<double>(2);
    if (s2 < 1e-6)
        return false;
    cv::Mat rotation = u * vt;
    if (cv::determinant(rotation) < 0.0) {
        // When the two smallest singular values nearly agree, either axis could be flipped:
        // diag(1, 1, -1) is refused, while diag(3, 2, -1) becomes the identity.
        if (s1 - s2 < 1e-6)
            return false;
        // Singular values come in descending order, so this flips the axis of the smallest one,
        // which moves the result least from M.
        u.col(2) *= -1.0;
        rotation = u * vt;
    }
    out = cv::Matx33d(rotation);
    return true;
}

double CameraGeometry::overlapWeight(const cv::Rect_<double> &rectI, const cv::Rect_<double> &rectJ,
                                     const cv::Matx33d &Ri, const cv::Matx33d &Rj)
{
    const cv::Matx33d iToJ = Rj.t() * Ri;
    const double seenOfI = visibleFraction(rectI, rectJ, iToJ);
    const double seenOfJ = visibleFraction(rectJ, rectI, iToJ.t());
    // Shares of 0.5 and 0.32 give 0.4; a zero share on either side gives zero.
    return std::sqrt(seenOfI * seenOfJ);
}

bool CameraGeometry::imageRectangle(const cv::detail::CameraParams &camera, cv::Size imageSize,
                                    cv::Rect_<double> &out)
{
    const double focalY = camera.focal * camera.aspect;
    if (imageSize.width < 1 || imageSize.height < 1)
        return false;
    if (!std::isfinite(camera.focal) || !(camera.focal > 0.0) || !std::isfinite(focalY) || !(focalY > 0.0))
        return false;
    if (!std::isfinite(camera.ppx) || !std::isfinite(camera.ppy))
        return false;
    // A 4000 x 3000 image with focal 2000, aspect 1 and a centred principal point gives x = -1, y
    // = -0.75, width 2 and height 1.5.
    const cv::Rect_<double> rect(-camera.ppx / camera.focal, -camera.ppy / focalY, imageSize.width / camera.focal,
                                 imageSize.height / focalY);
    const double area = rect.width * rect.height;
    if (!std::isfinite(rect.x) || !std::isfinite(rect.y) || !std::isfinite(rect.width) || !std::isfinite(rect.height)
        || !std::isfinite(area) || !(area > 0.0))
        return false;
    out = rect;
    return true;
}
