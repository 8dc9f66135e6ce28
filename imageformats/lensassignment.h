#pragma once

#include "fisheyeprofile.h"

#include <QList>
#include <QString>

#include <opencv2/core.hpp>

#include <vector>

/// One lens of a dual-fisheye capture and the lens image it was assigned to.
struct LensAssignment
{
    FisheyeProfile::Lens lens; ///< the profile lens scaled to its lens image
    int sourceIndex = -1;      ///< 0 or 1; -1 while unassigned
};

/// Assigns the profile's two lenses, in their order, to the two lens images by role and
/// scales each lens to its image. False when a lens finds no free image of its role; the
/// records filled so far stay.
bool matchLensesToSources(const FisheyeProfile &profile, const std::vector<cv::Mat> &images,
                          const QList<QString> &roles, std::vector<LensAssignment> &assignments);
