#pragma once

#include "blockgainsolve.h"
#include "panoramadata.h"

#include <opencv2/core.hpp>

#include <vector>

/// Estimates per-image gain fields that make overlapping warped images agree, and
/// applies them. Held by the pipeline through std::shared_ptr.
class ExposureCompensate
{
public:
    virtual ~ExposureCompensate() = default;

    /// Measures and solves the gains of all entries (CV_32FC3 or CV_8UC3 images) and
    /// compensates the images in place.
    virtual void feed(std::vector<PanoramaData> &entries) = 0;
    /// Multiplies the entry's image (any size) by gain map `index`. Reads no member
    /// state other than the map, so it may run concurrently for different entries.
    /// BlockExposureCompensator applies only maps of float depth.
    virtual void apply(int index, PanoramaData &entry) const = 0;
    /// Replaces out by deep copies of the gain maps.
    virtual void getMatGains(std::vector<cv::Mat> &out) const = 0;
    /// Replaces the gain maps by sanitised deep copies of in.
    virtual void setMatGains(const std::vector<cv::Mat> &in) = 0;
};

/// Gains per rectangular block of every image, solved over the overlaps of all blocks
/// and refined over several measure-solve-apply passes.
class BlockExposureCompensator : public ExposureCompensate
{
public:
    ~BlockExposureCompensator() override = default;

    void feed(std::vector<PanoramaData> &entries) override;
    void apply(int index, PanoramaData &entry) const override;
    void getMatGains(std::vector<cv::Mat> &out) const override;
    void setMatGains(const std::vector<cv::Mat> &in) override;

    /// One 1 x 1 gain Mat per block; fills one confidence in [0, 1] per block.
    virtual std::vector<cv::Mat> computeBlockGains(const std::vector<PanoramaData> &blocks,
                                                   std::vector<float> *confidences) const = 0;
    /// Turns the pair statistics of the blocks into one 1 x 1 gain Mat per block.
    virtual std::vector<cv::Mat> solveCompensation(const BlockPairTable &pairs,
                                                   std::vector<float> *confidences) const = 0;
    virtual void applyGainMap(cv::InputOutputArray image, const cv::Mat &gainMap) const = 0;
    virtual void prepareGainMapForApply(cv::Mat &gainMap, const cv::Mat &image, const cv::Mat &mask) const = 0;
    /// Fills invalid cells from their neighbours, then pulls weakly constrained cells
    /// (low confidence) towards their neighbours' geometric mean.
    virtual void fillMissingGainMap(cv::Mat &gainMap, const cv::Mat &confidence) const;
    /// Replaces every value that is not positive and finite by 1.
    virtual void sanitizeGainMap(cv::Mat &gainMap) const;

    /// Resets to 1 (confidence 0.2) every cell whose gain would clip its block. Leaves maps
    /// other than CV_32F and CV_32FC3 alone.
    void invalidateSaturatedGainMapBlocks(cv::Mat &gainMap, cv::Mat &confidence,
                                          const std::vector<PanoramaData> &blocks, int firstBlock) const;

    bool recomputeGains = true;
    /// Horizontal wrap period in panorama pixels; 0 when the panorama does not wrap.
    int wrapWidth = 0;
    int blockWidth = 4;
    int blockHeight = 4;
    /// One map per entry of the last feed (empty for entries without blocks).
    std::vector<cv::Mat> gainMaps;
    int feedPasses = 3;
    /// 11 x 11 box-blur passes over a scaled gain map in apply.
    int gainMapBlurPasses = 0;
    /// Images hold linear-light ProPhoto RGB: log-domain statistics and solve.
    bool linearInput = false;
    float linearGainStrength = 1.0f;

private:
    struct BlockGridLayout
    {
        int columns = 0;
        int rows = 0;
    };

    BlockGridLayout appendBlocks(const PanoramaData &entry, std::vector<PanoramaData> &blocks) const;
    std::vector<cv::Mat> computePassGainMaps(const std::vector<PanoramaData> &measured) const;
};

/// A block compensator whose gain maps hold one Mat type bounded to [low, high]; the
/// subclasses solve the gains.
class BoundedBlockExposureCompensator : public BlockExposureCompensator
{
public:
    /// What tells the compensators apart, besides their solve.
    struct Limits
    {
        int gainType = CV_32F; ///< CV_32F (one gain per block) or CV_32FC3 (one per channel)
        float low = 1.0f;
        float high = 1.0f;
        int minValidPairs = 0;
        BlockMeasure measure = BlockMeasure::Luminance;
        BlockMeasure linearMeasure = BlockMeasure::Luminance; ///< used when linearInput is set
        int blockSide = 4;
        float linearGainStrength = 1.0f;
    };

    std::vector<cv::Mat> computeBlockGains(const std::vector<PanoramaData> &blocks,
                                           std::vector<float> *confidences) const override;
    void applyGainMap(cv::InputOutputArray image, const cv::Mat &gainMap) const override;
    void prepareGainMapForApply(cv::Mat &gainMap, const cv::Mat &image, const cv::Mat &mask) const override;
    void sanitizeGainMap(cv::Mat &gainMap) const override;

protected:
    explicit BoundedBlockExposureCompensator(const Limits &limits);

private:
    Limits m_limits;
};

/// One luminance gain per block, bounded to [0.2, 5].
class GainExposureCompensator : public BoundedBlockExposureCompensator
{
public:
    GainExposureCompensator();

    std::vector<cv::Mat> solveCompensation(const BlockPairTable &pairs,
                                           std::vector<float> *confidences) const override;
};

/// One gain per colour channel (B, G, R) per block, bounded to [2/3, 1.5].
class ChannelExposureCompensator : public BoundedBlockExposureCompensator
{
public:
    ChannelExposureCompensator();

    std::vector<cv::Mat> solveCompensation(const BlockPairTable &pairs,
                                           std::vector<float> *confidences) const override;
};

/// True when applying gain to the block (CV_32FC3, 0..1) would push more than 1 % of
/// its valid samples from below 0.9 to 0.9 or above. channel < 0 tests all three.
bool gainSaturatesBlock(const cv::Mat &image, const cv::Mat &mask, int channel, float gain);
