#pragma once

#include "panoramadata.h"

#include <Eigen/SparseCore>

#include <opencv2/core.hpp>

#include <array>
#include <vector>

/// Statistics of one accepted pair of overlapping blocks, first < second. Only accepted
/// pairs are stored, so the table grows with the overlaps, not with the square of the
/// block count.
struct BlockPair
{
    int first = 0;
    int second = 0;
    /// Valid pixel pairs of the two blocks (always > 0 for a stored pair).
    int count = 0;
    /// Valid pairs over the pixel count of the first and of the second block.
    float firstFraction = 0.0f;
    float secondFraction = 0.0f;
    /// Per statistic channel: the value seen from the first block and from the second
    /// (mean intensity on a 0..100 scale, or a log ratio and its negative).
    std::array<float, 3> firstValues{};
    std::array<float, 3> secondValues{};
};

/// All accepted pairs of a block list, sorted by (first, second).
struct BlockPairTable
{
    int blockCount = 0;
    std::vector<BlockPair> pairs;
};

/// What a pair measurement accumulates per valid pixel.
enum class BlockMeasure {
    Luminance,         ///< mean luminance (Rec. 601 weights) of both sides, times 100
    LinearLogLuminance, ///< median of ln(Y_second / Y_first), ProPhoto luminance weights
    Channels           ///< mean of B, G and R of both sides, times 100
};

/// Measures every pair of overlapping blocks (images CV_32FC3 on a 0..1 scale, masks
/// CV_8U). A pair is kept when it has at least minValidPairs valid pixel pairs and at
/// least half of its doubly covered pixels are valid.
BlockPairTable measureBlockPairs(const std::vector<PanoramaData> &blocks, BlockMeasure measure, int minValidPairs);

/// Overlap confidence per block: 1 - prod(1 - clamp(fraction / 10, 0, 1)) over its pairs.
std::vector<float> blockConfidences(const BlockPairTable &table);

/// One measured log difference between two blocks: x_first - x_second should be
/// close to logRatio. A pair with count 0 or a non-finite logRatio is not used.
struct PairLogRatio
{
    int first = 0;
    int second = 0;
    int count = 0;
    float logRatio = 0.0f;
};

/// Variable number per block (-1 for a block in no pair of positive count) and the
/// number of variables.
struct VariableNumbering
{
    std::vector<int> index;
    int count = 0;
};

template <typename Pair>
VariableNumbering numberVariables(int blockCount, const std::vector<Pair> &pairs)
{
    VariableNumbering numbering;
    numbering.index.assign(size_t(blockCount), -1);
    std::vector<bool> used(size_t(blockCount), false);
    for (const Pair &pair : pairs) {
        if (pair.count > 0) {
            used[size_t(pair.first)] = true;
            used[size_t(pair.second)] = true;
        }
    }
    for (int block = 0; block < blockCount; ++block) {
        if (used[size_t(block)])
            numbering.index[size_t(block)] = numbering.count++;
    }
    return numbering;
}

/// Scales the gains of the blocks with a variable so that their weighted mean log gain
/// (over blocks with weight > 0) is halved, then clamps them to [lo, hi].
void halfNormaliseGains(std::vector<float> &gains, const VariableNumbering &numbering,
                        const std::vector<double> &weights, float lo, float hi);

/// Log-domain gains: x_i - x_j ~ logRatio weighted by the pair count, plus a unit pull
/// towards 0; gains exp(strength * x) clamped to [lo, hi], then half-normalised by the
/// count-weighted mean log gain. All ones when nothing can be solved.
std::vector<float> solveLogGains(int blockCount, const std::vector<PairLogRatio> &pairs, float lo, float hi,
                                 float strength);

/// Intensity least squares of one statistic channel: g_i * I(i, j) ~ g_j * I(j, i),
/// pulled towards 1; gains clamped to [lo, hi]. All ones when the solve fails.
std::vector<float> solveIntensityGains(const BlockPairTable &table, int channel, float lo, float hi);

/// Solves A x = b for a symmetric A (single precision, sparse LDLT with minimum-degree
/// ordering); x becomes an m x 1 CV_32F Mat. False on empty input, mismatched sizes or
/// a failed factorisation (zero pivot).
bool solveSparseSymmetric(const Eigen::SparseMatrix<float> &A, const Eigen::VectorXf &b, cv::Mat &x);
