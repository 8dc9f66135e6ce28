#pragma once

#include "dngdisplayprofile.h"

#include <QColorSpace>
#include <QImage>
#include <QString>

#include <opencv2/core.hpp>

class QColorTransform;

/// The one entry point for reading image pixels and converting them between colour encodings.
/// Colour matrices have 3 or 4 channels of 8-bit, 16-bit or float samples in B, G, R (, A)
/// order. Every operation is re-entrant; none but convertColorSpace raises: a failure, running
/// out of memory included, gives an empty or null result.
class ImageFactory
{
public:
    /// How the samples of an image handed to saveTiff are encoded.
    enum SourceColorSpace {
        SRGB = 0,            ///< sRGB-encoded data
        LINEAR_PROPHOTO = 1, ///< linear ProPhoto decoded from DNG, with its display profile
    };

    /// Decodes a JPEG, TIFF or DNG file into a 3-channel BGR matrix: JPEG 8-bit sRGB, TIFF in
    /// its own depth converted to sRGB, DNG 16-bit linear ProPhoto (keepLinear, with the
    /// display profile) or 16-bit sRGB. An empty matrix on any failure; displayProfile (may be
    /// null) is reset first and stays reset unless a linear DNG decode succeeds.
    cv::Mat getMat(const QString &path, bool keepLinear = false,
                   DngDisplayProfile *displayProfile = nullptr);
    /// The embedded preview of a DNG, exactly maxSize wide; null for other files.
    QImage getEmbeddedThumbnail(const QString &path, int maxSize) const;
    /// The embedded preview, else the decoded image reduced to at most maxSize wide.
    QImage getThumbnail(const QString &path, int maxSize);

    /// An 8-bit display image tagged sRGB; with linear the data are linear ProPhoto rendered
    /// with the profile's exposure, the default tone curve and the per-channel gain (B, G, R).
    static QImage qImage(const cv::Mat &mat, bool linear = false,
                         const DngDisplayProfile *displayProfile = nullptr,
                         cv::Vec3f gain = cv::Vec3f(1, 1, 1));
    /// Samples as 32-bit floats scaled to 0..1; empty for depths other than 8U, 16U and 32F.
    static cv::Mat toFloatMat(const cv::Mat &mat);
    /// Linear ProPhoto rendered to sRGB as CV_8UC3, CV_16UC3 or CV_32FC3.
    static cv::Mat linearToSrgb(const cv::Mat &mat, int outType,
                                const DngDisplayProfile *displayProfile = nullptr,
                                cv::Vec3f gain = cv::Vec3f(1, 1, 1));
    /// Converts every pixel of src from one colour space to another into dst, which the caller
    /// allocated with src's size as 3 channels of 8U, 16U or 32F, or as CV_8UC4 (B, G, R, 255).
    /// linearInput applies the profile's exposure and the default tone curve first; rgbOrder
    /// writes R, G, B instead of B, G, R. dst stays untouched when src is not a colour matrix.
    /// Raises cv::Exception when a conversion row cannot be allocated.
    static void convertColorSpace(const cv::Mat &src, cv::Mat &dst, const QColorSpace &from,
                                  const QColorSpace &to, bool linearInput,
                                  const DngDisplayProfile *displayProfile, cv::Vec3f gain,
                                  bool rgbOrder);

    /// Writes mat as TIFF, DNG or JPEG by the file suffix ("tif" / "dng" in it, else JPEG).
    /// linear and displayProfile concern DNG output; writtenSize receives the size actually
    /// written, on success only. Every format is written beside path and replaces it only after
    /// a complete write, so a failure leaves an existing file as it was.
    static bool saveMat(const QString &path, const cv::Mat &mat, bool linear = false,
                        const DngDisplayProfile *displayProfile = nullptr,
                        cv::Size *writtenSize = nullptr);
    /// Writes a 16-bit RGB TIFF (BigTIFF when needed) in the colour space of "TIFFIcc", with
    /// its ICC profile and the compression of "TIFFCompression".
    static bool saveTiff(const QString &path, const cv::Mat &mat, SourceColorSpace source,
                         const DngDisplayProfile *displayProfile = nullptr);
    /// The colour space chosen by "TIFFIcc" (1 sRGB, 3 Adobe RGB, 4 Display P3, 5 ProPhoto).
    static QColorSpace selectedTiffColorSpace();

    static bool isColorMatrix(const cv::Mat &mat);
    static const QColorSpace &srgbColorSpace();
    static const QColorSpace &linearProPhotoColorSpace();

private:
    struct ConversionSettings;

    /// The row worker of convertColorSpace for one source pixel type.
    template <typename T>
    static void convertColorSpaceTyped(const cv::Mat &src, cv::Mat &dst,
                                       const QColorTransform &transform,
                                       const ConversionSettings &settings);
};
