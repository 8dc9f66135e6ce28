#include "filetimes.h"
#include "stagedfile.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

namespace {

bool writeText(const QString &path, const QByteArray &text)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(text) == text.size();
}

QByteArray readText(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QStringList filesIn(const QTemporaryDir &dir)
{
    return QDir(dir.path()).entryList(QDir::Files | QDir::Hidden, QDir::Name);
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
        StagedFile staged(target);
        QVERIFY(writeText(staged.temporaryPath(), "half"));
    }
    QCOMPARE(readText(target), QByteArray("old"));
    QCOMPARE(filesIn(dir), QStringList{"out.tif"});

    StagedFile discarded(dir.filePath("new.tif"));
    discarded.discard();
    QVERIFY(!discarded.commit());
    QCOMPARE(filesIn(dir), QStringList{"out.tif"});
}

void TestStagedFile::keepsPermissionsOfReplacedFile()
{
    QTemporaryDir dir;
    const QString target = dir.filePath("shared.dng");
    QVERIFY(writeText(target, "old"));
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
    if (::geteuid() == 0)
        QSKIP("write protection does not hold for root");
    QTemporaryDir dir;
    const QString target = dir.filePath("kept.jpg");
    QVERIFY(writeText(target, "old"));
    QVERIFY(QFile::setPermissions(target, QFileDevice::ReadOwner | QFileDevice::ReadGroup));
    StagedFile staged(target);
    QVERIFY(!staged.isValid());
    QVERIFY(!staged.commit());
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
    QVERIFY(!QFile::exists(dir.filePath("missing.jpg")));
}

QTEST_GUILESS_MAIN(TestStagedFile)
#include "tst_stagedfile.moc"
