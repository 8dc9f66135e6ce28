/*
 * Pairs the two lenses of a profile with two source images by role name, ignoring case, and scales
 * each lens to its image's size.
 */
#include "lensassignment.h"

#include <array>

bool matchLensesToSources(const FisheyeProfile &profile, const std::vector<cv::Mat> &images,
                          const QList<QString> &roles, std::vector<LensAssignment> &assignments)
{
    assignments.clear();
    if (profile.lenses.size() != 2 || images.size() != 2 || roles.size() != 2)
        return false;
    assignments.resize(2);
    std::array<bool, 2> taken{false, false};
    for (int i = 0; i < 2; ++i) {
        const FisheyeProfile::Lens &lens = profile.lenses[i];
        int chosen = -1;
        // Roles B and A against lenses A and B give source indices 1 and 0. A taken source is
        // passed over, so equal roles cannot share one image.
        for (int j = 0; j < 2 && chosen < 0; ++j) {
            if (!taken[j] && roles[j].compare(lens.role, Qt::CaseInsensitive) == 0)
                chosen = j;
        }
        if (chosen < 0)
            return false;
        taken[chosen] = true;
        const cv::Mat &image = images[std::size_t(chosen)];
        assignments[std::size_t(i)].lens = profile.scaledLensForImage(lens, QSize(image.cols, image.rows));
        assignments[std::size_t(i)].sourceIndex = chosen;
    }
    return true;
}
