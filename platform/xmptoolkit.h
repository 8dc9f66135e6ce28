#pragma once

#include <QString>

#include <optional>

/// Process-wide state of the XMP toolkit (exempi): start, stop, the namespace registry and
/// the texts of its error codes. The toolkit counts its starts, so every successful
/// `initialize` needs one `terminate`.
namespace XmpToolkit {

/// Starts XMP Core and XMP Files. Safe to call more than once.
bool initialize(QString *error = nullptr);
void terminate();

/// Registers `uri` under the suggested `prefix`. An already registered URI keeps its prefix,
/// and a prefix taken by another URI gets a variant; both count as success.
bool registerNamespace(const char *uri, const char *prefix, QString *error = nullptr);

/// The prefix registered for `uri` (without the colon), or nothing when the URI is unknown.
std::optional<QString> prefixOf(const char *uri);

/// The text of an exempi error code.
QString errorText(int code);

/// The error left by the last exempi call on this thread (exempi keeps one per thread);
/// empty when that call raised none.
QString lastError();

/// The message for an exempi call that returned false: its error, or a general text when
/// exempi set none.
QString lastFailure();

} // namespace XmpToolkit
