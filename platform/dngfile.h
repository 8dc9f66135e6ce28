#pragma once

#include "dngcolor.h"
#include "tiffdirectory.h"

#include <QString>

#include <optional>
#include <utility>
#include <vector>

/// A TIFF orientation code as a mirror followed by clockwise quarter turns.
struct TiffOrientation
{
    bool mirrored = false; ///< left and right swapped before turning
    int quarterTurns = 0;  ///< clockwise, 0 to 3

    /// Codes outside 1..8 read as 1 (as stored).
    static TiffOrientation fromCode(quint64 code);
    bool swapsAxes() const { return quarterTurns % 2 == 1; }
};

/// One embedded preview IFD of a DNG (NewSubFileType 1 or 65537).
struct DngPreview
{
    quint64 width = 0;  ///< as stored
    quint64 height = 0;
    /// Where its JPEG stream lies; both 0 when the IFD holds no locatable JPEG stream.
    quint64 jpegOffset = 0;
    quint64 jpegLength = 0;
    quint64 previewColorSpace = 0; ///< PreviewColorSpace: 0 unknown, 1 grey, 2 sRGB, 3 Adobe RGB, 4 ProPhoto
};

/// The TIFF structure of a DNG file: what raw decoding leaves out (previews, exposure and tone
/// curve of the camera profile, colour calibration, orientation). Offsets and lengths come as
/// stored; readBytes checks them against the file.
class DngFile
{
public:
    /// True for a TIFF whose first IFD carries a DNGVersion of 1.x.
    bool open(const QString &path);

    const TiffDirectory &mainDirectory() const { return main.front(); }
    TiffOrientation orientation() const;
    /// Previews of the main IFD and its SubIFDs, then of the chained IFDs, then of their
    /// SubIFDs, in file order.
    const std::vector<DngPreview> &previews() const { return previewList; }
    QByteArray readBytes(quint64 offset, quint64 length) { return tiff.readBytes(offset, length); }
    qint64 size() const { return tiff.size(); }

    /// BaselineExposure plus the camera profile's BaselineExposureOffset, in EV.
    double totalBaselineExposure() const;
    /// ProfileToneCurve as stored: (input, output) pairs in file order, possibly not finite.
    std::vector<std::pair<float, float>> profileToneCurve() const;
    std::optional<DngColorCalibration> colorCalibration() const;

private:
    void collectPreviews(const std::vector<TiffDirectory> &dirs);

    TiffFile tiff;
    std::vector<TiffDirectory> main; ///< IFD0, then its SubIFDs
    std::vector<DngPreview> previewList;
};
