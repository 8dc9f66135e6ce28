// Bundle adjustment of synthetic panorama sets (10 and 40 cameras of a 60-degree lens, 150 of a
// 23-degree lens, all about one centre with known rotations and focal; 0.5 px key-point noise, 5 % wrong partners among the marked inliers) through
// BundleAdjusterCeres and through OpenCV's BundleAdjusterRay, both with confidence threshold 0.5
// and at most 50 iterations, from the same perturbed start. Reports the time ratio, the rotation
// error against the truth after removing the common turn, and the reprojection RMS of the true
// matches. OpenCV's adjuster has no robust loss, so the wrong partners pull it away from the truth.
#include "benchharness.h"
#include "bundleadjusterceres.h"
#include "syntheticcamerarig.h"

#include <QCoreApplication>

#include <opencv2/stitching/detail/motion_estimators.hpp>

#include <algorithm>
#include <cfloat>
#include <cstdio>
#include <numeric>
#include <string>

namespace {

struct Problem
{
    std::string name;
    SyntheticCameraRig::Rig rig;
    std::vector<cv::detail::CameraParams> start;
};

struct Quality
{
    bool succeeded = false;
    double meanErrorDegrees = 0;
    double maxErrorDegrees = 0;
    double rmsPx = 0;
};

std::vector<cv::Matx33d> rows(const std::vector<std::pair<int, double>> &countAndPitch)
{
    std::vector<cv::Matx33d> rotations;
    for (const auto &[count, pitch] : countAndPitch) {
        const std::vector<cv::Matx33d> ring = SyntheticCameraRig::ring(count, pitch);
        rotations.insert(rotations.end(), ring.begin(), ring.end());
    }
    return rotations;
}

Problem makeProblem(const std::string &name, const std::vector<cv::Matx33d> &rotations, double focal,
                    int pointsPerImage, unsigned seed)
{
    SyntheticCameraRig::Options options;
    options.rotations = rotations;
    options.focal = focal;
    options.noisePx = 0.5;
    options.outlierFraction = 0.05;
    options.pointsPerImage = pointsPerImage;
    options.seed = seed;
    Problem problem{name, SyntheticCameraRig::make(options), {}};
    problem.start = SyntheticCameraRig::perturbed(problem.rig.truth, 2.0, 1.05, seed + 1);
    return problem;
}

template <typename Adjuster>
void configure(Adjuster &adjuster)
{
    adjuster.setConfThresh(0.5);
    adjuster.setTermCriteria(cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 50, DBL_EPSILON));
}

/// One adjustment from the problem's start; the adjuster may rewrite its copy of the table.
template <typename Adjuster>
std::vector<cv::detail::CameraParams> adjust(const Problem &problem, bool &succeeded)
{
    Adjuster adjuster;
    configure(adjuster);
    std::vector<cv::detail::MatchesInfo> pairwise = problem.rig.pairwise;
    std::vector<cv::detail::CameraParams> cameras = problem.start;
    succeeded = adjuster(problem.rig.features, pairwise, cameras);
    return cameras;
}

Quality qualityOf(const Problem &problem, const std::vector<cv::detail::CameraParams> &cameras, bool succeeded)
{
    Quality quality;
    quality.succeeded = succeeded;
    const std::vector<double> errors = SyntheticCameraRig::alignedRotationErrorsDegrees(cameras, problem.rig.truth);
    quality.meanErrorDegrees = std::accumulate(errors.begin(), errors.end(), 0.0) / double(errors.size());
    quality.maxErrorDegrees = *std::max_element(errors.begin(), errors.end());
    quality.rmsPx = SyntheticCameraRig::reprojectionRms(problem.rig, cameras);
    return quality;
}

/// Times the adjuster and rates the cameras of its last run.
template <typename Adjuster>
Quality measureAndRate(const Problem &problem, const BenchHarness::Options &runs, BenchHarness::Measurement &time)
{
    bool succeeded = false;
    std::vector<cv::detail::CameraParams> cameras;
    time = BenchHarness::measure([&] { cameras = adjust<Adjuster>(problem, succeeded); }, runs);
    return qualityOf(problem, cameras, succeeded);
}

std::string fields(const Problem &problem, const Quality &ours, const Quality &reference)
{
    size_t matches = 0;
    for (const auto &record : problem.rig.pairwise)
        matches += record.matches.size();
    char text[400];
    std::snprintf(text, sizeof text,
                  "reference=BundleAdjusterRay cameras=%zu matches=%zu ours_rot_err_deg=%.4f ref_rot_err_deg=%.4f "
                  "ours_max_rot_err_deg=%.4f ref_max_rot_err_deg=%.4f ours_rms_px=%.3f ref_rms_px=%.3f",
                  problem.start.size(), matches / 2, ours.meanErrorDegrees, reference.meanErrorDegrees,
                  ours.maxErrorDegrees, reference.maxErrorDegrees, ours.rmsPx, reference.rmsPx);
    return text;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);

    const std::vector<Problem> problems{
        makeProblem("bundle_10", SyntheticCameraRig::ring(10), 700, 120, 1),
        makeProblem("bundle_40", rows({{20, -20.0}, {20, 20.0}}), 700, 120, 2),
        // a long lens: five rows of thirty, each image overlapping its eight neighbours; few points
        // per image, since OpenCV's numeric Jacobian costs cameras x matches per iteration
        makeProblem("bundle_150", rows({{30, -24.0}, {30, -12.0}, {30, 0.0}, {30, 12.0}, {30, 24.0}}), 2000, 60, 3),
    };

    int failures = 0;
    for (const Problem &problem : problems) {
        // OpenCV's adjuster takes minutes on the large set: time it once
        const BenchHarness::Options runs = problem.start.size() > 100 ? BenchHarness::Options{0, 1}
                                                                       : BenchHarness::Options{};
        BenchHarness::Measurement ours, reference;
        const Quality ourQuality = measureAndRate<BundleAdjusterCeres>(problem, runs, ours);
        const Quality referenceQuality = measureAndRate<cv::detail::BundleAdjusterRay>(problem, runs, reference);
        if (!ourQuality.succeeded || ourQuality.maxErrorDegrees > 0.5) {
            std::fprintf(stderr, "bench_bundle: %s: adjustment failed or inaccurate (max error %.3f deg)\n",
                         problem.name.c_str(), ourQuality.maxErrorDegrees);
            ++failures;
        }
        BenchHarness::printResult(problem.name, ours, reference, fields(problem, ourQuality, referenceQuality));
    }
    return failures ? 1 : 0;
}
