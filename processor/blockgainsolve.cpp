/*
 * Measures how overlapping image blocks differ in brightness and solves for one gain per block
 * that evens them out. measureBlockPairs finds overlaps through a grid, samples them in parallel
 * and keeps the pairs with enough usable pixels. The table feeds blockConfidences and
 * solveIntensityGains, while solveLogGains takes log ratios its caller supplies. Both solvers give
 * a variable only to blocks that occur in a counted pair, assemble a sparse symmetric system and
 * end in solveSparseSymmetric. Blocks without a variable keep gain 1, as does every block when the
 * solve fails.
 */
#include "blockgainsolve.h"

#include "medianvalue.h"

#include <Eigen/SparseCholesky>

#include <opencv2/core/utility.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace {

// 254/255: samples at or above it are treated as saturated.
constexpr float kSaturationLimit = 254.0f / 255.0f;
// Both linear luminances must exceed this before their logarithms are taken, so near-black noise
// cannot produce huge log ratios.
constexpr float kLinearDarkLimit = 1e-6f;

// Rejects zero, negative, saturated and non-finite values; NaN already fails the first comparison.
bool isUsableSample(double value)
{
    return value > 0.0 && std::isfinite(value) && value < double(kSaturationLimit);
}

// Pixels are stored blue, green, red, so the red weight goes with index 2. The weights sum to 1,
// which keeps the result on the scale of the saturation limit.
double displayLuminance(const float *bgr)
{
    return 0.299 * double(bgr[2]) + 0.587 * double(bgr[1]) + 0.114 * double(bgr[0]);
}

// Luminance weights of the ProPhoto RGB primaries.
double linearLuminance(const float *bgr)
{
    return 0.2880402 * double(bgr[2]) + 0.7118741 * double(bgr[1]) + 0.0000857 * double(bgr[0]);
}

// Sums of one block pair over the pixels that both masks cover.
struct PairAccumulator
{
    // Counts the pixels covered by both masks, usable or not; valid counts the usable ones, and
    // measurePair compares the two.
    int both = 0;
    int valid = 0;
    std::array<double, 3> firstSums{};
    std::array<double, 3> secondSums{};
    // Filled only for LinearLogLuminance; the median needs every ratio, so a running sum would not
    // do.
    std::vector<float> logRatios;
};

// Counts the pixel as covered first, then returns early if either side is unusable, so a rejected
// pixel lowers the valid share of the pair. Only a pixel that reaches the end raises valid.
void accumulatePixel(const float *first, const float *second, BlockMeasure measure, PairAccumulator &sums)
{
    ++sums.both;
    switch (measure) {
    case BlockMeasure::Luminance: {
        const double yFirst = displayLuminance(first);
        const double ySecond = displayLuminance(second);
        if (!isUsableSample(yFirst) || !isUsableSample(ySecond))
            return;
        sums.firstSums[0] += yFirst;
        sums.secondSums[0] += ySecond;
        break;
    }
    case BlockMeasure::LinearLogLuminance: {
        const double yFirst = linearLuminance(first);
        const double ySecond = linearLuminance(second);
        if (!isUsableSample(yFirst) || !isUsableSample(ySecond) || yFirst <= double(kLinearDarkLimit)
            || ySecond <= double(kLinearDarkLimit))
            return;
        // Positive when the second block is brighter: 0.2 against 0.4 gives ln 2, about 0.693.
        sums.logRatios.push_back(float(std::log(ySecond) - std::log(yFirst)));
        break;
    }
    case BlockMeasure::Channels:
        // All three channels are tested before any is summed, so that the sums share one valid
        // count. A pixel with only blue saturated is dropped here, although its luminance could
        // pass in the other modes.
        for (int c = 0; c < 3; ++c) {
            if (!isUsableSample(double(first[c])) || !isUsableSample(double(second[c])))
                return;
        }
        for (int c = 0; c < 3; ++c) {
            sums.firstSums[size_t(c)] += double(first[c]);
            sums.secondSums[size_t(c)] += double(second[c]);
        }
        break;
    }
    ++sums.valid;
}

// Fills the statistics of pair and returns true, or returns false with pair unchanged when too few
// pixels are usable. Both blocks must be CV_32FC3 with a CV_8U mask of the same size, and overlap
// must lie inside both rectangles; measureBlockPairs ensures this.
bool measurePair(const PanoramaData &first, const PanoramaData &second, const cv::Rect &overlap,
                 BlockMeasure measure, int minValidPairs, BlockPair &pair)
{
    // Moves the overlap from panorama coordinates into each block's own pixel coordinates. The
    // Mats below are views into the blocks, hence the row pointers taken afresh for each row.
    const cv::Rect firstRoi = overlap - first.corner;
    const cv::Rect secondRoi = overlap - second.corner;
    const cv::Mat firstImage = first.image(firstRoi);
    const cv::Mat secondImage = second.image(secondRoi);
    const cv::Mat firstMask = first.mask(firstRoi);
    const cv::Mat secondMask = second.mask(secondRoi);

    PairAccumulator sums;
    if (measure == BlockMeasure::LinearLogLuminance)
        sums.logRatios.reserve(size_t(overlap.area()));
    for (int y = 0; y < overlap.height; ++y) {
        const float *firstRow = firstImage.ptr<float>(y);
        const float *secondRow = secondImage.ptr<float>(y);
        const uchar *firstMaskRow = firstMask.ptr<uchar>(y);
        const uchar *secondMaskRow = secondMask.ptr<uchar>(y);
        for (int x = 0; x < overlap.width; ++x) {
            if (firstMaskRow[x] && secondMaskRow[x])
                accumulatePixel(firstRow + 3 * x, secondRow + 3 * x, measure, sums);
        }
    }
    // At least half of the covered pixels, rounded up, must be valid: 101 covered pixels need 51.
    // As both is positive here, valid is at least 1 for an accepted pair even if minValidPairs is
    // 0, so the divisions below are defined.
    if (sums.both <= 0 || sums.valid < minValidPairs
        || sums.valid < int(std::ceil(0.5f * float(sums.both))))
        return false;

    pair.count = sums.valid;
    pair.firstFraction = float(sums.valid) / float(first.image.rows * first.image.cols);
    pair.secondFraction = float(sums.valid) / float(second.image.rows * second.image.cols);
    if (measure == BlockMeasure::LinearLogLuminance) {
        // The median keeps a few misaligned pixels from shifting the ratio. It may reorder
        // logRatios, which is not used afterwards.
        const float median = medianInPlace(sums.logRatios);
        pair.firstValues[0] = median;
        pair.secondValues[0] = -median;
        return true;
    }
    for (size_t c = 0; c < 3; ++c) {
        // Means are stored times 100: a mean of 0.4 becomes 40. For Luminance only channel 0 was
        // summed, so channels 1 and 2 stay 0.
        pair.firstValues[c] = float(100.0 * sums.firstSums[c] / sums.valid);
        pair.secondValues[c] = float(100.0 * sums.secondSums[c] / sums.valid);
    }
    return true;
}

// Uniform grid over the block rectangles, so that each block meets only its neighbours
// instead of every later block.
class BlockGrid
{
public:
    explicit BlockGrid(const std::vector<cv::Rect> &rects)
    {
        // With the largest block side as cell side, a block touches at most two cells per axis,
        // four in all. For side 100, a block of width 100 at x = 150 spans cells 1 and 2. The side
        // must be final before any cell is computed.
        for (const cv::Rect &rect : rects)
            m_cellSide = std::max({m_cellSide, rect.width, rect.height});
        for (int block = 0; block < int(rects.size()); ++block) {
            if (rects[size_t(block)].empty())
                continue;
            forEachCell(rects[size_t(block)], [&](std::int64_t key) { m_entries.push_back({key, block}); });
        }
        // Sorted by cell, then by block, as the binary search in laterNeighbours requires.
        std::sort(m_entries.begin(), m_entries.end());
    }

    /// Blocks after `block` whose cells meet its rectangle, ascending and unique.
    std::vector<int> laterNeighbours(int block, const cv::Rect &rect) const
    {
        std::vector<int> neighbours;
        forEachCell(rect, [&](std::int64_t key) {
            // Starting at block + 1 skips the block itself and the earlier ones in the cell, so
            // each pair is found only from its lower index.
            auto it = std::lower_bound(m_entries.begin(), m_entries.end(), Entry{key, block + 1});
            for (; it != m_entries.end() && it->key == key; ++it)
                neighbours.push_back(it->block);
        });
        // Two blocks may share several cells; without removing the repeats their pair would be
        // measured and stored more than once. Sharing a cell does not prove an overlap, so the
        // caller still intersects the rectangles.
        std::sort(neighbours.begin(), neighbours.end());
        neighbours.erase(std::unique(neighbours.begin(), neighbours.end()), neighbours.end());
        return neighbours;
    }

private:
    struct Entry
    {
        std::int64_t key;
        int block;
        bool operator<(const Entry &other) const
        {
            return key != other.key ? key < other.key : block < other.block;
        }
    };

    template <typename Visit>
    void forEachCell(const cv::Rect &rect, Visit visit) const
    {
        // The last covered pixel is x + width - 1; without the -1 a block ending on a cell border
        // would also enter the next cell.
        const int left = cellOf(rect.x), right = cellOf(rect.x + rect.width - 1);
        const int top = cellOf(rect.y), bottom = cellOf(rect.y + rect.height - 1);
        for (int cy = top; cy <= bottom; ++cy) {
            // The row fills the upper 32 bits and the column the lower ones. Going through uint32
            // stops a negative column from spreading its sign bits into the row.
            for (int cx = left; cx <= right; ++cx)
                visit((std::int64_t(cy) << 32) ^ std::int64_t(std::uint32_t(cx)));
        }
    }

    int cellOf(int coordinate) const
    {
        // Floor rather than integer division, since panorama coordinates can be negative: with
        // side 100, -1 belongs to cell -1, not to cell 0.
        return int(std::floor(double(coordinate) / m_cellSide));
    }

    int m_cellSide = 1;
    std::vector<Entry> m_entries;
};

Eigen::SparseMatrix<float> sparseFrom(int size, const std::vector<float> &diagonal,
                                      std::vector<Eigen::Triplet<float>> entries)
{
    for (int k = 0; k < size; ++k)
        entries.emplace_back(k, k, diagonal[size_t(k)]);
    Eigen::SparseMatrix<float> matrix(size, size);
    // Entries at the same position are added up, so several pairs may contribute to one cell of
    // the matrix.
    matrix.setFromTriplets(entries.begin(), entries.end());
    matrix.prune([](Eigen::Index, Eigen::Index, float value) { return value != 0.0f; });
    return matrix;
}

bool isPositiveFinite(float value)
{
    return value > 0.0f && std::isfinite(value);
}

// Solves the system of the numbered blocks (diagonal plus offDiagonal, right side b) and
// sets every block with a variable to gainOf(its solution); false, gains untouched, when
// the solve fails.
template <typename GainOf>
bool solveNumberedGains(const VariableNumbering &numbering, const std::vector<float> &diagonal,
                        std::vector<Eigen::Triplet<float>> offDiagonal, const Eigen::VectorXf &b,
                        std::vector<float> &gains, GainOf gainOf)
{
    const int m = numbering.count;
    cv::Mat x;
    if (!solveSparseSymmetric(sparseFrom(m, diagonal, std::move(offDiagonal)), b, x) || x.rows != m)
        return false;
    // Only blocks with a variable are written; the others have index -1 and keep the gain the
    // caller set.
    for (size_t i = 0; i < gains.size(); ++i) {
        const int k = numbering.index[i];
        if (k >= 0)
            gains[i] = gainOf(x.at<float>(k));
    }
    return true;
}

} // namespace

BlockPairTable measureBlockPairs(const std::vector<PanoramaData> &blocks, BlockMeasure measure, int minValidPairs)
{
    BlockPairTable table;
    table.blockCount = int(blocks.size());
    std::vector<cv::Rect> rects;
    rects.reserve(blocks.size());
    // only float blocks with a matching mask can be measured; others take part in no pair
    for (const PanoramaData &block : blocks) {
        const bool measurable = block.image.type() == CV_32FC3 && block.mask.type() == CV_8U
                                && block.mask.size() == block.image.size();
        // An unmeasurable block gets an empty rectangle instead of being left out, so that rects
        // and blocks keep the same indices.
        rects.push_back(measurable ? cv::Rect(block.corner, block.image.size()) : cv::Rect());
    }

    const BlockGrid grid(rects);
    std::vector<std::vector<BlockPair>> pairsPerBlock(blocks.size());
    // Each i writes only to its own list, so the threads need no lock. Joining the lists in block
    // order afterwards gives the (first, second) order whatever the scheduling.
    cv::parallel_for_(cv::Range(0, table.blockCount), [&](const cv::Range &range) {
        for (int i = range.start; i < range.end; ++i) {
            if (rects[size_t(i)].empty())
                continue;
            for (int j : grid.laterNeighbours(i, rects[size_t(i)])) {
                const cv::Rect overlap = rects[size_t(i)] & rects[size_t(j)];
                if (overlap.empty())
                    continue;
                BlockPair pair;
                pair.first = i;
                pair.second = j;
                if (measurePair(blocks[size_t(i)], blocks[size_t(j)], overlap, measure, minValidPairs, pair))
                    pairsPerBlock[size_t(i)].push_back(pair);
            }
        }
    });
    for (std::vector<BlockPair> &pairs : pairsPerBlock)
        table.pairs.insert(table.pairs.end(), pairs.begin(), pairs.end());
    return table;
}

// Each pair multiplies what is left unconstrained. Two pairs that each cover half of a block leave
// 0.95 * 0.95 = 0.9025, a confidence of 0.0975. A block in no pair gets 0.
std::vector<float> blockConfidences(const BlockPairTable &table)
{
    std::vector<double> unconstrained(size_t(table.blockCount), 1.0);
    const auto share = [](float fraction) {
        const double c = double(fraction) / 10.0;
        return std::isfinite(c) ? std::clamp(c, 0.0, 1.0) : 0.0;
    };
    for (const BlockPair &pair : table.pairs) {
        unconstrained[size_t(pair.first)] *= 1.0 - share(pair.firstFraction);
        unconstrained[size_t(pair.second)] *= 1.0 - share(pair.secondFraction);
    }
    std::vector<float> confidences(size_t(table.blockCount));
    for (size_t i = 0; i < confidences.size(); ++i) {
        const double w = 1.0 - unconstrained[i];
        confidences[i] = std::isfinite(w) ? float(std::clamp(w, 0.0, 1.0)) : 0.0f;
    }
    return confidences;
}

// Gains of numbered blocks with positive weight must be positive, as their logarithm is taken. A
// numbered block of weight 0 does not affect the mean but is still scaled.
void halfNormaliseGains(std::vector<float> &gains, const VariableNumbering &numbering,
                        const std::vector<double> &weights, float lo, float hi)
{
    double logSum = 0.0, weightSum = 0.0;
    for (size_t i = 0; i < gains.size(); ++i) {
        if (numbering.index[i] >= 0 && weights[i] > 0.0) {
            logSum += weights[i] * std::log(double(gains[i]));
            weightSum += weights[i];
        }
    }
    if (weightSum <= 0.0)
        return;
    // Gains 4 and 1 of equal weight have mean log 0.693, so the factor is about 0.707 and the
    // gains become 2.83 and 0.71, with mean log 0.347. The clamp afterwards can shift that mean.
    const float factor = float(std::exp(-0.5 * logSum / weightSum));
    for (size_t i = 0; i < gains.size(); ++i) {
        if (numbering.index[i] >= 0)
            gains[i] = std::clamp(gains[i] * factor, lo, hi);
    }
}

// Each pair adds the normal equations of count * (x_first - x_second - logRatio)^2. A single pair
// of count 100 and ratio 0.693 gives 101 on the diagonal, -100 beside it and 69.3 and -69.3 on the
// right, so x is about 0.345 and -0.345, and at strength 1 the gains are 1.41 and 0.71. Both lo
// and hi must be positive.
std::vector<float> solveLogGains(int blockCount, const std::vector<PairLogRatio> &pairs, float lo, float hi,
                                 float strength)
{
    std::vector<float> gains(size_t(blockCount), 1.0f);
    const VariableNumbering numbering = numberVariables(blockCount, pairs);
    if (numbering.count == 0 || !(strength > 0.0f))
        return gains;
    strength = std::min(strength, 1.0f);
    // The largest log difference two clamped gains can have; a larger measured ratio is cut to it
    // so that one pair cannot drag its neighbours. Limits 0.5 and 2 give about 1.386.
    const float range = std::log(hi) - std::log(lo);

    const int m = numbering.count;
    std::vector<float> diagonal(size_t(m), 0.0f);
    std::vector<Eigen::Triplet<float>> offDiagonal;
    Eigen::VectorXf b = Eigen::VectorXf::Zero(m);
    std::vector<double> degree(size_t(blockCount), 0.0);
    int counted = 0;
    for (const PairLogRatio &pair : pairs) {
        if (pair.count <= 0 || !std::isfinite(pair.logRatio))
            continue;
        const int a = numbering.index[size_t(pair.first)];
        const int c = numbering.index[size_t(pair.second)];
        const float w = float(pair.count);
        diagonal[size_t(a)] += w;
        diagonal[size_t(c)] += w;
        offDiagonal.emplace_back(a, c, -w);
        offDiagonal.emplace_back(c, a, -w);
        const float t = std::clamp(pair.logRatio, -range, range) * w;
        b(a) += t;
        b(c) -= t;
        degree[size_t(pair.first)] += w;
        degree[size_t(pair.second)] += w;
        ++counted;
    }
    if (counted == 0)
        return gains;
    // The pairs fix only differences, so adding a constant to all x of a connected group would
    // change nothing and the matrix would be singular. The 1 on the diagonal removes that freedom.
    // It also gives x = 0 to a numbered block whose ratios were all non-finite.
    for (float &value : diagonal)
        value += 1.0f;

    const bool solved = solveNumberedGains(numbering, diagonal, std::move(offDiagonal), b, gains, [&](float x) {
        const float gain = std::exp(strength * x);
        return std::clamp(isPositiveFinite(gain) ? gain : 1.0f, lo, hi);
    });
    if (solved)
        halfNormaliseGains(gains, numbering, degree, lo, hi);
    return gains;
}

// For one pair with means 40 and 50, beta is 45 and alpha 0.05. The gains come out near 1.088 and
// 0.890, which bring the means to about 43.5 and 44.5: closer together, yet held near 1.
std::vector<float> solveIntensityGains(const BlockPairTable &table, int channel, float lo, float hi)
{
    std::vector<float> gains(size_t(table.blockCount), 1.0f);
    const VariableNumbering numbering = numberVariables(table.blockCount, table.pairs);
    if (numbering.count == 0)
        return gains;
    const size_t c = size_t(channel);

    double absoluteSum = 0.0, levelSum = 0.0;
    int differing = 0;
    for (const BlockPair &pair : table.pairs) {
        const float difference = std::abs(pair.firstValues[c] - pair.secondValues[c]);
        // Pairs that already agree do not count in the averages but still enter the system below.
        // If no pair differs, alpha and beta are 0, the matrix is empty, the solve fails and the
        // gains stay 1.
        if (difference < 1e-5f)
            continue;
        absoluteSum += double(difference);
        levelSum += double(pair.firstValues[c]) + double(pair.secondValues[c]);
        ++differing;
    }
    // beta pulls every gain towards 1 in proportion to the intensity level; alpha makes
    // the two sides of each pair agree.
    const double beta = levelSum / (differing + 1);
    const double alpha = 0.01 * absoluteSum / (differing + 1);

    const int m = numbering.count;
    std::vector<float> diagonal(size_t(m), 0.0f);
    std::vector<Eigen::Triplet<float>> offDiagonal;
    Eigen::VectorXf b = Eigen::VectorXf::Zero(m);
    // Adds one block's row for one pair. Called once from each side, it puts the same off-diagonal
    // value at (row, column) and (column, row), which keeps the matrix symmetric.
    const auto addSide = [&](int row, int column, float own, float other, int count) {
        const double n = double(count);
        b(row) += float(beta * n);
        diagonal[size_t(row)] += float(beta * n);
        diagonal[size_t(row)] += float(2.0 * alpha * double(own) * double(own) * n);
        offDiagonal.emplace_back(row, column, -float(2.0 * alpha * double(own) * double(other) * n));
    };
    for (const BlockPair &pair : table.pairs) {
        const int first = numbering.index[size_t(pair.first)];
        const int second = numbering.index[size_t(pair.second)];
        addSide(first, second, pair.firstValues[c], pair.secondValues[c], pair.count);
        addSide(second, first, pair.secondValues[c], pair.firstValues[c], pair.count);
    }

    solveNumberedGains(numbering, diagonal, std::move(offDiagonal), b, gains,
                       [&](float x) { return std::clamp(isPositiveFinite(x) ? x : 1.0f, lo, hi); });
    return gains;
}

// Only the lower triangle of A is read, so an asymmetric matrix would go unnoticed. x is written
// only after success.
bool solveSparseSymmetric(const Eigen::SparseMatrix<float> &A, const Eigen::VectorXf &b, cv::Mat &x)
{
    if (A.rows() == 0 || A.cols() != A.rows() || b.size() != A.rows())
        return false;
    Eigen::SimplicialLDLT<Eigen::SparseMatrix<float>, Eigen::Lower, Eigen::AMDOrdering<int>> solver;
    solver.compute(A);
    if (solver.info() != Eigen::Success)
        return false;
    const Eigen::VectorXf solution = solver.solve(b);
    if (solver.info() != Eigen::Success)
        return false;
    x.create(int(solution.size()), 1, CV_32F);
    for (int k = 0; k < int(solution.size()); ++k)
        x.at<float>(k) = solution(k);
    return true;
}
