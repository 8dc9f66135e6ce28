/*
 * Simulates two fisheye lenses mounted back to back and produces matched key points with known
 * truth. make sets up both lenses, draws scene directions in the band that both can see, projects
 * them through each lens, adds noise and keeps the pairs that land inside both image circles. The
 * key points, the matches and the outlier flags grow together, one entry per accepted pair.
 */
#include "syntheticfisheyerig.h"

#include <opencv2/calib3d.hpp>

#include <cmath>

namespace SyntheticFisheyeRig {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Distorted angle of a ray at theta radians from the axis; multiplied by the focal length it gives
// the distance from the principal point.
double radialPolynomial(double theta, const cv::Vec4d &k)
{
    const double t2 = theta * theta;
    return theta * (1 + k[0] * t2 + k[1] * t2 * t2 + k[2] * t2 * t2 * t2 + k[3] * t2 * t2 * t2 * t2);
}

Lens makeLens(const Options &options, const cv::Matx33d &cameraFromPano, const cv::Vec2d &principalOffset)
{
    Lens lens;
    const double halfFov = options.fovDegrees * kPi / 360.0;
    // Solves for the focal length that puts a ray at half the field of view on the circle's edge.
    // With 200 degrees, a radius of 480 and no distortion it is 480 / 1.745, about 275 pixels.
    const double focal = options.circleRadius / radialPolynomial(halfFov, options.distortion);
    lens.fx = focal;
    lens.fy = focal * 1.001;
    lens.cx = options.imageSize.width / 2.0 + principalOffset[0];
    lens.cy = options.imageSize.height / 2.0 + principalOffset[1];
    lens.skew = options.skew;
    lens.k = options.distortion;
    lens.circleRadius = options.circleRadius;
    lens.cameraFromPano = cameraFromPano;
    return lens;
}

bool insideCircle(const Lens &lens, const cv::Point2d &pixel)
{
    return std::hypot(pixel.x - lens.cx, pixel.y - lens.cy) <= lens.circleRadius;
}

cv::Vec3d bandDirection(cv::RNG &rng, double bandHalfWidthDegrees)
{
    const double longitude = rng.uniform(-kPi, kPi);
    const double polarFromAxis = (90 + rng.uniform(-bandHalfWidthDegrees, bandHalfWidthDegrees)) * kPi / 180;
    // Polar angle measured from lens 0's optical axis (+z), longitude around it.
    return cv::Vec3d(std::sin(polarFromAxis) * std::cos(longitude), std::sin(polarFromAxis) * std::sin(longitude),
                     std::cos(polarFromAxis));
}

} // namespace

cv::Point2d project(const Lens &lens, const cv::Vec3d &ray)
{
    const double r = std::hypot(ray[0], ray[1]);
    double xd = 0;
    double yd = 0;
    // On the optical axis the direction in the image is undefined and the division would be by
    // zero, so the ray lands on the principal point. Elsewhere atan2 also handles rays more than
    // 90 degrees off the axis, where z is negative.
    if (r > 1e-12) {
        const double thetaD = radialPolynomial(std::atan2(r, ray[2]), lens.k);
        xd = ray[0] * thetaD / r;
        yd = ray[1] * thetaD / r;
    }
    return {lens.cx + lens.fx * xd + lens.skew * yd, lens.cy + lens.fy * yd};
}

cv::Matx33d rotationFromDegrees(const cv::Vec3d &degrees)
{
    cv::Mat rotation;
    cv::Rodrigues(cv::Mat(degrees * (kPi / 180.0)), rotation);
    return cv::Matx33d(rotation);
}

cv::Mat cameraMatrix(const Lens &lens)
{
    return (cv::Mat_<double>(3, 3) << lens.fx, lens.skew, lens.cx, 0, lens.fy, lens.cy, 0, 0, 1);
}

cv::Matx33d relativeRotation(const Rig &rig)
{
    return rig.lenses[1].cameraFromPano * rig.lenses[0].cameraFromPano.t();
}

Rig make(const Options &options)
{
    Rig rig;
    // Lens 1 looks backwards (a half turn about y) and is tilted a little more.
    const cv::Matx33d backToBack(-1, 0, 0, 0, 1, 0, 0, 0, -1);
    rig.lenses[0] = makeLens(options, cv::Matx33d::eye(), {0, 0});
    // The tilt multiplies from the left, so it acts after the half turn, in the frame of lens 1.
    rig.lenses[1] = makeLens(options, rotationFromDegrees(options.relativeTiltDegrees) * backToBack,
                             options.principalOffset);

    rig.features.resize(2);
    for (int image = 0; image < 2; ++image) {
        rig.features[size_t(image)].img_idx = image;
        rig.features[size_t(image)].img_size = options.imageSize;
    }
    rig.pairwise.resize(4);
    // All four records get their indices, but only entry 1 receives matches; the reverse record
    // stays empty.
    for (int i = 0; i < 2; ++i) {
        for (int j = 0; j < 2; ++j) {
            cv::detail::MatchesInfo &info = rig.pairwise[size_t(i * 2 + j)];
            info.src_img_idx = i;
            info.dst_img_idx = j;
        }
    }

    // Lens 0 sits in front along +z, the direction it looks at; lens 1 behind it.
    rig.opticalCenters = {cv::Vec3d(0, 0, options.lensSeparationMeters / 2),
                          cv::Vec3d(0, 0, -options.lensSeparationMeters / 2)};
    const bool finiteScene = options.lensSeparationMeters > 0;

    cv::RNG rng(options.seed);
    cv::detail::MatchesInfo &pair = rig.pairwise[1];
    // The outliers are the first matches accepted, 400 * 0.03 = 12 by default, and the true ones
    // follow.
    const int outliers = int(std::round(options.matchCount * options.outlierFraction));
    int attempts = 0;
    // Rejected draws use up attempts, so options that rarely hit both circles end with fewer
    // matches instead of looping for ever.
    while (int(pair.matches.size()) < options.matchCount && attempts++ < options.matchCount * 50) {
        const bool outlier = int(pair.matches.size()) < outliers;
        const cv::Vec3d direction = bandDirection(rng, options.bandHalfWidthDegrees);
        // An outlier pairs the direction with an unrelated one in the same band.
        const cv::Vec3d partner = outlier ? bandDirection(rng, options.bandHalfWidthDegrees) : direction;
        cv::Vec3d seen0 = direction;
        cv::Vec3d seen1 = partner;
        if (finiteScene) {
            // One distance serves both lenses; subtracting the separate optical centres then
            // creates the parallax. By default it lies between 1.5 and 4.5 metres.
            const double distance = options.nearestSceneMeters * rng.uniform(1.0, 3.0);
            seen0 = direction * distance - rig.opticalCenters[0];
            seen1 = partner * distance - rig.opticalCenters[1];
        }
        cv::Point2d pixel0 = project(rig.lenses[0], rig.lenses[0].cameraFromPano * seen0);
        cv::Point2d pixel1 = project(rig.lenses[1], rig.lenses[1].cameraFromPano * seen1);
        pixel0 += cv::Point2d(rng.gaussian(options.noisePx), rng.gaussian(options.noisePx));
        pixel1 += cv::Point2d(rng.gaussian(options.noisePx), rng.gaussian(options.noisePx));
        // Tested after the noise, so every stored key point lies within its circle.
        if (!insideCircle(rig.lenses[0], pixel0) || !insideCircle(rig.lenses[1], pixel1))
            continue;
        // Key point number index in either image belongs to match number index, so the three lists
        // must be extended together.
        const int index = int(pair.matches.size());
        rig.features[0].keypoints.emplace_back(cv::Point2f(pixel0), 8.0f);
        rig.features[1].keypoints.emplace_back(cv::Point2f(pixel1), 8.0f);
        pair.matches.emplace_back(index, index, 0.0f);
        rig.isOutlier.push_back(outlier);
    }
    // Outliers are marked as inliers here too; isOutlier alone tells them apart.
    pair.inliers_mask.assign(pair.matches.size(), 1);
    pair.num_inliers = int(pair.matches.size());
    pair.confidence = 1.0;
    return rig;
}

} // namespace SyntheticFisheyeRig
