#include "insta360calibration.h"

bool Insta360Calibration::isSupportedMake(const QString &make)
{
    const QString trimmed = make.trimmed();
    return trimmed.compare(QLatin1String("Arashi Vision"), Qt::CaseInsensitive) == 0
        || trimmed.startsWith(QLatin1String("Yingling"), Qt::CaseInsensitive);
}
