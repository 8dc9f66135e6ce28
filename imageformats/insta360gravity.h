#pragma once

#include <QByteArray>

#include <opencv2/core.hpp>

#include <vector>

/// Gravity from the inertial samples some dual-fisheye cameras record around a capture.
namespace Insta360Gravity {

struct ImuSample
{
    quint64 timestamp = 0; ///< microseconds, on the clock of the capture timestamp
    cv::Vec3d accel;       ///< g
    cv::Vec3d gyro;        ///< degrees per second
};

struct GravityEstimate
{
    cv::Vec3d gravity;               ///< g, sensor frame at the capture time
    double scatter = 0.0;            ///< g
    double endpointSensitivity = 0.0; ///< degrees
    bool lowConfidence = false;
};

/// Bytes of one sample in the sensor record.
constexpr int sampleSize = 20;

/// One sample of the record: little-endian u64 time, then six u16 counts centred on 32768.
ImuSample decodeSample(const char *bytes, double accelRange, double gyroRange);

/// Brings the accelerometer samples into the frame at captureTimestamp by integrating the gyro
/// and takes their robust mean; false when the burst is too short, too fast or too scattered.
bool estimateGravity(const std::vector<ImuSample> &samples, quint64 captureTimestamp, GravityEstimate &out);

/// Iteratively reweighted mean that lets samples farther than 0.05 count less; NaN when empty.
cv::Vec3d robustMean(std::vector<cv::Vec3d>::const_iterator begin, std::vector<cv::Vec3d>::const_iterator end);

} // namespace Insta360Gravity
