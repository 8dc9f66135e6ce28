#pragma once

#include <QByteArray>
#include <QList>
#include <QSize>
#include <QString>

#include <opencv2/core.hpp>

#include <optional>
#include <vector>

class CameraMeta;

/// One model and resolution of a dual-lens 360-degree camera: how it is recognised, how its
/// two fisheye images arrive, how the lenses face in the rig and a generic equidistant lens
/// model to start a calibration from.
///
/// A plain value. Copies share their cv::Mat buffers, so a matrix of a profile or lens that
/// may be a copy is replaced (clone or new matrix), never written in place.
///
/// Nothing is cached: every static function that needs the built-in profiles reads and parses
/// the resources again, so all of it is reentrant and may run on any thread.
class FisheyeProfile
{
public:
    struct Lens
    {
        QString role;         ///< "up", "down", "left" or "right"
        QString sourceRegion; ///< half of a packed image: "left"/"right" or "top"/"bottom"
        QSize imageSize;      ///< lens image the geometry below refers to; invalid when loaded
        double fovDegrees = 180.0;       ///< full angle the image circle reaches
        double cutoffFovDegrees = 182.0; ///< usable full angle
        cv::Point2d circleCenter;        ///< pixels of the lens image
        double circleRadius = 0.0;       ///< pixels; 0 when unknown
        cv::Mat cameraMatrix;            ///< 3x3 CV_64F; empty in a loaded profile
        cv::Mat distortion;              ///< 4x1 CV_64F k1..k4; empty in a loaded profile
        cv::Mat rotation = cv::Mat::eye(3, 3, CV_64F); ///< 3x3 CV_64F orientation in the rig
        std::optional<cv::Vec3d> opticalCenterPosition; ///< metres, in the rig
    };

    QString id;
    QString make;
    QString model;
    QString projection;
    QString sourceLayout = QStringLiteral("separate_files");
    QString rigLayout = QStringLiteral("vertical_up_down");
    int sourceMinDimension = 0; ///< shorter side of one lens image at full resolution, pixels
    double cutoffFovDegrees = 182.0;
    double initialF = 2260.0; ///< focal length, pixels, for a lens image of sourceMinDimension
    cv::Mat initialDistortion; ///< 4x1 CV_64F k1..k4; empty means none
    QList<Lens> lenses;

    /// Every valid built-in profile, in resource file-name order; empty when none is valid.
    static QList<FisheyeProfile> loadProfiles();

    bool isValid() const;
    /// Both lenses share one image, side by side or one above the other.
    bool isPacked() const;
    /// The lenses are stacked one above the other in one image.
    bool isVerticalStack() const;
    /// The lenses are side by side in one image.
    bool isHorizontalStack() const;
    /// Distance between the two optical centres, metres, when both are known.
    std::optional<double> lensSeparationMeters() const;
    /// lens (generic or calibrated) with its geometry expressed for a lens image of size.
    /// A size without area returns lens unchanged.
    Lens scaledLensForImage(const Lens &lens, const QSize &size) const;

    /// The camera make and model are this profile's (case-insensitive, trimmed).
    bool matchesMakeAndModel(const QString &make, const QString &model) const;
    /// Some built-in profile, of any resolution, names this camera.
    static bool isSupportedCamera(const QString &make, const QString &model);
    /// This profile describes the set of records: one packed DNG or two separate DNG files of
    /// its camera, one per lens role, that share one capture name.
    bool matchesCameraSet(const QList<CameraMeta *> &records) const;
    /// Some built-in profile describes the set.
    static bool isSupportedCameraSet(const QList<CameraMeta *> &records);
    /// The first built-in profile that describes the set and the decoded images' size and
    /// layout, refined by the calibration a packed file embeds when it has one.
    static std::optional<FisheyeProfile> match(const QList<CameraMeta *> &records, const std::vector<cv::Mat> &images);

    /// "up" or "down" from a file name ending in _UP or _DOWN; empty otherwise.
    static QString lensRoleForPath(const QString &path);
    /// The name the two files of one separate-files capture share; empty when the file name
    /// has no lens ending. Keeps the file's case: compare keys case-insensitively.
    static QString pairKeyForPath(const QString &path);
};

/// Pieces of the profile unit that the set matching and the tests reach as well.
namespace FisheyeProfileParts {

/// One profile resource; empty when it breaks the format or the profile is not valid.
std::optional<FisheyeProfile> parseProfile(const QByteArray &json);

/// The profiles of every readable "*.json" file of directory, in code-unit order of the file
/// names; files that do not parse are left out.
QList<FisheyeProfile> loadProfilesFrom(const QString &directory);

/// A proper rotation: 3x3 CV_64FC1, orthonormal and of determinant 1 within 0.001.
bool isRotationMatrix(const cv::Mat &matrix);

/// Full field of view, degrees, that a circle of radius around centre reaches under the
/// equidistant model of cameraMatrix and distortion; 180 when it cannot be computed.
double fovDegreesForCircle(const cv::Mat &cameraMatrix, const cv::Mat &distortion,
                           const cv::Point2d &centre, double radius);

} // namespace FisheyeProfileParts
