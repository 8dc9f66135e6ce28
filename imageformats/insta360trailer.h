#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QSize>
#include <QString>

#include <opencv2/core.hpp>

#include <optional>

class QIODevice;

/// What a dual-fisheye camera file's embedded trailer and its TIFF maker note yield. A plain
/// value: callers build it with these defaults and the readers fill it in place.
struct TrailerInfo
{
    QList<QByteArray> offsetStrings; ///< lens offset strings, trailer strings first
    int imageWidth = -1;
    int imageHeight = -1;
    int windowWidth = -1;
    int windowHeight = -1;
    int storedWidth = -1;
    int storedHeight = -1;
    bool cropped = false;
    QByteArray imuRecord;         ///< raw 20-byte sensor samples
    quint64 captureTimestamp = 0; ///< microseconds on the sensor clock
    bool imuEnabled = false;
    double accelRange = 0.0; ///< g
    double gyroRange = 0.0;  ///< degrees per second
    std::optional<cv::Vec3d> captureDown; ///< unit vector
};

/// Readers of the trailer, its field-tagged (protocol-buffer wire format) info record and the
/// TIFF directories. The files are untrusted: every offset and size is checked in 64 bits
/// against the data before use, and each reader reports failure only through its result.
namespace Insta360Trailer {

/// Finds the trailer at the end of file, walks its records and commits the info record to
/// info (with the sensor record in imuRecord). info is unchanged on false.
bool readTrailer(QIODevice &file, const QString &expectedModel, TrailerInfo &info);

/// Decodes one message; the last occurrence of a field wins. orientationBytes (may be null)
/// receives the fixed32 values of field 210, empty when they are not usable.
bool decodeFields(const QByteArray &message, QHash<int, QByteArray> &bytesFields,
                  QHash<int, quint64> &varintFields, QByteArray *orientationBytes = nullptr);

/// One base-128 varint at position (advanced); at most 10 bytes.
bool readVarint(const char *data, qsizetype size, qsizetype &position, quint64 &value);

/// Extracts and checks the info fields; all or nothing.
bool parseInfoMessage(const QByteArray &record, const QString &expectedModel, TrailerInfo &info);

/// Walks at most 16 TIFF directories (chain, SubIFDs, Exif IFD) and appends the lens offset
/// strings of MakerNote and UserComment. True when the walk completed and some directory
/// is expectedSize; the strings are appended also on false.
bool scanTiffDirectories(QIODevice &file, const QSize &expectedSize, QList<QByteArray> &offsetStrings);

} // namespace Insta360Trailer
