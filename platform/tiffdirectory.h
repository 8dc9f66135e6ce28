#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

/// Tag numbers read by the raw and metadata layers.
namespace TiffTag {
constexpr quint16 NewSubFileType = 254;
constexpr quint16 ImageWidth = 256;
constexpr quint16 ImageLength = 257;
constexpr quint16 BitsPerSample = 258;
constexpr quint16 Compression = 259;
constexpr quint16 PhotometricInterpretation = 262;
constexpr quint16 Make = 271;
constexpr quint16 Model = 272;
constexpr quint16 StripOffsets = 273;
constexpr quint16 Orientation = 274;
constexpr quint16 SamplesPerPixel = 277;
constexpr quint16 RowsPerStrip = 278;
constexpr quint16 StripByteCounts = 279;
constexpr quint16 TileWidth = 322;
constexpr quint16 TileLength = 323;
constexpr quint16 TileOffsets = 324;
constexpr quint16 TileByteCounts = 325;
constexpr quint16 SubIFDs = 330;
constexpr quint16 JpegTables = 347;
constexpr quint16 JpegInterchangeFormat = 513;
constexpr quint16 JpegInterchangeFormatLength = 514;
constexpr quint16 XmlPacket = 700;
constexpr quint16 ExifIfd = 34665;
constexpr quint16 GpsIfd = 34853;
constexpr quint16 DngVersion = 50706;
constexpr quint16 UniqueCameraModel = 50708;
constexpr quint16 ColorMatrix1 = 50721;
constexpr quint16 ColorMatrix2 = 50722;
constexpr quint16 CameraCalibration1 = 50723;
constexpr quint16 CameraCalibration2 = 50724;
constexpr quint16 AnalogBalance = 50727;
constexpr quint16 AsShotNeutral = 50728;
constexpr quint16 AsShotWhiteXY = 50729;
constexpr quint16 BaselineExposure = 50730;
constexpr quint16 CalibrationIlluminant1 = 50778;
constexpr quint16 CalibrationIlluminant2 = 50779;
constexpr quint16 ColorimetricReference = 50879;
constexpr quint16 ProfileName = 50936;
constexpr quint16 ProfileToneCurve = 50940;
constexpr quint16 ForwardMatrix1 = 50964;
constexpr quint16 ForwardMatrix2 = 50965;
constexpr quint16 PreviewColorSpace = 50970;
constexpr quint16 BaselineExposureOffset = 51109;
} // namespace TiffTag

/// One image file directory: its entries, with values decoded on request in the file's byte
/// order. Values that did not fit the entry are read from the file when the directory is read.
class TiffDirectory
{
public:
    struct Entry
    {
        quint16 tag = 0;
        quint16 type = 0;
        quint64 count = 0;
        QByteArray value; ///< count values of the type, as stored
    };

    quint64 offset = 0;     ///< where the directory starts in the file
    quint64 nextOffset = 0; ///< the next directory of the chain, 0 at its end

    bool has(quint16 tag) const { return entry(tag) != nullptr; }
    const Entry *entry(quint16 tag) const;
    quint64 count(quint16 tag) const;

    /// The value at index of an integer-typed entry (BYTE, SHORT, LONG, LONG8, IFD and their
    /// signed forms read as unsigned).
    std::optional<quint64> unsignedValue(quint16 tag, quint64 index = 0) const;
    std::vector<quint64> unsignedValues(quint16 tag) const;
    /// Every value of a numeric entry as double (integers, RATIONAL, SRATIONAL, FLOAT, DOUBLE).
    std::vector<double> realValues(quint16 tag) const;
    std::optional<double> realValue(quint16 tag) const;
    /// An ASCII entry up to its first zero byte.
    QByteArray asciiValue(quint16 tag) const;

    std::vector<Entry> entries;
    bool littleEndian = true;
};

/// A small reader of TIFF structure (classic and BigTIFF): directory chains, their SubIFDs
/// and byte ranges. Every offset and length is checked against the file size in 64 bits, and
/// directory loops are refused, so a corrupt file gives an empty result, never a wild read.
class TiffFile
{
public:
    bool open(const QString &path);
    bool isOpen() const { return file.isOpen(); }
    qint64 size() const { return fileSize; }
    bool isBigTiff() const { return bigTiff; }

    /// The chain that starts at the header's first directory, in file order.
    std::vector<TiffDirectory> readChain();
    /// The directories named by an offset-list entry of dir (SubIFDs, EXIF IFD ...).
    std::vector<TiffDirectory> readChildren(const TiffDirectory &dir, quint16 pointerTag);
    std::optional<TiffDirectory> readDirectory(quint64 offset);
    /// length bytes from offset, or an empty array when they do not lie inside the file.
    QByteArray readBytes(quint64 offset, quint64 length);

private:
    bool failOpen();
    bool readEntryValue(TiffDirectory::Entry &entry, const char *valueField);

    QFile file;
    qint64 fileSize = 0;
    quint64 firstOffset = 0;
    bool littleEndian = true;
    bool bigTiff = false;
    std::vector<quint64> visited;
};
