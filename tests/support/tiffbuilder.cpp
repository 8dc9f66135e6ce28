/*
 * Assembles a TIFF file in memory from lists of directory entries and raw blobs, in either byte
 * order. Entry values, types and counts are written as given, so a caller can also build
 * inconsistent files.
 */
#include "tiffbuilder.h"

#include <QtEndian>

namespace {

constexpr quint32 headerSize = 8;
constexpr quint32 entrySize = 12;
constexpr quint16 shortType = 3;

quint32 directorySize(const QList<TiffBuilder::Entry> &entries)
{
    // Entry count, entries and link to the next directory: three entries take 2 + 36 + 4 = 42
    // bytes.
    return 2 + quint32(entries.size()) * entrySize + 4;
}

template<typename T>
QByteArray inOrder(T value, bool little)
{
    QByteArray bytes(int(sizeof(T)), '\0');
    if (little)
        qToLittleEndian(value, bytes.data());
    else
        qToBigEndian(value, bytes.data());
    return bytes;
}

} // namespace

TiffBuilder::TiffBuilder(bool littleEndian)
    : m_little(littleEndian)
{
}

QByteArray TiffBuilder::build(const QList<QList<Entry>> &directories, const QList<QByteArray> &blobs,
                              bool linkDirectories, const QList<quint32> &extraNext) const
{
    // layout: header, directories, blobs
    QList<quint32> offsets;
    // Offsets are worked out before writing, because the header and the links point to directories
    // further on.
    quint32 position = headerSize;
    for (const auto &entries : directories) {
        offsets.append(position);
        position += directorySize(entries);
    }
    QByteArray bytes = m_little ? QByteArray("II") : QByteArray("MM");
    bytes += u16(42) + u32be(offsets.isEmpty() ? 0 : offsets.first());
    for (int d = 0; d < directories.size(); ++d) {
        bytes += u16(quint16(directories[d].size()));
        for (const Entry &entry : directories[d]) {
            bytes += u16(entry.tag) + u16(entry.type) + u32be(entry.count);
            // a single SHORT sits in the first half of the value field
            if (entry.type == shortType && entry.count == 1)
                bytes += u16(quint16(entry.value)) + u16(0);
            else
                bytes += u32be(entry.value);
        }
        quint32 next = linkDirectories && d + 1 < directories.size() ? offsets[d + 1] : 0;
        // An entry of extraNext replaces the computed link, even with 0, so a chain can end early
        // or lead back to an earlier directory.
        if (d < extraNext.size())
            next = extraNext[d];
        bytes += u32be(next);
    }
    for (const QByteArray &blob : blobs)
        bytes += blob;
    return bytes;
}

quint32 TiffBuilder::blobStart(const QList<QList<Entry>> &directories)
{
    // Must add up the same sizes as build. One directory of two entries puts the first blob at 8 +
    // 30 = 38; later blobs follow without padding.
    quint32 position = headerSize;
    for (const auto &entries : directories)
        position += directorySize(entries);
    return position;
}

QByteArray TiffBuilder::u16(quint16 value) const
{
    return inOrder(value, m_little);
}

// Follows the byte order of the builder, so a little-endian one writes the lowest byte first.
QByteArray TiffBuilder::u32be(quint32 value) const
{
    return inOrder(value, m_little);
}
