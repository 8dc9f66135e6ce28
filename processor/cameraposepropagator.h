#pragma once

#include <opencv2/stitching/detail/camera.hpp>
#include <opencv2/stitching/detail/matchers.hpp>

#include <vector>

/// Gives a rotation to the images that bundle adjustment did not register, by interpolating the
/// corrections it applied to the registered ones over the graph of overlapping initial views.
class CameraPosePropagator
{
public:
    struct Result
    {
        std::vector<int> propagated;     ///< unregistered images that received a propagated rotation
        std::vector<int> unresolved;     ///< unregistered images left at their initial rotation
        double maxCorrectionDegrees = 0; ///< largest correction applied to a propagated image
    };

    /// An image is registered when one of its pairs above the diagonal of the n x n table has a
    /// confidence above confThresh and at least one inlier; cameras then holds its refined
    /// rotation, which is kept. Every other image starts again from its initial rotation and
    /// takes the correction interpolated from the registered images its overlapping views reach.
    /// An image whose initial rotation is unusable keeps the rotation it has in cameras. Nothing
    /// is written when the sizes disagree or every image is registered.
    static Result propagate(const std::vector<cv::detail::CameraParams> &initialCameras,
                            const std::vector<cv::detail::ImageFeatures> &features,
                            const std::vector<cv::detail::MatchesInfo> &pairwiseMatches, double confThresh,
                            std::vector<cv::detail::CameraParams> &cameras);
};
