#pragma once

#include <QString>

/// A temporary file beside a target path. Writers fill the temporary file and `commit`
/// renames it over the target only when the whole write was checked; until then the target
/// keeps its old content. An uncommitted temporary file is removed by the destructor.
class StagedFile
{
public:
    explicit StagedFile(const QString &targetPath);
    StagedFile(const StagedFile &) = delete;
    StagedFile &operator=(const StagedFile &) = delete;
    ~StagedFile();

    /// False when the temporary file could not be created (for example an unwritable folder)
    /// or when the target exists and may not be written.
    bool isValid() const { return !temporary.isEmpty(); }
    /// Where to write; empty when not valid.
    QString temporaryPath() const { return temporary; }

    /// Flushes the temporary file to the disk, gives it the target's permissions (or the
    /// usual ones for a new file) and renames it over the target in one step.
    bool commit(QString *error = nullptr);
    /// Removes the temporary file; the target stays as it was.
    void discard();

private:
    QString target;
    QString temporary;
};
