// Seam finding on low-resolution warped views of one synthetic scene: ours against
// cv::detail::DpSeamFinder (COLOR_GRAD) on the same images, corners and masks. Besides the time,
// each line reports the summed colour difference along the seams that each finder leaves.
#include "benchharness.h"
#include "seamfinder.h"

#include <opencv2/imgproc.hpp>
#include <opencv2/stitching/detail/seam_finders.hpp>

#include <cstdio>
#include <string>
#include <vector>

namespace {

struct Views
{
    std::vector<cv::Mat> images; ///< CV_32FC3 in [0, 1]
    std::vector<cv::Mat> masks;
    std::vector<cv::Point> corners;
};

/// A smooth scene with many sharp-edged blobs, so that a cut through the wrong place shows.
cv::Mat scene(cv::Size size, cv::RNG &rng)
{
    cv::Mat image(size, CV_32FC3);
    for (int y = 0; y < size.height; ++y) {
        auto *row = image.ptr<cv::Vec3f>(y);
        for (int x = 0; x < size.width; ++x)
            row[x] = cv::Vec3f(0.3f + 0.4f * x / size.width, 0.4f + 0.3f * y / size.height, 0.5f);
    }
    for (int i = 0; i < size.area() / 300; ++i) {
        const cv::Point centre(rng.uniform(0, size.width), rng.uniform(0, size.height));
        const cv::Scalar colour(rng.uniform(0.0, 1.0), rng.uniform(0.0, 1.0), rng.uniform(0.0, 1.0));
        cv::circle(image, centre, rng.uniform(2, 14), colour, cv::FILLED);
    }
    return image;
}

/// The outline a spherical warp gives a frame: top and bottom bow towards the centre.
cv::Mat warpedMask(cv::Size size)
{
    cv::Mat mask = cv::Mat::zeros(size, CV_8U);
    const double half = size.width / 2.0;
    for (int x = 0; x < size.width; ++x) {
        const double t = (x - half) / half;
        const int inset = int(0.08 * size.height * t * t);
        mask.col(x).rowRange(inset, size.height - inset).setTo(255);
    }
    return mask;
}

/// Views on a grid of rows x columns; each sees the scene with its own noise, a slight gain and,
/// in every second view, an object that the neighbours do not see.
Views makeViews(int rows, int columns, cv::Size viewSize, double overlap)
{
    cv::RNG rng(12345);
    const int stepX = int(viewSize.width * (1.0 - overlap));
    const int stepY = int(viewSize.height * (1.0 - overlap));
    const cv::Size sceneSize(stepX * (columns - 1) + viewSize.width + 20, stepY * (rows - 1) + viewSize.height + 20);
    const cv::Mat world = scene(sceneSize, rng);
    Views views;
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < columns; ++c) {
            const cv::Point corner(c * stepX + rng.uniform(0, 10), r * stepY + rng.uniform(0, 10));
            cv::Mat image = world(cv::Rect(corner, viewSize)).clone();
            cv::Mat noise(viewSize, CV_32FC3);
            rng.fill(noise, cv::RNG::NORMAL, 0.0, 0.01);
            image = image * rng.uniform(0.97, 1.03) + noise;
            if ((r + c) % 2 == 1) {
                const cv::Point object(rng.uniform(0, viewSize.width / 4), rng.uniform(viewSize.height / 4, viewSize.height * 3 / 4));
                cv::circle(image, object, viewSize.height / 10, cv::Scalar(0.95, 0.05, 0.9), cv::FILLED);
            }
            views.images.push_back(image);
            views.masks.push_back(warpedMask(viewSize));
            views.corners.push_back(corner);
        }
    }
    return views;
}

std::vector<PanoramaData> oursInput(const Views &views)
{
    std::vector<PanoramaData> entries;
    for (std::size_t i = 0; i < views.images.size(); ++i) {
        PanoramaData whole;
        whole.corner = views.corners[i];
        whole.image = views.images[i];
        whole.mask = views.masks[i].clone();
        entries.push_back(whole);
        entries.emplace_back();
    }
    return entries;
}

struct SeamQuality
{
    double colourDifference = 0.0; ///< summed over the edges between pixels kept by different views
    long lostPixels = 0;           ///< covered before, kept by no view
    long doubledPixels = 0;        ///< kept by two or more views
};

float squaredDifference(const cv::Vec3f &a, const cv::Vec3f &b)
{
    const cv::Vec3f d = a - b;
    return d.dot(d);
}

/// The colour step a viewer sees where the kept view changes between two neighbouring pixels:
/// at both pixels, the difference of the two views (where both cover both pixels).
SeamQuality seamQuality(const Views &views, const std::vector<cv::Mat> &finalMasks)
{
    cv::Rect area;
    for (std::size_t i = 0; i < views.images.size(); ++i)
        area |= cv::Rect(views.corners[i], views.images[i].size());
    cv::Mat owner(area.size(), CV_32S, cv::Scalar(-1));
    cv::Mat keptCount = cv::Mat::zeros(area.size(), CV_32S);
    cv::Mat covered = cv::Mat::zeros(area.size(), CV_8U);
    for (std::size_t i = 0; i < views.images.size(); ++i) {
        const cv::Rect rect(views.corners[i] - area.tl(), views.images[i].size());
        owner(rect).setTo(int(i), finalMasks[i]);
        cv::Mat kept = keptCount(rect);
        cv::add(kept, cv::Scalar(1), kept, finalMasks[i]);
        covered(rect).setTo(255, views.masks[i]);
    }
    SeamQuality quality;
    quality.lostPixels = cv::countNonZero(covered) - cv::countNonZero(keptCount);
    quality.doubledPixels = cv::countNonZero(keptCount > 1);

    const auto coversAt = [&](int view, cv::Point p) {
        const cv::Point local = p + area.tl() - views.corners[view];
        return local.x >= 0 && local.y >= 0 && local.x < views.masks[view].cols && local.y < views.masks[view].rows
               && views.masks[view].at<uchar>(local);
    };
    const auto colourAt = [&](int view, cv::Point p) {
        return views.images[view].at<cv::Vec3f>(p + area.tl() - views.corners[view]);
    };
    for (int y = 0; y < area.height; ++y) {
        for (int x = 0; x < area.width; ++x) {
            const cv::Point p(x, y);
            const int a = owner.at<int>(p);
            for (const cv::Point &q : {cv::Point(x + 1, y), cv::Point(x, y + 1)}) {
                if (q.x >= area.width || q.y >= area.height)
                    continue;
                const int b = owner.at<int>(q);
                if (a < 0 || b < 0 || a == b)
                    continue;
                if (!coversAt(a, q) || !coversAt(b, p))
                    continue;
                quality.colourDifference += squaredDifference(colourAt(a, p), colourAt(b, p))
                                            + squaredDifference(colourAt(a, q), colourAt(b, q));
            }
        }
    }
    return quality;
}

bool compare(const std::string &stage, const Views &views)
{
    std::vector<cv::UMat> sources;
    for (const cv::Mat &image : views.images)
        sources.push_back(image.getUMat(cv::ACCESS_READ));
    std::vector<cv::Mat> referenceMasks;
    const BenchHarness::Measurement reference = BenchHarness::measure([&] {
        std::vector<cv::UMat> masks;
        for (const cv::Mat &mask : views.masks)
            masks.push_back(mask.getUMat(cv::ACCESS_READ).clone());
        cv::detail::DpSeamFinder finder(cv::detail::DpSeamFinder::COLOR_GRAD);
        finder.find(sources, views.corners, masks);
        referenceMasks.clear();
        for (const cv::UMat &mask : masks)
            referenceMasks.push_back(mask.getMat(cv::ACCESS_READ).clone());
    });

    std::vector<cv::Mat> oursMasks;
    const BenchHarness::Measurement ours = BenchHarness::measure([&] {
        std::vector<PanoramaData> entries = oursInput(views);
        DpSeamFinder(DpSeamFinder::COST_COLOR_GRADIENT).find(entries);
        oursMasks.clear();
        for (std::size_t i = 0; i < entries.size(); i += 2)
            oursMasks.push_back(entries[i].mask);
    });

    const SeamQuality oursQuality = seamQuality(views, oursMasks);
    const SeamQuality referenceQuality = seamQuality(views, referenceMasks);
    if (oursQuality.lostPixels != 0 || oursQuality.doubledPixels != 0) {
        std::fprintf(stderr, "bench_seams: %s: our masks lose %ld and double %ld pixels\n", stage.c_str(),
                     oursQuality.lostPixels, oursQuality.doubledPixels);
        return false;
    }
    char fields[256];
    std::snprintf(fields, sizeof fields,
                  "views=%zu ours_seam_diff=%.3f ref_seam_diff=%.3f seam_diff_ratio=%.3f ref_lost=%ld ref_doubled=%ld",
                  views.images.size(), oursQuality.colourDifference, referenceQuality.colourDifference,
                  referenceQuality.colourDifference > 0 ? oursQuality.colourDifference / referenceQuality.colourDifference
                                                        : 0.0,
                  referenceQuality.lostPixels, referenceQuality.doubledPixels);
    BenchHarness::printResult(stage, ours, reference, fields);
    return true;
}

} // namespace

int main()
{
    // Start OpenCV's worker threads before measuring, so that their stacks are not charged to our stage.
    cv::parallel_for_(cv::Range(0, 64), [](const cv::Range &) {});
    bool ok = compare("seams_strip", makeViews(1, 8, {480, 360}, 0.35));
    ok = compare("seams_grid", makeViews(3, 5, {400, 300}, 0.3)) && ok;
    return ok ? 0 : 1;
}
