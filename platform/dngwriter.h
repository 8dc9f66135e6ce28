#pragma once

#include <QByteArray>
#include <QString>

#include <opencv2/core.hpp>

/// What goes into a linear (LinearRaw, three colour) DNG file.
struct DngWriteRequest
{
    cv::Mat image;            ///< CV_16UC3, B, G, R order; the raw image
    /// Lossless JPEG tiles (compression 7), else uncompressed strips. Images narrower than
    /// one 256-pixel tile are always stored uncompressed.
    bool compressed = true;
    bool linear = true;       ///< linear ProPhoto data; false: sRGB-encoded, with a linearisation table
    double baselineExposure = 0.0;
    QByteArray uniqueCameraModel;
    cv::Mat thumbnail;        ///< CV_8UC3 sRGB, B, G, R order; stored uncompressed in IFD0
    QByteArray jpegPreview;   ///< a baseline JPEG in sRGB, stored as a preview SubIFD
    cv::Size jpegPreviewSize;
};

/// Writes DNG files with libtiff: IFD0 holds the thumbnail and the DNG tags, the raw image is
/// its first SubIFD and the JPEG preview its second.
class DngWriter
{
public:
    enum class Status { Written, InvalidRequest, CannotCreate, WriteFailed };

    /// Writes beside path and replaces it only after a complete write.
    static Status write(const QString &path, const DngWriteRequest &request);

    /// The 65535-entry table that decodes sRGB-encoded 16-bit samples into linear values.
    static std::vector<quint16> srgbLinearizationTable();
};
