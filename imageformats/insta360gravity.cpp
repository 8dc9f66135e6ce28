/*
 * Finds which way is down at the moment of capture. gravityDown prefers an orientation stored in
 * the trailer; failing that, it decodes the inertial samples around the capture time and hands
 * them to estimateGravity. There the gyro is integrated to turn the accelerometer readings into
 * the sensor frame at capture, and a robust mean of them gives gravity. Samples must be in
 * increasing time order throughout, and unsuitable motion makes the estimate fail instead of
 * returning a poor direction.
 */
#include "insta360gravity.h"

#include "insta360calibration.h"
#include "insta360trailer.h"

#include <QFile>
#include <QtEndian>

#include <opencv2/calib3d.hpp>

#include <cmath>
#include <limits>

namespace Insta360Gravity {

namespace {

constexpr double degreesToRadians = CV_PI / 180.0;
// Timestamps count microseconds, so samples up to 0.4 s on either side of the capture are used.
constexpr quint64 captureWindow = 400000;
constexpr std::size_t maxSamples = 4096;
constexpr std::size_t minSamples = 50;
constexpr quint64 minSpan = 80000;
constexpr quint64 minSideSpan = 10000;
// A gap above 5 ms between neighbouring samples ends the integration, as the rotation in between
// would be unknown.
constexpr quint64 maxStep = 5000;
constexpr double maxGyro = 360.0;
constexpr double maxGyroRms = 90.0;
// Like robustDistance in units of g, the unit of the accelerometer values.
constexpr double maxSpread = 0.25;
constexpr double robustDistance = 0.05;

// Full weight up to 0.05 from the mean, then falling with distance: a sample 0.2 away counts 0.25.
// The lower bound of 1e-9 avoids a division by zero for a sample equal to the mean.
double weight(const cv::Vec3d &sample, const cv::Vec3d &mean)
{
    return std::min(1.0, robustDistance / std::max(cv::norm(sample - mean), 1e-9));
}

// Works for vectors of any non-zero length, and the arctangent stays accurate for the tiny angles
// compared here, where an arccosine would not.
double angleDegrees(const cv::Vec3d &a, const cv::Vec3d &b)
{
    return std::atan2(cv::norm(a.cross(b)), a.dot(b)) / degreesToRadians;
}

bool isFinite(const cv::Vec3d &v)
{
    return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

cv::Matx33d rotation(const cv::Vec3d &rotationVector)
{
    cv::Matx33d matrix;
    cv::Rodrigues(rotationVector, matrix);
    return matrix;
}

bool hasUsableTiming(const std::vector<ImuSample> &samples, quint64 capture)
{
    // Also guards the front() and back() calls below against an empty vector.
    if (samples.size() < minSamples || samples.size() > maxSamples)
        return false;
    const quint64 first = samples.front().timestamp;
    const quint64 last = samples.back().timestamp;
    // The order checks come first because the differences are unsigned and would wrap to huge
    // values if the capture lay outside the samples.
    return first <= capture && capture <= last && last - first >= minSpan && capture - first >= minSideSpan
        && last - capture >= minSideSpan;
}

/// The accelerometer samples in the frame of the first sample, and the rotation from that
/// frame to the one at the capture time, by trapezoidal integration of the gyro.
bool integrateGyro(const std::vector<ImuSample> &samples, quint64 capture, std::vector<cv::Vec3d> &aligned,
                   cv::Matx33d &atCapture)
{
    cv::Matx33d current = cv::Matx33d::eye();
    double gyroSquares = 0.0;
    aligned.clear();
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const ImuSample &sample = samples[i];
        if (!isFinite(sample.accel) || !isFinite(sample.gyro) || cv::norm(sample.gyro) > maxGyro)
            return false;
        gyroSquares += sample.gyro.dot(sample.gyro);
        if (i > 0) {
            const ImuSample &previous = samples[i - 1];
            // With time running backwards this difference wraps, but the next condition compares
            // the timestamps themselves and refuses the step before dt is used.
            const quint64 dt = sample.timestamp - previous.timestamp;
            if (sample.timestamp <= previous.timestamp || dt > maxStep)
                return false;
            // Half the step in seconds. At a steady 90 degrees per second a step of 1000
            // microseconds gives 0.0005 * (90 + 90) = 0.09 degrees.
            const double halfStep = double(dt) * 1e-6 * 0.5;
            // Integrates only the fraction of the step up to the capture, with the rate
            // interpolated there. A capture exactly on a sample matches two steps, with fractions
            // 1 and 0, and both give the same rotation.
            if (previous.timestamp <= capture && capture <= sample.timestamp) {
                const double f = double(capture - previous.timestamp) / double(dt);
                const cv::Vec3d rateAtCapture = previous.gyro + f * (sample.gyro - previous.gyro);
                atCapture = current * rotation(f * halfStep * degreesToRadians * (previous.gyro + rateAtCapture));
            }
            // Multiplied from the right because the gyro measures in the sensor's current axes.
            // This must follow the capture step above, which needs the rotation at the previous
            // sample.
            current = current * rotation(halfStep * degreesToRadians * (previous.gyro + sample.gyro));
        }
        aligned.push_back(current * sample.accel);
    }
    // Single readings may reach 360 degrees per second, but the RMS over all samples may not
    // exceed 90.
    return std::sqrt(gyroSquares / double(samples.size())) <= maxGyroRms;
}

double spread(const std::vector<cv::Vec3d> &samples)
{
    cv::Vec3d mean;
    for (const cv::Vec3d &s : samples)
        mean += s;
    mean /= double(samples.size());
    double variance = 0.0;
    for (const cv::Vec3d &s : samples)
        variance += (s - mean).dot(s - mean);
    return std::sqrt(std::max(0.0, variance / double(samples.size())));
}

// Tells how much the result depends on the ends of the window: the mean is repeated without the
// first fifth and without the last fifth of the time span, and the larger change in degrees is
// returned. samples and aligned must match index by index.
double endpointSensitivity(const std::vector<ImuSample> &samples, const std::vector<cv::Vec3d> &aligned,
                           const cv::Vec3d &mean)
{
    const quint64 first = samples.front().timestamp;
    const quint64 last = samples.back().timestamp;
    const quint64 fifth = (last - first) / 5;
    std::size_t laterStart = 0;
    while (laterStart < samples.size() && samples[laterStart].timestamp < first + fifth)
        ++laterStart;
    std::size_t earlierEnd = 0;
    while (earlierEnd < samples.size() && samples[earlierEnd].timestamp <= last - fifth)
        ++earlierEnd;
    const cv::Vec3d withoutStart = robustMean(aligned.begin() + qsizetype(laterStart), aligned.end());
    const cv::Vec3d withoutEnd = robustMean(aligned.begin(), aligned.begin() + qsizetype(earlierEnd));
    return std::max(angleDegrees(mean, withoutStart), angleDegrees(mean, withoutEnd));
}

} // namespace

// Reads 20 bytes: a little-endian 64-bit timestamp, then three accelerometer and three gyro values
// of 16 bits. Raw 32768 means zero, so with a range of 16 a raw 34816 gives 2048 * 16 / 32768 = 1.
ImuSample decodeSample(const char *bytes, double accelRange, double gyroRange)
{
    const auto value = [&](int offset, double range) {
        return (double(qFromLittleEndian<quint16>(bytes + offset)) - 32768.0) * range / 32768.0;
    };
    ImuSample sample;
    // The cast to uchar keeps bytes above 127 from being sign-extended over the higher bits.
    for (int i = 0; i < 8; ++i)
        sample.timestamp |= quint64(uchar(bytes[i])) << (8 * i);
    sample.accel = cv::Vec3d(value(8, accelRange), value(10, accelRange), value(12, accelRange));
    sample.gyro = cv::Vec3d(value(14, gyroRange), value(16, gyroRange), value(18, gyroRange));
    return sample;
}

cv::Vec3d robustMean(std::vector<cv::Vec3d>::const_iterator begin, std::vector<cv::Vec3d>::const_iterator end)
{
    // An empty range gives NaN, not a zero vector that could pass for a result.
    if (begin == end) {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        return cv::Vec3d(nan, nan, nan);
    }
    cv::Vec3d mean;
    for (auto it = begin; it != end; ++it)
        mean += *it;
    mean /= double(end - begin);
    // Starts from the plain mean and reweights a fixed eight times, so outliers lose influence
    // step by step and the running time is bounded.
    for (int iteration = 0; iteration < 8; ++iteration) {
        cv::Vec3d sum;
        double weights = 0.0;
        for (auto it = begin; it != end; ++it) {
            const double w = weight(*it, mean);
            sum += w * *it;
            weights += w;
        }
        mean = sum / weights;
    }
    return mean;
}

// out is written only on success. A true result can still carry lowConfidence, which the caller
// has to report.
bool estimateGravity(const std::vector<ImuSample> &samples, quint64 captureTimestamp, GravityEstimate &out)
{
    if (!hasUsableTiming(samples, captureTimestamp))
        return false;
    std::vector<cv::Vec3d> aligned;
    cv::Matx33d atCapture = cv::Matx33d::eye();
    if (!integrateGyro(samples, captureTimestamp, aligned, atCapture))
        return false;
    // The aligned samples are in the frame of the first one. The transpose is the inverse of a
    // rotation and brings them into the frame at capture.
    for (cv::Vec3d &s : aligned)
        s = atCapture.t() * s;
    if (spread(aligned) > maxSpread)
        return false;
    const cv::Vec3d mean = robustMean(aligned.begin(), aligned.end());
    const double magnitude = cv::norm(mean);
    // A sensor mostly at rest reads about 1 g. The negated form also refuses NaN.
    if (!(magnitude >= 0.8 && magnitude <= 1.2))
        return false;

    double weightedSquares = 0.0;
    double weights = 0.0;
    for (const cv::Vec3d &s : aligned) {
        const double d = cv::norm(s - mean);
        const double w = weight(s, mean);
        weightedSquares += w * d * d;
        weights += w;
    }
    out.gravity = mean;
    out.scatter = std::sqrt(weightedSquares / weights);
    out.endpointSensitivity = endpointSensitivity(samples, aligned, mean);
    // Any one sign is enough: the ends shift the result by more than 2 degrees, the average weight
    // is below one half, or the scatter exceeds 0.12 g.
    out.lowConfidence =
        out.endpointSensitivity > 2.0 || weights < 0.5 * double(samples.size()) || out.scatter > 0.12;
    return true;
}

} // namespace Insta360Gravity

namespace {

using namespace Insta360Gravity;

const QString unsupportedGravity = QStringLiteral("no supported capture-time gravity data");

bool isGravityModel(const QString &model)
{
    return model == QLatin1String("Insta360 X4") || model == QLatin1String("Insta360 X5")
        || model == QLatin1String("Insta360 X6") || model == QLatin1String("Antigravity A1");
}

// The record must consist of whole samples so that decoding doesn't run past its end, and a
// capture timestamp of zero counts as absent.
bool hasUsableSensorRecord(const TrailerInfo &info)
{
    const qsizetype size = info.imuRecord.size();
    return info.imuEnabled && info.captureTimestamp != 0 && size > 0 && size % sampleSize == 0
        && std::isfinite(info.accelRange) && std::isfinite(info.gyroRange) && info.accelRange >= 1
        && info.accelRange <= 64 && info.gyroRange >= 1 && info.gyroRange <= 4000;
}

/// The samples within the capture window; false when the record runs backwards in time or
/// the window holds too many.
bool samplesNearCapture(const TrailerInfo &info, std::vector<ImuSample> &used)
{
    used.reserve(1024);
    quint64 previous = 0;
    for (qsizetype offset = 0; offset < info.imuRecord.size(); offset += sampleSize) {
        const ImuSample sample = decodeSample(info.imuRecord.constData() + offset, info.accelRange, info.gyroRange);
        // Order is checked on samples outside the window too, since previous is updated before the
        // distance test.
        if (offset > 0 && sample.timestamp <= previous)
            return false;
        previous = sample.timestamp;
        // Subtracts the smaller timestamp from the larger, as an unsigned difference would wrap
        // for samples before the capture.
        const quint64 distance = sample.timestamp > info.captureTimestamp ? sample.timestamp - info.captureTimestamp
                                                                          : info.captureTimestamp - sample.timestamp;
        if (distance > captureWindow)
            continue;
        if (used.size() == maxSamples)
            return false;
        used.push_back(sample);
    }
    return true;
}

// Angle between a unit vector and (0, 1, 0): a y component of 0.5 gives 60 degrees. Clamping keeps
// rounding slightly above 1 from producing NaN.
double tiltDegrees(const cv::Vec3d &down)
{
    return std::acos(std::clamp(down[1], -1.0, 1.0)) / degreesToRadians;
}

} // namespace

bool Insta360Calibration::gravityDown(const QString &path, const QString &model, cv::Vec3d &down, QString &detail)
{
    // Both outputs get their failure values first, so the early returns below need not set them.
    down = cv::Vec3d(0, 0, 0);
    detail = unsupportedGravity;
    if (!isGravityModel(model))
        return false;
    QFile file(path);
    TrailerInfo info;
    if (!file.open(QIODevice::ReadOnly) || !Insta360Trailer::readTrailer(file, model, info))
        return false;
    QList<QByteArray> ignoredStrings;
    // The image must be two square lenses side by side. The directory scan serves only as a check
    // here; the strings it collects are not used.
    if (info.imageHeight < 1 || info.imageWidth != 2 * info.imageHeight
        || !Insta360Trailer::scanTiffDirectories(file, QSize(info.imageWidth, info.imageHeight), ignoredStrings))
        return false;

    // A stored orientation is taken as it is, and the inertial samples are then not looked at.
    if (info.captureDown) {
        down = *info.captureDown;
        detail = QStringLiteral("embedded capture orientation (field 210); tilt=%1 deg")
                     .arg(tiltDegrees(down), 0, 'f', 2);
        return true;
    }
    std::vector<ImuSample> used;
    if (!hasUsableSensorRecord(info) || !samplesNearCapture(info, used))
        return false;
    GravityEstimate estimate;
    if (!estimateGravity(used, info.captureTimestamp, estimate)) {
        detail = QStringLiteral("motion is unsuitable for gravity leveling");
        return false;
    }
    const cv::Vec3d &g = estimate.gravity;
    // Moves the sensor's axes to the panorama frame, where y points down. For the second form a
    // reading of (-1, 0, 0) becomes (0, 1, 0), a level capture.
    const cv::Vec3d frame = model == QLatin1String("Antigravity A1") ? cv::Vec3d(g[0], g[1], -g[2])
                                                                      : cv::Vec3d(-g[1], -g[0], g[2]);
    // Swapping axes and signs keeps the length, so dividing by the norm of g gives a unit vector.
    // estimateGravity has already made sure that this norm is at least 0.8.
    down = frame / cv::norm(g);
    const double windowMs = double(used.back().timestamp - used.front().timestamp) / 1000.0;
    detail = QStringLiteral("%1 gyro-aligned robust samples; tilt=%2 degrees, scatter=%3 g, window=%4 ms, "
                            "endpoint sensitivity=%5 degrees")
                 .arg(used.size())
                 .arg(tiltDegrees(down), 0, 'f', 2)
                 .arg(estimate.scatter, 0, 'f', 4)
                 .arg(windowMs, 0, 'f', 1)
                 .arg(estimate.endpointSensitivity, 0, 'f', 2);
    if (estimate.lowConfidence)
        detail += QStringLiteral(", approximate: low motion confidence");
    return true;
}
