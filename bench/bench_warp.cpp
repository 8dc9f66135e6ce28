// Warping a 24-megapixel 8-bit colour image and its mask onto each projection surface that
// OpenCV's stitching module also has: our map-free kernels against cv::detail's warpers, which
// build maps and remap. Same camera and scale; one RESULT line per projection.
#include "benchharness.h"
#include "warper.h"

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/stitching/detail/warpers.hpp>

#include <cstdio>
#include <string>

namespace {

// Both sides of a comparison read a source of this size: 6000 x 4000 gives the 24 megapixels.
const cv::Size kSourceSize(6000, 4000);
// Used twice, as the focal length in K and as the scale handed to both warpers of a pair, so the
// two sides project at the same size.
constexpr float kFocal = 4200.f;

struct Frame
{
    cv::Mat image;
    cv::Mat mask;
    cv::Mat K;
    cv::Mat R;
};

// Builds the one input that all comparisons share. In raw noise the slightest shift of a sampling
// position would cause a large pixel difference, so the noise is blurred with sigma 4; the zero
// kernel size lets OpenCV derive the kernel from sigma.
Frame makeFrame()
{
    Frame frame;
    frame.image.create(kSourceSize, CV_8UC3);
    cv::randu(frame.image, cv::Scalar::all(0), cv::Scalar::all(255));
    cv::GaussianBlur(frame.image, frame.image, cv::Size(0, 0), 4.0);
    frame.mask = cv::Mat(kSourceSize, CV_8UC1, cv::Scalar(255));
    // The principal point is the centre of the pixel grid, (2999.5, 1999.5) for indices 0..5999
    // and 0..3999. K and R must both be CV_32F, which cv::detail's warpers assert; hence the
    // conversion of the double matrix from Rodrigues below.
    frame.K = (cv::Mat_<float>(3, 3) << kFocal, 0, (kSourceSize.width - 1) / 2.f, 0, kFocal,
               (kSourceSize.height - 1) / 2.f, 0, 0, 1);
    cv::Mat rotation;
    cv::Rodrigues(cv::Vec3d(0.1, 0.3, 0.02), rotation);
    rotation.convertTo(frame.R, CV_32F);
    return frame;
}

/// Mean absolute difference over the common part of two warps whose corners may differ by
/// the rounding of the result rectangle.
double meanDifference(const cv::Mat &ours, cv::Point oursCorner, const cv::Mat &reference, cv::Point referenceCorner)
{
    const cv::Rect oursRect(oursCorner, ours.size());
    const cv::Rect referenceRect(referenceCorner, reference.size());
    // Corners are positions in the common output plane, so the overlap is taken there and then
    // shifted into each image. If ours starts at x = -100 and the reference at -99, the overlap
    // starts at -99: column 1 of ours, column 0 of the reference.
    const cv::Rect common = oursRect & referenceRect;
    // Without an overlap there is nothing to average; 1e9 is far above the limit of 1.0 in compare
    // and so counts as a mismatch.
    if (common.empty())
        return 1e9;
    cv::Mat difference;
    cv::absdiff(ours(common - oursCorner), reference(common - referenceCorner), difference);
    // One channel per element, so that [0] is the mean over all colour values and not over blue
    // alone.
    return cv::mean(difference.reshape(1))[0];
}

enum class Content { Same, DiffersByDesign };

// Warper is deduced as the concrete type because its projector goes to directWarp, while OpenCV's
// side is called through the RotationWarper base. Both references bind to the temporaries built in
// main, which live until the call ends.
template <class Warper>
bool compare(const std::string &name, Warper &&ours, cv::detail::RotationWarper &&reference, const Frame &frame,
             Content content = Content::Same)
{
    cv::Mat oursImage, oursMask, referenceImage, referenceMask;
    cv::Point oursCorner, referenceCorner;
    const BenchHarness::Measurement oursTime = BenchHarness::measure([&] {
        // Must come before directWarp: K and R are passed only here, and directWarp receives
        // nothing but the projector.
        const cv::Rect roi = ours.warpRoi(frame.image.size(), frame.K, frame.R);
        // The last pixel inside the rectangle, unlike cv::Rect::br(), which lies one past it: x =
        // 10 and width = 5 give 14.
        const cv::Point br(roi.x + roi.width - 1, roi.y + roi.height - 1);
        // Fresh matrices in each run keep the allocation of the result inside the timing; the
        // assignments at the end share the pixels without copying.
        cv::Mat image, mask;
        oursCorner = warper_detail::directWarp(ours.projector(), frame.image, cv::INTER_LINEAR, cv::BORDER_REFLECT,
                                               roi.tl(), br, image);
        warper_detail::directWarp(ours.projector(), frame.mask, cv::INTER_NEAREST, cv::BORDER_CONSTANT, roi.tl(), br,
                                  mask);
        oursImage = image;
        oursMask = mask;
    });
    // Our results are dropped before the reference is measured, so they do not stay resident
    // during its runs.
    oursImage.release();
    oursMask.release();
    const BenchHarness::Measurement referenceTime = BenchHarness::measure([&] {
        cv::Mat image, mask;
        referenceCorner = reference.warp(frame.image, frame.K, frame.R, cv::INTER_LINEAR, cv::BORDER_REFLECT, image);
        reference.warp(frame.mask, frame.K, frame.R, cv::INTER_NEAREST, cv::BORDER_CONSTANT, mask);
        referenceImage = image;
        referenceMask = mask;
    });
    // the comparison run itself, outside the timing
    {
        // Computes our pixels again, as they were released above. The corner is still the one from
        // the timed runs, which used the same rectangle.
        const cv::Rect roi = ours.warpRoi(frame.image.size(), frame.K, frame.R);
        const cv::Point br(roi.x + roi.width - 1, roi.y + roi.height - 1);
        warper_detail::directWarp(ours.projector(), frame.image, cv::INTER_LINEAR, cv::BORDER_REFLECT, roi.tl(), br,
                                  oursImage);
        warper_detail::directWarp(ours.projector(), frame.mask, cv::INTER_NEAREST, cv::BORDER_CONSTANT, roi.tl(), br,
                                  oursMask);
    }
    const double imageDifference = meanDifference(oursImage, oursCorner, referenceImage, referenceCorner);
    const double maskDifference = meanDifference(oursMask, oursCorner, referenceMask, referenceCorner);
    // Counted over the whole masks, not just the overlap, so a warp that loses an edge shows up
    // here. An empty reference mask divides by 1 instead of 0.
    const double coverage = double(cv::countNonZero(oursMask)) / std::max(1, cv::countNonZero(referenceMask));
    char extra[240];
    std::snprintf(extra, sizeof extra,
                  "megapixels_out=%.1f mean_abs_diff=%.3f mask_mean_abs_diff=%.3f coverage=%.4f content=%s",
                  oursImage.total() / 1e6, imageDifference, maskDifference, coverage,
                  content == Content::Same ? "same" : "differs_by_design");
    BenchHarness::printResult(name, oursTime, referenceTime, extra);
    // The differences are still printed, but success only needs a non-empty image with some of its
    // mask set.
    if (content == Content::DiffersByDesign)
        return !oursImage.empty() && cv::countNonZero(oursMask) > 0;
    // With mask values of 0 and 255, a mean difference of 1.0 means that about 1 in 255 pixels
    // disagrees, or 0.4 percent.
    if (imageDifference > 1.0 || maskDifference > 1.0 || coverage < 0.999 || coverage > 1.001) {
        std::fprintf(stderr, "bench_warp: %s differs from OpenCV's warp\n", name.c_str());
        return false;
    }
    return true;
}

} // namespace

int main()
{
    const Frame frame = makeFrame();
    const float f = kFocal;
    bool ok = true;
    // The call stands left of && so that each projection runs and prints its line even after an
    // earlier one has failed.
    ok = compare("warp_spherical", SphericalWarper(f, 1, 1), cv::detail::SphericalWarper(f), frame) && ok;
    ok = compare("warp_plane", PlaneWarper(f), cv::detail::PlaneWarper(f), frame) && ok;
    ok = compare("warp_cylindrical", CylindricalWarper(f, 1, 0.65f), cv::detail::CylindricalWarper(f), frame) && ok;
    ok = compare("warp_fisheye", FisheyeWarper(f, 1, 1), cv::detail::FisheyeWarper(f), frame) && ok;
    // our stereographic radius law is sin / (1.1 - cos), OpenCV's sin / (1 - cos): only the time compares
    ok = compare("warp_stereographic", StereographicWarper(f, 1, 1), cv::detail::StereographicWarper(f), frame,
                 Content::DiffersByDesign)
        && ok;
    // The trailing 2 and 1 go to both sides and must stay equal for the images to match; the 0.65
    // factors go only to ours.
    ok = compare("warp_compressed_a2b1", CompressedRectilinearWarper(f, 0.65f, 0.65f, 2, 1),
                 cv::detail::CompressedRectilinearWarper(f, 2, 1), frame)
        && ok;
    ok = compare("warp_compressed_portrait_a2b1", CompressedRectilinearPortraitWarper(f, 0.65f, 0.65f, 2, 1),
                 cv::detail::CompressedRectilinearPortraitWarper(f, 2, 1), frame)
        && ok;
    ok = compare("warp_panini_a2b1", PaniniWarper(f, 0.65f, 0.65f, 2, 1), cv::detail::PaniniWarper(f, 2, 1), frame)
        && ok;
    ok = compare("warp_panini_portrait_a2b1", PaniniPortraitWarper(f, 0.75f, 0.75f, 2, 1),
                 cv::detail::PaniniPortraitWarper(f, 2, 1), frame)
        && ok;
    ok = compare("warp_mercator", MercatorWarper(f, 1, 0.75f), cv::detail::MercatorWarper(f), frame) && ok;
    ok = compare("warp_transverse_mercator", TransverseMercatorWarper(f, 0.75f, 1),
                 cv::detail::TransverseMercatorWarper(f), frame)
        && ok;
    return ok ? 0 : 1;
}
