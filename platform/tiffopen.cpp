/*
 * Opens a TIFF with handlers attached to that one handle, leaving libtiff's global handlers
 * unchanged for other users.
 */
#include "tiffopen.h"

#include <QFile>

#include <tiffio.h>

namespace {

int swallowMessage(TIFF *, void *, const char *, const char *, va_list)
{
    return 1; // handled: libtiff's global handler stays silent
}

} // namespace

TIFF *openTiffQuietly(const QString &path, const char *mode)
{
    TIFFOpenOptions *options = TIFFOpenOptionsAlloc();
    if (!options)
        return nullptr;
    TIFFOpenOptionsSetErrorHandlerExtR(options, swallowMessage, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(options, swallowMessage, nullptr);
    TIFF *tiff = TIFFOpenExt(QFile::encodeName(path).constData(), mode, options);
    // TIFFOpenExt has taken over the handlers by now, so the options can go whether or not the
    // open succeeded.
    TIFFOpenOptionsFree(options);
    return tiff;
}
