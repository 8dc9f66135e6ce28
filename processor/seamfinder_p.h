#pragma once

// Internals of the dynamic-programming seam finder, visible to its tests: the pair order and
// batches, and the processor that settles one pair of images.

#include "seamfinder.h"

#include <opencv2/core.hpp>

#include <cstddef>
#include <set>
#include <utility>
#include <vector>

namespace seam_finder_detail {

using EntryPair = std::pair<std::size_t, std::size_t>;

/// Pairs (i, j), i < j, of usable entries whose image rectangles overlap with positive area,
/// the pairs whose centres lie furthest apart first. hasOverlap gets one byte per entry.
std::vector<EntryPair> orderedOverlapPairs(const std::vector<PanoramaData> &entries,
                                           std::vector<unsigned char> &hasOverlap);

/// Splits the ordered pairs into batches in which no two pairs share an entry, keeping the
/// order of the pairs of any one entry.
std::vector<std::vector<EntryPair>> batchPairs(const std::vector<EntryPair> &pairs, std::size_t entryCount);

} // namespace seam_finder_detail

/// Settles the overlap of one image pair: splits the union of the two masks into components
/// (first only, second only, both), cuts overlap components that touch several neighbours
/// along a seam and clears the mask pixels the other image keeps. Used once per pair.
class DpSeamPairProcessor
{
public:
    enum ComponentState {
        COMPONENT_FIRST = 1,
        COMPONENT_SECOND = 2,
        COMPONENT_SHARED = 4
    };

    /// Cost of an edge that does not lie inside the component being cut (3 * 255^2).
    static constexpr float blockedEdgeCost = 195075.0f;

    /// The gradients are headers sharing the caller's data; empty in cost mode 0.
    DpSeamPairProcessor(int costMode, const cv::Mat &gradx1, const cv::Mat &grady1, const cv::Mat &gradx2,
                        const cv::Mat &grady2);

    /// Only mask pixels are written, and only set to 0. The masks must have their images' sizes.
    void processPair(const cv::Mat &image1, const cv::Mat &image2, cv::Point corner1, cv::Point corner2,
                     cv::Mat &mask1, cv::Mat &mask2);

    // The steps of processPair, public for the tests.
    /// Places both masks on the union rectangle and marks their border pixels; false (nothing
    /// prepared) when the image rectangles do not overlap.
    bool placeMasks(cv::Point corner1, cv::Size size1, cv::Point corner2, cv::Size size2, const cv::Mat &mask1,
                    const cv::Mat &mask2);
    void labelComponents();
    void collectAdjacency();
    void resolveSharedComponents(const cv::Mat &image1, const cv::Mat &image2, cv::Point corner1, cv::Point corner2);
    void applyLabelsToMasks(cv::Point corner1, cv::Point corner2, cv::Mat &mask1, cv::Mat &mask2) const;

    bool hasSingleNeighbour(int component) const;
    void refreshComponent(int component);
    bool findSeamEnds(int component1, int component2, cv::Point &p1, cv::Point &p2) const;
    bool nearBorder(int y, int x, const cv::Mat &borderMask) const;
    void computeCosts(const cv::Mat &image1, const cv::Mat &image2, cv::Point corner1, cv::Point corner2,
                      int component, cv::Mat &edgeCostX, cv::Mat &edgeCostY) const;
    bool searchSeam(const cv::Mat &image1, const cv::Mat &image2, cv::Point corner1, cv::Point corner2,
                    int component, cv::Point p1, cv::Point p2, std::vector<cv::Point> &seam, bool &horizontal) const;
    void relabelAlongSeam(int component1, int component2, const std::vector<cv::Point> &seam, bool horizontal);

    // Read access for the tests.
    const cv::Mat &componentLabels() const { return componentLabels_; }
    const std::vector<int> &componentStates() const { return componentStates_; }
    const std::vector<std::vector<cv::Point>> &componentBorders() const { return componentBorders_; }
    const std::set<std::pair<int, int>> &adjacentComponents() const { return adjacentComponents_; }
    int componentCount() const { return componentCount_; }
    cv::Point unionTopLeft() const { return unionTopLeft_; }

private:
    cv::Rect componentRoi(int component) const;
    bool isComponentBorder(int y, int x, int label) const;
    void extendComponentBox(int component, int y, int x);
    /// Calls visit(label) with the component label of each four-neighbour of point (union
    /// coordinates) that lies inside the union rectangle.
    template <class Visit>
    void forEachNeighbourLabel(cv::Point point, const Visit &visit) const;

    cv::Point unionTopLeft_;
    cv::Size unionExtent_;
    cv::Mat unionMask1_, unionMask2_;
    cv::Mat borderMask1_, borderMask2_;
    cv::Mat gradx1_, grady1_, gradx2_, grady2_;
    int componentCount_ = 0;
    cv::Mat componentLabels_;
    std::vector<int> componentStates_;
    std::vector<cv::Point> componentTopLefts_, componentBottomRights_;
    std::vector<std::vector<cv::Point>> componentBorders_;
    std::set<std::pair<int, int>> adjacentComponents_;
    int costMode_;
};
