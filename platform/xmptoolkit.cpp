/*
 * Wraps exempi's process-wide calls behind Qt types: starting and stopping the toolkit,
 * registering namespaces and putting error codes into words. Failures are described in layers:
 * lastFailure falls back on a general text when lastError is empty, and lastError takes its
 * wording from errorText. The code comes from exempi's per-thread error state, so the text has to
 * be fetched on the failing thread before a further exempi call replaces it.
 */
#include "xmptoolkit.h"

#include "xmphandles.h"

#include <exempi/xmperrors.h>

namespace XmpToolkit {

bool initialize(QString *error)
{
    if (xmp_init())
        return true;
    XmpHandles::reportFailure(error);
    return false;
}

void terminate()
{
    xmp_terminate();
}

bool registerNamespace(const char *uri, const char *prefix, QString *error)
{
    // exempi answers false also when the URI ended up under another prefix, and sets no
    // error for every refusal; what counts is whether the URI is known afterwards
    const XmpHandles::String registered = XmpHandles::newString();
    xmp_register_namespace(uri, prefix, registered.get());
    // The prefix found may differ from the suggested one, so code that builds qualified names has
    // to ask prefixOf instead of assuming its own prefix.
    if (prefixOf(uri))
        return true;
    XmpHandles::reportFailure(error);
    return false;
}

std::optional<QString> prefixOf(const char *uri)
{
    const XmpHandles::String prefix = XmpHandles::newString();
    if (!xmp_namespace_prefix(uri, prefix.get()))
        return std::nullopt;
    // fromUtf8 copies the bytes, so the result does not depend on the string handle, which is gone
    // on return.
    QString text = QString::fromUtf8(xmp_string_cstr(prefix.get()));
    // The registry hands prefixes out with their colon: "GPano:" becomes "GPano".
    if (text.endsWith(QLatin1Char(':')))
        text.chop(1);
    return text;
}

QString errorText(int code)
{
    switch (code) {
    // exempi gives this code when no error is set, hence the wording; lastError turns it into an
    // empty text.
    case XMPErr_Unknown: return QStringLiteral("no error");
    case XMPErr_Unavailable: return QStringLiteral("unavailable");
    case XMPErr_BadObject: return QStringLiteral("bad object");
    case XMPErr_BadParam: return QStringLiteral("bad parameter or unconvertible value");
    case XMPErr_BadValue: return QStringLiteral("bad value");
    case XMPErr_AssertFailure: return QStringLiteral("assertion failure");
    case XMPErr_EnforceFailure: return QStringLiteral("enforcement failure");
    case XMPErr_Unimplemented: return QStringLiteral("not implemented");
    case XMPErr_InternalFailure: return QStringLiteral("internal failure");
    case XMPErr_ExternalFailure: return QStringLiteral("external failure");
    case XMPErr_NoMemory: return QStringLiteral("out of memory");
    case XMPErr_BadSchema: return QStringLiteral("unregistered schema namespace URI");
    case XMPErr_BadXPath: return QStringLiteral("bad property path");
    case XMPErr_BadOptions: return QStringLiteral("bad options");
    case XMPErr_BadIndex: return QStringLiteral("bad array index");
    case XMPErr_BadParse: return QStringLiteral("parse failure");
    case XMPErr_BadSerialize: return QStringLiteral("serialisation failure");
    case XMPErr_BadFileFormat: return QStringLiteral("bad file format");
    case XMPErr_NoFileHandler: return QStringLiteral("no file handler");
    case XMPErr_TooLargeForJPEG: return QStringLiteral("packet too large for JPEG");
    case XMPErr_BadXML: return QStringLiteral("XML parsing failure");
    case XMPErr_BadRDF: return QStringLiteral("bad RDF");
    case XMPErr_BadXMP: return QStringLiteral("bad XMP");
    case XMPErr_EmptyIterator: return QStringLiteral("empty iterator");
    case XMPErr_BadUnicode: return QStringLiteral("bad Unicode");
    case XMPErr_BadTIFF: return QStringLiteral("bad TIFF");
    case XMPErr_BadJPEG: return QStringLiteral("bad JPEG");
    case XMPErr_BadPSD: return QStringLiteral("bad PSD");
    default: break;
    }
    // A code without a case can still be told apart in lastError, which adds its number.
    return QStringLiteral("unknown error");
}

QString lastFailure()
{
    const QString text = lastError();
    return text.isEmpty() ? QStringLiteral("XMP toolkit call failed") : text;
}

QString lastError()
{
    const int code = xmp_get_error();
    if (code == XMPErr_Unknown)
        return QString();
    return QStringLiteral("%1 (XMP error %2)").arg(errorText(code)).arg(code);
}

} // namespace XmpToolkit
