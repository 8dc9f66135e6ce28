/*
 * Renders raw files to matrices, turns embedded JPEG previews into thumbnails and writes matrices
 * out as DNG. A raw read opens the file twice, for its structure and for its pixels, and the
 * baseline exposure goes either into the pixel values or into a display profile, not both. A
 * thumbnail comes from the first preview that decodes in an ordered list of candidates. Writing
 * derives both reduced images from the matrix being saved, so they match it, and hands one
 * complete request to DngWriter.
 */
#include "dngprocessor.h"

#include "dngfile.h"
#include "dngrawreader.h"
#include "dngwriter.h"
#include "imagefactory.h"
#include "libraryguard.h"
#include "postprocessor.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QColorSpace>
#include <QImageReader>
#include <QTransform>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace {

constexpr quint64 minPreviewBytes = 2;
// 64 MiB, a bound on how much memory a length stated in the file can claim.
constexpr quint64 maxPreviewBytes = 64ull << 20;
// Equal to 2048 x 2048; it limits the upright result, not the stored preview.
constexpr qint64 maxThumbnailPixels = 4194304;
constexpr int jpegPreviewSide = 1024;
constexpr int thumbnailSide = 256;
// a modest quality: the preview only has to show the picture
constexpr int jpegPreviewQuality = 60;

DngDisplayProfile displayProfileOf(const DngFile &structure)
{
    DngDisplayProfile profile;
    // LibRaw applies no stage-3 gain, so the total baseline exposure is the whole of it
    profile.baselineExposure = structure.totalBaselineExposure();
    // Points that are not finite are dropped, because a NaN input would break the ordering the
    // sort needs.
    for (const auto &point : structure.profileToneCurve())
        if (std::isfinite(point.first) && std::isfinite(point.second))
            profile.toneCurve.push_back(point);
    // Stable, so points with equal input keep their order from the file.
    std::stable_sort(profile.toneCurve.begin(), profile.toneCurve.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    // Has to come last, since it derives the flag from the exposure and the finished curve.
    profile.updateValidity();
    return profile;
}

// The width after the image has been turned upright: a quarter turn makes the stored height the
// width.
quint64 displayedWidth(const DngPreview &preview, TiffOrientation orientation)
{
    return orientation.swapsAxes() ? preview.height : preview.width;
}

/// At least maxSize wide first, narrowest first; then the narrower ones, widest first.
std::vector<DngPreview> orderedCandidates(std::vector<DngPreview> previews, TiffOrientation orientation,
                                          int maxSize)
{
    // With maxSize 256, widths 160, 1024, 256 and 128 come out as 256, 1024, 160, 128, so the
    // least reduction is tried first and enlarging is the last resort.
    const auto wide = [&](const DngPreview &p) { return displayedWidth(p, orientation) >= quint64(maxSize); };
    std::stable_sort(previews.begin(), previews.end(), [&](const DngPreview &a, const DngPreview &b) {
        const bool aWide = wide(a), bWide = wide(b);
        if (aWide != bWide)
            return aWide;
        const quint64 aWidth = displayedWidth(a, orientation), bWidth = displayedWidth(b, orientation);
        return aWide ? aWidth < bWidth : aWidth > bWidth;
    });
    return previews;
}

QColorSpace previewColorSpace(quint64 code)
{
    switch (code) {
    case 3: return QColorSpace(QColorSpace::AdobeRgb);
    case 4: return QColorSpace(QColorSpace::ProPhotoRgb);
    // Other codes are read as sRGB.
    default: return QColorSpace(QColorSpace::SRgb);
    }
}

QImage decodePreview(DngFile &file, const DngPreview &preview, TiffOrientation orientation, int maxSize)
{
    // The offset is tested against the file size before the subtraction, which is unsigned and
    // would wrap for an offset past the end.
    if (preview.jpegLength < minPreviewBytes || preview.jpegLength > maxPreviewBytes
        || preview.jpegOffset >= quint64(file.size())
        || preview.jpegLength > quint64(file.size()) - preview.jpegOffset)
        return {};
    QByteArray jpeg = file.readBytes(preview.jpegOffset, preview.jpegLength);
    if (jpeg.isEmpty())
        return {};
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "JPEG");
    // The DNG's own orientation is applied below; a rotation from the JPEG on top would turn the
    // picture twice.
    reader.setAutoTransform(false);
    const QSize stored = reader.size();
    if (stored.width() <= 0 || stored.height() <= 0)
        return {};

    const QSize displayed = orientation.swapsAxes() ? stored.transposed() : stored;
    // Refuses extreme shapes before any pixels are decoded: 100 x 10000 at maxSize 1024 would need
    // 102400 rows, far above the limit.
    const qint64 heightAtWidth =
        std::max<qint64>(1, qint64(std::ceil(double(displayed.height()) * maxSize / displayed.width())));
    if (heightAtWidth * maxSize > maxThumbnailPixels)
        return {};
    // The scale comes from the upright width but applies to the stored sides: 6000 x 4000 with a
    // quarter turn and maxSize 1000 gives 0.25, is read as 1500 x 1000 and turned to 1000 x 1500.
    // It stays at or below 1, so the reader does not enlarge.
    const double scale = std::min(double(maxSize) / displayed.width(), 1.0);
    reader.setScaledSize(QSize(std::max(1, int(stored.width() * scale + 0.5)),
                               std::max(1, int(stored.height() * scale + 0.5))));
    QImage image = reader.read();
    if (image.isNull())
        return {};

    // A colour profile inside the JPEG wins over the DNG's code.
    if (!image.colorSpace().isValid())
        image.setColorSpace(previewColorSpace(preview.previewColorSpace));
    image.convertToColorSpace(QColorSpace(QColorSpace::SRgb));
    // Mirror first, then turn: with a quarter turn the opposite order would differ by 180 degrees.
    if (orientation.mirrored)
        image = image.mirrored(true, false);
    if (orientation.quarterTurns > 0)
        image = image.transformed(QTransform().rotate(90.0 * orientation.quarterTurns), Qt::FastTransformation);
    // Evens out rounding in the reader's scaling and enlarges previews that are too narrow.
    return image.scaledToWidth(maxSize, Qt::SmoothTransformation);
}

/// The image reduced to at most side pixels on its longer side, as 8-bit sRGB (B, G, R).
cv::Mat previewImage(const cv::Mat &mat, int side, bool linear, const DngDisplayProfile *displayProfile)
{
    // Reduced first, so the colour conversion handles only a few pixels.
    const cv::Mat reduced = PostProcessor::rescale(mat, side);
    if (linear)
        return ImageFactory::linearToSrgb(reduced, CV_8UC3, displayProfile);
    cv::Mat bytes;
    // 65535 / 257 is 255, so the full 16-bit range maps onto the full 8-bit range.
    reduced.convertTo(bytes, CV_8U, 1.0 / 257.0);
    return bytes;
}

// No usable profile means 0; otherwise two decimals are kept, so 0.347 becomes 0.35.
double writtenExposure(const DngDisplayProfile *displayProfile)
{
    if (!displayProfile || !displayProfile->valid || !std::isfinite(displayProfile->baselineExposure))
        return 0.0;
    // stored as a rational over 100
    return std::round(displayProfile->baselineExposure * 100.0) / 100.0;
}

} // namespace

cv::Mat DNGProcessor::getMat(const QString &path, bool keepLinear, DngDisplayProfile *displayProfile)
{
    if (displayProfile)
        displayProfile->reset();
    try {
        DngFile structure;
        DngRawReader reader;
        if (!structure.open(path) || !reader.open(path))
            return {};
        // Mosaic data render without their exposure; it travels in the display profile.
        // LinearRaw data carry it in their values and have no profile.
        const bool mosaic = reader.isColorFilterArray();
        const DngDisplayProfile profile = mosaic ? displayProfileOf(structure) : DngDisplayProfile();
        const double exposure = mosaic ? 0.0 : structure.totalBaselineExposure();
        const cv::Mat rgb = reader.renderLinearProPhoto(structure, exposure);
        if (rgb.empty() || rgb.type() != CV_16UC3)
            return {};
        cv::Mat bgr;
        cv::cvtColor(rgb, bgr, cv::COLOR_RGB2BGR);
        // Here the profile is applied to the pixels, so the caller's displayProfile stays reset
        // and nobody applies it again.
        if (!keepLinear)
            return ImageFactory::linearToSrgb(bgr, CV_16UC3, &profile);
        // filled only on success, so that a failed decode leaves no stale profile
        if (displayProfile)
            *displayProfile = profile;
        return bgr;
    } catch (...) {
        return {};
    }
}

QImage DNGProcessor::getJpegThumbnail(const QString &path, int maxSize) const
{
    // Must come before the ordering, where a negative value would become a huge unsigned width.
    if (maxSize < 1)
        return {};
    try {
        DngFile file;
        if (!file.open(path))
            return {};
        const TiffOrientation orientation = file.orientation();
        for (const DngPreview &preview : orderedCandidates(file.previews(), orientation, maxSize)) {
            const QImage image = decodePreview(file, preview, orientation, maxSize);
            if (!image.isNull())
                return image;
        }
    } catch (...) {
    }
    return {};
}

int DNGProcessor::saveDNG(const QString &path, const cv::Mat &mat, bool compressed, bool linear,
                          const DngDisplayProfile *displayProfile)
{
    if (mat.type() != CV_16UC3 || mat.empty())
        return int(DngWriter::Status::InvalidRequest);
    DngWriteRequest request;
    // Shares the pixels with the caller's matrix instead of copying them.
    request.image = mat;
    request.compressed = compressed;
    request.linear = linear;
    request.baselineExposure = writtenExposure(displayProfile);
    request.uniqueCameraModel = QCoreApplication::applicationName().toLocal8Bit();
    return LibraryGuard::call(int(DngWriter::Status::WriteFailed), [&] {
        request.thumbnail = previewImage(mat, thumbnailSide, linear, displayProfile);
        const cv::Mat preview = previewImage(mat, jpegPreviewSide, linear, displayProfile);
        std::vector<uchar> jpeg;
        if (preview.empty() || request.thumbnail.empty()
            || !cv::imencode(".jpg", preview, jpeg, {cv::IMWRITE_JPEG_QUALITY, jpegPreviewQuality}))
            return int(DngWriter::Status::InvalidRequest);
        // Copies the bytes, so the request does not depend on the local vector.
        request.jpegPreview = QByteArray(reinterpret_cast<const char *>(jpeg.data()), qsizetype(jpeg.size()));
        request.jpegPreviewSize = preview.size();
        return int(DngWriter::write(path, request));
    });
}
