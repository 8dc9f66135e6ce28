#pragma once

#include <QString>

/// The names and version under which Kestrune runs and stores its settings.
namespace ApplicationIdentity {

QString organizationName();
QString applicationName();
QString applicationVersion();
/// The organisation's web domain; configurable at build time.
QString organizationDomain();

/// Sets the names, domain and version on the application object; call before anything
/// reads settings or metadata.
void apply();

} // namespace ApplicationIdentity
