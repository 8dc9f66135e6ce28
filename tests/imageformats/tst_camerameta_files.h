#pragma once

#include <QByteArray>
#include <QString>

/// Files with chosen XMP for the metadata reader.
namespace CameraMetaFiles {

/// The XMP packet around rdfBody: properties written as RDF elements with the prefixes
/// tiff, exif, xmp, GPano, panorama, dji, uav, spt, skydio and pix4d.
QByteArray xmpPacket(const QByteArray &rdfBody);

/// A file of no image format holding the packet around rdfBody between other bytes. The
/// toolkit reads it by packet scanning, as it stands: its smart handlers would drop tiff and
/// exif properties that a file carries only in XMP.
bool writePacketFile(const QString &path, const QByteArray &rdfBody);

/// A 3-sample 8-bit TIFF with the given make, model and photometric interpretation.
bool writeTiff(const QString &path, const char *make, const char *model, int photometric);

QByteArray readAll(const QString &path);

} // namespace CameraMetaFiles
