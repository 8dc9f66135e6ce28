/*
 * Builds a three-directory DNG in a temporary file and moves it into place once everything has
 * succeeded. write checks the request, registers the extra tags and then writes the thumbnail, raw
 * and preview directories. That order matters, because the first one reserves two SubIFD slots
 * that libtiff fills with the next two directories. Helpers report failure as false, and the &&
 * chains stop at the first one. The linear flag selects the colour matrix and colorimetric
 * reference in the first directory and the linearisation table in the raw one, and these must
 * agree.
 */
#include "dngwriter.h"

#include "libraryguard.h"
#include "losslessjpeg.h"
#include "stagedfile.h"
#include "tiffdirectory.h"
#include "tifffields.h"
#include "tiffopen.h"

#include <tiffio.h>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <vector>

namespace {

constexpr uint16_t linearRawPhotometric = 34892;
constexpr uint32_t tileSide = 256;
constexpr uint32_t previewColorSpaceSrgb = 2;

// XYZ (D50) to the camera space of the data: linear ProPhoto (ISO 22028-2) or linear sRGB
// adapted to D50 with Bradford (Lindbloom's table).
const float xyzToProPhoto[9] = {1.3459433f, -0.2556075f, -0.0511118f, -0.5445989f, 1.5081673f,
                                0.0205351f, 0.0f, 0.0f, 1.2118128f};
const float xyzToSrgb[9] = {3.1338561f, -1.6168667f, -0.4906146f, -0.9787684f, 1.9161415f,
                            0.0334540f, 0.0719453f, -0.2289914f, 1.4052427f};

// DNG tags libtiff does not define
const TIFFFieldInfo dngFields[] = {
    {TiffTag::ColorimetricReference, 1, 1, TIFF_SHORT, FIELD_CUSTOM, 1, 0, const_cast<char *>("ColorimetricReference")},
    {TiffTag::ProfileName, -1, -1, TIFF_ASCII, FIELD_CUSTOM, 1, 0, const_cast<char *>("ProfileName")},
    {TiffTag::PreviewColorSpace, 1, 1, TIFF_LONG, FIELD_CUSTOM, 1, 0, const_cast<char *>("PreviewColorSpace")},
};

bool isValid(const DngWriteRequest &request)
{
    // A default-constructed thumbnail is refused by its type, CV_8UC1. The JPEG bytes are not
    // parsed, so jpegPreviewSize must be the size of the real stream.
    return request.image.type() == CV_16UC3 && !request.image.empty() && request.thumbnail.type() == CV_8UC3
           && !request.jpegPreview.isEmpty() && request.jpegPreviewSize.area() > 0;
}

bool setImageFields(TIFF *tiff, uint32_t subFileType, cv::Size size, int bits, uint16_t photometric,
                    uint16_t compression)
{
    // TIFFSetField is variadic and reads each argument by the tag's own type, so the casts have to
    // match what libtiff expects.
    return TIFFSetField(tiff, TIFFTAG_SUBFILETYPE, subFileType)
           && TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, uint32_t(size.width))
           && TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, uint32_t(size.height))
           && TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, uint16_t(3))
           && TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, uint16_t(bits))
           && TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, photometric)
           && TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, uint16_t(PLANARCONFIG_CONTIG))
           && TIFFSetField(tiff, TIFFTAG_COMPRESSION, compression);
}

/// Writes the rows of an interleaved image in R, G, B order from a B, G, R matrix.
bool writeRgbRows(TIFF *tiff, const cv::Mat &bgr)
{
    cv::Mat row;
    for (int y = 0; y < bgr.rows; ++y) {
        // cvtColor keeps the depth, so this serves the 8-bit thumbnail and the 16-bit raw image
        // alike; row is allocated once and reused.
        cv::cvtColor(bgr.row(y), row, cv::COLOR_BGR2RGB);
        if (TIFFWriteScanline(tiff, row.ptr(), uint32_t(y), 0) != 1)
            return false;
    }
    return true;
}

bool writeDngTags(TIFF *tiff, const DngWriteRequest &request)
{
    const uint8_t version[4] = {1, 7, 1, 0};
    const uint8_t backwardVersion[4] = {1, 1, 0, 0};
    const float analogBalance[3] = {1.0f, 1.0f, 1.0f};
    // D50 as white point, with matrices adapted to D50, gives neutral pixels equal channels: the
    // first ProPhoto row yields 1.3459 x 0.9642 - 0.2556 - 0.0511 x 0.8251 = 1.0.
    const float d50WhiteXY[2] = {0.3457f, 0.3585f};
    // The matrix has to describe the pixels writeRawIfd stores, so both look at request.linear.
    // ColorimetricReference 0 means scene-referred data, 1 output-referred.
    return TIFFSetField(tiff, TIFFTAG_DNGVERSION, version)
           && TIFFSetField(tiff, TIFFTAG_DNGBACKWARDVERSION, backwardVersion)
           && TIFFSetField(tiff, TIFFTAG_UNIQUECAMERAMODEL, request.uniqueCameraModel.constData())
           && TIFFSetField(tiff, TIFFTAG_ORIENTATION, uint16_t(ORIENTATION_TOPLEFT))
           && TIFFSetField(tiff, TIFFTAG_COLORMATRIX1, 9, request.linear ? xyzToProPhoto : xyzToSrgb)
           && TIFFSetField(tiff, TIFFTAG_CALIBRATIONILLUMINANT1, uint16_t(0))
           && TIFFSetField(tiff, TiffTag::ProfileName, "Embedded")
           && TIFFSetField(tiff, TIFFTAG_BASELINEEXPOSURE, request.baselineExposure)
           && TIFFSetField(tiff, TIFFTAG_BASELINENOISE, 1.0)
           && TIFFSetField(tiff, TIFFTAG_BASELINESHARPNESS, 1.0)
           && TIFFSetField(tiff, TIFFTAG_LINEARRESPONSELIMIT, 1.0)
           && TIFFSetField(tiff, TIFFTAG_SHADOWSCALE, 1.0)
           && TIFFSetField(tiff, TIFFTAG_ANALOGBALANCE, 3, analogBalance)
           && TIFFSetField(tiff, TIFFTAG_ASSHOTWHITEXY, d50WhiteXY)
           && TIFFSetField(tiff, TiffTag::ColorimetricReference, uint16_t(request.linear ? 0 : 1));
}

bool writeThumbnailIfd(TIFF *tiff, const DngWriteRequest &request)
{
    // The zeros are placeholders: libtiff writes the next two directories as SubIFDs and patches
    // their offsets in. The count of 2 must equal the number of directories written after this
    // one.
    uint64_t subIfdOffsets[2] = {0, 0};
    return TIFFSetField(tiff, TIFFTAG_SUBIFD, uint16_t(2), subIfdOffsets)
           && setImageFields(tiff, 1, request.thumbnail.size(), 8, PHOTOMETRIC_RGB, COMPRESSION_NONE)
           && TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, uint32_t(request.thumbnail.rows))
           && TIFFSetField(tiff, TiffTag::PreviewColorSpace, previewColorSpaceSrgb)
           && writeDngTags(tiff, request) && writeRgbRows(tiff, request.thumbnail)
           && TIFFWriteDirectory(tiff) == 1;
}

/// One lossless JPEG tile, padded to the full tile size by repeating the last column and row.
QByteArray encodedTile(const cv::Mat &bgr, const cv::Rect &area)
{
    const int side = int(tileSide);
    cv::Mat rgb, tile;
    cv::cvtColor(bgr(area), rgb, cv::COLOR_BGR2RGB);
    // A 600-pixel-wide image leaves 88 columns for its third tile, so 168 are added. The repeated
    // columns equal their left neighbour, which the encoder turns into differences of 0.
    cv::copyMakeBorder(rgb, tile, 0, side - area.height, 0, side - area.width, cv::BORDER_REPLICATE);
    // step1 is the row stride in 16-bit elements, the unit encode expects, not bytes.
    return LosslessJpeg::encode(tile.ptr<uint16_t>(), side, side, 3, std::ptrdiff_t(tile.step1()));
}

/// Lossless JPEG tiles; the tiles of one tile row are encoded in parallel and written in order.
bool writeCompressedRaw(TIFF *tiff, const cv::Mat &bgr)
{
    if (!TIFFSetField(tiff, TIFFTAG_TILEWIDTH, tileSide) || !TIFFSetField(tiff, TIFFTAG_TILELENGTH, tileSide))
        return false;
    const int side = int(tileSide);
    const int across = (bgr.cols + side - 1) / side;
    std::vector<QByteArray> encoded(static_cast<size_t>(across));
    uint32_t index = 0;
    for (int top = 0; top < bgr.rows; top += side) {
        const int height = std::min(side, bgr.rows - top);
        // Each worker fills its own slots of encoded; the TIFF handle is used only after the loop,
        // on the calling thread.
        cv::parallel_for_(cv::Range(0, across), [&](const cv::Range &range) {
            for (int column = range.start; column < range.end; ++column) {
                const int left = column * side;
                encoded[size_t(column)] = encodedTile(bgr, cv::Rect(left, top, std::min(side, bgr.cols - left), height));
            }
        });
        for (QByteArray &tile : encoded) {
            // Tiles are numbered left to right, then down, so index simply counts on. The raw
            // write stores the bytes as they are, past libtiff's own JPEG codec; an empty tile
            // means that encode refused its input.
            if (tile.isEmpty()
                || TIFFWriteRawTile(tiff, index++, tile.data(), tmsize_t(tile.size())) != tmsize_t(tile.size()))
                return false;
        }
    }
    return true;
}

bool writeRawIfd(TIFF *tiff, const DngWriteRequest &request)
{
    const cv::Mat &image = request.image;
    const uint32_t activeArea[4] = {0, 0, uint32_t(image.rows), uint32_t(image.cols)};
    const float cropOrigin[2] = {0.0f, 0.0f};
    const float cropSize[2] = {float(image.cols), float(image.rows)};
    const float black[3] = {0.0f, 0.0f, 0.0f};
    const uint32_t white[3] = {65535, 65535, 65535};
    // LibRaw 0.20 misplaces the rows of a tile wider than the image, and TIFF tiles are
    // multiples of 16 pixels wide, so images narrower than a tile are stored uncompressed
    const bool tiled = request.compressed && image.cols >= int(tileSide);
    bool ok = setImageFields(tiff, 0, image.size(), 16, linearRawPhotometric,
                             tiled ? COMPRESSION_JPEG : COMPRESSION_NONE)
              && TIFFSetField(tiff, TIFFTAG_ACTIVEAREA, activeArea)
              && TIFFSetField(tiff, TIFFTAG_DEFAULTCROPORIGIN, cropOrigin)
              && TIFFSetField(tiff, TIFFTAG_DEFAULTCROPSIZE, cropSize)
              && TIFFSetField(tiff, TIFFTAG_ANTIALIASSTRENGTH, 1.0)
              && TIFFSetField(tiff, TIFFTAG_BLACKLEVEL, 3, black)
              && TIFFSetField(tiff, TIFFTAG_WHITELEVEL, 3, white);
    if (ok && !request.linear) {
        // libtiff copies the table, so the local vector may end with this block.
        const std::vector<quint16> table = DngWriter::srgbLinearizationTable();
        ok = TIFFSetField(tiff, TIFFTAG_LINEARIZATIONTABLE, int(table.size()), table.data());
    }
    if (!ok)
        return false;
    // TIFFDefaultStripSize works from the width, depth and channel count, so it has to come after
    // setImageFields.
    if (tiled)
        ok = writeCompressedRaw(tiff, image);
    else
        ok = TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tiff, 0)) && writeRgbRows(tiff, image);
    return ok && TIFFWriteDirectory(tiff) == 1;
}

bool writePreviewIfd(TIFF *tiff, const DngWriteRequest &request)
{
    // The whole JPEG goes in as one strip covering the full height, the single-block layout
    // singleJpegTile in dngfile.cpp looks for.
    return setImageFields(tiff, 1, request.jpegPreviewSize, 8, PHOTOMETRIC_YCBCR, COMPRESSION_JPEG)
           && TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, uint32_t(request.jpegPreviewSize.height))
           && TIFFSetField(tiff, TiffTag::PreviewColorSpace, previewColorSpaceSrgb)
           && TIFFWriteRawStrip(tiff, 0, const_cast<char *>(request.jpegPreview.constData()),
                                tmsize_t(request.jpegPreview.size()))
                  == tmsize_t(request.jpegPreview.size())
           && TIFFWriteDirectory(tiff) == 1;
}

} // namespace

DngWriter::Status DngWriter::write(const QString &path, const DngWriteRequest &request)
{
    if (!isValid(request))
        return Status::InvalidRequest;
    // libtiff refuses to set a tag it does not know, so the registration has to precede writing.
    registerTiffFields(dngFields);
    StagedFile staged(path);
    if (!staged.isValid())
        return Status::CannotCreate;
    TIFF *tiff = openTiffQuietly(staged.temporaryPath(), "w");
    if (!tiff)
        return Status::CannotCreate;
    // tiles, rows and the linearisation table are allocated on the way
    const bool written = LibraryGuard::call(false, [&] {
        // TIFFClose returns nothing, so the explicit flush is what reports late write errors.
        return writeThumbnailIfd(tiff, request) && writeRawIfd(tiff, request) && writePreviewIfd(tiff, request)
               && TIFFFlush(tiff) == 1;
    });
    // LibraryGuard turns OpenCV exceptions and failed allocations into false, so the handle is
    // still closed here. Closing comes before commit, so that the file is complete and no longer
    // open when it is put in place.
    TIFFClose(tiff);
    return written && staged.commit() ? Status::Written : Status::WriteFailed;
}

std::vector<quint16> DngWriter::srgbLinearizationTable()
{
    // entries 0..65533 decode their own value; the last one stands for full white
    std::vector<quint16> table(65535);
    // Entry 1292 lies on the straight part: 1292 / 65535 is below 0.04045, and 1292 / 12.92 gives
    // 100. The power branch takes over from entry 2651.
    for (int i = 0; i < 65534; ++i) {
        const double encoded = i / 65535.0;
        const double linear = encoded <= 0.04045 ? encoded / 12.92 : std::pow((encoded + 0.055) / 1.055, 2.4);
        table[size_t(i)] = quint16(std::lround(linear * 65535.0));
    }
    // DNG gives a sample past the end of the table its last entry, so 65534 and 65535 both become
    // 65535.
    table[65534] = 65535;
    return table;
}
