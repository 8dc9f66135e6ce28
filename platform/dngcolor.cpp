#include "dngcolor.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr quint16 colorMatrix1Tag = 50721;
constexpr quint16 cameraCalibration1Tag = 50723;
constexpr quint16 analogBalanceTag = 50727;
constexpr quint16 asShotNeutralTag = 50728;
constexpr quint16 asShotWhiteXYTag = 50729;
constexpr quint16 forwardMatrix1Tag = 50964;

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

} // namespace

std::optional<DngColorCalibration> DngColorCalibration::fromDirectory(const TiffDirectory &dir)
{
    const std::optional<cv::Matx33d> colorMatrix = matrixTag(dir, colorMatrix1Tag);
    if (!colorMatrix)
        return std::nullopt;
    DngColorCalibration calibration;
    calibration.colorMatrix = *colorMatrix;
    calibration.forwardMatrix = matrixTag(dir, forwardMatrix1Tag);
    if (const auto calibrationMatrix = matrixTag(dir, cameraCalibration1Tag))
        calibration.cameraCalibration = *calibrationMatrix;
    if (const auto balance = vectorTag<3>(dir, analogBalanceTag))
        calibration.analogBalance = *balance;
    calibration.asShotNeutral = vectorTag<3>(dir, asShotNeutralTag);
    calibration.asShotWhiteXY = vectorTag<2>(dir, asShotWhiteXYTag);
    return calibration;
}

std::optional<cv::Matx33d> DngColorCalibration::cameraToLinearProPhoto() const
{
    const cv::Matx33d balanceCalibration = diagonal(analogBalance) * cameraCalibration;
    const cv::Matx33d xyzToCamera = balanceCalibration * colorMatrix;
    const std::optional<cv::Matx33d> cameraToXyz = inverted(xyzToCamera);
    if (!cameraToXyz)
        return std::nullopt;

    cv::Vec3d neutral = xyzToCamera * d50White;
    if (asShotNeutral)
        neutral = *asShotNeutral;
    else if (asShotWhiteXY && (*asShotWhiteXY)[1] > 0) {
        const cv::Vec2d xy = *asShotWhiteXY;
        neutral = xyzToCamera * cv::Vec3d(xy[0] / xy[1], 1.0, (1.0 - xy[0] - xy[1]) / xy[1]);
    }
    if (!(neutral[0] > 0 && neutral[1] > 0 && neutral[2] > 0))
        return std::nullopt;

    cv::Matx33d cameraToD50;
    if (forwardMatrix) {
        const std::optional<cv::Matx33d> balanceInverse = inverted(balanceCalibration);
        if (!balanceInverse)
            return std::nullopt;
        const cv::Vec3d reference = *balanceInverse * neutral;
        if (!(reference[0] > 0 && reference[1] > 0 && reference[2] > 0))
            return std::nullopt;
        const cv::Vec3d scale(1.0 / reference[0], 1.0 / reference[1], 1.0 / reference[2]);
        cameraToD50 = *forwardMatrix * diagonal(scale) * *balanceInverse;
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
