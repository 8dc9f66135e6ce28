/*
 * Checks that starting the XMP toolkit makes the panorama and vendor namespaces known under their
 * prefixes, that the vendor prefixes keep a fixed order, and that nested starts share one toolkit.
 * Tests that start the toolkit pair each start with a stop, so that the next test begins with a
 * fresh one.
 */
#include "xmpnamespaces.h"
#include "xmppacket.h"
#include "xmptoolkit.h"

#include <QTest>

class TestXmpNamespaces : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void startRegistersEveryNamespaceUnderItsPrefix_data()
    {
        QTest::addColumn<QByteArray>("uri");
        QTest::addColumn<QString>("prefix");
        for (const auto &registration : XmpNamespaces::panoramaNamespaces)
            QTest::newRow(registration.prefix) << QByteArray(registration.uri) << registration.prefix;
        for (const auto &registration : XmpNamespaces::vendorNamespaces)
            QTest::newRow(registration.prefix) << QByteArray(registration.uri) << registration.prefix;
    }

    void startRegistersEveryNamespaceUnderItsPrefix()
    {
        QFETCH(QByteArray, uri);
        QFETCH(QString, prefix);
        QVERIFY(XmpNamespaces::startToolkit());
        QCOMPARE(XmpToolkit::prefixOf(uri.constData()), std::optional<QString>(prefix));
        XmpNamespaces::stopToolkit();
    }

    void vendorPrefixesFollowTheFixedOrder()
    {
        QStringList prefixes;
        for (const auto &registration : XmpNamespaces::vendorNamespaces)
            prefixes << registration.prefix;
        QCOMPARE(prefixes, QStringList({"uav", "dji", "spt", "skydio", "pix4d"}));
    }

    void nestedStartsShareOneToolkit()
    {
        // two controllers may live at once (the command line drives one of its own)
        QVERIFY(XmpNamespaces::startToolkit());
        QVERIFY(XmpNamespaces::startToolkit());
        // Matches only the second start, so the toolkit and its registered prefixes must survive
        // it; otherwise the packet below could not be filled and serialized under the GPano
        // prefix.
        XmpNamespaces::stopToolkit();
        XmpPacket packet;
        QVERIFY(packet.setString(XmpNamespaces::GPano, "ProjectionType", QStringLiteral("equirectangular")));
        QVERIFY(packet.serialize()->contains("GPano:ProjectionType"));
        XmpNamespaces::stopToolkit();
    }
};

QTEST_GUILESS_MAIN(TestXmpNamespaces)
#include "tst_xmpnamespaces.moc"
