/*
 * Turns the raw image of an opened DNG into a 16-bit linear image, by one of two routes. open
 * loads and unpacks through LibRaw and sets unpacked, which rendering checks first. Mosaic data
 * then goes through LibRaw's own pipeline and is scaled for exposure afterwards; other data is
 * converted here with one affine matrix that combines black level, range, exposure and colour.
 * Exceptions in either stage end as false or an empty image.
 */
#include "dngrawreader.h"

#include <QFile>

#include <libraw/libraw.h>

#include <opencv2/core/utility.hpp>

#include <algorithm>
#include <cmath>

namespace {

// LibRaw's output_color code of ProPhoto RGB.
constexpr int libRawProPhoto = 4;

cv::Mat oriented(const cv::Mat &image, TiffOrientation orientation)
{
    // A copied cv::Mat shares its pixels, so the mirror can overwrite the caller's image;
    // renderLinearRaw passes a local it no longer needs.
    cv::Mat result = image;
    if (orientation.mirrored)
        cv::flip(result, result, 1);
    static const cv::RotateFlags turns[] = {cv::ROTATE_90_CLOCKWISE, cv::ROTATE_180,
                                            cv::ROTATE_90_COUNTERCLOCKWISE};
    if (orientation.quarterTurns > 0)
        cv::rotate(result, result, turns[orientation.quarterTurns - 1]);
    return result;
}

void scaleInPlace(cv::Mat &image, double factor)
{
    // convertTo rounds and saturates: 40000 at factor 2 becomes 65535, not a wrapped 14464.
    if (factor != 1.0)
        image.convertTo(image, CV_16U, factor);
}

} // namespace

DngRawReader::DngRawReader() = default;

// Defined here because the header only declares LibRaw, and unique_ptr needs the complete type to
// delete it.
DngRawReader::~DngRawReader() = default;

bool DngRawReader::open(const QString &path)
{
    unpacked = false;
    try {
        raw = std::make_unique<LibRaw>(LIBRAW_OPIONS_NO_DATAERR_CALLBACK);
        if (raw->open_file(QFile::encodeName(path).constData()) != LIBRAW_SUCCESS)
            return false;
        if (raw->imgdata.idata.dng_version == 0 || raw->imgdata.idata.colors != 3)
            return false;
        unpacked = raw->unpack() == LIBRAW_SUCCESS;
    } catch (...) {
        unpacked = false;
    }
    return unpacked;
}

bool DngRawReader::isColorFilterArray() const
{
    return unpacked && raw->imgdata.idata.filters != 0;
}

cv::Mat DngRawReader::renderLinearProPhoto(const DngFile &structure, double exposure)
{
    if (!unpacked || !std::isfinite(exposure))
        return {};
    const double factor = std::exp2(exposure);
    try {
        if (isColorFilterArray()) {
            cv::Mat image = renderMosaic();
            scaleInPlace(image, factor);
            return image;
        }
        // The factor goes into the matrix, so values are rounded and clipped once, after exposure.
        return renderLinearRaw(structure, factor);
    } catch (...) {
        return {};
    }
}

cv::Mat DngRawReader::renderMosaic()
{
    libraw_output_params_t &params = raw->imgdata.params;
    params.output_color = libRawProPhoto;
    params.output_bps = 16;
    params.gamm[0] = 1.0;
    params.gamm[1] = 1.0;
    params.no_auto_bright = 1;
    params.use_camera_wb = 1;
    if (raw->dcraw_process() != LIBRAW_SUCCESS)
        return {};
    int error = 0;
    libraw_processed_image_t *processed = raw->dcraw_make_mem_image(&error);
    if (!processed)
        return {};
    cv::Mat image;
    // The cv::Mat only wraps LibRaw's buffer, so clone must copy the pixels before dcraw_clear_mem
    // frees them. A result of another layout leaves image empty but is still freed.
    if (processed->type == LIBRAW_IMAGE_BITMAP && processed->colors == 3 && processed->bits == 16
        && processed->width > 0 && processed->height > 0)
        image = cv::Mat(processed->height, processed->width, CV_16UC3, processed->data).clone();
    LibRaw::dcraw_clear_mem(processed);
    return image;
}

cv::Mat DngRawReader::renderLinearRaw(const DngFile &structure, double exposureFactor)
{
    const std::optional<DngColorCalibration> calibration = structure.colorCalibration();
    const std::optional<cv::Matx33d> toProPhoto =
        calibration ? calibration->cameraToLinearProPhoto() : std::nullopt;
    const libraw_rawdata_t &data = raw->imgdata.rawdata;
    const libraw_image_sizes_t &sizes = raw->imgdata.sizes;
    if (!toProPhoto || (!data.color4_image && !data.color3_image) || sizes.width == 0 || sizes.height == 0)
        return {};

    // camera value = (sample - black) / (white - black), then the colour transform
    const libraw_colordata_t &color = raw->imgdata.color;
    cv::Matx34f transform;
    for (int c = 0; c < 3; ++c) {
        const double black = double(color.black) + double(color.cblack[c]);
        const double range = double(color.maximum) - black;
        if (range <= 0)
            return {};
        for (int r = 0; r < 3; ++r) {
            // Example with black 1000, maximum 5000, coefficient 1 and factor 1: the weight is
            // 65535 / 4000 = 16.38 and the offset about -16384, so sample 3000 gives about 32768,
            // half scale. The fourth column starts at zero and gathers the offsets of the three
            // channels.
            const double weight = (*toProPhoto)(r, c) * exposureFactor * 65535.0 / range;
            transform(r, c) = float(weight);
            transform(r, 3) -= float(weight * black);
        }
    }

    const int channels = data.color4_image ? 4 : 3;
    // raw_pitch counts bytes; dividing by the pixel size gives pixels per row, margins included.
    // 32000 bytes with four channels make 4000 pixels.
    const size_t pitch = sizes.raw_pitch / (channels * sizeof(ushort));
    const ushort *samples = data.color4_image ? &data.color4_image[0][0] : &data.color3_image[0][0];
    cv::Mat image(sizes.height, sizes.width, CV_16UC3);
    cv::parallel_for_(cv::Range(0, image.rows), [&](const cv::Range &range) {
        for (int y = range.start; y < range.end; ++y) {
            const ushort *in = samples + (size_t(y) + sizes.top_margin) * pitch * channels
                               + size_t(sizes.left_margin) * channels;
            auto *out = image.ptr<cv::Vec3w>(y);
            for (int x = 0; x < image.cols; ++x, in += channels) {
                // The constant 1 picks up the offset column; a fourth stored channel is skipped by
                // the step of in.
                const cv::Vec4f camera(in[0], in[1], in[2], 1.0f);
                const cv::Vec3f rgb = transform * camera;
                out[x] = cv::Vec3w(cv::saturate_cast<ushort>(rgb[0]), cv::saturate_cast<ushort>(rgb[1]),
                                   cv::saturate_cast<ushort>(rgb[2]));
            }
        }
    });
    // LibRaw's processing turns the mosaic image itself, so only this route calls oriented.
    return oriented(image, structure.orientation());
}
