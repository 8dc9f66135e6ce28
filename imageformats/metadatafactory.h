#pragma once

#include "xmppacket.h"

#include <QDateTime>
#include <QObject>
#include <QString>

#include <opencv2/core.hpp>

/// Writes the metadata of a saved panorama: refreshes the properties inherited from the first
/// source's packet, adds the Photo Sphere (GPano) properties, writes the packet into the
/// file and dates the file. Holds no state; one instance per save, on the save's thread.
/// The XMP toolkit must be started and GPano registered first.
class MetadataFactory : public QObject
{
    Q_OBJECT

public:
    enum GPanoProjection { EQUIRECTANGULAR = 0, CYLINDRICAL = 1 };

    using QObject::QObject;
    ~MetadataFactory() override;

    /// Replaces creator tool, metadata and modify dates, pixel dimensions and orientation
    /// where the packet already has them. False with the toolkit's message on its error.
    bool updateMetadata(int width, int height, XmpPacket &xmp, QString *error = nullptr);

    /// Sets the GPano properties. The heading comes from the third row of rotation (3 x 3,
    /// any depth). firstPhotoDate and lastPhotoDate are the capture times of the first and
    /// last source; the current time stands in for one that is not valid. A toolkit error
    /// stops at the failing property and is logged as "ERROR: ".
    void addGPanoMetadata(GPanoProjection projection, int fullWidth, int fullHeight, int croppedWidth,
                          int croppedHeight, int croppedLeft, int croppedTop, int sourceCount,
                          const cv::Mat &rotation, bool usePanoramaViewer, XmpPacket &xmp,
                          const QDateTime &firstPhotoDate = {}, const QDateTime &lastPhotoDate = {});

    /// Writes the packet into the existing file: BigTIFF through its XMLPacket tag, anything
    /// else through the toolkit's file handlers in safe-update mode. True when the packet was
    /// written; a failure is logged as a warning. A missing file is a failure without a message.
    bool addMetadataToFile(const QString &path, const XmpPacket &xmp);

    /// Gives the file the creation date; nothing for an invalid date. Where the platform
    /// cannot set a creation time the file is left as it is.
    void updateCreationDate(const QDateTime &date, const QString &path);
};
