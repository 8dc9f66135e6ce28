// Matching the built-in dual-fisheye profiles against an image set and its decoded images.

#include "fisheyeprofile.h"

#include "camerameta.h"
#include "insta360calibration.h"

#include <QDebug>
#include <QFileInfo>
#include <QSet>

#include <algorithm>

namespace {

bool isDngFile(const QString &path)
{
    return QFileInfo(path).suffix().compare(QLatin1String("dng"), Qt::CaseInsensitive) == 0;
}

// The shorter side must equal sourceMinDimension exactly, so the same camera at another resolution
// does not fit. With 3000, a vertical stack must be 3000 wide and 6000 high, a horizontal one the
// reverse; for separate files the longer side is not tested.
bool fitsSourceLayout(const FisheyeProfile &profile, const cv::Mat &image)
{
    if (image.empty() || std::min(image.rows, image.cols) != profile.sourceMinDimension)
        return false;
    if (profile.isVerticalStack())
        return image.rows == 2 * image.cols;
    if (profile.isHorizontalStack())
        return image.cols == 2 * image.rows;
    return true;
}

// An unset or non-numeric variable reads as 0, which leaves the diagnostics off.
bool diagnosticsEnabled()
{
    return qEnvironmentVariableIntValue("KESTRUNE_FISHEYE_DIAGNOSTICS") != 0;
}

/// The embedded calibration of a packed source, with the fields of view it implies.
FisheyeProfile calibratedOrGeneric(const FisheyeProfile &profile, const CameraMeta &record, const cv::Mat &image)
{
    // The calibration goes into a copy, so when initialize fails the generic profile is returned
    // whatever refined holds by then.
    FisheyeProfile refined = profile;
    QString detail;
    const bool calibrated =
        Insta360Calibration::initialize(record.imagePath, QSize(image.cols, image.rows), refined, detail);
    if (diagnosticsEnabled()) {
        qDebug().noquote() << "Fisheye calibration source:" << (calibrated ? "metadata" : "generic profile")
                           << profile.model << detail;
    }
    if (!calibrated)
        return profile;
    for (FisheyeProfile::Lens &lens : refined.lenses) {
        lens.fovDegrees = FisheyeProfileParts::fovDegreesForCircle(lens.cameraMatrix, lens.distortion,
                                                                    lens.circleCenter, lens.circleRadius);
        // The profile's cutoff is an upper limit: with a cutoff of 182, a circle reaching 178
        // degrees gives 178 and one reaching 190 gives 182.
        lens.cutoffFovDegrees = std::min(lens.fovDegrees, refined.cutoffFovDegrees);
    }
    return refined;
}

} // namespace

bool FisheyeProfile::matchesCameraSet(const QList<CameraMeta *> &records) const
{
    if (!isValid())
        return false;
    const bool packed = isPacked();
    if (records.size() != (packed ? 1 : 2))
        return false;
    QSet<QString> roles;
    QString captureKey;
    for (const CameraMeta *record : records) {
        if (!record || !record->isFisheye || !isDngFile(record->imagePath)
            || !matchesMakeAndModel(record->make, record->model))
            return false;
        // One packed file holds both lenses, so its name needs no lens ending and no partner.
        if (packed)
            continue;
        const QString role = lensRoleForPath(record->imagePath);
        const bool profileHasRole = std::any_of(lenses.begin(), lenses.end(),
                                                [&](const Lens &lens) { return lens.role.compare(role, Qt::CaseInsensitive) == 0; });
        // Two files for the same lens fail here, as does a role the profile does not list.
        if (role.isEmpty() || roles.contains(role) || !profileHasRole)
            return false;
        roles.insert(role);
        const QString key = pairKeyForPath(record->imagePath);
        if (key.isEmpty())
            return false;
        // The first file sets the key. Empty keys were turned away above, so a null captureKey can
        // only mean that no file has set it yet.
        if (captureKey.isNull())
            captureKey = key;
        else if (key.compare(captureKey, Qt::CaseInsensitive) != 0)
            return false;
    }
    // The collected roles are distinct and all belong to the profile, so equal counts mean that no
    // lens lacks its file.
    return packed || roles.size() == lenses.size();
}

bool FisheyeProfile::isSupportedCameraSet(const QList<CameraMeta *> &records)
{
    // Tested first because loadProfiles reads and parses the resources on every call.
    if (records.isEmpty()
        || std::any_of(records.begin(), records.end(), [](const CameraMeta *r) { return !r || !r->isFisheye; }))
        return false;
    const QList<FisheyeProfile> profiles = loadProfiles();
    return std::any_of(profiles.begin(), profiles.end(),
                       [&](const FisheyeProfile &profile) { return profile.matchesCameraSet(records); });
}

std::optional<FisheyeProfile> FisheyeProfile::match(const QList<CameraMeta *> &records,
                                                    const std::vector<cv::Mat> &images)
{
    if (records.isEmpty() || std::size_t(records.size()) != images.size())
        return std::nullopt;
    const QList<FisheyeProfile> profiles = loadProfiles();
    const auto fits = [&](const FisheyeProfile &profile) {
        return profile.matchesCameraSet(records)
            && std::all_of(images.begin(), images.end(),
                           [&](const cv::Mat &image) { return fitsSourceLayout(profile, image); });
    };
    // When several profiles fit, the resource file-name order of loadProfiles decides.
    const auto found = std::find_if(profiles.begin(), profiles.end(), fits);
    if (found == profiles.end())
        return std::nullopt;
    // Dereferencing the record is allowed because matchesCameraSet refuses null entries, and
    // images.front() exists because the two counts were found equal.
    if (found->isPacked() && records.size() == 1 && Insta360Calibration::isSupportedMake(found->make))
        return calibratedOrGeneric(*found, *records.first(), images.front());
    return *found;
}
