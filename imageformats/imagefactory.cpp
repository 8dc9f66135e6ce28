/*
 * Decodes JPEG, TIFF and DNG files into OpenCV matrices and turns such matrices into sRGB
 * matrices, QImages and thumbnails. getMat picks the decoder by file ending: JPEG and TIFF pixels
 * are brought to three-channel BGR sRGB through their embedded ICC profile, while DNG files go to
 * DNGProcessor, which is told whether to keep them linear. For display, qImage packs encoded
 * pixels directly but sends linear ones, taken as linear ProPhoto RGB, through convertColorSpace.
 * That conversion runs row by row in parallel and applies gain, exposure and tone curve before the
 * colour transform, so those steps act in the source space.
 */
#include "imagefactory.h"

#include "defaulttonecurve.h"
#include "dngprocessor.h"
#include "libraryguard.h"
#include "tiffopen.h"

#include <QColorTransform>
#include <QDebug>
#include <QFile>
#include <QRgbaFloat32>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

struct ImageFactory::ConversionSettings
{
    // Brings integer samples to 0..1; float samples keep the factor 1.
    float sampleScale = 1.0f;
    cv::Vec3f gain{1, 1, 1};
    bool applyExposure = false;
    double baselineExposure = 0.0;
    float exposureFactor = 1.0f;
    // Not owned: the table must outlive the conversion. Null skips tone mapping.
    const std::vector<float> *toneTable = nullptr;
    // Concerns the channel order of the output alone; the input is read as B, G, R either way.
    bool rgbOrder = false;
};

namespace {

// OpenCV cannot take a buffer of 2 GiB or more.
constexpr qint64 maxDecodableBytes = std::numeric_limits<int>::max();

// The endings are compared as they stand, so the caller must pass a path already in lower case.
bool endsWithAny(const QString &lowerPath, std::initializer_list<const char *> endings)
{
    for (const char *ending : endings)
        if (lowerPath.endsWith(QLatin1String(ending)))
            return true;
    return false;
}

bool readWholeFile(const QString &path, QByteArray &bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const qint64 size = file.size();
    // The upper limit also keeps the cast to int in decodeBuffer from overflowing. An empty file
    // counts as a failure.
    if (size <= 0 || size > maxDecodableBytes)
        return false;
    bytes = file.readAll();
    // A short read is a failure too, though bytes then still holds what was read.
    return bytes.size() == size;
}

cv::Mat decodeBuffer(const QByteArray &bytes, int flags)
{
    return LibraryGuard::call(cv::Mat(), [&] {
        // The matrix is a one-row header over the bytes, without a copy, so bytes must live until
        // imdecode returns. The const_cast is needed for the constructor; imdecode only reads the
        // buffer.
        const cv::Mat buffer(1, int(bytes.size()), CV_8U, const_cast<char *>(bytes.constData()));
        return cv::imdecode(buffer, flags);
    });
}

/// Collects the ICC profile stored in APP2 chunks; empty when there is none or a chunk misses.
QByteArray collectJpegIccProfile(const QByteArray &data)
{
    const qint64 size = data.size();
    const auto *bytes = reinterpret_cast<const uchar *>(data.constData());
    // A JPEG stream starts with the marker FF D8; anything else has no segments to walk.
    if (size < 2 || bytes[0] != 0xFF || bytes[1] != 0xD8)
        return {};
    static const char signature[12] = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', '\0'};
    std::vector<QByteArray> chunks;
    qint64 pos = 2;
    while (pos + 1 < size) {
        // Moves to the next FF and then past the whole run of them, since a marker may be preceded
        // by any number of FF fill bytes.
        while (pos < size && bytes[pos] != 0xFF)
            ++pos;
        while (pos < size && bytes[pos] == 0xFF)
            ++pos;
        if (pos >= size)
            break;
        const uchar marker = bytes[pos++];
        // D9 ends the image and DA starts the compressed scan, where the bytes no longer form a
        // list of segments, so the search stops at either.
        if (marker == 0xD9 || marker == 0xDA)
            break;
        // These markers stand alone, without a length field; reading one would take the following
        // bytes for a size.
        if (marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7))
            continue;
        if (pos + 2 > size)
            break;
        // The length is big-endian and counts its own two bytes: 00 10 means 16, of which 14
        // follow. A value below 2 is therefore malformed, and one past the end of the data stops
        // the walk.
        const qint64 length = (qint64(bytes[pos]) << 8) | bytes[pos + 1];
        if (length < 2 || pos + length > size)
            break;
        const qint64 segment = pos;
        pos += length;
        // The 16 bytes are the length field (2), the signature (12), the sequence number and the
        // chunk count. The test of length comes before memcmp and so keeps the comparison inside
        // the segment.
        if (marker != 0xE2 || length < 16 || std::memcmp(bytes + segment + 2, signature, 12) != 0)
            continue;
        const int sequence = bytes[segment + 14];
        const int chunkCount = bytes[segment + 15];
        if (sequence < 1 || sequence > chunkCount)
            continue;
        // The first valid chunk fixes how many are expected; later chunks that state another count
        // are ignored.
        if (chunks.empty())
            chunks.resize(size_t(chunkCount));
        else if (size_t(chunkCount) != chunks.size())
            continue;
        // Sequence numbers start at 1 and place the chunk, so chunks may come in any order. A
        // repeated number replaces the earlier chunk.
        chunks[size_t(sequence - 1)] = data.mid(segment + 16, length - 16);
    }
    QByteArray profile;
    // An empty slot is a chunk that never came or carried no payload; a profile with a gap is
    // dropped as a whole.
    for (const QByteArray &chunk : chunks) {
        if (chunk.isEmpty())
            return {};
        profile += chunk;
    }
    return profile;
}

/// Qt 6.4 accepts grey profiles as valid spaces, so the ICC header's data colour space decides.
std::optional<QColorSpace> rgbColorSpaceFromIcc(const QByteArray &icc)
{
    // Bytes 16 to 19 of the ICC header hold the data colour space, padded to four characters,
    // hence the blank in the literal and the minimum of 20 bytes.
    if (icc.size() < 20 || icc.mid(16, 4) != "RGB ")
        return std::nullopt;
    const QColorSpace space = QColorSpace::fromIccProfile(icc);
    if (!space.isValid())
        return std::nullopt;
    return space;
}

// Returns three-channel BGR of the same depth, dropping alpha. A matrix that is already
// three-channel sRGB comes back sharing its pixels with image; greyscale or empty input gives an
// empty matrix.
cv::Mat convertedToSrgb(const cv::Mat &image, const QColorSpace &source)
{
    if (!ImageFactory::isColorMatrix(image))
        return {};
    if (source == ImageFactory::srgbColorSpace()) {
        if (image.channels() == 3)
            return image;
        cv::Mat bgr;
        cv::cvtColor(image, bgr, cv::COLOR_BGRA2BGR);
        return bgr;
    }
    // convertColorSpace does not allocate its target, so size and type are set here. Passing
    // linearInput as false keeps exposure and tone curve away from pixels that are already
    // encoded.
    cv::Mat converted(image.size(), CV_MAKETYPE(image.depth(), 3));
    ImageFactory::convertColorSpace(image, converted, source, ImageFactory::srgbColorSpace(), false,
                                    nullptr, cv::Vec3f(1, 1, 1), false);
    return converted;
}

cv::Mat decodeJpeg(const QString &path)
{
    QByteArray bytes;
    if (!readWholeFile(path, bytes))
        return {};
    // IMREAD_COLOR yields 8-bit BGR for greyscale files as well, so the result passes
    // isColorMatrix.
    const cv::Mat decoded = decodeBuffer(bytes, cv::IMREAD_COLOR);
    if (decoded.empty())
        return {};
    const QByteArray icc = collectJpegIccProfile(bytes);
    if (icc.isEmpty())
        return decoded;
    const std::optional<QColorSpace> space = rgbColorSpaceFromIcc(icc);
    if (!space) {
        qWarning() << "Invalid or unsupported JPEG ICC profile in" << path << "assuming sRGB";
        return decoded;
    }
    return convertedToSrgb(decoded, *space);
}

// opened tells a file that cannot be opened from one that merely has no profile; both return empty
// bytes.
QByteArray readTiffIccProfile(const QString &path, bool &opened)
{
    TIFF *tiff = openTiffQuietly(path, "r");
    opened = tiff != nullptr;
    if (!tiff)
        return {};
    uint32_t count = 0;
    void *data = nullptr;
    QByteArray icc;
    if (TIFFGetField(tiff, TIFFTAG_ICCPROFILE, &count, &data) == 1 && count > 0 && data)
        icc = QByteArray(static_cast<const char *>(data), qsizetype(count));
    TIFFClose(tiff);
    return icc;
}

cv::Mat decodeTiff(const QString &path)
{
    bool opened = false;
    const QByteArray icc = readTiffIccProfile(path, opened);
    if (!opened)
        return {};
    QColorSpace source = ImageFactory::srgbColorSpace();
    if (!icc.isEmpty()) {
        const std::optional<QColorSpace> space = rgbColorSpaceFromIcc(icc);
        // Unlike decodeJpeg, which falls back to sRGB, a profile that cannot be used makes the
        // whole decode fail.
        if (!space) {
            qWarning() << "Unsupported embedded TIFF ICC profile in" << path;
            return {};
        }
        source = *space;
    }
    QByteArray bytes;
    if (!readWholeFile(path, bytes))
        return {};
    // IMREAD_UNCHANGED keeps the file's depth and channel count, so 16-bit and float data survive.
    // Greyscale files stay single-channel and end as an empty matrix in convertedToSrgb, as does a
    // failed decode.
    return convertedToSrgb(decodeBuffer(bytes, cv::IMREAD_UNCHANGED), source);
}

// keepLinear and displayProfile matter for DNG files alone. An unknown ending gives an empty
// matrix.
cv::Mat decodeBySuffix(const QString &path, bool keepLinear, DngDisplayProfile *displayProfile)
{
    const QString lower = path.toLower();
    if (endsWithAny(lower, {".jpg", ".jpeg"}))
        return decodeJpeg(path);
    if (endsWithAny(lower, {".tif", ".tiff"}))
        return decodeTiff(path);
    if (lower.endsWith(QLatin1String(".dng")))
        return DNGProcessor().getMat(path, keepLinear, displayProfile);
    return {};
}

float sanitized(float value)
{
    // NaN fails the comparison and becomes 0; finite values above 1 are kept for the tone curve.
    return (value >= 0.0f && std::isfinite(value)) ? value : 0.0f;
}

// Reads the curve at x from samples spread evenly over 0..1. The table needs at least two entries
// and x must not be negative; convertColorSpaceTyped and applyTone see to that.
float toneValue(const std::vector<float> &table, float x)
{
    const int n = int(table.size());
    // Above 1 the curve goes on with the slope of its last segment. With five entries ending in
    // 0.9 and 1.0, x = 1.5 gives 1.0 + 4 * 0.1 * 0.5 = 1.2.
    if (x >= 1.0f)
        return table[n - 1] + (n - 1) * (table[n - 1] - table[n - 2]) * (x - 1.0f);
    // Linear interpolation: with five entries x = 0.6 gives position 2.4, two fifths of the way
    // from entry 2 to entry 3. The limits on both indices hold even if rounding lifts the position
    // to the last entry.
    const float position = x * float(n - 1);
    const int index = std::min(int(position), n - 1);
    const int next = std::min(index + 1, n - 1);
    return table[index] + (table[next] - table[index]) * (position - float(index));
}

/// Hue-preserving tone mapping: the smallest and largest channel follow the curve, the middle
/// one keeps its relative place between them.
void applyTone(const std::vector<float> &table, float rgb[3])
{
    for (int c = 0; c < 3; ++c)
        rgb[c] = sanitized(rgb[c]);
    const float lo = std::min({rgb[0], rgb[1], rgb[2]});
    const float hi = std::max({rgb[0], rgb[1], rgb[2]});
    const float toneHi = toneValue(table, hi);
    // Nearly equal channels are set to one grey, because the division by hi - lo below would be by
    // zero or almost zero.
    if (lo + std::numeric_limits<float>::epsilon() >= hi) {
        rgb[0] = rgb[1] = rgb[2] = toneHi;
        return;
    }
    const float toneLo = toneValue(table, lo);
    for (int c = 0; c < 3; ++c) {
        if (rgb[c] <= lo)
            rgb[c] = toneLo;
        else if (rgb[c] >= hi)
            rgb[c] = toneHi;
        else
            rgb[c] = toneLo + (rgb[c] - lo) * (toneHi - toneLo) / (hi - lo);
    }
}

// factor is two to the power of baselineExposure, limited by the caller. Zero or negative exposure
// is a plain multiplication, which cannot push a value above its input.
void applyExposure(double baselineExposure, float factor, float rgb[3])
{
    if (baselineExposure <= 0.0) {
        for (int c = 0; c < 3; ++c)
            rgb[c] *= factor;
    } else {
        // highlights roll off so that 1 still maps to 1
        const float m = std::max({rgb[0], rgb[1], rgb[2]});
        // Without a positive, finite maximum there is no usable scale, so the pixel becomes black.
        if (!(m > 0.0f) || !std::isfinite(m)) {
            rgb[0] = rgb[1] = rgb[2] = 0.0f;
        } else {
            // One scale for all three channels keeps their ratios. With factor 2, a maximum of 0.5
            // is scaled by 2 / 1.5 to about 0.67, while a maximum of 1 is scaled by 2 / 2 and
            // stays.
            const float scale = factor / ((factor - 1.0f) * m + 1.0f);
            for (int c = 0; c < 3; ++c)
                rgb[c] *= scale;
        }
    }
    for (int c = 0; c < 3; ++c)
        rgb[c] = sanitized(rgb[c]);
}

/// The sRGB-encoded rows of mat packed into the 32-bit pixels of an image of its size.
void packDisplayRows(const cv::Mat &mat, QImage &image)
{
    const int channels = mat.channels();
    // Threads write separate scan lines. scanLine detaches a shared image, so image must be the
    // sole owner of its pixels when the loop starts.
    cv::parallel_for_(cv::Range(0, mat.rows), [&](const cv::Range &range) {
        cv::Mat row8;
        for (int y = range.start; y < range.end; ++y) {
            const cv::Mat row = mat.row(y);
            // An 8-bit row is used in place. Others are scaled to 0..255, where 65535 / 257 is
            // exactly 255, and convertTo rounds and saturates.
            if (mat.depth() == CV_8U)
                row8 = row;
            else
                row.convertTo(row8, CV_8U, mat.depth() == CV_16U ? 1.0 / 257.0 : 255.0);
            const uchar *in = row8.ptr<uchar>();
            auto *out = reinterpret_cast<QRgb *>(image.scanLine(y));
            for (int x = 0; x < mat.cols; ++x, in += channels) {
                const uint alpha = channels == 4 ? in[3] : 255u;
                // B, G, R, A samples become 0xAARRGGBB, the layout of QRgb; three-channel input is
                // made opaque.
                out[x] = (alpha << 24) | (uint(in[2]) << 16) | (uint(in[1]) << 8) | in[0];
            }
        }
    });
}

inline float clampUnit(float value)
{
    // Negative values, NaN and infinity become 0; finite values above 1 become 1.
    return (value > 0.0f && std::isfinite(value)) ? std::min(value, 1.0f) : 0.0f;
}

inline uchar toByte(float value)
{
    // Adding 0.5 before the truncating cast rounds to nearest: 0.5 gives 127.5 + 0.5, so 128.
    return uchar(clampUnit(value) * 255.0f + 0.5f);
}

inline ushort toWord(float value)
{
    return ushort(clampUnit(value) * 65535.0f + 0.5f);
}

} // namespace

bool ImageFactory::isColorMatrix(const cv::Mat &mat)
{
    const int depth = mat.depth();
    return !mat.empty() && (mat.channels() == 3 || mat.channels() == 4)
           && (depth == CV_8U || depth == CV_16U || depth == CV_32F);
}

const QColorSpace &ImageFactory::srgbColorSpace()
{
    static const QColorSpace space(QColorSpace::SRgb);
    return space;
}

const QColorSpace &ImageFactory::linearProPhotoColorSpace()
{
    // Keeps the ProPhoto primaries and replaces only the transfer curve. The space is built on
    // first use and then shared.
    static const QColorSpace space =
        QColorSpace(QColorSpace::ProPhotoRgb).withTransferFunction(QColorSpace::TransferFunction::Linear);
    return space;
}

cv::Mat ImageFactory::getMat(const QString &path, bool keepLinear, DngDisplayProfile *displayProfile)
{
    // Resetting before the decode keeps values of an earlier image from surviving a failure or a
    // file that is not a DNG.
    if (displayProfile)
        displayProfile->reset();
    // the profile is filled last, so a decode that runs out of memory leaves it reset
    return LibraryGuard::call(cv::Mat(), [&] { return decodeBySuffix(path, keepLinear, displayProfile); });
}

QImage ImageFactory::getEmbeddedThumbnail(const QString &path, int maxSize) const
{
    if (!path.toLower().endsWith(QLatin1String(".dng")))
        return {};
    return DNGProcessor().getJpegThumbnail(path, maxSize);
}

QImage ImageFactory::getThumbnail(const QString &path, int maxSize)
{
    if (maxSize <= 0)
        return {};
    QImage embedded = getEmbeddedThumbnail(path, maxSize);
    if (!embedded.isNull())
        return embedded;
    const bool isDng = path.toLower().endsWith(QLatin1String(".dng"));
    DngDisplayProfile profile;
    // A DNG stays linear here, so the reduction below averages linear values and the tone curve is
    // applied to the small image only.
    const cv::Mat image = getMat(path, isDng, &profile);
    if (image.empty())
        return {};
    // maxSize is measured against the width and the height follows: 6000 x 3000 with 300 gives a
    // scale of 0.05 and 300 x 150. The scale never exceeds 1, so small images are not enlarged,
    // and at least one pixel remains per side.
    const double scale = std::min(double(maxSize) / image.cols, 1.0);
    const cv::Size reducedSize(std::max(1, int(std::lround(image.cols * scale))),
                               std::max(1, int(std::lround(image.rows * scale))));
    return LibraryGuard::call(QImage(), [&] {
        // reduced starts as another header on the same pixels, so an image that already has the
        // right size is not copied.
        cv::Mat reduced = image;
        if (reducedSize != image.size())
            cv::resize(image, reduced, reducedSize, 0, 0, cv::INTER_AREA);
        return qImage(reduced, isDng, &profile);
    });
}

QImage ImageFactory::qImage(const cv::Mat &mat, bool linear, const DngDisplayProfile *displayProfile,
                            cv::Vec3f gain)
{
    if (!isColorMatrix(mat))
        return {};
    // The linear path writes opaque pixels, so alpha is kept for encoded input alone.
    const bool withAlpha = mat.channels() == 4 && !linear;
    QImage image(mat.cols, mat.rows, withAlpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    if (image.isNull())
        return {};
    const bool filled = LibraryGuard::call(false, [&] {
        if (linear) {
            // The view lies over the QImage's own memory with its line stride, so the conversion
            // writes straight into image without a second buffer. Its size and type must satisfy
            // convertColorSpace, which otherwise returns without writing.
            cv::Mat view(image.height(), image.width(), CV_8UC4, image.bits(), size_t(image.bytesPerLine()));
            convertColorSpace(mat, view, linearProPhotoColorSpace(), srgbColorSpace(), true, displayProfile,
                              gain, false);
        } else {
            // Encoded input takes neither gain nor displayProfile; both apply to linear data.
            packDisplayRows(mat, image);
        }
        return true;
    });
    // A conversion that broke off may have left rows unwritten, so the image is discarded.
    if (!filled)
        return {};
    image.setColorSpace(srgbColorSpace());
    return image;
}

cv::Mat ImageFactory::toFloatMat(const cv::Mat &mat)
{
    return LibraryGuard::call(cv::Mat(), [&] {
        cv::Mat result;
        switch (mat.depth()) {
        case CV_8U:
            mat.convertTo(result, CV_32F, 1.0 / 255.0);
            break;
        case CV_16U:
            mat.convertTo(result, CV_32F, 1.0 / 65535.0);
            break;
        case CV_32F:
            // Cloned so that the result never shares pixels with mat, as with the converted
            // depths. Float values are not rescaled, and other depths give an empty matrix.
            result = mat.clone();
            break;
        default:
            break;
        }
        return result;
    });
}

cv::Mat ImageFactory::linearToSrgb(const cv::Mat &mat, int outType,
                                   const DngDisplayProfile *displayProfile, cv::Vec3f gain)
{
    // The output has three channels in B, G, R order; alpha in mat is accepted but not carried
    // over.
    if (!isColorMatrix(mat) || (outType != CV_8UC3 && outType != CV_16UC3 && outType != CV_32FC3))
        return {};
    return LibraryGuard::call(cv::Mat(), [&] {
        cv::Mat result(mat.size(), outType);
        convertColorSpace(mat, result, linearProPhotoColorSpace(), srgbColorSpace(), true, displayProfile,
                          gain, false);
        return result;
    });
}

// dst must already have the size of src and one of the accepted types; otherwise it is left
// untouched. Exceptions pass through to the caller, which is why the callers here run it inside
// LibraryGuard::call.
void ImageFactory::convertColorSpace(const cv::Mat &src, cv::Mat &dst, const QColorSpace &from,
                                     const QColorSpace &to, bool linearInput,
                                     const DngDisplayProfile *displayProfile, cv::Vec3f gain,
                                     bool rgbOrder)
{
    if (!isColorMatrix(src))
        return;
    const int dstType = dst.type();
    if (dst.size() != src.size()
        || (dstType != CV_8UC3 && dstType != CV_16UC3 && dstType != CV_32FC3 && dstType != CV_8UC4))
        return;

    ConversionSettings settings;
    settings.gain = gain;
    settings.rgbOrder = rgbOrder;
    settings.applyExposure = linearInput && displayProfile && displayProfile->valid;
    if (settings.applyExposure) {
        settings.baselineExposure = displayProfile->baselineExposure;
        // The limit keeps the factor between 1/256 and 256; an exposure of 1 gives 2.
        settings.exposureFactor = float(std::exp2(std::clamp(settings.baselineExposure, -8.0, 8.0)));
    }
    // Encoded input gets no table, since the curve is meant for linear values.
    if (linearInput)
        settings.toneTable = &defaultToneTable();

    if (src.depth() == CV_8U)
        settings.sampleScale = 1.0f / 255.0f;
    else if (src.depth() == CV_16U)
        settings.sampleScale = 1.0f / 65535.0f;

    // Built once and shared by all rows.
    const QColorTransform transform = from.transformationToColorSpace(to);
    // The element type must match the channel count, or the typed row pointer would step through
    // the pixels wrongly.
    switch (src.type()) {
    case CV_8UC3:
        convertColorSpaceTyped<cv::Vec<uchar, 3>>(src, dst, transform, settings);
        break;
    case CV_8UC4:
        convertColorSpaceTyped<cv::Vec<uchar, 4>>(src, dst, transform, settings);
        break;
    case CV_16UC3:
        convertColorSpaceTyped<cv::Vec<ushort, 3>>(src, dst, transform, settings);
        break;
    case CV_16UC4:
        convertColorSpaceTyped<cv::Vec<ushort, 4>>(src, dst, transform, settings);
        break;
    case CV_32FC3:
        convertColorSpaceTyped<cv::Vec<float, 3>>(src, dst, transform, settings);
        break;
    case CV_32FC4:
        convertColorSpaceTyped<cv::Vec<float, 4>>(src, dst, transform, settings);
        break;
    default:
        break;
    }
}

template <typename T>
void ImageFactory::convertColorSpaceTyped(const cv::Mat &src, cv::Mat &dst,
                                          const QColorTransform &transform,
                                          const ConversionSettings &settings)
{
    const int red = settings.rgbOrder ? 0 : 2;
    const int blue = settings.rgbOrder ? 2 : 0;
    const int dstDepth = dst.depth();
    const bool packed = dst.type() == CV_8UC4;
    cv::parallel_for_(cv::Range(0, src.rows), [&](const cv::Range &range) {
        // One float row per range serves as scratch space, so threads share no pixels and rows
        // reuse the allocation.
        QImage row(src.cols, 1, QImage::Format_RGBX32FPx4);
        if (row.isNull())
            CV_Error(cv::Error::StsNoMem, "Cannot allocate color conversion row");
        auto *pixels = reinterpret_cast<QRgbaFloat32 *>(row.scanLine(0));
        for (int y = range.start; y < range.end; ++y) {
            const T *in = src.ptr<T>(y);
            for (int x = 0; x < src.cols; ++x) {
                // B, G, R in, R, G, B in the row image
                float rgb[3];
                for (int c = 0; c < 3; ++c)
                    rgb[c] = float(in[x][2 - c]) * settings.sampleScale * settings.gain[2 - c];
                if (settings.applyExposure)
                    applyExposure(settings.baselineExposure, settings.exposureFactor, rgb);
                // toneValue reads the last two entries, so a shorter table is skipped.
                if (settings.toneTable && settings.toneTable->size() >= 2)
                    applyTone(*settings.toneTable, rgb);
                for (int c = 0; c < 3; ++c)
                    if (!std::isfinite(rgb[c]))
                        rgb[c] = 0.0f;
                pixels[x] = QRgbaFloat32{rgb[0], rgb[1], rgb[2], 1.0f};
            }
            // The transform changes row in place, so pixels then points at the converted values.
            // This relies on row staying unshared and keeping its format.
            row.applyColorTransform(transform);
            if (packed) {
                // Writes whole QRgb values, so red and blue, and with them rgbOrder, play no part
                // here.
                auto *out = dst.ptr<uint>(y);
                for (int x = 0; x < src.cols; ++x)
                    out[x] = 0xFF000000u | (uint(toByte(pixels[x].r)) << 16)
                             | (uint(toByte(pixels[x].g)) << 8) | toByte(pixels[x].b);
            } else if (dstDepth == CV_8U) {
                auto *out = dst.ptr<cv::Vec3b>(y);
                for (int x = 0; x < src.cols; ++x) {
                    out[x][red] = toByte(pixels[x].r);
                    out[x][1] = toByte(pixels[x].g);
                    out[x][blue] = toByte(pixels[x].b);
                }
            } else if (dstDepth == CV_16U) {
                auto *out = dst.ptr<cv::Vec3w>(y);
                for (int x = 0; x < src.cols; ++x) {
                    out[x][red] = toWord(pixels[x].r);
                    out[x][1] = toWord(pixels[x].g);
                    out[x][blue] = toWord(pixels[x].b);
                }
            } else {
                // Float output is limited to 0..1 as well, so highlights above 1 are clipped just
                // as in the integer formats.
                auto *out = dst.ptr<cv::Vec3f>(y);
                for (int x = 0; x < src.cols; ++x) {
                    out[x][red] = clampUnit(pixels[x].r);
                    out[x][1] = clampUnit(pixels[x].g);
                    out[x][blue] = clampUnit(pixels[x].b);
                }
            }
        }
    });
}
