/*
 * Turns metadata texts into numbers and dates, each function on its own and without shared state.
 * An empty optional means that no value exists, while number parts that do not parse mostly count
 * as 0.
 */
#include "metadatavalues.h"

#include <QQuaternion>
#include <QRegularExpression>

namespace MetadataValues {

// "1/250" gives 0.004 and "5" gives 0, but "5/0" and "5/x" give no value, since an unparsable
// denominator also reads as 0.
std::optional<double> rational(const QString &text)
{
    const qsizetype slash = text.indexOf(QLatin1Char('/'));
    if (slash <= 0)
        return 0.0;
    const int numerator = text.left(slash).toInt(nullptr, 10);
    const int denominator = text.mid(slash + 1).toInt(nullptr, 10);
    // a zero denominator is a missing value, not an infinite exposure or focal length
    if (denominator == 0)
        return std::nullopt;
    return double(float(numerator) / float(denominator));
}

std::optional<double> gpsCoordinate(const QString &text, QChar positive, QChar negative)
{
    if (text.isEmpty() || (!text.endsWith(positive) && !text.endsWith(negative)))
        return std::nullopt;
    const qsizetype comma = text.indexOf(QLatin1Char(','));
    const QString degreesText = comma < 0 ? text : text.left(comma);
    // Dropping the hemisphere letter leaves "30.5" of "48,30.5N", which makes 48.5083 degrees.
    // "48,30,36S" splits once more into 30 minutes and 36 seconds and gives -48.51.
    const QString rest = (comma < 0 ? text : text.mid(comma + 1)).chopped(1);
    const int degrees = degreesText.toInt(nullptr, 10);
    double minutes = 0.0;
    double seconds = 0.0;
    const qsizetype secondsComma = rest.indexOf(QLatin1Char(','));
    if (secondsComma < 0) {
        minutes = rest.toDouble();
    } else {
        minutes = rest.left(secondsComma).toDouble();
        seconds = rest.mid(secondsComma + 1).toDouble();
    }
    const double value = double(float(degrees + minutes / 60.0 + seconds / 3600.0));
    return text.endsWith(negative) ? -value : value;
}

QDateTime captureTime(const QString &text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return QDateTime();
    QDateTime parsed = QDateTime::fromString(trimmed, Qt::ISODateWithMs);
    if (parsed.isValid())
        return parsed;
    // EXIF writes the date with colons
    static const QRegularExpression exifDate(QStringLiteral("^(\\d{4}):(\\d{2}):(\\d{2})"));
    // The pattern is anchored to the start, so the colons of the time survive: "2024:05:01
    // 10:20:30" becomes "2024-05-01 10:20:30".
    const QString replaced = QString(trimmed).replace(exifDate, QStringLiteral("\\1-\\2-\\3"));
    parsed = QDateTime::fromString(replaced, Qt::ISODateWithMs);
    if (parsed.isValid())
        return parsed;
    // The format covers exactly 19 characters; cutting there drops any trailing fraction or
    // offset.
    return QDateTime::fromString(replaced.left(19), QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

int isoSpeed(const QString &text)
{
    return text.toInt(nullptr, 10);
}

float relativeYaw(float fromYaw, float toYaw)
{
    const QQuaternion from = QQuaternion::fromEulerAngles(0.0f, fromYaw, 0.0f);
    const QQuaternion to = QQuaternion::fromEulerAngles(0.0f, toYaw, 0.0f);
    // Composing rotations handles the wrap at 360 that a plain subtraction would miss: from 350 to
    // 10 gives 20, not -340.
    return (from.inverted() * to).toEulerAngles().y();
}

} // namespace MetadataValues
