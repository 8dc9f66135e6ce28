/*
 * Refreshes the XMP packet of a saved panorama, adds the panorama properties and stores the packet
 * in the image file. The two packet methods change only the packet in memory, so they have to run
 * before addMetadataToFile for their values to reach the disk. That method picks one of two
 * writers: TIFF-suffixed files with a BigTIFF header go through libtiff, with the old header and
 * length kept for a rollback, and the rest go through XmpFile.
 */
#include "metadatafactory.h"

#include "filetimes.h"
#include "xmpfile.h"
#include "xmpnamespaces.h"
#include "tiffopen.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFile>
#include <QFileInfo>

#include <tiffio.h>

#include <cmath>
#include <limits>

namespace {

constexpr double initialHorizontalFov = 75.0;

// Name and version are read at each call, so the application has to set both before a packet is
// updated.
QString softwareName()
{
    return QCoreApplication::applicationName() + QLatin1Char(' ') + QCoreApplication::applicationVersion();
}

// The result lies in [0, 360), with 0 standing in for NaN and infinity. fmod keeps the sign of its
// input, so -450 becomes -90 and then 270.
double normalizedDegrees(double degrees)
{
    if (!std::isfinite(degrees))
        return 0.0;
    degrees = std::fmod(degrees, 360.0);
    if (degrees < 0.0)
        degrees += 360.0;
    // Adding 360 to a tiny negative such as -1e-20 rounds to exactly 360.0, which is outside the
    // range; this brings it back to 0.
    if (degrees >= 360.0)
        degrees -= 360.0;
    return degrees;
}

/// The heading of the panorama centre: where the rotation's third row points, about the
/// vertical axis.
double headingDegrees(const cv::Mat &rotation)
{
    // An unsuitable matrix gives heading 0 instead of an OpenCV error, so the panorama still gets
    // its other properties.
    if (rotation.empty() || rotation.rows < 3 || rotation.cols < 3 || rotation.channels() != 1)
        return 0.0;
    // The conversion makes at<double> valid whatever depth the caller's matrix has.
    cv::Mat rows;
    rotation.convertTo(rows, CV_64F);
    const double a = rows.at<double>(2, 0), b = rows.at<double>(2, 1), c = rows.at<double>(2, 2);
    const double norm = std::sqrt(a * a + b * b + c * c);
    // A zero row points nowhere, and dividing by its norm would give NaN.
    if (!std::isfinite(norm) || norm <= std::numeric_limits<double>::epsilon())
        return 0.0;
    // The vertical part b affects only the norm. A row (0, 0, 1) gives 0, (1, 0, 0) gives 90, and
    // (-1, 0, 0) gives -90, which is normalized to 270.
    return normalizedDegrees(std::atan2(a / norm, c / norm) * 180.0 / M_PI);
}

int initialViewHeading(double heading)
{
    // Rounding can leave the range again: 359.6 becomes 360, the same direction as 0, so the
    // result stays within 0 to 359.
    const long rounded = std::lround(normalizedDegrees(heading));
    return rounded >= 360 ? 0 : int(rounded);
}

// The BigTIFF header and the file's length before the directory is rewritten.
struct BigTiffEnd
{
    QByteArray header;
    qint64 size = -1;
};

constexpr qint64 bigTiffHeaderSize = 16;

// Has to run before libtiff opens the file for update, since afterwards the old header and length
// may be gone. An unreadable file gives an empty header.
BigTiffEnd readBigTiffEnd(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return {file.read(bigTiffHeaderSize), file.size()};
}

bool hasTiffSuffix(const QString &path)
{
    const QString suffix = QFileInfo(path).suffix().toLower();
    return suffix == QLatin1String("tif") || suffix == QLatin1String("tiff");
}

// Bytes 2 and 3 hold the TIFF version, 43 for BigTIFF in either byte order; classic TIFF has 42.
// An empty header is no BigTIFF, which sends files without a TIFF suffix to the handlers.
bool isBigTiffHeader(const QByteArray &header)
{
    return header.size() >= 4
           && ((header[2] == 0x2B && header[3] == 0x00) || (header[2] == 0x00 && header[3] == 0x2B));
}

// libtiff clears the header's directory offset before it appends the rewritten directory, so a
// failed append (a full disk) would leave no directory at all: put the old header and length back.
bool restoreBigTiffEnd(const QString &path, const BigTiffEnd &end)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite))
        return false;
    // ReadWrite keeps the existing content and starts at offset 0, so only the header bytes are
    // overwritten; the resize then cuts off whatever was appended.
    return file.write(end.header) == end.header.size() && file.resize(end.size) && file.flush();
}

bool writeBigTiffPacket(const QString &path, const XmpPacket &xmp, const BigTiffEnd &end)
{
    const std::optional<QByteArray> text = xmp.serialize(XmpPacket::UseCompactFormat, 0, "", "");
    // Checked before the file is opened for update: without a complete saved header a failed
    // rewrite could not be undone.
    if (!text || text->isEmpty() || end.header.size() != bigTiffHeaderSize)
        return false;
    TIFF *tiff = openTiffQuietly(path, "r+");
    if (!tiff)
        return false;
    // The tag changes only libtiff's copy of the first directory; the file's directory is replaced
    // by the rewrite below.
    const bool selected = TIFFSetDirectory(tiff, 0)
                          && TIFFSetField(tiff, TIFFTAG_XMLPACKET, uint32_t(text->size()), text->constData());
    const bool written = selected && TIFFRewriteDirectory(tiff) && TIFFFlush(tiff);
    // Close before restoring, because libtiff may still write through its own handle and overwrite
    // the restored header. The restore is skipped when no rewrite was attempted.
    TIFFClose(tiff);
    if (selected && !written && !restoreBigTiffEnd(path, end))
        qWarning().noquote() << "Unable to restore" << path;
    return written;
}

bool writePacketThroughHandlers(const QString &path, const XmpPacket &xmp)
{
    XmpFile file;
    if (file.openWithFallback(path, XmpFile::Access::Update) == XmpFile::Opened::NotOpened) {
        qWarning().noquote() << "Unable to open" << path;
        return false;
    }
    if (!file.canPut(xmp)) {
        qWarning().noquote() << "Unable to put XMP into" << path;
        file.close();
        return false;
    }
    QString error;
    // The close can fail after the put was accepted, so success needs both; either one leaves its
    // message in error.
    if (!file.put(xmp, &error) || !file.close(XmpFile::CloseMode::SafeUpdate, &error)) {
        qWarning().noquote() << "Unable to write XMP to" << path << error;
        return false;
    }
    return true;
}

} // namespace

MetadataFactory::~MetadataFactory() = default;

bool MetadataFactory::updateMetadata(int width, int height, XmpPacket &xmp, QString *error)
{
    using namespace XmpNamespaces;
    // One timestamp serves both dates, so MetadataDate and ModifyDate agree.
    const QDateTime now = QDateTime::currentDateTime();
    // A property the packet lacks counts as success, so the chain below goes on without adding it.
    const auto replaceString = [&](const char *ns, const char *name, const QString &value) {
        return !xmp.hasProperty(ns, name) || xmp.setString(ns, name, value, error);
    };
    const auto replaceDate = [&](const char *ns, const char *name) {
        return !xmp.hasProperty(ns, name) || xmp.setDateTime(ns, name, now, error);
    };
    const auto replaceInteger = [&](const char *ns, const char *name, int value) {
        return !xmp.hasProperty(ns, name) || xmp.setInteger(ns, name, value, error);
    };
    // The first error ends the chain, and replacements made before it stay in the packet.
    // Orientation 1 tells viewers to show the pixels as stored, without the turn a source photo
    // may have asked for.
    return replaceString(XmpBasic, "CreatorTool", softwareName()) && replaceDate(XmpBasic, "MetadataDate")
           && replaceDate(XmpBasic, "ModifyDate") && replaceInteger(Exif, "PixelXDimension", width)
           && replaceInteger(Exif, "PixelYDimension", height) && replaceInteger(Tiff, "Orientation", 1);
}

void MetadataFactory::addGPanoMetadata(GPanoProjection projection, int fullWidth, int fullHeight,
                                       int croppedWidth, int croppedHeight, int croppedLeft, int croppedTop,
                                       int sourceCount, const cv::Mat &rotation, bool usePanoramaViewer,
                                       XmpPacket &xmp, const QDateTime &firstPhotoDate,
                                       const QDateTime &lastPhotoDate)
{
    const char *ns = XmpNamespaces::GPano;
    const QDateTime now = QDateTime::currentDateTime();
    // Used twice: as a real for the pose and as a whole number for the initial view. A heading of
    // 359.6 is stored as 359.6 and 0. Pitch and roll are written as 0 whatever the rotation holds.
    const double heading = headingDegrees(rotation);
    const QString software = softwareName();
    const bool equirectangular = projection == EQUIRECTANGULAR;
    QString error;
    // The order matters on failure: properties before the failing one stay set, and the caller
    // gets no result. A cylinder ignores fullHeight and deletes any full height already in the
    // packet.
    const bool complete =
        xmp.setBoolean(ns, "UsePanoramaViewer", usePanoramaViewer, &error)
        && xmp.setString(ns, "ProjectionType",
                         equirectangular ? QStringLiteral("equirectangular") : QStringLiteral("cylindrical"), &error)
        && xmp.setString(ns, "CaptureSoftware", software, &error)
        && xmp.setString(ns, "StitchingSoftware", software, &error)
        && xmp.setReal(ns, "PoseHeadingDegrees", heading, &error)
        && xmp.setReal(ns, "PosePitchDegrees", 0.0, &error) && xmp.setReal(ns, "PoseRollDegrees", 0.0, &error)
        && xmp.setInteger(ns, "InitialViewHeadingDegrees", initialViewHeading(heading), &error)
        && xmp.setInteger(ns, "InitialViewPitchDegrees", 0, &error)
        && xmp.setInteger(ns, "InitialViewRollDegrees", 0, &error)
        && xmp.setReal(ns, "InitialHorizontalFOVDegrees", initialHorizontalFov, &error)
        && xmp.setInteger(ns, "CroppedAreaLeftPixels", croppedLeft, &error)
        && xmp.setInteger(ns, "CroppedAreaTopPixels", croppedTop, &error)
        && xmp.setInteger(ns, "CroppedAreaImageWidthPixels", croppedWidth, &error)
        && xmp.setInteger(ns, "CroppedAreaImageHeightPixels", croppedHeight, &error)
        && xmp.setInteger(ns, "FullPanoWidthPixels", fullWidth, &error)
        && (equirectangular ? xmp.setInteger(ns, "FullPanoHeightPixels", fullHeight, &error)
                            : xmp.deleteProperty(ns, "FullPanoHeightPixels", &error))
        && xmp.setDateTime(ns, "FirstPhotoDate", firstPhotoDate.isValid() ? firstPhotoDate : now, &error)
        && xmp.setDateTime(ns, "LastPhotoDate", lastPhotoDate.isValid() ? lastPhotoDate : now, &error)
        && xmp.setInteger(ns, "SourcePhotosCount", sourceCount, &error)
        && xmp.setBoolean(ns, "ExposureLockUsed", false, &error);
    if (!complete)
        qDebug().noquote() << "ERROR:" << error;
}

bool MetadataFactory::addMetadataToFile(const QString &path, const XmpPacket &xmp)
{
    if (!QFileInfo::exists(path))
        return false;
    const BigTiffEnd end = hasTiffSuffix(path) ? readBigTiffEnd(path) : BigTiffEnd();
    if (isBigTiffHeader(end.header)) {
        // A failed BigTIFF write ends here and does not fall through to the handlers.
        if (writeBigTiffPacket(path, xmp, end))
            return true;
        qWarning().noquote() << "Unable to write XMP to BigTIFF" << path;
        return false;
    }
    return writePacketThroughHandlers(path, xmp);
}

void MetadataFactory::updateCreationDate(const QDateTime &date, const QString &path)
{
    if (date.isValid())
        FileTimes::setCreationTime(path, date);
}
