/*
 * Tests XMP packets in memory and in files: parsing, typed access, arrays, structs, deletion,
 * serialisation, and storage in a JPEG or in plain text. Packets come from parsed(), which wraps a
 * few properties in complete RDF, or start empty and are filled through setters. The toolkit is
 * state of the whole process: initTestCase() starts it and registers the two test namespaces, and
 * the other tests depend on that until cleanupTestCase() stops it. Tests that need an existing
 * file create it in a temporary directory of their own.
 */
#include "xmpfile.h"
#include "xmppacket.h"
#include "xmptoolkit.h"

#include <QCryptographicHash>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

namespace {

// packetText() spells out this URI again, and structFields() does so for the next one. If the
// copies differ, the getters look in the wrong namespace and find nothing.
constexpr char TestNs[] = "http://ns.example.org/kestrune-test/1.0/";
constexpr char FieldNs[] = "http://ns.example.org/kestrune-field/1.0/";
constexpr char ExifNs[] = "http://ns.adobe.com/exif/1.0/";

QByteArray packetText(const QByteArray &body)
{
    // The body lands in a single rdf:Description with the prefix t bound. An empty body still
    // gives a valid packet, one without properties.
    return "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
           "<rdf:Description rdf:about='' xmlns:t='http://ns.example.org/kestrune-test/1.0/'>"
           + body + "</rdf:Description></rdf:RDF></x:xmpmeta>";
}

XmpPacket parsed(const QByteArray &body)
{
    // QVERIFY contains a plain return and cannot be used in a function with a result. A fixture
    // that does not parse therefore aborts the run.
    std::optional<XmpPacket> packet = XmpPacket::parse(packetText(body));
    if (!packet)
        qFatal("test packet does not parse");
    return std::move(*packet);
}

QByteArray fileDigest(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // Hashes the whole content, so a change in metadata is noticed as much as one in the image.
    return QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256);
}

QString writeJpeg(const QTemporaryDir &dir, const QString &name)
{
    const QString path = dir.filePath(name);
    // OpenCV picks the JPEG format from the file extension, so the name passed in has to end in
    // .jpg.
    cv::imwrite(path.toStdString(), cv::Mat(24, 32, CV_8UC3, cv::Scalar(40, 90, 160)));
    return path;
}

} // namespace

class TestXmpPacket : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(XmpToolkit::initialize());
        QVERIFY(XmpToolkit::registerNamespace(TestNs, "t"));
        QVERIFY(XmpToolkit::registerNamespace(FieldNs, "tf"));
    }

    void cleanupTestCase() { XmpToolkit::terminate(); }

    void toolkitStartsAreCounted()
    {
        // a second start and its stop must leave the toolkit of the first one working
        QVERIFY(XmpToolkit::initialize());
        // Pairs with the start just above, not with the one in initTestCase(), which must stay in
        // effect for the tests that follow.
        XmpToolkit::terminate();
        QCOMPARE(XmpToolkit::prefixOf(TestNs), std::optional<QString>(QStringLiteral("t")));
        QVERIFY(parsed("<t:A>1</t:A>").integer(TestNs, "A") == 1);
    }

    void registeringAgainKeepsThePrefix()
    {
        // The call reports success although the first prefix stays in force.
        QVERIFY(XmpToolkit::registerNamespace(TestNs, "other"));
        QCOMPARE(XmpToolkit::prefixOf(TestNs), std::optional<QString>(QStringLiteral("t")));
        QString error;
        // The prefix t is taken, so this namespace gets registered under a different one. The test
        // does not say which, only that it is not t.
        QVERIFY(XmpToolkit::registerNamespace("http://ns.example.org/clash/", "t"));
        QVERIFY(XmpToolkit::prefixOf("http://ns.example.org/clash/") != std::optional<QString>(QStringLiteral("t")));
        // A name with spaces cannot serve as an XML prefix, so this is a real failure with a
        // message.
        QVERIFY(!XmpToolkit::registerNamespace("http://ns.example.org/x/", "not a prefix", &error));
        QVERIFY(!error.isEmpty());
        QVERIFY(!XmpToolkit::prefixOf("http://ns.example.org/never-registered/"));
    }

    void typedGetters()
    {
        // The values include forms a strict reader might trip over: blanks around text, a leading
        // plus sign with a trailing zero, and a capitalised boolean.
        const XmpPacket packet = parsed("<t:Text> Equirectangular </t:Text><t:Int>-42</t:Int>"
                                        "<t:Real>+12.50</t:Real><t:Flag>True</t:Flag>"
                                        "<t:When>2023-05-01T12:34:56.250+02:00</t:When>");
        QCOMPARE(packet.string(TestNs, "Text"), std::optional<QString>(QStringLiteral(" Equirectangular ")));
        QCOMPARE(packet.integer(TestNs, "Int"), std::optional<int>(-42));
        QCOMPARE(packet.real(TestNs, "Real"), std::optional<double>(12.5));
        QCOMPARE(packet.boolean(TestNs, "Flag"), std::optional<bool>(true));
        const std::optional<QDateTime> when = packet.dateTime(TestNs, "When");
        QVERIFY(when);
        // +02:00 is 2 * 3600 = 7200 seconds, so 12:34:56.250 becomes 10:34:56.250 in UTC. The
        // offset is checked separately because toUTC() discards it.
        QCOMPARE(when->offsetFromUtc(), 7200);
        QCOMPARE(when->toUTC(), QDateTime(QDate(2023, 5, 1), QTime(10, 34, 56, 250), Qt::UTC));
        QVERIFY(packet.hasProperty(TestNs, "Int"));
        QVERIFY(!packet.hasProperty(TestNs, "Missing"));
    }

    void absentAndFailedReads_data()
    {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<bool>("failsWithError");
        // Both rows yield no value, but only the second sets the error text. This lets a caller
        // tell a missing property from an unusable one.
        QTest::newRow("absent property") << QByteArray("Missing") << false;
        QTest::newRow("integer that is text") << QByteArray("Bad") << true;
    }

    void absentAndFailedReads()
    {
        QFETCH(QByteArray, name);
        QFETCH(bool, failsWithError);
        const XmpPacket packet = parsed("<t:Bad>abc</t:Bad>");
        QString error;
        // Both getters write to the same string, so a message from either of them fails the row
        // for the absent property.
        QVERIFY(!packet.integer(TestNs, name.constData(), &error));
        QVERIFY(!packet.real(TestNs, name.constData(), &error));
        QCOMPARE(!error.isEmpty(), failsWithError);
    }

    void unregisteredNamespaceIsAnError()
    {
        QString error;
        // This URI must stay out of every registerNamespace() call in the process, as a
        // registration would outlast the test that made it.
        QVERIFY(!parsed("").string("http://ns.example.org/never-registered/", "A", &error));
        QVERIFY2(error.contains(QLatin1String("unregistered")), qPrintable(error));
        // deleting: an absent property is no failure, an unknown namespace is
        error.clear();
        // The string still holds the message from the read above until it is cleared; otherwise
        // the isEmpty() check below would fail.
        XmpPacket packet = parsed("");
        QVERIFY(packet.deleteProperty(TestNs, "Missing", &error));
        QVERIFY(error.isEmpty());
        QVERIFY(!packet.deleteProperty("http://ns.example.org/never-registered/", "A", &error));
        QVERIFY2(error.contains(QLatin1String("unregistered")), qPrintable(error));
    }

    void setterTextForms_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("expected");
        QTest::newRow("real has six decimals") << "real" << "359.600000";
        QTest::newRow("boolean") << "boolean" << "True";
        QTest::newRow("integer") << "integer" << "-7";
        // The offset corresponds to the -19800 seconds passed in the test: 5.5 * 3600 = 19800.
        QTest::newRow("date keeps its offset") << "date" << "2024-02-29T23:59:58-05:30";
        // This row's expected text is also the value that gets set. Its special characters take
        // two and three bytes in UTF-8.
        QTest::newRow("text is UTF-8") << "string" << QStringLiteral("Zürich ⛰");
    }

    void setterTextForms()
    {
        QFETCH(QString, kind);
        QFETCH(QString, expected);
        XmpPacket packet;
        QString error;
        bool ok = false;
        // The values are fixed in these branches and the row supplies only the kind and the
        // expected text. A new kind needs its own branch, or it ends up in setString().
        if (kind == QLatin1String("real"))
            ok = packet.setReal(TestNs, "V", 359.6, &error);
        else if (kind == QLatin1String("boolean"))
            ok = packet.setBoolean(TestNs, "V", true, &error);
        else if (kind == QLatin1String("integer"))
            ok = packet.setInteger(TestNs, "V", -7, &error);
        else if (kind == QLatin1String("date"))
            ok = packet.setDateTime(TestNs, "V",
                                    QDateTime(QDate(2024, 2, 29), QTime(23, 59, 58), Qt::OffsetFromUTC, -19800),
                                    &error);
        else
            ok = packet.setString(TestNs, "V", expected, &error);
        QVERIFY2(ok, qPrintable(error));
        // through the text form, as a reader of the file would see it
        const std::optional<XmpPacket> reread = XmpPacket::parse(*packet.serialize());
        QVERIFY(reread);
        // Read as a string rather than through the typed getter, so the exact spelling is compared
        // and not just the value.
        QCOMPARE(reread->string(TestNs, "V"), std::optional<QString>(expected));
    }

    void copiesAreIndependent()
    {
        XmpPacket original = parsed("<t:A>1</t:A><t:B>2</t:B>");
        XmpPacket copy = original;
        // Here the copy changes and the original must not; the assignment below is tested the
        // other way round, with the source changing afterwards.
        QVERIFY(copy.deleteProperty(TestNs, "A"));
        QVERIFY(copy.setString(TestNs, "B", QStringLiteral("changed")));
        QVERIFY(original.hasProperty(TestNs, "A"));
        QCOMPARE(original.string(TestNs, "B"), std::optional<QString>(QStringLiteral("2")));

        XmpPacket assigned;
        assigned = original;
        QVERIFY(original.deleteProperty(TestNs, "B"));
        QCOMPARE(assigned.string(TestNs, "B"), std::optional<QString>(QStringLiteral("2")));
    }

    void orderedArray()
    {
        XmpPacket packet;
        // The packet starts empty, so the first call has to create the array and the second one
        // extends it.
        QVERIFY(packet.appendArrayItem(ExifNs, "ISOSpeedRatings", XmpPacket::ArrayForm::Ordered, "100"));
        QVERIFY(packet.appendArrayItem(ExifNs, "ISOSpeedRatings", XmpPacket::ArrayForm::Ordered, "200"));
        const std::optional<XmpPacket> reread = XmpPacket::parse(*packet.serialize());
        QVERIFY(reread);
        // Item numbers start at 1 and follow the order of insertion; 3 is past the end and gives
        // no value.
        QCOMPARE(reread->arrayItem(ExifNs, "ISOSpeedRatings", 1), std::optional<QString>(QStringLiteral("100")));
        QCOMPARE(reread->arrayItem(ExifNs, "ISOSpeedRatings", 2), std::optional<QString>(QStringLiteral("200")));
        QVERIFY(!reread->arrayItem(ExifNs, "ISOSpeedRatings", 3));
        QVERIFY(packet.serialize()->contains("rdf:Seq"));
    }

    void structFields()
    {
        // the file's own prefix for the struct differs from ours; the path uses ours
        XmpPacket packet = parsed("<t:Pose rdf:parseType='Resource' xmlns:f='http://ns.example.org/kestrune-field/1.0/'>"
                                  "<f:Roll>1.5</f:Roll></t:Pose>");
        QCOMPARE(packet.structField(TestNs, "Pose", FieldNs, "Roll"), std::optional<QString>(QStringLiteral("1.5")));
        QString error;
        QVERIFY(!packet.structField(TestNs, "Pose", FieldNs, "Yaw", &error));
        // A field missing from an existing struct is treated like an absent property: no value and
        // no error. An unregistered field namespace, further down, does set one.
        QVERIFY(error.isEmpty());
        QVERIFY(packet.setStructField(TestNs, "Pose", FieldNs, "Yaw", QStringLiteral("-90")));
        QCOMPARE(packet.structField(TestNs, "Pose", FieldNs, "Yaw"), std::optional<QString>(QStringLiteral("-90")));
        QVERIFY(!packet.structField(TestNs, "Pose", "http://ns.example.org/never-registered/", "Roll", &error));
        QVERIFY(!error.isEmpty());
    }

    void deletingANamespaceKeepsTheOthers()
    {
        XmpPacket packet = parsed("<t:A>1</t:A><t:B>2</t:B><t:C><rdf:Seq><rdf:li>x</rdf:li></rdf:Seq></t:C>");
        QVERIFY(packet.setString(ExifNs, "FNumber", QStringLiteral("28/10")));
        // Top-level names are counted, so the array C counts once beside A and B, whatever it
        // contains.
        QCOMPARE(packet.propertyNames(TestNs).size(), 3);
        QVERIFY(packet.deleteProperties(TestNs));
        QVERIFY(packet.propertyNames(TestNs).isEmpty());
        QVERIFY(!packet.hasProperty(TestNs, "C"));
        QVERIFY(packet.hasProperty(ExifNs, "FNumber"));
        // A was already removed with its namespace; deleting it again still succeeds.
        QVERIFY(packet.deleteProperty(TestNs, "A"));
    }

    void emptiness()
    {
        QVERIFY(XmpPacket().isEmpty());
        // An rdf:Description without properties counts as empty, just like a default-constructed
        // packet.
        QVERIFY(parsed("").isEmpty());
        QVERIFY(!parsed("<t:A>1</t:A>").isEmpty());
    }

    void garbageDoesNotParse()
    {
        QString error;
        QVERIFY(!XmpPacket::parse("<x:xmpmeta><unclosed", &error));
        QVERIFY(!error.isEmpty());
    }

    void compactSerialisation()
    {
        XmpPacket packet = parsed("<t:A>1</t:A>");
        // The compact form writes simple properties as attributes, which is why t:A="1" is
        // expected below instead of an element.
        const std::optional<QByteArray> compact =
            packet.serialize(XmpPacket::UseCompactFormat | XmpPacket::OmitPacketWrapper);
        QVERIFY(compact);
        QVERIFY(!compact->contains("<?xpacket"));
        QVERIFY(compact->contains("t:A=\"1\""));
        const std::optional<QByteArray> wrapped = packet.serialize(XmpPacket::UseCompactFormat, 0);
        QVERIFY(wrapped->startsWith("<?xpacket"));
    }

    void writeThenReadAJpeg()
    {
        QTemporaryDir dir;
        const QString path = writeJpeg(dir, QStringLiteral("photo.jpg"));
        XmpPacket packet;
        QVERIFY(packet.setString(TestNs, "Note", QStringLiteral("hello")));
        {
            // The scope ends the writing object before the file is opened again, so the note has
            // to come from disk and not from memory.
            XmpFile file;
            QVERIFY(file.openWithFallback(path, XmpFile::Access::Update) == XmpFile::Opened::WithSmartHandler);
            QVERIFY(file.canPut(packet));
            QVERIFY(file.put(packet));
            QVERIFY(file.close(XmpFile::CloseMode::SafeUpdate));
        }
        XmpFile file;
        QVERIFY(file.open(path, XmpFile::Access::Read, XmpFile::Handler::Smart));
        const std::optional<XmpPacket> read = file.packet();
        QVERIFY(read);
        QCOMPARE(read->string(TestNs, "Note"), std::optional<QString>(QStringLiteral("hello")));
        // The picture must still decode after the metadata was inserted into the file.
        QVERIFY(!cv::imread(path.toStdString()).empty());
    }

    void readingLeavesTheFileUntouched()
    {
        QTemporaryDir dir;
        const QString path = writeJpeg(dir, QStringLiteral("photo.jpg"));
        const QByteArray before = fileDigest(path);
        {
            XmpFile file;
            QVERIFY(file.open(path, XmpFile::Access::Read, XmpFile::Handler::Smart));
            XmpPacket packet;
            QVERIFY(packet.setString(TestNs, "Note", QStringLiteral("must not land")));
            // Two outcomes are accepted on a file opened for reading: put() refuses the packet, or
            // it takes it and close() succeeds. The digest then decides whether anything reached
            // the disk.
            QVERIFY(!file.put(packet) || file.close());
        }
        QCOMPARE(fileDigest(path), before);
    }

    void packetScanningFallback()
    {
        // no smart handler knows a text file; the packet scanner finds the wrapped packet
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("notes.txt"));
        QFile text(path);
        QVERIFY(text.open(QIODevice::WriteOnly));
        text.write("some text before\n");
        // The default options keep the packet wrapper, whose markers are what a scanner can find
        // in a format it does not know.
        text.write(*parsed("<t:A>scanned</t:A>").serialize());
        text.write("\nand after\n");
        // Closing flushes Qt's buffer, so the complete text is on disk before XmpFile opens it.
        text.close();

        XmpFile file;
        // Cast to int so that a failed comparison can print both values of the enum.
        QCOMPARE(int(file.openWithFallback(path, XmpFile::Access::Read)), int(XmpFile::Opened::WithPacketScanning));
        const std::optional<XmpPacket> read = file.packet();
        QVERIFY(read);
        QCOMPARE(read->string(TestNs, "A"), std::optional<QString>(QStringLiteral("scanned")));
    }

    void missingFileDoesNotOpen()
    {
        XmpFile file;
        QCOMPARE(int(file.openWithFallback(QStringLiteral("/nonexistent/photo.jpg"), XmpFile::Access::Read)),
                 int(XmpFile::Opened::NotOpened));
        QVERIFY(!file.isOpen());
        // Asking an unopened file for its packet is allowed and gives no value.
        QVERIFY(!file.packet());
    }

    void fileWithoutMetadataHasNoPacket()
    {
        QTemporaryDir dir;
        XmpFile file;
        QVERIFY(file.open(writeJpeg(dir, QStringLiteral("bare.jpg")), XmpFile::Access::Read, XmpFile::Handler::Smart));
        const std::optional<XmpPacket> read = file.packet();
        // the JPEG handler may hand out an empty tree; either way there is nothing in it
        QVERIFY(!read || read->isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestXmpPacket)
#include "tst_xmppacket.moc"
