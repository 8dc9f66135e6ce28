// Re-projection of an 8000 x 4000 equirectangular master: into a 4000 x 3000 plane view and into
// the sphere again. The reference builds the same maps with the projector of OpenCV's stitching
// module (cv::detail::SphericalProjector, the master's own projection, applied to each output
// pixel's ray; for the sphere the identity) and calls cv::remap directly.
#include "benchharness.h"
#include "projectionrenderer.h"

#include <opencv2/imgproc.hpp>
#include <opencv2/stitching/detail/warpers.hpp>

#include <cmath>
#include <cstdio>
#include <string>

namespace {

constexpr double kPi = 3.14159265358979323846;

cv::Mat equirectangularMaster(cv::Size size)
{
    cv::Mat master(size, CV_8UC3);
    cv::RNG rng(99);
    for (int y = 0; y < size.height; ++y) {
        auto *row = master.ptr<cv::Vec3b>(y);
        for (int x = 0; x < size.width; ++x)
            row[x] = cv::Vec3b(uchar(x * 255 / size.width), uchar(y * 255 / size.height), uchar((x ^ y) & 255));
    }
    for (int i = 0; i < 2000; ++i)
        cv::circle(master, {rng.uniform(0, size.width), rng.uniform(0, size.height)}, rng.uniform(3, 40),
                   cv::Scalar(rng.uniform(0, 255), rng.uniform(0, 255), rng.uniform(0, 255)), cv::FILLED);
    return master;
}

/// Creates size maps and fills them in parallel: position(x, y, mapX, mapY) gives the source
/// position of output pixel (x, y).
template <class Position>
void fillMapsInParallel(cv::Size size, cv::Mat &xmap, cv::Mat &ymap, const Position &position)
{
    xmap.create(size, CV_32F);
    ymap.create(size, CV_32F);
    cv::parallel_for_(cv::Range(0, size.height), [&](const cv::Range &rows) {
        for (int y = rows.start; y < rows.end; ++y) {
            float *xs = xmap.ptr<float>(y);
            float *ys = ymap.ptr<float>(y);
            for (int x = 0; x < size.width; ++x)
                position(x, y, xs[x], ys[x]);
        }
    });
}

/// Maps of an output whose pixel (col, row) looks along K^-1 (col, row, 1), through OpenCV's
/// spherical projector at the master's scale.
void referenceMaps(const cv::Mat &K, float masterScale, cv::Point masterTopLeft, cv::Size size, cv::Mat &xmap,
                   cv::Mat &ymap)
{
    cv::detail::SphericalProjector projector;
    projector.scale = masterScale;
    projector.setCameraParams(K, cv::Mat::eye(3, 3, CV_32F), cv::Mat::zeros(3, 1, CV_32F));
    fillMapsInParallel(size, xmap, ymap, [&](int x, int y, float &mapX, float &mapY) {
        float u, v;
        projector.mapForward(float(x), float(y), u, v);
        mapX = u - masterTopLeft.x;
        mapY = v - masterTopLeft.y;
    });
}

double meanAbsoluteDifference(const cv::Mat &a, const cv::Mat &b)
{
    const cv::Scalar mean = cv::mean(cv::abs(a - b));
    return (mean[0] + mean[1] + mean[2]) / 3.0;
}

std::string fields(const BenchHarness::Measurement &ours, const BenchHarness::Measurement &reference,
                   cv::Size output, double difference)
{
    const double megapixels = output.area() / 1e6;
    char text[200];
    std::snprintf(text, sizeof text, "output=%dx%d ours_mpix_s=%.1f ref_mpix_s=%.1f mean_abs_diff=%.3f", output.width,
                  output.height, megapixels / (ours.medianMs / 1000.0), megapixels / (reference.medianMs / 1000.0),
                  difference);
    return text;
}

} // namespace

int main()
{
    const cv::Mat master = equirectangularMaster({8000, 4000});
    const cv::Mat mask(master.size(), CV_8U, cv::Scalar(255));
    ProjectionRenderer::Request request;
    request.image = master;
    request.mask = mask;
    request.scale = master.cols / (2.0 * kPi);
    request.roi = cv::Rect(-master.cols / 2, 0, master.cols, master.rows);

    // Plane view 4000 x 3000 at focal 2000 (the plane's bounds at scale 2000), centred ahead.
    const cv::Size planeSize(4000, 3000);
    const double focal = 2000.0;
    request.warpType = PanoramaProcessor::PLANE_WARP;
    cv::Mat ours;
    const BenchHarness::Measurement oursPlane = BenchHarness::measure([&] {
        cv::Mat xmap, ymap;
        ProjectionRenderer::buildProjectionMaps(request, planeSize, {-2000, -1500}, focal, xmap, ymap);
        cv::remap(master, ours, xmap, ymap, cv::INTER_LINEAR, cv::BORDER_CONSTANT);
    });
    const cv::Mat K = (cv::Mat_<float>(3, 3) << focal, 0, 2000, 0, focal, 1500, 0, 0, 1);
    cv::Mat reference;
    const BenchHarness::Measurement referencePlane = BenchHarness::measure([&] {
        cv::Mat xmap, ymap;
        referenceMaps(K, float(request.scale), request.roi.tl(), planeSize, xmap, ymap);
        cv::remap(master, reference, xmap, ymap, cv::INTER_LINEAR, cv::BORDER_CONSTANT);
    });
    const double planeDifference = meanAbsoluteDifference(ours, reference);

    // The sphere again, through render: a copy of the master.
    request.warpType = PanoramaProcessor::SPHERICAL_WARP;
    ProjectionRenderer::Result sphere;
    const BenchHarness::Measurement oursSphere = BenchHarness::measure([&] { ProjectionRenderer::render(request, sphere); });
    cv::Mat referenceSphere;
    const BenchHarness::Measurement referenceSphereTime = BenchHarness::measure([&] {
        // The spherical target's maps are the identity.
        cv::Mat xmap, ymap;
        fillMapsInParallel(master.size(), xmap, ymap, [](int x, int y, float &mapX, float &mapY) {
            mapX = float(x);
            mapY = float(y);
        });
        cv::remap(master, referenceSphere, xmap, ymap, cv::INTER_LINEAR, cv::BORDER_CONSTANT);
    });
    const double sphereDifference = meanAbsoluteDifference(sphere.image, referenceSphere);

    if (ours.size() != planeSize || !(planeDifference < 2.0) || sphere.image.size() != master.size()
        || !(sphereDifference < 2.0)) {
        std::fprintf(stderr, "bench_render: outputs differ (plane %.3f, sphere %.3f)\n", planeDifference, sphereDifference);
        return 1;
    }
    BenchHarness::printResult("render_plane", oursPlane, referencePlane,
                              fields(oursPlane, referencePlane, planeSize, planeDifference));
    BenchHarness::printResult("render_sphere", oursSphere, referenceSphereTime,
                              fields(oursSphere, referenceSphereTime, master.size(), sphereDifference));
    return 0;
}
