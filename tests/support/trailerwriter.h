#pragma once

#include <QByteArray>
#include <QList>
#include <QSize>

#include <opencv2/core.hpp>

#include <array>
#include <vector>

/// Builds the embedded calibration trailer of dual-fisheye camera files byte by byte: its
/// field-tagged messages (protocol-buffer wire format), records and closing block.
namespace TrailerWriter {

QByteArray varint(quint64 value);
QByteArray key(int field, int wireType);
QByteArray varintField(int field, quint64 value);
QByteArray bytesField(int field, const QByteArray &bytes);
QByteArray fixed32Field(int field, quint32 value);
/// Nine floats of a 3x3 matrix in row order as one length-delimited value.
QByteArray packedMatrixField(int field, const std::array<float, 9> &matrix);
/// The same matrix as nine repeated fixed32 values.
QByteArray repeatedMatrixField(int field, const std::array<float, 9> &matrix);

QByteArray u32(quint32 value);

/// One lens block of a calibration offset string of version 3 or 6, as the camera writes it;
/// the defaults are a 72 MP X4 lens of the unified model without distortion.
struct LensBlock
{
    double xi = 1.2;
    double fx = 3300;
    double fy = 3300;
    double cx = 2976;
    double cy = 2976;
    cv::Vec3d angles{0, 0, 90};
    cv::Vec3d translation{0, 0, 0};
    std::vector<double> coeffs = std::vector<double>(13, 0.0);
    int width = 11904;
    int height = 5952;
    int code = 71;

    QByteArray text() const;
};

/// The offset string of two lens blocks: "2_", the blocks, then version << 16 | low.
QByteArray offsetString(const LensBlock &first, const LensBlock &second, int version, int low = 1024);

struct Record
{
    int type = 1;
    int subType = 1;
    QByteArray payload;
};

/// The records in order, each closed by its footer, then the closing block with the trailer
/// length, version and marker.
QByteArray trailer(const QList<Record> &records, quint32 version = 3);

/// One 10-byte index entry.
QByteArray indexEntry(int type, int subType, quint32 size, quint32 offset);

/// A little-endian TIFF with one directory of the given image size and, when given, a
/// MakerNote holding makerNote.
QByteArray tiffOfSize(const QSize &size, const QByteArray &makerNote = {});

/// One 20-byte sensor sample: time, accelerometer (g) and gyro (degrees per second) as
/// counts centred on 32768 for the given full-scale ranges.
QByteArray imuSample(quint64 timestamp, const cv::Vec3d &accel, const cv::Vec3d &gyro, double accelRange,
                     double gyroRange);

/// Overwrites the u32 at position (little-endian).
void putU32(QByteArray &bytes, qsizetype position, quint32 value);

} // namespace TrailerWriter
