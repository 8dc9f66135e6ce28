/*
 * Checks that ApplicationIdentity::apply() sets version, organization and application name on
 * QCoreApplication, and that settings opened afterwards carry the same names.
 */
#include "applicationidentity.h"

#include <QCoreApplication>
#include <QSettings>
#include <QTest>

class TestApplicationIdentity : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void identityIsSetOnTheApplication()
    {
        ApplicationIdentity::apply();
        QCOMPARE(QCoreApplication::applicationVersion(), QStringLiteral("1.14.0"));
        QCOMPARE(QCoreApplication::organizationName(), QStringLiteral("Kestrune"));
        QCOMPARE(QCoreApplication::applicationName(), QStringLiteral("Kestrune"));
    }

    void settingsLiveUnderTheIdentity()
    {
        ApplicationIdentity::apply();
        // A default-constructed QSettings takes its names from QCoreApplication at construction,
        // so apply() has to come first.
        const QSettings settings;
        QCOMPARE(settings.organizationName(), QStringLiteral("Kestrune"));
        QCOMPARE(settings.applicationName(), QStringLiteral("Kestrune"));
    }
};

QTEST_GUILESS_MAIN(TestApplicationIdentity)
#include "tst_applicationidentity.moc"
