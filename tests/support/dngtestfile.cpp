/*
 * Builds DNG test files in two passes. write() first lets libtiff write the directories in a fixed
 * order: the thumbnail with the DNG tags, the raw image, the SubIFD previews, then the chained
 * previews. The position of a chained JPEG is known only once its strip is on disk, so
 * patchChainedOffsets() then reopens the closed file, looks up the strip offsets and overwrites
 * the placeholder entries byte by byte. The order of the directories decides which become SubIFDs,
 * so it must not change.
 */
#include "dngtestfile.h"

#include "testsupport.h"
#include "tiffdirectory.h"
#include "tifffields.h"

#include <QFile>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <tiffio.h>

namespace DngTestFile {

namespace {

// written as placeholders and patched once the strip offset is known
constexpr ttag_t jpegOffsetTag = TiffTag::JpegInterchangeFormat;
constexpr ttag_t jpegLengthTag = TiffTag::JpegInterchangeFormatLength;

// The fifth and sixth members set the calling convention of TIFFSetField: the TIFF_VARIABLE2
// fields take a uint32_t count and a pointer, the others one plain value. A single LONG is stored
// inside its directory entry, which is what allows the JPEG entries to be patched in place.
const TIFFFieldInfo testFields[] = {
    {TiffTag::ProfileToneCurve, TIFF_VARIABLE2, TIFF_VARIABLE2, TIFF_FLOAT, FIELD_CUSTOM, 1, 1,
     const_cast<char *>("ProfileToneCurve")},
    {TiffTag::ForwardMatrix1, TIFF_VARIABLE2, TIFF_VARIABLE2, TIFF_SRATIONAL, FIELD_CUSTOM, 1, 1,
     const_cast<char *>("ForwardMatrix1")},
    {TiffTag::PreviewColorSpace, 1, 1, TIFF_LONG, FIELD_CUSTOM, 1, 0, const_cast<char *>("PreviewColorSpace")},
    {TiffTag::BaselineExposureOffset, TIFF_VARIABLE2, TIFF_VARIABLE2, TIFF_SRATIONAL, FIELD_CUSTOM, 1, 1,
     const_cast<char *>("BaselineExposureOffset")},
    {jpegOffsetTag, 1, 1, TIFF_LONG, FIELD_CUSTOM, 1, 0, const_cast<char *>("TestJpegOffset")},
    {jpegLengthTag, 1, 1, TIFF_LONG, FIELD_CUSTOM, 1, 0, const_cast<char *>("TestJpegLength")},
};

// libtiff takes the values of rational array tags as float, while Options holds double.
std::vector<float> asFloats(const std::vector<double> &values)
{
    return std::vector<float>(values.begin(), values.end());
}

// Called twice for a chained preview, for the strip and again for its length, so both calls must
// yield the same bytes. A supplied jpeg wins, but the directory's width and height still come from
// preview.image.
QByteArray jpegOf(const Preview &preview)
{
    if (!preview.jpeg.isEmpty())
        return preview.jpeg;
    return TestSupport::encodedImage(".jpg", preview.image, {cv::IMWRITE_JPEG_QUALITY, 95});
}

// TIFFSetField is variadic, so the casts have to match the type libtiff reads for each tag.
// RowsPerStrip equal to the height puts the whole image in strip 0, the only strip the JPEG writer
// and the patching deal with.
void setImageFields(TIFF *tiff, int subFileType, int width, int height, int samples, int bits, int photometric)
{
    TIFFSetField(tiff, TIFFTAG_SUBFILETYPE, uint32_t(subFileType));
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, uint32_t(width));
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, uint32_t(height));
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, uint16_t(samples));
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, uint16_t(bits));
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, uint16_t(photometric));
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, uint16_t(PLANARCONFIG_CONTIG));
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, uint32_t(height));
}

bool writeRows(TIFF *tiff, const cv::Mat &interleaved)
{
    for (int y = 0; y < interleaved.rows; ++y) {
        // The writer takes a non-const buffer, so it gets a copy of the row.
        cv::Mat row = interleaved.row(y).clone();
        if (TIFFWriteScanline(tiff, row.ptr(), uint32_t(y), 0) != 1)
            return false;
    }
    return true;
}

bool writeDngTags(TIFF *tiff, const Options &options)
{
    const uint8_t version[4] = {1, 4, 0, 0};
    TIFFSetField(tiff, TIFFTAG_DNGVERSION, version);
    TIFFSetField(tiff, TIFFTAG_DNGBACKWARDVERSION, version);
    TIFFSetField(tiff, TIFFTAG_MAKE, "Kestrune");
    TIFFSetField(tiff, TIFFTAG_MODEL, options.uniqueCameraModel.constData());
    TIFFSetField(tiff, TIFFTAG_UNIQUECAMERAMODEL, options.uniqueCameraModel.constData());
    TIFFSetField(tiff, TIFFTAG_ORIENTATION, uint16_t(options.orientation));
    const std::vector<float> colorMatrix =
        asFloats(options.colorMatrix1.empty() ? xyzToProPhoto() : options.colorMatrix1);
    // libtiff reads exactly nine floats here, so a custom colorMatrix1 needs nine values;
    // asShotNeutral likewise needs three.
    TIFFSetField(tiff, TIFFTAG_COLORMATRIX1, 9, colorMatrix.data());
    TIFFSetField(tiff, TIFFTAG_CALIBRATIONILLUMINANT1, uint16_t(23)); // D50
    if (!options.forwardMatrix1.empty()) {
        const std::vector<float> forward = asFloats(options.forwardMatrix1);
        TIFFSetField(tiff, TiffTag::ForwardMatrix1, uint32_t(forward.size()), forward.data());
    }
    if (!options.asShotNeutral.empty()) {
        const std::vector<float> neutral = asFloats(options.asShotNeutral);
        TIFFSetField(tiff, TIFFTAG_ASSHOTNEUTRAL, 3, neutral.data());
    }
    TIFFSetField(tiff, TIFFTAG_BASELINEEXPOSURE, options.baselineExposure);
    // Written only on request, so that a test can tell a missing tag from an offset of zero.
    if (options.withBaselineExposureOffset) {
        const float offset = float(options.baselineExposureOffset);
        TIFFSetField(tiff, TiffTag::BaselineExposureOffset, uint32_t(1), &offset);
    }
    if (!options.toneCurve.empty())
        TIFFSetField(tiff, TiffTag::ProfileToneCurve, uint32_t(options.toneCurve.size()), options.toneCurve.data());
    return true;
}

bool writeRawImage(TIFF *tiff, const Options &options)
{
    // The channel count alone picks the kind of raw file: three channels give linear raw,
    // otherwise a colour filter array. Samples are declared as 16 bits, so the matrix must have
    // 16-bit elements.
    const bool linear = options.raw.channels() == 3;
    setImageFields(tiff, 0, options.raw.cols, options.raw.rows, linear ? 3 : 1, 16,
                   linear ? 34892 : PHOTOMETRIC_CFA);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, uint16_t(COMPRESSION_NONE));
    if (!linear) {
        const uint16_t dimensions[2] = {2, 2};
        const uint8_t rggb[4] = {0, 1, 1, 2};
        TIFFSetField(tiff, TIFFTAG_CFAREPEATPATTERNDIM, dimensions);
        TIFFSetField(tiff, TIFFTAG_CFAPATTERN, 4, rggb);
    }
    const float black = float(options.blackLevel);
    TIFFSetField(tiff, TIFFTAG_BLACKLEVEL, 1, &black);
    const uint32_t white = uint32_t(options.whiteLevel);
    TIFFSetField(tiff, TIFFTAG_WHITELEVEL, 1, &white);
    cv::Mat stored = options.raw;
    if (linear)
        cv::cvtColor(options.raw, stored, cv::COLOR_BGR2RGB);
    return writeRows(tiff, stored);
}

bool writeJpegStrip(TIFF *tiff, const Preview &preview, bool asBaselineJpeg)
{
    const QByteArray jpeg = jpegOf(preview);
    setImageFields(tiff, preview.newSubFileType, preview.image.cols, preview.image.rows, 3, 8,
                   asBaselineJpeg ? PHOTOMETRIC_YCBCR : PHOTOMETRIC_RGB);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, uint16_t(asBaselineJpeg ? COMPRESSION_JPEG : COMPRESSION_NONE));
    if (preview.previewColorSpace >= 0)
        TIFFSetField(tiff, TiffTag::PreviewColorSpace, uint32_t(preview.previewColorSpace));
    // A chained preview is declared as uncompressed RGB although its strip holds JPEG data; a
    // reader finds it through these two tags. They are set to 0 now because patching can overwrite
    // an entry but not add one.
    if (!asBaselineJpeg) {
        TIFFSetField(tiff, jpegOffsetTag, uint32_t(0));
        TIFFSetField(tiff, jpegLengthTag, uint32_t(0));
    }
    // The raw call stores the JPEG bytes as they are, without encoding them again.
    return TIFFWriteRawStrip(tiff, 0, const_cast<char *>(jpeg.constData()), tmsize_t(jpeg.size())) >= 0;
}

/// Points the JPEGInterchangeFormat entries of every chained IFD at that IFD's strip.
/// The lengths are passed in: libtiff replaces a strip byte count that is short for the
/// image size by its own estimate.
bool patchChainedOffsets(const QString &path, const std::vector<quint32> &lengths)
{
    TIFF *tiff = TIFFOpen(QFile::encodeName(path).constData(), "r");
    if (!tiff)
        return false;
    // Holds copies of the values, because the array behind offsets belongs to libtiff and does not
    // outlast the current directory.
    struct Patch { uint64_t entryTable; uint16_t entries; uint64_t offset; uint64_t length; };
    std::vector<Patch> patches;
    // Directory 0 is IFD0, and SubIFDs are not part of this chain, so directory 1 is the first
    // chained preview and pairs with lengths[0].
    for (tdir_t dir = 1; dir <= lengths.size() && TIFFSetDirectory(tiff, dir); ++dir) {
        uint64_t *offsets = nullptr;
        if (TIFFGetField(tiff, TIFFTAG_STRIPOFFSETS, &offsets) && offsets)
            patches.push_back({TIFFCurrentDirOffset(tiff), 0, offsets[0], lengths[dir - 1]});
    }
    TIFFClose(tiff);

    QFile file(path);
    if (!file.open(QIODevice::ReadWrite))
        return false;
    for (const Patch &patch : patches) {
        file.seek(qint64(patch.entryTable));
        const QByteArray countBytes = file.read(2);
        // Combined low byte first, so the file must be little-endian, as libtiff writes it in mode
        // "w" on a little-endian host.
        const int entries = uchar(countBytes[0]) | (uchar(countBytes[1]) << 8);
        for (int i = 0; i < entries; ++i) {
            // A classic TIFF directory is a 2-byte count followed by 12-byte entries with the
            // value at byte 8. For a table at 1000, entry 3 starts at 1000 + 2 + 36 = 1038 and its
            // value at 1046.
            const qint64 entry = qint64(patch.entryTable) + 2 + 12 * i;
            file.seek(entry);
            const QByteArray raw = file.read(2);
            const int tag = uchar(raw[0]) | (uchar(raw[1]) << 8);
            if (tag != int(jpegOffsetTag) && tag != int(jpegLengthTag))
                continue;
            const auto value = quint32(tag == int(jpegOffsetTag) ? patch.offset : patch.length);
            const char bytes[4] = {char(value), char(value >> 8), char(value >> 16), char(value >> 24)};
            file.seek(entry + 8);
            file.write(bytes, 4);
        }
    }
    return true;
}

} // namespace

// Row-major, one row per output channel. D50 white (0.9642, 1, 0.8252) maps to about (1, 1, 1);
// the last row, for instance, gives 1.2118128 * 0.8252.
std::vector<double> xyzToProPhoto()
{
    return {1.3459433, -0.2556075, -0.0511118, -0.5445989, 1.5081673, 0.0205351, 0.0, 0.0, 1.2118128};
}

cv::Mat twoToneImage(cv::Size size, cv::Scalar left, cv::Scalar right)
{
    cv::Mat image(size, CV_8UC3, left);
    // With an odd width the right part gets the extra column: 7 splits into 3 and 4.
    image(cv::Rect(size.width / 2, 0, size.width - size.width / 2, size.height)).setTo(right);
    return image;
}

bool write(const QString &path, const Options &options)
{
    // Has to precede the writing, since TIFFSetField rejects tags libtiff does not know.
    registerTiffFields(testFields);
    TIFF *tiff = TIFFOpen(QFile::encodeName(path).constData(), "w");
    if (!tiff)
        return false;
    std::vector<const Preview *> subPreviews, chainedPreviews;
    for (const Preview &preview : options.previews)
        (preview.chained ? chainedPreviews : subPreviews).push_back(&preview);

    // libtiff makes the next directories written, as many as this array has entries, SubIFDs of
    // IFD0 and fills in their offsets. With two SubIFD previews there are three entries: the raw
    // image and both previews go there, and the directory after them joins the main chain.
    std::vector<uint64_t> subOffsets(1 + subPreviews.size(), 0);
    TIFFSetField(tiff, TIFFTAG_SUBIFD, uint16_t(subOffsets.size()), subOffsets.data());
    const cv::Mat thumbnail(8, 8, CV_8UC3, cv::Scalar(90, 90, 90));
    setImageFields(tiff, 1, thumbnail.cols, thumbnail.rows, 3, 8, PHOTOMETRIC_RGB);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, uint16_t(COMPRESSION_NONE));
    // Once a step fails, ok skips all later writes, yet the file is still closed below; a partial
    // file may stay on disk.
    bool ok = writeDngTags(tiff, options) && writeRows(tiff, thumbnail) && TIFFWriteDirectory(tiff);
    ok = ok && writeRawImage(tiff, options) && TIFFWriteDirectory(tiff);
    for (const Preview *preview : subPreviews)
        ok = ok && writeJpegStrip(tiff, *preview, true) && TIFFWriteDirectory(tiff);
    std::vector<quint32> chainedLengths;
    for (const Preview *preview : chainedPreviews) {
        ok = ok && writeJpegStrip(tiff, *preview, false) && TIFFWriteDirectory(tiff);
        chainedLengths.push_back(quint32(jpegOf(*preview).size()));
    }
    TIFFClose(tiff);
    // Patching needs the closed, complete file, as it reads the finished directories back.
    return ok && (chainedPreviews.empty() || patchChainedOffsets(path, chainedLengths));
}

} // namespace DngTestFile
