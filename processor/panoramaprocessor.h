#pragma once

#include <QObject>

/// Stitches one panorama set. The enumerations are shared with the warpers, the
/// renderers and the settings, which store them as plain ints.
class PanoramaProcessor : public QObject
{
    Q_OBJECT

public:
    /// Projection of the panorama; persisted as the setting "WarpType".
    enum WarpType {
        PLANE_WARP = 0,
        AFFINE_WARP = 1,
        CYLINDRICAL_WARP = 2,
        CYLINDRICAL_PORTRAIT_WARP = 3,
        SPHERICAL_WARP = 4,
        SPHERICAL_PORTRAIT_WARP = 5,
        FISHEYE_WARP = 6,
        STEREOGRAPHIC_WARP = 7,
        COMPRESSED_PLANE_A1B1_WARP = 8,
        COMPRESSED_PLANE_A2B1_WARP = 9,
        COMPRESSED_PLANE_A15B1_WARP = 10,
        COMPRESSED_PLANE_PORTRAIT_A2B1_WARP = 11,
        COMPRESSED_PLANE_PORTRAIT_A15B1_WARP = 12,
        PANINI_A2B1_WARP = 13,
        PANINI_A15B1_WARP = 14,
        PANINI_PORTRAIT_A2B1_WARP = 15,
        PANINI_PORTRAIT_A15B1_WARP = 16,
        MERCATOR_WARP = 17,
        TRANSVERSE_MERCATOR_WARP = 18,
        AUTO_WARP = 19 ///< no projection of its own: the pipeline chooses one
    };
    Q_ENUM(WarpType)

    enum Status {
        OK = 0,
        ERR_NEED_MORE_IMGS = 1,
        ERR_HOMOGRAPHY_EST_FAIL = 2,
        ERR_CAMERA_PARAMS_ADJUST_FAIL = 3,
        ERR_PANO_TOO_LARGE = 4
    };
    Q_ENUM(Status)

    using QObject::QObject;
};
