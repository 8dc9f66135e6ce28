/*
 * Decides for every overlapping pair of panorama images which one keeps the pixels that both masks
 * cover, and clears them from the other mask. DpSeamFinder::find orders the pairs, groups them
 * into batches and runs each batch in parallel; later batches work on masks already cut by earlier
 * ones. For each pair a DpSeamPairProcessor lays both masks on a common canvas, splits it into
 * connected components, cuts the shared ones along a cheap path and writes the outcome back. Its
 * steps pass their results through members and must run in the order used by processPair.
 * Throughout, component k carries label k + 1 and label 0 means uncovered.
 */
#include "seamfinder.h"
#include "seamfinder_p.h"

#include "contractcheck.h"

#include <opencv2/imgproc.hpp>
#include <opencv2/stitching/detail/util.hpp>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace {

constexpr const char *kSourceName = "processor/seamfinder";

// Like CV_Assert and CV_Error, but naming this file as the source of the error.
#define SEAM_FINDER_ASSERT(condition) KESTRUNE_CHECK(condition, kSourceName)
// Has to be a macro, so that __func__ and __LINE__ are those of the place that fails.
#define SEAM_FINDER_FAIL(code, message) cv::error(code, message, __func__, kSourceName, __LINE__)

// Initial labels of the union pixels before the components are numbered: far above any
// component number.
constexpr int kCoveredByBoth = INT_MAX;
constexpr int kCoveredByFirst = INT_MAX - 1;
// Must stay the smallest of the three: labelComponents recognises pixels without a number by
// testing for values from here upwards.
constexpr int kCoveredBySecond = INT_MAX - 2;

// Marks border and seam pixels while the pieces of a component are numbered; piece numbers
// are positive, so any count of pieces stays apart from it.
constexpr int kCutMark = -1;

// Points closer than this (squared, in pixels) belong to one cluster of seam-end candidates.
constexpr int kClusterDistanceSquared = 100;

// Shares of a component's border points above which a piece goes to the neighbour, and below
// which its contact with other components must stay.
constexpr double kMinShareTouchingNeighbour = 0.05;
constexpr double kMaxShareTouchingOthers = 0.1;

// How a seam point was reached from the previous column or row: with the same cross coordinate,
// from the one smaller by 1 or from the one larger by 1. The value 0 is kept free for points that
// were not reached.
constexpr int kStepStraight = 1;
constexpr int kStepFromSmaller = 2;
constexpr int kStepFromLarger = 3;

// The same 4-connectivity as in the flood fills, so that neighbourhood and components agree.
const cv::Point kFourNeighbours[] = {{-1, 0}, {0, -1}, {1, 0}, {0, 1}};

bool isUsable(const PanoramaData &entry)
{
    return !entry.isEmpty && !entry.image.empty() && !entry.mask.empty();
}

bool inside(cv::Point p, cv::Size size)
{
    return p.x >= 0 && p.y >= 0 && p.x < size.width && p.y < size.height;
}

/// Squared differences of the first three channels of two pixels (a fourth channel is ignored).
using ColorDistance = float (*)(const cv::Mat &, int, int, const cv::Mat &, int, int);

// Channels serves as the distance from one pixel to the next; three channels are compared in
// either case. For bytes the sum is formed in int, where it is exact: (10, 20, 30) against (13,
// 16, 30) gives 9 + 16 + 0 = 25.
template <typename T, int Channels>
float squaredColorDistance(const cv::Mat &a, int rowA, int colA, const cv::Mat &b, int rowB, int colB)
{
    const T *pa = a.ptr<T>(rowA) + Channels * colA;
    const T *pb = b.ptr<T>(rowB) + Channels * colB;
    if constexpr (std::is_same_v<T, uchar>) {
        int sum = 0;
        for (int c = 0; c < 3; ++c) {
            const int d = int(pa[c]) - int(pb[c]);
            sum += d * d;
        }
        return float(sum);
    } else {
        float sum = 0.0f;
        for (int c = 0; c < 3; ++c) {
            const float d = pa[c] - pb[c];
            sum += d * d;
        }
        return sum;
    }
}

// Picks the comparison once per pair instead of once per pixel. Differing or unsupported types
// give nullptr, which computeCosts turns into an error.
ColorDistance colorDistanceFor(int type1, int type2)
{
    if (type1 != type2)
        return nullptr;
    switch (type1) {
    case CV_8UC3:
        return squaredColorDistance<uchar, 3>;
    case CV_8UC4:
        return squaredColorDistance<uchar, 4>;
    case CV_32FC3:
        return squaredColorDistance<float, 3>;
    case CV_32FC4:
        return squaredColorDistance<float, 4>;
    default:
        return nullptr;
    }
}

// Widens to 64 bits before adding, so that neither the sums nor the squares overflow an int. Two
// images of 100 x 100 at (0, 0) and (80, 0) have centres 80 apart and give 6400.
std::int64_t squaredCentreDistance(const PanoramaData &a, const PanoramaData &b)
{
    const std::int64_t dx = (std::int64_t(a.corner.x) + a.image.cols / 2) - (std::int64_t(b.corner.x) + b.image.cols / 2);
    const std::int64_t dy = (std::int64_t(a.corner.y) + a.image.rows / 2) - (std::int64_t(b.corner.y) + b.image.rows / 2);
    return dx * dx + dy * dy;
}

// Runs on a worker thread and changes nothing but the two masks of its pair. The processor is
// local, so pairs handled at the same time share no working state.
void processEntryPair(std::vector<PanoramaData> &entries, const seam_finder_detail::EntryPair &pair, int costMode,
                      const std::vector<cv::Mat> &gradientsX, const std::vector<cv::Mat> &gradientsY)
{
    PanoramaData &first = entries[pair.first];
    PanoramaData &second = entries[pair.second];
    if (!isUsable(first) || !isUsable(second))
        return;
    const bool withGradients = costMode == DpSeamFinder::COST_COLOR_GRADIENT;
    // Stands in for the gradients in plain colour mode, where gradientsX and gradientsY are empty
    // vectors and must not be indexed.
    const cv::Mat none(0, 0, CV_32F);
    DpSeamPairProcessor processor(costMode, withGradients ? gradientsX[pair.first] : none,
                                  withGradients ? gradientsY[pair.first] : none,
                                  withGradients ? gradientsX[pair.second] : none,
                                  withGradients ? gradientsY[pair.second] : none);
    processor.processPair(first.image, second.image, first.corner, second.corner, first.mask, second.mask);
}

} // namespace

// ---------------------------------------------------------------------------------------------

SeamFinder::~SeamFinder() = default;

DpSeamFinder::DpSeamFinder(int costMode)
    : costMode(costMode)
{
    SEAM_FINDER_ASSERT(costMode == COST_COLOR || costMode == COST_COLOR_GRADIENT);
}

// Narrows the masks in place. The result depends on the order of the pairs, because a pair starts
// from the masks that earlier pairs with the same images have left.
void DpSeamFinder::find(std::vector<PanoramaData> &entries)
{
    const std::size_t n = entries.size();
    if (n == 0)
        return;

    std::vector<unsigned char> hasOverlap;
    const std::vector<seam_finder_detail::EntryPair> pairs = seam_finder_detail::orderedOverlapPairs(entries, hasOverlap);

    std::vector<cv::Mat> gradientsX, gradientsY;
    if (costMode == COST_COLOR_GRADIENT) {
        // Sized before the parallel loop, so that each worker fills its own elements and no vector
        // grows meanwhile. Entries without overlap keep empty matrices; no pair refers to them.
        gradientsX.resize(n);
        gradientsY.resize(n);
        cv::parallel_for_(cv::Range(0, int(n)), [&](const cv::Range &range) {
            for (int i = range.start; i < range.end; ++i) {
                if (hasOverlap[i])
                    computeDpSeamGradients(entries[i].image, gradientsX[i], gradientsY[i]);
            }
        });
    }

    // Pairs of one batch share no entry, so each writes only its own two masks.
    for (const std::vector<seam_finder_detail::EntryPair> &batch : seam_finder_detail::batchPairs(pairs, n)) {
        // Returns when the whole batch is done, which lets the next batch rely on finished masks.
        cv::parallel_for_(cv::Range(0, int(batch.size())), [&](const cv::Range &range) {
            for (int k = range.start; k < range.end; ++k)
                processEntryPair(entries, batch[k], costMode, gradientsX, gradientsY);
        });
    }
}

// Takes the slopes from a grey version of the image, with colour channels expected in BGR order.
// The float output keeps negative slopes, whose magnitude computeCosts uses.
void computeDpSeamGradients(const cv::Mat &image, cv::Mat &gradX, cv::Mat &gradY)
{
    SEAM_FINDER_ASSERT(!image.empty());
    cv::Mat gray;
    switch (image.channels()) {
    case 4:
        cv::cvtColor(image, gray, cv::COLOR_BGRA2GRAY);
        break;
    case 3:
        cv::cvtColor(image, gray, cv::COLOR_BGR2GRAY);
        break;
    case 1:
        gray = image;
        break;
    default:
        SEAM_FINDER_FAIL(cv::Error::StsBadArg, "image must have 1, 3 or 4 channels");
    }
    // Mirroring about the outermost pixel makes the horizontal slope 0 in the first and last
    // column; likewise the vertical slope below in the first and last row.
    cv::Sobel(gray, gradX, CV_32F, 1, 0, 3, 1, 0, cv::BORDER_REFLECT_101);
    cv::Sobel(gray, gradY, CV_32F, 0, 1, 3, 1, 0, cv::BORDER_REFLECT_101);
}

// ---------------------------------------------------------------------------------------------

namespace seam_finder_detail {

// Lists each pair once, with the smaller index first, and sorts the pairs by the distance of their
// image centres, farthest first. Entries that occur in some pair are flagged in hasOverlap, which
// spares find the gradients of the others.
std::vector<EntryPair> orderedOverlapPairs(const std::vector<PanoramaData> &entries,
                                           std::vector<unsigned char> &hasOverlap)
{
    const std::size_t n = entries.size();
    hasOverlap.assign(n, 0);
    std::vector<EntryPair> pairs;
    // Written as i + 1 < n because n - 1 would wrap round for an empty list.
    for (std::size_t i = 0; i + 1 < n; ++i) {
        for (std::size_t j = i + 1; j < n; ++j) {
            if (!isUsable(entries[i]) || !isUsable(entries[j]))
                continue;
            cv::Rect overlap;
            // Compares the image rectangles; whether the masks share any pixel is left to the pair
            // processor.
            if (!cv::detail::overlapRoi(entries[i].corner, entries[j].corner, entries[i].image.size(),
                                        entries[j].image.size(), overlap))
                continue;
            pairs.emplace_back(i, j);
            hasOverlap[i] = 1;
            hasOverlap[j] = 1;
        }
    }

    // 64-bit keys: centres far apart would overflow a 32-bit square.
    std::vector<std::pair<std::int64_t, EntryPair>> keyed;
    keyed.reserve(pairs.size());
    for (const EntryPair &pair : pairs)
        keyed.emplace_back(squaredCentreDistance(entries[pair.first], entries[pair.second]), pair);
    // Ascending and then reversed: keys 6400, 100 and 2500 end up as 6400, 2500, 100. Pairs with
    // equal keys come in no guaranteed order.
    std::sort(keyed.begin(), keyed.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    std::reverse(keyed.begin(), keyed.end());
    for (std::size_t k = 0; k < keyed.size(); ++k)
        pairs[k] = keyed[k].second;
    return pairs;
}

// Puts each pair into the batch after the last one that used either of its entries. Pairs sharing
// an entry thus keep their order, and the outcome matches a run one by one. For example (0,1),
// (2,3), (1,2) give batches 0, 0 and 1.
std::vector<std::vector<EntryPair>> batchPairs(const std::vector<EntryPair> &pairs, std::size_t entryCount)
{
    std::vector<int> lastBatch(entryCount, -1);
    std::vector<std::vector<EntryPair>> batches;
    for (const EntryPair &pair : pairs) {
        const int batch = std::max(lastBatch[pair.first], lastBatch[pair.second]) + 1;
        // The new index is at most the current number of batches, so this adds a single batch and
        // leaves no gap.
        if (int(batches.size()) <= batch)
            batches.resize(batch + 1);
        batches[batch].push_back(pair);
        lastBatch[pair.first] = batch;
        lastBatch[pair.second] = batch;
    }
    return batches;
}

} // namespace seam_finder_detail

// ---------------------------------------------------------------------------------------------

DpSeamPairProcessor::DpSeamPairProcessor(int costMode, const cv::Mat &gradx1, const cv::Mat &grady1,
                                         const cv::Mat &gradx2, const cv::Mat &grady2)
    : gradx1_(gradx1)
    , grady1_(grady1)
    , gradx2_(gradx2)
    , grady2_(grady2)
    , costMode_(costMode)
{
}

// Skips positions off the canvas but does pass on label 0 for uncovered neighbours, so each caller
// has to decide what that means.
template <class Visit>
void DpSeamPairProcessor::forEachNeighbourLabel(cv::Point point, const Visit &visit) const
{
    for (const cv::Point &offset : kFourNeighbours) {
        const cv::Point neighbour = point + offset;
        if (inside(neighbour, unionExtent_))
            visit(componentLabels_.at<int>(neighbour));
    }
}

// Both masks are input and output and must match their images in size. When the image rectangles
// have no pixel in common, they stay as they are.
void DpSeamPairProcessor::processPair(const cv::Mat &image1, const cv::Mat &image2, cv::Point corner1,
                                      cv::Point corner2, cv::Mat &mask1, cv::Mat &mask2)
{
    SEAM_FINDER_ASSERT(mask1.type() == CV_8U && mask2.type() == CV_8U);
    SEAM_FINDER_ASSERT(mask1.size() == image1.size() && mask2.size() == image2.size());
    if (!placeMasks(corner1, image1.size(), corner2, image2.size(), mask1, mask2))
        return;
    labelComponents();
    collectAdjacency();
    resolveSharedComponents(image1, image2, corner1, corner2);
    applyLabelsToMasks(corner1, corner2, mask1, mask2);
}

// Sets up the canvas, the bounding box of both image rectangles, on which all later steps work.
// Images of 100 x 50 at (0, 0) and (80, 10) give a canvas of 180 x 60 with its origin at (0, 0).
bool DpSeamPairProcessor::placeMasks(cv::Point corner1, cv::Size size1, cv::Point corner2, cv::Size size2,
                                     const cv::Mat &mask1, const cv::Mat &mask2)
{
    // Rectangles that merely touch count as separate: one ending at x = 100 and one starting there
    // meet the condition through equality.
    if (std::max(corner1.x, corner2.x) >= std::min(corner1.x + size1.width, corner2.x + size2.width)
        || std::max(corner1.y, corner2.y) >= std::min(corner1.y + size1.height, corner2.y + size2.height))
        return false;

    unionTopLeft_ = cv::Point(std::min(corner1.x, corner2.x), std::min(corner1.y, corner2.y));
    const cv::Point unionBottomRight(std::max(corner1.x + size1.width, corner2.x + size2.width),
                                     std::max(corner1.y + size1.height, corner2.y + size2.height));
    unionExtent_ = cv::Size(unionBottomRight - unionTopLeft_);

    // Copies a mask to its place on the canvas and marks its outline: covered pixels that lie on
    // the canvas edge or have an uncovered neighbour to the left, right, above or below.
    const auto place = [this](const cv::Mat &mask, cv::Point corner, cv::Mat &unionMask, cv::Mat &borderMask) {
        unionMask = cv::Mat::zeros(unionExtent_, CV_8U);
        mask.copyTo(unionMask(cv::Rect(corner - unionTopLeft_, mask.size())));
        borderMask = cv::Mat::zeros(unionExtent_, CV_8U);
        const int width = unionExtent_.width;
        const int height = unionExtent_.height;
        for (int y = 0; y < height; ++y) {
            const uchar *row = unionMask.ptr<uchar>(y);
            const uchar *above = y > 0 ? unionMask.ptr<uchar>(y - 1) : nullptr;
            const uchar *below = y + 1 < height ? unionMask.ptr<uchar>(y + 1) : nullptr;
            uchar *border = borderMask.ptr<uchar>(y);
            for (int x = 0; x < width; ++x) {
                if (!row[x])
                    continue;
                // The edge tests come first, so that the neighbours are read only where they
                // exist.
                if (x == 0 || x == width - 1 || !above || !below || !row[x - 1] || !row[x + 1] || !above[x]
                    || !below[x])
                    border[x] = 255;
            }
        }
    };
    place(mask1, corner1, unionMask1_, borderMask1_);
    place(mask2, corner2, unionMask2_, borderMask2_);
    return true;
}

// Works in two passes: the first presets each pixel by which masks cover it, the second numbers
// each connected area of equal preset and records its state, bounding box and border points.
void DpSeamPairProcessor::labelComponents()
{
    componentCount_ = 0;
    componentLabels_.create(unionExtent_, CV_32S);
    componentStates_.clear();
    componentTopLefts_.clear();
    componentBottomRights_.clear();
    componentBorders_.clear();

    for (int y = 0; y < unionExtent_.height; ++y) {
        const uchar *first = unionMask1_.ptr<uchar>(y);
        const uchar *second = unionMask2_.ptr<uchar>(y);
        int *labels = componentLabels_.ptr<int>(y);
        for (int x = 0; x < unionExtent_.width; ++x) {
            if (first[x] && second[x])
                labels[x] = kCoveredByBoth;
            else if (first[x])
                labels[x] = kCoveredByFirst;
            else if (second[x])
                labels[x] = kCoveredBySecond;
            else
                labels[x] = 0;
        }
    }

    // A fill numbers the whole area at the first of its pixels met in the scan. Its other pixels
    // therefore arrive here with a component number and just extend box and border.
    for (int y = 0; y < unionExtent_.height; ++y) {
        for (int x = 0; x < unionExtent_.width; ++x) {
            const int initial = componentLabels_.at<int>(y, x);
            if (initial >= kCoveredBySecond) {
                componentStates_.push_back(initial == kCoveredByBoth    ? COMPONENT_SHARED
                                           : initial == kCoveredByFirst ? COMPONENT_FIRST
                                                                        : COMPONENT_SECOND);
                // Raised together with the lists, so that the entry at index k belongs to label k
                // + 1.
                ++componentCount_;
                cv::floodFill(componentLabels_, cv::Point(x, y), componentCount_, nullptr, cv::Scalar(), cv::Scalar(), 4);
                componentTopLefts_.emplace_back(x, y);
                componentBottomRights_.emplace_back(x + 1, y + 1);
                componentBorders_.emplace_back();
            }
            const int label = componentLabels_.at<int>(y, x);
            if (label == 0)
                continue;
            extendComponentBox(label - 1, y, x);
            // Pixels to the right or below may still hold presets. They then belong to another
            // area, since this one is already filled completely, so comparing labels is correct
            // even now.
            if (isComponentBorder(y, x, label))
                componentBorders_[label - 1].emplace_back(x, y);
        }
    }
}

// Records every contact in both directions, so that the neighbours of any component can be looked
// up by the first member of the pair.
void DpSeamPairProcessor::collectAdjacency()
{
    adjacentComponents_.clear();
    for (int component = 0; component < componentCount_; ++component) {
        for (const cv::Point &point : componentBorders_[component]) {
            forEachNeighbourLabel(point, [&](int label) {
                if (label == 0 || label == component + 1)
                    return;
                adjacentComponents_.emplace(component, label - 1);
                adjacentComponents_.emplace(label - 1, component);
            });
        }
    }
}

// Settles one contact per round until each shared component has a side that agrees with all
// neighbours still listed. Between a first-only and a second-only area, one cut is enough: the
// first-only side gets its pieces, the rest is assigned to the second image and so already agrees
// with the other neighbour.
void DpSeamPairProcessor::resolveSharedComponents(const cv::Mat &image1, const cv::Mat &image2, cv::Point corner1,
                                                  cv::Point corner2)
{
    for (;;) {
        const auto conflict =
            std::find_if(adjacentComponents_.begin(), adjacentComponents_.end(), [this](const auto &pair) {
                // The state without the shared bit is the side chosen so far. A fresh shared
                // component has none, so it conflicts with any neighbour.
                const int state = componentStates_[pair.first];
                return (state & COMPONENT_SHARED) && (state & ~COMPONENT_SHARED) != componentStates_[pair.second];
            });
        if (conflict == adjacentComponents_.end())
            return;
        const int c1 = conflict->first;
        const int c2 = conflict->second;
        const int l1 = c1 + 1;
        const int l2 = c2 + 1;
        // The pixels left in c1 go to the image on the other side from c2.
        const int otherSide = componentStates_[c2] == COMPONENT_FIRST ? COMPONENT_SECOND : COMPONENT_FIRST;

        // With one contact left there is nothing to divide, and the whole component passes to that
        // neighbour. This is the case when one image lies inside the other: the overlap borders
        // the surrounding area alone.
        if (hasSingleNeighbour(c1)) {
            const cv::Point tl = componentTopLefts_[c1];
            const cv::Point br = componentBottomRights_[c1];
            for (int y = tl.y; y < br.y; ++y) {
                int *labels = componentLabels_.ptr<int>(y);
                for (int x = tl.x; x < br.x; ++x) {
                    if (labels[x] == l1)
                        labels[x] = l2;
                }
            }
            // Without the shared bit the emptied component cannot be picked again.
            componentStates_[c1] = otherSide;
        } else {
            cv::Point p1, p2;
            std::vector<cv::Point> seam;
            bool horizontal = false;
            // If no ends or no path are found, nothing is relabelled and c1 goes to the other side
            // as a whole.
            if (findSeamEnds(c1, c2, p1, p2) && searchSeam(image1, image2, corner1, corner2, c1, p1, p2, seam, horizontal))
                relabelAlongSeam(c1, c2, seam, horizontal);
            // The shared bit stays, so that a further neighbour of the same kind as c2 conflicts
            // in turn and gets its own cut.
            componentStates_[c1] = COMPONENT_SHARED | otherSide;
        }

        // Labels have changed, and the next cut of c1 relies on its box and border points.
        refreshComponent(c1);
        refreshComponent(c2);
        // Removing the handled contact is what ends the loop: each round takes at least one pair
        // away and none is added.
        adjacentComponents_.erase({c1, c2});
        adjacentComponents_.erase({c2, c1});
    }
}

// Turns the labels into masks: pixels of components on the first side are removed from mask2,
// those on the second side from mask1. A shared component without any neighbour has no side and
// remains in both masks.
void DpSeamPairProcessor::applyLabelsToMasks(cv::Point corner1, cv::Point corner2, cv::Mat &mask1,
                                             cv::Mat &mask2) const
{
    // Only the overlap of the two image rectangles can hold pixels both masks cover.
    const cv::Rect overlap = cv::Rect(corner1, mask1.size()) & cv::Rect(corner2, mask2.size());
    const auto clear = [&](cv::Mat &target, cv::Point targetCorner, const cv::Mat &other, cv::Point otherCorner,
                           int keptBy) {
        // Offsets from target coordinates to the other image and to the canvas. With the target at
        // (80, 10) and the other image at (0, 0), target pixel (5, 5) is pixel (85, 15) of the
        // other.
        const cv::Point toOther = targetCorner - otherCorner;
        const cv::Point toUnion = targetCorner - unionTopLeft_;
        for (int y = overlap.y - targetCorner.y; y < overlap.br().y - targetCorner.y; ++y) {
            uchar *row = target.ptr<uchar>(y);
            const uchar *otherRow = other.ptr<uchar>(y + toOther.y);
            const int *labels = componentLabels_.ptr<int>(y + toUnion.y);
            for (int x = overlap.x - targetCorner.x; x < overlap.br().x - targetCorner.x; ++x) {
                const int label = labels[x + toUnion.x];
                // Requiring coverage by the other mask keeps pixels that no other image of the
                // pair could supply. As a component has one side at most, no pixel is cleared from
                // both masks.
                if (row[x] && label > 0 && (componentStates_[label - 1] & keptBy) && otherRow[x + toOther.x])
                    row[x] = 0;
            }
        }
    };
    clear(mask2, corner2, mask1, corner1, COMPONENT_FIRST);
    clear(mask1, corner1, mask2, corner2, COMPONENT_SECOND);
}

// The pairs are ordered by component and then by neighbour, so the search from INT_MIN lands on
// the first contact of the component, and looking at the next entry shows whether there is a
// second.
bool DpSeamPairProcessor::hasSingleNeighbour(int component) const
{
    auto it = adjacentComponents_.lower_bound({component, INT_MIN});
    if (it == adjacentComponents_.end() || it->first != component)
        return false;
    ++it;
    return it == adjacentComponents_.end() || it->first != component;
}

// Scans the box the component had before, shrinks it to the pixels still carrying the label there
// and collects the border anew.
void DpSeamPairProcessor::refreshComponent(int component)
{
    const cv::Point tl = componentTopLefts_[component];
    const cv::Point br = componentBottomRights_[component];
    // An inverted box, so that the first pixel found sets all four sides. If none is found it
    // stays inverted, and componentRoi reports it as empty.
    componentTopLefts_[component] = cv::Point(INT_MAX, INT_MAX);
    componentBottomRights_[component] = cv::Point(INT_MIN, INT_MIN);
    componentBorders_[component].clear();
    const int label = component + 1;
    for (int y = tl.y; y < br.y; ++y) {
        for (int x = tl.x; x < br.x; ++x) {
            if (componentLabels_.at<int>(y, x) != label)
                continue;
            extendComponentBox(component, y, x);
            if (isComponentBorder(y, x, label))
                componentBorders_[component].emplace_back(x, y);
        }
    }
}

// Looks for an outline pixel in the 5 x 5 window around the point, clipped at the canvas edge.
bool DpSeamPairProcessor::nearBorder(int y, int x, const cv::Mat &borderMask) const
{
    const int top = std::max(y - 2, 0);
    const int bottom = std::min(y + 2, unionExtent_.height - 1);
    const int left = std::max(x - 2, 0);
    const int right = std::min(x + 2, unionExtent_.width - 1);
    for (int yy = top; yy <= bottom; ++yy) {
        const uchar *row = borderMask.ptr<uchar>(yy);
        for (int xx = left; xx <= right; ++xx) {
            if (row[xx])
                return true;
        }
    }
    return false;
}

// Finds the two points where a seam can start and end: border points of component1 that touch
// component2 and lie near the outlines of both masks, which is where these outlines meet. Nearby
// candidates are merged into clusters, and the two clusters farthest apart supply one point each.
// Returns false when there are fewer than two clusters.
bool DpSeamPairProcessor::findSeamEnds(int component1, int component2, cv::Point &p1, cv::Point &p2) const
{
    const int neighbourLabel = component2 + 1;
    std::vector<cv::Point> candidates;
    for (const cv::Point &point : componentBorders_[component1]) {
        if (!nearBorder(point.y, point.x, borderMask1_) || !nearBorder(point.y, point.x, borderMask2_))
            continue;
        bool touchesNeighbour = false;
        forEachNeighbourLabel(point,
                              [&](int label) { touchesNeighbour = touchesNeighbour || label == neighbourLabel; });
        if (touchesNeighbour)
            candidates.push_back(point);
    }
    if (candidates.size() < 2)
        return false;

    std::vector<int> labels;
    // Closeness carries over from point to point: (0, 0), (8, 0) and (16, 0) form one cluster
    // although its ends are 16 apart, while (0, 0) and (10, 0) alone stay separate, as 100 is not
    // below the limit.
    const int clusterCount = cv::partition(candidates, labels, [](const cv::Point &a, const cv::Point &b) {
        const int dx = a.x - b.x;
        const int dy = a.y - b.y;
        return dx * dx + dy * dy < kClusterDistanceSquared;
    });
    if (clusterCount < 2)
        return false;

    // Clusters numbered in the order of their first point.
    std::vector<int> clusterNumber(clusterCount, -1);
    int next = 0;
    std::vector<std::vector<cv::Point>> clusters(clusterCount);
    std::vector<std::int64_t> sumX(clusterCount, 0), sumY(clusterCount, 0);
    for (std::size_t k = 0; k < candidates.size(); ++k) {
        int &number = clusterNumber[labels[k]];
        if (number < 0)
            number = next++;
        clusters[number].push_back(candidates[k]);
        sumX[number] += candidates[k].x;
        sumY[number] += candidates[k].y;
    }
    std::vector<cv::Point> centres(clusterCount);
    for (int c = 0; c < clusterCount; ++c) {
        const double count = double(clusters[c].size());
        centres[c] = cv::Point(cvRound(double(sumX[c]) / count), cvRound(double(sumY[c]) / count));
    }

    double farthest = std::numeric_limits<double>::lowest();
    int first = 0;
    int second = 1;
    // Compares all pairs of clusters; on equal distance the pair found first stays.
    for (int i = 0; i + 1 < clusterCount; ++i) {
        for (int j = i + 1; j < clusterCount; ++j) {
            const double dx = double(centres[i].x) - centres[j].x;
            const double dy = double(centres[i].y) - centres[j].y;
            const double distance = dx * dx + dy * dy;
            if (distance > farthest) {
                farthest = distance;
                first = i;
                second = j;
            }
        }
    }

    // A rounded mean may lie outside the component, whereas the search needs ends inside it, so
    // the real candidate nearest to the centre is taken.
    const auto closestToCentre = [&](int cluster) {
        double closest = std::numeric_limits<double>::max();
        cv::Point best = clusters[cluster].front();
        for (const cv::Point &point : clusters[cluster]) {
            const double dx = double(point.x) - centres[cluster].x;
            const double dy = double(point.y) - centres[cluster].y;
            const double distance = dx * dx + dy * dy;
            if (distance < closest) {
                closest = distance;
                best = point;
            }
        }
        return best;
    };
    p1 = closestToCentre(first);
    p2 = closestToCentre(second);
    return true;
}

// Fills the prices of moving along pixel edges, indexed from the top left of the component's box.
// edgeCostX(y, x) belongs to the edge between columns x - 1 and x, edgeCostY(y, x) to the edge
// between rows y - 1 and y, hence one extra column or row. Edges without component pixels on both
// sides get blockedEdgeCost.
void DpSeamPairProcessor::computeCosts(const cv::Mat &image1, const cv::Mat &image2, cv::Point corner1,
                                       cv::Point corner2, int component, cv::Mat &edgeCostX,
                                       cv::Mat &edgeCostY) const
{
    if (costMode_ == DpSeamFinder::COST_COLOR_GRADIENT)
        SEAM_FINDER_ASSERT(!gradx1_.empty() && !grady1_.empty() && !gradx2_.empty() && !grady2_.empty());
    const ColorDistance distance = colorDistanceFor(image1.type(), image2.type());
    if (!distance)
        SEAM_FINDER_FAIL(cv::Error::StsBadArg, "both images must have CV_32FC3(4) or CV_8UC3(4) type");

    const cv::Rect roi = componentRoi(component);
    const int label = component + 1;
    // Added to a canvas position, these give the position in each image: with the canvas origin at
    // (0, 0) and corner2 at (80, 10), canvas pixel (85, 15) is pixel (5, 5) of image2.
    const cv::Point d1 = unionTopLeft_ - corner1;
    const cv::Point d2 = unionTopLeft_ - corner2;
    const bool withGradients = costMode_ == DpSeamFinder::COST_COLOR_GRADIENT;

    edgeCostX.create(roi.height, roi.width + 1, CV_32F);
    for (int y = roi.y; y < roi.y + roi.height; ++y) {
        const int *labels = componentLabels_.ptr<int>(y);
        float *costs = edgeCostX.ptr<float>(y - roi.y);
        const int y1 = y + d1.y;
        const int y2 = y + d2.y;
        for (int x = roi.x; x <= roi.x + roi.width; ++x) {
            float cost = blockedEdgeCost;
            // The range tests must precede the label reads, since x may equal the canvas width.
            // Two pixels of a shared component are covered by both images, so the image reads
            // below stay in range.
            if (x > 0 && x < unionExtent_.width && labels[x] == label && labels[x - 1] == label) {
                const int x1 = x + d1.x;
                const int x2 = x + d2.x;
                // Compares each image's pixel on one side with the other image's pixel on the
                // opposite side, as they would meet across a seam here. Distances of 25 and 75
                // give a cost of 50.
                cost = (distance(image1, y1, x1 - 1, image2, y2, x2) + distance(image1, y1, x1, image2, y2, x2 - 1))
                       * 0.5f;
                if (withGradients) {
                    const float *g1 = gradx1_.ptr<float>(y1);
                    const float *g2 = gradx2_.ptr<float>(y2);
                    // Strong slopes make an edge cheaper, since a seam shows less there: slopes
                    // adding up to 9 turn 50 into 5. The added 1 avoids a division by zero in flat
                    // areas.
                    cost /= std::abs(g1[x1 - 1]) + std::abs(g1[x1]) + std::abs(g2[x2]) + std::abs(g2[x2 - 1]) + 1.0f;
                }
            }
            costs[x - roi.x] = cost;
        }
    }

    edgeCostY.create(roi.height + 1, roi.width, CV_32F);
    for (int y = roi.y; y <= roi.y + roi.height; ++y) {
        float *costs = edgeCostY.ptr<float>(y - roi.y);
        // The first and last canvas edges have no row on one side; the row pointers stay null
        // there and the test below does not touch them.
        const bool rowInside = y > 0 && y < unionExtent_.height;
        const int *labels = rowInside ? componentLabels_.ptr<int>(y) : nullptr;
        const int *labelsAbove = rowInside ? componentLabels_.ptr<int>(y - 1) : nullptr;
        const int y1 = y + d1.y;
        const int y2 = y + d2.y;
        for (int x = roi.x; x < roi.x + roi.width; ++x) {
            float cost = blockedEdgeCost;
            if (rowInside && labels[x] == label && labelsAbove[x] == label) {
                const int x1 = x + d1.x;
                const int x2 = x + d2.x;
                cost = (distance(image1, y1 - 1, x1, image2, y2, x2) + distance(image1, y1, x1, image2, y2 - 1, x2))
                       * 0.5f;
                if (withGradients) {
                    cost /= std::abs(grady1_.at<float>(y1 - 1, x1)) + std::abs(grady1_.at<float>(y1, x1))
                            + std::abs(grady2_.at<float>(y2, x2)) + std::abs(grady2_.at<float>(y2 - 1, x2)) + 1.0f;
                }
            }
            costs[x - roi.x] = cost;
        }
    }
}

// Finds the cheapest path from p1 to p2 by dynamic programming along the axis on which they lie
// farther apart. The path advances one column (or row) per step and shifts sideways by at most
// one. Both ends must lie in the component. Returns false if the end cannot be reached that way;
// otherwise seam runs from p1 to p2 in canvas coordinates.
bool DpSeamPairProcessor::searchSeam(const cv::Mat &image1, const cv::Mat &image2, cv::Point corner1,
                                     cv::Point corner2, int component, cv::Point p1, cv::Point p2,
                                     std::vector<cv::Point> &seam, bool &horizontal) const
{
    cv::Mat costX, costY;
    computeCosts(image1, image2, corner1, corner2, component, costX, costY);

    const cv::Rect roi = componentRoi(component);
    const int label = component + 1;
    cv::Point src = p1 - roi.tl();
    cv::Point dst = p2 - roi.tl();
    // A distance of 40 across and 10 down gives a horizontal search; equal distances give a
    // vertical one.
    horizontal = std::abs(dst.x - src.x) > std::abs(dst.y - src.y);
    // The search runs towards larger coordinates, so the ends are exchanged when needed; the order
    // of the result is put right at the end.
    const bool swapped = horizontal ? src.x > dst.x : src.y > dst.y;
    if (swapped)
        std::swap(src, dst);

    cv::Mat_<uchar> stepCode = cv::Mat_<uchar>::zeros(roi.size());
    cv::Mat_<uchar> reached = cv::Mat_<uchar>::zeros(roi.size());
    cv::Mat_<float> pathCost = cv::Mat_<float>::zeros(roi.size());
    // The start is the only point marked in its column or row, so every path begins there. An
    // unreached point also has cost 0, which is why reached is tested before any cost is read.
    reached(src) = 1;

    // Keeps the cheapest candidate; on equal cost the smaller step number, offered first, stays.
    struct Best {
        int step = 0;
        float cost = 0.0f;
        void offer(int candidateStep, float candidateCost)
        {
            if (step == 0 || candidateCost < cost) {
                step = candidateStep;
                cost = candidateCost;
            }
        }
    };
    const auto settle = [&](int y, int x, const Best &best) {
        if (best.step == 0)
            return;
        pathCost(y, x) = best.cost;
        stepCode(y, x) = uchar(best.step);
        reached(y, x) = 255;
    };
    const auto inComponent = [&](int y, int x) { return componentLabels_.at<int>(roi.y + y, roi.x + x) == label; };

    // A path point stands for the top left corner of its pixel. A straight step follows the top
    // edge of the previous pixel; a diagonal one adds the vertical edge that leads to the new row.
    // If straight costs 10 + 5 and the step from above 8 + 2 + 3, the latter wins with 13.
    if (horizontal) {
        // Column by column, because each point builds on finished results of the previous column.
        for (int x = src.x + 1; x <= dst.x; ++x) {
            for (int y = 0; y < roi.height; ++y) {
                if (!inComponent(y, x))
                    continue;
                Best best;
                if (reached(y, x - 1))
                    best.offer(kStepStraight, pathCost(y, x - 1) + costY.at<float>(y, x - 1));
                if (y > 0 && reached(y - 1, x - 1))
                    best.offer(kStepFromSmaller,
                               pathCost(y - 1, x - 1) + costY.at<float>(y - 1, x - 1) + costX.at<float>(y - 1, x));
                if (y < roi.height - 1 && reached(y + 1, x - 1))
                    best.offer(kStepFromLarger,
                               pathCost(y + 1, x - 1) + costY.at<float>(y + 1, x - 1) + costX.at<float>(y, x));
                settle(y, x, best);
            }
        }
    } else {
        // The same with rows and columns exchanged: a straight step follows the left edge of the
        // previous pixel, and a diagonal one adds a horizontal edge.
        for (int y = src.y + 1; y <= dst.y; ++y) {
            for (int x = 0; x < roi.width; ++x) {
                if (!inComponent(y, x))
                    continue;
                Best best;
                if (reached(y - 1, x))
                    best.offer(kStepStraight, pathCost(y - 1, x) + costX.at<float>(y - 1, x));
                if (x > 0 && reached(y - 1, x - 1))
                    best.offer(kStepFromSmaller,
                               pathCost(y - 1, x - 1) + costX.at<float>(y - 1, x - 1) + costY.at<float>(y, x - 1));
                if (x < roi.width - 1 && reached(y - 1, x + 1))
                    best.offer(kStepFromLarger,
                               pathCost(y - 1, x + 1) + costX.at<float>(y - 1, x + 1) + costY.at<float>(y, x));
                settle(y, x, best);
            }
        }
    }

    if (!reached(dst))
        return false;

    seam.clear();
    cv::Point p = dst;
    seam.push_back(p + roi.tl());
    // Follows the stored steps back from the end. Each round moves one column or row towards the
    // start, so the loop ends there; from x = 7 back to x = 3 it yields five points.
    while (horizontal ? p.x != src.x : p.y != src.y) {
        // Read before p moves, because cross refers to a coordinate of p itself.
        const int step = stepCode(p);
        int &cross = horizontal ? p.y : p.x;
        if (step == kStepFromSmaller)
            --cross;
        else if (step == kStepFromLarger)
            ++cross;
        if (horizontal)
            --p.x;
        else
            --p.y;
        seam.push_back(p + roi.tl());
    }
    // The trace runs from dst to src. With exchanged ends that is already p1 to p2.
    if (!swapped)
        std::reverse(seam.begin(), seam.end());
    return true;
}

// Cuts component1 along its border and the seam, numbers the connected pieces that remain, and
// hands those that mainly touch component2 over to it. The choice rests on the piece's contact
// with neighbours, not on which side of the seam it lies. Needs the current box and border points
// of component1.
void DpSeamPairProcessor::relabelAlongSeam(int component1, int component2, const std::vector<cv::Point> &seam,
                                           bool horizontal)
{
    const cv::Point tl = componentTopLefts_[component1];
    const cv::Point br = componentBottomRights_[component1];
    const int l1 = component1 + 1;
    const int l2 = component2 + 1;
    const std::vector<cv::Point> &border = componentBorders_[component1];

    cv::Mat_<int> pieces = cv::Mat_<int>::zeros(br.y - tl.y, br.x - tl.x);
    for (const cv::Point &point : border)
        pieces(point - tl) = kCutMark;
    for (const cv::Point &point : seam)
        pieces(point - tl) = kCutMark;

    int pieceCount = 0;
    for (int y = 0; y < pieces.rows; ++y) {
        for (int x = 0; x < pieces.cols; ++x) {
            // The marked border encloses the component, so a fill started inside cannot leak into
            // other labels of the box.
            if (pieces(y, x) == 0 && componentLabels_.at<int>(y + tl.y, x + tl.x) == l1) {
                ++pieceCount;
                cv::floodFill(pieces, cv::Point(x, y), pieceCount, nullptr, cv::Scalar(), cv::Scalar(), 4);
            }
        }
    }

    // Border and seam pixels join a neighbouring piece.
    static const cv::Point eightNeighbours[] = {{-1, 0}, {1, 0}, {0, -1}, {0, 1}, {-1, -1}, {1, -1}, {-1, 1}, {1, 1}};
    // The last numbered neighbour in the list wins, so diagonal ones take precedence. Points
    // settled earlier in this loop count as well, which lets a number travel along thin parts.
    // With no numbered neighbour the point gets 0 and stays in component1.
    for (const cv::Point &point : border) {
        const cv::Point p = point - tl;
        int piece = 0;
        for (const cv::Point &offset : eightNeighbours) {
            const cv::Point q = p + offset;
            if (inside(q, pieces.size()) && pieces(q) > 0)
                piece = pieces(q);
        }
        pieces(p) = piece;
    }
    // The seam runs along the top or left edge of its pixels, so the pixels themselves belong to
    // the piece below or to the right.
    const cv::Point seamSide = horizontal ? cv::Point(0, 1) : cv::Point(1, 0);
    for (const cv::Point &point : seam) {
        const cv::Point p = point - tl;
        const cv::Point q = p + seamSide;
        pieces(p) = inside(q, pieces.size()) && pieces(q) > 0 ? pieces(q) : 0;
    }

    // Border points per piece that touch component2 or anything else; index 0 is unused. A point
    // counts once for each kind, however many of its neighbours match.
    std::vector<int> touchesSecond(pieceCount + 1, 0);
    std::vector<int> touchesOther(pieceCount + 1, 0);
    for (const cv::Point &point : border) {
        const int piece = pieces(point - tl);
        if (piece <= 0)
            continue;
        bool second = false;
        bool other = false;
        forEachNeighbourLabel(point, [&](int label) {
            second = second || label == l2;
            // Uncovered neighbours with label 0 count as others too.
            other = other || (label != l1 && label != l2);
        });
        touchesSecond[piece] += second ? 1 : 0;
        touchesOther[piece] += other ? 1 : 0;
    }

    const double borderLength = double(border.size());
    std::vector<unsigned char> goesToSecond(pieceCount + 1, 0);
    for (int piece = 1; piece <= pieceCount; ++piece) {
        // With 200 border points, a piece touching component2 at 30 and others at 10 has shares of
        // 0.15 and 0.05 and is handed over. With 20 contacts to others the share is 0.1, which is
        // not below the limit, and it stays.
        goesToSecond[piece] = touchesSecond[piece] / borderLength > kMinShareTouchingNeighbour
                              && touchesOther[piece] / borderLength < kMaxShareTouchingOthers;
    }

    for (int y = 0; y < pieces.rows; ++y) {
        for (int x = 0; x < pieces.cols; ++x) {
            const int piece = pieces(y, x);
            // Numbered pixels all come from component1, so no other component's labels are
            // overwritten.
            if (piece > 0 && goesToSecond[piece])
                componentLabels_.at<int>(y + tl.y, x + tl.x) = l2;
        }
    }
}

cv::Rect DpSeamPairProcessor::componentRoi(int component) const
{
    const cv::Point tl = componentTopLefts_[component];
    const cv::Point br = componentBottomRights_[component];
    // An emptied component has an inverted box of INT_MAX and INT_MIN; returning early keeps its
    // width and height from being computed, which would overflow.
    if (br.x <= tl.x || br.y <= tl.y)
        return {};
    return cv::Rect(tl, br);
}

bool DpSeamPairProcessor::isComponentBorder(int y, int x, int label) const
{
    // Also guards the reads below, which need a neighbour on all four sides.
    if (x == 0 || y == 0 || x == unionExtent_.width - 1 || y == unionExtent_.height - 1)
        return true;
    const int *row = componentLabels_.ptr<int>(y);
    return row[x - 1] != label || row[x + 1] != label || componentLabels_.ptr<int>(y - 1)[x] != label
           || componentLabels_.ptr<int>(y + 1)[x] != label;
}

// The lower right corner is exclusive, hence the + 1. A box from (4, 2) to (5, 3) that takes in
// pixel (3, 3) becomes (3, 2) to (5, 4).
void DpSeamPairProcessor::extendComponentBox(int component, int y, int x)
{
    cv::Point &tl = componentTopLefts_[component];
    cv::Point &br = componentBottomRights_[component];
    tl = cv::Point(std::min(tl.x, x), std::min(tl.y, y));
    br = cv::Point(std::max(br.x, x + 1), std::max(br.y, y + 1));
}
