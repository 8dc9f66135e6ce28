/*
 * Supplies the names, domain and version of the program and, through apply(), hands them to
 * QCoreApplication, whose static values a default-constructed QSettings uses to find its storage.
 */
#include "applicationidentity.h"

#include <QCoreApplication>

#ifndef KESTRUNE_VERSION
#error "KESTRUNE_VERSION must be defined by the build"
#endif
#ifndef KESTRUNE_ORGANIZATION_DOMAIN
#define KESTRUNE_ORGANIZATION_DOMAIN "kestrune.org"
#endif

namespace ApplicationIdentity {

QString organizationName()
{
    return QStringLiteral("Kestrune");
}

QString applicationName()
{
    return QStringLiteral("Kestrune");
}

QString applicationVersion()
{
    // QStringLiteral takes only a string literal, so the build must define the macro with its
    // quotes.
    return QStringLiteral(KESTRUNE_VERSION);
}

QString organizationDomain()
{
    return QStringLiteral(KESTRUNE_ORGANIZATION_DOMAIN);
}

void apply()
{
    QCoreApplication::setOrganizationName(organizationName());
    QCoreApplication::setOrganizationDomain(organizationDomain());
    QCoreApplication::setApplicationName(applicationName());
    QCoreApplication::setApplicationVersion(applicationVersion());
}

} // namespace ApplicationIdentity
