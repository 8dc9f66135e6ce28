#pragma once

#include <opencv2/core.hpp>

#include <functional>

/// Camera state shared by every projector. Single precision throughout; rotations must be
/// passed as 32-bit float matrices.
struct ProjectorBase
{
    /// Fills k, rinv, r_kinv, k_rinv and t; scale and the extents are left as they are.
    /// K may have any depth; R must be CV_32F; T has three elements in one channel.
    void setCameraParams(cv::InputArray K, cv::InputArray R, cv::InputArray T);

    float scale = 1.f;   ///< panorama pixels per radian
    float extentX = 1.f; ///< largest half-width is scale * pi * extentX
    float extentY = 1.f; ///< largest half-height is scale * pi * extentY
    float k[9] = {};
    float rinv[9] = {};
    float r_kinv[9] = {};
    float k_rinv[9] = {};
    float t[3] = {};
};

/// Rectilinear projection onto the plane z = 1, optionally translated by t.
struct PlaneProjector : ProjectorBase
{
    inline void mapForward(float x, float y, float &u, float &v) const;
    inline void mapBackward(float u, float v, float &x, float &y) const;
};

/// Equirectangular projection with the poles on the panorama's Y axis.
struct SphericalProjector : ProjectorBase
{
    inline void mapForward(float x, float y, float &u, float &v) const;
    inline void mapBackward(float u, float v, float &x, float &y) const;
};

/// The spherical projection turned a quarter: poles on the X axis.
struct SphericalPortraitProjector : ProjectorBase
{
    inline void mapForward(float x, float y, float &u, float &v) const;
    inline void mapBackward(float u, float v, float &x, float &y) const;
};

/// Cylinder around the Y axis; a ray along the axis maps to an infinite v.
struct CylindricalProjector : ProjectorBase
{
    inline void mapForward(float x, float y, float &u, float &v) const;
    inline void mapBackward(float u, float v, float &x, float &y) const;
};

/// Cylinder around the X axis.
struct CylindricalPortraitProjector : ProjectorBase
{
    inline void mapForward(float x, float y, float &u, float &v) const;
    inline void mapBackward(float u, float v, float &x, float &y) const;
};

/// Equidistant azimuthal projection centred on -Y (the sky); the whole sphere lies in a disc of
/// radius pi * scale. The backward mapping works in double precision.
struct FisheyeProjector : ProjectorBase
{
    inline void mapForward(float x, float y, float &u, float &v) const;
    inline void mapBackward(float u, float v, float &x, float &y) const;
};

/// Azimuthal projection centred on +Y (the ground). Forward and backward follow different
/// radial laws (constants 1.1 and 0.9) and are not inverse to each other.
struct StereographicProjector : ProjectorBase
{
    inline void mapForward(float x, float y, float &u, float &v) const;
    inline void mapBackward(float u, float v, float &x, float &y) const;
};

/// Base of the projections with a horizontal compression a and a vertical scale b.
struct ParametricProjector : ProjectorBase
{
    float a = 1.f;
    float b = 1.f;
};

/// Rectilinear projection compressed horizontally: longitude phi lands at s * a * tan(phi / a).
/// Points outside the extent map forward to (NaN, NaN).
struct CompressedRectilinearProjector : ParametricProjector
{
    inline void mapForward(float x, float y, float &u, float &v) const;
    inline void mapBackward(float u, float v, float &x, float &y) const;
};

/// The compressed rectilinear law on exchanged ray axes with the horizontal output negated.
struct CompressedRectilinearPortraitProjector : ParametricProjector
{
    inline void mapForward(float x, float y, float &u, float &v) const;
    inline void mapBackward(float u, float v, float &x, float &y) const;
};

/// Panini projection: vertical lines stay vertical. Points outside the extent map forward to
/// (NaN, NaN).
struct PaniniProjector : ParametricProjector
{
    inline void mapForward(float x, float y, float &u, float &v) const;
    inline void mapBackward(float u, float v, float &x, float &y) const;
};

/// The Panini law on exchanged ray axes with the horizontal output negated.
struct PaniniPortraitProjector : ParametricProjector
{
    inline void mapForward(float x, float y, float &u, float &v) const;
    inline void mapBackward(float u, float v, float &x, float &y) const;
};

/// Mercator projection; v is infinite or NaN at the poles.
struct MercatorProjector : ProjectorBase
{
    inline void mapForward(float x, float y, float &u, float &v) const;
    inline void mapBackward(float u, float v, float &x, float &y) const;
};

/// Mercator turned on its side: u is infinite on the X axis.
struct TransverseMercatorProjector : ProjectorBase
{
    inline void mapForward(float x, float y, float &u, float &v) const;
    inline void mapBackward(float u, float v, float &x, float &y) const;
};

/// Maps images between one camera's frame and a projection surface of the panorama.
/// A warper is not safe for concurrent use: every operation taking K and R writes its state.
class RotationWarper
{
public:
    virtual ~RotationWarper() = default;

    virtual cv::Point2f warpPoint(const cv::Point2f &pt, cv::InputArray K, cv::InputArray R) = 0;
    /// Forward mapping of a direction given in the panorama frame.
    virtual cv::Point2f warpDirection(const cv::Point3f &direction) = 0;
    /// (-1, -1) marks a point whose ray lies behind the camera.
    virtual cv::Point2f warpPointBackward(const cv::Point2f &pt, cv::InputArray K, cv::InputArray R) = 0;
    /// Maps have one more row and column than the returned rectangle.
    virtual cv::Rect buildMaps(cv::Size src_size, cv::InputArray K, cv::InputArray R, cv::OutputArray xmap,
                               cv::OutputArray ymap) = 0;
    /// Returns the panorama pixel that dst(0, 0) stands for.
    virtual cv::Point warp(cv::InputArray src, cv::InputArray K, cv::InputArray R, int interp_mode, int border_mode,
                           cv::OutputArray dst) = 0;
    /// src(0, 0) stands for the top-left corner of the result rectangle of a dst_size image.
    virtual void warpBackward(cv::InputArray src, cv::InputArray K, cv::InputArray R, int interp_mode,
                              int border_mode, cv::Size dst_size, cv::OutputArray dst) = 0;
    /// The rectangle of warp()'s output: its size is that of dst.
    virtual cv::Rect warpRoi(cv::Size src_size, cv::InputArray K, cv::InputArray R) = 0;
    virtual float getScale() const = 0;
    virtual void setScale(float scale) = 0;
    virtual float maxExtentX() const = 0;
    virtual float maxExtentY() const = 0;
    /// Inclusive corners of the panorama pixels a src_size image covers under the camera set last.
    virtual void detectResultRoi(cv::Size src_size, cv::Point &tl, cv::Point &br) = 0;
};

namespace warper_detail {

enum class PoleAxis { Y, X };

/// The combinations the map-free kernels serve: colour with bilinear sampling and reflected
/// borders, 8-bit masks with nearest sampling and a zero border.
bool supportsDirectWarp(int type, int interp_mode, int border_mode);

} // namespace warper_detail

/// Implements every operation of RotationWarper for the projector P.
template <class P>
class RotationWarperCore : public RotationWarper
{
public:
    cv::Point2f warpPoint(const cv::Point2f &pt, cv::InputArray K, cv::InputArray R) override;
    cv::Point2f warpDirection(const cv::Point3f &direction) override;
    cv::Point2f warpPointBackward(const cv::Point2f &pt, cv::InputArray K, cv::InputArray R) override;
    cv::Rect buildMaps(cv::Size src_size, cv::InputArray K, cv::InputArray R, cv::OutputArray xmap,
                       cv::OutputArray ymap) override;
    cv::Point warp(cv::InputArray src, cv::InputArray K, cv::InputArray R, int interp_mode, int border_mode,
                   cv::OutputArray dst) override;
    void warpBackward(cv::InputArray src, cv::InputArray K, cv::InputArray R, int interp_mode, int border_mode,
                      cv::Size dst_size, cv::OutputArray dst) override;
    cv::Rect warpRoi(cv::Size src_size, cv::InputArray K, cv::InputArray R) override;
    float getScale() const override { return projector_.scale; }
    void setScale(float scale) override { projector_.scale = scale; }
    float maxExtentX() const override;
    float maxExtentY() const override;
    /// Every pixel, no NaN, no clamp: the rectangle of the projections without poles.
    void detectResultRoi(cv::Size src_size, cv::Point &tl, cv::Point &br) override;

    /// The projector with the camera set last; the direct kernels read it.
    const P &projector() const { return projector_; }

    RotationWarperCore(float scale, float extentX, float extentY);

protected:
    explicit RotationWarperCore(const P &projector);
    void setZeroTranslationCamera(cv::InputArray K, cv::InputArray R);

    /// Builds the maps of the camera set last, for the one who warps with them.
    using MapBuilder = std::function<cv::Rect(cv::OutputArray xmap, cv::OutputArray ymap)>;
    /// The path choice of warp(): maps and cv::remap, or the direct kernel above the remap limit.
    cv::Point warpForCurrentCamera(cv::InputArray src, int interp_mode, int border_mode, cv::OutputArray dst,
                                   const MapBuilder &buildMapsAgain);
    cv::Rect buildMapsForCurrentCamera(cv::Size src_size, cv::OutputArray xmap, cv::OutputArray ymap);
    cv::Rect roiForCurrentCamera(cv::Size src_size);
    cv::Point2f warpPointForCurrentCamera(const cv::Point2f &pt) const;
    cv::Point2f warpPointBackwardForCurrentCamera(const cv::Point2f &pt) const;
    /// Border walk (rule N), clamp to the extents, poles on the given axis.
    void detectBorderRoiWithPoles(cv::Size src_size, warper_detail::PoleAxis axis, cv::Point &tl, cv::Point &br);
    /// Walk over every pixel (rule B), clamp to the extents, poles on the given axis.
    void detectGridRoiWithPoles(cv::Size src_size, warper_detail::PoleAxis axis, cv::Point &tl, cv::Point &br);

    P projector_;
};

class PlaneWarper : public RotationWarperCore<PlaneProjector>
{
public:
    explicit PlaneWarper(float scale = 1.f);

    /// The translation-free forms run the T overloads with T = 0.
    cv::Rect buildMaps(cv::Size src_size, cv::InputArray K, cv::InputArray R, cv::OutputArray xmap,
                       cv::OutputArray ymap) override;
    cv::Point warp(cv::InputArray src, cv::InputArray K, cv::InputArray R, int interp_mode, int border_mode,
                   cv::OutputArray dst) override;
    /// The four corners, no validity test.
    void detectResultRoi(cv::Size src_size, cv::Point &tl, cv::Point &br) override;

    virtual cv::Rect buildMaps(cv::Size src_size, cv::InputArray K, cv::InputArray R, cv::InputArray T,
                               cv::OutputArray xmap, cv::OutputArray ymap);
    virtual cv::Point warp(cv::InputArray src, cv::InputArray K, cv::InputArray R, cv::InputArray T,
                           int interp_mode, int border_mode, cv::OutputArray dst);
};

/// Plane warper whose operations take an affine transform H in place of the rotation.
class AffineWarper : public PlaneWarper
{
public:
    explicit AffineWarper(float scale = 1.f);

    cv::Point2f warpPoint(const cv::Point2f &pt, cv::InputArray K, cv::InputArray H) override;
    cv::Point2f warpPointBackward(const cv::Point2f &pt, cv::InputArray K, cv::InputArray H) override;
    cv::Rect buildMaps(cv::Size src_size, cv::InputArray K, cv::InputArray H, cv::OutputArray xmap,
                       cv::OutputArray ymap) override;
    cv::Point warp(cv::InputArray src, cv::InputArray K, cv::InputArray H, int interp_mode, int border_mode,
                   cv::OutputArray dst) override;
    cv::Rect warpRoi(cv::Size src_size, cv::InputArray K, cv::InputArray H) override;
    using PlaneWarper::buildMaps;
    using PlaneWarper::warp;

    /// H = [[a, b, tx], [c, d, ty], [0, 0, 1]] (CV_32F) gives R = [[a, c, 0], [b, d, 0], [0, 0, 1]]
    /// and T = -R * (tx, ty, 0).
    static void decomposeAffine(cv::InputArray H, cv::Mat &R, cv::Mat &T);

private:
    void setAffineCamera(cv::InputArray K, cv::InputArray H);
};

class SphericalWarper : public RotationWarperCore<SphericalProjector>
{
public:
    using RotationWarperCore::RotationWarperCore;
    /// Border walk, clamp to the extents, poles on the Y axis.
    void detectResultRoi(cv::Size src_size, cv::Point &tl, cv::Point &br) override;
};

class SphericalPortraitWarper : public RotationWarperCore<SphericalPortraitProjector>
{
public:
    using RotationWarperCore::RotationWarperCore;
    void detectResultRoi(cv::Size src_size, cv::Point &tl, cv::Point &br) override;
};

class CylindricalWarper : public RotationWarperCore<CylindricalProjector>
{
public:
    using RotationWarperCore::RotationWarperCore;
    void detectResultRoi(cv::Size src_size, cv::Point &tl, cv::Point &br) override;
};

class CylindricalPortraitWarper : public RotationWarperCore<CylindricalPortraitProjector>
{
public:
    using RotationWarperCore::RotationWarperCore;
    void detectResultRoi(cv::Size src_size, cv::Point &tl, cv::Point &br) override;
};

/// Result rectangle: the generic walk over every pixel.
class FisheyeWarper : public RotationWarperCore<FisheyeProjector>
{
public:
    using RotationWarperCore::RotationWarperCore;
};

/// Result rectangle: the generic walk over every pixel.
class StereographicWarper : public RotationWarperCore<StereographicProjector>
{
public:
    using RotationWarperCore::RotationWarperCore;
};

class CompressedRectilinearWarper : public RotationWarperCore<CompressedRectilinearProjector>
{
public:
    CompressedRectilinearWarper(float scale, float extentX, float extentY, float a, float b);
    void detectResultRoi(cv::Size src_size, cv::Point &tl, cv::Point &br) override;
};

class CompressedRectilinearPortraitWarper : public RotationWarperCore<CompressedRectilinearPortraitProjector>
{
public:
    CompressedRectilinearPortraitWarper(float scale, float extentX, float extentY, float a, float b);
    void detectResultRoi(cv::Size src_size, cv::Point &tl, cv::Point &br) override;
};

class PaniniWarper : public RotationWarperCore<PaniniProjector>
{
public:
    PaniniWarper(float scale, float extentX, float extentY, float a, float b);
    void detectResultRoi(cv::Size src_size, cv::Point &tl, cv::Point &br) override;
};

/// Result rectangle: the generic walk over every pixel; its forward law already rejects points
/// outside the extent.
class PaniniPortraitWarper : public RotationWarperCore<PaniniPortraitProjector>
{
public:
    PaniniPortraitWarper(float scale, float extentX, float extentY, float a, float b);
};

class MercatorWarper : public RotationWarperCore<MercatorProjector>
{
public:
    using RotationWarperCore::RotationWarperCore;
    void detectResultRoi(cv::Size src_size, cv::Point &tl, cv::Point &br) override;
};

class TransverseMercatorWarper : public RotationWarperCore<TransverseMercatorProjector>
{
public:
    using RotationWarperCore::RotationWarperCore;
    void detectResultRoi(cv::Size src_size, cv::Point &tl, cv::Point &br) override;
};

#include "warpinline.h"
