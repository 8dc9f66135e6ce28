#pragma once

#include "xmptoolkit.h"

#include <exempi/xmp.h>

#include <memory>
#include <type_traits>

/// Owning handles for exempi's opaque objects; used only inside the XMP layer.
namespace XmpHandles {

struct Release
{
    void operator()(XmpStringPtr text) const { xmp_string_free(text); }
    void operator()(XmpIteratorPtr iterator) const { xmp_iterator_free(iterator); }
};

template <typename Pointer>
using Owned = std::unique_ptr<std::remove_pointer_t<Pointer>, Release>;

using String = Owned<XmpStringPtr>;
using Iterator = Owned<XmpIteratorPtr>;

inline String newString()
{
    return String(xmp_string_new());
}

/// Fills `error` (when given) after an exempi call returned false.
inline void reportFailure(QString *error)
{
    if (error)
        *error = XmpToolkit::lastFailure();
}

/// For calls whose false may mean "nothing there": fills `error` (when given) only when the
/// toolkit raised one, and tells whether it did.
inline bool reportRaisedError(QString *error)
{
    const QString failure = XmpToolkit::lastError();
    if (error && !failure.isEmpty())
        *error = failure;
    return !failure.isEmpty();
}

} // namespace XmpHandles
