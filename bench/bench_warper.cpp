// Warping a 24-megapixel 8-bit colour image and its mask onto a projection surface: our map-free
// kernels against cv::detail's warpers, which build maps and remap. Same camera and scale.
#include "benchharness.h"
#include "warper.h"

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/stitching/detail/warpers.hpp>

#include <cstdio>
#include <string>

namespace {

const cv::Size kSourceSize(6000, 4000);
// Enters K as the focal length and main as the scale of each warper; changing it moves both sides
// together.
constexpr float kFocal = 4200.f;

struct Frame
{
    cv::Mat image;
    cv::Mat mask;
    cv::Mat K;
    cv::Mat R;
};

// The fixed rotation tilts the camera about all three axes, so a mix-up of axes or signs would
// show in the comparison. Blurring keeps neighbouring pixels similar, so small rounding
// differences between the two samplers stay small in the result.
Frame makeFrame()
{
    Frame frame;
    frame.image.create(kSourceSize, CV_8UC3);
    cv::randu(frame.image, cv::Scalar::all(0), cv::Scalar::all(255));
    cv::GaussianBlur(frame.image, frame.image, cv::Size(0, 0), 4.0);
    frame.mask = cv::Mat(kSourceSize, CV_8UC1, cv::Scalar(255));
    frame.K = (cv::Mat_<float>(3, 3) << kFocal, 0, (kSourceSize.width - 1) / 2.f, 0, kFocal,
               (kSourceSize.height - 1) / 2.f, 0, 0, 1);
    cv::Mat rotation;
    cv::Rodrigues(cv::Vec3d(0.1, 0.3, 0.02), rotation);
    // Rodrigues yields doubles here, but cv::detail's warpers accept only CV_32F for K and R.
    rotation.convertTo(frame.R, CV_32F);
    return frame;
}

/// Mean absolute difference over the common part of two warps whose corners may differ by
/// the rounding of the result rectangle.
double meanDifference(const cv::Mat &ours, cv::Point oursCorner, const cv::Mat &reference, cv::Point referenceCorner)
{
    const cv::Rect oursRect(oursCorner, ours.size());
    const cv::Rect referenceRect(referenceCorner, reference.size());
    // The two rectangles may be off by a pixel, so only their shared area is compared. Subtracting
    // a corner turns plane coordinates into image coordinates: an overlap starting at y = 20 is
    // row 0 for a corner at 20 and row 1 for one at 19.
    const cv::Rect common = oursRect & referenceRect;
    // Disjoint results must fail, and this value exceeds the limit of 1.0 that compare applies.
    if (common.empty())
        return 1e9;
    cv::Mat difference;
    cv::absdiff(ours(common - oursCorner), reference(common - referenceCorner), difference);
    // Flattening the channels makes the first mean cover all three colours; the one-channel mask
    // passes through unchanged.
    return cv::mean(difference.reshape(1))[0];
}

// Measures ours, then the reference, and afterwards warps once more with ours for the pixel check.
// With the harness defaults each side runs six times, one warm-up and five timed runs.
template <class Warper>
bool compare(const std::string &name, Warper &ours, cv::detail::RotationWarper &reference, const Frame &frame)
{
    cv::Mat oursImage, oursMask, referenceImage, referenceMask;
    cv::Point oursCorner, referenceCorner;
    const BenchHarness::Measurement oursTime = BenchHarness::measure([&] {
        // The rectangle is computed inside the timing because the reference's warp also works out
        // its own. This is also the only call that receives K and R, so it has to precede
        // directWarp.
        const cv::Rect roi = ours.warpRoi(frame.image.size(), frame.K, frame.R);
        // Inclusive corner, hence the minus one in both directions.
        const cv::Point br(roi.x + roi.width - 1, roi.y + roi.height - 1);
        cv::Mat image, mask;
        oursCorner = warper_detail::directWarp(ours.projector(), frame.image, cv::INTER_LINEAR, cv::BORDER_REFLECT,
                                               roi.tl(), br, image);
        // Nearest-neighbour sampling keeps the mask at 0 or 255, so counting its non-zero pixels
        // measures the covered area.
        warper_detail::directWarp(ours.projector(), frame.mask, cv::INTER_NEAREST, cv::BORDER_CONSTANT, roi.tl(), br,
                                  mask);
        // Replaces the result of the previous run only now, so from the second run on two results
        // exist at once and count towards the peak. The reference's lambda does the same, which
        // keeps the memory figures comparable.
        oursImage = image;
        oursMask = mask;
    });
    // Frees our output so that the reference is not measured with it still resident.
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
        // Restores the images released above, using the same rectangle, so oursCorner remains
        // valid.
        const cv::Rect roi = ours.warpRoi(frame.image.size(), frame.K, frame.R);
        const cv::Point br(roi.x + roi.width - 1, roi.y + roi.height - 1);
        warper_detail::directWarp(ours.projector(), frame.image, cv::INTER_LINEAR, cv::BORDER_REFLECT, roi.tl(), br,
                                  oursImage);
        warper_detail::directWarp(ours.projector(), frame.mask, cv::INTER_NEAREST, cv::BORDER_CONSTANT, roi.tl(), br,
                                  oursMask);
    }
    const double imageDifference = meanDifference(oursImage, oursCorner, referenceImage, referenceCorner);
    const double maskDifference = meanDifference(oursMask, oursCorner, referenceMask, referenceCorner);
    // A ratio of covered pixels: 9,990 of ours against 10,000 gives 0.999, the lowest value that
    // passes. The maximum with 1 avoids a division by zero.
    const double coverage = double(cv::countNonZero(oursMask)) / std::max(1, cv::countNonZero(referenceMask));
    char extra[200];
    std::snprintf(extra, sizeof extra, "megapixels_out=%.1f mean_abs_diff=%.3f mask_mean_abs_diff=%.3f coverage=%.4f",
                  oursImage.total() / 1e6, imageDifference, maskDifference, coverage);
    BenchHarness::printResult(name, oursTime, referenceTime, extra);
    // Runs after the RESULT line is printed, so a mismatch still leaves its figures in the output.
    if (imageDifference > 1.0 || maskDifference > 1.0 || coverage < 0.999 || coverage > 1.001) {
        std::fprintf(stderr, "bench_warper: %s differs from OpenCV's warp\n", name.c_str());
        return false;
    }
    return true;
}

} // namespace

int main()
{
    const Frame frame = makeFrame();
    bool ok = true;
    {
        SphericalWarper ours(kFocal, 1, 1);
        cv::detail::SphericalWarper reference(kFocal);
        // compare comes first in the expression; with ok in front, a failure would skip the
        // remaining projections.
        ok = compare("warp_spherical", ours, reference, frame) && ok;
    }
    {
        PlaneWarper ours(kFocal);
        cv::detail::PlaneWarper reference(kFocal);
        ok = compare("warp_plane", ours, reference, frame) && ok;
    }
    return ok ? 0 : 1;
}
