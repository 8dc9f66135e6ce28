/*
 * Sets a file's birth time through an append-mode handle, which neither truncates the file nor
 * creates a missing one.
 */
#include "filetimes.h"

#include <QFile>

namespace FileTimes {

bool setCreationTime(const QString &path, const QDateTime &time)
{
    if (!time.isValid())
        return false;
    QFile file(path);
    if (!file.open(QIODevice::Append | QIODevice::ExistingOnly))
        return false;
    return file.setFileTime(time, QFileDevice::FileBirthTime);
}

} // namespace FileTimes
