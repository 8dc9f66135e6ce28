#pragma once

#include "panoramaprocessor.h"
#include "warpercreator.h"

#include <memory>

/// Renders panoramas and camera views in other projections.
class ProjectionRenderer
{
public:
    /// The warper factory of a projection; empty for AUTO_WARP and values outside 0..18.
    static std::shared_ptr<WarperCreator> createWarperCreator(PanoramaProcessor::WarpType type);
};
