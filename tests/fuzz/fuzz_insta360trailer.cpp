// libFuzzer entry for the readers of the embedded calibration trailer: one input is tried as
// a whole camera file (trailer and TIFF directories) and as a bare info message.

#include "insta360trailer.h"

#include <QBuffer>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    const QString model = QStringLiteral("Insta360 X4");

    QBuffer file;
    file.setData(bytes);
    file.open(QIODevice::ReadOnly);
    TrailerInfo fromFile;
    Insta360Trailer::readTrailer(file, model, fromFile);
    QList<QByteArray> strings;
    Insta360Trailer::scanTiffDirectories(file, QSize(5888, 2944), strings);

    TrailerInfo fromMessage;
    Insta360Trailer::parseInfoMessage(bytes, model, fromMessage);
    return 0;
}
