/*
 * Lets calling code choose a projection once and make warpers for it later, when the scale is
 * known. The virtual create(scale) picks the projection, and the returned warper is then used
 * through RotationWarper. Creators hold at most two shape parameters, fixed at construction.
 * Warpers carry changing camera state, so threads can share a creator but need a warper each.
 */
#pragma once

#include "warper.h"

#include <memory>

/// Makes fresh warpers of one projection; immutable, safe to share between threads.
class WarperCreator
{
public:
    virtual ~WarperCreator() = default;
    /// A new warper of the creator's projection with the given scale; never empty.
    virtual std::shared_ptr<RotationWarper> create(float scale) const = 0;
};

class PlaneWarperCreator : public WarperCreator
{
public:
    std::shared_ptr<RotationWarper> create(float scale) const override;
};

// Its warpers read the rotation argument of RotationWarper as an affine transform H, so callers
// must pass H where the other creators' warpers take R.
class AffineWarperCreator : public WarperCreator
{
public:
    std::shared_ptr<RotationWarper> create(float scale) const override;
};

class CylindricalWarperCreator : public WarperCreator
{
public:
    std::shared_ptr<RotationWarper> create(float scale) const override;
};

class CylindricalPortraitWarperCreator : public WarperCreator
{
public:
    std::shared_ptr<RotationWarper> create(float scale) const override;
};

class SphericalWarperCreator : public WarperCreator
{
public:
    std::shared_ptr<RotationWarper> create(float scale) const override;
};

class SphericalPortraitWarperCreator : public WarperCreator
{
public:
    std::shared_ptr<RotationWarper> create(float scale) const override;
};

class FisheyeWarperCreator : public WarperCreator
{
public:
    std::shared_ptr<RotationWarper> create(float scale) const override;
};

class StereographicWarperCreator : public WarperCreator
{
public:
    std::shared_ptr<RotationWarper> create(float scale) const override;
};

/// Base of the creators whose projection takes a horizontal compression a and a vertical scale b.
class ParametricWarperCreator : public WarperCreator
{
public:
    // Both arguments are floats, so exchanging them compiles silently; a comes first.
    ParametricWarperCreator(float a, float b) : a(a), b(b) {}

    // Const, so concurrent create() calls read values that cannot change; it also rules out
    // assigning one creator to another.
    const float a;
    const float b;
};

class CompressedRectilinearWarperCreator : public ParametricWarperCreator
{
public:
    using ParametricWarperCreator::ParametricWarperCreator;
    std::shared_ptr<RotationWarper> create(float scale) const override;
};

class CompressedRectilinearPortraitWarperCreator : public ParametricWarperCreator
{
public:
    using ParametricWarperCreator::ParametricWarperCreator;
    std::shared_ptr<RotationWarper> create(float scale) const override;
};

class PaniniWarperCreator : public ParametricWarperCreator
{
public:
    using ParametricWarperCreator::ParametricWarperCreator;
    std::shared_ptr<RotationWarper> create(float scale) const override;
};

class PaniniPortraitWarperCreator : public ParametricWarperCreator
{
public:
    using ParametricWarperCreator::ParametricWarperCreator;
    std::shared_ptr<RotationWarper> create(float scale) const override;
};

class MercatorWarperCreator : public WarperCreator
{
public:
    std::shared_ptr<RotationWarper> create(float scale) const override;
};

class TransverseMercatorWarperCreator : public WarperCreator
{
public:
    std::shared_ptr<RotationWarper> create(float scale) const override;
};
