/*
 * Starts the XMP toolkit and then registers both namespace tables, the panorama one first; a
 * failure is logged and skips all later steps.
 */
#include "xmpnamespaces.h"

#include "xmptoolkit.h"

#include <QDebug>

namespace XmpNamespaces {

namespace {

// The size parameter lets one function take both tables, whose lengths differ.
template <std::size_t Count>
bool registerAll(const std::array<Registration, Count> &registrations)
{
    for (const Registration &registration : registrations) {
        QString error;
        if (!XmpToolkit::registerNamespace(registration.uri, registration.prefix, &error)) {
            qDebug().noquote() << "ERROR:" << error;
            return false;
        }
    }
    return true;
}

} // namespace

bool startToolkit()
{
    QString error;
    if (!XmpToolkit::initialize(&error)) {
        qDebug().noquote() << "ERROR:" << error;
        return false;
    }
    return registerAll(panoramaNamespaces) && registerAll(vendorNamespaces);
}

void stopToolkit()
{
    XmpToolkit::terminate();
}

} // namespace XmpNamespaces
