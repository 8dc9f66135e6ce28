/*
 * Parses the structure of classic TIFF and BigTIFF files into directories of raw entry values,
 * which are decoded only when asked for. TiffFile::open must succeed first: it fixes the byte
 * order, the offset width and the first directory offset that later reads depend on. readChain and
 * readChildren both go through readDirectory, which fetches its bytes with readBytes, where ranges
 * are checked. The list of visited offsets is shared by these calls, so a directory can be read
 * once per open, and a second readChain gives an empty result.
 */
#include "tiffdirectory.h"

#include <algorithm>
#include <cstring>

namespace {

// Directories larger than this are corrupt in any file this program reads.
constexpr quint64 maxEntriesPerDirectory = 4096;
// 64 MiB for the value of one entry, so a corrupt count cannot ask for a huge allocation.
constexpr quint64 maxValueBytes = 64ull << 20;
// Limits the length of a chain and also the number of directories tried per open file, children
// included.
constexpr int maxDirectories = 256;

// Bytes per value of a TIFF field type; 0 marks an unknown type, which readEntryValue drops.
int typeSize(quint16 type)
{
    switch (type) {
    case 1: case 2: case 6: case 7: return 1;
    case 3: case 8: return 2;
    case 4: case 9: case 11: case 13: return 4;
    case 5: case 10: case 12: case 16: case 17: case 18: return 8;
    default: return 0;
    }
}

bool isSignedType(quint16 type)
{
    return type == 6 || type == 8 || type == 9 || type == 10 || type == 17;
}

quint64 readUnsigned(const char *bytes, int size, bool littleEndian)
{
    quint64 value = 0;
    for (int i = 0; i < size; ++i) {
        // The most significant byte is taken first: the last one in little-endian data, the first
        // one otherwise. The bytes 2A 00 give 0x002A = 42 when little-endian and 0x2A00 when
        // big-endian.
        const auto byte = quint64(uchar(bytes[littleEndian ? size - 1 - i : i]));
        value = (value << 8) | byte;
    }
    return value;
}

qint64 signExtend(quint64 value, int size)
{
    if (size >= 8)
        return qint64(value);
    // Moves the sign bit of the value to bit 63, then shifts back arithmetically. For size 2 the
    // shift is 48, and 0xFFFE becomes -2.
    const int shift = 64 - 8 * size;
    return qint64(value << shift) >> shift;
}

} // namespace

const TiffDirectory::Entry *TiffDirectory::entry(quint16 tag) const
{
    // When a tag is repeated, the first entry in file order wins.
    for (const Entry &e : entries)
        if (e.tag == tag)
            return &e;
    return nullptr;
}

quint64 TiffDirectory::count(quint16 tag) const
{
    const Entry *e = entry(tag);
    return e ? e->count : 0;
}

std::optional<quint64> TiffDirectory::unsignedValue(quint16 tag, quint64 index) const
{
    const Entry *e = entry(tag);
    // The stored value holds count times the type size in bytes, so this index check also keeps
    // the read below inside the array.
    if (!e || index >= e->count)
        return std::nullopt;
    // ASCII, rational and floating types are refused. Signed types pass without sign extension, so
    // an SBYTE of -1 comes back as 255.
    switch (e->type) {
    case 1: case 3: case 4: case 6: case 7: case 8: case 9: case 13: case 16: case 17: case 18:
        break;
    default:
        return std::nullopt;
    }
    const int size = typeSize(e->type);
    return readUnsigned(e->value.constData() + index * size, size, littleEndian);
}

std::vector<quint64> TiffDirectory::unsignedValues(quint16 tag) const
{
    std::vector<quint64> values;
    const quint64 n = count(tag);
    for (quint64 i = 0; i < n; ++i) {
        const auto value = unsignedValue(tag, i);
        // One type covers the whole entry, so an entry that is not an integer fails at index 0 and
        // gives an empty list.
        if (!value)
            return {};
        values.push_back(*value);
    }
    return values;
}

std::vector<double> TiffDirectory::realValues(quint16 tag) const
{
    const Entry *e = entry(tag);
    if (!e)
        return {};
    const int size = typeSize(e->type);
    if (size == 0 || e->type == 2)
        return {};
    std::vector<double> values;
    values.reserve(e->count);
    const char *data = e->value.constData();
    for (quint64 i = 0; i < e->count; ++i) {
        const char *item = data + i * size;
        double value = 0.0;
        if (e->type == 5 || e->type == 10) {
            // A rational is two 32-bit numbers, numerator first. Each half is decoded by itself,
            // because swapping the 8 bytes as a whole would exchange them in little-endian files.
            const quint64 numerator = readUnsigned(item, 4, littleEndian);
            const quint64 denominator = readUnsigned(item + 4, 4, littleEndian);
            if (e->type == 10)
                value = double(signExtend(numerator, 4)) / double(signExtend(denominator, 4));
            else
                value = double(numerator) / double(denominator);
        } else if (e->type == 11) {
            // The bits are first put into host order as an integer, then copied into the float; a
            // pointer cast would break the aliasing rules.
            const auto bits = quint32(readUnsigned(item, 4, littleEndian));
            float f;
            std::memcpy(&f, &bits, sizeof f);
            value = f;
        } else if (e->type == 12) {
            const quint64 bits = readUnsigned(item, 8, littleEndian);
            std::memcpy(&value, &bits, sizeof value);
        } else {
            const quint64 raw = readUnsigned(item, size, littleEndian);
            value = isSignedType(e->type) ? double(signExtend(raw, size)) : double(raw);
        }
        values.push_back(value);
    }
    return values;
}

std::optional<double> TiffDirectory::realValue(quint16 tag) const
{
    const std::vector<double> values = realValues(tag);
    if (values.empty())
        return std::nullopt;
    return values.front();
}

QByteArray TiffDirectory::asciiValue(quint16 tag) const
{
    const Entry *e = entry(tag);
    if (!e || (e->type != 2 && e->type != 1 && e->type != 7))
        return {};
    // The count may include the terminating zero and bytes after it; without a zero the whole
    // value is the text.
    const qsizetype end = e->value.indexOf('\0');
    return end < 0 ? e->value : e->value.left(end);
}

bool TiffFile::open(const QString &path)
{
    file.close();
    // Offsets seen in a file opened before would otherwise block directories at the same positions
    // in this one.
    visited.clear();
    file.setFileName(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    fileSize = file.size();
    // A BigTIFF header has 16 bytes and a classic one 8, so a shorter read is still accepted down
    // to 8.
    const QByteArray header = file.read(16);
    if (header.size() < 8)
        return failOpen();
    if (header.startsWith("II"))
        littleEndian = true;
    else if (header.startsWith("MM"))
        littleEndian = false;
    else
        return failOpen();
    const quint64 version = readUnsigned(header.constData() + 2, 2, littleEndian);
    if (version == 42) {
        bigTiff = false;
        firstOffset = readUnsigned(header.constData() + 4, 4, littleEndian);
    } else if (version == 43 && header.size() >= 16) {
        // BigTIFF: offset size 8, then a reserved zero
        if (readUnsigned(header.constData() + 4, 2, littleEndian) != 8)
            return failOpen();
        bigTiff = true;
        firstOffset = readUnsigned(header.constData() + 8, 8, littleEndian);
    } else {
        return failOpen();
    }
    return true;
}

bool TiffFile::failOpen()
{
    file.close();
    return false;
}

std::vector<TiffDirectory> TiffFile::readChain()
{
    std::vector<TiffDirectory> chain;
    quint64 offset = firstOffset;
    // Ends at offset 0, at the limit or at the first directory that cannot be read; those read
    // before it are kept.
    while (offset != 0 && chain.size() < size_t(maxDirectories)) {
        std::optional<TiffDirectory> dir = readDirectory(offset);
        if (!dir)
            break;
        offset = dir->nextOffset;
        chain.push_back(std::move(*dir));
    }
    return chain;
}

std::vector<TiffDirectory> TiffFile::readChildren(const TiffDirectory &dir, quint16 pointerTag)
{
    std::vector<TiffDirectory> children;
    for (quint64 offset : dir.unsignedValues(pointerTag)) {
        // Unreadable children are skipped, so an index in the result need not match the index in
        // the offset list.
        if (std::optional<TiffDirectory> child = readDirectory(offset))
            children.push_back(std::move(*child));
    }
    return children;
}

std::optional<TiffDirectory> TiffFile::readDirectory(quint64 offset)
{
    // Offsets below 8 would lie in the header, and TIFF requires directories to begin on an even
    // offset.
    if (!file.isOpen() || offset < 8 || offset >= quint64(fileSize) || (offset & 1))
        return std::nullopt;
    if (std::find(visited.begin(), visited.end(), offset) != visited.end()
        || visited.size() >= size_t(maxDirectories))
        return std::nullopt;
    // Recorded before parsing, so a directory that fails below is not tried again and still counts
    // toward the limit.
    visited.push_back(offset);

    const int countSize = bigTiff ? 8 : 2;
    const int entrySize = bigTiff ? 20 : 12;
    const int offsetSize = bigTiff ? 8 : 4;
    const QByteArray countBytes = readBytes(offset, countSize);
    if (countBytes.isEmpty())
        return std::nullopt;
    const quint64 entryCount = readUnsigned(countBytes.constData(), countSize, littleEndian);
    if (entryCount == 0 || entryCount > maxEntriesPerDirectory)
        return std::nullopt;
    // The entries and the next-directory offset after them are read in one go: 10 classic entries
    // take 10 * 12 + 4 = 124 bytes.
    const QByteArray table = readBytes(offset + countSize, entryCount * entrySize + offsetSize);
    if (table.isEmpty())
        return std::nullopt;

    TiffDirectory dir;
    dir.offset = offset;
    dir.littleEndian = littleEndian;
    for (quint64 i = 0; i < entryCount; ++i) {
        TiffDirectory::Entry entry;
        const char *raw = table.constData() + i * entrySize;
        entry.tag = quint16(readUnsigned(raw, 2, littleEndian));
        entry.type = quint16(readUnsigned(raw + 2, 2, littleEndian));
        entry.count = readUnsigned(raw + 4, bigTiff ? 8 : 4, littleEndian);
        // An entry with an unusable value is left out while the rest of the directory stays, so
        // has() is false for its tag.
        if (readEntryValue(entry, raw + (bigTiff ? 12 : 8)))
            dir.entries.push_back(std::move(entry));
    }
    dir.nextOffset = readUnsigned(table.constData() + entryCount * entrySize, offsetSize, littleEndian);
    return dir;
}

bool TiffFile::readEntryValue(TiffDirectory::Entry &entry, const char *valueField)
{
    const int size = typeSize(entry.type);
    // Dividing the limit instead of multiplying the count avoids overflow with a 64-bit count. For
    // 8-byte types the most allowed is 8388608 values.
    if (size == 0 || entry.count == 0 || entry.count > maxValueBytes / size)
        return false;
    const quint64 bytes = entry.count * size;
    const int inlineSize = bigTiff ? 8 : 4;
    // Short values sit in the entry itself, from its first byte on. In a classic file two SHORTs
    // (4 bytes) fit, while three (6 bytes) are stored elsewhere and the field holds their offset.
    if (bytes <= quint64(inlineSize)) {
        entry.value = QByteArray(valueField, qsizetype(bytes));
        return true;
    }
    const quint64 valueOffset = readUnsigned(valueField, inlineSize, littleEndian);
    entry.value = readBytes(valueOffset, bytes);
    return !entry.value.isEmpty();
}

QByteArray TiffFile::readBytes(quint64 offset, quint64 length)
{
    // The offset is checked first so that the subtraction cannot wrap, and offset + length is
    // never formed, as it could. With a file of 100 bytes, offset 90 and length 20 are refused
    // because 20 > 10.
    if (!file.isOpen() || length == 0 || offset > quint64(fileSize)
        || length > quint64(fileSize) - offset)
        return {};
    if (!file.seek(qint64(offset)))
        return {};
    QByteArray bytes = file.read(qint64(length));
    if (quint64(bytes.size()) != length)
        return {};
    return bytes;
}
