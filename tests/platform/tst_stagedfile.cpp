/*
 * Checks that StagedFile collects output in a temporary file beside the target and replaces the
 * target on commit(), and that FileTimes leaves file content alone. The staging tests construct
 * the object, usually write to temporaryPath(), then commit, discard or drop it, and finally
 * compare the target and the folder listing. Each test has its own temporary directory, so the
 * listing shows just what that test left behind. The write protection test takes a detour through
 * a forked child when it runs as root.
 */
#include "filetimes.h"
#include "stagedfile.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <functional>

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

bool writeText(const QString &path, const QByteArray &text)
{
    QFile file(path);
    // WriteOnly alone truncates an existing file. Comparing the count with the size turns a short
    // write into false.
    return file.open(QIODevice::WriteOnly) && file.write(text) == text.size();
}

QByteArray readText(const QString &path)
{
    QFile file(path);
    // An unreadable file looks like an empty one here. The callers compare with non-empty text, so
    // both cases fail their checks.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QStringList filesIn(const QTemporaryDir &dir)
{
    return QDir(dir.path()).entryList(QDir::Files | QDir::Hidden, QDir::Name);
}

// The exit code is the one channel from the child back to the test, so these values must stay
// distinct and within 0 to 255.
constexpr int childPassed = 0;
constexpr int childFailed = 1;
constexpr int childFolderNotWritable = 2;
constexpr int childCannotDropRoot = 77;

void dropRootOrExit()
{
    const passwd *nobody = ::getpwnam("nobody");
    // The fixed id is the fallback for a system whose user database has no 'nobody'.
    const uid_t uid = nobody ? nobody->pw_uid : 65534;
    const gid_t gid = nobody ? nobody->pw_gid : 65534;
    // The order matters: groups can be changed only while the process is still root, so setuid()
    // comes last. The closing setuid(0) has to fail; if it worked, root could be regained and the
    // check would prove nothing.
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0 || ::setuid(0) == 0)
        ::_exit(childCannotDropRoot);
}

// Root may write any file, so a check of write protection runs in a child that is 'nobody'.
// Returns the child's exit code, or -1 when it could not be run.
int exitCodeOfUnprivilegedChild(const QString &folder, const std::function<bool()> &check)
{
    const pid_t pid = ::fork();
    if (pid < 0)
        return -1;
    // The child leaves through _exit(), which skips destructors and exit handlers. Otherwise it
    // could clean up things the parent still uses, such as the temporary directory.
    if (pid == 0) {
        dropRootOrExit();
        if (::access(QFile::encodeName(folder).constData(), W_OK | X_OK) != 0)
            ::_exit(childFolderNotWritable);
        ::_exit(check() ? childPassed : childFailed);
    }
    int status = 0;
    // A signal may interrupt the wait with EINTR, which says nothing about the child, so the wait
    // is repeated.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    // A child killed by a signal has no exit code and counts as not run.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

class TestStagedFile : public QObject
{
    Q_OBJECT

private slots:
    void commitReplacesTarget();
    void uncommittedLeavesTargetAndNoTemporary();
    void keepsPermissionsOfReplacedFile();
    void vanishedFolderIsInvalid();
    void writeProtectedTargetIsInvalid();
    void creationTimeOnLinux();
};

void TestStagedFile::commitReplacesTarget()
{
    QTemporaryDir dir;
    const QString target = dir.filePath("out.jpg");
    QVERIFY(writeText(target, "old"));
    StagedFile staged(target);
    QVERIFY(staged.isValid());
    // Within one folder a rename can replace the target without copying across file systems.
    QCOMPARE(QFileInfo(staged.temporaryPath()).dir(), QFileInfo(target).dir());
    QVERIFY(writeText(staged.temporaryPath(), "new"));
    QCOMPARE(readText(target), QByteArray("old")); // untouched until the commit
    QString error;
    QVERIFY2(staged.commit(&error), qPrintable(error));
    QCOMPARE(readText(target), QByteArray("new"));
    QCOMPARE(filesIn(dir), QStringList{"out.jpg"});
}

void TestStagedFile::uncommittedLeavesTargetAndNoTemporary()
{
    QTemporaryDir dir;
    const QString target = dir.filePath("out.tif");
    QVERIFY(writeText(target, "old"));
    {
        // Leaving this scope without commit() is the case under test.
        StagedFile staged(target);
        QVERIFY(writeText(staged.temporaryPath(), "half"));
    }
    QCOMPARE(readText(target), QByteArray("old"));
    QCOMPARE(filesIn(dir), QStringList{"out.tif"});

    StagedFile discarded(dir.filePath("new.tif"));
    discarded.discard();
    // After discard() a commit must be refused, and the listing below shows that new.tif did not
    // appear.
    QVERIFY(!discarded.commit());
    QCOMPARE(filesIn(dir), QStringList{"out.tif"});
}

void TestStagedFile::keepsPermissionsOfReplacedFile()
{
    QTemporaryDir dir;
    const QString target = dir.filePath("shared.dng");
    QVERIFY(writeText(target, "old"));
    // Group write is absent from both a private temporary file and the usual defaults, and read
    // access for others is missing here. The two checks below therefore notice permissions that
    // were not taken from the old file.
    const QFileDevice::Permissions shared = QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                            | QFileDevice::ReadGroup | QFileDevice::WriteGroup;
    QVERIFY(QFile::setPermissions(target, shared));
    StagedFile staged(target);
    QVERIFY(writeText(staged.temporaryPath(), "new"));
    QVERIFY(staged.commit());
    const QFileDevice::Permissions kept = QFile::permissions(target);
    QVERIFY(kept & QFileDevice::WriteGroup);
    QVERIFY(!(kept & QFileDevice::ReadOther));

    // a new file is readable by others, not only by its owner like a temporary file
    StagedFile fresh(dir.filePath("fresh.jpg"));
    QVERIFY(fresh.commit());
    QVERIFY(QFile::permissions(dir.filePath("fresh.jpg")) & QFileDevice::ReadOther);
}

void TestStagedFile::vanishedFolderIsInvalid()
{
    QTemporaryDir dir;
    // The folder 'gone' is never created, so there is no place for a temporary file.
    const QString target = dir.filePath("gone/out.jpg");
    StagedFile staged(target);
    QVERIFY(!staged.isValid());
    QString error;
    QVERIFY(!staged.commit(&error));
    QVERIFY(!error.isEmpty());
    QVERIFY(!QFile::exists(target));
}

void TestStagedFile::writeProtectedTargetIsInvalid()
{
    QTemporaryDir dir;
    const QString target = dir.filePath("kept.jpg");
    QVERIFY(writeText(target, "old"));
    QVERIFY(QFile::setPermissions(target, QFileDevice::ReadOwner | QFileDevice::ReadGroup));
    if (::geteuid() == 0) {
        // the folder is open to the child, so only the target's own protection can refuse it
        QVERIFY(QFile::setPermissions(dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                                      | QFileDevice::ReadGroup | QFileDevice::WriteGroup
                                                      | QFileDevice::ExeGroup | QFileDevice::ReadOther
                                                      | QFileDevice::WriteOther | QFileDevice::ExeOther));
        // The check runs in the forked copy, where a failed QVERIFY would not reach this process.
        // It returns a bool instead, which becomes the exit code.
        const int code = exitCodeOfUnprivilegedChild(dir.path(), [&target] {
            StagedFile staged(target);
            return !staged.isValid() && !staged.commit();
        });
        if (code == childCannotDropRoot)
            QSKIP("running as root and cannot switch a child process to user 'nobody'");
        if (code == childFolderNotWritable)
            QSKIP("the unprivileged child cannot reach the temporary folder (TMPDIR not open to 'nobody')");
        // A result of -1, for a child that could not be run or was killed, fails here as well.
        QCOMPARE(code, childPassed);
    } else {
        StagedFile staged(target);
        QVERIFY(!staged.isValid());
        QVERIFY(!staged.commit());
    }
    QCOMPARE(readText(target), QByteArray("old"));
    QCOMPARE(filesIn(dir), QStringList{"kept.jpg"});
}

void TestStagedFile::creationTimeOnLinux()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("dated.jpg");
    QVERIFY(writeText(path, "content"));
    QVERIFY(!FileTimes::setCreationTime(path, QDateTime()));
    // Linux offers no call to set a birth time; the content must stay as it was
    FileTimes::setCreationTime(path, QDateTime(QDate(2020, 5, 17), QTime(8, 30)));
    QCOMPARE(readText(path), QByteArray("content"));
    QVERIFY(!FileTimes::setCreationTime(dir.filePath("missing.jpg"), QDateTime::currentDateTime()));
    // The refused call must not create the file as a side effect.
    QVERIFY(!QFile::exists(dir.filePath("missing.jpg")));
}

QTEST_GUILESS_MAIN(TestStagedFile)
#include "tst_stagedfile.moc"
