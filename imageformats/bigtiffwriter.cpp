/*
 * Checks the request, then writes the tags, the rows and the directory through libtiff into a
 * staged file, which is committed only if all of that succeeded. The caller chooses between
 * classic TIFF and BigTIFF; write does not consult needsBigTiff itself.
 */
#include "bigtiffwriter.h"

#include "stagedfile.h"
#include "tiffopen.h"

#include <tiffio.h>

#include <cstring>
#include <limits>
#include <vector>

namespace {

bool isSupportedCompression(int compression)
{
    return compression == COMPRESSION_NONE || compression == COMPRESSION_LZW
           || compression == COMPRESSION_ADOBE_DEFLATE || compression == COMPRESSION_DEFLATE;
}

bool isValidView(const BigTiffImageView &view)
{
    return view.data && view.width > 0 && view.height > 0
           && (view.channels == 1 || view.channels == 3 || view.channels == 4)
           && (view.bitsPerSample == 8 || view.bitsPerSample == 16);
}

bool setFields(TIFF *tiff, const BigTiffImageView &view, int compression, const QByteArray &iccProfile)
{
    // The order matters: the default strip size is worked out from the width, sample layout and
    // compression set before it. The casts matter too, since TIFFSetField is variadic and reads
    // each value as the type its tag prescribes.
    bool ok = TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, uint32_t(view.width))
              && TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, uint32_t(view.height))
              && TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, uint16_t(view.channels))
              && TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, uint16_t(view.bitsPerSample))
              && TIFFSetField(tiff, TIFFTAG_SAMPLEFORMAT, uint16_t(SAMPLEFORMAT_UINT))
              && TIFFSetField(tiff, TIFFTAG_ORIENTATION, uint16_t(ORIENTATION_TOPLEFT))
              && TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, uint16_t(PLANARCONFIG_CONTIG))
              && TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC,
                              uint16_t(view.channels == 1 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB))
              && TIFFSetField(tiff, TIFFTAG_COMPRESSION, uint16_t(compression))
              && TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tiff, 0));
    // The predictor tag belongs to the LZW and Deflate codecs, so it can be set only after the
    // compression and not at all for uncompressed files.
    if (ok && compression != COMPRESSION_NONE)
        ok = TIFFSetField(tiff, TIFFTAG_PREDICTOR, uint16_t(PREDICTOR_HORIZONTAL));
    // RGB accounts for three samples, so the fourth is declared as alpha, with colours not
    // premultiplied by it.
    if (ok && view.channels == 4) {
        const uint16_t extra = EXTRASAMPLE_UNASSALPHA;
        ok = TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, uint16_t(1), &extra);
    }
    if (ok && !iccProfile.isEmpty())
        ok = TIFFSetField(tiff, TIFFTAG_ICCPROFILE, uint32_t(iccProfile.size()), iccProfile.constData());
    return ok;
}

bool writeRows(TIFF *tiff, const BigTiffImageView &view)
{
    // the predictor rewrites the row it is given, so each row goes through a scratch copy
    const size_t rowBytes = size_t(view.width) * size_t(view.channels) * size_t(view.bitsPerSample / 8);
    std::vector<unsigned char> scratch(rowBytes);
    const auto *first = static_cast<const unsigned char *>(view.data);
    for (int y = 0; y < view.height; ++y) {
        // Source rows may be padded: 1000 RGB pixels of 16 bits take 6000 bytes, and only those
        // are copied whatever bytesPerLine is.
        std::memcpy(scratch.data(), first + std::int64_t(y) * view.bytesPerLine, rowBytes);
        if (TIFFWriteScanline(tiff, scratch.data(), uint32_t(y), 0) != 1)
            return false;
    }
    return true;
}

} // namespace

bool BigTiffWriter::write(const QString &path, const BigTiffImageView &view, int compression,
                          const QByteArray &iccProfile, bool bigTiff)
{
    if (!isValidView(view) || !isSupportedCompression(compression))
        return false;
    StagedFile staged(path);
    if (!staged.isValid())
        return false;
    TIFF *tiff = openTiffQuietly(staged.temporaryPath(), bigTiff ? "w8" : "w");
    if (!tiff)
        return false;
    // Directory and flush are checked here because TIFFClose returns nothing and could not report
    // a failed write.
    const bool written = setFields(tiff, view, compression, iccProfile) && writeRows(tiff, view)
                         && TIFFWriteDirectory(tiff) == 1 && TIFFFlush(tiff) == 1;
    // Closed on failure as well, and before the commit, so that the file is complete and no longer
    // open when it replaces the target.
    TIFFClose(tiff);
    return written && staged.commit();
}

bool BigTiffWriter::needsBigTiff(std::int64_t width, std::int64_t height, int bytesPerPixel)
{
    // Computed in 64 bits from the uncompressed size: 20000 x 20000 pixels of 6 bytes are
    // 2,400,000,000 and need BigTIFF, while 6000 x 4000 of them are 144,000,000 and do not.
    return width * height * bytesPerPixel > std::numeric_limits<std::int32_t>::max();
}
