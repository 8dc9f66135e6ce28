#pragma once

#include <QDateTime>
#include <QString>

namespace FileTimes {

/// Gives the file the creation (birth) time. Linux file systems keep a birth time but offer
/// no call to set it, so there this sets nothing and returns false; the file is unchanged.
bool setCreationTime(const QString &path, const QDateTime &time);

} // namespace FileTimes
