/*
 * Builds the concrete warper for each projection and fixes how much of its surface may be used.
 * The caller's scale goes through unchanged, the extent factors are constants here, and the
 * parametric creators add their own a and b. No create() keeps its result, so two calls give two
 * warpers with separate camera state.
 */
#include "warpercreator.h"

// Extent factors of the projections: the largest half-extents are scale * pi * factor.

std::shared_ptr<RotationWarper> PlaneWarperCreator::create(float scale) const
{
    return std::make_shared<PlaneWarper>(scale);
}

std::shared_ptr<RotationWarper> AffineWarperCreator::create(float scale) const
{
    return std::make_shared<AffineWarper>(scale);
}

std::shared_ptr<RotationWarper> CylindricalWarperCreator::create(float scale) const
{
    // v is scale * tan(latitude) and grows without bound towards the axis, hence the smaller
    // vertical factor: 0.65 * pi is about 2.04, a latitude of about 64 degrees.
    return std::make_shared<CylindricalWarper>(scale, 1.0f, 0.65f);
}

std::shared_ptr<RotationWarper> CylindricalPortraitWarperCreator::create(float scale) const
{
    // The factors swap places because here u is the unbounded direction.
    return std::make_shared<CylindricalPortraitWarper>(scale, 0.65f, 1.0f);
}

std::shared_ptr<RotationWarper> SphericalWarperCreator::create(float scale) const
{
    return std::make_shared<SphericalWarper>(scale, 1.0f, 1.0f);
}

std::shared_ptr<RotationWarper> SphericalPortraitWarperCreator::create(float scale) const
{
    return std::make_shared<SphericalPortraitWarper>(scale, 1.0f, 1.0f);
}

std::shared_ptr<RotationWarper> FisheyeWarperCreator::create(float scale) const
{
    return std::make_shared<FisheyeWarper>(scale, 1.0f, 1.0f);
}

std::shared_ptr<RotationWarper> StereographicWarperCreator::create(float scale) const
{
    return std::make_shared<StereographicWarper>(scale, 1.0f, 1.0f);
}

std::shared_ptr<RotationWarper> CompressedRectilinearWarperCreator::create(float scale) const
{
    // The forward law gives NaN more than one pixel beyond these extents, so the factors also
    // limit what mapForward accepts.
    return std::make_shared<CompressedRectilinearWarper>(scale, 0.65f, 0.65f, a, b);
}

std::shared_ptr<RotationWarper> CompressedRectilinearPortraitWarperCreator::create(float scale) const
{
    return std::make_shared<CompressedRectilinearPortraitWarper>(scale, 0.65f, 0.65f, a, b);
}

std::shared_ptr<RotationWarper> PaniniWarperCreator::create(float scale) const
{
    return std::make_shared<PaniniWarper>(scale, 0.65f, 0.65f, a, b);
}

std::shared_ptr<RotationWarper> PaniniPortraitWarperCreator::create(float scale) const
{
    return std::make_shared<PaniniPortraitWarper>(scale, 0.75f, 0.75f, a, b);
}

std::shared_ptr<RotationWarper> MercatorWarperCreator::create(float scale) const
{
    // 0.75 * pi is about 2.36, which the Mercator law reaches near latitude 79 degrees.
    return std::make_shared<MercatorWarper>(scale, 1.0f, 0.75f);
}

std::shared_ptr<RotationWarper> TransverseMercatorWarperCreator::create(float scale) const
{
    return std::make_shared<TransverseMercatorWarper>(scale, 0.75f, 1.0f);
}
