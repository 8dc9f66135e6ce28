#pragma once

#include "fisheyeprofile.h"

/// One lens of a dual-fisheye capture and the lens image it was assigned to.
struct LensAssignment
{
    FisheyeProfile::Lens lens; ///< the profile lens scaled to its lens image
    int sourceIndex = -1;      ///< 0 or 1; -1 while unassigned
};
