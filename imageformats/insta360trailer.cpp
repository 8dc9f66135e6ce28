/*
 * Extracts lens offset strings, image geometry, capture orientation and raw sensor samples from a
 * camera file by two separate routes. readTrailer finds a marker near the end of the file, walks
 * the records in front of it and hands the info record to parseInfoMessage, which decodes its
 * tagged fields and commits them in one assignment. scanTiffDirectories starts at the file header
 * instead and follows directory offsets through a queue. Both routes read through readAt, so a
 * range outside the device ends in a plain failure.
 */
#include "insta360trailer.h"

#include <QIODevice>
#include <QSet>
#include <QtEndian>

#include <cmath>
#include <cstring>
#include <deque>
#include <limits>

namespace Insta360Trailer {

namespace {

constexpr char marker[] = "8db42d694ccc418790edff439fe026bf";
constexpr qint64 markerSize = 32;
constexpr qint64 searchWindow = 2 * 1024 * 1024;
constexpr quint64 maxTrailerSize = 8 * 1024 * 1024;
constexpr quint64 minTrailerSize = 78;
// The 32-byte marker and the 40 bytes in front of it, the last eight of which hold the trailer
// length and version.
constexpr quint64 trailerTailSize = 72;
constexpr quint32 trailerVersion = 3;
constexpr quint64 footerSize = 6;
constexpr int maxTypedRecords = 1024;
constexpr quint64 maxIndexSize = 10240;
constexpr quint64 indexEntrySize = 10;
constexpr qsizetype maxInfoSize = 1024 * 1024;
constexpr int maxFields = 1024;
constexpr int orientationField = 210;
constexpr qsizetype orientationSize = 36;
constexpr quint64 maxDimension = 100000;
constexpr qsizetype minOffsetString = 1;
constexpr qsizetype maxOffsetString = 8192;

constexpr int maxDirectories = 16;
constexpr quint64 maxEntries = 1024;
constexpr quint64 tiffEntrySize = 12;

/// length bytes at offset, or nothing when they do not all lie in the device.
std::optional<QByteArray> readAt(QIODevice &file, quint64 offset, quint64 length)
{
    const quint64 size = quint64(file.size());
    // Subtracting after the first test avoids offset + length, which could wrap around in 64 bits.
    // With size 100 and offset 90, a length of 10 passes and 11 fails.
    if (offset > size || length > size - offset || !file.seek(qint64(offset)))
        return std::nullopt;
    QByteArray bytes = file.read(qint64(length));
    if (quint64(bytes.size()) != length)
        return std::nullopt;
    return bytes;
}

struct Records
{
    QByteArray info;
    QByteArray sensor;
};

// A later call for the same kind replaces the earlier payload, so with duplicates the visiting
// order of walkRecords and readIndex decides which one is kept.
void takeRecord(int type, int subType, const QByteArray &payload, Records &records)
{
    if (type == 1 && subType == 1)
        records.info = payload;
    else if (type == 3 && subType == 0)
        records.sensor = payload;
}

/// The entries of an index record; false when one of the used kinds points outside the
/// records before the index.
bool readIndex(const QByteArray &trailer, quint64 start, quint64 size, Records &records)
{
    if (size > maxIndexSize || size % indexEntrySize != 0)
        return false;
    for (quint64 entry = start; entry < start + size; entry += indexEntrySize) {
        const char *bytes = trailer.constData() + entry;
        // An index entry has the type before the subtype, the reverse of the footers in
        // walkRecords. Its offset counts from the start of the trailer.
        const int type = uchar(bytes[0]);
        const int subType = uchar(bytes[1]);
        if (type != 1 && type != 3)
            continue;
        const quint64 length = qFromLittleEndian<quint32>(bytes + 2);
        const quint64 offset = qFromLittleEndian<quint32>(bytes + 6);
        // Both values are 32 bits wide, so the 64-bit sum cannot wrap. For an index starting at
        // 500, offset 400 with length 100 just fits.
        if (offset + length > start)
            return false;
        takeRecord(type, subType, trailer.mid(qsizetype(offset), qsizetype(length)), records);
    }
    return true;
}

/// Walks the records from the back of the trailer.
bool walkRecords(const QByteArray &trailer, Records &records)
{
    // The tail is not a record. readTrailer requires at least 78 bytes, so end is at least 6 here
    // and the first footer lies inside the buffer.
    quint64 end = quint64(trailer.size()) - trailerTailSize;
    int typedRecords = 0;
    while (true) {
        // The footer follows its payload, so the end of a record is enough to find its start. With
        // end 200 and size 50, the footer is at 194 and the payload at 144, which becomes the next
        // end.
        const char *footer = trailer.constData() + end - footerSize;
        const int subType = uchar(footer[0]);
        const int type = uchar(footer[1]);
        const quint64 size = qFromLittleEndian<quint32>(footer + 2);
        if (size > end - footerSize)
            return false;
        const quint64 start = end - footerSize - size;
        // An index record finishes the walk: its entries locate records ahead of it directly, and
        // may replace payloads already taken from behind it.
        if (type == 0)
            return readIndex(trailer, start, size, records);
        takeRecord(type, subType, trailer.mid(qsizetype(start), qsizetype(size)), records);
        // Fewer than 6 bytes in front cannot hold another footer, so going on would read before
        // the buffer. Reaching the record limit also counts as success, with what has been taken
        // so far.
        if (++typedRecords == maxTypedRecords || start <= 5)
            return true;
        end = start;
    }
}

bool decodeMessage(const QByteArray &message, QHash<int, QByteArray> &bytesFields,
                   QHash<int, quint64> &varintFields)
{
    return decodeFields(message, bytesFields, varintFields, nullptr);
}

// Needs exactly nine little-endian floats in row order that form a proper rotation matrix. The
// empty array that decodeFields gives for absent or unusable values yields nothing.
std::optional<cv::Vec3d> downFromOrientation(const QByteArray &bytes)
{
    if (bytes.size() != orientationSize)
        return std::nullopt;
    cv::Matx33d m;
    for (int i = 0; i < 9; ++i) {
        const quint32 raw = qFromLittleEndian<quint32>(bytes.constData() + 4 * i);
        float value;
        std::memcpy(&value, &raw, sizeof value);
        if (!std::isfinite(value))
            return std::nullopt;
        m.val[i] = value;
    }
    // The product is the identity for orthonormal columns, so the norm measures the deviation from
    // that. Mirrorings pass this test too but have determinant -1, which the second condition
    // refuses.
    const double orthogonality = cv::norm(m.t() * m - cv::Matx33d::eye(), cv::NORM_L2);
    if (orthogonality > 0.001 || std::abs(cv::determinant(m) - 1.0) > 0.001)
        return std::nullopt;
    // third column with its second and third components exchanged: the panorama frame
    const cv::Vec3d column(m(0, 2), m(2, 2), m(1, 2));
    return column / cv::norm(column);
}

// The fallback is used only when the preferred field is absent; one that is present but empty or
// longer than 8192 bytes adds nothing. Prepending means that of two calls the later one's text
// ends up first.
void prependOffsetString(const QHash<int, QByteArray> &fields, int preferred, int fallback,
                         QList<QByteArray> &offsetStrings)
{
    const auto found = fields.find(preferred);
    const QByteArray text = found != fields.end() ? *found : fields.value(fallback);
    if (text.size() >= minOffsetString && text.size() <= maxOffsetString)
        offsetStrings.prepend(text);
}

bool readImageSize(const QByteArray &message, TrailerInfo &info)
{
    QHash<int, QByteArray> bytesFields;
    QHash<int, quint64> varints;
    if (!decodeMessage(message, bytesFields, varints))
        return false;
    const quint64 width = varints.value(1);
    const quint64 height = varints.value(2);
    if (width > maxDimension || height > maxDimension)
        return false;
    info.imageWidth = int(width);
    info.imageHeight = int(height);
    return true;
}

bool readWindow(const QByteArray &message, TrailerInfo &info)
{
    QHash<int, QByteArray> bytesFields;
    QHash<int, quint64> varints;
    if (!decodeMessage(message, bytesFields, varints))
        return false;
    int sizes[4];
    for (int field = 1; field <= 4; ++field) {
        const auto found = varints.find(field);
        if (found == varints.end() || *found == 0 || *found > maxDimension)
            return false;
        sizes[field - 1] = int(*found);
    }
    info.windowWidth = sizes[0];
    info.windowHeight = sizes[1];
    info.storedWidth = sizes[2];
    info.storedHeight = sizes[3];
    info.cropped = varints.value(5) != 0 || varints.value(6) != 0;
    return true;
}

// The ranges are optional, so a message that fails to decode leaves them alone. An empty one
// decodes successfully and sets both to 0, as happens when field 65 is absent.
void readSensorRanges(const QByteArray &message, TrailerInfo &info)
{
    QHash<int, QByteArray> bytesFields;
    QHash<int, quint64> varints;
    if (!decodeMessage(message, bytesFields, varints))
        return;
    info.accelRange = double(varints.value(1));
    info.gyroRange = double(varints.value(2));
}

struct ByteOrder
{
    bool little = true;

    quint16 u16(const char *bytes) const
    {
        return little ? qFromLittleEndian<quint16>(bytes) : qFromBigEndian<quint16>(bytes);
    }

    quint32 u32(const char *bytes) const
    {
        return little ? qFromLittleEndian<quint32>(bytes) : qFromBigEndian<quint32>(bytes);
    }
};

namespace Tag {
constexpr quint16 ImageWidth = 256;
constexpr quint16 ImageLength = 257;
constexpr quint16 Orientation = 274;
constexpr quint16 SubIFDs = 330;
constexpr quint16 ExifIfd = 34665;
constexpr quint16 MakerNote = 37500;
constexpr quint16 UserComment = 37510;
} // namespace Tag

namespace Type {
constexpr quint16 Byte = 1;
constexpr quint16 Ascii = 2;
constexpr quint16 Short = 3;
constexpr quint16 Long = 4;
constexpr quint16 Undefined = 7;
constexpr quint16 Ifd = 13;
} // namespace Type

/// One directory walk; members are the walk's state so that each entry kind is one function.
class DirectoryScan
{
public:
    DirectoryScan(QIODevice &file, ByteOrder order, QList<QByteArray> &offsetStrings)
        : m_file(file)
        , m_order(order)
        , m_offsetStrings(offsetStrings)
    {
    }

    std::deque<quint64> queue;

    /// Reads one directory; false fails the scan. width and height are its image size.
    bool readDirectory(quint64 offset, quint64 &width, quint64 &height)
    {
        const std::optional<QByteArray> countBytes = readAt(m_file, offset, 2);
        if (!countBytes)
            return false;
        const quint64 count = m_order.u16(countBytes->constData());
        if (count > maxEntries)
            return false;
        // Reads the entry table together with the 4-byte offset of the next directory behind it.
        // With 3 entries that is 40 bytes, the next offset being at byte 36.
        const std::optional<QByteArray> entries = readAt(m_file, offset + 2, count * tiffEntrySize + 4);
        if (!entries)
            return false;
        queue.push_back(m_order.u32(entries->constData() + count * tiffEntrySize));
        width = 0;
        height = 0;
        for (quint64 i = 0; i < count; ++i) {
            if (!readEntry(entries->constData() + i * tiffEntrySize, width, height))
                return false;
        }
        return true;
    }

private:
    // Tag, type, count and a 4-byte value field lie at bytes 0, 2, 4 and 8. True means go on, also
    // for skipped entries; false ends the whole scan.
    bool readEntry(const char *entry, quint64 &width, quint64 &height)
    {
        const quint16 tag = m_order.u16(entry);
        const quint16 type = m_order.u16(entry + 2);
        const quint64 count = m_order.u32(entry + 4);
        const char *value = entry + 8;
        switch (tag) {
        case Tag::ImageWidth:
        case Tag::ImageLength:
        case Tag::Orientation:
            return readDimension(tag, type, count, value, width, height);
        case Tag::SubIFDs:
        case Tag::ExifIfd:
            return readChildOffsets(type, count, value);
        case Tag::MakerNote:
        case Tag::UserComment:
            return readOffsetString(type, count, value);
        default:
            return true;
        }
    }

    bool readDimension(quint16 tag, quint16 type, quint64 count, const char *value, quint64 &width,
                       quint64 &height)
    {
        if (count != 1 || (type != Type::Short && type != Type::Long))
            return true;
        // A short occupies the first two bytes of the value field in either byte order, so reading
        // all four would give a wrong number in big-endian files.
        const quint64 number = type == Type::Short ? m_order.u16(value) : m_order.u32(value);
        // An orientation other than 1 fails the whole scan, not just this directory.
        if (tag == Tag::Orientation)
            return number == 1;
        if (number > maxDimension)
            return true;
        (tag == Tag::ImageWidth ? width : height) = number;
        return true;
    }

    bool readChildOffsets(quint16 type, quint64 count, const char *value)
    {
        if ((type != Type::Long && type != Type::Ifd) || count < 1 || count > 16)
            return true;
        if (count == 1) {
            queue.push_back(m_order.u32(value));
            return true;
        }
        const std::optional<QByteArray> offsets = readAt(m_file, m_order.u32(value), count * 4);
        if (!offsets)
            return false;
        for (quint64 i = 0; i < count; ++i)
            queue.push_back(m_order.u32(offsets->constData() + i * 4));
        return true;
    }

    bool readOffsetString(quint16 type, quint64 count, const char *value)
    {
        // Values of up to 4 bytes are stored in the value field itself, so a count of at least 5
        // ensures that the field holds an offset.
        if ((type != Type::Byte && type != Type::Ascii && type != Type::Undefined) || count < 5
            || count > quint64(maxOffsetString))
            return true;
        const std::optional<QByteArray> text = readAt(m_file, m_order.u32(value), count);
        if (!text)
            return false;
        // The text may sit behind other bytes, so it is taken from the first 2_ up to the next
        // zero byte: ab2_10_20 followed by zeros yields 2_10_20.
        const qsizetype start = text->indexOf("2_");
        if (start < 0)
            return true;
        QByteArray found = text->mid(start);
        const qsizetype zero = found.indexOf('\0');
        if (zero >= 0)
            found.truncate(zero);
        m_offsetStrings.append(found.trimmed());
        return true;
    }

    QIODevice &m_file;
    ByteOrder m_order;
    QList<QByteArray> &m_offsetStrings;
};

} // namespace

// Each byte adds its low seven bits, lowest group first, and a set high bit announces another
// byte: C8 01 gives 72 + 128 = 200. On false, value is untouched but position may have moved, so
// callers must give up on the message.
bool readVarint(const char *data, qsizetype size, qsizetype &position, quint64 &value)
{
    quint64 result = 0;
    for (int i = 0; i < 10; ++i) {
        if (position >= size)
            return false;
        const uchar byte = uchar(data[position++]);
        // Nine bytes fill 63 bits and leave room for one more, so a tenth byte above 1 would
        // overflow or ask for an eleventh.
        if (i == 9 && byte > 1)
            return false;
        result |= quint64(byte & 0x7F) << (7 * i);
        if (!(byte & 0x80)) {
            value = result;
            return true;
        }
    }
    return false;
}

// Sorts values into the maps by wire type; fixed-size values are stepped over, apart from the
// 4-byte ones of field 210. On false the maps may be partly filled, so callers use them only on
// true.
bool decodeFields(const QByteArray &message, QHash<int, QByteArray> &bytesFields,
                  QHash<int, quint64> &varintFields, QByteArray *orientationBytes)
{
    QByteArray orientation;
    bool orientationUsable = true;
    const char *data = message.constData();
    const qsizetype size = message.size();
    qsizetype position = 0;
    for (int fields = 1; position < size; ++fields) {
        quint64 key = 0;
        if (!readVarint(data, size, position, key))
            return false;
        const quint64 field = key >> 3;
        if (field < 1 || field > 65535)
            return false;
        const bool isOrientation = field == orientationField;
        switch (key & 7) {
        case 0: {
            quint64 value = 0;
            if (!readVarint(data, size, position, value))
                return false;
            varintFields.insert(int(field), value);
            orientationUsable = orientationUsable && !isOrientation;
            break;
        }
        case 1:
            if (size - position < 8)
                return false;
            position += 8;
            orientationUsable = orientationUsable && !isOrientation;
            break;
        case 5:
            if (size - position < 4)
                return false;
            // The nine floats may come as separate 4-byte values or packed into length-delimited
            // runs, so both cases append to the same buffer. Exceeding 36 bytes makes the
            // orientation unusable without failing the message.
            if (isOrientation) {
                if (orientation.size() <= orientationSize - 4)
                    orientation.append(data + position, 4);
                else
                    orientationUsable = false;
            }
            position += 4;
            break;
        case 2: {
            quint64 length = 0;
            if (!readVarint(data, size, position, length) || length > quint64(size - position))
                return false;
            const QByteArray bytes(data + position, qsizetype(length));
            position += qsizetype(length);
            bytesFields.insert(int(field), bytes);
            if (isOrientation) {
                if (length % 4 == 0 && orientation.size() + qsizetype(length) <= orientationSize)
                    orientation.append(bytes);
                else
                    orientationUsable = false;
            }
            break;
        }
        default:
            return false;
        }
        // Applies only while bytes remain, so a message of exactly 1024 fields is accepted.
        if (position < size && fields >= maxFields)
            return false;
    }
    if (orientationBytes)
        *orientationBytes = orientationUsable ? orientation : QByteArray();
    return true;
}

bool parseInfoMessage(const QByteArray &record, const QString &expectedModel, TrailerInfo &info)
{
    if (record.size() > maxInfoSize)
        return false;
    QHash<int, QByteArray> bytesFields;
    QHash<int, quint64> varints;
    QByteArray orientation;
    if (!decodeFields(record, bytesFields, varints, &orientation))
        return false;
    if (QString::fromUtf8(bytesFields.value(2)).compare(expectedModel, Qt::CaseInsensitive) != 0)
        return false;

    // The size and window checks can still fail after offset strings have been added, so the work
    // is done on a copy and info is assigned at the end.
    TrailerInfo parsed = info;
    parsed.captureDown = downFromOrientation(orientation);
    prependOffsetString(bytesFields, 111, 112, parsed.offsetStrings);
    prependOffsetString(bytesFields, 54, 56, parsed.offsetStrings);
    if (bytesFields.contains(19) && !readImageSize(bytesFields.value(19), parsed))
        return false;
    if (bytesFields.contains(27) && !readWindow(bytesFields.value(27), parsed))
        return false;
    parsed.captureTimestamp = varints.value(24);
    parsed.imuEnabled = varints.value(62) == 1;
    readSensorRanges(bytesFields.value(65), parsed);
    info = parsed;
    return true;
}

bool readTrailer(QIODevice &file, const QString &expectedModel, TrailerInfo &info)
{
    const quint64 fileSize = quint64(file.size());
    const quint64 tail = std::min<quint64>(fileSize, searchWindow);
    const std::optional<QByteArray> window = readAt(file, fileSize - tail, tail);
    if (!window)
        return false;
    // The last match counts, since the same characters may occur earlier in the data. Bytes behind
    // the marker are tolerated.
    const qsizetype markerIndex = window->lastIndexOf(QByteArray::fromRawData(marker, markerSize));
    if (markerIndex < 40)
        return false;
    const quint64 length = qFromLittleEndian<quint32>(window->constData() + markerIndex - 8);
    const quint32 version = qFromLittleEndian<quint32>(window->constData() + markerIndex - 4);
    // Turns the window index into a file position. In a file of 10000000 bytes the window starts
    // at 7902848, so a marker at index 2097120 ends at 10000000. The trailer length counts back
    // from there and includes the marker.
    const quint64 markerEnd = fileSize - tail + quint64(markerIndex) + markerSize;
    if (version != trailerVersion || length < minTrailerSize || length > maxTrailerSize || length > markerEnd)
        return false;
    const std::optional<QByteArray> trailer = readAt(file, markerEnd - length, length);
    if (!trailer)
        return false;
    Records records;
    if (!walkRecords(*trailer, records) || records.info.isEmpty())
        return false;
    if (!parseInfoMessage(records.info, expectedModel, info))
        return false;
    info.imuRecord = records.sensor;
    return true;
}

bool scanTiffDirectories(QIODevice &file, const QSize &expectedSize, QList<QByteArray> &offsetStrings)
{
    const std::optional<QByteArray> header = readAt(file, 0, 8);
    if (!header)
        return false;
    ByteOrder order;
    if (header->startsWith("II"))
        order.little = true;
    else if (header->startsWith("MM"))
        order.little = false;
    else
        return false;
    if (order.u16(header->constData() + 2) != 42)
        return false;

    DirectoryScan scan(file, order, offsetStrings);
    scan.queue.push_back(order.u32(header->constData() + 4));
    QSet<quint64> visited;
    int directories = 0;
    bool matched = false;
    while (!scan.queue.empty()) {
        const quint64 offset = scan.queue.front();
        scan.queue.pop_front();
        // Offset 0 ends a chain, and skipping visited offsets keeps directories that refer to each
        // other from being read in a loop.
        if (offset == 0 || visited.contains(offset))
            continue;
        visited.insert(offset);
        quint64 width = 0;
        quint64 height = 0;
        if (!scan.readDirectory(offset, width, height))
            return false;
        matched = matched
            || (qint64(width) == expectedSize.width() && qint64(height) == expectedSize.height());
        if (++directories >= maxDirectories && !scan.queue.empty())
            return false;
    }
    return matched;
}

} // namespace Insta360Trailer
