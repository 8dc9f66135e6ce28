// Multi-band blending of the same seam-cut views into a 20-megapixel canvas: ours (fed
// from parallel workers, as the pipeline feeds it) against cv::detail::MultiBandBlender
// (fed in order, it is not safe for concurrent feeds) with the same band count. Both
// outputs are compared, so that a fast wrong blend fails. The peak is the process's
// resident memory: with glibc's per-thread arenas it includes what the feeding threads
// keep cached; MALLOC_ARENA_MAX=1 shows the blend's own working set.
#include "benchharness.h"
#include "blender.h"

#include <QCoreApplication>
#include <QtConcurrent/QtConcurrentMap>

#include <opencv2/imgproc.hpp>
#include <opencv2/stitching/detail/blenders.hpp>

#include <cmath>
#include <cstdio>
#include <string>

namespace {

constexpr int kViews = 10;
constexpr int kViewWidth = 1600;
constexpr int kViewHeight = 3200;
constexpr int kStep = 530;

struct View
{
    cv::Point corner;
    cv::Mat image;     // CV_32FC3, 0..1
    cv::Mat shortImage; // CV_16SC3, 0..255, what OpenCV's blender takes
    cv::Mat mask;      // seam-cut coverage
};

// Smooth scene content plus fine texture, with a different exposure per view.
cv::Mat viewImage(int index)
{
    cv::Mat small(kViewHeight / 16, kViewWidth / 16, CV_32FC3);
    cv::RNG rng(unsigned(index + 1));
    rng.fill(small, cv::RNG::UNIFORM, cv::Scalar::all(0.2), cv::Scalar::all(0.7));
    cv::Mat image;
    cv::resize(small, image, cv::Size(kViewWidth, kViewHeight), 0, 0, cv::INTER_CUBIC);
    cv::Mat texture(image.size(), CV_32FC3);
    rng.fill(texture, cv::RNG::NORMAL, cv::Scalar::all(0), cv::Scalar::all(0.03));
    image += texture;
    image *= 0.85 + 0.06 * (index % 4);
    return image;
}

std::vector<View> makeViews()
{
    std::vector<View> views(kViews);
    for (int k = 0; k < kViews; ++k) {
        View &view = views[size_t(k)];
        view.corner = cv::Point(k * kStep, (k % 3) * 8);
        view.image = viewImage(k);
        view.image.convertTo(view.shortImage, CV_16SC3, 255.0);
        // the seam in the middle of each overlap, as a seam finder leaves the masks
        view.mask = cv::Mat::zeros(view.image.size(), CV_8U);
        const int overlap = kViewWidth - kStep;
        const int left = k == 0 ? 0 : overlap / 2;
        const int right = k == kViews - 1 ? kViewWidth : kViewWidth - overlap / 2;
        view.mask.colRange(left, right).setTo(255);
    }
    return views;
}

cv::Rect canvasOf(const std::vector<View> &views)
{
    cv::Rect canvas;
    for (const View &view : views)
        canvas |= cv::Rect(view.corner, view.image.size());
    return canvas;
}

// The pipeline's band count for a result rectangle (blend strength 10).
int pipelineBands(const cv::Rect &canvas)
{
    const float level = std::log(10.0f * std::sqrt(float(canvas.width) * float(canvas.height)) / 100.0f);
    return int(std::ceil(double(level) / 0.6931471805599453)) - 1;
}

// Mean absolute difference of the green channel, over the mask when one is given.
double meanDifference(const cv::Mat &a, const cv::Mat &b, const cv::Mat &mask)
{
    cv::Mat difference;
    cv::absdiff(a, b, difference);
    return mask.empty() ? cv::mean(difference)[1] : cv::mean(difference, mask)[1];
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    const std::vector<View> views = makeViews();
    const cv::Rect canvas = canvasOf(views);
    const int bands = pipelineBands(canvas);

    cv::Mat ours, oursMask;
    const BenchHarness::Measurement ourBlend = BenchHarness::measure(
        [&] {
            ours.release();
            oursMask.release();
            MultiBandBlender blender;
            blender.numBands = bands;
            blender.prepare(canvas);
            std::vector<PanoramaData> items(views.size());
            for (size_t k = 0; k < views.size(); ++k)
                items[k] = {views[k].corner, views[k].image, views[k].mask, false};
            QtConcurrent::blockingMap(items, [&blender](const PanoramaData &item) { blender.feed(item); });
            blender.blend(ours, oursMask);
        },
        {1, 3});

    cv::Mat reference, referenceMask;
    const BenchHarness::Measurement referenceBlend = BenchHarness::measure(
        [&] {
            reference.release();
            referenceMask.release();
            cv::detail::MultiBandBlender blender(false, bands, CV_32F);
            blender.prepare(canvas);
            for (const View &view : views)
                blender.feed(view.shortImage, view.mask, view.corner);
            blender.blend(reference, referenceMask);
        },
        {1, 3});

    cv::Mat referenceFloat;
    reference.convertTo(referenceFloat, CV_32FC3, 1.0 / 255.0);
    if (ours.size() != referenceFloat.size() || cv::countNonZero(oursMask) < canvas.area() * 9 / 10) {
        std::fprintf(stderr, "bench_blend: wrong output size or coverage\n");
        return 1;
    }
    // left of the first overlap only the first view covers: a blend must give it back
    const cv::Rect alone(0, 0, kStep - 40, kViewHeight);
    const double oursAlone = meanDifference(ours(alone), views[0].image(alone), cv::Mat());
    const double referenceAlone = meanDifference(referenceFloat(alone), views[0].image(alone), cv::Mat());
    const double betweenBlends = meanDifference(ours, referenceFloat, oursMask & referenceMask);
    // OpenCV's blender works on 16-bit integer levels: it differs from its single input by
    // about 3/255 on average, so the two blends agree only to that level
    if (oursAlone > 1e-3 || betweenBlends > 0.03) {
        std::fprintf(stderr, "bench_blend: wrong blend (single view %.5f, against OpenCV %.4f)\n", oursAlone,
                     betweenBlends);
        return 1;
    }
    char fields[240];
    std::snprintf(fields, sizeof fields,
                  "canvas=%dx%d megapixels=%.1f bands=%d views=%d ours_single_view_error=%.5f "
                  "ref_single_view_error=%.5f ours_vs_ref=%.4f",
                  canvas.width, canvas.height, canvas.area() / 1e6, bands, kViews, oursAlone, referenceAlone,
                  betweenBlends);
    BenchHarness::printResult("blend", ourBlend, referenceBlend, fields);
    return 0;
}
