/*
 * Writes small input files for metadata tests and reads files back as raw bytes. The packet
 * builder wraps a caller's RDF body in one Description element that declares all the prefixes, and
 * the packet writer puts that text between plain bytes. The TIFF writer goes through libtiff
 * instead.
 */
#include "tst_camerameta_files.h"

#include "xmpnamespaces.h"

#include <QFile>

#include <tiffio.h>

namespace CameraMetaFiles {

QByteArray xmpPacket(const QByteArray &rdfBody)
{
    using namespace XmpNamespaces;
    // The body is pasted in unescaped, so callers must pass well-formed XML.
    const QByteArray namespaces = QByteArray(" xmlns:tiff=\"") + Tiff + "\" xmlns:exif=\"" + Exif
        + "\" xmlns:xmp=\"" + XmpBasic + "\" xmlns:GPano=\"" + GPano + "\" xmlns:panorama=\""
        + PanoramaProfile + "\" xmlns:dji=\"" + Dji + "\" xmlns:uav=\"" + Uav + "\" xmlns:spt=\"" + Spt
        + "\" xmlns:skydio=\"" + Skydio + "\" xmlns:pix4d=\"" + Pix4d + "\"";
    return "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>"
           "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">"
           "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
           "<rdf:Description rdf:about=\"\""
        + namespaces + ">" + rdfBody
        + "</rdf:Description></rdf:RDF></x:xmpmeta><?xpacket end=\"w\"?>";
}

bool writePacketFile(const QString &path, const QByteArray &rdfBody)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly)
        && file.write("leading bytes\n" + xmpPacket(rdfBody) + "\ntrailing bytes\n") > 0;
}

bool writeTiff(const QString &path, const char *make, const char *model, int photometric)
{
    TIFF *tiff = TIFFOpen(QFile::encodeName(path).constData(), "w");
    if (!tiff)
        return false;
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, 4);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, 2);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, photometric);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_MAKE, make);
    TIFFSetField(tiff, TIFFTAG_MODEL, model);
    // 4 pixels of 3 one-byte samples make 12 bytes a row.
    unsigned char row[12] = {};
    bool written = true;
    // After a failed row the && skips the remaining writes, but the handle is still closed below.
    for (int y = 0; y < 2; ++y)
        written = written && TIFFWriteScanline(tiff, row, uint32_t(y), 0) == 1;
    TIFFClose(tiff);
    return written;
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    // An empty result stands for both an empty file and one that cannot be opened.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace CameraMetaFiles
