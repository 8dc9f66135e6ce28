#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>

/// Non-owning description of interleaved pixel rows handed to BigTiffWriter.
struct BigTiffImageView
{
    const void *data = nullptr;    ///< first byte of the first row
    int width = 0;
    int height = 0;
    int channels = 0;              ///< 1, 3 or 4
    int bitsPerSample = 0;         ///< 8 or 16, unsigned
    std::int64_t bytesPerLine = 0; ///< distance from one row to the next
};

/// Writes one image as a single-directory TIFF or BigTIFF through libtiff.
class BigTiffWriter
{
public:
    /// Compression 1 (none), 5 (LZW), 8 or 32946 (Deflate); other values are refused. The file
    /// is written beside path and replaces it only after every step succeeded, so a failure
    /// leaves an existing file as it was and no partial file behind.
    static bool write(const QString &path, const BigTiffImageView &view, int compression,
                      const QByteArray &iccProfile, bool bigTiff);

    /// True when pixel data of this size do not fit a classic TIFF (more than 2^31 - 1 bytes).
    static bool needsBigTiff(std::int64_t width, std::int64_t height, int bytesPerPixel);
};
