/*
 * Feeds hand-built byte sequences to the trailer and TIFF readers and checks what they extract and
 * where they refuse. The helpers wrap the bytes in an in-memory QBuffer, so no file is needed. The
 * cases go down through the layers: locating the trailer from the end of the data, walking its
 * records to the info record, decoding that record's fields, and interpreting single fields such
 * as the orientation matrix. A separate group scans TIFF directories for an image of a given size
 * while collecting strings. Several limits are probed in pairs, with one row at the last accepted
 * value and one just past it.
 */
#include "insta360trailer.h"
#include "tiffbuilder.h"
#include "trailerwriter.h"

#include <QBuffer>
#include <QTest>

using namespace TrailerWriter;
using Insta360Trailer::decodeFields;
using Insta360Trailer::parseInfoMessage;
using Insta360Trailer::readTrailer;
using Insta360Trailer::scanTiffDirectories;

namespace {

const QString model = QStringLiteral("Insta360 X4");

// Only the first and last bytes look like a JPEG. The 206 bytes serve as a prefix, so that the
// trailer doesn't start at offset 0 and positions have to be computed from the end.
QByteArray fakeJpeg()
{
    return QByteArray("\xFF\xD8\xFF\xE0", 4) + QByteArray(200, 'j') + QByteArray("\xFF\xD9", 2);
}

// Field 2 holds the model name, which parsing requires and compares with the expected model. The
// other fields are appended by the caller.
QByteArray infoMessage(const QByteArray &extra = {}, const QByteArray &modelName = "Insta360 X4")
{
    return bytesField(2, modelName) + extra;
}

// The pair 1, 1 marks an info record. Both numbers count: a record with 1, 2 is passed over in
// recordWalk.
Record info(const QByteArray &message)
{
    return Record{1, 1, message};
}

// trailerInfo is handed on as the caller prepared it, so a test can preset values and see which of
// them a read replaces or keeps.
bool readFrom(const QByteArray &file, TrailerInfo &trailerInfo, const QString &expected = model)
{
    QBuffer buffer;
    buffer.setData(file);
    buffer.open(QIODevice::ReadOnly);
    return readTrailer(buffer, expected, trailerInfo);
}

using Entry = TiffBuilder::Entry;

bool scan(const QByteArray &file, QSize expected, QList<QByteArray> &strings)
{
    QBuffer buffer;
    buffer.setData(file);
    buffer.open(QIODevice::ReadOnly);
    return scanTiffDirectories(buffer, expected, strings);
}

} // namespace

class TestInsta360Trailer : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The expected model is given in lower case while the record says "Insta360 X4", so this also
    // shows that the comparison ignores case. The sensor record precedes the info record and has
    // to be picked up in the same read.
    void fullInfoRecordFillsEveryField()
    {
        const QByteArray message = infoMessage(
            bytesField(19, varintField(1, 5888) + varintField(2, 2944)) + varintField(24, 123456789)
            + bytesField(27, varintField(1, 2944) + varintField(2, 2944) + varintField(3, 2880)
                             + varintField(4, 2880) + varintField(6, 1))
            + bytesField(54, "2_lens54") + bytesField(111, "2_lens111") + varintField(62, 1)
            + bytesField(65, varintField(1, 16) + varintField(2, 2000))
            + packedMatrixField(210, {1, 0, 0, 0, 0, -1, 0, 1, 0}));
        const QByteArray sensor(40, 's');
        const QByteArray file = fakeJpeg() + trailer({Record{3, 0, sensor}, info(message)});
        TrailerInfo trailerInfo;
        // Stands for a string found before the trailer is read. It has to end up last, because the
        // strings from the record are put in front of those already present.
        trailerInfo.offsetStrings = {"2_fromTiff"};
        QVERIFY(readFrom(file, trailerInfo, QStringLiteral("insta360 x4")));
        QCOMPARE(trailerInfo.imageWidth, 5888);
        QCOMPARE(trailerInfo.imageHeight, 2944);
        QCOMPARE(trailerInfo.captureTimestamp, quint64(123456789));
        QCOMPARE(trailerInfo.windowWidth, 2944);
        QCOMPARE(trailerInfo.storedHeight, 2880);
        QVERIFY(trailerInfo.cropped);
        QVERIFY(trailerInfo.imuEnabled);
        QCOMPARE(trailerInfo.accelRange, 16.0);
        QCOMPARE(trailerInfo.gyroRange, 2000.0);
        QCOMPARE(trailerInfo.offsetStrings, QList<QByteArray>({"2_lens54", "2_lens111", "2_fromTiff"}));
        QCOMPARE(trailerInfo.imuRecord, sensor);
        QVERIFY(trailerInfo.captureDown);
        // rotation about x by 90 degrees: third column (0, -1, 0) in the panorama frame
        QVERIFY(cv::norm(*trailerInfo.captureDown - cv::Vec3d(0, 0, -1)) < 1e-9);
    }

    // Edits one header value of a valid trailer per variant. The last 32 bytes stay untouched in
    // these variants, so the marker is still found and the refusal comes from the value that was
    // changed.
    void trailerLocation_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<bool>("found");
        const QByteArray good = trailer({info(infoMessage())});
        QByteArray version2 = good;
        // Counted from the end of the trailer, the version sits at 36 bytes and the length at 40
        // bytes. The rows with 2 and 4 enclose the unmodified version, which is accepted.
        putU32(version2, version2.size() - 36, 2);
        QByteArray version4 = good;
        putU32(version4, version4.size() - 36, 4);
        QByteArray length77 = good;
        putU32(length77, length77.size() - 40, 77);
        QByteArray tooLong = good;
        // This file consists of the trailer alone, so a length one byte larger than the file would
        // place its start at -1.
        putU32(tooLong, tooLong.size() - 40, quint32(good.size() + 1));
        QByteArray hugeSize = good;
        putU32(hugeSize, hugeSize.size() - 40, 0xFFFFFFFFu);

        QTest::newRow("trailer at the end") << fakeJpeg() + good << true;
        QTest::newRow("trailer is the whole file") << good << true;
        QTest::newRow("bytes after the marker") << fakeJpeg() + good + QByteArray(100, 'x') << true;
        QTest::newRow("no marker") << fakeJpeg() << false;
        QTest::newRow("empty file") << QByteArray() << false;
        QTest::newRow("marker too near the window start") << good.right(70) << false;
        QTest::newRow("marker beyond the 2 MiB window")
            << fakeJpeg() + good + QByteArray(2 * 1024 * 1024, 'x') << false;
        QTest::newRow("version 2") << fakeJpeg() + version2 << false;
        QTest::newRow("version 4") << fakeJpeg() + version4 << false;
        QTest::newRow("length 77") << fakeJpeg() + length77 << false;
        QTest::newRow("length beyond the file start") << tooLong << false;
        QTest::newRow("length of 4 GiB") << fakeJpeg() + hugeSize << false;
        // Searching from the end finds the marker with version 2 first. Its refusal is final: the
        // valid trailer in front of it isn't tried.
        QTest::newRow("last marker counts") << fakeJpeg() + good + version2 << false;
    }

    void trailerLocation()
    {
        QFETCH(QByteArray, file);
        QFETCH(bool, found);
        TrailerInfo trailerInfo;
        QCOMPARE(readFrom(file, trailerInfo), found);
    }

    // A width of -1 is the initial value of imageWidth, so the failing rows also check that
    // nothing was stored. The two info records carry the widths 100 and 200 to show which one was
    // taken.
    void recordWalk_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<bool>("found");
        QTest::addColumn<int>("width");
        const QByteArray first = infoMessage(bytesField(19, varintField(1, 100) + varintField(2, 50)));
        const QByteArray second = infoMessage(bytesField(19, varintField(1, 200) + varintField(2, 100)));
        QTest::newRow("two info records: the one nearer the start")
            << trailer({info(first), info(second)}) << true << 100;
        QTest::newRow("unknown kinds are skipped")
            << trailer({info(first), Record{7, 2, "other"}, Record{1, 2, "also other"}}) << true << 100;
        QTest::newRow("no info record") << trailer({Record{3, 0, "sensor"}}) << false << -1;
        QTest::newRow("empty info record") << trailer({info(QByteArray())}) << false << -1;
        QTest::newRow("wrong model") << trailer({info(infoMessage({}, "Insta360 X5"))}) << false << -1;

        // Rebuilds the bytes in front of the index: the payload, two bytes for the record's
        // numbers and a 32-bit size. The size follows the payload, which is why records can be
        // walked from the end towards the start.
        const QByteArray records = first + QByteArray("\x01\x01", 2) + u32(quint32(first.size()));
        const auto withIndex = [&](const QByteArray &index) {
            return trailer({Record{1, 1, first}, Record{0, 0, index}});
        };
        QTest::newRow("index entry finds the info record")
            << withIndex(indexEntry(1, 1, quint32(first.size()), 0)) << true << 100;
        // The trailer in this row and the next still holds a good info record. Finding none shows
        // that an index of a bad size fails the read instead of falling back to the walk.
        QTest::newRow("index of 25 bytes") << withIndex(QByteArray(25, '\0')) << false << -1;
        QTest::newRow("index of 10250 bytes") << withIndex(QByteArray(10250, '\0')) << false << -1;
        // An entry that points out of range does no harm as long as it isn't the one for the info
        // record, so entries that aren't needed must not be able to fail the read.
        QTest::newRow("index entry of another type beyond the index")
            << withIndex(indexEntry(2, 0, 1000, 5000) + indexEntry(1, 1, quint32(first.size()), 0)) << true << 100;
        // records.size() is the offset at which the index itself begins, so the entry starts right
        // where the usable records end.
        QTest::newRow("info entry beyond the index")
            << withIndex(indexEntry(1, 1, quint32(first.size()), quint32(records.size()))) << false << -1;
        // 0xFFFFFFF8 + 0x10 is 0x100000008. In 32 bits the sum would wrap to 8 and look like a
        // valid end, so the range check has to hold without wrapping.
        QTest::newRow("index entry offset near 4 GiB")
            << withIndex(indexEntry(1, 1, 0x10, 0xFFFFFFF8u)) << false << -1;
        QByteArray oversized = trailer({info(first)});
        // The size lies behind the payload and two more bytes. As the trailer has a single record,
        // this is the size the walk reads first.
        putU32(oversized, first.size() + 2, 0xFFFFFFFFu);
        QTest::newRow("record size beyond the trailer") << oversized << false << -1;
    }

    void recordWalk()
    {
        QFETCH(QByteArray, file);
        QFETCH(bool, found);
        QFETCH(int, width);
        TrailerInfo trailerInfo;
        QCOMPARE(readFrom(fakeJpeg() + file, trailerInfo), found);
        QCOMPARE(trailerInfo.imageWidth, width);
    }

    // The new offset string is valid, but the width of 100001 exceeds the limit and fails the
    // record. Neither value may reach the caller's structure, so a caller can keep using what it
    // had before the failed read.
    void failedReadLeavesTheInfoUnchanged()
    {
        TrailerInfo trailerInfo;
        trailerInfo.offsetStrings = {"2_kept"};
        trailerInfo.imageWidth = 7;
        const QByteArray message = infoMessage(bytesField(54, "2_new") + bytesField(19, varintField(1, 100001)));
        QVERIFY(!readFrom(fakeJpeg() + trailer({info(message)}), trailerInfo));
        QCOMPARE(trailerInfo.offsetStrings, QList<QByteArray>({"2_kept"}));
        QCOMPARE(trailerInfo.imageWidth, 7);
    }

    // The limits cover the number of fields, the field numbers, the wire types and the bounds of
    // each value. An empty message counts as decoded, with no fields.
    void decodeLimits_data()
    {
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<bool>("decoded");
        // The same field number is repeated 1024 times, so the limit applies to occurrences and
        // not to distinct numbers.
        QByteArray fields1024;
        for (int i = 0; i < 1024; ++i)
            fields1024 += varintField(1, quint64(i));
        QTest::newRow("empty") << QByteArray() << true;
        QTest::newRow("1024 fields") << fields1024 << true;
        QTest::newRow("1025 fields") << fields1024 + varintField(1, 0) << false;
        QTest::newRow("field number 0") << varintField(0, 1) << false;
        QTest::newRow("field number 65535") << varintField(65535, 1) << true;
        QTest::newRow("field number 65536") << varintField(65536, 1) << false;
        // Wire types 3 and 4 open and close a group. Either one fails the whole message instead of
        // being skipped.
        QTest::newRow("start group") << key(3, 3) << false;
        QTest::newRow("end group") << key(3, 4) << false;
        QTest::newRow("wire type 6") << key(3, 6) << false;
        QTest::newRow("truncated varint") << key(3, 0) + QByteArray("\x80\x80", 2) << false;
        // Nine bytes of 7 bits carry 63 bits, which leaves a single bit for the tenth. A tenth
        // byte of 1 therefore completes 64 bits, and 2 would overflow.
        QTest::newRow("ten-byte varint") << key(3, 0) + QByteArray("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x01", 10)
                                         << true;
        QTest::newRow("tenth byte above 1")
            << key(3, 0) + QByteArray("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x02", 10) << false;
        QTest::newRow("eleven-byte varint")
            << key(3, 0) + QByteArray("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x81\x01", 11) << false;
        QTest::newRow("length beyond the message") << key(4, 2) + varint(5) + "abc" << false;
        // Adding this length to the current position would wrap around to a small number, so it
        // has to be compared with the bytes that remain.
        QTest::newRow("length near 2^64") << key(4, 2) + varint(~quint64(0)) + "abc" << false;
        QTest::newRow("short fixed64") << key(4, 1) + "1234567" << false;
        QTest::newRow("short fixed32") << key(4, 5) + "123" << false;
        // Both values have their full 8 and 4 bytes, so decoding steps over them and reaches the
        // end of the message. The two rows above are one byte short each.
        QTest::newRow("fixed values skipped") << key(4, 1) + "12345678" + key(5, 5) + "1234" << true;
    }

    void decodeLimits()
    {
        QFETCH(QByteArray, message);
        QFETCH(bool, decoded);
        QHash<int, QByteArray> bytesFields;
        QHash<int, quint64> varints;
        QCOMPARE(decodeFields(message, bytesFields, varints), decoded);
    }

    // Applies to byte strings and varints alike: a later field replaces an earlier one of the same
    // number, so field 3 ends as 2 and field 4 as "b".
    void lastOccurrenceWins()
    {
        QHash<int, QByteArray> bytesFields;
        QHash<int, quint64> varints;
        QVERIFY(decodeFields(varintField(3, 1) + bytesField(4, "a") + varintField(3, 2) + bytesField(4, "b"),
                             bytesFields, varints));
        QCOMPARE(varints.value(3), quint64(2));
        QCOMPARE(bytesFields.value(4), QByteArray("b"));
    }

    // The matrix is accepted packed in one value or as nine separate 32-bit values. The expected
    // vector equals the third column with y and z exchanged: for the tilted matrix (0, -s, c)
    // becomes (0, c, -s), about (0, 0.866, -0.5).
    void captureOrientation_data()
    {
        QTest::addColumn<QByteArray>("field");
        QTest::addColumn<bool>("present");
        QTest::addColumn<cv::Vec3d>("down");
        const std::array<float, 9> identity{1, 0, 0, 0, 1, 0, 0, 0, 1};
        // rotation by 30 degrees about x
        const float c = std::cos(float(CV_PI / 6));
        const float s = std::sin(float(CV_PI / 6));
        const std::array<float, 9> tilted{1, 0, 0, 0, c, -s, 0, s, c};
        QTest::newRow("identity, packed") << packedMatrixField(210, identity) << true << cv::Vec3d(0, 1, 0);
        QTest::newRow("identity, repeated fixed32") << repeatedMatrixField(210, identity) << true << cv::Vec3d(0, 1, 0);
        QTest::newRow("tilted") << repeatedMatrixField(210, tilted) << true << cv::Vec3d(0, c, -s);
        // A repeated value takes 6 bytes, 2 for the key and 4 for the float, so this keeps exactly
        // eight of the nine.
        QTest::newRow("eight values") << repeatedMatrixField(210, identity).left(8 * 6) << false << cv::Vec3d();
        QTest::newRow("40-byte value") << bytesField(210, packedMatrixField(210, identity).mid(2) + u32(0)) << false
                                      << cv::Vec3d();
        QTest::newRow("ten repeated values") << repeatedMatrixField(210, identity) + fixed32Field(210, 0) << false
                                             << cv::Vec3d();
        // A mirror image: its rows are orthogonal and of unit length, so the determinant is what
        // rules it out.
        QTest::newRow("determinant -1") << packedMatrixField(210, {1, 0, 0, 0, 1, 0, 0, 0, -1}) << false
                                        << cv::Vec3d();
        // The counterpart to the row above: this shear has determinant 1, but its first two rows
        // have a dot product of 0.1 instead of 0.
        QTest::newRow("not orthogonal") << packedMatrixField(210, {1, 0.1f, 0, 0, 1, 0, 0, 0, 1}) << false
                                        << cv::Vec3d();
        QTest::newRow("not finite") << packedMatrixField(210, {NAN, 0, 0, 0, 1, 0, 0, 0, 1}) << false << cv::Vec3d();
        QTest::newRow("varint form") << varintField(210, 1) << false << cv::Vec3d();
    }

    void captureOrientation()
    {
        QFETCH(QByteArray, field);
        QFETCH(bool, present);
        QFETCH(cv::Vec3d, down);
        TrailerInfo trailerInfo;
        // The preset direction must disappear when the field is unusable, so a stale value can't
        // pass for the new record's orientation. Parsing itself still succeeds, because a bad
        // matrix isn't an error of the record.
        trailerInfo.captureDown = cv::Vec3d(1, 0, 0);
        QVERIFY(parseInfoMessage(infoMessage(field), model, trailerInfo));
        QCOMPARE(bool(trailerInfo.captureDown), present);
        if (present)
            QVERIFY(cv::norm(*trailerInfo.captureDown - down) < 1e-6);
    }

    // In contrast to a bad orientation, an invalid image size or window fails the whole record. A
    // width without a height is accepted, though, as the row for 100000 shows.
    void infoLimits_data()
    {
        QTest::addColumn<QByteArray>("fields");
        QTest::addColumn<bool>("parsed");
        const QByteArray window = varintField(1, 10) + varintField(2, 10) + varintField(3, 10) + varintField(4, 10);
        QTest::newRow("width 100000") << bytesField(19, varintField(1, 100000)) << true;
        QTest::newRow("width 100001") << bytesField(19, varintField(1, 100001)) << false;
        QTest::newRow("size that does not decode") << bytesField(19, key(1, 3)) << false;
        QTest::newRow("complete window") << bytesField(27, window) << true;
        QTest::newRow("window with a zero stored width")
            << bytesField(27, varintField(1, 10) + varintField(2, 10) + varintField(3, 0) + varintField(4, 10))
            << false;
        // The last nested field takes two bytes, one for the key and one for the value 10, so
        // cutting two bytes removes field 4 as a whole.
        QTest::newRow("window without its height") << bytesField(27, window.left(window.size() - 2)) << false;
        // The value alone is exactly 1 MiB. Its key, its length and the model name push the record
        // over the limit.
        QTest::newRow("record above 1 MiB") << bytesField(9, QByteArray(1024 * 1024, 'x')) << false;
        QTest::newRow("no model name") << QByteArray("skip") << false;
    }

    void infoLimits()
    {
        QFETCH(QByteArray, fields);
        QFETCH(bool, parsed);
        TrailerInfo trailerInfo;
        // infoMessage adds a model name to whatever it gets, so this row, picked out by its tag,
        // needs a message of its own. The text given in its data column isn't used.
        const QByteArray record = QTest::currentDataTag() == QByteArray("no model name") ? varintField(3, 1)
                                                                                          : infoMessage(fields);
        QCOMPARE(parseInfoMessage(record, model, trailerInfo), parsed);
    }

    // Two cases that are easy to confuse: a field 65 that can't be decoded leaves the earlier
    // ranges in place and doesn't fail the record, while a record without that field resets the
    // acceleration range to 0.
    void sensorRangesThatDoNotDecodeStay()
    {
        TrailerInfo trailerInfo;
        trailerInfo.accelRange = 8;
        trailerInfo.gyroRange = 1000;
        QVERIFY(parseInfoMessage(infoMessage(bytesField(65, key(1, 4))), model, trailerInfo));
        QCOMPARE(trailerInfo.accelRange, 8.0);
        QCOMPARE(trailerInfo.gyroRange, 1000.0);
        QVERIFY(parseInfoMessage(infoMessage(), model, trailerInfo));
        QCOMPARE(trailerInfo.accelRange, 0.0);
    }

    // Fields 54 and 56 are alternatives, as are 111 and 112, with the lower number preferred. In
    // the first row 56 comes first in the message and is still dropped, so the choice doesn't
    // depend on the order of the bytes. The string "old" is there beforehand and stays last.
    void offsetStringChoice_data()
    {
        QTest::addColumn<QByteArray>("fields");
        QTest::addColumn<QList<QByteArray>>("strings");
        QTest::newRow("54 before 56") << bytesField(56, "b") + bytesField(54, "a") << QList<QByteArray>{"a", "old"};
        QTest::newRow("56 when 54 is absent") << bytesField(56, "b") << QList<QByteArray>{"b", "old"};
        QTest::newRow("112 when 111 is absent, after 54")
            << bytesField(112, "d") + bytesField(54, "a") << QList<QByteArray>{"a", "d", "old"};
        // An empty or overlong string is treated like an absent one, and the record is still
        // parsed.
        QTest::newRow("empty string ignored") << bytesField(54, "") << QList<QByteArray>{"old"};
        QTest::newRow("8192 bytes kept") << bytesField(111, QByteArray(8192, 'k'))
                                         << QList<QByteArray>{QByteArray(8192, 'k'), "old"};
        QTest::newRow("8193 bytes ignored") << bytesField(111, QByteArray(8193, 'k')) << QList<QByteArray>{"old"};
    }

    void offsetStringChoice()
    {
        QFETCH(QByteArray, fields);
        QFETCH(QList<QByteArray>, strings);
        TrailerInfo trailerInfo;
        trailerInfo.offsetStrings = {"old"};
        QVERIFY(parseInfoMessage(infoMessage(fields), model, trailerInfo));
        QCOMPARE(trailerInfo.offsetStrings, strings);
    }

    void tiffScan_data()
    {
        QTest::addColumn<bool>("littleEndian");
        QTest::newRow("little-endian") << true;
        QTest::newRow("big-endian twin") << false;
    }

    // The image of 5888 x 2944 can be reached only through the sub-directory entry 330 of
    // directory 0, and the strings only through entry 34665 of that sub-directory. Finding both
    // shows that the scan follows nested directories as well as the chain.
    void tiffScan()
    {
        QFETCH(bool, littleEndian);
        const TiffBuilder builder(littleEndian);
        // The string starts at "2_" inside the data and ends at the zero byte, so "xx" and "yy"
        // must not appear in the result. The comment below has spaces on both sides, which have to
        // be trimmed.
        const QByteArray note = QByteArray("xx2_abc\0yy", 10);
        const QByteArray comment = QByteArray("  2_user comment  \0", 19);
        // directory 0 names a sub-directory (directory 2) that holds the full size
        QList<QList<Entry>> directories = {
            {{256, 3, 1, 320}, {257, 3, 1, 160}, {330, 4, 1, 0}, {274, 3, 1, 1}},
            {{256, 4, 1, 64}, {257, 4, 1, 32}},
            {{256, 4, 1, 5888}, {257, 3, 1, 2944}, {34665, 4, 1, 0}},
            {{37500, 7, quint32(note.size()), 0}, {37510, 2, quint32(comment.size()), 0}},
        };
        const quint32 blobs = TiffBuilder::blobStart(directories);
        // The header takes 8 bytes and a directory 2 + 12 * entries + 4. That puts directory 2 at
        // 8 + 54 + 30 = 92 and directory 3 at 92 + 42 = 134. Adding an entry to a directory shifts
        // those behind it, so these sums have to change with the table.
        const quint32 dir2 = 8 + (2 + 4 * 12 + 4) + (2 + 2 * 12 + 4);
        const quint32 dir3 = dir2 + 2 + 3 * 12 + 4;
        directories[0][2].value = dir2;
        directories[2][2].value = dir3;
        directories[3][0].value = blobs;
        directories[3][1].value = blobs + quint32(note.size());
        // only directories 0 and 1 form the chain
        QByteArray chained = builder.build(directories, {note, comment}, true, {0, 0, 0, 0});
        // link directory 0 to directory 1
        const quint32 dir1 = 8 + 2 + 4 * 12 + 4;
        const QByteArray link = builder.u32be(dir1);
        // Offset 58 is the link field of directory 0, right behind its four entries. It receives
        // 62, the start of directory 1.
        chained.replace(8 + 2 + 4 * 12, 4, link);
        QList<QByteArray> strings;
        QVERIFY(scan(chained, QSize(5888, 2944), strings));
        QCOMPARE(strings, QList<QByteArray>({"2_abc", "2_user comment"}));
        strings.clear();
        // Directory 1 has this size and is named by the patched link alone, so the match shows
        // that the chain is followed.
        QVERIFY(scan(chained, QSize(64, 32), strings));
        strings.clear();
        // No directory is 2945 high, yet both strings are delivered. They are collected whether or
        // not a size matches.
        QVERIFY(!scan(chained, QSize(5888, 2945), strings));
        QCOMPARE(strings.size(), 2);
    }

    // The rows search for 10 x 20. Where the sized directory is present and the result is still
    // false, damage elsewhere in the structure or an unsuitable orientation has overruled the
    // match.
    void tiffScanFailures_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<bool>("matched");
        QTest::addColumn<int>("strings");
        const TiffBuilder little(true);
        const QList<Entry> sized = {{256, 3, 1, 10}, {257, 3, 1, 20}};
        QTest::newRow("plain match") << little.build({sized}) << true << 0;
        QTest::newRow("orientation 6") << little.build({sized + QList<Entry>{{274, 3, 1, 6}}}) << false << 0;
        QTest::newRow("orientation as another type is ignored")
            << little.build({sized + QList<Entry>{{274, 1, 1, 6}}}) << true << 0;
        QTest::newRow("width of 100001 ignored")
            << little.build({{{256, 4, 1, 100001}, {257, 3, 1, 20}}}) << false << 0;
        // The matching directory is put last in the chain, so a match proves that all 15 were
        // read. With 16 the match lies past the limit and isn't reached.
        QList<QList<Entry>> fifteen(14, QList<Entry>{{1, 3, 1, 0}});
        fifteen.append(sized);
        QTest::newRow("15 linked directories") << little.build(fifteen) << true << 0;
        QList<QList<Entry>> sixteen(15, QList<Entry>{{1, 3, 1, 0}});
        sixteen.append(sized);
        QTest::newRow("16 linked directories") << little.build(sixteen) << false << 0;
        // Offset 8 is the directory itself. The scan has to stop at a directory it has already
        // seen, and the match found there stands.
        QTest::newRow("directory loop") << little.build({sized}, {}, true, {8}) << true << 0;
        QTest::newRow("next directory beyond the file") << little.build({sized}, {}, true, {100000}) << false << 0;
        QTest::newRow("sub-directory list outside the file")
            << little.build({sized + QList<Entry>{{330, 4, 3, 0xFFFFFFF0u}}}) << false << 0;
        // 0xFFFFFFFF + 100 would wrap to 99 in 32 bits and appear to lie inside the file, so the
        // check needs wider arithmetic.
        QTest::newRow("maker note outside the file")
            << little.build({sized + QList<Entry>{{37500, 7, 100, 0xFFFFFFFFu}}}) << false << 0;
        const QByteArray plainNote("no offset here");
        // The offset is needed before the real entry can be written. It is taken from a list with
        // the same number of entries, in which the value is still 0.
        const quint32 blob = TiffBuilder::blobStart({sized + QList<Entry>{{37500, 7, 14, 0}}});
        QTest::newRow("maker note without an offset string")
            << little.build({sized + QList<Entry>{{37500, 7, 14, blob}}}, {plainNote}) << true << 0;
        // TIFF stores values of up to 4 bytes in the entry itself, so the last number isn't an
        // offset here.
        QTest::newRow("maker note of 4 bytes ignored")
            << little.build({sized + QList<Entry>{{37500, 7, 4, 0}}}) << true << 0;
        QTest::newRow("too many entries") << little.build({QList<Entry>(1025, Entry{1, 3, 1, 0})}) << false << 0;
        QTest::newRow("not a tiff") << QByteArray("PK\x03\x04 not a tiff", 16) << false << 0;
        // A classic TIFF has 42, or 0x2A, in this place. The next row has the right number but
        // ends before the offset of the first directory.
        QTest::newRow("wrong magic") << QByteArray("II\x2B\x00\x08\x00\x00\x00", 8) << false << 0;
        QTest::newRow("too short") << QByteArray("II\x2A\x00", 4) << false << 0;
    }

    void tiffScanFailures()
    {
        QFETCH(QByteArray, file);
        QFETCH(bool, matched);
        QFETCH(int, strings);
        QList<QByteArray> found;
        QCOMPARE(scan(file, QSize(10, 20), found), matched);
        QCOMPARE(found.size(), strings);
    }
};

QTEST_GUILESS_MAIN(TestInsta360Trailer)
#include "tst_insta360trailer.moc"
