#pragma once

#include "dngdisplayprofile.h"

#include <QImage>
#include <QString>

#include <opencv2/core.hpp>

/// Reads DNG raw files: a full-resolution rendering with the display profile it still needs,
/// and display thumbnails from the embedded JPEG previews. Holds no state; every call is
/// independent and may run on any thread.
class DNGProcessor
{
public:
    /// The image as CV_16UC3 in B, G, R order, or empty on any failure. With keepLinear the
    /// data are linear ProPhoto RGB (colour-filter-array data without the file's exposure,
    /// which goes into displayProfile; LinearRaw data with it); otherwise 16-bit sRGB with the
    /// exposure and the default tone curve. displayProfile (may be null) is reset first and
    /// filled only by a successful linear decode of colour-filter-array data.
    cv::Mat getMat(const QString &path, bool keepLinear, DngDisplayProfile *displayProfile);

    /// An sRGB image exactly maxSize wide from the best embedded JPEG preview, turned as the
    /// file says; null when maxSize < 1, the file is not a DNG or no preview decodes.
    QImage getJpegThumbnail(const QString &path, int maxSize) const;

    /// Writes mat (CV_16UC3, B, G, R) as a linear DNG with a 1024-pixel JPEG preview and a
    /// 256-pixel thumbnail: linear ProPhoto data when linear, else sRGB-encoded data with a
    /// linearisation table; the profile's exposure (when valid) becomes BaselineExposure.
    /// compressed stores lossless JPEG tiles. 0 when the file was written, else the
    /// DngWriter::Status of the failure; an existing file is replaced only on success.
    int saveDNG(const QString &path, const cv::Mat &mat, bool compressed, bool linear,
                const DngDisplayProfile *displayProfile);
};
