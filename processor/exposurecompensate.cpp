/*
 * Evens out brightness or colour between overlapping images by giving each a coarse grid of gains
 * and multiplying its pixels by the enlarged grid. In feed(), every pass measures the images as
 * the previous pass left them: appendBlocks cuts them into blocks, computeBlockGains solves the
 * blocks of all images together, and computePassGainMaps reassembles the gains into one repaired
 * map per image. apply() then scales, blurs and applies that map, and the product of the passes
 * remains in gainMaps for later calls. The derived classes supply the measurement, the solver and
 * the gain bounds. Zero, negative, infinite and NaN gains count as missing throughout.
 */
#include "exposurecompensate.h"

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace {

// Both gain ranges are reciprocal pairs, 0.2 with 5 and 2/3 with 1.5, so in logarithms darkening
// and brightening reach equally far.
constexpr float kGainLow = 0.2f;
constexpr float kGainHigh = 5.0f;
// Two blocks at opposite channel bounds differ by 1.5 / (2/3) = 2.25, the factor whose logarithm
// limits the pair ratios below.
constexpr float kChannelGainLow = 2.0f / 3.0f;
constexpr float kChannelGainHigh = 1.5f;
constexpr int kGainMinValidPairs = 1024;
constexpr int kChannelMinValidPairs = 512;
// smoothSweep squares this confidence, so a reset cell keeps a share of 0.04 for its own value and
// takes 0.96 from its neighbours.
constexpr float kInvalidatedConfidence = 0.2f;
// ln 2.25: the largest per-channel log ratio a pair may claim.
constexpr float kChannelLogRatioLimit = 0.81093013f;

// The fields are filled by position, so a reordering of Limits has to be followed in both tables.
const BoundedBlockExposureCompensator::Limits kGainLimits{
    CV_32F, kGainLow, kGainHigh, kGainMinValidPairs, BlockMeasure::Luminance, BlockMeasure::LinearLogLuminance, 4, 1.0f};
// one channel measurement serves both: the linear solve takes log ratios of its means
const BoundedBlockExposureCompensator::Limits kChannelLimits{
    CV_32FC3, kChannelGainLow, kChannelGainHigh, kChannelMinValidPairs, BlockMeasure::Channels, BlockMeasure::Channels,
    8, 0.5f};

// NaN fails the first comparison and infinity the second test. Zero is refused too, because the
// gains are averaged as logarithms.
bool isValidGain(float value)
{
    return value > 0.0f && std::isfinite(value);
}

bool isSupportedImageType(int type)
{
    return type == CV_32FC3 || type == CV_8UC3;
}

// Replaces invalid values of a CV_32F map (any channel count) by 1 and clamps the rest
// when bounds are given.
void sanitizeValues(cv::Mat &gainMap, bool clampValues, float lo, float hi)
{
    for (int r = 0; r < gainMap.rows; ++r) {
        float *row = gainMap.ptr<float>(r);
        // Interleaved channels are walked as one run of floats, so one loop serves maps with one
        // and with three channels.
        for (int k = 0; k < gainMap.cols * gainMap.channels(); ++k) {
            // The replacement must precede the clamp: std::clamp would let NaN through and turn
            // infinity into the upper bound instead of the neutral 1.
            float value = isValidGain(row[k]) ? row[k] : 1.0f;
            row[k] = clampValues ? std::clamp(value, lo, hi) : value;
        }
    }
}

// Expects a CV_32FC3 map of the image's size; on a size mismatch or another image type the image
// stays as it is. pixels shares the caller's buffer, and since size and type already fit, the
// results are written into that buffer.
void multiplyByGainMap(cv::InputOutputArray image, const cv::Mat &gainMap)
{
    if (image.empty() || gainMap.empty() || image.size() != gainMap.size())
        return;
    cv::Mat pixels = image.getMat();
    if (pixels.type() == CV_32FC3) {
        cv::multiply(pixels, gainMap, pixels);
    } else if (pixels.type() == CV_8UC3) {
        // The product is formed in float, and the conversion back rounds and saturates: 200 with
        // gain 1.5 becomes 255 rather than wrapping around.
        cv::Mat floats;
        pixels.convertTo(floats, CV_32FC3);
        cv::multiply(floats, gainMap, floats);
        floats.convertTo(pixels, CV_8UC3);
    }
}

// The measurements read 32-bit floats on a 0..1 scale: 8-bit images are measured
// through a converted copy, while the entries themselves stay 8-bit.
std::vector<PanoramaData> measurementViews(const std::vector<PanoramaData> &entries)
{
    // Copying the entries copies matrix headers, not pixels. Assigning a new matrix to a view
    // therefore leaves the entry's own image 8-bit, while float images are measured without a
    // copy.
    std::vector<PanoramaData> views = entries;
    for (PanoramaData &view : views) {
        if (!view.isEmpty && view.image.type() == CV_8UC3) {
            cv::Mat floats;
            view.image.convertTo(floats, CV_32FC3, 1.0 / 255.0);
            view.image = floats;
        }
    }
    return views;
}

// The confidence map is optional. It is used only with one CV_32F value per cell, since it is read
// through at<float>.
bool isValidConfidenceMap(const cv::Mat &confidence, const cv::Mat &gainMap)
{
    return !confidence.empty() && confidence.size() == gainMap.size() && confidence.type() == CV_32F;
}

// Gain map cells as a flat array, channels interleaved, for the fill and smoothing sweeps.
class GainGrid
{
public:
    GainGrid(int rows, int columns, int channels, std::vector<float> values)
        : rows(rows), columns(columns), channels(channels), values(std::move(values))
    {
    }

    // Row by row with the channels innermost: with 5 columns and 3 channels, cell (2, 1) channel 2
    // lies at (2 * 5 + 1) * 3 + 2 = 35.
    float &at(int r, int c, int k) { return values[size_t((r * columns + c) * channels + k)]; }
    float at(int r, int c, int k) const { return values[size_t((r * columns + c) * channels + k)]; }

    /// Weighted mean log of the valid 8-neighbours (weight 1 + neighbour confidence).
    bool neighbourLogMean(int r, int c, int k, const std::vector<float> &confidence, double &mean) const
    {
        double weightSum = 0.0, logSum = 0.0;
        for (int dr = -1; dr <= 1; ++dr) {
            for (int dc = -1; dc <= 1; ++dc) {
                const int nr = r + dr, nc = c + dc;
                if ((dr == 0 && dc == 0) || nr < 0 || nc < 0 || nr >= rows || nc >= columns)
                    continue;
                const float value = at(nr, nc, k);
                if (!isValidGain(value))
                    continue;
                // The weight runs from 1 to 2, so a neighbour of zero confidence still contributes
                // and a valid neighbour is enough for a result.
                const double weight = 1.0 + double(confidence[size_t(nr * columns + nc)]);
                weightSum += weight;
                logSum += weight * std::log(double(value));
            }
        }
        if (weightSum <= 0.0)
            return false;
        // Averaging logarithms gives the geometric mean: equally weighted neighbours 0.5 and 2
        // cancel to 1, where a plain average would give 1.25.
        mean = logSum / weightSum;
        return true;
    }

    int rows;
    int columns;
    int channels;
    std::vector<float> values;
};

// Row-major weights in 0..1. Without a usable map every cell gets 1, at which smoothSweep leaves
// valid cells at their entry value; a non-finite entry in a usable map counts as 0.
std::vector<float> cellConfidences(const cv::Mat &confidence, const cv::Mat &gainMap)
{
    std::vector<float> weights(size_t(gainMap.rows * gainMap.cols), 1.0f);
    if (!isValidConfidenceMap(confidence, gainMap))
        return weights;
    for (int r = 0; r < gainMap.rows; ++r) {
        for (int c = 0; c < gainMap.cols; ++c) {
            const float w = confidence.at<float>(r, c);
            weights[size_t(r * gainMap.cols + c)] = std::isfinite(w) ? std::clamp(w, 0.0f, 1.0f) : 0.0f;
        }
    }
    return weights;
}

// Per channel, the geometric mean of the valid cells, or 1 if there are none. It is the last
// resort for cells that no neighbour could fill.
std::vector<float> channelFallbacks(const GainGrid &grid)
{
    std::vector<float> fallbacks(size_t(grid.channels), 1.0f);
    for (int k = 0; k < grid.channels; ++k) {
        double logSum = 0.0;
        int count = 0;
        for (int r = 0; r < grid.rows; ++r) {
            for (int c = 0; c < grid.columns; ++c) {
                const float value = grid.at(r, c, k);
                if (isValidGain(value)) {
                    logSum += std::log(double(value));
                    ++count;
                }
            }
        }
        if (count > 0)
            fallbacks[size_t(k)] = float(std::exp(logSum / count));
    }
    return fallbacks;
}

// One sweep filling invalid cells from their valid neighbours; false when it met no
// invalid value or filled nothing.
bool fillSweep(GainGrid &grid, const std::vector<float> &confidence)
{
    // Values are read from grid and written to next, so filling advances by one ring of cells per
    // sweep whatever the scan direction. In a row 2, NaN, NaN the first sweep fills the middle
    // cell and the second sweep the last one.
    GainGrid next = grid;
    bool metInvalid = false, filled = false;
    for (int r = 0; r < grid.rows; ++r) {
        for (int c = 0; c < grid.columns; ++c) {
            for (int k = 0; k < grid.channels; ++k) {
                if (isValidGain(grid.at(r, c, k)))
                    continue;
                metInvalid = true;
                double mean = 0.0;
                if (grid.neighbourLogMean(r, c, k, confidence, mean)) {
                    next.at(r, c, k) = float(std::exp(mean));
                    filled = true;
                }
            }
        }
    }
    grid = std::move(next);
    // True asks for another sweep. A sweep that met gaps but filled none would repeat itself, so
    // it also ends the loop.
    return metInvalid && filled;
}

// Blends each cell with its neighbours in the logarithm domain. The cell's own share is taken from
// entry, the state before filling, and not from the previous sweep, so repeated sweeps spread
// neighbour values without wearing away the measurement.
void smoothSweep(GainGrid &grid, const GainGrid &entry, const std::vector<float> &confidence,
                 const std::vector<float> &fallbacks)
{
    GainGrid next = grid;
    for (int r = 0; r < grid.rows; ++r) {
        for (int c = 0; c < grid.columns; ++c) {
            // The squared confidence is the cell's own share. Confidence 0.5 gives 0.25, so an own
            // gain of 2 among neighbours of 1 becomes exp(0.25 * ln 2), about 1.19.
            const double q = double(confidence[size_t(r * grid.columns + c)]) * confidence[size_t(r * grid.columns + c)];
            for (int k = 0; k < grid.channels; ++k) {
                double mean = 0.0;
                float &value = next.at(r, c, k);
                // Without valid neighbours, as in a grid of one cell, a valid value stays and an
                // invalid one takes the channel's fallback.
                if (!grid.neighbourLogMean(r, c, k, confidence, mean)) {
                    if (!isValidGain(value))
                        value = fallbacks[size_t(k)];
                    continue;
                }
                const float own = entry.at(r, c, k);
                // A cell that was invalid on entry has no measurement to hold on to and follows
                // its neighbours entirely, whatever its confidence.
                value = isValidGain(own) ? float(std::exp(q * std::log(double(own)) + (1.0 - q) * mean))
                                         : float(std::exp(mean));
            }
        }
    }
    grid = std::move(next);
}

} // namespace

// Tells whether the gain would lift more than about one percent of the finite values from below
// 0.9 to 0.9 or above. The image must be CV_32FC3 on the 0..1 scale; a negative channel examines
// the three channels together. Invalid or nearly neutral gains and other image types give false.
bool gainSaturatesBlock(const cv::Mat &image, const cv::Mat &mask, int channel, float gain)
{
    if (!isValidGain(gain) || std::abs(gain - 1.0f) <= 1e-6f || image.empty() || image.type() != CV_32FC3)
        return false;
    const bool useMask = !mask.empty() && mask.size() == image.size() && mask.type() == CV_8U;
    const int firstChannel = channel < 0 ? 0 : channel;
    const int lastChannel = channel < 0 ? 2 : channel;
    int valid = 0, clipped = 0;
    for (int y = 0; y < image.rows; ++y) {
        const float *row = image.ptr<float>(y);
        const uchar *maskRow = useMask ? mask.ptr<uchar>(y) : nullptr;
        for (int x = 0; x < image.cols; ++x) {
            if (maskRow && !maskRow[x])
                continue;
            for (int k = firstChannel; k <= lastChannel; ++k) {
                const float value = row[3 * x + k];
                if (!std::isfinite(value))
                    continue;
                // Counts values, not pixels: a pixel adds up to three when all channels are
                // examined.
                ++valid;
                // Values already at 0.9 or more are left out, since the gain did not push them
                // there. With gain 1.3 a value of 0.7 counts, because it becomes 0.91.
                if (gain > 1.0f && value > 1e-6f && value < 0.9f && value * gain >= 0.9f)
                    ++clipped;
            }
        }
    }
    // For 250 values the limit is floor(2.5) = 2, so three clipped values decide. Below 100 values
    // the limit is 0 and a single one is enough.
    return valid > 0 && clipped > int(std::floor(0.01f * float(valid)));
}

// Changes the images in place. With recomputeGains off and one stored map per entry it returns at
// once, leaving both images and maps untouched; otherwise the gains are measured afresh.
void BlockExposureCompensator::feed(std::vector<PanoramaData> &entries)
{
    if (entries.empty() || (!recomputeGains && gainMaps.size() == entries.size()))
        return;
    std::vector<cv::Mat> accumulated;
    for (int pass = 0; pass < feedPasses; ++pass) {
        gainMaps = computePassGainMaps(measurementViews(entries));
        for (size_t k = 0; k < entries.size(); ++k) {
            if (!entries[k].isEmpty) {
                prepareGainMapForApply(gainMaps[k], entries[k].image, entries[k].mask);
                sanitizeGainMap(gainMaps[k]);
            }
        }
        if (pass == 0) {
            for (const cv::Mat &map : gainMaps)
                accumulated.push_back(map.clone());
        } else {
            // Gains of successive passes multiply: 1.2 followed by 1.1 gives 1.32. The grid
            // follows from image and block size, so the maps of one image have matching cells in
            // every pass.
            for (size_t k = 0; k < entries.size(); ++k) {
                if (!accumulated[k].empty() && !gainMaps[k].empty())
                    cv::multiply(accumulated[k], gainMaps[k], accumulated[k]);
            }
        }
        // apply() reads gainMaps, which must hold the gains of this pass alone here. With the
        // running product in it, earlier gains would be applied again to images that already carry
        // them.
        for (size_t k = 0; k < entries.size(); ++k) {
            if (!entries[k].isEmpty)
                apply(int(k), entries[k]);
        }
    }
    gainMaps = std::move(accumulated);
    // Each pass was sanitized separately, but their product can leave the bounds again: channel
    // gains 1.4 and 1.3 multiply to 1.82, which is stored as 1.5.
    for (cv::Mat &map : gainMaps)
        sanitizeGainMap(map);
}

// Appends the entry's blocks row by row and returns the grid they form. An entry that cannot be
// measured appends none and returns an empty layout, which later becomes an empty map. The blocks
// are headers into the entry's image and mask, so no pixels are copied.
BlockExposureCompensator::BlockGridLayout BlockExposureCompensator::appendBlocks(const PanoramaData &entry,
                                                                                 std::vector<PanoramaData> &blocks) const
{
    const cv::Mat &image = entry.image;
    if (entry.isEmpty || image.empty() || entry.mask.empty() || entry.mask.size() != image.size()
        || !isSupportedImageType(image.type()))
        return {};
    const int targetWidth = std::max(blockWidth, 1);
    const int targetHeight = std::max(blockHeight, 1);
    BlockGridLayout layout;
    // The block count is rounded up, raised to at least 3 and limited to one per pixel. A width of
    // 10 with blocks of 4 gives 3 columns of 4, 4 and 2 pixels.
    layout.columns = std::min(std::max((image.cols + targetWidth - 1) / targetWidth, 3), image.cols);
    layout.rows = std::min(std::max((image.rows + targetHeight - 1) / targetHeight, 3), image.rows);
    const int cellWidth = (image.cols + layout.columns - 1) / layout.columns;
    const int cellHeight = (image.rows + layout.rows - 1) / layout.rows;
    // With wrapWidth 1000 the left edge lies at -500. A 40 pixel wide block at x = -530 has its
    // centre at -510 and moves to 470.
    const int halfWrap = wrapWidth / 2;
    for (int r = 0; r < layout.rows; ++r) {
        for (int c = 0; c < layout.columns; ++c) {
            // Rounding the cell size up can use up the image early: a width of 4 in 3 columns
            // gives cells of 2, 2 and 0 pixels. The limits keep the empty rectangle inside the
            // image, and its block is still appended so that the numbering stays regular.
            const int x = std::min(c * cellWidth, image.cols);
            const int y = std::min(r * cellHeight, image.rows);
            const cv::Rect cell(x, y, std::min(image.cols - x, cellWidth), std::min(image.rows - y, cellHeight));
            PanoramaData block;
            block.corner = entry.corner + cell.tl();
            // a block whose centre lies left of the panorama's left edge belongs to its right end
            if (wrapWidth > 0 && block.corner.x + cellWidth / 2 < -halfWrap)
                block.corner.x += wrapWidth;
            block.image = image(cell);
            block.mask = entry.mask(cell);
            blocks.push_back(block);
        }
    }
    return layout;
}

// Returns one map per entry in the same order, empty ones included, since feed() pairs maps and
// entries by index. The blocks of all images go into a single list because the solver relates
// blocks across images; each image then reads back its own slice.
std::vector<cv::Mat> BlockExposureCompensator::computePassGainMaps(const std::vector<PanoramaData> &measured) const
{
    std::vector<PanoramaData> blocks;
    std::vector<BlockGridLayout> layouts;
    layouts.reserve(measured.size());
    for (const PanoramaData &entry : measured)
        layouts.push_back(appendBlocks(entry, blocks));

    std::vector<float> confidences;
    const std::vector<cv::Mat> gains = computeBlockGains(blocks, &confidences);
    std::vector<cv::Mat> maps;
    maps.reserve(measured.size());
    // Start of the current image's slice. Grids of 9, 0 and 12 cells start at 0, 9 and 9.
    size_t first = 0;
    for (const BlockGridLayout &layout : layouts) {
        const size_t cells = size_t(layout.rows) * size_t(layout.columns);
        if (cells == 0) {
            maps.emplace_back();
            continue;
        }
        // With too few gains for this grid the image gets neutral ones. Moving first to the end
        // makes later non-empty grids neutral too, instead of reading a shifted slice.
        if (first + cells > gains.size()) {
            maps.push_back(cv::Mat::ones(layout.rows, layout.columns, CV_32F));
            first = gains.size();
            continue;
        }
        cv::Mat map(layout.rows, layout.columns, gains[first].type());
        cv::Mat confidence = cv::Mat::zeros(layout.rows, layout.columns, CV_32F);
        for (int r = 0; r < layout.rows; ++r) {
            for (int c = 0; c < layout.columns; ++c) {
                const size_t block = first + size_t(r * layout.columns + c);
                // The target is a 1x1 window of matching type, so copyTo writes into the map
                // itself, for one channel as well as for three.
                gains[block].copyTo(map(cv::Rect(c, r, 1, 1)));
                const float w = block < confidences.size() ? confidences[block] : 0.0f;
                confidence.at<float>(r, c) = std::isfinite(w) ? std::clamp(w, 0.0f, 1.0f) : 0.0f;
            }
        }
        if (map.depth() == CV_32F && (map.channels() == 1 || map.channels() == 3)) {
            // Resetting must come before filling: it lowers the confidence of the cells it resets,
            // and the smoothing in fillMissingGainMap uses that to draw them towards their
            // neighbours.
            invalidateSaturatedGainMapBlocks(map, confidence, blocks, int(first));
            fillMissingGainMap(map, confidence);
            sanitizeGainMap(map);
        }
        maps.push_back(map);
        first += cells;
    }
    return maps;
}

// Works on a clone, so the stored map keeps its grid size and can be applied again. An index out
// of range, an unsupported image type or an empty map leaves the image unchanged.
void BlockExposureCompensator::apply(int index, PanoramaData &entry) const
{
    if (index < 0 || index >= int(gainMaps.size()) || !isSupportedImageType(entry.image.type()))
        return;
    // only float maps are ever applied; OpenCV cannot scale or blur every other depth
    cv::Mat gainMap = gainMaps[size_t(index)].clone();
    if (gainMap.empty() || gainMap.depth() != CV_32F)
        return;
    prepareGainMapForApply(gainMap, entry.image, entry.mask);
    sanitizeGainMap(gainMap);
    // Linear interpolation turns the cells into a gradual field of one gain per pixel, and the
    // blur passes soften the remaining creases between cells.
    if (gainMap.size() != entry.image.size())
        cv::resize(gainMap, gainMap, entry.image.size(), 0, 0, cv::INTER_LINEAR);
    for (int pass = 0; pass < gainMapBlurPasses; ++pass)
        cv::blur(gainMap, gainMap, cv::Size(11, 11), cv::Point(-1, -1), cv::BORDER_REFLECT_101);
    applyGainMap(entry.image, gainMap);
}

// Hands out deep copies, so changes made by the caller do not reach the stored maps.
void BlockExposureCompensator::getMatGains(std::vector<cv::Mat> &out) const
{
    out.clear();
    for (const cv::Mat &map : gainMaps)
        out.push_back(map.clone());
}

// Replaces the stored maps by sanitized copies. If their number equals that of the entries and
// recomputeGains is off, a following feed() returns early and these gains stay in force for
// apply().
void BlockExposureCompensator::setMatGains(const std::vector<cv::Mat> &in)
{
    gainMaps.clear();
    for (const cv::Mat &map : in) {
        cv::Mat copy = map.clone();
        sanitizeGainMap(copy);
        gainMaps.push_back(copy);
    }
}

// This version repairs invalid values but sets no bounds; the bounded class clamps as well.
void BlockExposureCompensator::sanitizeGainMap(cv::Mat &gainMap) const
{
    if (!gainMap.empty() && gainMap.depth() == CV_32F)
        sanitizeValues(gainMap, false, 0.0f, 0.0f);
}

void BlockExposureCompensator::invalidateSaturatedGainMapBlocks(cv::Mat &gainMap, cv::Mat &confidence,
                                                                const std::vector<PanoramaData> &blocks,
                                                                int firstBlock) const
{
    const int channels = gainMap.channels();
    // cells are written through float pointers, one gain or one per colour channel
    if (gainMap.depth() != CV_32F || (channels != 1 && channels != 3))
        return;
    const bool hasConfidence = isValidConfidenceMap(confidence, gainMap);
    // Each index writes its own gain and confidence cell and only reads the blocks, so the stripes
    // need no locking.
    cv::parallel_for_(cv::Range(0, gainMap.rows * gainMap.cols), [&](const cv::Range &range) {
        for (int i = range.start; i < range.end; ++i) {
            // Cell i of the map belongs to block firstBlock + i, which relies on appendBlocks
            // having numbered the cells row by row.
            const long long block = (long long)firstBlock + i;
            if (block < 0 || block >= (long long)blocks.size())
                continue;
            const int r = i / gainMap.cols, c = i % gainMap.cols;
            float *cell = gainMap.ptr<float>(r) + c * channels;
            const PanoramaData &data = blocks[size_t(block)];
            bool saturates = false;
            if (channels == 1) {
                saturates = gainSaturatesBlock(data.image, data.mask, -1, cell[0]);
            } else {
                // One saturating channel is enough to reset all three below; resetting it alone
                // would shift the block's colour.
                for (int k = 0; k < channels && !saturates; ++k)
                    saturates = gainSaturatesBlock(data.image, data.mask, k, cell[k]);
            }
            if (!saturates)
                continue;
            std::fill(cell, cell + channels, 1.0f);
            if (hasConfidence)
                confidence.at<float>(r, c) = kInvalidatedConfidence;
        }
    });
}

// Closes gaps first, then smooths, and finally writes the result back into the same map. The
// fallbacks are computed from the entry values, before any filling, so they reflect measured cells
// only.
void BlockExposureCompensator::fillMissingGainMap(cv::Mat &gainMap, const cv::Mat &confidence) const
{
    if (gainMap.empty() || gainMap.depth() != CV_32F)
        return;
    const std::vector<float> weights = cellConfidences(confidence, gainMap);
    // The grid copies the values as one block, which requires continuous storage.
    const cv::Mat continuous = gainMap.isContinuous() ? gainMap : gainMap.clone();
    const float *data = continuous.ptr<float>();
    const GainGrid entry(gainMap.rows, gainMap.cols, gainMap.channels(),
                         std::vector<float>(data, data + continuous.total() * size_t(continuous.channels())));
    const std::vector<float> fallbacks = channelFallbacks(entry);

    GainGrid grid = entry;
    // Filling moves one cell per sweep, diagonals included, so the longer side is enough to cross
    // the grid: 9 sweeps for 5x9, with a ceiling of 32.
    const int fillSweeps = std::min(std::max(std::max(grid.rows, grid.columns), 1), 32);
    for (int sweep = 0; sweep < fillSweeps; ++sweep) {
        if (!fillSweep(grid, weights))
            break;
    }
    // One to three sweeps depending on the longer side: 1 for sides up to 2, 2 for a side of 3,
    // and 3 from 4 upwards.
    const int smoothSweeps = std::min(std::max(std::max(grid.rows, grid.columns), 2), 4) - 1;
    for (int sweep = 0; sweep < smoothSweeps; ++sweep)
        smoothSweep(grid, entry, weights, fallbacks);

    for (int r = 0; r < grid.rows; ++r) {
        float *row = gainMap.ptr<float>(r);
        for (int c = 0; c < grid.columns; ++c) {
            for (int k = 0; k < grid.channels; ++k) {
                const float value = grid.at(r, c, k);
                row[c * grid.channels + k] = isValidGain(value) ? value : fallbacks[size_t(k)];
            }
        }
    }
}

BoundedBlockExposureCompensator::BoundedBlockExposureCompensator(const Limits &limits) : m_limits(limits)
{
    blockWidth = limits.blockSide;
    blockHeight = limits.blockSide;
    linearGainStrength = limits.linearGainStrength;
}

// linearInput decides both what is measured here and which branch the solver takes, so the two
// must see the same setting: the values in the pair table mean different things in each mode.
std::vector<cv::Mat> BoundedBlockExposureCompensator::computeBlockGains(const std::vector<PanoramaData> &blocks,
                                                                        std::vector<float> *confidences) const
{
    const BlockMeasure measure = linearInput ? m_limits.linearMeasure : m_limits.measure;
    return solveCompensation(measureBlockPairs(blocks, measure, m_limits.minValidPairs), confidences);
}

// A map of a type other than the configured one is ignored. A single-channel map is repeated three
// times, because the element-wise product needs as many channels as the image has.
void BoundedBlockExposureCompensator::applyGainMap(cv::InputOutputArray image, const cv::Mat &gainMap) const
{
    if (gainMap.type() != m_limits.gainType)
        return;
    if (gainMap.channels() == 3) {
        multiplyByGainMap(image, gainMap);
        return;
    }
    cv::Mat threeChannels;
    cv::merge(std::vector<cv::Mat>{gainMap, gainMap, gainMap}, threeChannels);
    multiplyByGainMap(image, threeChannels);
}

// Bounded gains need no adjustment to the image before use, so this step is left empty.
void BoundedBlockExposureCompensator::prepareGainMapForApply(cv::Mat &, const cv::Mat &, const cv::Mat &) const {}

// Invalid values become 1 first, and the rest is held within the configured range. A map of
// another type passes unchanged.
void BoundedBlockExposureCompensator::sanitizeGainMap(cv::Mat &gainMap) const
{
    if (!gainMap.empty() && gainMap.type() == m_limits.gainType)
        sanitizeValues(gainMap, true, m_limits.low, m_limits.high);
}

GainExposureCompensator::GainExposureCompensator() : BoundedBlockExposureCompensator(kGainLimits) {}

std::vector<cv::Mat> GainExposureCompensator::solveCompensation(const BlockPairTable &pairs,
                                                                std::vector<float> *confidences) const
{
    if (confidences)
        *confidences = blockConfidences(pairs);
    std::vector<float> gains;
    if (linearInput) {
        std::vector<PairLogRatio> ratios;
        ratios.reserve(pairs.pairs.size());
        // In linear mode the first value of a pair already is the log ratio, so it goes to the
        // solver without further conversion.
        for (const BlockPair &pair : pairs.pairs)
            ratios.push_back({pair.first, pair.second, pair.count, pair.firstValues[0]});
        gains = solveLogGains(pairs.blockCount, ratios, kGainLow, kGainHigh, linearGainStrength);
    } else {
        gains = solveIntensityGains(pairs, 0, kGainLow, kGainHigh);
        // Every pair credits its pixel count to both of its blocks, so a block's total reflects
        // its whole overlap. The normalisation takes these totals along with the solved gains and
        // the same bounds.
        std::vector<double> pairCounts(size_t(pairs.blockCount), 0.0);
        for (const BlockPair &pair : pairs.pairs) {
            pairCounts[size_t(pair.first)] += pair.count;
            pairCounts[size_t(pair.second)] += pair.count;
        }
        halfNormaliseGains(gains, numberVariables(pairs.blockCount, pairs.pairs), pairCounts, kGainLow, kGainHigh);
    }
    std::vector<cv::Mat> result;
    result.reserve(gains.size());
    // One 1x1 matrix per block, the form computePassGainMaps copies into a map cell.
    for (float gain : gains)
        result.push_back(cv::Mat(1, 1, CV_32F, cv::Scalar(gain)));
    return result;
}

ChannelExposureCompensator::ChannelExposureCompensator() : BoundedBlockExposureCompensator(kChannelLimits) {}

std::vector<cv::Mat> ChannelExposureCompensator::solveCompensation(const BlockPairTable &pairs,
                                                                   std::vector<float> *confidences) const
{
    if (confidences)
        *confidences = blockConfidences(pairs);
    std::array<std::vector<float>, 3> channelGains;
    // The colour channels are solved independently, and each writes its own element of
    // channelGains, so they can run in parallel.
    cv::parallel_for_(cv::Range(0, 3), [&](const cv::Range &range) {
        for (int c = range.start; c < range.end; ++c) {
            if (!linearInput) {
                channelGains[size_t(c)] = solveIntensityGains(pairs, c, kChannelGainLow, kChannelGainHigh);
                continue;
            }
            std::vector<PairLogRatio> ratios;
            ratios.reserve(pairs.pairs.size());
            for (const BlockPair &pair : pairs.pairs) {
                const float own = pair.firstValues[size_t(c)], other = pair.secondValues[size_t(c)];
                // Logarithms need positive finite means. An unusable pair stays in the list with
                // count 0 and ratio 0.
                const bool usable = std::isfinite(own) && std::isfinite(other) && own > 1e-6f && other > 1e-6f;
                // Positive when the second block is brighter. Means 0.2 and 0.4 give ln 2, about
                // 0.69, which passes; 0.1 and 0.4 give about 1.39, which is cut to 0.81.
                const float ratio = usable ? std::clamp(std::log(other) - std::log(own), -kChannelLogRatioLimit,
                                                        kChannelLogRatioLimit)
                                           : 0.0f;
                ratios.push_back({pair.first, pair.second, usable ? pair.count : 0, ratio});
            }
            channelGains[size_t(c)] =
                solveLogGains(pairs.blockCount, ratios, kChannelGainLow, kChannelGainHigh, linearGainStrength);
        }
    });
    std::vector<cv::Mat> result;
    result.reserve(size_t(pairs.blockCount));
    // Joins the three solutions block by block, so each channel's list must hold blockCount gains.
    for (size_t i = 0; i < size_t(pairs.blockCount); ++i)
        result.push_back(cv::Mat(1, 1, CV_32FC3, cv::Scalar(channelGains[0][i], channelGains[1][i], channelGains[2][i])));
    return result;
}
