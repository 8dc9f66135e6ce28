/*
 * Saves a pixel matrix as JPEG, DNG or TIFF, with saveMat choosing the route from the file suffix.
 * JPEG bytes are encoded in memory and then staged, DNG goes to DNGProcessor, and TIFF is first
 * converted to 16-bit RGB in the chosen colour space. JPEG and DNG output is reduced to the size
 * limits, while TIFF keeps the full size. Settings are read on every call, so a change applies to
 * the next save.
 */
#include "imagefactory.h"

#include "bigtiffwriter.h"
#include "dngprocessor.h"
#include "libraryguard.h"
#include "postprocessor.h"
#include "stagedfile.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

#include <opencv2/imgcodecs.hpp>

#include <vector>

namespace {

// The longest side and the largest pixel count the writers accept.
constexpr int maxOutputDimension = 65000;
constexpr int maxDngMegapixels = 536;

bool writeStaged(const QString &path, const std::vector<uchar> &bytes)
{
    StagedFile staged(path);
    if (!staged.isValid())
        return false;
    QFile file(staged.temporaryPath());
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    const qint64 written = file.write(reinterpret_cast<const char *>(bytes.data()), qint64(bytes.size()));
    const bool flushed = file.flush();
    // The write and flush results are already held in variables because a successful close resets
    // the file's error state. Closing before commit() also means no handle is open when the
    // destination is replaced.
    file.close();
    // commit() stands last in the chain, so a short write, failed flush or close error skips it.
    return written == qint64(bytes.size()) && flushed && file.error() == QFileDevice::NoError
           && staged.commit();
}

bool saveJpeg(const QString &path, const cv::Mat &mat, cv::Size *writtenSize)
{
    if (mat.type() != CV_8UC3)
        return false;
    const cv::Mat reduced = PostProcessor::rescale(mat, maxOutputDimension);
    const QSettings settings;
    const std::vector<int> parameters = {
        cv::IMWRITE_JPEG_QUALITY, settings.value(QStringLiteral("JPEGCompression"), 95).toInt(),
        cv::IMWRITE_JPEG_PROGRESSIVE, settings.value(QStringLiteral("JPEGProgressive"), false).toBool() ? 1 : 0};
    std::vector<uchar> encoded;
    if (!LibraryGuard::call(false, [&] { return cv::imencode(".jpeg", reduced, encoded, parameters); }))
        return false;
    if (!writeStaged(path, encoded))
        return false;
    // The size after reduction, which can be smaller than that of mat.
    if (writtenSize)
        *writtenSize = reduced.size();
    return true;
}

bool saveDng(const QString &path, const cv::Mat &mat, bool linear, const DngDisplayProfile *displayProfile,
             cv::Size *writtenSize)
{
    if (mat.type() != CV_16UC3)
        return false;
    const bool compressed = QSettings().value(QStringLiteral("DNGCompression"), 1).toInt() == 1;
    // The side limit alone would admit 65000 x 65000, or 4225 megapixels, so the pixel count is
    // limited as a second step.
    const cv::Mat reduced =
        PostProcessor::rescaleToResolution(PostProcessor::rescale(mat, maxOutputDimension), maxDngMegapixels);
    if (DNGProcessor().saveDNG(path, reduced, compressed, linear, displayProfile) != 0)
        return false;
    if (writtenSize)
        *writtenSize = reduced.size();
    return true;
}

} // namespace

bool ImageFactory::saveMat(const QString &path, const cv::Mat &mat, bool linear,
                           const DngDisplayProfile *displayProfile, cv::Size *writtenSize)
{
    // Only the part after the last dot counts: "pano.v2.TIFF" gives ".tiff", which contains "tif".
    // A name without a suffix gives "." and ends up as JPEG.
    const QString suffix = QLatin1Char('.') + QFileInfo(path).suffix().toLower();
    if (suffix.contains(QLatin1String("tif"))) {
        // Samples are taken as sRGB whatever linear says; linear ProPhoto needs a direct call to
        // saveTiff with LINEAR_PROPHOTO.
        if (!saveTiff(path, mat, SRGB, nullptr))
            return false;
        if (writtenSize)
            *writtenSize = mat.size();
        return true;
    }
    // rescaling or encoding may run out of memory
    return LibraryGuard::call(false, [&] {
        if (suffix.contains(QLatin1String("dng")))
            return saveDng(path, mat, linear, displayProfile, writtenSize);
        return saveJpeg(path, mat, writtenSize);
    });
}

bool ImageFactory::saveTiff(const QString &path, const cv::Mat &mat, SourceColorSpace source,
                            const DngDisplayProfile *displayProfile)
{
    // Rejecting unsupported input here matters because convertColorSpace leaves its target
    // untouched for such input, and the freshly created matrix would hold undefined samples.
    if (mat.empty() || mat.channels() != 3
        || (mat.depth() != CV_8U && mat.depth() != CV_16U && mat.depth() != CV_32F))
        return false;
    const QColorSpace target = selectedTiffColorSpace();
    const QByteArray icc = target.isValid() ? target.iccProfile() : QByteArray();
    if (icc.isEmpty()) {
        qWarning() << "Cannot save TIFF: selected color space has no ICC profile";
        return false;
    }
    const bool linear = source == LINEAR_PROPHOTO;
    cv::Mat converted;
    // the converted copy or a conversion row may not be allocated
    const bool convertedAll = LibraryGuard::call(false, [&] {
        converted.create(mat.size(), CV_16UC3);
        // The last argument asks for R, G, B order, as the TIFF is RGB while matrices hold B, G,
        // R.
        convertColorSpace(mat, converted, linear ? linearProPhotoColorSpace() : srgbColorSpace(), target,
                          linear, displayProfile, cv::Vec3f(1, 1, 1), true);
        return true;
    });
    if (!convertedAll)
        return false;
    const int compression = QSettings().value(QStringLiteral("TIFFCompression"), 5).toInt();

    BigTiffImageView view;
    // Points into converted, which must therefore stay alive until write returns.
    view.data = converted.data;
    view.width = converted.cols;
    view.height = converted.rows;
    view.channels = 3;
    view.bitsPerSample = 16;
    view.bytesPerLine = std::int64_t(converted.step[0]);
    // Six bytes per pixel are 3 channels of 2 bytes. At 30000 x 25000 pixels that makes
    // 4,500,000,000 bytes, more than the 32-bit offsets of classic TIFF can reach.
    return BigTiffWriter::write(path, view, compression, icc,
                                BigTiffWriter::needsBigTiff(converted.cols, converted.rows, 6));
}

QColorSpace ImageFactory::selectedTiffColorSpace()
{
    const int value = QSettings().value(QStringLiteral("TIFFIcc"), 1).toInt();
    // Only listed values reach the cast. Others, such as 2 (linear sRGB) or text that reads as 0,
    // fall back to sRGB.
    switch (value) {
    case QColorSpace::SRgb:
    case QColorSpace::AdobeRgb:
    case QColorSpace::DisplayP3:
    case QColorSpace::ProPhotoRgb:
        return QColorSpace(QColorSpace::NamedColorSpace(value));
    default:
        qWarning() << "Invalid TIFF ICC color space setting:" << value << "using sRGB";
        return QColorSpace(QColorSpace::SRgb);
    }
}
