// Block exposure compensation against OpenCV's BlocksGainCompensator and
// BlocksChannelsCompensator on the same warped views: the four flower views (rendered with
// known exposure gains), spherically warped with their true rotations, at scale 1 and 2.
// Each side runs its feed and then applies its gains to every view; the residual is the
// mean absolute difference of overlapping views relative to their mean level.
#include "benchharness.h"
#include "exposurecompensate.h"

#include <QCoreApplication>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/stitching/detail/exposure_compensate.hpp>
#include <opencv2/stitching/detail/warpers.hpp>

#include <cstdio>
#include <string>

namespace {

constexpr double kFocal = 738.644048922061;

// World-from-camera rotations of samples/flower/truth.json.
const double kRotations[4][9] = {
    {0.9659258262890683, -0.009032654411099872, -0.2586613795333009, 0.0, 0.9993908270190958,
     -0.03489949670250097, 0.25881904510252074, 0.03371032518943586, 0.9653374103741355},
    {0.9974333633026837, -0.016192660339651572, -0.06974584949530101, 0.017449748351250485, 0.9996954135095479,
     0.01745240643728351, 0.06944200496223114, -0.018624659972702295, 0.9974121164231596},
    {0.992320753850756, 0.021574849814785784, 0.12179510389394452, -0.017441774902830158, 0.9992386149554826,
     -0.03489949670250097, -0.12245532232331229, 0.03250717209045274, 0.9919415193434417},
    {0.9612616959383189, 0.0, 0.27563735581699916, 0.0, 1.0, 0.0, -0.27563735581699916, 0.0, 0.9612616959383189}};

// One view after warping. The corner is the position of its top-left pixel on the plane shared by
// all views and may be negative; image and mask have the same size, with 255 in the mask where the
// source covers the pixel.
struct WarpedView
{
    cv::Point corner;
    cv::Mat image; // CV_8UC3
    cv::Mat mask;  // CV_8U
};

// Appends the four views in order and stops with false at the first image that cannot be read, so
// the vector may then hold only some of them.
bool loadWarpedViews(double scale, std::vector<WarpedView> &views)
{
    // With the focal length as sphere radius, the warp keeps the image scale near the centre: at
    // scale 1 a full turn would be 2 * pi * 738.6, about 4641 pixels.
    cv::detail::SphericalWarper warper(float(kFocal * scale));
    for (int i = 0; i < 4; ++i) {
        const std::string path = BenchHarness::samplesDir() + "/flower/flower_0" + std::to_string(i) + ".jpg";
        cv::Mat source = cv::imread(path, cv::IMREAD_COLOR);
        if (source.empty())
            return false;
        cv::resize(source, source, cv::Size(), scale, scale, cv::INTER_LINEAR);
        const cv::Mat K = (cv::Mat_<float>(3, 3) << float(kFocal * scale), 0, float(source.cols) / 2, 0,
                           float(kFocal * scale), float(source.rows) / 2, 0, 0, 1);
        const cv::Mat R = cv::Mat(3, 3, CV_64F, const_cast<double *>(kRotations[i])).clone();
        cv::Mat R32;
        R.convertTo(R32, CV_32F);
        WarpedView view;
        // Reflecting the border lets edge pixels interpolate with image content rather than black.
        // The mask goes through the same K and R, so it gets the same size; nearest-neighbour
        // sampling and a constant zero border keep it strictly 0 or 255.
        view.corner = warper.warp(source, K, R32, cv::INTER_LINEAR, cv::BORDER_REFLECT, view.image);
        warper.warp(cv::Mat(source.size(), CV_8U, cv::Scalar(255)), K, R32, cv::INTER_NEAREST, cv::BORDER_CONSTANT,
                    view.mask);
        views.push_back(view);
    }
    return true;
}

// Brings both sides' results to one range for the residual: 8-bit images are divided by 255, float
// images are only copied.
std::vector<cv::Mat> floatImages(const std::vector<cv::Mat> &images)
{
    std::vector<cv::Mat> result;
    for (const cv::Mat &image : images) {
        cv::Mat converted;
        image.convertTo(converted, CV_32FC3, image.depth() == CV_8U ? 1.0 / 255.0 : 1.0);
        result.push_back(converted);
    }
    return result;
}

double overlapResidual(const std::vector<WarpedView> &views, const std::vector<cv::Mat> &images)
{
    const std::vector<cv::Mat> floats = floatImages(images);
    double sum = 0.0;
    int pairs = 0;
    for (size_t a = 0; a < views.size(); ++a) {
        for (size_t b = a + 1; b < views.size(); ++b) {
            const cv::Rect overlap = cv::Rect(views[a].corner, views[a].image.size())
                                     & cv::Rect(views[b].corner, views[b].image.size());
            if (overlap.empty())
                continue;
            // Moves the shared rectangle into each view's own pixel coordinates: plane x 300 is
            // column 50 in a view whose corner is at 250.
            const cv::Rect inA = overlap - views[a].corner, inB = overlap - views[b].corner;
            const cv::Mat both = views[a].mask(inA) & views[b].mask(inB);
            if (cv::countNonZero(both) < 1000)
                continue;
            cv::Mat difference;
            cv::absdiff(floats[a](inA), floats[b](inB), difference);
            const cv::Scalar meanDifference = cv::mean(difference, both);
            const cv::Scalar level = cv::mean(floats[a](inA) + floats[b](inB), both);
            sum += (meanDifference[0] + meanDifference[1] + meanDifference[2])
                   / (0.5 * (level[0] + level[1] + level[2]));
            ++pairs;
        }
    }
    // Without a usable pair the result is 0, which compare() then rejects because nothing can fall
    // below it.
    return pairs > 0 ? sum / pairs : 0.0;
}

// Copying the vector alone would share the pixels, since copies of a cv::Mat refer to one buffer;
// the masks stay shared.
std::vector<PanoramaData> withOwnImages(const std::vector<PanoramaData> &entries)
{
    std::vector<PanoramaData> copy = entries;
    for (PanoramaData &entry : copy)
        entry.image = entry.image.clone();
    return copy;
}

// Feeds all views, then applies the gains in place to separate copies. Cloning the inputs keeps
// the caller's images unchanged for the next repeat, and cloning is part of the time on both
// sides.
std::vector<cv::Mat> runOurs(BlockExposureCompensator &compensator, const std::vector<WarpedView> &views,
                             const std::vector<cv::Mat> &inputs)
{
    std::vector<PanoramaData> entries(views.size());
    for (size_t k = 0; k < views.size(); ++k) {
        entries[k].corner = views[k].corner;
        entries[k].image = inputs[k].clone();
        entries[k].mask = views[k].mask;
    }
    // the pipeline feeds at low scale and applies at full scale: here both at one scale
    std::vector<PanoramaData> fullScale = withOwnImages(entries);
    compensator.feed(entries);
    std::vector<cv::Mat> result;
    for (size_t k = 0; k < fullScale.size(); ++k) {
        compensator.apply(int(k), fullScale[k]);
        result.push_back(fullScale[k].image);
    }
    return result;
}

std::vector<cv::Mat> runReference(cv::detail::ExposureCompensator &compensator, const std::vector<WarpedView> &views,
                                  const std::vector<cv::Mat> &inputs)
{
    std::vector<cv::Point> corners;
    std::vector<cv::UMat> images;
    std::vector<std::pair<cv::UMat, uchar>> masks;
    for (size_t k = 0; k < views.size(); ++k) {
        corners.push_back(views[k].corner);
        images.push_back(inputs[k].getUMat(cv::ACCESS_READ).clone());
        masks.emplace_back(views[k].mask.getUMat(cv::ACCESS_READ).clone(), uchar(255));
    }
    compensator.feed(corners, images, masks);
    std::vector<cv::Mat> result;
    for (size_t k = 0; k < views.size(); ++k) {
        cv::Mat image = inputs[k].clone();
        compensator.apply(int(k), corners[k], image, views[k].mask);
        result.push_back(image);
    }
    return result;
}

// Pipeline block sizes from the warper scale s and the source aspect a.
void setPipelineBlocks(BlockExposureCompensator &compensator, double scale, int divisor)
{
    // At scale 1 s is 738: divisor 5 gives blocks of 147 x 110 pixels and divisor 7 gives 105 x
    // 79, both rounded down. The aspect is that of 480 x 360 images.
    const int s = int(kFocal * scale);
    const double aspect = 480.0 / 360.0;
    compensator.blockWidth = s / divisor;
    compensator.blockHeight = int(s / (divisor * aspect));
    compensator.gainMapBlurPasses = 1;
}

// One timed run of a stage on each side, with the results and their overlap residuals.
struct StageRun
{
    BenchHarness::Measurement ours;
    BenchHarness::Measurement reference;
    std::vector<cv::Mat> ourResult;
    std::vector<cv::Mat> referenceResult;
    double ourResidual = 0.0;
    double referenceResidual = 0.0;
};

// Ours must derive from BlockExposureCompensator and Reference from OpenCV's ExposureCompensator,
// both default-constructible. Each repeat builds a new compensator, so no gains carry over, and
// the last repeat's images are the ones rated after the clock stops.
template <typename Ours, typename Reference>
StageRun runStage(const std::vector<WarpedView> &views, double scale, int blockDivisor,
                  const std::vector<cv::Mat> &ourInputs, const std::vector<cv::Mat> &referenceInputs)
{
    StageRun run;
    run.ours = BenchHarness::measure([&] {
        Ours compensator;
        setPipelineBlocks(compensator, scale, blockDivisor);
        run.ourResult = runOurs(compensator, views, ourInputs);
    });
    run.reference = BenchHarness::measure([&] {
        Reference compensator;
        run.referenceResult = runReference(compensator, views, referenceInputs);
    });
    run.ourResidual = overlapResidual(views, run.ourResult);
    run.referenceResidual = overlapResidual(views, run.referenceResult);
    return run;
}

std::string residualFields(double before, double ours, double reference, const std::vector<WarpedView> &views)
{
    char fields[200];
    // The width runs from the left edge of the first view to the right edge of the last. This
    // relies on the views being ordered left to right, as their rotations are, with yaws from -15
    // to 16 degrees.
    std::snprintf(fields, sizeof fields, "views=%d width=%d residual_before=%.4f ours_residual=%.4f ref_residual=%.4f",
                  int(views.size()), views.back().corner.x + views.back().image.cols - views.front().corner.x, before,
                  ours, reference);
    return fields;
}

// Runs both stages at one scale and prints a line for each, or neither if our side fails the
// check. Our side gets float images and OpenCV's gets 8-bit ones, the type its block compensators
// take.
bool compare(double scale)
{
    std::vector<WarpedView> views;
    if (!loadWarpedViews(scale, views)) {
        std::fprintf(stderr, "bench_exposure: flower samples missing in %s\n", BenchHarness::samplesDir().c_str());
        return false;
    }
    std::vector<cv::Mat> bytes;
    for (const WarpedView &view : views)
        bytes.push_back(view.image);
    const std::vector<cv::Mat> floats = floatImages(bytes);
    const double before = overlapResidual(views, bytes);
    // one untimed run of each side first, so that neither measures the other's allocator growth
    {
        GainExposureCompensator ours;
        cv::detail::BlocksGainCompensator reference;
        runOurs(ours, views, floats);
        runReference(reference, views, bytes);
    }
    const std::string suffix = scale == 1.0 ? "" : "_x" + std::to_string(int(scale));

    const StageRun gain = runStage<GainExposureCompensator, cv::detail::BlocksGainCompensator>(views, scale, 5, floats,
                                                                                                bytes);
    // the channel stage runs on the output of each side's gain stage, as in a pipeline
    const StageRun channel = runStage<ChannelExposureCompensator, cv::detail::BlocksChannelsCompensator>(
        views, scale, 7, gain.ourResult, gain.referenceResult);

    // Both stages are held to the residual of the untouched views, not to each other. The negated
    // form also rejects NaN, for which a plain >= would be false.
    if (!(gain.ourResidual < before) || !(channel.ourResidual < before)) {
        std::fprintf(stderr, "bench_exposure: compensation did not reduce the residual (%.4f -> %.4f, %.4f)\n", before,
                     gain.ourResidual, channel.ourResidual);
        return false;
    }
    BenchHarness::printResult("exposure_gain" + suffix, gain.ours, gain.reference,
                              residualFields(before, gain.ourResidual, gain.referenceResidual, views));
    BenchHarness::printResult("exposure_channel" + suffix, channel.ours, channel.reference,
                              residualFields(before, channel.ourResidual, channel.referenceResidual, views));
    return true;
}

// 300 overlapping views on a 30 x 10 grid: the memory of one gain feed over all their
// blocks. OpenCV's block compensators keep dense block-by-block matrices (here about
// 14,400 blocks, so gigabytes) and are not run.
bool measureLargeSet()
{
    const cv::Size viewSize(320, 240);
    std::vector<PanoramaData> entries;
    for (int row = 0; row < 10; ++row) {
        for (int column = 0; column < 30; ++column) {
            PanoramaData entry;
            // Each step is 60 % of a view, 192 pixels across and 144 down, so direct neighbours
            // share 128 columns or 96 rows.
            entry.corner = cv::Point(column * viewSize.width * 6 / 10, row * viewSize.height * 6 / 10);
            entry.image = cv::Mat(viewSize, CV_32FC3);
            cv::randu(entry.image, cv::Scalar::all(0.2), cv::Scalar::all(0.6));
            // Gains run from 0.80 to 1.19 and repeat every 40 views; the brightest pixels stay
            // within 0.6 * 1.19 = 0.714, so nothing leaves 0..1.
            entry.image *= 0.8 + 0.01 * ((row * 30 + column) % 40);
            entry.mask = cv::Mat(viewSize, CV_8U, cv::Scalar(255));
            entries.push_back(entry);
        }
    }
    int blocks = 0;
    const BenchHarness::Measurement feed = BenchHarness::measure(
        [&] {
            // Copied inside the measured run, so the peak contains the images themselves;
            // image_copies_mb is printed to set against it.
            std::vector<PanoramaData> copy = withOwnImages(entries);
            GainExposureCompensator compensator;
            // A 320 x 240 view splits into 8 x 6 = 48 blocks, which makes 14,400 for 300 views.
            compensator.blockWidth = compensator.blockHeight = 40;
            compensator.feed(copy);
            blocks = 0;
            for (const cv::Mat &map : compensator.gainMaps)
                blocks += int(map.total());
        },
        {0, 1});
    // 12 bytes per pixel for three floats: 300 * 76,800 * 12 bytes are about 263.7 MB.
    const double imagesMb = double(entries.size()) * viewSize.area() * 12 / (1024.0 * 1024.0);
    if (blocks == 0)
        return false;
    std::printf("MEASURE stage=exposure_gain_300_views ours_ms=%.1f ours_peak_mb=%.1f blocks=%d image_copies_mb=%.1f\n",
                feed.medianMs, feed.peakMb, blocks, imagesMb);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    // The first failing scale ends the run; the large set is measured only after both comparisons
    // have passed.
    for (double scale : {1.0, 2.0}) {
        if (!compare(scale))
            return 1;
    }
    return measureLargeSet() ? 0 : 1;
}
