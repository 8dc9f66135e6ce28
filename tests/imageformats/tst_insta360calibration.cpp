#include "insta360calibration.h"

#include <QTest>

class TestInsta360Calibration : public QObject
{
    Q_OBJECT

private slots:
    void supportedMake_data();
    void supportedMake();
};

void TestInsta360Calibration::supportedMake_data()
{
    QTest::addColumn<QString>("make");
    QTest::addColumn<bool>("supported");

    QTest::newRow("Arashi Vision in capitals") << "ARASHI VISION" << true;
    QTest::newRow("Arashi Vision with a trailing blank") << "Arashi Vision " << true;
    QTest::newRow("Yingling in lower case") << "yingling" << true;
    QTest::newRow("Yingling with further words") << "Yingling Technology" << true;
    QTest::newRow("first word of Arashi Vision") << "Arashi" << false;
    QTest::newRow("DJI") << "DJI" << false;
    QTest::newRow("empty") << "" << false;
}

void TestInsta360Calibration::supportedMake()
{
    QFETCH(QString, make);
    QFETCH(bool, supported);
    QCOMPARE(Insta360Calibration::isSupportedMake(make), supported);
}

QTEST_GUILESS_MAIN(TestInsta360Calibration)
#include "tst_insta360calibration.moc"
