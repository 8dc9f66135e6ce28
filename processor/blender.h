#pragma once

#include "panoramadata.h"

#include <opencv2/core.hpp>

#include <condition_variable>
#include <mutex>
#include <vector>

/// Copy-where-masked blender; the interface of the panorama blenders.
class Blender
{
public:
    virtual ~Blender() = default;

    /// Prepares the rectangle enclosing every item (its image size, or its mask size
    /// when the image is empty).
    virtual void prepare(const std::vector<PanoramaData> &items);
    /// Prepares a canvas covering roi, in panorama coordinates.
    virtual void prepare(cv::Rect roi);
    /// Copies the item's masked pixels into the canvas; parts outside the canvas are
    /// clipped. Not safe for concurrent calls.
    virtual void feed(const PanoramaData &item);
    /// Hands out the canvas (CV_32FC3, zero where uncovered) and its CV_8U mask, then
    /// releases them.
    virtual void blend(cv::InputOutputArray dst, cv::InputOutputArray dstMask);

protected:
    cv::Mat dst;
    cv::Mat dstMask;
    cv::Rect dstRoi;
};

/// Laplacian-pyramid blender: every fed image adds its Laplacian levels, weighted by
/// the Gaussian pyramid of its mask, to shared accumulators; blend normalises and
/// collapses them.
class MultiBandBlender : public Blender
{
public:
    using Blender::prepare;

    void prepare(cv::Rect roi) override;
    /// Adds one CV_32FC3 image with its CV_8U mask (value / 255 is the weight). Safe to
    /// call from several threads at once. Ignored when nothing is prepared.
    void feed(const PanoramaData &item) override;
    /// dst receives a CV_32FC3 image of the prepared rectangle, dstMask 0 or 255. Does
    /// nothing when nothing is prepared or the result was already handed out.
    void blend(cv::InputOutputArray dst, cv::InputOutputArray dstMask) override;

    /// Configured band count; prepare limits it to the canvas and to 8 (and raises a
    /// negative count to 0).
    int numBands = 2;
    int bandCount() const { return actualBands; }
    cv::Rect paddedRoi() const { return dstRoi; }

private:
    class FeedSlot;

    /// Adds the Laplacian levels of one tile; the caller holds feedMutex.
    void addTile(cv::Point origin, const cv::Rect &target, cv::Mat image, cv::Mat weight);
    void feedTiled(const cv::Mat &image, const cv::Mat &mask, cv::Point corner, const cv::Rect &window);

    int actualBands = 0;
    std::vector<cv::Mat> laplacePyramid;
    std::vector<cv::Mat> weightPyramid;
    cv::Rect requestedRoi;
    std::mutex feedMutex;
    std::mutex slotMutex;
    std::condition_variable slotFreed;
    int feedsInside = 0;
};

/// The band count of a pyramid over a canvas whose longer side is longerSide: requested, at
/// most ceil(log2(longerSide)) and 8, at least 0.
int pyramidBandCount(int requested, int longerSide);

/// Multiplies every pixel of image (CV_32FC3) by 1 / (weight + 1e-6).
void normalizeUsingWeightMap(cv::InputArray weight, cv::InputOutputArray image);

/// dst += image * weight per channel, dst_weight += weight.
void addWeightedLayerToPyramid(const cv::Mat &image, const cv::Mat &weight, cv::Mat &dst, cv::Mat &dst_weight);

/// fine += pyrUp(coarse) (or -= when subtracting), to fine's size with the default border,
/// computed in row stripes so that no full-size expanded copy is made. Same result as
/// cv::pyrUp followed by cv::add / cv::subtract.
void addExpandedLevel(const cv::Mat &coarse, cv::Mat &fine, bool subtract = false);

/// Collapses a Laplacian pyramid in place into pyr[0]; the other levels are released.
void restoreImageFromLaplacePyr(std::vector<cv::Mat> &pyr);
