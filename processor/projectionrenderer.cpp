/*
 * Resamples an equirectangular master backwards: for each output pixel it finds the direction
 * shown there, turns that into a master position and lets cv::remap fetch the value. render sizes
 * the output through outputRoi and projectionBounds, lowers the scale when a size limit asks for
 * it, has buildProjectionMaps fill the maps from targetRay, and samples image and mask with them
 * in remapMaster. A spherical target is cloned instead. renderCamera is a separate path with its
 * own axes, lens and strip-wise maps, and it throws where render returns false. No results are
 * kept between calls.
 */
#include "projectionrenderer.h"
#include "postprocessor.h"

#include <QSettings>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <climits>
#include <cmath>

namespace {

constexpr double kPi = 3.14159265358979323846;
// The largest output or master side that cv::remap serves.
constexpr int kMaxRemapSide = 32766;
// Scale of the stereographic output.
constexpr double kStereographicScale = 0.9;
// Rows of the camera view's map, reused strip after strip.
constexpr int kCameraStripRows = 128;
constexpr int kDefaultMax3DViewResolution = 8000;
// Also the outcome for a setting that is not a number, since QVariant::toInt then gives 0 and the
// clamp lifts it to this value.
constexpr int kMinMax3DViewResolution = 1000;
// Stays below kMaxRemapSide, so each side of a camera view remains within what cv::remap serves.
constexpr int kMaxMax3DViewResolution = 32000;

/// The parameter a of the compressed rectilinear and Panini targets.
double compressionParameter(int warpType)
{
    // Must agree with the first argument that createWarperCreator passes for the same type: the
    // extents come from the warper, the rays from this value. The default serves the A15B1 forms.
    switch (warpType) {
    case PanoramaProcessor::COMPRESSED_PLANE_A1B1_WARP:
        return 1.0;
    case PanoramaProcessor::COMPRESSED_PLANE_A2B1_WARP:
    case PanoramaProcessor::COMPRESSED_PLANE_PORTRAIT_A2B1_WARP:
    case PanoramaProcessor::PANINI_A2B1_WARP:
    case PanoramaProcessor::PANINI_PORTRAIT_A2B1_WARP:
        return 2.0;
    default:
        return 1.5;
    }
}

/// Panini latitude of a pixel whose longitude is alpha.
double paniniLatitude(double alpha, double q, double a)
{
    // Near alpha = 0 the quotient sin(alpha) / (a * tan(alpha / a)) becomes 0/0 although its limit
    // is 1, so the limit, atan(q), is used there.
    return std::abs(alpha) > 1e-7 ? std::atan(std::sin(alpha) * q / (a * std::tan(alpha / a))) : std::atan(q);
}

/// The ray of a longitude and latitude as (across, up, depth).
cv::Vec3d rayOfAngles(double longitude, double latitude)
{
    // Of unit length for any pair of angles; (0, 0) gives (0, 0, 1), the middle of the master's
    // longitudes.
    return {std::cos(latitude) * std::sin(longitude), std::sin(latitude), std::cos(latitude) * std::cos(longitude)};
}

/// The ray with its first two axes exchanged, as the portrait forms have it.
cv::Vec3d exchangeAcrossAndUp(const cv::Vec3d &ray)
{
    return {ray[1], ray[0], ray[2]};
}

/// Longitude of a compressed rectilinear or Panini target pixel at horizontal position p.
double compressedLongitude(int warpType, double p)
{
    const double a = compressionParameter(warpType);
    // Inverts p = a * tan(alpha / a). With a = 2, p = 2 gives 2 * atan(1), or 90 degrees, where a
    // plain rectilinear image (a = 1) would show 63. The longitude stays within a * 90 degrees
    // either side.
    return a * std::atan(p / a);
}

/// The landscape compressed rectilinear ray of (p, q); the portrait form is that of (-p, q)
/// with the axes exchanged.
cv::Vec3d compressedRectilinearRay(int warpType, double p, double q)
{
    const double alpha = compressedLongitude(warpType, p);
    // Undoes q = tan(latitude) / cos(alpha), the vertical stretch a flat image has away from its
    // centre column.
    return rayOfAngles(alpha, std::atan(q * std::cos(alpha)));
}

/// The landscape Panini ray of (p, q); the portrait form is that of (-p, q) with the axes
/// exchanged.
cv::Vec3d paniniRay(int warpType, double p, double q)
{
    const double alpha = compressedLongitude(warpType, p);
    return rayOfAngles(alpha, paniniLatitude(alpha, q, compressionParameter(warpType)));
}

/// The direction that output pixel (xo, yo) of the target projection at scale h shows; false
/// where the pixel shows no direction.
bool targetRay(int warpType, float xo, float yo, float h, cv::Point3f &ray)
{
    // p and q are the pixel position in radians-like units, free of the scale. In the resulting
    // ray, z points to longitude 0 and y grows towards larger master rows, so y = -1 on a unit ray
    // is the master's top edge. The ray need not be of unit length; buildProjectionMaps normalises
    // it.
    const double p = double(xo / h);
    const double q = double(yo / h);
    double x = 0.0, y = 0.0, z = 0.0;
    const auto take = [&](const cv::Vec3d &direction) {
        x = direction[0];
        y = direction[1];
        z = direction[2];
    };
    switch (warpType) {
    case PanoramaProcessor::PLANE_WARP:
    case PanoramaProcessor::AFFINE_WARP:
        x = p;
        y = q;
        z = 1.0;
        break;
    case PanoramaProcessor::CYLINDRICAL_WARP:
        x = std::sin(p);
        y = q;
        z = std::cos(p);
        break;
    case PanoramaProcessor::CYLINDRICAL_PORTRAIT_WARP:
        x = p;
        y = std::sin(q);
        z = std::cos(q);
        break;
    case PanoramaProcessor::SPHERICAL_PORTRAIT_WARP:
        // The output's x runs from 0 to pi here, as projectionBounds has it, so subtracting pi/2
        // turns it into a latitude between -90 and 90 degrees.
        take(exchangeAcrossAndUp(rayOfAngles(q, p - kPi / 2)));
        break;
    case PanoramaProcessor::FISHEYE_WARP: {
        const double pd = double(xo) / double(h);
        const double qd = double(yo) / double(h);
        // The distance from the centre is the angle from the master's top edge: r = 0 gives y =
        // -1, r = pi/2 the horizon and r = pi the bottom edge. The corners of the square output
        // lie beyond pi and show nothing.
        const double r = std::hypot(pd, qd);
        if (r > kPi)
            return false;
        // sin(r) / r tends to 1 at the centre, where the division itself would be 0/0.
        const double c = r == 0.0 ? 1.0 : std::sin(r) / r;
        x = qd * c;
        y = -std::cos(r);
        z = pd * c;
        break;
    }
    case PanoramaProcessor::STEREOGRAPHIC_WARP: {
        const double theta = std::atan2(q, p);
        const double r = std::sqrt(p * p + q * q);
        // The centre shows the master's bottom edge and the horizon is a circle: at r = 0.9, alpha
        // is 2 * atan(1) = pi/2, so y = cos(pi/2) = 0. Larger radii approach the top edge without
        // reaching it. For r near 0, alpha is set to its limit, pi.
        const double alpha = r > 1e-7 ? 2.0 * std::atan(kStereographicScale / r) : kPi;
        x = std::sin(kPi - alpha) * std::sin(theta);
        y = std::cos(kPi - alpha);
        z = std::sin(kPi - alpha) * std::cos(theta);
        break;
    }
    case PanoramaProcessor::COMPRESSED_PLANE_A1B1_WARP:
    case PanoramaProcessor::COMPRESSED_PLANE_A2B1_WARP:
    case PanoramaProcessor::COMPRESSED_PLANE_A15B1_WARP:
        take(compressedRectilinearRay(warpType, p, q));
        break;
    case PanoramaProcessor::COMPRESSED_PLANE_PORTRAIT_A2B1_WARP:
    case PanoramaProcessor::COMPRESSED_PLANE_PORTRAIT_A15B1_WARP:
        // p is negated before the axes are exchanged; the two steps belong together, since
        // dropping the sign would mirror the portrait image.
        take(exchangeAcrossAndUp(compressedRectilinearRay(warpType, -p, q)));
        break;
    case PanoramaProcessor::PANINI_A2B1_WARP:
    case PanoramaProcessor::PANINI_A15B1_WARP:
        take(paniniRay(warpType, p, q));
        break;
    case PanoramaProcessor::PANINI_PORTRAIT_A2B1_WARP:
    case PanoramaProcessor::PANINI_PORTRAIT_A15B1_WARP:
        take(exchangeAcrossAndUp(paniniRay(warpType, -p, q)));
        break;
    case PanoramaProcessor::MERCATOR_WARP:
        // The inverse Mercator latitude: q = 0 is the horizon, and a growing q nears 90 degrees
        // but never passes it.
        take(rayOfAngles(p, std::atan(std::sinh(q))));
        break;
    case PanoramaProcessor::TRANSVERSE_MERCATOR_WARP: {
        // The clamp keeps rounding from pushing the argument out of the domain of asin, which
        // would give NaN.
        const double w = std::clamp(std::sin(q) / std::cosh(p), -1.0, 1.0);
        take(rayOfAngles(std::atan2(std::sinh(p), std::cos(q)), std::asin(w)));
        break;
    }
    default: // the spherical target has no ray of its own: render copies the master
        return false;
    }
    ray = cv::Point3f(float(x), float(y), float(z));
    return true;
}

/// Adds or subtracts whole periods until u lies in [left, right). The count is computed at once,
/// so that a period far below the spacing of floats near u cannot stall the loop.
float wrapInto(float u, float left, float right, float period)
{
    // With the range -500 .. 500 and period 1000, u = 1700 gives floor(1200 / 1000) + 1 = 2
    // periods and lands on -300. The short loops afterwards make up for float rounding and are
    // capped, so the result can still miss the range when the period vanishes beside u;
    // buildProjectionMaps checks it again.
    if (u < left) {
        const double periods = std::ceil((double(left) - u) / period);
        u = periods > 1.0 ? float(u + periods * period) : u + period;
        for (int k = 0; k < 2 && u < left; ++k)
            u += period;
    }
    if (u >= right) {
        // The + 1 keeps the right end exclusive: u equal to right moves back a whole period, to
        // left.
        const double periods = std::floor((double(u) - right) / period) + 1.0;
        u = periods > 1.0 ? float(u - periods * period) : u - period;
        for (int k = 0; k < 2 && u >= right; ++k)
            u -= period;
    }
    return u;
}

/// floor/ceil of a bound as an int; false when it does not fit.
bool toIntBound(double value, int &bound)
{
    // Written as a negated test so that NaN, which fails both comparisons, is refused too;
    // converting such a value to int would be undefined behaviour.
    if (!(value >= double(INT_MIN) && value <= double(INT_MAX)))
        return false;
    bound = int(value);
    return true;
}

} // namespace

std::shared_ptr<WarperCreator> ProjectionRenderer::createWarperCreator(PanoramaProcessor::WarpType type)
{
    // There is no default label, so a compiler can warn when a new enumerator is left out; values
    // outside the enumeration leave the switch and give an empty pointer. projectionBounds relies
    // on a non-empty one for each type it lets through.
    switch (type) {
    case PanoramaProcessor::PLANE_WARP:
        return std::make_shared<PlaneWarperCreator>();
    case PanoramaProcessor::AFFINE_WARP:
        return std::make_shared<AffineWarperCreator>();
    case PanoramaProcessor::CYLINDRICAL_WARP:
        return std::make_shared<CylindricalWarperCreator>();
    case PanoramaProcessor::CYLINDRICAL_PORTRAIT_WARP:
        return std::make_shared<CylindricalPortraitWarperCreator>();
    case PanoramaProcessor::SPHERICAL_WARP:
        return std::make_shared<SphericalWarperCreator>();
    case PanoramaProcessor::SPHERICAL_PORTRAIT_WARP:
        return std::make_shared<SphericalPortraitWarperCreator>();
    case PanoramaProcessor::FISHEYE_WARP:
        return std::make_shared<FisheyeWarperCreator>();
    case PanoramaProcessor::STEREOGRAPHIC_WARP:
        return std::make_shared<StereographicWarperCreator>();
    case PanoramaProcessor::COMPRESSED_PLANE_A1B1_WARP:
        return std::make_shared<CompressedRectilinearWarperCreator>(1.0f, 1.0f);
    case PanoramaProcessor::COMPRESSED_PLANE_A2B1_WARP:
        return std::make_shared<CompressedRectilinearWarperCreator>(2.0f, 1.0f);
    case PanoramaProcessor::COMPRESSED_PLANE_A15B1_WARP:
        return std::make_shared<CompressedRectilinearWarperCreator>(1.5f, 1.0f);
    case PanoramaProcessor::COMPRESSED_PLANE_PORTRAIT_A2B1_WARP:
        return std::make_shared<CompressedRectilinearPortraitWarperCreator>(2.0f, 1.0f);
    case PanoramaProcessor::COMPRESSED_PLANE_PORTRAIT_A15B1_WARP:
        return std::make_shared<CompressedRectilinearPortraitWarperCreator>(1.5f, 1.0f);
    case PanoramaProcessor::PANINI_A2B1_WARP:
        return std::make_shared<PaniniWarperCreator>(2.0f, 1.0f);
    case PanoramaProcessor::PANINI_A15B1_WARP:
        return std::make_shared<PaniniWarperCreator>(1.5f, 1.0f);
    case PanoramaProcessor::PANINI_PORTRAIT_A2B1_WARP:
        return std::make_shared<PaniniPortraitWarperCreator>(2.0f, 1.0f);
    case PanoramaProcessor::PANINI_PORTRAIT_A15B1_WARP:
        return std::make_shared<PaniniPortraitWarperCreator>(1.5f, 1.0f);
    case PanoramaProcessor::MERCATOR_WARP:
        return std::make_shared<MercatorWarperCreator>();
    case PanoramaProcessor::TRANSVERSE_MERCATOR_WARP:
        return std::make_shared<TransverseMercatorWarperCreator>();
    case PanoramaProcessor::AUTO_WARP:
        break;
    }
    return {};
}

cv::Rect2d ProjectionRenderer::projectionBounds(int warpType, double scale)
{
    // The negated comparison also turns NaN away.
    if (!(scale > 0.0) || !std::isfinite(scale))
        return {};
    const double s = scale;
    switch (warpType) {
    case PanoramaProcessor::PLANE_WARP:
    case PanoramaProcessor::AFFINE_WARP:
        // Planes have no natural edge, so a fixed 4:3 window is taken: 45 degrees to each side and
        // atan(0.75), about 37 degrees, up and down. Scale 1000 gives 2000 x 1500.
        return {-s, -0.75 * s, 2.0 * s, 1.5 * s};
    case PanoramaProcessor::SPHERICAL_PORTRAIT_WARP:
        return {0.0, -kPi * s, kPi * s, 2.0 * kPi * s};
    case PanoramaProcessor::FISHEYE_WARP:
        return {-kPi * s, -kPi * s, 2.0 * kPi * s, 2.0 * kPi * s};
    case PanoramaProcessor::SPHERICAL_WARP:
        // Empty because render copies a spherical target before it asks for bounds.
        return {};
    default:
        break;
    }
    // Needed before the cast and the call to create: AUTO_WARP and unknown values have no creator,
    // and the pointer is used unchecked below.
    if (warpType < 0 || warpType > PanoramaProcessor::TRANSVERSE_MERCATOR_WARP)
        return {};
    const std::shared_ptr<WarperCreator> creator =
        createWarperCreator(static_cast<PanoramaProcessor::WarpType>(warpType));
    const std::shared_ptr<RotationWarper> warper = creator->create(float(scale));
    const double mx = warper->maxExtentX();
    const double my = warper->maxExtentY();
    // Checked after the scale has been narrowed to float, which may have made it zero or infinite.
    // The extents are half-sizes, so the rectangle is centred on the origin.
    if (!(std::isfinite(mx) && mx > 0.0 && std::isfinite(my) && my > 0.0))
        return {};
    return {-mx, -my, 2.0 * mx, 2.0 * my};
}

cv::Rect ProjectionRenderer::outputRoi(int warpType, double scale)
{
    const cv::Rect2d bounds = projectionBounds(warpType, scale);
    if (!(bounds.width > 0.0 && bounds.height > 0.0))
        return {};
    // Edges are rounded outwards one by one, rather than the size, so no part of the extent is
    // cut: a plane at scale 10.3 spans -10.3 .. 10.3 and becomes -11 .. 11, 22 pixels wide.
    int left = 0, top = 0, right = 0, bottom = 0;
    if (!toIntBound(std::floor(bounds.x), left) || !toIntBound(std::floor(bounds.y), top)
        || !toIntBound(std::ceil(bounds.x + bounds.width), right)
        || !toIntBound(std::ceil(bounds.y + bounds.height), bottom))
        return {};
    // The difference of two valid ints can exceed int, hence the wider type and the check that
    // follows.
    const long long width = std::llabs((long long)right - left);
    const long long height = std::llabs((long long)bottom - top);
    if (width > INT_MAX || height > INT_MAX)
        return {};
    return {std::min(left, right), std::min(top, bottom), int(width), int(height)};
}

bool ProjectionRenderer::buildProjectionMaps(const Request &request, cv::Size size, cv::Point topLeft,
                                             double outScale, cv::Mat &xmap, cv::Mat &ymap)
{
    if (size.width <= 0 || size.height <= 0 || request.roi.width <= 0 || request.roi.height <= 0
        || !(outScale > 0.0) || !(request.scale > 0.0))
        return false;
    xmap.create(size, CV_32F);
    ymap.create(size, CV_32F);

    const float e = float(request.scale);
    const float h = float(outScale);
    const float left = float(request.roi.x);
    const float top = float(request.roi.y);
    const float right = float(request.roi.x + request.roi.width);
    const float bottom = float(request.roi.y + request.roi.height);
    const float period = float(request.roi.width);
    const int warpType = request.warpType;
    if (!(h > 0.f)) { // the output scale underflows float: no pixel shows a direction
        xmap.setTo(-1.f);
        ymap.setTo(-1.f);
        return true;
    }

    // Each call writes only its own rows of the two maps and reads shared values, so the ranges
    // can run at the same time.
    const auto fillRows = [&](const cv::Range &rows) {
        for (int i = rows.start; i < rows.end; ++i) {
            float *xs = xmap.ptr<float>(i);
            float *ys = ymap.ptr<float>(i);
            for (int j = 0; j < size.width; ++j) {
                // Set first, so that each continue below leaves the pixel marked as showing
                // nothing.
                xs[j] = -1.f;
                ys[j] = -1.f;
                cv::Point3f ray;
                if (!targetRay(warpType, float(topLeft.x + j), float(topLeft.y + i), h, ray))
                    continue;
                const double norm2 = (double(ray.x) * ray.x + double(ray.y) * ray.y) + double(ray.z) * ray.z;
                const double norm = std::sqrt(norm2);
                // A zero vector has no direction, and components that overflowed float or are NaN
                // make the norm non-finite.
                if (norm2 == 0.0 || !std::isfinite(norm))
                    continue;
                const float c = float(std::clamp(double(ray.y) / norm, -1.0, 1.0));
                const float u = wrapInto(std::atan2(ray.x, ray.z) * e, left, right, period);
                // Measures the angle from the master's top edge. At 100 pixels per radian the ray
                // (0, 0, 1) gives u = 0 and v = 157.08; with a roi starting at (-314, 0) it reads
                // master position (314, 157.08).
                const float v = (3.1415927f - std::acos(c)) * e;
                // Only longitude is periodic; a row outside the master is dropped, and so is a
                // column that wrapInto could not bring into range.
                if (u < left || u >= right || v < top || v >= bottom)
                    continue;
                xs[j] = u - left;
                ys[j] = v - top;
            }
        }
    };
    // One stripe keeps the whole loop on the calling thread; a negative count leaves the split to
    // OpenCV.
    cv::parallel_for_(cv::Range(0, size.height), fillRows, request.parallel ? -1.0 : 1.0);
    return true;
}

namespace {

void remapMaster(const ProjectionRenderer::Request &request, cv::Mat &xmap, cv::Mat &ymap,
                 ProjectionRenderer::Result &result)
{
    // Allows for the rounding of the width: at scale 100 a circle is 628.32 pixels, so 628 and 629
    // count as complete and 627 does not.
    const bool fullCircle = std::abs(request.roi.width - 2.0 * kPi * request.scale) < 1.0;
    if (!fullCircle) {
        cv::remap(request.image, result.image, xmap, ymap, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar());
        // Nearest sampling keeps the mask's values unblended. In this branch the (-1, -1) marks
        // fall on the constant border and come out as 0.
        cv::remap(request.mask, result.mask, xmap, ymap, cv::INTER_NEAREST, cv::BORDER_CONSTANT, cv::Scalar());
        return;
    }
    // The last column of a full circle meets the first: sampling across the seam wraps instead of
    // fading into the border (nearest sampling of the mask would leave a gap column). Rows are
    // held inside so that the poles do not wrap, and pixels without a direction stay 0.
    cv::Mat noDirection = xmap < 0.f;
    // Positions may lie up to a pixel past the last row: with 100 rows, 99.6 would blend row 99
    // with row 0 under BORDER_WRAP, so it becomes 99. The (-1, -1) marks are unchanged by this.
    cv::min(ymap, float(request.image.rows - 1), ymap);
    cv::remap(request.image, result.image, xmap, ymap, cv::INTER_LINEAR, cv::BORDER_WRAP);
    cv::remap(request.mask, result.mask, xmap, ymap, cv::INTER_NEAREST, cv::BORDER_WRAP);
    // Wrapping turns (-1, -1) into the last column and row, so these pixels hold real colours
    // until they are cleared.
    result.image.setTo(cv::Scalar::all(0), noDirection);
    result.mask.setTo(cv::Scalar::all(0), noDirection);
}

} // namespace

bool ProjectionRenderer::render(const Request &request, Result &result)
{
    // Reset before any check, so a failed request cannot leave an earlier picture behind.
    result = Result();
    if (request.image.empty() || request.mask.empty() || request.roi.width <= 0 || request.roi.height <= 0
        || !(request.scale > 0.0))
        return false;

    if (request.warpType == PanoramaProcessor::SPHERICAL_WARP) {
        // Cloned so that the result has pixels of its own. maxSize plays no part on this path.
        result.image = request.image.clone();
        result.mask = request.mask.clone();
        result.roi = request.roi;
        return true;
    }

    double outScale = request.scale;
    cv::Rect output = outputRoi(request.warpType, outScale);
    if (output.width < 1 || output.height < 1)
        return false;
    const int longerSide = std::max(output.width, output.height);
    // The scale is lowered and the rectangle computed afresh, so maps and roi agree on one scale.
    // A plane of 2000 x 1500 at scale 1000 with maxSize 1000 is rendered at scale 500 as 1000 x
    // 750.
    if (request.maxSize >= 1 && longerSide > request.maxSize) {
        outScale = request.scale * (double(request.maxSize) / longerSide);
        output = outputRoi(request.warpType, outScale);
    }
    if (output.width < 1 || output.height < 1 || output.width > kMaxRemapSide || output.height > kMaxRemapSide
        || request.image.cols > kMaxRemapSide || request.image.rows > kMaxRemapSide)
        return false;

    cv::Mat xmap, ymap;
    // output.tl() ties the first map element to the projection's own coordinates, whose origin
    // usually lies inside the output.
    if (!buildProjectionMaps(request, output.size(), output.tl(), outScale, xmap, ymap))
        return false;
    remapMaster(request, xmap, ymap, result);
    result.roi = output;
    return true;
}

namespace {

[[noreturn]] void rejectCameraRequest(const char *message)
{
    // cv::error throws, so the checks in renderCamera need no return after calling this.
    cv::error(cv::Error::StsBadArg, message, "renderCamera", __FILE__, __LINE__);
}

bool isPositiveFinite(double value)
{
    return std::isfinite(value) && value > 0.0;
}

bool hasValidLens(const CameraProjection &projection)
{
    // The angle must stay below 180 degrees because renderCamera takes the tangent of its half,
    // which diverges at 90.
    return std::isfinite(projection.fieldOfView) && projection.fieldOfView > 0.0 && projection.fieldOfView < 180.0
           && isPositiveFinite(projection.aspectRatio) && std::isfinite(projection.distortion)
           && projection.distortion >= 0.0 && projection.distortion <= 2.0 && isPositiveFinite(projection.fisheyeScale);
}

bool isCompleteEquirectangular(const cv::Mat &master)
{
    // Allows one pixel of rounding around 2:1: 2001 x 1000 passes, 2002 x 1000 does not.
    return !master.empty() && master.cols >= 2 && std::abs(master.cols - 2 * master.rows) <= 1;
}

/// The lens of a camera view: half-height in tangent units, fisheye mix and fisheye gain.
struct CameraLens
{
    double halfHeight = 0.0;
    double aspectRatio = 0.0;
    double fisheyeMix = 0.0;
    double fisheyeGain = 0.0;
    // With distortion 0 the mix is 0 and the gain 1, and the fisheye formula gives the same
    // directions, so this flag only saves the trigonometry.
    bool pinhole = true;
};

/// Fills the map rows of one strip: for each output pixel, the master position its ray shows.
void fillCameraMapRows(cv::Mat &map, int firstRow, cv::Size output, const CameraLens &lens, const cv::Matx33d &C,
                       cv::Size master)
{
    cv::parallel_for_(cv::Range(0, map.rows), [&](const cv::Range &rows) {
        for (int r = rows.start; r < rows.end; ++r) {
            auto *elements = map.ptr<cv::Vec2f>(r);
            // Samples at pixel centres with y pointing up, so the first of 100 rows gets 0.99 *
            // halfHeight. firstRow turns the strip's row into a row of the whole output.
            const double y = (1.0 - 2.0 * (firstRow + r + 0.5) / output.height) * lens.halfHeight;
            for (int j = 0; j < output.width; ++j) {
                const double x = (2.0 * (j + 0.5) / output.width - 1.0) * lens.aspectRatio * lens.halfHeight;
                // The camera looks along -Z, as in OpenGL.
                cv::Vec3d ray(x, y, -1.0);
                if (!lens.pinhole) {
                    const double rho = std::hypot(x, y);
                    // The mix widens the angle from the axis: at rho = 1 and gain 1 it is 45
                    // degrees with mix 0 and 90 with mix 1.
                    const double theta = std::atan(lens.fisheyeGain * rho) * (1.0 + lens.fisheyeMix);
                    const double sigma = rho == 0.0 ? 0.0 : std::sin(theta) / rho;
                    ray = cv::Vec3d(x * sigma, y * sigma, -std::cos(theta));
                }
                cv::Vec3d w(C(0, 0) * ray[0] + C(0, 1) * ray[1] + C(0, 2) * ray[2],
                            C(1, 0) * ray[0] + C(1, 1) * ray[1] + C(1, 2) * ray[2],
                            C(2, 0) * ray[0] + C(2, 1) * ray[1] + C(2, 2) * ray[2]);
                // Needed because a pinhole ray is longer than 1 and the matrix may scale; asin
                // below expects a unit vector.
                w *= 1.0 / std::sqrt(w[0] * w[0] + w[1] * w[1] + w[2] * w[2]);
                // Straight up or down has no longitude, so the middle of the master is taken.
                // World +X also gives 0.5, which is column 499.5 in a master 1000 wide, and -Z
                // gives 0.25.
                const double turn = w[0] == 0.0 && w[2] == 0.0 ? 0.5 : std::atan2(w[2], w[0]) / (2.0 * kPi) + 0.5;
                const double column = turn * master.width - 0.5;
                const double latitude = std::asin(std::clamp(w[1], -1.0, 1.0));
                // Held within the rows because the remap uses BORDER_WRAP, which would otherwise
                // blend the top row with the bottom one. The column is left free to run past the
                // edges, where wrapping is wanted.
                const double row = std::clamp((0.5 - latitude / kPi) * master.height - 0.5, 0.0, master.height - 1.0);
                elements[j] = cv::Vec2f(float(column), float(row));
            }
        }
    });
}

} // namespace

cv::Mat ProjectionRenderer::renderCamera(const cv::Mat &master, const CameraProjection &projection)
{
    if (!hasValidLens(projection))
        rejectCameraRequest("Invalid sphere camera or lens.");
    const float *elements = projection.viewMatrix.constData();
    if (!std::all_of(elements, elements + 16, [](float value) { return std::isfinite(value); }))
        rejectCameraRequest("Invalid sphere view matrix.");
    bool invertible = false;
    const QMatrix4x4 cameraToWorld = projection.viewMatrix.inverted(&invertible);
    if (!invertible)
        rejectCameraRequest("Sphere view matrix is not invertible.");
    if (!isCompleteEquirectangular(master))
        rejectCameraRequest("Sphere export requires a complete equirectangular master.");

    CameraLens lens;
    // Dividing by 360 rather than 180 halves the angle as it turns into radians: 90 degrees gives
    // tan(45 degrees) = 1.
    lens.halfHeight = std::tan(projection.fieldOfView * kPi / 360.0);
    lens.aspectRatio = projection.aspectRatio;
    lens.fisheyeMix = std::min(1.0, projection.distortion);
    // Up to 1 the distortion raises the mix; above 1 it raises the gain instead. Distortion 0.5
    // with fisheyeScale 1.5 gives 1 * (0.5 * 0.5 + 1) = 1.25, and distortion 2 gives 2 * 1.5 = 3.
    lens.fisheyeGain =
        std::max(projection.distortion, 1.0) * ((projection.fisheyeScale - 1.0) * lens.fisheyeMix + 1.0);
    lens.pinhole = projection.distortion == 0.0;

    // The master's pixels per radian at the centre of the view, widened by the lens.
    const double naturalHeight =
        (1.0 + lens.fisheyeMix) * 2.0 * lens.halfHeight * lens.fisheyeGain * (master.cols / (2.0 * kPi));
    const double naturalWidth = projection.aspectRatio * naturalHeight;
    // Inputs that are finite by themselves can still overflow when multiplied, and the sizes below
    // are cast to int.
    if (!std::isfinite(naturalWidth) || !std::isfinite(naturalHeight))
        rejectCameraRequest("Invalid sphere export dimensions.");

    const int limit = std::clamp(QSettings().value(QStringLiteral("Max3DViewResolution"), kDefaultMax3DViewResolution).toInt(),
                                 kMinMax3DViewResolution, kMaxMax3DViewResolution);
    // One factor for both sides keeps the aspect ratio, and the cap at 1 avoids enlarging: 12000 x
    // 8000 with a limit of 8000 becomes 8000 x 5333.
    const double k = std::min(1.0, limit / std::max(naturalWidth, naturalHeight));
    // The lower bound of 1 keeps a very narrow or very flat view from rounding to an empty matrix.
    const auto side = [limit](double natural) { return std::clamp(int(std::nearbyint(natural)), 1, limit); };
    const cv::Size output(side(naturalWidth * k), side(naturalHeight * k));

    const cv::Mat source = PostProcessor::rescale(master, limit);
    cv::Mat result(output, source.type());
    // Only the 3 x 3 part is taken: directions have no position, so the matrix's translation has
    // no effect on the picture.
    cv::Matx33d C;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c)
            C(r, c) = double(cameraToWorld(r, c));
    }

    cv::Mat map(std::min(kCameraStripRows, output.height), output.width, CV_32FC2);
    // A height of 300 is done as strips of 128, 128 and 44 rows; the last one uses only the top of
    // the map.
    for (int firstRow = 0; firstRow < output.height; firstRow += kCameraStripRows) {
        const int rows = std::min(kCameraStripRows, output.height - firstRow);
        cv::Mat stripMap = map.rowRange(0, rows);
        // The map is laid out for source, whose size may differ from the master's after rescaling.
        fillCameraMapRows(stripMap, firstRow, output, lens, C, source.size());
        // A view into result: its size and type already match what cv::remap produces, so the
        // pixels are written in place.
        cv::Mat strip = result.rowRange(firstRow, firstRow + rows);
        cv::remap(source, strip, stripMap, cv::noArray(), cv::INTER_LINEAR, cv::BORDER_WRAP, cv::Scalar());
    }
    return result;
}
