#pragma once

#include "dngdisplayprofile.h"

#include <opencv2/features2d.hpp>
#include <opencv2/stitching/detail/matchers.hpp>

#include <vector>

/// Key points and binary descriptors of one image, and the thinning of a whole set's key
/// points to the strongest ones on a grid. No state.
class FeatureUtils
{
public:
    class FeatureExtractor
    {
    public:
        struct Options
        {
            /// 1: the image holds linear ProPhoto RGB and is rendered to 8-bit sRGB first.
            uint8_t inputEncoding = 0;
            /// read only with inputEncoding 1; not owned
            const DngDisplayProfile *displayProfile = nullptr;
            /// CLAHE runs when the clip limit and both grid sides are positive
            double claheClipLimit = 0.0;
            cv::Size claheTileGrid;
            /// 256 gives 32-byte descriptor rows, any other value 64-byte rows
            int descriptorBits = 512;
        };

        /// Detects with detector inside mask and describes the key points with TEBLID.
        /// features is replaced in every case; false when no grey image could be formed (empty
        /// image, no detector, a rendering that refused the image). May run for different
        /// images at once with one shared detector.
        static bool detectAndDescribe(const cv::Mat &image, const cv::Ptr<cv::Feature2D> &detector,
                                      cv::InputArray mask, int imageIndex, const Options &options,
                                      cv::detail::ImageFeatures &features);
    };

    /// Strict order inside a grid cell: response descending, then x, y ascending, size
    /// descending, angle ascending, octave and class id descending.
    static bool keyPointOrder(const cv::KeyPoint &a, const cv::KeyPoint &b);

    /// Keeps per image the key points at or above the set's responseQuantile response, at most
    /// maxPerCell per grid cell and none in a cell with fewer than minPerCell; an image with
    /// fewer than minCells contributing cells keeps nothing. Descriptor rows and, when given,
    /// the point list of the image (points indexed by img_idx) are thinned in step. Result
    /// order: cell by cell, row-major, keyPointOrder within a cell.
    static void filterKeyPoints(std::vector<cv::detail::ImageFeatures> &features, int gridCols, int gridRows,
                                int minPerCell, int maxPerCell, int minCells,
                                std::vector<std::vector<cv::Point2f>> *points, float responseQuantile);

    /// The quantile of all finite key-point responses of the set; the lowest float when there
    /// is none.
    static float calculateKeyPointResponseThreshold(const std::vector<cv::detail::ImageFeatures> &features,
                                                    float quantile);
};
