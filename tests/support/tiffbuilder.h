#pragma once

#include <QByteArray>
#include <QList>

/// A small TIFF: directories linked in order (or by the given next offsets), each with
/// (tag, type, count, value) entries; longer values are blobs appended after the directories.
class TiffBuilder
{
public:
    struct Entry
    {
        quint16 tag;
        quint16 type;
        quint32 count;
        quint32 value;
    };

    explicit TiffBuilder(bool littleEndian);

    QByteArray build(const QList<QList<Entry>> &directories, const QList<QByteArray> &blobs = {},
                     bool linkDirectories = true, const QList<quint32> &extraNext = {}) const;

    /// Where the first blob starts for these directories.
    static quint32 blobStart(const QList<QList<Entry>> &directories);

    /// value in the builder's byte order.
    QByteArray u16(quint16 value) const;
    QByteArray u32be(quint32 value) const;

private:
    bool m_little;
};
