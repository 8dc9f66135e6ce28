/*
 * Merges placed images and their masks into one canvas, in the order prepare, feed for the images,
 * blend. Blender copies masked pixels over what is there. MultiBandBlender splits an image into
 * frequency bands, adds them weighted to two shared pyramids, and on blend divides by the summed
 * weights and collapses the bands from coarse to fine. Feeds may run concurrently: feedMutex
 * guards the pyramids and FeedSlot bounds how many feeds hold image copies. blend gives the
 * accumulators away, so a new canvas starts with prepare.
 */
#include "blender.h"
#include "contractcheck.h"

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/stitching/detail/util.hpp>

#include <algorithm>
#include <cmath>

namespace {

constexpr const char *kSourceName = "processor/blender";

#define BLENDER_CHECK(condition) KESTRUNE_CHECK(condition, kSourceName)

constexpr int kMaxBands = 8;
constexpr int kMaxTileSide = 4096;
constexpr double kLn2 = 0.6931471805599453;
// mask byte to blend weight: 1 / 255
constexpr double kByteToWeight = 0.00392156862745098;

// Pads a length up to a multiple of the pyramid period.
int paddingTo(int length, int period)
{
    // With period 32 a length of 1000 leaves 8 and needs 24; the outer modulo turns a full period
    // into 0 when the length already fits.
    return (period - length % period) % period;
}

void createMaskAndZeroInvalidPixels(cv::Mat &image, const cv::Mat &weight, cv::Mat &mask)
{
    BLENDER_CHECK(weight.size() == image.size());
    BLENDER_CHECK(weight.type() == CV_32F);
    BLENDER_CHECK(image.type() == CV_32FC3);
    mask.create(image.size(), CV_8U);
    cv::parallel_for_(cv::Range(0, image.rows), [&](const cv::Range &rows) {
        for (int y = rows.start; y < rows.end; ++y) {
            const float *weightRow = weight.ptr<float>(y);
            float *pixel = image.ptr<float>(y);
            uchar *maskRow = mask.ptr<uchar>(y);
            for (int x = 0; x < image.cols; ++x) {
                // blend passes the weights of level 0, which are never blurred, so coverage here
                // is the union of the fed masks. Even a mask byte of 1 gives about 0.0039, well
                // above the threshold.
                const bool covered = weightRow[x] > 1e-6f;
                maskRow[x] = covered ? 255 : 0;
                // The coarser levels spread colour beyond the covered area, which has to be wiped
                // here.
                if (!covered)
                    pixel[3 * x] = pixel[3 * x + 1] = pixel[3 * x + 2] = 0.0f;
            }
        }
    });
}

} // namespace

int pyramidBandCount(int requested, int longerSide)
{
    // The base-2 logarithm, rounded up, limits the bands to what the size can bear: a side of 100
    // allows 7, so a request for 5 stays 5. A side of 0 or 1 has no usable logarithm and gets no
    // bands.
    const int limit = longerSide > 1 ? int(std::ceil(std::log(double(longerSide)) / kLn2)) : 0;
    return std::clamp(std::min(requested, limit), 0, kMaxBands);
}

void normalizeUsingWeightMap(cv::InputArray weightArray, cv::InputOutputArray imageArray)
{
    const cv::Mat weight = weightArray.getMat();
    // getMat returns a header on the caller's pixels, so the division happens in place.
    cv::Mat image = imageArray.getMat();
    BLENDER_CHECK(weight.size() == image.size());
    BLENDER_CHECK(weight.type() == CV_32F);
    BLENDER_CHECK(image.type() == CV_32FC3);
    cv::parallel_for_(cv::Range(0, image.rows), [&](const cv::Range &rows) {
        for (int y = rows.start; y < rows.end; ++y) {
            const float *weightRow = weight.ptr<float>(y);
            float *pixel = image.ptr<float>(y);
            for (int x = 0; x < image.cols; ++x) {
                // The small term keeps an unweighted pixel from dividing by zero: its sum is 0 and
                // stays 0. Where weight has gathered, its effect is negligible.
                const float inverse = 1.0f / (weightRow[x] + 1e-6f);
                pixel[3 * x] *= inverse;
                pixel[3 * x + 1] *= inverse;
                pixel[3 * x + 2] *= inverse;
            }
        }
    });
}

// Gathers colour times weight and the weight itself, leaving the division to
// normalizeUsingWeightMap: 100 and 200, both with weight 1, give 300 and 2, later 150. The targets
// are read and rewritten without a lock here, so addTile's callers hold feedMutex.
void addWeightedLayerToPyramid(const cv::Mat &image, const cv::Mat &weight, cv::Mat &dst, cv::Mat &dst_weight)
{
    // the parameter names appear in the check texts
    BLENDER_CHECK(image.size() == weight.size());
    BLENDER_CHECK(image.size() == dst.size());
    BLENDER_CHECK(weight.size() == dst_weight.size());
    BLENDER_CHECK(image.type() == CV_32FC3 && dst.type() == CV_32FC3);
    BLENDER_CHECK(weight.type() == CV_32F && dst_weight.type() == CV_32F);
    cv::parallel_for_(cv::Range(0, image.rows), [&](const cv::Range &rows) {
        for (int y = rows.start; y < rows.end; ++y) {
            const float *source = image.ptr<float>(y);
            const float *weightRow = weight.ptr<float>(y);
            float *target = dst.ptr<float>(y);
            float *targetWeight = dst_weight.ptr<float>(y);
            for (int x = 0; x < image.cols; ++x) {
                const float w = weightRow[x];
                target[3 * x] += source[3 * x] * w;
                target[3 * x + 1] += source[3 * x + 1] * w;
                target[3 * x + 2] += source[3 * x + 2] * w;
                targetWeight[x] += w;
            }
        }
    });
}

void addExpandedLevel(const cv::Mat &coarse, cv::Mat &fine, bool subtract)
{
    BLENDER_CHECK(coarse.type() == fine.type());
    // These are the sizes pyrUp accepts: an even length needs exactly half, while 5 fine rows go
    // with 2 or 3 coarse ones.
    BLENDER_CHECK(std::abs(fine.rows - 2 * coarse.rows) <= fine.rows % 2);
    BLENDER_CHECK(std::abs(fine.cols - 2 * coarse.cols) <= fine.cols % 2);
    // An expanded row 2i reads coarse rows i - 1 .. i + 1 and row 2i + 1 rows i .. i + 1:
    // two extra coarse rows on each side of a stripe make its inner rows exact.
    constexpr int stripeRows = 64;
    const int stripes = (fine.rows + stripeRows - 1) / stripeRows;
    cv::parallel_for_(cv::Range(0, stripes), [&](const cv::Range &range) {
        for (int stripe = range.start; stripe < range.end; ++stripe) {
            // Stripes begin on even fine rows, where a coarse row i lands on fine row 2i, and they
            // do not overlap, so threads never write the same row.
            const int first = stripe * stripeRows, last = std::min(first + stripeRows, fine.rows);
            // For fine rows 64 to 127 of 256, coarse rows 30 to 65 are expanded to 72 rows, of
            // which rows 4 to 67 are used.
            const int coarseFirst = std::max(0, first / 2 - 2);
            const int coarseLast = std::min(coarse.rows, (last + 1) / 2 + 2);
            // The stripe that reaches the coarse end takes its height from the fine level, so that
            // an odd number of rows comes out right.
            const int expandedRows = coarseLast == coarse.rows ? fine.rows - 2 * coarseFirst
                                                               : 2 * (coarseLast - coarseFirst);
            cv::Mat expanded;
            cv::pyrUp(coarse.rowRange(coarseFirst, coarseLast), expanded, cv::Size(fine.cols, expandedRows));
            const cv::Mat part = expanded.rowRange(first - 2 * coarseFirst, last - 2 * coarseFirst);
            // A header into fine, so the result is written straight into the caller's level.
            cv::Mat target = fine.rowRange(first, last);
            if (subtract)
                cv::subtract(target, part, target);
            else
                cv::add(target, part, target);
        }
    });
}

void restoreImageFromLaplacePyr(std::vector<cv::Mat> &pyr)
{
    // Collapses from the coarsest level down, as a level must be complete before it is expanded
    // into the next finer one. The result is left in pyr[0]; a pyramid of one level or none is
    // left as it is.
    for (size_t i = pyr.size(); i-- > 1;) {
        addExpandedLevel(pyr[i], pyr[i - 1]);
        pyr[i].release();
    }
}

void Blender::prepare(const std::vector<PanoramaData> &items)
{
    std::vector<cv::Point> corners;
    std::vector<cv::Size> sizes;
    for (const PanoramaData &item : items) {
        corners.push_back(item.corner);
        // An item without an image still claims its place on the canvas through the size of its
        // mask.
        sizes.push_back(item.image.empty() ? item.mask.size() : item.image.size());
    }
    prepare(items.empty() ? cv::Rect() : cv::detail::resultRoi(corners, sizes));
}

void Blender::prepare(cv::Rect roi)
{
    dst = cv::Mat::zeros(roi.size(), CV_32FC3);
    dstMask = cv::Mat::zeros(roi.size(), CV_8U);
    dstRoi = roi;
}

void Blender::feed(const PanoramaData &item)
{
    const cv::Rect placed(item.corner, item.image.size());
    // Parts outside the canvas are cut off. An image 100 wide at x -10 on a canvas starting at 0
    // is read from its column 10 and written from canvas column 0.
    const cv::Rect clipped = placed & dstRoi;
    if (clipped.empty() || dst.empty())
        return;
    BLENDER_CHECK(item.image.type() == CV_32FC3);
    BLENDER_CHECK(item.mask.type() == CV_8U && item.mask.size() == item.image.size());
    const cv::Rect source = clipped - item.corner;
    const cv::Rect target = clipped - dstRoi.tl();
    // Where images overlap, the one fed last wins, but only at pixels its own mask marks.
    item.image(source).copyTo(dst(target), item.mask(source));
    cv::Mat coverage = dstMask(target);
    // The masks are merged, not copied, so that pixels covered by earlier images stay covered.
    cv::bitwise_or(coverage, item.mask(source), coverage);
}

void Blender::blend(cv::InputOutputArray dstOut, cv::InputOutputArray dstMaskOut)
{
    if (!dst.empty())
        dst.setTo(cv::Scalar::all(0), dstMask == 0);
    dstOut.assign(dst);
    dstMaskOut.assign(dstMask);
    // Only this object's references are dropped. The empty dst makes a later feed return early
    // until prepare is called again.
    dst.release();
    dstMask.release();
}

// While one feed adds its pyramid under the lock, one more may border its image; further
// feeds wait before they copy anything, so that concurrent feeds do not each hold a
// bordered copy of their image.
class MultiBandBlender::FeedSlot
{
public:
    explicit FeedSlot(MultiBandBlender &blender) : m_blender(blender)
    {
        std::unique_lock<std::mutex> lock(m_blender.slotMutex);
        // The predicate is tested again after each wake-up, so a spurious one admits nobody.
        m_blender.slotFreed.wait(lock, [this] { return m_blender.feedsInside < kFeedSlots; });
        ++m_blender.feedsInside;
    }
    ~FeedSlot()
    {
        {
            std::lock_guard<std::mutex> lock(m_blender.slotMutex);
            // Changed under the same mutex the waiters test with; otherwise a waiter could miss
            // the wake-up between its test and its sleep.
            --m_blender.feedsInside;
        }
        // One freed slot admits one feed, so a single wake-up is enough.
        m_blender.slotFreed.notify_one();
    }
    // A copy would give the same slot back twice.
    FeedSlot(const FeedSlot &) = delete;
    FeedSlot &operator=(const FeedSlot &) = delete;

private:
    static constexpr int kFeedSlots = 2;
    MultiBandBlender &m_blender;
};

void MultiBandBlender::prepare(cv::Rect roi)
{
    requestedRoi = roi;
    // a negative count (the pipeline's rule for tiny canvases) means no bands at all
    actualBands = pyramidBandCount(numBands, std::max(roi.width, roi.height));
    // The canvas is padded to multiples of this, so that it halves without remainder at each
    // level: 1000 x 500 with 5 bands becomes 1024 x 512, and its coarsest level 32 x 16.
    const int period = 1 << actualBands;
    laplacePyramid.clear();
    weightPyramid.clear();
    dst.release();
    dstMask.release();
    if (roi.width <= 0 || roi.height <= 0) {
        // An empty canvas makes feed return at once, and the empty pyramid does the same for
        // blend.
        dstRoi = cv::Rect();
        return;
    }
    dstRoi = cv::Rect(roi.x, roi.y, roi.width + paddingTo(roi.width, period), roi.height + paddingTo(roi.height, period));
    cv::Size levelSize = dstRoi.size();
    // There is one level more than there are bands; the last holds the blurred remainder instead
    // of a band.
    for (int level = 0; level <= actualBands; ++level) {
        laplacePyramid.push_back(cv::Mat::zeros(levelSize, CV_32FC3));
        weightPyramid.push_back(cv::Mat::zeros(levelSize, CV_32F));
        levelSize = cv::Size((levelSize.width + 1) / 2, (levelSize.height + 1) / 2);
    }
}

void MultiBandBlender::feed(const PanoramaData &item)
{
    // These are headers sharing the item's pixels; clipping them below leaves the item itself
    // untouched.
    cv::Mat image = item.image;
    cv::Mat mask = item.mask;
    if (image.rows == 0 || image.cols == 0 || dstRoi.width <= 0 || dstRoi.height <= 0)
        return;
    BLENDER_CHECK(image.type() == CV_32FC3);
    BLENDER_CHECK(mask.type() == CV_8U && mask.size() == image.size());
    // Taken before feedMutex and before the image is copied, and given back on whichever way the
    // function is left. Feeds with nothing to do have returned already and never wait here.
    const FeedSlot slot(*this);
    {
        // a feed after blend finds no accumulators
        std::lock_guard<std::mutex> lock(feedMutex);
        if (laplacePyramid.empty())
            return;
    }

    const cv::Rect placed(item.corner, image.size());
    const cv::Rect clipped = placed & dstRoi;
    if (clipped.empty())
        return;
    cv::Point corner = item.corner;
    // Image, mask and corner must be cut together, since the borders below are computed from all
    // three.
    if (clipped != placed) {
        image = image(clipped - corner);
        mask = mask(clipped - corner);
        corner = clipped.tl();
    }

    // the image plus one pyramid period, aligned to the grid of the canvas
    const int period = 1 << actualBands;
    const int right = dstRoi.x + dstRoi.width, bottom = dstRoi.y + dstRoi.height;
    int left = std::max(dstRoi.x, corner.x - period);
    int top = std::max(dstRoi.y, corner.y - period);
    int windowRight = std::min(corner.x + image.cols + period, right);
    int windowBottom = std::min(corner.y + image.rows + period, bottom);
    // Clearing the low bits rounds down to the grid, which works because the period is a power of
    // two. With period 32 and canvas origin 0, an image over columns 100 to 199 starts its window
    // at 68, rounded to 64; its right end 232 is then padded to 256.
    left = dstRoi.x + ((left - dstRoi.x) & ~(period - 1));
    top = dstRoi.y + ((top - dstRoi.y) & ~(period - 1));
    windowRight += paddingTo(windowRight - left, period);
    windowBottom += paddingTo(windowBottom - top, period);
    // shift rather than shrink, so that the window keeps its aligned size
    const int shiftX = std::max(0, windowRight - right), shiftY = std::max(0, windowBottom - bottom);
    windowRight = std::min(windowRight, right);
    windowBottom = std::min(windowBottom, bottom);
    left -= shiftX;
    top -= shiftY;
    const cv::Rect window(left, top, windowRight - left, windowBottom - top);

    if (window.width > kMaxTileSide || window.height > kMaxTileSide) {
        feedTiled(image, mask, corner, window);
        return;
    }
    cv::Mat extended, weight;
    const int borderTop = corner.y - window.y, borderBottom = window.y + window.height - (corner.y + image.rows);
    const int borderLeft = corner.x - window.x, borderRight = window.x + window.width - (corner.x + image.cols);
    // Reflected pixels continue the picture past its edge, so the blur of the coarser levels does
    // not pull in black.
    cv::copyMakeBorder(image, extended, borderTop, borderBottom, borderLeft, borderRight, cv::BORDER_REFLECT);
    mask.convertTo(weight, CV_32F, kByteToWeight);
    // The border gets weight 0: its invented pixels add nothing at full resolution and merely
    // support the filters.
    cv::copyMakeBorder(weight, weight, borderTop, borderBottom, borderLeft, borderRight, cv::BORDER_CONSTANT,
                       cv::Scalar(0));
    // Taken after the copies are made, so one feed can prepare its borders while another adds to
    // the pyramids.
    std::lock_guard<std::mutex> lock(feedMutex);
    addTile(window.tl(), window, extended, weight);
}

void MultiBandBlender::feedTiled(const cv::Mat &image, const cv::Mat &mask, cv::Point corner, const cv::Rect &window)
{
    const int period = 1 << actualBands;
    // Filters of the coarse levels reach far in full-resolution pixels, so tiles are computed with
    // this surplus around them. Without bands nothing is filtered and no surplus is needed.
    const int margin = actualBands > 0 ? 4 * period : 0;
    // The step is a multiple of the period, so tiles stay on the grid at each level, and tile plus
    // margins fits the limit: 5 bands give margin 128 and step 3840, 8 bands give 1024 and 2048.
    // The lower bound keeps the loops advancing.
    const int step = std::max(((kMaxTileSide - 2 * margin) / period) * period, period);
    const cv::Rect imageRect(corner, image.size());
    for (int rowOffset = 0; rowOffset < window.height; rowOffset += step) {
        for (int columnOffset = 0; columnOffset < window.width; columnOffset += step) {
            const cv::Rect tile(window.x + columnOffset, window.y + rowOffset, std::min(step, window.width - columnOffset),
                                std::min(step, window.height - rowOffset));
            // The margin ends at the window, which already holds one period around the image where
            // the canvas allows.
            const int extendedLeft = std::max(window.x, tile.x - margin);
            const int extendedTop = std::max(window.y, tile.y - margin);
            const int extendedRight = std::min(tile.x + tile.width + margin, window.x + window.width);
            const int extendedBottom = std::min(tile.y + tile.height + margin, window.y + window.height);
            const cv::Rect extendedTile(extendedLeft, extendedTop, extendedRight - extendedLeft,
                                        extendedBottom - extendedTop);

            // Locking tile by tile keeps one set of tile buffers alive at a time and lets another
            // feed in between tiles; the contributions are sums, so tiles of different images may
            // interleave.
            std::lock_guard<std::mutex> lock(feedMutex);
            cv::Mat extended = cv::Mat::zeros(extendedTile.size(), image.type());
            cv::Mat weightBytes = cv::Mat::zeros(extendedTile.size(), CV_8U);
            const cv::Rect inside = extendedTile & imageRect;
            // A tile may lie wholly in the window's border; it then keeps zero weights and
            // contributes nothing.
            if (!inside.empty()) {
                const cv::Rect source = inside - corner;
                const cv::Rect placed = inside - extendedTile.tl();
                cv::copyMakeBorder(image(source), extended, placed.y, extendedTile.height - placed.y - placed.height,
                                   placed.x, extendedTile.width - placed.x - placed.width, cv::BORDER_REFLECT);
                mask(source).copyTo(weightBytes(placed));
            }
            cv::Mat weight;
            weightBytes.convertTo(weight, CV_32F, kByteToWeight);
            // Just the tile without its margin is added, so neighbouring tiles, whose margins
            // overlap, do not count pixels twice.
            addTile(extendedTile.tl(), tile, extended, weight);
        }
    }
}

// Splits one tile into bands and adds them to the accumulators; the caller holds feedMutex. The
// buffer behind image is overwritten although the header comes by value, so it must be a private
// copy, as both callers provide. Origin is the canvas position of the image's first pixel, target
// the part to add.
void MultiBandBlender::addTile(cv::Point origin, const cv::Rect &target, cv::Mat image, cv::Mat weight)
{
    // A tile arriving after blend has emptied the pyramids is dropped here, before a level is
    // indexed.
    if (laplacePyramid.size() != size_t(actualBands) + 1)
        return;
    for (int level = 0; level <= actualBands; ++level) {
        cv::Mat down;
        if (level < actualBands) {
            cv::pyrDown(image, down);
            // Subtracting the expanded blur leaves the detail of this level; on the coarsest level
            // the step is skipped and the blurred image itself is added.
            addExpandedLevel(down, image, true);
        }
        // The shifts lose nothing, as offsets and sizes are multiples of the period. A tile at
        // 3840 with origin 3712 starts at 128, which is 4 on level 5, and its width 3840 becomes
        // 120.
        const cv::Rect source((target.x - origin.x) >> level, (target.y - origin.y) >> level, target.width >> level,
                              target.height >> level);
        const cv::Rect destination((target.x - dstRoi.x) >> level, (target.y - dstRoi.y) >> level,
                                   target.width >> level, target.height >> level);
        cv::Mat accumulator = laplacePyramid[size_t(level)](destination);
        cv::Mat accumulatedWeight = weightPyramid[size_t(level)](destination);
        addWeightedLayerToPyramid(image(source), weight(source), accumulator, accumulatedWeight);
        if (level < actualBands) {
            cv::Mat nextWeight;
            // Blurring the weights along with the image widens the transition on coarser levels:
            // broad tones blend over a long distance, fine detail over a short one.
            cv::pyrDown(weight, nextWeight);
            weight = nextWeight;
            image = down;
        }
    }
}

void MultiBandBlender::blend(cv::InputOutputArray dstOut, cv::InputOutputArray dstMaskOut)
{
    if (laplacePyramid.empty())
        return;
    // The feeds have to be finished by now, as no lock is taken here. Without bands this is also
    // level 0, whose weights are kept for the mask.
    normalizeUsingWeightMap(weightPyramid.back(), laplacePyramid.back());
    if (actualBands > 0) {
        weightPyramid.back().release();
        for (int level = actualBands; level >= 1; --level) {
            // each level is normalised before the coarser result is added to it
            normalizeUsingWeightMap(weightPyramid[size_t(level) - 1], laplacePyramid[size_t(level) - 1]);
            // The weights of level 0 are still needed for the mask below; the others are freed as
            // soon as they are used.
            if (level - 1 != 0)
                weightPyramid[size_t(level) - 1].release();
            addExpandedLevel(laplacePyramid[size_t(level)], laplacePyramid[size_t(level) - 1]);
            laplacePyramid[size_t(level)].release();
        }
    }
    // prepare pads on the right and at the bottom only, so the requested area starts at the
    // origin.
    const cv::Rect crop(0, 0, requestedRoi.width, requestedRoi.height);
    cv::Mat image = laplacePyramid[0](crop);
    const cv::Mat weight = weightPyramid[0](crop);
    cv::Mat mask;
    createMaskAndZeroInvalidPixels(image, weight, mask);
    weightPyramid[0].release();
    // If the output is a cv::Mat, it receives a view into level 0 rather than a copy; its rows may
    // therefore not be contiguous, and clearing the pyramid leaves it valid.
    dstOut.assign(image);
    dstMaskOut.assign(mask);
    laplacePyramid.clear();
    weightPyramid.clear();
    dst.release();
    dstMask.release();
}
