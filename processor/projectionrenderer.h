#pragma once

#include "panoramaprocessor.h"
#include "warpercreator.h"

#include <QMatrix4x4>

#include <opencv2/core.hpp>

#include <memory>

/// The framing of a 3D-view export, taken from the sphere viewer. A plain value.
struct CameraProjection
{
    QMatrix4x4 viewMatrix;     ///< world to camera; must be finite and invertible
    double fieldOfView = 0.0;  ///< vertical, degrees, 0 < value < 180
    double aspectRatio = 0.0;  ///< output width / height, > 0
    double distortion = 0.0;   ///< 0 pinhole, 1 full fisheye mix, up to 2 a stronger fisheye
    double fisheyeScale = 0.0; ///< zoom of the fisheye part of the lens, > 0
};

/// Re-projects a finished spherical (equirectangular) panorama into another projection or into
/// a framed camera view. Stateless; every function may run on any thread.
class ProjectionRenderer
{
public:
    struct Request
    {
        int warpType = PanoramaProcessor::SPHERICAL_WARP; ///< target projection
        cv::Mat image;   ///< the equirectangular master
        cv::Mat mask;    ///< non-zero where the master is covered
        /// The master's rectangle in spherical panorama coordinates at scale; its width is also
        /// the horizontal period that directions wrap with.
        cv::Rect roi;
        double scale = 1.0; ///< master pixels per radian
        int maxSize = 0;    ///< largest output side; below 1 no limit
        bool parallel = true; ///< whether map rows may spread over OpenCV's worker threads
    };

    struct Result
    {
        cv::Mat image; ///< the master's element type
        cv::Mat mask;  ///< the master mask's element type
        cv::Rect roi;  ///< the output's rectangle in the target projection's pixels at the output scale
    };

    /// The warper factory of a projection; empty for AUTO_WARP and values outside 0..18.
    static std::shared_ptr<WarperCreator> createWarperCreator(PanoramaProcessor::WarpType type);

    /// False, with the result reset, for a request that cannot be rendered.
    static bool render(const Request &request, Result &result);
    /// Master coordinates for every pixel of an output of size whose first pixel is topLeft in the
    /// target projection at outScale; (-1, -1) where no master pixel is shown.
    static bool buildProjectionMaps(const Request &request, cv::Size size, cv::Point topLeft, double outScale,
                                    cv::Mat &xmap, cv::Mat &ymap);
    /// The target projection's whole extent at scale, in its pixels; empty when unknown.
    static cv::Rect2d projectionBounds(int warpType, double scale);
    /// projectionBounds widened to whole pixels; empty when the bounds are.
    static cv::Rect outputRoi(int warpType, double scale);

    /// The picture a virtual camera framed by projection sees of a complete equirectangular master
    /// (top row straight up, +Y up in the viewer's world), of the master's element type. The size
    /// follows the master's angular resolution within the setting "Max3DViewResolution". Rejected
    /// input raises cv::Exception (StsBadArg) before anything is rendered.
    static cv::Mat renderCamera(const cv::Mat &master, const CameraProjection &projection);
};
