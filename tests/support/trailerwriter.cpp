/*
 * Serialises values into byte arrays that callers nest by concatenation. The field writers put a
 * varint key before the value, and bytesField also needs the finished content to write its length,
 * so inner messages are built first. trailer() likewise closes records with footers placed after
 * their payloads and ends with a block holding the total length. Fixed-width integers written here
 * are little-endian, through putU32 or explicit shifts.
 */
#include "trailerwriter.h"

#include "tiffbuilder.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace TrailerWriter {

namespace {

constexpr char marker[] = "8db42d694ccc418790edff439fe026bf";

quint32 floatBits(float value)
{
    quint32 bits;
    // Copies the bit pattern, where a cast would convert the number: 1.0f gives 0x3F800000, not 1.
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

} // namespace

QByteArray varint(quint64 value)
{
    QByteArray bytes;
    // The body runs at least once, so 0 still yields one byte. 300 becomes AC 02: the low seven
    // bits with the continuation bit, then the rest.
    do {
        uchar byte = value & 0x7F;
        value >>= 7;
        if (value)
            byte |= 0x80;
        bytes.append(char(byte));
    } while (value);
    return bytes;
}

QByteArray key(int field, int wireType)
{
    return varint(quint64(field) << 3 | quint64(wireType));
}

QByteArray varintField(int field, quint64 value)
{
    return key(field, 0) + varint(value);
}

QByteArray bytesField(int field, const QByteArray &bytes)
{
    return key(field, 2) + varint(quint64(bytes.size())) + bytes;
}

QByteArray u32(quint32 value)
{
    QByteArray bytes(4, '\0');
    putU32(bytes, 0, value);
    return bytes;
}

QByteArray fixed32Field(int field, quint32 value)
{
    return key(field, 5) + u32(value);
}

QByteArray packedMatrixField(int field, const std::array<float, 9> &matrix)
{
    QByteArray values;
    for (float value : matrix)
        values += u32(floatBits(value));
    return bytesField(field, values);
}

QByteArray repeatedMatrixField(int field, const std::array<float, 9> &matrix)
{
    QByteArray fields;
    // Each value repeats the key, so fields 1 to 15 take 45 bytes here against 38 packed.
    for (float value : matrix)
        fields += fixed32Field(field, floatBits(value));
    return fields;
}

QByteArray LensBlock::text() const
{
    QList<QByteArray> parts;
    // Seventeen significant digits let each double survive the round trip through text.
    for (double v : {xi, fx, fy, cx, cy, angles[0], angles[1], angles[2], translation[0], translation[1],
                     translation[2]})
        parts << QByteArray::number(v, 'g', 17);
    for (double c : coeffs)
        parts << QByteArray::number(c, 'g', 17);
    parts << QByteArray::number(width) << QByteArray::number(height) << QByteArray::number(code);
    return parts.join('_');
}

QByteArray offsetString(const LensBlock &first, const LensBlock &second, int version, int low)
{
    return "2_" + first.text() + "_" + second.text() + "_" + QByteArray::number((version << 16) | low);
}

QByteArray trailer(const QList<Record> &records, quint32 version)
{
    QByteArray bytes;
    for (const Record &record : records) {
        bytes += record.payload;
        // The footer stores subType before type, the reverse of indexEntry.
        bytes.append(char(record.subType)).append(char(record.type));
        bytes += u32(quint32(record.payload.size()));
    }
    bytes += QByteArray(32, '\0');
    // The length counts the closing block too: 8 for length and version, 32 for the marker.
    // Without records it is 72.
    const quint32 length = quint32(bytes.size() + 8 + 32);
    // The explicit 32 leaves out the literal's terminating null.
    return bytes + u32(length) + u32(version) + QByteArray(marker, 32);
}

QByteArray indexEntry(int type, int subType, quint32 size, quint32 offset)
{
    QByteArray entry;
    entry.append(char(type)).append(char(subType));
    return entry + u32(size) + u32(offset);
}

QByteArray tiffOfSize(const QSize &size, const QByteArray &makerNote)
{
    QList<TiffBuilder::Entry> entries = {{256, 4, 1, quint32(size.width())}, {257, 4, 1, quint32(size.height())}};
    if (!makerNote.isEmpty()) {
        entries.append({37500, 7, quint32(makerNote.size()), 0});
        // Set only after the append, since blobStart needs the directory with all its entries.
        entries.last().value = TiffBuilder::blobStart({entries});
    }
    return TiffBuilder(true).build({entries}, {makerNote});
}

QByteArray imuSample(quint64 timestamp, const cv::Vec3d &accel, const cv::Vec3d &gyro, double accelRange,
                     double gyroRange)
{
    QByteArray bytes;
    for (int i = 0; i < 8; ++i)
        bytes.append(char((timestamp >> (8 * i)) & 0xFF));
    const auto count = [&](double value, double range) {
        const int rounded = int(std::lround(32768.0 + value * 32768.0 / range));
        // With range 16, a value of 1 gives 34816, while 16 gives 65536 and must be clamped to fit
        // 16 bits.
        const quint16 clamped = quint16(std::clamp(rounded, 0, 65535));
        bytes.append(char(clamped & 0xFF)).append(char(clamped >> 8));
    };
    for (int i = 0; i < 3; ++i)
        count(accel[i], accelRange);
    for (int i = 0; i < 3; ++i)
        count(gyro[i], gyroRange);
    return bytes;
}

void putU32(QByteArray &bytes, qsizetype position, quint32 value)
{
    // Writes in place without growing the array, so position + 4 must not exceed its size.
    for (int i = 0; i < 4; ++i)
        bytes[position + i] = char((value >> (8 * i)) & 0xFF);
}

} // namespace TrailerWriter
