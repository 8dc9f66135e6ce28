#pragma once

#include <QDateTime>
#include <QString>

#include <optional>

/// The text forms of metadata values as files store them in XMP: rationals, GPS
/// coordinates, dates and ISO arrays. Malformed texts are no errors; they give 0 or an
/// invalid date as each function says.
namespace MetadataValues {

/// "n/d" as n / d in single precision; a part that is no 32-bit integer counts 0, a text
/// without "/" or starting with it gives 0. A zero denominator gives nothing: no value.
std::optional<double> rational(const QString &text);

/// "DDD,MM.mmk" or "DDD,MM,SSk" in degrees (single precision), negated for the negative
/// hemisphere letter; nothing when the text does not end with one of the two letters.
std::optional<double> gpsCoordinate(const QString &text, QChar positive, QChar negative);

/// ISO 8601 (with or without milliseconds and offset), else "yyyy:MM:dd HH:mm:ss" or
/// "yyyy-MM-dd HH:mm:ss"; local time without an offset; invalid for anything else.
QDateTime captureTime(const QString &text);

/// The first item of an ISO array as an int; 0 when it is none.
int isoSpeed(const QString &text);

/// Yaw of the heading toYaw relative to fromYaw, degrees in [-180, 180].
float relativeYaw(float fromYaw, float toYaw);

} // namespace MetadataValues
