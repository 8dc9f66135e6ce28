/*
 * Replaces the general lens values of a dual-fisheye profile with the calibration text embedded in
 * the image file. Insta360Calibration::initialize looks up the model, checks the packed geometry,
 * gathers the offset strings and tries them until one is accepted. Version 1 strings give circles,
 * centres and angles directly. Version 3 and 6 strings describe a unified camera model, which is
 * refitted as an equidistant polynomial and refused when the error is too large. Work happens on a
 * copy of the profile, so a refused string leaves the caller's profile as it was.
 */
#include "insta360calibration.h"

#include "insta360trailer.h"

#include <QFile>

#include <array>
#include <cmath>

namespace {

// Written to detail before any check runs, so it is what the caller reads when no string parses at
// all.
const QString noCalibration = QStringLiteral("no supported embedded calibration");
const QString unreadableGeometry = QStringLiteral("unreadable or unsupported DNG geometry");
const QString sizeMismatch = QStringLiteral("embedded image dimensions do not match decoded DNG");
// Covers each refusal in applyCalibration: a size that disagrees with the calibration, a failed
// fit, and a fit outside the accepted limits.
const QString inaccurateFit =
    QStringLiteral("embedded calibration has unsupported crop or inaccurate fisheye approximation");

// The fit reaches past 90 degrees because each lens sees more than a hemisphere, and the overlap
// between both lenses has to be modelled too.
constexpr double maxFitAngle = 1.7453292519943295; // 100 degrees in radians
constexpr int fitSamples = 512;
constexpr int gridRadii = 128;
constexpr int gridAngles = 64;
constexpr double degreesToRadians = CV_PI / 180.0;
// Side in pixels of one square lens image in the strings of the X3 family. The decoded image may
// have another size, which applyCalibration scales for.
constexpr int x3CalibratedWidth = 5952;

// Chooses the string format, the stacking direction and the axis conventions. The calibration code
// can't do this alone, since 71 is shared by an X3 entry and an Other entry.
enum class ModelFamily { Version1, X3, A1, Other };

struct CameraModel
{
    const char *model;
    int code;
    ModelFamily family;
};

// the calibration code each model writes as the last value of a lens block
constexpr std::array<CameraModel, 7> cameraModels{{
    {"Insta360 ONE X2", 41, ModelFamily::Version1},
    {"Insta360 OneRS", 62, ModelFamily::Version1},
    {"Insta360 X3", 71, ModelFamily::X3},
    {"Insta360 X4", 71, ModelFamily::Other},
    {"Insta360 X5", 113, ModelFamily::Other},
    {"Insta360 X6", 193, ModelFamily::Other},
    {"Antigravity A1", 155, ModelFamily::A1},
}};

// The match is exact and case-sensitive. The returned pointer leads into a constant table, so it
// stays valid; null means the model has no embedded calibration that can be used here.
const CameraModel *findModel(const QString &model)
{
    for (const CameraModel &entry : cameraModels) {
        if (model == QLatin1String(entry.model))
            return &entry;
    }
    return nullptr;
}

// One lens as the string gives it, in pixels of the calibrated image. Version 1 fills radius,
// centre and angles only; versions 3 and 6 leave radius at zero and fill the rest.
struct EmbeddedLens
{
    int version = 0;
    int code = 0;
    double xi = 0.0;
    double fx = 0.0;
    double fy = 0.0;
    double cx = 0.0;
    double cy = 0.0;
    double radius = 0.0;
    cv::Vec3d translation;
    cv::Vec3d angles;
    // Width of the image holding both lenses side by side, so one lens takes width / 2. Strings
    // with a vertical layout are converted to this form first.
    int width = 0;
    int height = 0;
    // Version 3 fills the first 5 entries and version 6 all 13. Their meaning depends on the
    // version: entries 3 and 4 are tangential in version 3 but radial in version 6.
    std::array<double, 13> coeffs{};
};

struct EmbeddedCalibration
{
    int version = 0;
    std::array<EmbeddedLens, 2> lenses;
};

// Both rotations count only when usable is true; one lens with implausible angles makes the pair
// unusable.
struct LensRotations
{
    std::array<cv::Matx33d, 2> rotations;
    bool usable = false;
};

bool equalsIgnoringCase(const QString &a, const char *b)
{
    return a.compare(QLatin1String(b), Qt::CaseInsensitive) == 0;
}

// Refuses text that parses as a number but is not finite, so the range checks further on need not
// deal with NaN.
std::optional<double> finiteNumber(const QByteArray &text)
{
    bool ok = false;
    const double value = text.toDouble(&ok);
    if (!ok || !std::isfinite(value))
        return std::nullopt;
    return value;
}

bool isIntegral(double value)
{
    return std::floor(value) == value;
}

// Splits a string at its underscores. With firstWordOnly, text after the first space is dropped;
// without it such text stays in the last field, where the number parsing then fails and the string
// is refused.
QList<QByteArray> offsetFields(const QByteArray &text, bool firstWordOnly)
{
    QByteArray trimmed = text.trimmed();
    if (firstWordOnly) {
        const qsizetype space = trimmed.indexOf(' ');
        if (space >= 0)
            trimmed.truncate(space);
    }
    return trimmed.split('_');
}

/// One lens block of a version 3 or 6 string; values are the block's n numbers.
bool parseLensBlock(const std::vector<double> &values, int version, int code, EmbeddedLens &lens)
{
    const std::size_t n = values.size();
    lens.version = version;
    lens.code = code;
    lens.xi = values[0];
    lens.fx = values[1];
    lens.fy = values[2];
    lens.cx = values[3];
    lens.cy = values[4];
    lens.angles = cv::Vec3d(values[5], values[6], values[7]);
    lens.translation = cv::Vec3d(values[8], values[9], values[10]);
    // Everything between the 11 leading numbers and the 3 closing ones is a coefficient. With n =
    // 19 the loop covers indices 11 to 15, with n = 27 indices 11 to 23, which just fills the 13
    // entries of coeffs.
    for (std::size_t i = 11; i + 3 < n; ++i) {
        if (std::abs(values[i]) > 1000)
            return false;
        lens.coeffs[i - 11] = values[i];
    }
    const double width = values[n - 3];
    const double height = values[n - 2];
    if (lens.xi < 0.1 || lens.xi > 10 || lens.fx < 10 || lens.fx > 100000 || lens.fy < 10 || lens.fy > 100000)
        return false;
    // The range tests stand before the cast to int, so the cast can't overflow. The width must be
    // even because it is later halved to get one lens, and the block must end with the code of the
    // model.
    if (!isIntegral(width) || !isIntegral(height) || width < 2 || width > 100000 || height < 1 || height > 100000
        || int(width) % 2 != 0 || values[n - 1] != code)
        return false;
    lens.width = int(width);
    lens.height = int(height);
    return true;
}

// Left and top are inclusive, right and bottom exclusive, so a centre on the dividing line belongs
// to one half only.
bool hasCentreInside(const EmbeddedLens &lens, double left, double right, double top, double bottom)
{
    return lens.cx >= left && lens.cx < right && lens.cy >= top && lens.cy < bottom;
}

/// The X3 writes a vertical image; its second lens moves to the side-by-side frame.
bool moveX3ToSideBySide(EmbeddedCalibration &calibration)
{
    EmbeddedLens &top = calibration.lenses[0];
    EmbeddedLens &bottom = calibration.lenses[1];
    const double side = x3CalibratedWidth;
    for (const EmbeddedLens &lens : calibration.lenses) {
        if (lens.width != x3CalibratedWidth || lens.height != 2 * x3CalibratedWidth)
            return false;
    }
    // Checked before anything moves: the first centre must lie in the upper square and the second
    // in the lower one.
    if (!hasCentreInside(top, 0, side, 0, side) || !hasCentreInside(bottom, 0, side, side, 2 * side))
        return false;
    // A second centre at (2976, 8928) becomes (8928, 2976), and the image size turns from 5952 x
    // 11904 into 11904 x 5952. After this the rest of the code can treat the string like a
    // horizontal one.
    bottom.cx += side;
    bottom.cy -= side;
    for (EmbeddedLens &lens : calibration.lenses) {
        lens.width = 2 * x3CalibratedWidth;
        lens.height = x3CalibratedWidth;
    }
    return true;
}

/// A version 3 or 6 offset string.
bool parseOffsetString(const QByteArray &text, int code, EmbeddedCalibration &out, bool isX3)
{
    // Clears values left from an earlier string, since a refusal may return with out half filled.
    out = EmbeddedCalibration();
    const QList<QByteArray> fields = offsetFields(text, code == 155 || isX3);
    // A leading "2", two lens blocks and a closing tag: 1 + 2 * 19 + 1 = 40 fields for version 3
    // and 1 + 2 * 27 + 1 = 56 for version 6.
    if (fields.size() != 40 && fields.size() != 56)
        return false;
    bool ok = false;
    const uint tag = fields.last().toUInt(&ok, 10);
    // The tag holds the version in its upper 16 bits and a fixed marker in the lower ones. For
    // example 197632 = 3 * 65536 + 1024 is version 3 with the marker expected outside the X3
    // family.
    const int version = int(tag >> 16);
    if (!ok || fields.first() != "2" || (tag & 0xFFFF) != (isX3 ? 2816u : 1024u))
        return false;
    if (!((version == 3 && fields.size() == 40) || (version == 6 && fields.size() == 56)))
        return false;
    const int n = version == 3 ? 19 : 27;
    out.version = version;
    for (int block = 0; block < 2; ++block) {
        std::vector<double> values;
        for (int i = 0; i < n; ++i) {
            // Field 0 is the leading "2", so blocks start at 1. In version 3 the second block
            // starts at field 1 + 19 = 20.
            const std::optional<double> value = finiteNumber(fields[1 + block * n + i]);
            if (!value)
                return false;
            values.push_back(*value);
        }
        if (!parseLensBlock(values, version, code, out.lenses[block]))
            return false;
    }
    const EmbeddedLens &first = out.lenses[0];
    const EmbeddedLens &second = out.lenses[1];
    if (first.width != second.width || first.height != second.height)
        return false;
    if (isX3)
        return moveX3ToSideBySide(out);
    // Each centre has to fall in its own half. This also catches strings whose blocks come in the
    // opposite order. The width is known to be even, so the division is exact.
    const double half = first.width / 2;
    return hasCentreInside(first, 0, half, 0, first.height)
        && hasCentreInside(second, half, first.width, 0, second.height);
}

// Positive angles turn y towards z; rotationY turns z towards x and rotationZ turns x towards y.
// The signs used in embeddedLensRotations rely on this.
cv::Matx33d rotationX(double radians)
{
    const double c = std::cos(radians), s = std::sin(radians);
    return cv::Matx33d(1, 0, 0, 0, c, -s, 0, s, c);
}

cv::Matx33d rotationY(double radians)
{
    const double c = std::cos(radians), s = std::sin(radians);
    return cv::Matx33d(c, 0, s, 0, 1, 0, -s, 0, c);
}

cv::Matx33d rotationZ(double radians)
{
    const double c = std::cos(radians), s = std::sin(radians);
    return cv::Matx33d(c, -s, 0, s, c, 0, 0, 0, 1);
}

/// How each lens of a model faces in the rig when its angles read the nominal values.
std::optional<std::array<cv::Matx33d, 2>> nominalRotations(int code)
{
    // Within each pair the third rows are opposite unit vectors, such as (0, 1, 0) and (0, -1, 0)
    // for code 155. All matrices are proper rotations with determinant 1, which a new entry must
    // keep.
    switch (code) {
    case 71:
    case 113:
    case 193:
        return std::array<cv::Matx33d, 2>{cv::Matx33d(0, 0, 1, 0, 1, 0, -1, 0, 0),
                                          cv::Matx33d(0, 0, -1, 0, 1, 0, 1, 0, 0)};
    case 155:
        return std::array<cv::Matx33d, 2>{cv::Matx33d(-1, 0, 0, 0, 0, 1, 0, 1, 0),
                                          cv::Matx33d(1, 0, 0, 0, 0, 1, 0, -1, 0)};
    case 62:
        return std::array<cv::Matx33d, 2>{cv::Matx33d(0, 0, -1, 0, -1, 0, -1, 0, 0),
                                          cv::Matx33d(0, 0, 1, 0, -1, 0, 1, 0, 0)};
    case 41:
        return std::array<cv::Matx33d, 2>{cv::Matx33d(0, 1, 0, 0, 0, -1, -1, 0, 0),
                                          cv::Matx33d(0, -1, 0, 0, 0, -1, 1, 0, 0)};
    default:
        return std::nullopt;
    }
}

// Treats the embedded angles as small deviations from nominal values and applies them on top of
// the nominal rotation. An unknown code or a deviation above 5 degrees gives an unusable result,
// after which applyCalibration keeps the profile's rotations and initializeFromV1 skips the
// string.
LensRotations embeddedLensRotations(const EmbeddedCalibration &calibration)
{
    LensRotations result;
    const int code = calibration.lenses[0].code;
    const std::optional<std::array<cv::Matx33d, 2>> nominal = nominalRotations(code);
    if (!nominal)
        return result;
    for (int block = 0; block < 2; ++block) {
        const cv::Vec3d &angles = calibration.lenses[block].angles;
        double nominalB = 0.0;
        double nominalC = 90.0;
        if (code == 155) {
            nominalB = 90.0;
            nominalC = -90.0;
        } else if (calibration.version == 1) {
            nominalC = block == 0 ? 180.0 : 0.0;
        }
        const double a = angles[0];
        const double b = angles[1] - nominalB;
        // Version 1 angles may wrap around: for a nominal 0 a reading of 359 becomes -1 and passes
        // the 5 degree limit. Without the remainder it would be refused.
        const double c = calibration.version == 1 ? std::remainder(angles[2] - nominalC, 360.0) : angles[2] - nominalC;
        // Returns a fresh object so that a rotation already stored for the first lens does not
        // leave the function.
        if (std::abs(a) > 5 || std::abs(b) > 5 || std::abs(c) > 5)
            return LensRotations();
        const double ra = a * degreesToRadians, rb = b * degreesToRadians, rc = c * degreesToRadians;
        // The small correction multiplies from the left and so acts in the lens's own axes after
        // the nominal turn. For code 155 the first and third angles swap their axes, and the sign
        // of the first changes.
        result.rotations[block] = code == 155 ? rotationY(rb) * rotationZ(-ra) * rotationX(-rc) * (*nominal)[block]
                                              : rotationY(rb) * rotationX(ra) * rotationZ(-rc) * (*nominal)[block];
    }
    result.usable = true;
    return result;
}

/// The equidistant model fitted to one lens of the unified model, with its error.
struct LensFit
{
    // Has no pixel unit: multiplied by the embedded fx or fy it gives the focal length of the
    // equidistant model in pixels.
    double f0 = 0.0;
    std::array<double, 4> k{};
    // Average tangential shift over the grid, in normalised units. The equidistant model has no
    // tangential terms, so this part is carried by the principal point instead.
    cv::Point2d meanDisplacement;
    double rms = 0.0;
    double max = 0.0;
};

// Radius on the normalised image plane of a ray theta away from the optical axis; theta = 90
// degrees and xi = 1 give 1. The denominator must be positive, which fitRadialModel checks before
// other code walks the same angles.
double unifiedRadius(double theta, double xi)
{
    return std::sin(theta) / (std::cos(theta) + xi);
}

// u is the squared radius. Entries 3 and 4 may be added for version 6 only, because in version 3
// they are the tangential pair.
double radialFactor(const EmbeddedLens &lens, double u)
{
    const auto &c = lens.coeffs;
    double factor = 1 + c[0] * u + c[1] * u * u + c[2] * u * u * u;
    if (lens.version == 6)
        factor += c[3] * std::pow(u, 4) + c[4] * std::pow(u, 5);
    return factor;
}

// Shift of a normalised point by the terms that are not purely radial. Version 3 has two
// constants; version 6 lets them vary with the squared radius u and adds further terms in u and u
// * u. At the centre the shift is zero.
cv::Point2d tangentialDisplacement(const EmbeddedLens &lens, double x, double y)
{
    const auto &c = lens.coeffs;
    const double u = x * x + y * y;
    if (lens.version == 3)
        return cv::Point2d(2 * c[3] * x * y + c[4] * (u + 2 * x * x), c[3] * (u + 2 * y * y) + 2 * c[4] * x * y);
    const double a = c[5] + c[7] * u;
    const double b = c[6] + c[8] * u;
    return cv::Point2d(a * (u + 2 * x * x) + 2 * x * y * b + c[9] * u + c[11] * u * u,
                       b * (u + 2 * y * y) + 2 * x * y * a + c[10] * u + c[12] * u * u);
}

/// Least-squares odd polynomial in theta through the radii of the unified model up to 100 degrees.
bool fitRadialModel(const EmbeddedLens &lens, LensFit &fit)
{
    cv::Mat rows(fitSamples + 1, 5, CV_64F);
    cv::Mat radii(fitSamples + 1, 1, CV_64F);
    double previous = -1.0;
    for (int i = 0; i <= fitSamples; ++i) {
        // Angles are scaled to 0..1 before taking powers, which keeps the columns up to the ninth
        // power at a similar size and the solution accurate.
        const double x = double(i) / fitSamples;
        const double theta = x * maxFitAngle;
        // The cosine falls to about -0.174 at 100 degrees, so a lens with xi = 0.15 passes the
        // parser but is refused here.
        if (std::cos(theta) + lens.xi <= 0)
            return false;
        const double r = unifiedRadius(theta, lens.xi);
        const double rho = r * radialFactor(lens, r * r);
        // The radius must grow strictly with the angle, otherwise one image point would belong to
        // two rays. Starting previous at -1 lets the first radius, 0, through.
        if (!std::isfinite(rho) || rho <= previous)
            return false;
        previous = rho;
        for (int power = 0; power < 5; ++power)
            rows.at<double>(i, power) = std::pow(x, 2 * power + 1);
        radii.at<double>(i) = rho;
    }
    cv::Mat solution;
    if (!cv::solve(rows, radii, solution, cv::DECOMP_SVD))
        return false;
    const double s0 = solution.at<double>(0);
    // Undoes the scaling of x. The linear term s0 * x equals s0 / maxFitAngle * theta, and each k
    // is divided by s0 and by the matching even power of maxFitAngle, so that the curve reads f0 *
    // theta * (1 + k0 * theta^2 + ...).
    fit.f0 = s0 / maxFitAngle;
    // Written as a negated comparison so that NaN is refused as well.
    if (!(fit.f0 > 0) || !std::isfinite(fit.f0))
        return false;
    for (int i = 0; i < 4; ++i)
        fit.k[i] = solution.at<double>(i + 1) / (s0 * std::pow(maxFitAngle, 2 * (i + 1)));
    // A solution with large first terms is refused even if it follows the samples.
    return std::abs(fit.k[0]) <= 0.12 && std::abs(fit.k[1]) <= 0.05;
}

// Calls visit for 129 angles from 0 to 100 degrees in 64 directions each, 8256 calls in all. The
// centre is visited 64 times. measureFit computes its averages from the same count, so both must
// change together.
template <typename Visit>
void forEachGridRay(const EmbeddedLens &lens, Visit &&visit)
{
    for (int j = 0; j <= gridRadii; ++j) {
        const double theta = double(j) / gridRadii * maxFitAngle;
        const double r = unifiedRadius(theta, lens.xi);
        for (int k = 0; k < gridAngles; ++k) {
            const double phi = k * 2.0 * CV_PI / gridAngles;
            const double x = r * std::cos(phi);
            const double y = r * std::sin(phi);
            visit(j, theta, r, phi, tangentialDisplacement(lens, x, y));
        }
    }
}

/// Error of the fitted model against the unified model over a polar grid of rays, in pixels.
bool measureFit(const EmbeddedLens &lens, const cv::Point2d &focal, LensFit &fit)
{
    const double rays = double((gridRadii + 1) * gridAngles);
    cv::Point2d sum;
    // A first pass over the grid finds the mean shift; the second needs it finished, because the
    // error is measured with that shift already taken out.
    forEachGridRay(lens, [&](int, double, double, double, const cv::Point2d &d) { sum += d; });
    fit.meanDisplacement = sum / rays;
    const cv::Point2d &g = fit.meanDisplacement;
    double squares = 0.0;
    double largest = 0.0;
    bool finite = true;
    forEachGridRay(lens, [&](int, double theta, double r, double phi, const cv::Point2d &d) {
        const double t2 = theta * theta;
        const auto &k = fit.k;
        // Derivative of the fitted curve divided by f0. Keeping it above 0.25 makes sure the
        // polynomial doesn't flatten or fold back within the fitted range.
        const double slope = 1 + 3 * k[0] * t2 + 5 * k[1] * t2 * t2 + 7 * k[2] * std::pow(t2, 3)
            + 9 * k[3] * std::pow(t2, 4);
        const double fitted =
            fit.f0 * theta * (1 + k[0] * t2 + k[1] * t2 * t2 + k[2] * std::pow(t2, 3) + k[3] * std::pow(t2, 4));
        const double rho = r * radialFactor(lens, r * r);
        // Compares both models along x and y in pixels. The mean shift g counts as part of the
        // fitted model since applyCalibration adds it to the principal point.
        const double error = std::hypot(((fitted - rho) * std::cos(phi) + g.x - d.x) * focal.x,
                                        ((fitted - rho) * std::sin(phi) + g.y - d.y) * focal.y);
        if (!std::isfinite(slope) || slope <= 0.25 || !std::isfinite(error))
            finite = false;
        squares += error * error;
        largest = std::max(largest, error);
    });
    fit.rms = std::sqrt(squares / rays);
    fit.max = largest;
    return finite;
}

// What stays the same for all strings of one file. It holds references, so it must not outlive the
// locals of Insta360Calibration::initialize.
struct CalibrationAttempt
{
    const int lensSize;
    const TrailerInfo &info;
    const CameraModel &model;
};

// The first block of a string belongs to the left or top lens. Any other region name falls to
// block 1.
int blockOf(const FisheyeProfile::Lens &lens)
{
    return lens.sourceRegion == QLatin1String("left") || lens.sourceRegion == QLatin1String("top") ? 0 : 1;
}

/// Steps 7 to 12 for one parsed string: the calibrated copy, or nothing with detail set.
std::optional<FisheyeProfile> applyCalibration(EmbeddedCalibration calibration, const FisheyeProfile &profile,
                                               const CalibrationAttempt &attempt, QString &detail)
{
    const int p = attempt.lensSize;
    if (attempt.model.family == ModelFamily::X3) {
        // The focal length is halved at lens size 2976 and kept at 5984, while the centre follows
        // the width: 2976 / 5952 = 0.5 and 5984 / 5952, about 1.005. The calibration was passed by
        // value, so the parsed one stays unscaled.
        const double focalScale = p == 2976 ? 0.5 : 1.0;
        const double centreScale = double(p) / x3CalibratedWidth;
        for (EmbeddedLens &lens : calibration.lenses) {
            lens.fx *= focalScale;
            lens.fy *= focalScale;
            lens.cx *= centreScale;
            lens.cy *= centreScale;
            lens.width = 2 * p;
            lens.height = p;
        }
    }

    FisheyeProfile copy = profile;
    const bool isA1 = attempt.model.family == ModelFamily::A1;
    std::optional<std::array<cv::Vec3d, 2>> positions;
    LensRotations rotations;
    // Positions and rotations are expressed in the frame of one rig layout per family. With
    // another layout both are left out and the profile's own values stay.
    if (equalsIgnoringCase(copy.rigLayout, isA1 ? "vertical_up_down" : "horizontal_left_right")) {
        const cv::Vec3d d = calibration.lenses[1].translation - calibration.lenses[0].translation;
        // the calibration's axes in the rig's frame
        const cv::Vec3d v = isA1 ? cv::Vec3d(-d[0], d[2], d[1]) : cv::Vec3d(-d[2], d[1], d[0]);
        const double length = cv::norm(v);
        // Accepts distances from 1 mm to 100 mm. The two centres are placed symmetrically around
        // the origin, so only their difference comes from the string.
        if (std::isfinite(length) && length >= 0.001 && length <= 0.1)
            positions = std::array<cv::Vec3d, 2>{-v / 2, v / 2};
        rotations = embeddedLensRotations(calibration);
    }

    // Indexed by block, not by the order of the profile's lenses, so the detail text reports the
    // first block first.
    std::array<LensFit, 2> fits;
    for (FisheyeProfile::Lens &lens : copy.lenses) {
        const int block = blockOf(lens);
        const EmbeddedLens &embedded = calibration.lenses[block];
        lens = copy.scaledLensForImage(lens, QSize(p, p));
        const QSize calibrated(embedded.width / 2, embedded.height);
        QSize target = calibrated;
        QSize stored = calibrated;
        // Without a stored size there is nothing to scale from, so the decoded lens must have
        // exactly the calibrated size.
        if (attempt.info.storedWidth <= 0 || attempt.info.storedHeight <= 0) {
            if (lens.imageSize != calibrated) {
                detail = inaccurateFit;
                return std::nullopt;
            }
        } else {
            stored = QSize(attempt.info.storedWidth, attempt.info.storedHeight);
            // A horizontal stack may also be decoded at half the stored size in both directions;
            // everything is then scaled to that smaller image.
            const bool halfOfStored = copy.isHorizontalStack()
                && lens.imageSize == stored / 2;
            if (attempt.info.windowWidth != calibrated.width() || attempt.info.windowHeight != calibrated.height()
                || attempt.info.cropped || (lens.imageSize != stored && !halfOfStored)) {
                detail = inaccurateFit;
                return std::nullopt;
            }
            target = lens.imageSize;
        }
        // Focal length scales from the stored size, the centre from the calibrated one. With a
        // calibrated width of 5952 and a stored and decoded width of 5984, fx stays the same while
        // a centre at 2976 moves to 2992.
        const cv::Point2d focal(embedded.fx * target.width() / stored.width(),
                                embedded.fy * target.height() / stored.height());
        // The second block counts its centre from the left edge of the double-width image; taking
        // off half the width makes it relative to its own lens.
        const double blockCx = embedded.cx - (block == 1 ? embedded.width / 2 : 0);
        const cv::Point2d centre(blockCx * target.width() / calibrated.width(),
                                 embedded.cy * target.height() / calibrated.height());

        LensFit &fit = fits[block];
        // The order matters: measureFit evaluates the f0 and k that fitRadialModel has just
        // stored.
        if (!fitRadialModel(embedded, fit) || !measureFit(embedded, focal, fit)) {
            detail = inaccurateFit;
            return std::nullopt;
        }
        const double width = lens.imageSize.width();
        const double height = lens.imageSize.height();
        const double shortSide = std::min(width, height);
        const cv::Point2d principal(focal.x * fit.meanDisplacement.x + centre.x,
                                    focal.y * fit.meanDisplacement.y + centre.y);
        const double fx = focal.x * fit.f0;
        const double fy = focal.y * fit.f0;
        const auto withinFocalRange = [&](double f) { return f >= 0.1 * shortSide && f <= 0.8 * shortSide; };
        // All limits are relative to the shorter side. For a 3000 pixel lens they allow an RMS of
        // 4.5 and a maximum error of 15 pixels, focal lengths from 300 to 2400, and a principal
        // point up to 90 pixels from the middle along each axis.
        if (fit.rms > 0.0015 * shortSide || fit.max > 0.005 * shortSide || !withinFocalRange(fx)
            || !withinFocalRange(fy) || std::abs(principal.x - width / 2) > 0.03 * shortSide
            || std::abs(principal.y - height / 2) > 0.03 * shortSide) {
            detail = inaccurateFit;
            return std::nullopt;
        }
        lens.cameraMatrix = (cv::Mat_<double>(3, 3) << fx, 0, principal.x, 0, fy, principal.y, 0, 0, 1);
        lens.distortion = (cv::Mat_<double>(4, 1) << fit.k[0], fit.k[1], fit.k[2], fit.k[3]);
        lens.circleCenter = principal;
        // The circle may shrink but not grow, and it is cut so that it stays inside the lens image
        // around its new centre.
        lens.circleRadius = std::min({lens.circleRadius, principal.x, principal.y, width - principal.x,
                                      height - principal.y});
        if (positions)
            lens.opticalCenterPosition = (*positions)[block];
        // The flag copies the numbers, which is required because rotations is a local object.
        if (rotations.usable)
            lens.rotation = cv::Mat(rotations.rotations[block], true);
    }

    detail = QStringLiteral("embedded V%1; approximation RMS=[%2,%3]px max=[%4,%5]px")
                 .arg(calibration.version)
                 .arg(fits[0].rms, 0, 'f', 3)
                 .arg(fits[1].rms, 0, 'f', 3)
                 .arg(fits[0].max, 0, 'f', 3)
                 .arg(fits[1].max, 0, 'f', 3);
    const std::optional<double> separation = copy.lensSeparationMeters();
    if (positions && separation)
        detail += QStringLiteral("; optical centers=metadata, separation=%1mm").arg(*separation * 1000.0, 0, 'f', 3);
    else
        detail += QStringLiteral("; optical centers=profile (embedded positions unusable)");
    detail += rotations.usable ? QStringLiteral("; orientations=metadata") : QStringLiteral("; orientations=profile");
    return copy;
}

/// A version 1 string (ONE X2, OneRS): radii, centres and angles of both lenses.
std::optional<EmbeddedCalibration> parseVersion1(const QByteArray &text, int code, int side)
{
    // Sixteen fields: a leading "2", six numbers for each lens, the two image dimensions and the
    // tag.
    const QList<QByteArray> fields = offsetFields(text, true);
    if (fields.size() != 16 || fields.first() != "2")
        return std::nullopt;
    bool ok = false;
    // The tag is 3072 plus the model's code, for example 3113 for code 41.
    if (fields.last().toUInt(&ok, 10) != uint(3072 + code) || !ok)
        return std::nullopt;
    std::array<double, 14> f{};
    for (int i = 0; i < 14; ++i) {
        const std::optional<double> value = finiteNumber(fields[1 + i]);
        if (!value)
            return std::nullopt;
        f[i] = *value;
    }
    // The string must be written for the full vertical stack, such as 3040 x 6080. No scaling is
    // done for this version.
    if (f[12] != side || f[13] != 2.0 * side)
        return std::nullopt;
    EmbeddedCalibration calibration;
    calibration.version = 1;
    for (int block = 0; block < 2; ++block) {
        EmbeddedLens &lens = calibration.lenses[block];
        const int base = block * 6;
        lens.version = 1;
        lens.code = code;
        lens.radius = f[base];
        lens.cx = f[base + 1];
        lens.cy = f[base + 2];
        lens.angles = cv::Vec3d(f[base + 3], f[base + 4], f[base + 5]);
        // The second lens counts its centre from the top of the whole stack, so one side is taken
        // off before it is compared with the middle.
        const double centreY = lens.cy - block * side;
        // With side 3040 the radius must lie between 1368 and 1672 and the centre within 91.2
        // pixels of the middle.
        if (lens.radius < 0.45 * side || lens.radius > 0.55 * side
            || std::hypot(lens.cx - side / 2.0, centreY - side / 2.0) > 0.03 * side)
            return std::nullopt;
    }
    return calibration;
}

// Takes the first string that parses and has plausible angles. On false neither profile nor detail
// is touched, so the text set by the caller remains.
bool initializeFromV1(const QList<QByteArray> &offsetStrings, int code, FisheyeProfile &profile, QString &detail)
{
    const int side = code == 41 ? 3040 : 3264;
    for (const QByteArray &text : offsetStrings) {
        const std::optional<EmbeddedCalibration> calibration = parseVersion1(text, code, side);
        if (!calibration)
            continue;
        const LensRotations rotations = embeddedLensRotations(*calibration);
        if (!rotations.usable)
            continue;
        FisheyeProfile copy = profile;
        for (FisheyeProfile::Lens &lens : copy.lenses) {
            const int block = lens.sourceRegion == QLatin1String("top") ? 0 : 1;
            const EmbeddedLens &embedded = calibration->lenses[block];
            lens = copy.scaledLensForImage(lens, QSize(side, side));
            // Scales the profile's starting focal length to this image size and then by the
            // measured circle: a radius of 1596 at side 3040 gives 1596 / 1520 = 1.05 times the
            // value.
            const double focal = copy.initialF * side / copy.sourceMinDimension * (embedded.radius / (side / 2.0));
            const double cx = embedded.cx;
            const double cy = embedded.cy - block * side;
            lens.cameraMatrix = (cv::Mat_<double>(3, 3) << focal, 0, cx, 0, focal, cy, 0, 0, 1);
            // Each lens gets its own copy, as cv::Mat otherwise shares its data between the
            // lenses.
            lens.distortion = copy.initialDistortion.empty() ? cv::Mat() : copy.initialDistortion.clone();
            lens.rotation = cv::Mat(rotations.rotations[block], true);
            lens.circleCenter = cv::Point2d(cx, cy);
            lens.circleRadius = std::min({embedded.radius, cx, cy, side - cx, side - cy});
        }
        profile = copy;
        detail = QStringLiteral("embedded V1; centers, circle scale and orientations=metadata; "
                                "radial distortion=profile; optical centers=unknown");
        return true;
    }
    return false;
}

/// The packed-image geometry each model's calibration is defined for.
bool hasSupportedGeometry(const CameraModel &model, const FisheyeProfile &profile, const QSize &imageSize,
                          int lensSize)
{
    // A lens size of zero or less, which an empty image gives, is refused here before any file is
    // opened.
    if (profile.lenses.size() != 2 || !Insta360Calibration::isSupportedMake(profile.make) || lensSize <= 0)
        return false;
    switch (model.family) {
    case ModelFamily::Version1: {
        const QSize expected = model.code == 41 ? QSize(3040, 6080) : QSize(3264, 6528);
        return profile.isVerticalStack() && imageSize == expected
            && profile.rigLayout == QLatin1String("horizontal_left_right");
    }
    case ModelFamily::X3:
        return profile.isVerticalStack() && imageSize.height() == 2 * lensSize
            && (lensSize == 2976 || lensSize == 5984);
    case ModelFamily::A1:
    case ModelFamily::Other:
        return profile.isHorizontalStack() && imageSize.width() == 2 * lensSize;
    }
    return false;
}

} // namespace

bool Insta360Calibration::isSupportedMake(const QString &make)
{
    // One make has to match in full, the other only by its beginning, so longer forms of it are
    // accepted. Case and surrounding spaces don't matter.
    const QString trimmed = make.trimmed();
    return trimmed.compare(QLatin1String("Arashi Vision"), Qt::CaseInsensitive) == 0
        || trimmed.startsWith(QLatin1String("Yingling"), Qt::CaseInsensitive);
}

bool Insta360Calibration::initialize(const QString &path, const QSize &imageSize, FisheyeProfile &profile,
                                     QString &detail)
{
    detail = noCalibration;
    const CameraModel *model = findModel(profile.model);
    if (!model)
        return false;
    // These two families stack the lenses vertically, so the image width is the side of one lens;
    // for the others it is the height.
    const bool widthIsLensSize = model->family == ModelFamily::X3 || model->family == ModelFamily::Version1;
    const int lensSize = widthIsLensSize ? imageSize.width() : imageSize.height();
    if (!hasSupportedGeometry(*model, profile, imageSize, lensSize))
        return false;

    QFile file(path);
    TrailerInfo info;
    if (!file.open(QIODevice::ReadOnly) || !Insta360Trailer::scanTiffDirectories(file, imageSize, info.offsetStrings)) {
        detail = unreadableGeometry;
        return false;
    }
    // Version 1 models use only the strings found in the TIFF directories; the trailer is not read
    // for them.
    if (model->family == ModelFamily::Version1)
        return initializeFromV1(info.offsetStrings, model->code, profile, detail);

    // without a trailer only the maker-note strings remain
    Insta360Trailer::readTrailer(file, profile.model, info);
    // The comparison applies only when the trailer states a size. A mismatch would put each centre
    // in the wrong place, so the whole file is refused.
    if (info.imageWidth > 0 && info.imageHeight > 0 && QSize(info.imageWidth, info.imageHeight) != imageSize) {
        detail = sizeMismatch;
        return false;
    }
    const CalibrationAttempt attempt{lensSize, info, *model};
    // All version 6 strings are tried before any version 3 string, whatever their order in the
    // file.
    for (const int version : {6, 3}) {
        for (const QByteArray &text : info.offsetStrings) {
            EmbeddedCalibration calibration;
            if (!parseOffsetString(text, model->code, calibration, model->family == ModelFamily::X3)
                || calibration.version != version)
                continue;
            // A refusal moves on to the next string and leaves its reason in detail. If none
            // succeeds, the caller sees the reason of the last one tried.
            if (std::optional<FisheyeProfile> calibrated = applyCalibration(calibration, profile, attempt, detail)) {
                profile = *calibrated;
                return true;
            }
        }
    }
    return false;
}
