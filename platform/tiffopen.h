#pragma once

#include <QString>

typedef struct tiff TIFF;

/// Opens a file with libtiff without letting libtiff print its errors and warnings to the
/// standard error stream; callers report failures through their own results.
TIFF *openTiffQuietly(const QString &path, const char *mode);
