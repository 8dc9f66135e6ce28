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

class CompressedRectilinearWarperCreator : public WarperCreator
{
public:
    CompressedRectilinearWarperCreator(float a, float b) : a(a), b(b) {}
    std::shared_ptr<RotationWarper> create(float scale) const override;

    const float a;
    const float b;
};

class CompressedRectilinearPortraitWarperCreator : public WarperCreator
{
public:
    CompressedRectilinearPortraitWarperCreator(float a, float b) : a(a), b(b) {}
    std::shared_ptr<RotationWarper> create(float scale) const override;

    const float a;
    const float b;
};

class PaniniWarperCreator : public WarperCreator
{
public:
    PaniniWarperCreator(float a, float b) : a(a), b(b) {}
    std::shared_ptr<RotationWarper> create(float scale) const override;

    const float a;
    const float b;
};

class PaniniPortraitWarperCreator : public WarperCreator
{
public:
    PaniniPortraitWarperCreator(float a, float b) : a(a), b(b) {}
    std::shared_ptr<RotationWarper> create(float scale) const override;

    const float a;
    const float b;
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
