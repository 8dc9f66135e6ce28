#include "dngcolor.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr int maxWhiteIterations = 30;

// The white of ROMM RGB (D50). Adapting to it rather than to the DNG's D50 chromaticity
// (0.3457, 0.3585), which differs in the fourth decimal, makes the neutral exactly white.
const cv::Vec3d d50White(0.96422, 1.0, 0.82521);

// ROMM (ProPhoto) RGB, whose white is D50: ISO 22028-2.
const cv::Matx33d xyzToProPhoto(1.3459433, -0.2556075, -0.0511118,
                                -0.5445989, 1.5081673, 0.0205351,
                                0.0, 0.0, 1.2118128);

// Linear Bradford cone response (Lam 1985), as the DNG format recommends for adaptation.
const cv::Matx33d bradford(0.8951, 0.2664, -0.1614,
                           -0.7502, 1.7135, 0.0367,
                           0.0389, -0.0685, 1.0296);

std::optional<cv::Matx33d> matrixTag(const TiffDirectory &dir, quint16 tag)
{
    const std::vector<double> values = dir.realValues(tag);
    if (values.size() != 9)
        return std::nullopt;
    cv::Matx33d m;
    for (int i = 0; i < 9; ++i)
        m.val[i] = values[size_t(i)];
    return m;
}

template <int N>
std::optional<cv::Vec<double, N>> vectorTag(const TiffDirectory &dir, quint16 tag)
{
    const std::vector<double> values = dir.realValues(tag);
    if (values.size() != size_t(N))
        return std::nullopt;
    cv::Vec<double, N> v;
    for (int i = 0; i < N; ++i)
        v[i] = values[size_t(i)];
    return v;
}

bool isFinite(const cv::Matx33d &m)
{
    for (double v : m.val)
        if (!std::isfinite(v))
            return false;
    return true;
}

std::optional<cv::Matx33d> inverted(const cv::Matx33d &m)
{
    if (!isFinite(m) || std::abs(cv::determinant(m)) < 1e-12)
        return std::nullopt;
    return m.inv();
}

cv::Matx33d diagonal(const cv::Vec3d &v)
{
    return cv::Matx33d(v[0], 0, 0, 0, v[1], 0, 0, 0, v[2]);
}

/// Adapts XYZ under the given white to XYZ under D50 (linear Bradford).
std::optional<cv::Matx33d> adaptationToD50(const cv::Vec3d &white)
{
    const cv::Vec3d source = bradford * white;
    const cv::Vec3d target = bradford * d50White;
    if (source[0] <= 0 || source[1] <= 0 || source[2] <= 0)
        return std::nullopt;
    const cv::Vec3d ratio(target[0] / source[0], target[1] / source[1], target[2] / source[2]);
    return bradford.inv() * diagonal(ratio) * bradford;
}

/// Correlated colour temperature in kelvin of an EXIF light source code; 0 when unknown.
/// The daylight and standard illuminants are the CIE's; the others are their usual values.
double temperatureOfIlluminant(int code)
{
    switch (code) {
    case 1: case 4: case 9: return 5500.0;  // daylight, flash, fine weather
    case 2: case 14: return 4150.0;         // fluorescent, cool white fluorescent
    case 3: return 2850.0;                  // tungsten
    case 10: return 6500.0;                 // cloudy
    case 11: return 7500.0;                 // shade
    case 12: return 6430.0;                 // daylight fluorescent
    case 13: return 5000.0;                 // day white fluorescent
    case 15: return 3450.0;                 // white fluorescent
    case 16: return 2940.0;                 // warm white fluorescent
    case 17: return 2856.0;                 // standard light A
    case 18: return 4874.0;                 // standard light B
    case 19: return 6774.0;                 // standard light C
    case 20: return 5503.0;                 // D55
    case 21: return 6504.0;                 // D65
    case 22: return 7504.0;                 // D75
    case 23: return 5003.0;                 // D50
    case 24: return 3200.0;                 // ISO studio tungsten
    default: return 0.0;
    }
}

/// McCamy's cubic (Color Res. Appl. 17, 1992): within a few kelvin from 2000 K to 12500 K.
double temperatureOfWhite(const cv::Vec2d &xy)
{
    const double n = (xy[0] - 0.3320) / (0.1858 - xy[1]);
    return 449.0 * n * n * n + 3525.0 * n * n + 6823.3 * n + 5520.33;
}

cv::Vec3d xyzOf(const cv::Vec2d &xy)
{
    return cv::Vec3d(xy[0] / xy[1], 1.0, (1.0 - xy[0] - xy[1]) / xy[1]);
}

std::optional<cv::Vec2d> chromaticityOf(const cv::Vec3d &xyz)
{
    const double sum = xyz[0] + xyz[1] + xyz[2];
    if (!(sum > 0) || !(xyz[1] > 0))
        return std::nullopt;
    return cv::Vec2d(xyz[0] / sum, xyz[1] / sum);
}

/// The calibration matrices at one white.
struct BlendedCalibration
{
    cv::Matx33d colorMatrix;
    cv::Matx33d cameraCalibration;
    std::optional<cv::Matx33d> forwardMatrix;
};

/// The weight of the first calibration: linear in inverse temperature between the two
/// calibration illuminants, the nearer one outside them (DNG 1.2 and later).
double firstCalibrationWeight(const DngColorCalibration &c, const cv::Vec2d &white)
{
    const double t1 = temperatureOfIlluminant(c.illuminant1), t2 = temperatureOfIlluminant(c.illuminant2);
    const double t = temperatureOfWhite(white);
    if (!c.colorMatrix2 || t1 <= 0 || t2 <= 0 || t1 == t2 || !std::isfinite(t) || t <= 0)
        return 1.0;
    return std::clamp((1.0 / t - 1.0 / t2) / (1.0 / t1 - 1.0 / t2), 0.0, 1.0);
}

BlendedCalibration blendedAt(const DngColorCalibration &c, const cv::Vec2d &white)
{
    const double w = firstCalibrationWeight(c, white);
    if (w >= 1.0 || !c.colorMatrix2)
        return {c.colorMatrix, c.cameraCalibration, c.forwardMatrix};
    BlendedCalibration blended;
    blended.colorMatrix = w * c.colorMatrix + (1.0 - w) * *c.colorMatrix2;
    blended.cameraCalibration = w * c.cameraCalibration + (1.0 - w) * c.cameraCalibration2;
    if (c.forwardMatrix && c.forwardMatrix2)
        blended.forwardMatrix = w * *c.forwardMatrix + (1.0 - w) * *c.forwardMatrix2;
    return blended;
}

cv::Matx33d xyzToCameraOf(const DngColorCalibration &c, const BlendedCalibration &blended)
{
    return diagonal(c.analogBalance) * blended.cameraCalibration * blended.colorMatrix;
}

/// The white whose camera neutral is the given one; iterative, since the blend of the
/// calibrations depends on the white.
std::optional<cv::Vec2d> whiteOfNeutral(const DngColorCalibration &c, const cv::Vec3d &neutral)
{
    cv::Vec2d white = *chromaticityOf(d50White);
    for (int i = 0; i < maxWhiteIterations; ++i) {
        const std::optional<cv::Matx33d> cameraToXyz = inverted(xyzToCameraOf(c, blendedAt(c, white)));
        if (!cameraToXyz)
            return std::nullopt;
        const std::optional<cv::Vec2d> next = chromaticityOf(*cameraToXyz * neutral);
        if (!next)
            return std::nullopt;
        const bool settled = cv::norm(*next - white) < 1e-9;
        white = *next;
        if (settled || !c.colorMatrix2)
            break;
    }
    return white;
}

} // namespace

std::optional<DngColorCalibration> DngColorCalibration::fromDirectory(const TiffDirectory &dir)
{
    const std::optional<cv::Matx33d> colorMatrix = matrixTag(dir, TiffTag::ColorMatrix1);
    if (!colorMatrix)
        return std::nullopt;
    DngColorCalibration calibration;
    calibration.colorMatrix = *colorMatrix;
    calibration.forwardMatrix = matrixTag(dir, TiffTag::ForwardMatrix1);
    if (const auto calibrationMatrix = matrixTag(dir, TiffTag::CameraCalibration1))
        calibration.cameraCalibration = *calibrationMatrix;
    if (const auto balance = vectorTag<3>(dir, TiffTag::AnalogBalance))
        calibration.analogBalance = *balance;
    calibration.illuminant1 = int(dir.unsignedValue(TiffTag::CalibrationIlluminant1).value_or(0));
    calibration.colorMatrix2 = matrixTag(dir, TiffTag::ColorMatrix2);
    calibration.forwardMatrix2 = matrixTag(dir, TiffTag::ForwardMatrix2);
    if (const auto calibrationMatrix = matrixTag(dir, TiffTag::CameraCalibration2))
        calibration.cameraCalibration2 = *calibrationMatrix;
    calibration.illuminant2 = int(dir.unsignedValue(TiffTag::CalibrationIlluminant2).value_or(0));
    calibration.asShotNeutral = vectorTag<3>(dir, TiffTag::AsShotNeutral);
    calibration.asShotWhiteXY = vectorTag<2>(dir, TiffTag::AsShotWhiteXY);
    return calibration;
}

std::optional<cv::Matx33d> DngColorCalibration::cameraToLinearProPhoto() const
{
    // the white: from the neutral, given as xy, or D50
    std::optional<cv::Vec2d> white = chromaticityOf(d50White);
    cv::Vec3d whiteXyz = d50White;
    if (asShotNeutral) {
        white = whiteOfNeutral(*this, *asShotNeutral);
    } else if (asShotWhiteXY && (*asShotWhiteXY)[1] > 0) {
        white = *asShotWhiteXY;
        whiteXyz = xyzOf(*white);
    }
    if (!white)
        return std::nullopt;

    const BlendedCalibration blended = blendedAt(*this, *white);
    const cv::Matx33d balanceCalibration = diagonal(analogBalance) * blended.cameraCalibration;
    const cv::Matx33d xyzToCamera = balanceCalibration * blended.colorMatrix;
    const std::optional<cv::Matx33d> cameraToXyz = inverted(xyzToCamera);
    if (!cameraToXyz)
        return std::nullopt;
    const cv::Vec3d neutral = asShotNeutral ? *asShotNeutral : cv::Vec3d(xyzToCamera * whiteXyz);
    if (!(neutral[0] > 0 && neutral[1] > 0 && neutral[2] > 0))
        return std::nullopt;

    cv::Matx33d cameraToD50;
    if (blended.forwardMatrix) {
        const std::optional<cv::Matx33d> balanceInverse = inverted(balanceCalibration);
        if (!balanceInverse)
            return std::nullopt;
        const cv::Vec3d reference = *balanceInverse * neutral;
        if (!(reference[0] > 0 && reference[1] > 0 && reference[2] > 0))
            return std::nullopt;
        const cv::Vec3d scale(1.0 / reference[0], 1.0 / reference[1], 1.0 / reference[2]);
        cameraToD50 = *blended.forwardMatrix * diagonal(scale) * *balanceInverse;
    } else {
        const cv::Vec3d white = *cameraToXyz * neutral;
        if (!(white[1] > 0))
            return std::nullopt;
        // the neutral maps to D50 with Y = 1
        const std::optional<cv::Matx33d> adaptation = adaptationToD50(white / white[1]);
        if (!adaptation)
            return std::nullopt;
        cameraToD50 = (1.0 / white[1]) * (*adaptation * *cameraToXyz);
    }
    // the brightest unclipped neutral, whose largest channel reads 1, becomes ProPhoto white
    const double brightest = std::max({neutral[0], neutral[1], neutral[2]});
    const cv::Matx33d result = brightest * (xyzToProPhoto * cameraToD50);
    if (!isFinite(result))
        return std::nullopt;
    return result;
}
