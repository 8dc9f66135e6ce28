/*
 * Builds JPEG and TIFF test files with known contents. iccChunk and exifOrientationSegment frame
 * their data through segment, and jpegWithSegments splices such segments into an encoded JPEG.
 * fakeIccProfile's bytes can go into an iccChunk or to writeTiff, which writes through libtiff.
 */
#include "tst_imagefactory_files.h"

#include "testsupport.h"

#include <QFile>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <tiffio.h>

namespace TestFiles {

namespace {

QByteArray segment(uchar marker, const QByteArray &payload)
{
    QByteArray bytes;
    // The length counts its own two bytes but not the marker, and goes out high byte first. The
    // 32-byte EXIF payload gives 34, stored as 00 22; a payload may have at most 65533 bytes.
    const int length = int(payload.size()) + 2;
    bytes.append(char(0xFF)).append(char(marker));
    bytes.append(char(length >> 8)).append(char(length & 0xFF));
    return bytes + payload;
}

} // namespace

QByteArray jpegWithSegments(const cv::Mat &image, const std::vector<QByteArray> &segments)
{
    const QByteArray bytes = TestSupport::encodedImage(".jpg", image, {cv::IMWRITE_JPEG_QUALITY, 100});
    QByteArray inserted;
    for (const QByteArray &s : segments)
        inserted += s;
    return bytes.left(2) + inserted + bytes.mid(2);
}

QByteArray iccChunk(int sequence, int count, const QByteArray &payload)
{
    QByteArray data("ICC_PROFILE", 11);
    data.append('\0').append(char(sequence)).append(char(count));
    return segment(0xE2, data + payload);
}

QByteArray exifOrientationSegment(int orientation)
{
    // "Exif\0\0", little-endian TIFF header, one IFD with Orientation (SHORT)
    QByteArray data("Exif\0\0", 6);
    // The directory starts at offset 8 and has one entry: tag 0x0112, type 3, count 1 and the
    // value. Four zero bytes say that no directory follows.
    const char tiff[] = {'I', 'I', 42, 0, 8, 0, 0, 0,
                         1, 0,
                         0x12, 0x01, 3, 0, 1, 0, 0, 0, char(orientation), 0, 0, 0,
                         0, 0, 0, 0};
    data.append(tiff, sizeof tiff);
    return segment(0xE1, data);
}

QByteArray fakeIccProfile(const char colorSpace[4])
{
    // 128 header bytes and a four-byte tag count of zero make 132, which is also the size stored
    // in the first four bytes, high byte first.
    QByteArray icc(132, '\0');
    icc[3] = char(132);
    icc.replace(12, 4, "mntr");
    icc.replace(16, 4, QByteArray(colorSpace, 4));
    icc.replace(20, 4, "XYZ ");
    icc.replace(36, 4, "acsp");
    return icc;
}

bool writeTiff(const QString &path, const cv::Mat &image, const QByteArray &icc)
{
    cv::Mat rgb;
    // libtiff stores samples in the order given, so they are swapped in a copy and the caller's
    // image stays as it is.
    cv::cvtColor(image, rgb, image.channels() == 4 ? cv::COLOR_BGRA2RGBA : cv::COLOR_BGR2RGB);
    TIFF *tiff = TIFFOpen(QFile::encodeName(path).constData(), "w");
    if (!tiff)
        return false;
    const int bits = int(rgb.elemSize1() * 8);
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, uint32_t(rgb.cols));
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, uint32_t(rgb.rows));
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, uint16_t(rgb.channels()));
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, uint16_t(bits));
    TIFFSetField(tiff, TIFFTAG_SAMPLEFORMAT,
                 uint16_t(rgb.depth() == CV_32F ? SAMPLEFORMAT_IEEEFP : SAMPLEFORMAT_UINT));
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, uint16_t(PHOTOMETRIC_RGB));
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, uint16_t(PLANARCONFIG_CONTIG));
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, uint16_t(COMPRESSION_NONE));
    if (rgb.channels() == 4) {
        const uint16_t extra = EXTRASAMPLE_UNASSALPHA;
        TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, uint16_t(1), &extra);
    }
    if (!icc.isEmpty())
        TIFFSetField(tiff, TIFFTAG_ICCPROFILE, uint32_t(icc.size()), icc.constData());
    bool ok = true;
    for (int y = 0; y < rgb.rows && ok; ++y)
        ok = TIFFWriteScanline(tiff, rgb.ptr(y), uint32_t(y), 0) == 1;
    // Closing also releases the handle, so it is done after a failed scanline too.
    TIFFClose(tiff);
    return ok;
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

} // namespace TestFiles
