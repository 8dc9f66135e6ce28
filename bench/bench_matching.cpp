// Detection, description and all-pairs matching of the bundled sample sets: our road (ORB key
// points with TEBLID descriptors, grid thinning, LSH matching with motion-statistics filters,
// BestOf2NearestMatch) against the road of OpenCV's stitching module (ORB through
// cv::detail::computeImageFeatures, cv::detail::BestOf2NearestMatcher with match_conf 0.3),
// once with the module's default ORB (500 key points) and once with our ORB settings.
// Besides the time, every overlapping pair reports its inliers and, where the true homography
// is known, the largest error at the corners of the overlap (the part of image 1 that the
// true homography takes into image 2).
#include "benchharness.h"
#include "featureutils.h"
#include "pairmatchers.h"
#include "sampletruth.h"

#include <QCoreApplication>
#include <QDir>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/stitching/detail/matchers.hpp>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace {

using Features = std::vector<cv::detail::ImageFeatures>;
using Records = std::vector<cv::detail::MatchesInfo>;

struct SampleSet
{
    std::string name;
    std::vector<cv::Mat> images;
    /// true pixel homography from image i to image j per overlapping pair (i < j), when known
    std::vector<std::pair<std::pair<int, int>, std::optional<cv::Matx33d>>> pairs;
};

cv::Mat readSample(const std::string &relativePath)
{
    return cv::imread(BenchHarness::samplesDir() + "/" + relativePath);
}

cv::Matx33d translation(double dx, double dy)
{
    return {1, 0, dx, 0, 1, dy, 0, 0, 1};
}

SampleSet riverSet()
{
    return {"river", {readSample("river/river1.jpg"), readSample("river/river2.jpg")}, {{{0, 1}, std::nullopt}}};
}

/// river1 and a copy of it under a known perspective change.
SampleSet warpedRiverSet()
{
    const cv::Mat image = readSample("river/river1.jpg");
    const cv::Matx33d motion(1.08, 0.06, -90, -0.03, 1.04, 25, 1.5e-4, -8e-5, 1);
    cv::Mat warped;
    cv::warpPerspective(image, warped, motion, image.size());
    return {"river_warped", {image, warped}, {{{0, 1}, motion}}};
}

/// The rendered views with their true rotations; a pair overlaps when the optical axes lie
/// less than the field of view apart.
SampleSet flowerSet()
{
    SampleSet set{"flower", {}, {}};
    const std::optional<SampleTruth> truth = SampleTruth::read(QStringLiteral("flower"));
    if (!truth)
        return set;
    for (const SampleTruth::View &view : truth->views)
        set.images.push_back(readSample("flower/" + view.file.toStdString()));
    const cv::Size size = truth->imageSize;
    const cv::Matx33d K(truth->focal, 0, size.width / 2.0, 0, truth->focal, size.height / 2.0, 0, 0, 1);
    const double fieldOfView = 2.0 * std::atan(size.width / (2.0 * truth->focal));
    for (int i = 0; i < int(truth->views.size()); ++i) {
        for (int j = i + 1; j < int(truth->views.size()); ++j) {
            const cv::Matx33d relative = truth->views[j].rotation.t() * truth->views[i].rotation;
            const double axisAngle = std::acos(std::clamp(relative(2, 2), -1.0, 1.0));
            if (axisAngle < fieldOfView)
                set.pairs.push_back({{i, j}, K * relative * K.inv()});
        }
    }
    return set;
}

Features ourFeatures(const std::vector<cv::Mat> &images)
{
    static const cv::Ptr<cv::Feature2D> detector =
        cv::ORB::create(50000, 1.2f, 8, 31, 0, 2, cv::ORB::HARRIS_SCORE, 31, 8);
    FeatureUtils::FeatureExtractor::Options options;
    options.claheTileGrid = cv::Size(16, 16);
    Features features(images.size());
    cv::parallel_for_(cv::Range(0, int(images.size())), [&](const cv::Range &range) {
        for (int i = range.start; i < range.end; ++i)
            FeatureUtils::FeatureExtractor::detectAndDescribe(images[i], detector, cv::noArray(), i, options,
                                                              features[i]);
    });
    FeatureUtils::filterKeyPoints(features, 20, 20, 2, 25, 2, nullptr, 0.05f);
    return features;
}

Records ourRoad(const std::vector<cv::Mat> &images)
{
    const Features features = ourFeatures(images);
    BestOf2NearestMatch matcher(0.2f, 6, 6, 3.0);
    Records records;
    matcher.match(features, records, cv::UMat(), cv::Mat_<bool>(), {});
    matcher.collectGarbage();
    return records;
}

Records openCvRoad(const std::vector<cv::Mat> &images, const cv::Ptr<cv::Feature2D> &finder)
{
    Features features;
    cv::detail::computeImageFeatures(finder, images, features);
    cv::detail::BestOf2NearestMatcher matcher(false, 0.3f);
    Records records;
    matcher(features, records);
    matcher.collectGarbage();
    return records;
}

/// Both roads give H between image-centred points.
cv::Matx33d pixelHomography(const cv::Mat &centred, cv::Size size1, cv::Size size2)
{
    return translation(size2.width / 2.0, size2.height / 2.0) * cv::Matx33d(centred)
           * translation(-size1.width / 2.0, -size1.height / 2.0);
}

cv::Point2d apply(const cv::Matx33d &H, const cv::Point2d &p)
{
    const cv::Vec3d q = H * cv::Vec3d(p.x, p.y, 1.0);
    return {q[0] / q[2], q[1] / q[2]};
}

/// Bounding box of the points of image 1 that the true homography takes into image 2.
cv::Rect2d overlapBox(const cv::Matx33d &truth, cv::Size size1, cv::Size size2)
{
    const int steps = 64;
    double left = HUGE_VAL, top = HUGE_VAL, right = -HUGE_VAL, bottom = -HUGE_VAL;
    for (int iy = 0; iy <= steps; ++iy) {
        for (int ix = 0; ix <= steps; ++ix) {
            const cv::Point2d p(size1.width * double(ix) / steps, size1.height * double(iy) / steps);
            const cv::Point2d q = apply(truth, p);
            if (q.x < 0 || q.y < 0 || q.x > size2.width || q.y > size2.height)
                continue;
            left = std::min(left, p.x);
            top = std::min(top, p.y);
            right = std::max(right, p.x);
            bottom = std::max(bottom, p.y);
        }
    }
    return right < left ? cv::Rect2d() : cv::Rect2d(left, top, right - left, bottom - top);
}

double overlapCornerError(const cv::Matx33d &estimated, const cv::Matx33d &truth, cv::Size size1, cv::Size size2)
{
    const cv::Rect2d box = overlapBox(truth, size1, size2);
    const cv::Point2d corners[] = {box.tl(), {box.x + box.width, box.y}, {box.x, box.y + box.height}, box.br()};
    double worst = 0.0;
    for (const cv::Point2d &c : corners)
        worst = std::max(worst, cv::norm(apply(estimated, c) - apply(truth, c)));
    return worst;
}

struct PairQuality
{
    int inliers = 0;
    double confidence = 0.0;
    double cornerError = -1.0; ///< -1: no truth; infinite: no homography
};

PairQuality quality(const Records &records, const SampleSet &set, int i, int j, const std::optional<cv::Matx33d> &truth)
{
    const cv::detail::MatchesInfo &record = records[size_t(i) * set.images.size() + j];
    PairQuality result{record.num_inliers, record.confidence, -1.0};
    if (truth)
        result.cornerError = record.H.empty()
                                 ? HUGE_VAL
                                 : overlapCornerError(pixelHomography(record.H, set.images[i].size(),
                                                                      set.images[j].size()),
                                                      *truth, set.images[i].size(), set.images[j].size());
    return result;
}

struct Road
{
    std::string name; ///< suffix of the result line
    cv::Ptr<cv::Feature2D> finder;
};

/// Compares our road with OpenCV's on one set; false when our result is not sensible.
bool benchmarkSet(const SampleSet &set, const Road &reference)
{
    Records ours;
    Records theirs;
    const BenchHarness::Measurement oursTime = BenchHarness::measure([&] { ours = ourRoad(set.images); });
    const BenchHarness::Measurement referenceTime =
        BenchHarness::measure([&] { theirs = openCvRoad(set.images, reference.finder); });

    bool sensible = !set.pairs.empty();
    double oursInliers = 0;
    double referenceInliers = 0;
    double oursWorst = 0;
    double referenceWorst = 0;
    for (const auto &[indices, truth] : set.pairs) {
        const auto [i, j] = indices;
        const PairQuality a = quality(ours, set, i, j, truth);
        const PairQuality b = quality(theirs, set, i, j, truth);
        std::printf("PAIR set=%s reference=%s pair=%d-%d ours_inliers=%d ref_inliers=%d ours_confidence=%.2f "
                    "ref_confidence=%.2f ours_overlap_corner_error_px=%.2f ref_overlap_corner_error_px=%.2f\n",
                    set.name.c_str(), reference.name.c_str(), i, j, a.inliers, b.inliers, a.confidence,
                    b.confidence, a.cornerError, b.cornerError);
        oursInliers += a.inliers;
        referenceInliers += b.inliers;
        oursWorst = std::max(oursWorst, a.cornerError);
        referenceWorst = std::max(referenceWorst, b.cornerError);
        // a true pair must be found, with a homography close to the truth over the overlap
        sensible = sensible && a.confidence > 1.0 && (!truth || a.cornerError < 5.0);
    }
    char fields[320];
    const double pairCount = double(std::max<size_t>(1, set.pairs.size()));
    std::snprintf(fields, sizeof fields,
                  "reference=%s images=%zu pairs=%zu ours_mean_inliers=%.0f ref_mean_inliers=%.0f "
                  "ours_worst_overlap_corner_error_px=%.2f ref_worst_overlap_corner_error_px=%.2f",
                  reference.name.c_str(), set.images.size(), set.pairs.size(), oursInliers / pairCount,
                  referenceInliers / pairCount, oursWorst, referenceWorst);
    BenchHarness::printResult("features_" + set.name + "_vs_" + reference.name, oursTime, referenceTime, fields);
    return sensible;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    const std::vector<Road> references = {
        {"default_orb", cv::ORB::create()},
        {"our_orb", cv::ORB::create(50000, 1.2f, 8, 31, 0, 2, cv::ORB::HARRIS_SCORE, 31, 8)}};
    bool sensible = true;
    for (const SampleSet &set : {riverSet(), warpedRiverSet(), flowerSet()}) {
        if (set.images.empty() || std::any_of(set.images.begin(), set.images.end(),
                                              [](const cv::Mat &image) { return image.empty(); })) {
            std::fprintf(stderr, "bench_matching: samples of %s missing\n", set.name.c_str());
            return 1;
        }
        for (const Road &reference : references) {
            if (!benchmarkSet(set, reference)) {
                std::fprintf(stderr, "bench_matching: our matching of %s is not sensible\n", set.name.c_str());
                sensible = false;
            }
        }
    }
    return sensible ? 0 : 1;
}
