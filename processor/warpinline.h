/*
 * Converts between camera pixels and panorama coordinates, finds the panorama rectangle an image
 * covers, and resamples images between the two. An operation first stores the camera in the
 * projector, then asks detectResultRoi for the rectangle, then maps positions relative to its
 * top-left corner. Resampling runs from destination to source, so warp uses mapBackward and
 * warpBackward uses mapForward. Images within the side limit go through float maps and cv::remap;
 * larger ones go through kernels that compute positions on the fly. Those kernels run rows in
 * parallel and only read the projector, so the camera must not change while they work.
 */
#pragma once

// Inline projector formulas, the map-free warping kernels and the result-rectangle walks.
// Included at the end of warper.h; not meant to be included on its own.

#include <opencv2/imgproc.hpp>

#include <cfloat>
#include <climits>
#include <cmath>
#include <functional>
#include <limits>

namespace warper_detail {

/// pi as the nearest float, the constant of every projection formula.
constexpr float kPi = 3.14159274f;

// Multiplies the row-major 3x3 matrix m by (x, y, 1). The ray is not normalised, so the laws below
// use ratios and angles or divide by its length. With x = y = 0 the result is the third column of
// m, which warpDirection relies on.
inline void rayOfPixel(const float m[9], float x, float y, float &X, float &Y, float &Z)
{
    X = m[0] * x + m[1] * y + m[2];
    Y = m[3] * x + m[4] * y + m[5];
    Z = m[6] * x + m[7] * y + m[8];
}

/// Source pixel of a panorama-frame ray through k_rinv; (-1, -1) when the ray is not in
/// front of the camera.
inline void pixelOfRay(const float m[9], float X, float Y, float Z, float &x, float &y)
{
    // Depth along the camera axis. A negative depth would divide to a mirrored but plausible
    // pixel, so it has to be tested before the division; a NaN depth fails the test as well. The
    // (-1, -1) mark is finite: the reflecting colour sampler turns it into source pixel (0, 0),
    // while the mask sampler rejects it and leaves 0.
    const float z = m[6] * X + m[7] * Y + m[8] * Z;
    if (z > 0.f) {
        x = (m[0] * X + m[1] * Y + m[2] * Z) / z;
        y = (m[3] * X + m[4] * Y + m[5] * Z) / z;
    } else {
        x = y = -1.f;
    }
}

/// A cosine argument kept inside [-1, 1]; 0 for the 0/0 of a zero ray.
inline float clampedRatio(float w)
{
    // Rounding can push a ratio such as Y / length slightly above 1, where acos and asin return
    // NaN; the clamp below prevents that. Non-finite values have to go first, because min and max
    // do not handle NaN reliably.
    if (!std::isfinite(w))
        return 0.f;
    return std::min(1.f, std::max(-1.f, w));
}

/// The projectors' extent test: finite and within one pixel of the largest extents.
inline bool withinExtent(const ProjectorBase &projector, float u, float v)
{
    // The extra pixel keeps samples that rounding puts just past the edge. With scale 100 and
    // extent 0.65 the limit is about 204.2 + 1 = 205.2.
    return std::isfinite(u) && std::isfinite(v)
        && std::fabs(u) <= projector.extentX * kPi * projector.scale + 1.f
        && std::fabs(v) <= projector.extentY * kPi * projector.scale + 1.f;
}

} // namespace warper_detail

// --- projector formulas ---------------------------------------------------------------

inline void PlaneProjector::mapForward(float x, float y, float &u, float &v) const
{
    float X, Y, Z;
    warper_detail::rayOfPixel(r_kinv, x, y, X, Y, Z);
    // X / Z is the point on the plane z = 1; t[2] then rescales it and t[0] shifts it, in that
    // order. With scale 100, X / Z = 0.2 and t = (0.1, 0, 0.5), u = 100 * (0.2 * 0.5 + 0.1) = 20.
    // Z is not tested: zero gives an infinity or NaN, and a negative Z gives a mirrored point.
    u = scale * (X / Z * (1.f - t[2]) + t[0]);
    v = scale * (Y / Z * (1.f - t[2]) + t[1]);
}

inline void PlaneProjector::mapBackward(float u, float v, float &x, float &y) const
{
    // no depth test: a plane point behind the camera is divided like any other
    const float a = u / scale - t[0];
    // The shift comes off before the ray is formed, the reverse of the order in mapForward.
    const float b = v / scale - t[1];
    // (a, b, w) is the original ray multiplied by w / Z. That common factor cancels in the
    // divisions by z below, so t[2] needs no further correction.
    const float w = 1.f - t[2];
    const float z = k_rinv[6] * a + k_rinv[7] * b + k_rinv[8] * w;
    x = (k_rinv[0] * a + k_rinv[1] * b + k_rinv[2] * w) / z;
    y = (k_rinv[3] * a + k_rinv[4] * b + k_rinv[5] * w) / z;
}

inline void SphericalProjector::mapForward(float x, float y, float &u, float &v) const
{
    float X, Y, Z;
    warper_detail::rayOfPixel(r_kinv, x, y, X, Y, Z);
    // Longitude is 0 along +Z and grows towards +X. It jumps between -pi and pi behind, along -Z,
    // so an image across that seam has samples at both ends of the panorama.
    u = scale * std::atan2(X, Z);
    const float w = Y / std::sqrt(X * X + Y * Y + Z * Z);
    // v runs from 0 at -Y to pi * scale at +Y, so it is not centred on zero. With scale 100 the
    // ray (0, 0, 1) lands at (0, 157).
    v = scale * (warper_detail::kPi - std::acos(warper_detail::clampedRatio(w)));
}

inline void SphericalProjector::mapBackward(float u, float v, float &x, float &y) const
{
    const float a = u / scale;
    const float b = v / scale;
    // Recovers the acos value of mapForward, so cos(polar) is the Y share of the unit ray and
    // sin(polar) the length left for X and Z.
    const float polar = warper_detail::kPi - b;
    const float s = std::sin(polar);
    warper_detail::pixelOfRay(k_rinv, s * std::sin(a), std::cos(polar), s * std::cos(a), x, y);
}

namespace warper_detail {

/// Longitude and latitude sine of a ray, the shared first step of the latitude projections.
inline void longitudeAndLatitudeRatio(float X, float Y, float Z, float &longitude, float &ratio)
{
    // The angle about Y does not depend on the ray's length, but the latitude sine does, hence the
    // division by the norm. A zero ray gives longitude 0 and ratio 0, that is, straight ahead.
    longitude = std::atan2(X, Z);
    ratio = clampedRatio(Y / std::sqrt(X * X + Y * Y + Z * Z));
}

/// The vertical law shared by the compressed rectilinear forms: tan(latitude), divided by the
/// cosine of the longitude unless that is too close to zero.
inline float compressedVertical(const ParametricProjector &projector, float longitude, float latitude)
{
    // With b = 1, scale 100, latitude 45 degrees and longitude 60 degrees, v is 100 before the
    // division and 100 / 0.5 = 200 after it.
    float v = (projector.b * projector.scale) * std::tan(latitude);
    const float cosine = std::cos(longitude);
    // Near 90 degrees of longitude the division would blow up, so v is kept undivided there. The
    // comparison is negated so that a NaN cosine still takes the division and stays NaN, to be
    // dropped by the extent test.
    if (!(std::fabs(double(cosine)) < 1e-5))
        v = v / cosine;
    return v;
}

/// The Panini vertical law for the compressed horizontal distance tg.
inline float paniniVertical(const ParametricProjector &projector, float longitude, float latitude, float tg)
{
    const float sine = std::sin(longitude);
    // At longitude 0 both tg and sine are 0. Their quotient tends to 1, so this branch uses that
    // limit in place of 0/0.
    if (std::fabs(double(sine)) < 1e-7)
        return std::tan(latitude) * (projector.b * projector.scale);
    return (std::tan(latitude) * (tg * (projector.b * projector.scale))) / sine;
}

/// Latitude of the Panini backward law for longitude lambda.
inline float paniniLatitude(const ParametricProjector &projector, float lambda, float v)
{
    // The inverse has the same 0/0 at lambda = 0, where sin(lambda) / (a * tan(lambda / a)) tends
    // to 1. The argument v has already been divided by scale by the caller.
    if (std::fabs(double(lambda)) > 1e-7)
        return std::atan((std::sin(lambda) * v) / (std::tan(lambda / projector.a) * (projector.a * projector.b)));
    return std::atan(v / projector.b);
}

/// (u, v) when it passes the extent test, else (NaN, NaN).
inline void keepWithinExtent(const ProjectorBase &projector, float U, float V, float &u, float &v)
{
    // Both outputs become NaN together, so the rectangle walks drop the whole sample and the
    // kernels leave the pixel untouched. Setting one alone would let the other still widen its
    // bounds in RoiBounds::include.
    if (withinExtent(projector, U, V)) {
        u = U;
        v = V;
    } else {
        u = v = std::numeric_limits<float>::quiet_NaN();
    }
}

// The compressed rectilinear and Panini laws take the ray as (across, up, depth): (X, Y, Z) for
// the landscape forms, (Y, X, Z) for the portrait ones, whose horizontal scale is -scale.

inline void compressedRectilinearForward(const ParametricProjector &projector, float across, float up, float depth,
                                         float horizontalScale, float &u, float &v)
{
    float longitude, ratio;
    longitudeAndLatitudeRatio(across, up, depth, longitude, ratio);
    // Dividing the angle by a delays the pole of tan. With a = 2 and horizontalScale 100,
    // longitude 90 degrees gives 200 * tan(45 degrees) = 200, where a = 1 would run to infinity.
    // The vertical law takes the projector's own positive scale, so the portrait sign flip affects
    // U alone.
    const float U = (horizontalScale * projector.a) * std::tan(longitude / projector.a);
    const float V = compressedVertical(projector, longitude, std::asin(ratio));
    keepWithinExtent(projector, U, V, u, v);
}

inline void paniniForward(const ParametricProjector &projector, float across, float up, float depth,
                          float horizontalScale, float &u, float &v)
{
    float longitude, ratio;
    longitudeAndLatitudeRatio(across, up, depth, longitude, ratio);
    // Kept free of the scale because two results use it: U multiplies it by the signed
    // horizontalScale, and paniniVertical by b and the positive scale. Folding the signed scale in
    // here would also flip V for the portrait form.
    const float tg = std::tan(longitude / projector.a) * projector.a;
    const float V = paniniVertical(projector, longitude, std::asin(ratio), tg);
    keepWithinExtent(projector, horizontalScale * tg, V, u, v);
}

/// The ray of a longitude and latitude: across = sin(longitude) cos(latitude),
/// up = sin(latitude), depth = cos(longitude) cos(latitude).
struct AngleRay
{
    float across;
    float up;
    float depth;
};

inline AngleRay rayOfAngles(float longitude, float latitude)
{
    // The shared factor makes the ray unit length. pixelOfRay would accept another length, as it
    // divides by depth.
    const float c = std::cos(latitude);
    return {std::sin(longitude) * c, std::sin(latitude), std::cos(longitude) * c};
}

/// Longitude of the backward laws of the compressed rectilinear and Panini forms.
inline float compressedLongitude(const ParametricProjector &projector, float u, float horizontalScale)
{
    // Undoes the horizontal law: u = 200 with horizontalScale 100 and a = 2 gives atan(1) * 2,
    // which is 90 degrees. The result stays within a * pi / 2 on either side. Callers must pass
    // the same signed scale as the forward mapping.
    return std::atan((u / horizontalScale) / projector.a) * projector.a;
}

inline AngleRay compressedRectilinearBackward(const ParametricProjector &projector, float u, float v,
                                              float horizontalScale)
{
    const float longitude = compressedLongitude(projector, u, horizontalScale);
    // The longitude has to be known first, because the forward law divided tan(latitude) by its
    // cosine. v uses the positive projector.scale, since the portrait forms negate just the
    // horizontal output.
    return rayOfAngles(longitude, std::atan(((v / projector.scale) * std::cos(longitude)) / projector.b));
}

inline AngleRay paniniBackward(const ParametricProjector &projector, float u, float v, float horizontalScale)
{
    const float lambda = compressedLongitude(projector, u, horizontalScale);
    // v is reduced to unit scale here, the form paniniLatitude expects.
    return rayOfAngles(lambda, paniniLatitude(projector, lambda, v / projector.scale));
}

/// Forward law of the azimuthal projections: azimuth phi and the angle alpha from -Y.
inline void azimuthAndPolarAngle(float X, float Y, float Z, float &phi, float &alpha)
{
    // -Y gives c = -1 and alpha = 0, the horizon gives alpha = pi / 2, and +Y gives alpha = pi.
    const float c = clampedRatio(Y / std::sqrt(Z * Z + (X * X + Y * Y)));
    phi = std::atan2(X, Z);
    alpha = kPi - std::acos(c);
}

template <class P>
P parametricProjector(float scale, float extentX, float extentY, float a, float b)
{
    // Sets the fields the protected copying constructor of RotationWarperCore then takes over; its
    // three-float constructor would leave a and b at 1. The camera matrices stay zero until a
    // camera is set.
    P projector;
    projector.scale = scale;
    projector.extentX = extentX;
    projector.extentY = extentY;
    projector.a = a;
    projector.b = b;
    return projector;
}

} // namespace warper_detail

inline void SphericalPortraitProjector::mapForward(float x, float y, float &u, float &v) const
{
    float X, Y, Z;
    warper_detail::rayOfPixel(r_kinv, x, y, X, Y, Z);
    // X takes the part Y has in the spherical form: the polar angle now drives u, which runs from
    // 0 to pi * scale, and the angle about the X axis drives v.
    const float w = X / std::sqrt(X * X + Y * Y + Z * Z);
    u = (warper_detail::kPi - std::acos(warper_detail::clampedRatio(w))) * scale;
    v = std::atan2(Y, Z) * scale;
}

inline void SphericalPortraitProjector::mapBackward(float u, float v, float &x, float &y) const
{
    const float a = u / scale;
    const float b = v / scale;
    // Same inversion as in the landscape form, with cos(polar) going to X, since the poles lie on
    // that axis.
    const float polar = warper_detail::kPi - a;
    const float s = std::sin(polar);
    warper_detail::pixelOfRay(k_rinv, std::cos(polar), std::sin(b) * s, std::cos(b) * s, x, y);
}

inline void CylindricalProjector::mapForward(float x, float y, float &u, float &v) const
{
    float X, Y, Z;
    warper_detail::rayOfPixel(r_kinv, x, y, X, Y, Z);
    u = scale * std::atan2(X, Z);
    float h = Y / std::sqrt(X * X + Z * Z);
    // NaN arises here from the 0/0 of a zero ray, which is sent to height 0. A non-zero ray along
    // the axis divides by 0 to an infinity, which is kept for the rectangle code to clamp.
    if (std::isnan(h))
        h = 0.f;
    v = scale * h;
}

inline void CylindricalProjector::mapBackward(float u, float v, float &x, float &y) const
{
    const float a = u / scale;
    const float b = v / scale;
    // A point on the unit cylinder, not a unit vector: b is the height Y itself. The length does
    // not matter, because pixelOfRay divides by depth.
    warper_detail::pixelOfRay(k_rinv, std::sin(a), b, std::cos(a), x, y);
}

inline void CylindricalPortraitProjector::mapForward(float x, float y, float &u, float &v) const
{
    float X, Y, Z;
    warper_detail::rayOfPixel(r_kinv, x, y, X, Y, Z);
    // The height is measured along X, the cylinder axis, against the distance from that axis, so u
    // is the unbounded coordinate.
    float h = X / std::sqrt(Y * Y + Z * Z);
    if (std::isnan(h))
        h = 0.f;
    u = h * scale;
    v = std::atan2(Y, Z) * scale;
}

inline void CylindricalPortraitProjector::mapBackward(float u, float v, float &x, float &y) const
{
    const float a = u / scale;
    const float b = v / scale;
    warper_detail::pixelOfRay(k_rinv, a, std::sin(b), std::cos(b), x, y);
}

inline void FisheyeProjector::mapForward(float x, float y, float &u, float &v) const
{
    float X, Y, Z;
    warper_detail::rayOfPixel(r_kinv, x, y, X, Y, Z);
    float phi, alpha;
    warper_detail::azimuthAndPolarAngle(X, Y, Z, phi, alpha);
    // Distance from the centre is proportional to the angle from -Y. With scale 100 the horizon is
    // a circle of radius 157 and +Y the rim at 314. phi is 0 along +Z, so +Z lies towards +u and
    // +X towards +v.
    const float rho = alpha * scale;
    u = rho * std::cos(phi);
    v = rho * std::sin(phi);
}

inline void FisheyeProjector::mapBackward(float u, float v, float &x, float &y) const
{
    // Set before the early returns, so that positions without a ray carry the same mark as rays
    // behind the camera.
    x = y = -1.f;
    // The scale test is negated as a whole so that a NaN scale is refused along with zero,
    // negative and infinite ones, before the divisions below.
    if (!std::isfinite(u) || !std::isfinite(v) || !(scale > 0.f && scale < std::numeric_limits<float>::infinity()))
        return;
    // double precision: near the rim the angle of a float hypot would wobble by pixels
    const double a = double(u) / double(scale);
    const double b = double(v) / double(scale);
    const double theta = std::hypot(a, b);
    // Outside the disc there is no ray. Without this return sine and cosine would carry on
    // periodically and repeat the scene in rings around it.
    if (theta > CV_PI)
        return;
    // sin(theta) / theta turns (a, b) straight into the horizontal part of the ray without
    // computing phi; at the centre its limit 1 replaces 0/0. For a = pi / 2 and b = 0, s is about
    // 0.637 and Z = a * s = 1, the horizon ahead.
    const double s = theta > 0 ? std::sin(theta) / theta : 1.0;
    warper_detail::pixelOfRay(k_rinv, float(b * s), -float(std::cos(theta)), float(a * s), x, y);
}

inline void StereographicProjector::mapForward(float x, float y, float &u, float &v) const
{
    float X, Y, Z;
    warper_detail::rayOfPixel(r_kinv, x, y, X, Y, Z);
    float phi, alpha;
    warper_detail::azimuthAndPolarAngle(X, Y, Z, phi, alpha);
    // The denominator does not fall below 0.1, so rho stays finite, at most about 2.18 * scale.
    // The horizon lands at 1 / 1.1, or 0.91 * scale, and +Y at the centre.
    const float rho = std::sin(alpha) / (1.1f - std::cos(alpha)) * scale;
    u = rho * std::cos(phi);
    v = rho * std::sin(phi);
}

inline void StereographicProjector::mapBackward(float u, float v, float &x, float &y) const
{
    const float a = u / scale;
    const float b = v / scale;
    const float phi = std::atan2(b, a);
    const float r = std::sqrt(a * a + b * b);
    // The centre needs no special case: r = 0 makes the quotient infinite, atan gives pi / 2, beta
    // is pi and polar is 0, so the ray is +Y. This holds because float division by zero yields
    // infinity.
    const float beta = 2.f * std::atan(0.9f / r);
    const float polar = warper_detail::kPi - beta;
    const float s = std::sin(polar);
    warper_detail::pixelOfRay(k_rinv, std::sin(phi) * s, std::cos(polar), std::cos(phi) * s, x, y);
}

inline void CompressedRectilinearProjector::mapForward(float x, float y, float &u, float &v) const
{
    float X, Y, Z;
    warper_detail::rayOfPixel(r_kinv, x, y, X, Y, Z);
    warper_detail::compressedRectilinearForward(*this, X, Y, Z, scale, u, v);
}

inline void CompressedRectilinearProjector::mapBackward(float u, float v, float &x, float &y) const
{
    const warper_detail::AngleRay ray = warper_detail::compressedRectilinearBackward(*this, u, v, scale);
    warper_detail::pixelOfRay(k_rinv, ray.across, ray.up, ray.depth, x, y);
}

inline void CompressedRectilinearPortraitProjector::mapForward(float x, float y, float &u, float &v) const
{
    float X, Y, Z;
    warper_detail::rayOfPixel(r_kinv, x, y, X, Y, Z);
    // Exchanging X and Y and negating the scale turns the landscape law into the portrait one.
    // mapBackward has to apply the same two changes, or the pair would stop matching.
    warper_detail::compressedRectilinearForward(*this, Y, X, Z, -scale, u, v);
}

inline void CompressedRectilinearPortraitProjector::mapBackward(float u, float v, float &x, float &y) const
{
    const warper_detail::AngleRay ray = warper_detail::compressedRectilinearBackward(*this, u, v, -scale);
    // up goes to X and across to Y, undoing the exchange made in mapForward.
    warper_detail::pixelOfRay(k_rinv, ray.up, ray.across, ray.depth, x, y);
}

inline void PaniniProjector::mapForward(float x, float y, float &u, float &v) const
{
    float X, Y, Z;
    warper_detail::rayOfPixel(r_kinv, x, y, X, Y, Z);
    warper_detail::paniniForward(*this, X, Y, Z, scale, u, v);
}

inline void PaniniProjector::mapBackward(float u, float v, float &x, float &y) const
{
    const warper_detail::AngleRay ray = warper_detail::paniniBackward(*this, u, v, scale);
    warper_detail::pixelOfRay(k_rinv, ray.across, ray.up, ray.depth, x, y);
}

inline void PaniniPortraitProjector::mapForward(float x, float y, float &u, float &v) const
{
    float X, Y, Z;
    warper_detail::rayOfPixel(r_kinv, x, y, X, Y, Z);
    // The same exchange and sign as in the compressed rectilinear portrait form; mapBackward
    // repeats both with ray.up and ray.across.
    warper_detail::paniniForward(*this, Y, X, Z, -scale, u, v);
}

inline void PaniniPortraitProjector::mapBackward(float u, float v, float &x, float &y) const
{
    const warper_detail::AngleRay ray = warper_detail::paniniBackward(*this, u, v, -scale);
    warper_detail::pixelOfRay(k_rinv, ray.up, ray.across, ray.depth, x, y);
}

inline void MercatorProjector::mapForward(float x, float y, float &u, float &v) const
{
    float X, Y, Z;
    warper_detail::rayOfPixel(r_kinv, x, y, X, Y, Z);
    float longitude, ratio;
    warper_detail::longitudeAndLatitudeRatio(X, Y, Z, longitude, ratio);
    u = scale * longitude;
    // log(tan(latitude / 2 + pi / 4)), with pi / 4 written as a float. Latitude 45 degrees gives
    // log(2.414) = 0.881, so v = 88 with scale 100.
    v = scale * std::log(std::tan(std::asin(ratio) * 0.5f + 0.785398185f));
}

inline void MercatorProjector::mapBackward(float u, float v, float &x, float &y) const
{
    // atan(sinh(v)) is the inverse of that logarithm: sinh(0.881) is 1, giving back 45 degrees. It
    // is defined for large v too, where the latitude approaches a pole.
    const warper_detail::AngleRay ray = warper_detail::rayOfAngles(u / scale, std::atan(std::sinh(v / scale)));
    warper_detail::pixelOfRay(k_rinv, ray.across, ray.up, ray.depth, x, y);
}

inline void TransverseMercatorProjector::mapForward(float x, float y, float &u, float &v) const
{
    float X, Y, Z;
    warper_detail::rayOfPixel(r_kinv, x, y, X, Y, Z);
    float longitude, ratio;
    warper_detail::longitudeAndLatitudeRatio(X, Y, Z, longitude, ratio);
    const float latitude = std::asin(ratio);
    // The X component of the unit ray. The next line computes atanh(B) * scale from it, which
    // becomes infinite when B reaches 1 or -1.
    const float B = std::cos(latitude) * std::sin(longitude);
    u = std::log((B + 1.f) / (1.f - B)) * (0.5f * scale);
    // Both arguments share the divisor sqrt(X * X + Z * Z), so this equals the angle of (Y, Z)
    // about the X axis, covering the full turn.
    v = std::atan2(std::tan(latitude), std::cos(longitude)) * scale;
}

inline void TransverseMercatorProjector::mapBackward(float u, float v, float &x, float &y) const
{
    const float a = u / scale;
    const float b = v / scale;
    // cosh is at least 1, so the quotient stays within [-1, 1] and asin needs no clamp.
    const float latitude = std::asin(std::sin(b) / std::cosh(a));
    const float lambda = std::atan2(std::sinh(a), std::cos(b));
    const warper_detail::AngleRay ray = warper_detail::rayOfAngles(lambda, latitude);
    warper_detail::pixelOfRay(k_rinv, ray.across, ray.up, ray.depth, x, y);
}

namespace warper_detail {

// --- sampling ---------------------------------------------------------------------------

/// BORDER_REFLECT with period 2n: -1 -> 0, -2 -> 1, n -> n - 1.
inline int reflectIndex(double index, int n)
{
    // With a single row or column there is nothing to reflect.
    if (n < 2)
        return 0;
    const double period = 2.0 * n;
    // The index is a double, so positions far beyond the int range can be folded before the
    // conversion. fmod keeps the sign of the index, hence the correction that follows.
    double m = std::fmod(index, period);
    if (m < 0)
        m += period;
    // The second half of the period runs backwards. With n = 4 the period is 8: index 4 gives 7 -
    // 4 = 3, index 9 folds to 1 and stays 1, and -1 becomes 7 and then 0. The index must be a
    // whole number, as floor supplies it.
    return int(m < n ? m : period - 1 - m);
}

/// Bilinear sample of a 3-channel image at a finite position, borders reflected; any finite
/// position reads inside the image.
template <typename T>
inline cv::Vec<T, 3> sampleLinearReflect3C(const cv::Mat &src, float x, float y)
{
    // Double keeps x0 + 1 and the fraction x - x0 exact for ordinary positions and lets the bounds
    // test run before a conversion to int, which would be undefined for huge values.
    const double x0 = std::floor(double(x));
    const double y0 = std::floor(double(y));
    int column0, column1, row0, row1;
    // The fast path needs both neighbours inside, hence the + 1. Along the border one neighbour
    // can be outside, so the indices are then folded one by one.
    if (x0 >= 0 && y0 >= 0 && x0 + 1 < src.cols && y0 + 1 < src.rows) {
        column0 = int(x0);
        column1 = column0 + 1;
        row0 = int(y0);
        row1 = row0 + 1;
    } else {
        column0 = reflectIndex(x0, src.cols);
        column1 = reflectIndex(x0 + 1, src.cols);
        row0 = reflectIndex(y0, src.rows);
        row1 = reflectIndex(y0 + 1, src.rows);
    }
    // The weight of the right-hand neighbour, in [0, 1): x = 2.25 takes 0.75 of column 2 and 0.25
    // of column 3.
    const float fx = float(double(x) - x0);
    const float fy = float(double(y) - y0);
    const float gx = 1.f - fx;
    const float gy = 1.f - fy;
    // ptr<T> counts channel elements, not pixels, so columns are multiplied by 3.
    const T *p00 = src.ptr<T>(row0) + 3 * column0;
    const T *p01 = src.ptr<T>(row0) + 3 * column1;
    const T *p10 = src.ptr<T>(row1) + 3 * column0;
    const T *p11 = src.ptr<T>(row1) + 3 * column1;
    cv::Vec<T, 3> result;
    for (int c = 0; c < 3; ++c) {
        const float value = (float(p00[c]) * gx + float(p01[c]) * fx) * gy + (float(p10[c]) * gx + float(p11[c]) * fx) * fy;
        // Rounds and clamps for the integer types; float values pass through.
        result[c] = cv::saturate_cast<T>(value);
    }
    return result;
}

/// INTER_NEAREST as cv::remap rounds: [-0.5, n - 0.5), ties to even.
inline bool nearestIndex(float x, float y, int cols, int rows, int &ix, int &iy)
{
    // Written as a negated conjunction so that NaN is rejected. The upper bound is strict because
    // n - 0.5 could round up to n: with 4 columns, 3.5 rounds to 4.
    if (!(x >= -0.5f && y >= -0.5f && x < float(cols) + (-0.5f) && y < float(rows) + (-0.5f)))
        return false;
    // cvRound takes ties to the even neighbour: -0.5 and 0.5 give 0, 1.5 gives 2.
    ix = cvRound(x);
    iy = cvRound(y);
    // A second check on the integers, since float(cols) is inexact for very large sizes and the
    // float test could then let an index slip past the end.
    return ix >= 0 && ix < cols && iy >= 0 && iy < rows;
}

/// INTER_NEAREST_EXACT: [0, n - 1], halves round up.
inline bool nearestExactIndex(float x, float y, int cols, int rows, int &ix, int &iy)
{
    if (!(x >= 0.f && x <= float(cols - 1) && y >= 0.f && y <= float(rows - 1)))
        return false;
    // Unlike cvRound, 0.5 gives 1 and 2.5 gives 3. The range test above ends at n - 1, so
    // positions half a pixel outside are refused here though nearestIndex takes some of them.
    ix = int(std::floor(x + 0.5f));
    iy = int(std::floor(y + 0.5f));
    return ix >= 0 && ix < cols && iy >= 0 && iy < rows;
}

/// Runs over the rows of dst in parallel; position(column, row, x, y) gives the source
/// position of a pixel, write(pixel, x, y) fills it. Non-finite positions leave the pixel.
template <typename Pixel, class Position, class Write>
void forEachFinitePosition(cv::Mat &dst, const Position &position, const Write &write)
{
    // Each task writes its own rows and shares position and write with the others, so both must
    // leave shared state alone.
    cv::parallel_for_(cv::Range(0, dst.rows), [&](const cv::Range &rows) {
        for (int i = rows.start; i < rows.end; ++i) {
            Pixel *out = dst.ptr<Pixel>(i);
            for (int j = 0; j < dst.cols; ++j) {
                float x, y;
                position(j, i, x, y);
                // The samplers convert positions to int, which is undefined for NaN and infinity.
                // A skipped pixel keeps the zero from createZeroed.
                if (std::isfinite(x) && std::isfinite(y))
                    write(out[j], x, y);
            }
        }
    });
}

template <class P>
auto forwardPosition(const P &projector, const cv::Point &dst_tl)
{
    // A forward warp still asks where a panorama pixel comes from, hence mapBackward. Projector
    // and corner are captured by reference, so they must outlive the returned function.
    return [&projector, &dst_tl](int j, int i, float &x, float &y) {
        projector.mapBackward(float(dst_tl.x + j), float(dst_tl.y + i), x, y);
    };
}

template <class P>
auto backwardPosition(const P &projector, const cv::Point &src_tl)
{
    // mapForward gives absolute panorama coordinates; subtracting the corner turns them into
    // pixels of the panorama-space source. With u = -120.5 and src_tl.x = -300 the column is
    // 179.5. The captures are references here too.
    return [&projector, &src_tl](int j, int i, float &x, float &y) {
        float u, v;
        projector.mapForward(float(j), float(i), u, v);
        x = u - float(src_tl.x);
        y = v - float(src_tl.y);
    };
}

template <typename T>
auto colourWriter(const cv::Mat &src)
{
    // src is held by reference, so the writer must not outlive it.
    return [&src](cv::Vec<T, 3> &pixel, float x, float y) { pixel = sampleLinearReflect3C<T>(src, x, y); };
}

inline auto maskWriter(const cv::Mat &src, bool exact)
{
    // Positions outside leave the pixel alone; the zero border therefore depends on dst having
    // been cleared beforehand.
    return [&src, exact](uchar &pixel, float x, float y) {
        int ix, iy;
        const bool inside = exact ? nearestExactIndex(x, y, src.cols, src.rows, ix, iy)
                                  : nearestIndex(x, y, src.cols, src.rows, ix, iy);
        if (inside)
            pixel = src.at<uchar>(iy, ix);
    };
}

// --- direct kernels ---------------------------------------------------------------------

/// Fills a created and zeroed 3-channel dst whose pixel (0, 0) is the panorama pixel dst_tl.
template <class P, typename T>
void directWarpLinearReflect3C(const P &projector, const cv::Mat &src, const cv::Point &dst_tl, cv::Mat &dst)
{
    forEachFinitePosition<cv::Vec<T, 3>>(dst, forwardPosition(projector, dst_tl), colourWriter<T>(src));
}

/// Fills a created and zeroed 3-channel camera-frame dst from a panorama-space src whose
/// pixel (0, 0) is the panorama pixel src_tl.
template <class P, typename T>
void directWarpBackwardLinearReflect3C(const P &projector, const cv::Mat &src, const cv::Point &src_tl, cv::Mat &dst)
{
    forEachFinitePosition<cv::Vec<T, 3>>(dst, backwardPosition(projector, src_tl), colourWriter<T>(src));
}

/// The assertion error of a kernel entry, raised under the entry's name and this file's.
inline void requireKernelType(bool holds, const char *expression, const char *function)
{
    if (!holds)
        cv::error(cv::Error::StsAssert, expression, function, "processor/warpinline", __LINE__);
}

/// Chooses the row body of a kernel entry: colour(element) with a value of the colour element
/// type for bilinear sampling with reflected borders, else mask() for an 8-bit mask.
template <class Colour, class Mask>
void runKernelBody(const cv::Mat &src, int interp_mode, int border_mode, const char *function, const Colour &colour,
                   const Mask &mask)
{
    // The value passed to colour is a dummy: the callers' generic lambdas take its decltype as the
    // element type of the kernel. A new depth needs a branch here with the matching C++ type.
    if (interp_mode == cv::INTER_LINEAR && border_mode == cv::BORDER_REFLECT) {
        if (src.type() == CV_8UC3) {
            colour(uchar());
        } else if (src.type() == CV_16UC3) {
            colour(ushort());
        } else {
            requireKernelType(src.type() == CV_32FC3, "src.type() == CV_32FC3", function);
            colour(float());
        }
    } else {
        // Any combination other than bilinear with reflection lands here, and just the source type
        // is tested. The warper calls requireDirectWarp first to check the modes.
        requireKernelType(src.type() == CV_8UC1, "src.type() == CV_8UC1", function);
        mask();
    }
}

inline cv::Mat createZeroed(cv::Size size, int type, cv::OutputArray dst)
{
    // create may hand back an existing buffer with old pixels in it, and the kernels skip pixels,
    // so the clearing is required. The returned header shares its data with dst, so writes reach
    // the caller.
    dst.create(size, type);
    cv::Mat out = dst.getMat();
    out.setTo(cv::Scalar::all(0));
    return out;
}

/// Map-free forward warp onto the inclusive panorama rectangle [dst_tl, dst_br]; no size limit.
template <class P>
cv::Point directWarp(const P &projector, cv::InputArray _src, int interp_mode, int border_mode,
                     const cv::Point &dst_tl, const cv::Point &dst_br, cv::OutputArray _dst)
{
    const cv::Mat src = _src.getMat();
    CV_Assert(!src.empty());
    // Both corners are inclusive, hence + 1: -10 to 10 makes 21 columns.
    cv::Mat dst = createZeroed(cv::Size(dst_br.x - dst_tl.x + 1, dst_br.y - dst_tl.y + 1), src.type(), _dst);
    // Selects the rounding rule of the mask branch; the colour branch does not use it.
    const bool exact = interp_mode == cv::INTER_NEAREST_EXACT && border_mode == cv::BORDER_CONSTANT;
    runKernelBody(
        src, interp_mode, border_mode, "directWarp",
        [&](auto element) { directWarpLinearReflect3C<P, decltype(element)>(projector, src, dst_tl, dst); },
        [&] { forEachFinitePosition<uchar>(dst, forwardPosition(projector, dst_tl), maskWriter(src, exact)); });
    return dst_tl;
}

/// Map-free backward warp of a panorama-space src (pixel (0, 0) = src_tl) to a dst_size image.
template <class P>
void directWarpBackward(const P &projector, cv::InputArray _src, int interp_mode, int border_mode,
                        const cv::Point &src_tl, cv::Size dst_size, cv::OutputArray _dst)
{
    const cv::Mat src = _src.getMat();
    CV_Assert(!src.empty());
    // dst has the size of the camera image, while src_tl places the source within the panorama.
    cv::Mat dst = createZeroed(dst_size, src.type(), _dst);
    const bool exact = interp_mode == cv::INTER_NEAREST_EXACT;
    runKernelBody(
        src, interp_mode, border_mode, "directWarpBackward",
        [&](auto element) { directWarpBackwardLinearReflect3C<P, decltype(element)>(projector, src, src_tl, dst); },
        [&] { forEachFinitePosition<uchar>(dst, backwardPosition(projector, src_tl), maskWriter(src, exact)); });
}

/// Raises the assertion error of an unsupported direct warp under the caller's name.
void requireDirectWarp(int type, int interp_mode, int border_mode, const char *function);

// --- result rectangles ------------------------------------------------------------------

/// Float bounds of mapped samples; they start empty (smallest above largest).
struct RoiBounds
{
    float left = FLT_MAX;
    float right = -FLT_MAX;
    float top = FLT_MAX;
    float bottom = -FLT_MAX;

    /// A NaN coordinate leaves its bounds as they are.
    void include(float u, float v)
    {
        if (u < left)
            left = u;
        // A separate test, not an else: the first sample has to set both ends of an axis.
        if (u > right)
            right = u;
        if (v < top)
            top = v;
        if (v > bottom)
            bottom = v;
    }
};

inline bool acceptsNoNaN(const ProjectorBase &, float u, float v)
{
    // Infinities are let through; the later saturation and clamping deal with them. The unused
    // projector parameter keeps the signature interchangeable with withinExtent.
    return !std::isnan(u) && !std::isnan(v);
}

using SampleRule = bool (*)(const ProjectorBase &, float, float);

/// Samples the first and last row, then the first and last column.
template <class P>
RoiBounds walkBorder(const P &projector, cv::Size size, SampleRule accepts)
{
    // Much cheaper than the grid: 4000 x 3000 takes 14,000 mappings in place of 12 million. It is
    // enough as long as the extremes of the projection lie on the image border, which a pole
    // inside the image breaks; finishRoiWithPoles covers that case.
    RoiBounds bounds;
    const auto sample = [&](float x, float y) {
        float u, v;
        projector.mapForward(x, y, u, v);
        if (accepts(projector, u, v))
            bounds.include(u, v);
    };
    for (int x = 0; x < size.width; ++x) {
        sample(float(x), 0.f);
        sample(float(x), float(size.height - 1));
    }
    for (int y = 0; y < size.height; ++y) {
        sample(0.f, float(y));
        sample(float(size.width - 1), float(y));
    }
    return bounds;
}

template <class P>
RoiBounds walkGrid(const P &projector, cv::Size size, SampleRule accepts)
{
    // For projections whose extremes or limits of validity may lie inside the image. An empty size
    // or a rule that rejects all samples leaves the bounds empty, which finishRoi turns into a
    // one-pixel axis.
    RoiBounds bounds;
    for (int y = 0; y < size.height; ++y) {
        for (int x = 0; x < size.width; ++x) {
            float u, v;
            projector.mapForward(float(x), float(y), u, v);
            if (accepts(projector, u, v))
                bounds.include(u, v);
        }
    }
    return bounds;
}

template <class P>
RoiBounds walkCorners(const P &projector, cv::Size size)
{
    RoiBounds bounds;
    const float lastX = float(size.width - 1);
    const float lastY = float(size.height - 1);
    // A plane projection keeps straight edges straight while the depth stays positive across the
    // image, so the four corners then bound the whole outline.
    for (const cv::Point2f corner : {cv::Point2f(0.f, 0.f), cv::Point2f(lastX, 0.f), cv::Point2f(0.f, lastY),
                                     cv::Point2f(lastX, lastY)}) {
        float u, v;
        projector.mapForward(corner.x, corner.y, u, v);
        bounds.include(u, v);
    }
    return bounds;
}

/// Largest magnitude of a result-rectangle corner: br - tl + 1 and br + 1 of any two corners
/// still fit an int.
constexpr int kRoiCoordinateLimit = (INT_MAX - 1) / 2;

/// Float bound to int with saturation, so that huge and infinite extents stay ordered.
inline int saturatingInt(double value)
{
    // Negated so that NaN also takes this exit. Both range tests must precede the conversion,
    // since an out-of-range double to int is undefined. The conversion itself cuts towards zero,
    // so outward rounding has to happen before the call.
    if (!(value > -double(kRoiCoordinateLimit)))
        return -kRoiCoordinateLimit;
    if (value >= double(kRoiCoordinateLimit))
        return kRoiCoordinateLimit;
    return int(value);
}

void roundOutward(const RoiBounds &bounds, cv::Point &tl, cv::Point &br);

/// Rounds outward; an axis without any valid sample becomes one pixel wide, never br < tl.
void finishRoi(const RoiBounds &bounds, cv::Point &tl, cv::Point &br);

/// NaN stays NaN, infinities become the limits, everything else is clamped to them.
inline float clampToLimit(float value, float limit)
{
    // Tested first because std::max(-limit, NaN) returns -limit, which would turn an undefined
    // sample into a valid-looking edge.
    if (std::isnan(value))
        return value;
    return std::min(limit, std::max(-limit, value));
}

/// Homogeneous source pixel of a camera-frame ray through K; false when it has none.
bool pixelOfCameraRay(const float k[9], const float d[3], float &px, float &py);

/// Forward mapping of a camera-frame ray, clamped to the limits; true when both are numbers.
template <class P>
bool projectDirectionClamped(const P &projector, const float d[3], float limitX, float limitY, float &u, float &v)
{
    // A ray behind or nearly level with the camera plane has no usable pixel; the small threshold
    // avoids dividing by a tiny depth.
    if (!(d[2] > 1e-6f))
        return false;
    float px, py;
    if (!pixelOfCameraRay(projector.k, d, px, py))
        return false;
    float mappedU, mappedV;
    // Going through a pixel and mapForward applies the same formula to the pole as to image
    // pixels, so the two kinds of bounds can be combined.
    projector.mapForward(px, py, mappedU, mappedV);
    u = clampToLimit(mappedU, limitX);
    v = clampToLimit(mappedV, limitY);
    return !std::isnan(u) && !std::isnan(v);
}

/// Widens the bounds across the pole sign * axis when the camera sees it inside the image.
template <class P>
void includePoleInRoi(const P &projector, PoleAxis axis, cv::Size size, float maxX, float maxY, RoiBounds &bounds,
                      float sign)
{
    const float a0 = axis == PoleAxis::X ? sign : 0.f;
    const float a1 = axis == PoleAxis::Y ? sign : 0.f;
    const float *rinv = projector.rinv;
    float partial[3];
    float pole[3];
    for (int i = 0; i < 3; ++i) {
        // rinv takes the panorama-frame pole into the camera frame. For the Y axis this picks the
        // second column of rinv times sign, for the X axis the first.
        partial[i] = rinv[3 * i] * a0 + rinv[3 * i + 1] * a1;
        pole[i] = partial[i] + rinv[3 * i + 2] * 0.f;
    }
    if (!(pole[2] > 1e-6f))
        return;
    float px, py;
    if (!pixelOfCameraRay(projector.k, pole, px, py))
        return;
    // A pole outside the image needs no widening. The test is half-open, so px = size.width
    // already counts as outside.
    if (px < 0.f || px >= float(size.width) || py < 0.f || py >= float(size.height))
        return;
    // The pole itself maps to an ill-defined azimuth (and to NaN in Mercator); a ray beside it
    // confirms the side. 1e-3 rather than 1e-5: at 1e-5 the latitude sine of that ray still rounds
    // to exactly 1 in float, so Mercator's nadir never widened the rectangle.
    constexpr float nearPoleOffset = 1e-3f;
    // Adds a thousandth of the panorama's Z axis, the third column of rinv, tilting the ray about
    // 0.001 radian away from the pole.
    const float nearPole[3] = {rinv[2] * nearPoleOffset + partial[0], rinv[5] * nearPoleOffset + partial[1],
                               rinv[8] * nearPoleOffset + partial[2]};
    float u[2] = {}, v[2] = {};
    const bool ok[2] = {projectDirectionClamped(projector, pole, maxX, maxY, u[0], v[0]),
                        projectDirectionClamped(projector, nearPole, maxX, maxY, u[1], v[1])};
    // One usable ray is enough; with neither there is no position to widen to and the bounds stay
    // as walked.
    if (!ok[0] && !ok[1])
        return;
    // The coordinate that leads towards the pole: v when the poles are on Y, u when they are on X.
    const float *along = axis == PoleAxis::Y ? v : u;
    float lo = FLT_MAX, hi = -FLT_MAX;
    for (int i = 0; i < 2; ++i) {
        if (ok[i]) {
            lo = std::min(lo, along[i]);
            hi = std::max(hi, along[i]);
        }
    }
    if (axis == PoleAxis::Y) {
        // Around a visible pole the image covers all longitudes, so the width becomes the full
        // extent whatever the walk found. The height grows just as far as the pole: for a
        // spherical warper of scale 100 with +Y in view, u spans -314 to 314 and bottom reaches
        // about 314.
        bounds.left = -maxX;
        bounds.right = maxX;
        bounds.top = std::min(lo, bounds.top);
        bounds.bottom = std::max(hi, bounds.bottom);
    } else {
        // The same with the roles of the two coordinates exchanged.
        bounds.top = -maxY;
        bounds.bottom = maxY;
        bounds.left = std::min(lo, bounds.left);
        bounds.right = std::max(hi, bounds.right);
    }
}

/// Rounds the walked bounds, clamps them to the extents, widens them at both poles and rounds
/// again.
template <class P>
void finishRoiWithPoles(const P &projector, cv::Size size, PoleAxis axis, float maxX, float maxY,
                        const RoiBounds &walked, cv::Point &tl, cv::Point &br)
{
    // Turns infinite walked bounds into large but ordered integers, which the clamps below then
    // cut to the extents. The poles come after the clamp because they assign the full extent,
    // which may be fractional, and so a second rounding is needed at the end.
    roundOutward(walked, tl, br);
    RoiBounds bounds;
    bounds.left = clampToLimit(float(tl.x), maxX);
    bounds.right = clampToLimit(float(br.x), maxX);
    bounds.top = clampToLimit(float(tl.y), maxY);
    bounds.bottom = clampToLimit(float(br.y), maxY);
    // Each call does nothing unless its pole is in view. Their order does not matter: they assign
    // the same full extent and otherwise only widen.
    includePoleInRoi(projector, axis, size, maxX, maxY, bounds, 1.f);
    includePoleInRoi(projector, axis, size, maxX, maxY, bounds, -1.f);
    finishRoi(bounds, tl, br);
}

/// One map element per pixel of xmap: the source position that position gives.
template <class Position>
void fillMaps(const Position &position, cv::Mat &xmap, cv::Mat &ymap)
{
    // Both maps must already be CV_32F and of equal size. Non-finite positions are stored as they
    // come; there is no filter like the one in forEachFinitePosition.
    for (int row = 0; row < xmap.rows; ++row) {
        float *xs = xmap.ptr<float>(row);
        float *ys = ymap.ptr<float>(row);
        for (int column = 0; column < xmap.cols; ++column)
            position(column, row, xs[column], ys[column]);
    }
}

/// Largest side cv::remap accepts.
constexpr int kRemapSideLimit = 32766;

} // namespace warper_detail

// --- RotationWarperCore -------------------------------------------------------------------

template <class P>
RotationWarperCore<P>::RotationWarperCore(float scale, float extentX, float extentY)
{
    // The camera matrices remain zero here, so an operation that sets them, or warpDirection, must
    // run before mapping makes sense.
    projector_.scale = scale;
    projector_.extentX = extentX;
    projector_.extentY = extentY;
}

template <class P>
RotationWarperCore<P>::RotationWarperCore(const P &projector)
    : projector_(projector)
{
}

template <class P>
void RotationWarperCore<P>::setZeroTranslationCamera(cv::InputArray K, cv::InputArray R)
{
    // The explicit zero vector clears a translation left behind by an earlier call; PlaneProjector
    // would otherwise keep applying it.
    projector_.setCameraParams(K, R, cv::Mat::zeros(3, 1, CV_32F));
}

template <class P>
cv::Point2f RotationWarperCore<P>::warpPointForCurrentCamera(const cv::Point2f &pt) const
{
    cv::Point2f result;
    projector_.mapForward(pt.x, pt.y, result.x, result.y);
    return result;
}

template <class P>
cv::Point2f RotationWarperCore<P>::warpPointBackwardForCurrentCamera(const cv::Point2f &pt) const
{
    cv::Point2f result;
    projector_.mapBackward(pt.x, pt.y, result.x, result.y);
    return result;
}

template <class P>
cv::Point2f RotationWarperCore<P>::warpPoint(const cv::Point2f &pt, cv::InputArray K, cv::InputArray R)
{
    setZeroTranslationCamera(K, R);
    return warpPointForCurrentCamera(pt);
}

template <class P>
cv::Point2f RotationWarperCore<P>::warpDirection(const cv::Point3f &direction)
{
    // Just the third column is filled, so rayOfPixel returns the direction itself at pixel (0, 0).
    // That lets the projector's own mapForward serve directions without a second set of formulas.
    const float ray[9] = {0.f, 0.f, direction.x, 0.f, 0.f, direction.y, 0.f, 0.f, direction.z};
    // Overwrites part of the camera and does not restore it: detectResultRoi called straight
    // afterwards would see the same ray for all pixels. The operations that take K and R set the
    // camera again first.
    std::copy(ray, ray + 9, projector_.r_kinv);
    std::fill(projector_.t, projector_.t + 3, 0.f);
    return warpPointForCurrentCamera(cv::Point2f(0.f, 0.f));
}

template <class P>
cv::Point2f RotationWarperCore<P>::warpPointBackward(const cv::Point2f &pt, cv::InputArray K, cv::InputArray R)
{
    setZeroTranslationCamera(K, R);
    return warpPointBackwardForCurrentCamera(pt);
}

template <class P>
cv::Rect RotationWarperCore<P>::buildMapsForCurrentCamera(cv::Size src_size, cv::OutputArray xmap,
                                                          cv::OutputArray ymap)
{
    cv::Point tl, br;
    // A virtual call, so the warper's own rectangle rule applies. It reads the stored camera,
    // which must be set by now.
    detectResultRoi(src_size, tl, br);
    xmap.create(br.y - tl.y + 1, br.x - tl.x + 1, CV_32F);
    ymap.create(br.y - tl.y + 1, br.x - tl.x + 1, CV_32F);
    cv::Mat xs = xmap.getMat();
    cv::Mat ys = ymap.getMat();
    warper_detail::fillMaps(warper_detail::forwardPosition(projector_, tl), xs, ys);
    // Width and height are br - tl, one less than the maps: corners -10 and 10 give 21 map columns
    // and a width of 20. Do not size buffers from this rectangle; roiForCurrentCamera adds the
    // missing one.
    return cv::Rect(tl.x, tl.y, br.x - tl.x, br.y - tl.y);
}

template <class P>
cv::Rect RotationWarperCore<P>::buildMaps(cv::Size src_size, cv::InputArray K, cv::InputArray R, cv::OutputArray xmap,
                                          cv::OutputArray ymap)
{
    setZeroTranslationCamera(K, R);
    return buildMapsForCurrentCamera(src_size, xmap, ymap);
}

template <class P>
cv::Point RotationWarperCore<P>::warpForCurrentCamera(cv::InputArray src, int interp_mode, int border_mode,
                                                      cv::OutputArray dst, const MapBuilder &buildMapsAgain)
{
    using warper_detail::kRemapSideLimit;
    CV_Assert(!src.empty());
    const cv::Size srcSize = src.size();
    cv::Point tl, br;
    detectResultRoi(srcSize, tl, br);
    // Decided before allocating maps, as their size could be enormous. The output is br.x - tl.x +
    // 1 wide, so the comparison with limit - 1 admits exactly 32766 columns: 0 to 32765 uses
    // remap, 0 to 32766 goes direct.
    const bool direct = srcSize.width > kRemapSideLimit || srcSize.height > kRemapSideLimit
        || br.x - tl.x > kRemapSideLimit - 1 || br.y - tl.y > kRemapSideLimit - 1;
    if (direct) {
        // The direct kernels serve few combinations, so a type or mode that works for small images
        // can raise an error for large ones.
        warper_detail::requireDirectWarp(src.type(), interp_mode, border_mode, "warp");
        return warper_detail::directWarp(projector_, src, interp_mode, border_mode, tl, br, dst);
    }
    cv::Mat xmap, ymap;
    // The callback repeats camera and rectangle set-up through the caller's own buildMaps. The
    // returned corner is taken from that result, so it belongs to the maps actually used.
    const cv::Rect roi = buildMapsAgain(xmap, ymap);
    cv::remap(src, dst, xmap, ymap, interp_mode, border_mode);
    return roi.tl();
}

template <class P>
cv::Point RotationWarperCore<P>::warp(cv::InputArray src, cv::InputArray K, cv::InputArray R, int interp_mode,
                                      int border_mode, cv::OutputArray dst)
{
    // Must come first: warpForCurrentCamera looks up the rectangle before it calls the map
    // builder.
    setZeroTranslationCamera(K, R);
    return warpForCurrentCamera(src, interp_mode, border_mode, dst, [&](cv::OutputArray xmap, cv::OutputArray ymap) {
        // A virtual call, so a derived class that overrides buildMaps also changes what warp
        // produces.
        return buildMaps(src.size(), K, R, xmap, ymap);
    });
}

template <class P>
void RotationWarperCore<P>::warpBackward(cv::InputArray src, cv::InputArray K, cv::InputArray R, int interp_mode,
                                         int border_mode, cv::Size dst_size, cv::OutputArray dst)
{
    using warper_detail::kRemapSideLimit;
    CV_Assert(!src.empty());
    setZeroTranslationCamera(K, R);
    cv::Point tl, br;
    // dst_size is the camera image here, so this finds the rectangle that image would occupy. tl
    // then says which panorama pixel src(0, 0) stands for; a different camera or size than the one
    // src was made with would shift the result.
    detectResultRoi(dst_size, tl, br);
    const cv::Size srcSize = src.size();
    // The source is the panorama side and the destination the camera side, and cv::remap limits
    // both. Their sizes are plain side lengths, so no - 1 is needed as in warpForCurrentCamera.
    const bool direct = srcSize.width > kRemapSideLimit || srcSize.height > kRemapSideLimit
        || dst_size.width > kRemapSideLimit || dst_size.height > kRemapSideLimit;
    if (direct) {
        warper_detail::requireDirectWarp(src.type(), interp_mode, border_mode, "warpBackward");
        warper_detail::directWarpBackward(projector_, src, interp_mode, border_mode, tl, dst_size, dst);
        return;
    }
    cv::Mat xmap(dst_size, CV_32F), ymap(dst_size, CV_32F);
    // One position per camera pixel, relative to tl; the maps have exactly dst_size.
    warper_detail::fillMaps(warper_detail::backwardPosition(projector_, tl), xmap, ymap);
    cv::remap(src, dst, xmap, ymap, interp_mode, border_mode);
}

template <class P>
cv::Rect RotationWarperCore<P>::roiForCurrentCamera(cv::Size src_size)
{
    cv::Point tl, br;
    detectResultRoi(src_size, tl, br);
    // cv::Rect excludes its second corner while br is inclusive, hence + 1. Width and height
    // therefore equal those of warp()'s output.
    return cv::Rect(tl, cv::Point(br.x + 1, br.y + 1));
}

template <class P>
cv::Rect RotationWarperCore<P>::warpRoi(cv::Size src_size, cv::InputArray K, cv::InputArray R)
{
    setZeroTranslationCamera(K, R);
    return roiForCurrentCamera(src_size);
}

template <class P>
float RotationWarperCore<P>::maxExtentX() const
{
    // Multiplied in double and rounded once: scale 100 with extentX 0.65 gives about 204.2.
    return float(double(projector_.scale) * (double(projector_.extentX) * CV_PI));
}

template <class P>
float RotationWarperCore<P>::maxExtentY() const
{
    return float(double(projector_.scale) * (double(projector_.extentY) * CV_PI));
}

template <class P>
void RotationWarperCore<P>::detectResultRoi(cv::Size src_size, cv::Point &tl, cv::Point &br)
{
    warper_detail::finishRoi(warper_detail::walkGrid(projector_, src_size, warper_detail::acceptsNoNaN), tl, br);
}

template <class P>
void RotationWarperCore<P>::detectBorderRoiWithPoles(cv::Size src_size, warper_detail::PoleAxis axis, cv::Point &tl,
                                                     cv::Point &br)
{
    using namespace warper_detail;
    // The border rule rejects NaN alone, so infinite samples take part and are cut to the extents
    // afterwards.
    finishRoiWithPoles(projector_, src_size, axis, maxExtentX(), maxExtentY(),
                       walkBorder(projector_, src_size, acceptsNoNaN), tl, br);
}

template <class P>
void RotationWarperCore<P>::detectGridRoiWithPoles(cv::Size src_size, warper_detail::PoleAxis axis, cv::Point &tl,
                                                   cv::Point &br)
{
    using namespace warper_detail;
    // The stricter withinExtent rule drops samples beyond the extent instead of clamping them. The
    // accepted region may then end inside the image, where a border walk would miss its edge, so
    // the whole grid is visited.
    finishRoiWithPoles(projector_, src_size, axis, maxExtentX(), maxExtentY(),
                       walkGrid(projector_, src_size, withinExtent), tl, br);
}
