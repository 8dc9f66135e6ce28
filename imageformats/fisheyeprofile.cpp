/*
 * Loads descriptions of two-lens fisheye cameras from JSON, matches them to a camera by make and
 * model, and gives a lens the intrinsics that fit an image size. parseProfile() reads the root
 * fields before the lenses, because the lenses take defaults from them, and isValid() has the last
 * word; loading skips a file that fails. scaledLensForImage() either builds intrinsics from the
 * profile's generic values or rescales calibrated ones, and finds a missing field of view by
 * inverting the distortion polynomial numerically. The path functions at the end pair separate
 * lens files by their name suffix.
 */
#include "fisheyeprofile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

const QString equidistantProjection = QStringLiteral("opencv_fisheye_equidistant");
const QString verticalStack = QStringLiteral("vertical_stack");
const QString horizontalStack = QStringLiteral("horizontal_stack");
const QString separateFiles = QStringLiteral("separate_files");
const QString upSuffix = QStringLiteral("_UP");
const QString downSuffix = QStringLiteral("_DOWN");
// Used when a profile has no initialF; in pixels at the profile's source size, so it is scaled
// with the image.
constexpr double genericFocalLength = 2260.0;
// The last choice, when neither lens nor profile sets a cutoff.
constexpr double genericCutoffFovDegrees = 182.0;

bool equalsIgnoringCase(const QString &a, const QString &b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

bool isPositiveFinite(double value)
{
    return std::isfinite(value) && value > 0.0;
}

cv::Mat rotationFromRows(std::initializer_list<double> rowMajor)
{
    // The matrix first wraps the list's temporary array, which ends with the caller's expression;
    // clone() gives it memory of its own. The const_cast only satisfies the constructor, and the
    // list is not written.
    return cv::Mat(3, 3, CV_64F, const_cast<double *>(rowMajor.begin())).clone();
}

// Gives a lens without a rotation in its JSON one that follows from its role. The third rows
// within a pair are opposed, (0, -1, 0) for up against (0, 1, 0) for down. Left and right count
// only in the horizontal rig layout, and other roles get the identity. The results have
// determinant 1, so they pass isRotationMatrix().
cv::Mat defaultLensRotation(const QString &role, const QString &rigLayout)
{
    if (equalsIgnoringCase(role, QStringLiteral("up")))
        return rotationFromRows({1, 0, 0, 0, 0, 1, 0, -1, 0});
    if (equalsIgnoringCase(role, QStringLiteral("down")))
        return rotationFromRows({-1, 0, 0, 0, 0, 1, 0, 1, 0});
    if (equalsIgnoringCase(rigLayout, QStringLiteral("horizontal_left_right"))) {
        if (equalsIgnoringCase(role, QStringLiteral("left")))
            return rotationFromRows({0, 0, 1, 0, 1, 0, -1, 0, 0});
        if (equalsIgnoringCase(role, QStringLiteral("right")))
            return rotationFromRows({0, 0, -1, 0, 1, 0, 1, 0, 0});
    }
    return cv::Mat::eye(3, 3, CV_64F);
}

// A value of the wrong type is treated like a missing one.
QString stringOr(const QJsonObject &object, const QString &key, const QString &fallback)
{
    const QJsonValue value = object.value(key);
    return value.isString() ? value.toString() : fallback;
}

// An integral JSON number that fits an int; 0 otherwise, which the validity test refuses.
int integralOrZero(const QJsonValue &value)
{
    if (!value.isDouble())
        return 0;
    const double number = value.toDouble();
    // The range is tested before the cast, because converting a double that does not fit an int is
    // undefined. 3840.5 gives 0 as well, since it is not integral.
    if (number != std::floor(number) || number < std::numeric_limits<int>::min()
        || number > std::numeric_limits<int>::max())
        return 0;
    return int(number);
}

// A present key must hold a finite positive number; an absent one keeps the default.
bool readOptionalPositive(const QJsonObject &object, const QString &key, double &target)
{
    // On failure the target is left untouched; a present but wrong value makes parseProfile()
    // refuse the profile instead of silently using the default.
    if (!object.contains(key))
        return true;
    const QJsonValue value = object.value(key);
    if (!value.isDouble() || !isPositiveFinite(value.toDouble()))
        return false;
    target = value.toDouble();
    return true;
}

bool readRotation(const QJsonValue &value, cv::Mat &rotation)
{
    const QJsonArray rows = value.toArray();
    if (!value.isArray() || rows.size() != 3)
        return false;
    cv::Mat matrix(3, 3, CV_64F);
    for (int r = 0; r < 3; ++r) {
        const QJsonArray row = rows.at(r).toArray();
        if (!rows.at(r).isArray() || row.size() != 3)
            return false;
        // An entry that is no number reads as 0, so the identity with a text on its diagonal
        // becomes singular and fails the test below.
        for (int c = 0; c < 3; ++c)
            matrix.at<double>(r, c) = row.at(c).toDouble();
    }
    if (!FisheyeProfileParts::isRotationMatrix(matrix))
        return false;
    // Assigned only after the test, so the default rotation survives a refusal.
    rotation = matrix;
    return true;
}

bool readPosition(const QJsonValue &value, std::optional<cv::Vec3d> &position)
{
    const QJsonArray elements = value.toArray();
    if (!value.isArray() || elements.size() != 3)
        return false;
    cv::Vec3d point;
    for (int i = 0; i < 3; ++i) {
        if (!elements.at(i).isDouble())
            return false;
        point[i] = elements.at(i).toDouble();
    }
    position = point;
    return true;
}

// Needs rigLayout and cutoffFovDegrees already set in the profile, since the lens takes its
// default rotation and its cutoff from them. One refused lens makes parseProfile() refuse the
// whole profile.
std::optional<FisheyeProfile::Lens> parseLens(const QJsonObject &object, const FisheyeProfile &profile,
                                              double circleRadius)
{
    FisheyeProfile::Lens lens;
    lens.role = stringOr(object, QStringLiteral("role"), QString());
    lens.sourceRegion = stringOr(object, QStringLiteral("sourceRegion"), QString());
    lens.circleRadius = circleRadius;
    lens.rotation = defaultLensRotation(lens.role, profile.rigLayout);
    // A resource describes the generic lens only; per-capture intrinsics come from calibration.
    if (object.contains(QStringLiteral("cameraMatrix")) || object.contains(QStringLiteral("distortion")))
        return std::nullopt;
    // Replaces the default rotation set above; a present but unusable one is an error, not a
    // reason to keep the default.
    if (object.contains(QStringLiteral("rotation"))
        && !readRotation(object.value(QStringLiteral("rotation")), lens.rotation))
        return std::nullopt;
    if (object.contains(QStringLiteral("opticalCenterPosition"))
        && !readPosition(object.value(QStringLiteral("opticalCenterPosition")), lens.opticalCenterPosition))
        return std::nullopt;
    lens.cutoffFovDegrees = profile.cutoffFovDegrees;
    return lens;
}

// The polynomial of OpenCV's fisheye model in nested form: theta in radians from the optical axis
// gives a radius in units of the focal length. With four zero coefficients the radius equals
// theta.
double distortedRadius(double theta, const double k[4])
{
    const double t2 = theta * theta;
    return theta * (1.0 + t2 * (k[0] + t2 * (k[1] + t2 * (k[2] + t2 * k[3]))));
}

double distortedRadiusSlope(double theta, const double k[4])
{
    const double t2 = theta * theta;
    return 1.0 + t2 * (3.0 * k[0] + t2 * (5.0 * k[1] + t2 * (7.0 * k[2] + t2 * 9.0 * k[3])));
}

// Beyond the angle where the model's radius stops growing steadily, rays fold back onto the
// image; that angle bounds every inversion below.
std::optional<double> largestUsableRayAngle(const double k[4])
{
    // Stops well before the slope reaches 0, where a small change in radius would mean a large
    // change in angle.
    constexpr double slopeLimit = 0.25;
    // Steps of a quarter degree up to 180; the first step at or below the limit brackets the
    // crossing for the bisection.
    constexpr int steps = 720;
    for (int n = 1; n <= steps; ++n) {
        const double hi0 = n * M_PI / steps;
        if (distortedRadiusSlope(hi0, k) > slopeLimit)
            continue;
        double lo = (n - 1) * M_PI / steps;
        double hi = hi0;
        // Keeps lo on the usable side. With k[0] = -0.1 and the rest 0, 1 - 0.3 * theta^2 = 0.25
        // gives about 1.58 rad or 90.6 degrees, found between the steps 90.5 and 90.75.
        for (int i = 0; i < 60; ++i) {
            const double mid = 0.5 * (lo + hi);
            if (distortedRadiusSlope(mid, k) > slopeLimit)
                lo = mid;
            else
                hi = mid;
        }
        // NaN coefficients end here: the comparisons fail from the first step on, and lo stays 0.
        if (!(lo > 0.0))
            return std::nullopt;
        return std::min(lo, M_PI);
    }
    return M_PI;
}

// Inverts distortedRadius() by bisection, which works because the radius grows steadily up to
// thetaMax. thetaMax and rhoMax must belong together, and a radius at or beyond rhoMax is held at
// thetaMax.
double rayAngleForRadius(double rho, double thetaMax, double rhoMax, const double k[4])
{
    if (rho <= 0.0)
        return 0.0;
    if (rho >= rhoMax)
        return thetaMax;
    double lo = 0.0;
    double hi = thetaMax;
    for (int i = 0; i < 80; ++i) {
        const double mid = 0.5 * (lo + hi);
        if (rho > distortedRadius(mid, k))
            lo = mid;
        else
            hi = mid;
    }
    return 0.5 * (lo + hi);
}

bool isSupportedLayout(const QString &layout)
{
    return equalsIgnoringCase(layout, verticalStack) || equalsIgnoringCase(layout, horizontalStack)
        || equalsIgnoringCase(layout, separateFiles);
}

// The fallback is returned untested, so it has to be a usable number itself.
double firstPositiveOr(double preferred, double second, double fallback)
{
    if (isPositiveFinite(preferred))
        return preferred;
    return isPositiveFinite(second) ? second : fallback;
}

// Distance from the centre to the nearest image edge: (1900, 1500) in 4000 x 3000 gives 1500. A
// centre on or outside the edge has no such circle, and half the shorter side takes its place.
double inscribedRadius(const cv::Point2d &centre, const QSize &size)
{
    const double radius = std::min({centre.x, centre.y, size.width() - centre.x, size.height() - centre.y});
    return radius > 0.0 ? radius : 0.5 * std::min(size.width(), size.height());
}

} // namespace

namespace FisheyeProfileParts {

bool isRotationMatrix(const cv::Mat &matrix)
{
    if (matrix.empty() || matrix.rows != 3 || matrix.cols != 3 || matrix.type() != CV_64FC1)
        return false;
    // Orthonormal columns make this product the identity; the norm is the largest single
    // deviation.
    const cv::Mat deviation = matrix.t() * matrix - cv::Mat::eye(3, 3, CV_64F);
    const double largest = cv::norm(deviation, cv::NORM_INF);
    // The determinant rules out mirrorings: diag(1, 1, -1) passes the first test but has
    // determinant -1.
    return largest <= 1e-3 && std::abs(cv::determinant(matrix) - 1.0) <= 1e-3;
}

double fovDegreesForCircle(const cv::Mat &cameraMatrix, const cv::Mat &distortion,
                           const cv::Point2d &centre, double radius)
{
    // Returned whenever the intrinsics cannot give an angle, so callers cannot tell it from a
    // computed 180.
    constexpr double unknown = 180.0;
    if (cameraMatrix.empty() || distortion.empty() || !(radius > 0.0) || cameraMatrix.total() != 9
        || distortion.total() != 4)
        return unknown;
    cv::Mat_<double> K;
    cv::Mat_<double> D;
    // The reshapes accept nine or four values in another arrangement, such as a row of
    // coefficients instead of a column.
    cameraMatrix.reshape(1, 3).convertTo(K, CV_64F);
    distortion.reshape(1, 4).convertTo(D, CV_64F);
    const double fx = K(0, 0);
    const double fy = K(1, 1);
    // Both are divisors below.
    if (fx == 0.0 || fy == 0.0)
        return unknown;
    const double k[4] = {D(0), D(1), D(2), D(3)};
    const std::optional<double> thetaMax = largestUsableRayAngle(k);
    if (!thetaMax)
        return unknown;
    const double rhoMax = distortedRadius(*thetaMax, k);

    double widest = -1.0;
    // The circle's centre may differ from the principal point, so the angle varies along the rim;
    // 180 points, two degrees apart, are sampled and the widest counts.
    for (int i = 0; i < 180; ++i) {
        const double alpha = 2.0 * M_PI * i / 180.0;
        // Turns the rim point into a radius in focal lengths from the principal point, the unit of
        // distortedRadius().
        const double rho = std::hypot((centre.x + radius * std::cos(alpha) - K(0, 2)) / fx,
                                      (centre.y + radius * std::sin(alpha) - K(1, 2)) / fy);
        const double theta = rayAngleForRadius(rho, *thetaMax, rhoMax, k);
        if (std::isfinite(theta))
            widest = std::max(widest, theta);
    }
    // Twice the angle from the axis, in degrees: pi / 2 gives 180.
    return widest > 0.0 ? widest * 360.0 / M_PI : unknown;
}

std::optional<FisheyeProfile> parseProfile(const QByteArray &json)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject root = document.object();

    FisheyeProfile profile;
    profile.id = root.value(QStringLiteral("id")).toString();
    profile.make = root.value(QStringLiteral("make")).toString();
    profile.model = root.value(QStringLiteral("model")).toString();
    profile.projection = root.value(QStringLiteral("projection")).toString();
    profile.sourceLayout = stringOr(root, QStringLiteral("sourceLayout"), profile.sourceLayout);
    profile.rigLayout = stringOr(root, QStringLiteral("rigLayout"), profile.rigLayout);
    // Must be read before the circle radius, which is checked against it.
    profile.sourceMinDimension = integralOrZero(root.value(QStringLiteral("sourceMinDimension")));

    double circleRadius = 0.0;
    if (root.contains(QStringLiteral("initialCircleRadius"))) {
        const QJsonValue value = root.value(QStringLiteral("initialCircleRadius"));
        circleRadius = value.toDouble();
        // A circle may reach half the source dimension, so 7680 allows up to 3840. Without a valid
        // dimension the limit is 0 and a stated radius is refused.
        if (!value.isDouble() || !isPositiveFinite(circleRadius) || circleRadius > 0.5 * profile.sourceMinDimension)
            return std::nullopt;
    }
    if (!readOptionalPositive(root, QStringLiteral("cutoffFovDegrees"), profile.cutoffFovDegrees)
        || !readOptionalPositive(root, QStringLiteral("initialF"), profile.initialF))
        return std::nullopt;
    if (root.contains(QStringLiteral("initialDistortion"))) {
        const QJsonValue value = root.value(QStringLiteral("initialDistortion"));
        const QJsonArray coefficients = value.toArray();
        if (!value.isArray() || coefficients.size() != 4)
            return std::nullopt;
        cv::Mat distortion(4, 1, CV_64F);
        // Entries that are no numbers count as 0 here.
        for (int i = 0; i < 4; ++i)
            distortion.at<double>(i) = coefficients.at(i).toDouble();
        profile.initialDistortion = distortion;
    }

    // A missing or mistyped list becomes an empty one, which isValid() refuses for not having two
    // lenses.
    const QJsonArray lenses = root.value(QStringLiteral("lenses")).toArray();
    for (const QJsonValue &element : lenses) {
        // An element that is no object parses as a lens without a role, which isValid() refuses
        // too.
        std::optional<FisheyeProfile::Lens> lens = parseLens(element.toObject(), profile, circleRadius);
        if (!lens)
            return std::nullopt;
        profile.lenses.append(*lens);
    }
    if (!profile.isValid())
        return std::nullopt;
    return profile;
}

QList<FisheyeProfile> loadProfilesFrom(const QString &directory)
{
    QStringList names = QDir(directory).entryList({QStringLiteral("*.json")}, QDir::Files | QDir::Readable);
    std::sort(names.begin(), names.end()); // code-unit order, independent of the locale
    QList<FisheyeProfile> profiles;
    for (const QString &name : std::as_const(names)) {
        QFile file(QDir(directory).filePath(name));
        // Unreadable and invalid files are skipped without a message, so one bad profile does not
        // hide the others.
        if (!file.open(QIODevice::ReadOnly))
            continue;
        if (std::optional<FisheyeProfile> profile = parseProfile(file.readAll()))
            profiles.append(std::move(*profile));
    }
    return profiles;
}

} // namespace FisheyeProfileParts

QList<FisheyeProfile> FisheyeProfile::loadProfiles()
{
    // A Qt resource path; the profiles are read and parsed anew on each call.
    return FisheyeProfileParts::loadProfilesFrom(QStringLiteral(":/cameraprofiles"));
}

// Requires two lenses with distinct roles and proper rotations, and for a packed layout two
// distinct halves that fit its direction. Separate files need no source region.
bool FisheyeProfile::isValid() const
{
    if (id.isEmpty() || projection != equidistantProjection || sourceMinDimension <= 0 || lenses.size() != 2)
        return false;
    const bool packed = isPacked();
    const bool vertical = isVerticalStack();
    QSet<QString> roles;
    QSet<QString> regions;
    for (const Lens &lens : lenses) {
        // Trimmed and in lower case, so "Up" and " up" count as the same role twice.
        const QString role = lens.role.trimmed().toLower();
        if (role.isEmpty() || roles.contains(role))
            return false;
        roles.insert(role);
        if (!FisheyeProfileParts::isRotationMatrix(lens.rotation))
            return false;
        if (lens.opticalCenterPosition) {
            const cv::Vec3d &position = *lens.opticalCenterPosition;
            if (!std::isfinite(position[0]) || !std::isfinite(position[1]) || !std::isfinite(position[2]))
                return false;
        }
        if (packed) {
            const QString region = lens.sourceRegion.trimmed().toLower();
            // A vertical stack accepts only top and bottom, a horizontal one only left and right.
            const bool halfOfLayout = vertical ? (region == QLatin1String("top") || region == QLatin1String("bottom"))
                                               : (region == QLatin1String("left") || region == QLatin1String("right"));
            if (!halfOfLayout || regions.contains(region))
                return false;
            regions.insert(region);
        }
    }
    // Two distinct halves of the layout are both halves; what is left is the layout name itself.
    return isSupportedLayout(sourceLayout);
}

bool FisheyeProfile::isPacked() const
{
    return isVerticalStack() || isHorizontalStack();
}

bool FisheyeProfile::isVerticalStack() const
{
    return equalsIgnoringCase(sourceLayout, verticalStack);
}

bool FisheyeProfile::isHorizontalStack() const
{
    return equalsIgnoringCase(sourceLayout, horizontalStack);
}

std::optional<double> FisheyeProfile::lensSeparationMeters() const
{
    // A missing position gives no value instead of 0, which would mean coinciding centres.
    if (lenses.size() != 2 || !lenses[0].opticalCenterPosition || !lenses[1].opticalCenterPosition)
        return std::nullopt;
    const cv::Vec3d difference = *lenses[1].opticalCenterPosition - *lenses[0].opticalCenterPosition;
    // Positions (0, 0, 0.015) and (0, 0, -0.015) give 0.03.
    const double distance = std::hypot(difference[0], difference[1], difference[2]);
    if (!std::isfinite(distance))
        return std::nullopt;
    return distance;
}

// Returns a copy fitted to the image size. A lens without a camera matrix gets generic intrinsics
// centred in the image; one with a matrix keeps its calibration, scaled when the calibrated size
// is known.
FisheyeProfile::Lens FisheyeProfile::scaledLensForImage(const Lens &lens, const QSize &size) const
{
    // Copying the struct shares the cv::Mat data with the original, so matrices must be replaced
    // or cloned below, not changed in place.
    Lens scaled = lens;
    const int width = size.width();
    const int height = size.height();
    // Without a usable size the lens comes back unscaled.
    if (width <= 0 || height <= 0)
        return scaled;

    if (lens.cameraMatrix.empty()) {
        scaled.imageSize = size;
        scaled.circleCenter = cv::Point2d(0.5 * width, 0.5 * height);
        const double inscribed = inscribedRadius(scaled.circleCenter, size);
        // Image circle against profile circle: a 3840 x 3840 image with source dimension 7680
        // gives 1920 / 3840 = 0.5, so a focal length of 2260 becomes 1130.
        const double scale = inscribed / (sourceMinDimension > 0 ? 0.5 * sourceMinDimension : 3840.0);
        const double radius = lens.circleRadius * scale;
        // A missing radius, or one that would leave the image after scaling, is replaced by the
        // inscribed circle.
        scaled.circleRadius = lens.circleRadius > 0.0 && radius <= inscribed ? radius : inscribed;
        const double focal = (initialF > 0.0 ? initialF : genericFocalLength) * std::max(scale, 1e-9);
        scaled.cameraMatrix = (cv::Mat_<double>(3, 3) << focal, 0, scaled.circleCenter.x, 0, focal,
                               scaled.circleCenter.y, 0, 0, 1);
        // Cloned, so the lens does not share its coefficients with the profile.
        scaled.distortion = initialDistortion.empty() ? cv::Mat::zeros(4, 1, CV_64F) : initialDistortion.clone();
        // Needs matrix, distortion, centre and radius of the scaled lens, so it follows them.
        scaled.fovDegrees = FisheyeProfileParts::fovDegreesForCircle(scaled.cameraMatrix, scaled.distortion,
                                                                      scaled.circleCenter, scaled.circleRadius);
        const double cutoff = firstPositiveOr(lens.cutoffFovDegrees, cutoffFovDegrees, genericCutoffFovDegrees);
        // A cutoff wider than what the circle shows would have no pixels behind it.
        scaled.cutoffFovDegrees = std::min(scaled.fovDegrees, cutoff);
        return scaled;
    }

    if (lens.distortion.empty())
        scaled.distortion = cv::Mat::zeros(4, 1, CV_64F);
    // Without a calibrated size the matrix is taken as already in this image's pixels: it stays
    // unscaled, and its principal point becomes the circle centre.
    if (lens.imageSize.width() < 1 || lens.imageSize.height() < 1) {
        scaled.imageSize = size;
        scaled.circleCenter = cv::Point2d(lens.cameraMatrix.at<double>(0, 2), lens.cameraMatrix.at<double>(1, 2));
        scaled.circleRadius = inscribedRadius(scaled.circleCenter, size);
    } else {
        // Separate factors allow for a changed aspect ratio; the circle has one radius, so it
        // takes their mean.
        const double sx = double(width) / lens.imageSize.width();
        const double sy = double(height) / lens.imageSize.height();
        scaled.imageSize = size;
        scaled.circleCenter = cv::Point2d(sx * lens.circleCenter.x, sy * lens.circleCenter.y);
        scaled.circleRadius = lens.circleRadius * 0.5 * (sx + sy);
        // Cloned to keep the caller's calibration intact. row() returns views into the clone, so
        // scaling them changes the matrix: at half size fx 1100 becomes 550 and cx 2000 becomes
        // 1000, while the third row stays.
        cv::Mat matrix = lens.cameraMatrix.clone();
        cv::Mat firstRow = matrix.row(0);
        cv::Mat secondRow = matrix.row(1);
        firstRow *= sx;
        secondRow *= sy;
        scaled.cameraMatrix = matrix;
    }
    // Resizing does not change angles, so a known field of view is kept as it is.
    scaled.fovDegrees = isPositiveFinite(lens.fovDegrees)
        ? lens.fovDegrees
        : FisheyeProfileParts::fovDegreesForCircle(scaled.cameraMatrix, scaled.distortion, scaled.circleCenter,
                                                    scaled.circleRadius);
    scaled.cutoffFovDegrees = isPositiveFinite(lens.cutoffFovDegrees)
        ? std::min(scaled.fovDegrees, lens.cutoffFovDegrees)
        : scaled.fovDegrees;
    return scaled;
}

bool FisheyeProfile::matchesMakeAndModel(const QString &cameraMake, const QString &cameraModel) const
{
    const QString profileMake = make.trimmed();
    const QString trimmedCameraMake = cameraMake.trimmed();
    const QString profileModel = model.trimmed();
    // A profile without make or model matches no camera, not even one whose tags are empty.
    if (profileMake.isEmpty() || profileModel.isEmpty())
        return false;
    // These cameras write their make followed by further words.
    const bool makeMatches = equalsIgnoringCase(profileMake, QStringLiteral("Yingling"))
        ? trimmedCameraMake.startsWith(profileMake, Qt::CaseInsensitive)
        : equalsIgnoringCase(trimmedCameraMake, profileMake);
    return makeMatches && equalsIgnoringCase(cameraModel.trimmed(), profileModel);
}

bool FisheyeProfile::isSupportedCamera(const QString &make, const QString &model)
{
    if (make.trimmed().isEmpty() || model.trimmed().isEmpty())
        return false;
    // Parses the profile set on each call, so callers with many images should keep the answer.
    const QList<FisheyeProfile> profiles = loadProfiles();
    return std::any_of(profiles.begin(), profiles.end(),
                       [&](const FisheyeProfile &profile) { return profile.matchesMakeAndModel(make, model); });
}

QString FisheyeProfile::lensRoleForPath(const QString &path)
{
    // Drops only the last extension, so "scene.v2_UP.dng" still ends in the suffix.
    const QString baseName = QFileInfo(path).completeBaseName();
    if (baseName.endsWith(upSuffix, Qt::CaseInsensitive))
        return QStringLiteral("up");
    if (baseName.endsWith(downSuffix, Qt::CaseInsensitive))
        return QStringLiteral("down");
    return QString();
}

// "flight_UP.jpg" and "flight_DOWN.jpg" both give "flight". The folder is not part of the key, so
// files from different folders can share one; a name without a suffix gives an empty key, which
// must not be used for pairing.
QString FisheyeProfile::pairKeyForPath(const QString &path)
{
    const QString baseName = QFileInfo(path).completeBaseName();
    if (baseName.endsWith(upSuffix, Qt::CaseInsensitive))
        return baseName.chopped(upSuffix.size());
    if (baseName.endsWith(downSuffix, Qt::CaseInsensitive))
        return baseName.chopped(downSuffix.size());
    return QString();
}
