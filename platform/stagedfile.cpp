/*
 * Stages a file write: the constructor creates an empty hidden file beside the target, the caller
 * fills it through its path, and commit flushes it and renames it over the target. The path in
 * `temporary` is the only state between these steps, and an empty path means there is nothing to
 * commit or remove. The constructor and commit both leave it empty when they fail, so the
 * destructor can call discard in any state.
 */
#include "stagedfile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace {

bool syncToDisk(const QString &path)
{
    // fsync flushes the file's data whichever descriptor wrote it, so a fresh read-only one is
    // enough.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool synced = ::fsync(fd) == 0;
    // close comes first in the expression so that the descriptor is released even when fsync
    // failed.
    return ::close(fd) == 0 && synced;
}

void setError(QString *error, const QString &text)
{
    if (error)
        *error = text;
}

} // namespace

StagedFile::StagedFile(const QString &targetPath)
    : target(targetPath)
{
    const QFileInfo info(targetPath);
    // a write-protected target is refused, as opening it for writing would be
    if (info.exists() && ::access(QFile::encodeName(targetPath).constData(), W_OK) != 0)
        return;
    // hidden, in the target's folder so that the final rename stays on one file system
    QTemporaryFile file(info.dir().filePath(QStringLiteral(".%1.XXXXXX.part").arg(info.fileName())));
    // The QTemporaryFile object ends with this constructor and would delete its file; from here on
    // discard does that.
    file.setAutoRemove(false);
    if (file.open())
        temporary = file.fileName();
}

StagedFile::~StagedFile()
{
    discard();
}

bool StagedFile::commit(QString *error)
{
    if (!isValid()) {
        setError(error, QStringLiteral("no temporary file"));
        return false;
    }
    if (!syncToDisk(temporary)) {
        // The message is built before discard, which clears the path and may change errno.
        setError(error, QStringLiteral("cannot flush %1: %2").arg(temporary, QString::fromLocal8Bit(std::strerror(errno))));
        discard();
        return false;
    }
    // QTemporaryFile creates files for the owner only, so without this step a replaced target
    // would lose its wider permissions.
    const QFileDevice::Permissions permissions = QFileInfo::exists(target)
        ? QFile::permissions(target)
        : QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther;
    QFile::setPermissions(temporary, permissions);
    // rename(2) replaces the target atomically; QFile::rename refuses an existing target
    if (std::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(target).constData()) != 0) {
        setError(error, QStringLiteral("cannot replace %1: %2").arg(target, QString::fromLocal8Bit(std::strerror(errno))));
        discard();
        return false;
    }
    // The temporary name is gone after the rename; clearing it leaves discard nothing to do and
    // makes a second commit fail.
    temporary.clear();
    return true;
}

void StagedFile::discard()
{
    if (!temporary.isEmpty()) {
        QFile::remove(temporary);
        temporary.clear();
    }
}
