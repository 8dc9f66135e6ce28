/*
 * Gives typed access to an XMP tree held by one exempi handle that the packet owns. Getters pass
 * through fetch, which separates a missing property from an error, and most setters pass through
 * succeed, where false is a failure. Struct fields are turned into a path by fieldPath and then
 * handled as plain string properties. Copies go through serialize and parse so that two packets do
 * not share a tree, while moves only hand over the pointer.
 */
#include "xmppacket.h"

#include "xmphandles.h"
#include "xmptoolkit.h"

#include <exempi/xmperrors.h>

#include <cstdint>
#include <utility>

namespace {

// A getter that returned false either found nothing or raised an error; only the error is
// reported, so one `error` can collect the first failure of a series of reads.
template <typename Value, typename Call>
std::optional<Value> fetch(Call &&call, QString *error)
{
    // Starts zeroed, and is returned only when the call reports success.
    Value value{};
    if (call(&value))
        return value;
    XmpHandles::reportRaisedError(error);
    return std::nullopt;
}

// Passes the result of a setter through and fills the error on false, so setters can return in one
// expression.
bool succeed(bool result, QString *error)
{
    if (!result)
        XmpHandles::reportFailure(error);
    return result;
}

QString text(const XmpHandles::String &value)
{
    return QString::fromUtf8(xmp_string_cstr(value.get()));
}

std::optional<QByteArray> fieldPath(const char *structName, const char *fieldNs, const char *fieldName,
                                    QString *error)
{
    // A path needs the registered prefix of the field's namespace, not its URI. With the struct
    // Flash, a prefix of exif and the field Fired, the result is Flash/exif:Fired.
    const std::optional<QString> prefix = XmpToolkit::prefixOf(fieldNs);
    if (!prefix) {
        if (error)
            *error = XmpToolkit::errorText(XMPErr_BadSchema);
        return std::nullopt;
    }
    return QByteArray(structName) + '/' + prefix->toUtf8() + ':' + fieldName;
}

QDateTime toQDateTime(const XmpDateTime &value)
{
    const QDate date(value.year, value.month, value.day);
    const QTime time(value.hour, value.minute, value.second, value.nanoSecond / 1000000);
    // The sign is held apart from hours and minutes: tzSign -1 with 5 h 30 min gives -(18000 +
    // 1800) = -19800 seconds.
    const int offset = value.tzSign * (value.tzHour * 3600 + value.tzMinute * 60);
    return QDateTime(date, time, Qt::OffsetFromUTC, offset);
}

XmpDateTime toXmpDateTime(const QDateTime &value)
{
    const QDate date = value.date();
    const QTime time = value.time();
    const int offset = value.offsetFromUtc();
    XmpDateTime result{};
    result.year = date.year();
    result.month = date.month();
    result.day = date.day();
    result.hour = time.hour();
    result.minute = time.minute();
    result.second = time.second();
    // QTime resolves milliseconds, so finer fractions do not survive a round trip through
    // QDateTime.
    result.nanoSecond = time.msec() * 1000000;
    // The direction goes into tzSign and the parts are taken from the absolute offset. For -19800
    // that is west, 19800 / 3600 = 5 hours and 1800 / 60 = 30 minutes.
    result.tzSign = offset > 0 ? XMP_TZ_EAST : (offset < 0 ? XMP_TZ_WEST : XMP_TZ_UTC);
    result.tzHour = qAbs(offset) / 3600;
    result.tzMinute = qAbs(offset) % 3600 / 60;
    return result;
}

uint32_t arrayOptions(XmpPacket::ArrayForm form)
{
    switch (form) {
    case XmpPacket::ArrayForm::Unordered: return XMP_PROP_VALUE_IS_ARRAY;
    case XmpPacket::ArrayForm::Ordered: return XMP_PROP_ARRAY_IS_ORDERED;
    case XmpPacket::ArrayForm::Alternative: return XMP_PROP_ARRAY_IS_ALT;
    }
    // Reached only for a value outside the enumerators, which is treated as unordered.
    return XMP_PROP_VALUE_IS_ARRAY;
}

} // namespace

XmpPacket::XmpPacket()
    : m_xmp(xmp_new_empty())
{
}

// Takes ownership: the destructor frees the handle, so the caller must not.
XmpPacket::XmpPacket(_Xmp *adopted)
    : m_xmp(adopted)
{
}

// Delegates to the default constructor first, because the assignment needs a constructed object
// whose handle it can swap away.
XmpPacket::XmpPacket(const XmpPacket &other)
    : XmpPacket()
{
    *this = other;
}

XmpPacket &XmpPacket::operator=(const XmpPacket &other)
{
    if (this == &other)
        return *this;
    // xmp_copy shares the tree with the original, so the copy is made from the text
    const std::optional<QByteArray> serialized = other.serialize(OmitPacketWrapper | OmitAllFormatting);
    // When the source cannot be serialized or parsed back, this packet becomes empty instead of
    // keeping its old content.
    std::optional<XmpPacket> copy = serialized ? parse(*serialized) : std::nullopt;
    *this = copy ? std::move(*copy) : XmpPacket();
    return *this;
}

// The source is left with a null handle, which its destructor skips.
XmpPacket::XmpPacket(XmpPacket &&other) noexcept
    : m_xmp(std::exchange(other.m_xmp, nullptr))
{
}

XmpPacket &XmpPacket::operator=(XmpPacket &&other) noexcept
{
    // The old tree moves to the other packet and is freed when that one is destroyed.
    std::swap(m_xmp, other.m_xmp);
    return *this;
}

XmpPacket::~XmpPacket()
{
    if (m_xmp)
        xmp_free(m_xmp);
}

std::optional<XmpPacket> XmpPacket::parse(const QByteArray &text, QString *error)
{
    // The length is passed explicitly, so the text needs no terminating zero.
    XmpPtr parsed = xmp_new(text.constData(), size_t(text.size()));
    if (!parsed) {
        XmpHandles::reportFailure(error);
        return std::nullopt;
    }
    return XmpPacket(parsed);
}

bool XmpPacket::isEmpty() const
{
    if (!m_xmp)
        return true;
    // Looks for a first schema node at the top level and stops there; a failed iterator also
    // counts as empty.
    const XmpHandles::Iterator schemas(xmp_iterator_new(m_xmp, nullptr, nullptr, XMP_ITER_JUSTCHILDREN));
    return !schemas || !xmp_iterator_next(schemas.get(), nullptr, nullptr, nullptr, nullptr);
}

bool XmpPacket::hasProperty(const char *ns, const char *name) const
{
    return m_xmp && xmp_has_property(m_xmp, ns, name);
}

std::optional<QString> XmpPacket::string(const char *ns, const char *name, QString *error) const
{
    const XmpHandles::String value = XmpHandles::newString();
    // The text itself lands in `value`; the bool exists only to give fetch an output to fill, and
    // it repeats the success of the call.
    const std::optional<bool> found = fetch<bool>(
        [&](bool *ok) { return *ok = xmp_get_property(m_xmp, ns, name, value.get(), nullptr); }, error);
    if (!found)
        return std::nullopt;
    return text(value);
}

std::optional<int> XmpPacket::integer(const char *ns, const char *name, QString *error) const
{
    return fetch<int32_t>([&](int32_t *v) { return xmp_get_property_int32(m_xmp, ns, name, v, nullptr); },
                          error);
}

std::optional<double> XmpPacket::real(const char *ns, const char *name, QString *error) const
{
    return fetch<double>([&](double *v) { return xmp_get_property_float(m_xmp, ns, name, v, nullptr); },
                         error);
}

std::optional<bool> XmpPacket::boolean(const char *ns, const char *name, QString *error) const
{
    return fetch<bool>([&](bool *v) { return xmp_get_property_bool(m_xmp, ns, name, v, nullptr); }, error);
}

std::optional<QDateTime> XmpPacket::dateTime(const char *ns, const char *name, QString *error) const
{
    const std::optional<XmpDateTime> value = fetch<XmpDateTime>(
        [&](XmpDateTime *v) { return xmp_get_property_date(m_xmp, ns, name, v, nullptr); }, error);
    // Checked before converting, as a missing date must not turn into a QDateTime built from
    // zeros.
    if (!value)
        return std::nullopt;
    return toQDateTime(*value);
}

std::optional<QString> XmpPacket::arrayItem(const char *ns, const char *arrayName, int index,
                                            QString *error) const
{
    const XmpHandles::String value = XmpHandles::newString();
    // XMP arrays count from 1, so index 1 is the first item. An index past the end gives nothing,
    // which lets a caller loop until the result is empty.
    const std::optional<bool> found = fetch<bool>(
        [&](bool *ok) { return *ok = xmp_get_array_item(m_xmp, ns, arrayName, index, value.get(), nullptr); },
        error);
    if (!found)
        return std::nullopt;
    return text(value);
}

std::optional<QString> XmpPacket::structField(const char *ns, const char *structName, const char *fieldNs,
                                              const char *fieldName, QString *error) const
{
    const std::optional<QByteArray> path = fieldPath(structName, fieldNs, fieldName, error);
    if (!path)
        return std::nullopt;
    // The path is looked up in the namespace of the struct; the field's own namespace is already
    // in it as the prefix.
    return string(ns, path->constData(), error);
}

bool XmpPacket::setString(const char *ns, const char *name, const QString &value, QString *error)
{
    // The UTF-8 temporary lives until the end of the full expression, so the pointer stays valid
    // during the call.
    return succeed(xmp_set_property(m_xmp, ns, name, value.toUtf8().constData(), 0), error);
}

bool XmpPacket::setInteger(const char *ns, const char *name, int value, QString *error)
{
    return succeed(xmp_set_property_int32(m_xmp, ns, name, value, 0), error);
}

bool XmpPacket::setReal(const char *ns, const char *name, double value, QString *error)
{
    return succeed(xmp_set_property_float(m_xmp, ns, name, value, 0), error);
}

bool XmpPacket::setBoolean(const char *ns, const char *name, bool value, QString *error)
{
    return succeed(xmp_set_property_bool(m_xmp, ns, name, value, 0), error);
}

bool XmpPacket::setDateTime(const char *ns, const char *name, const QDateTime &value, QString *error)
{
    // Stores the clock time with its UTC offset, without converting it to UTC.
    const XmpDateTime converted = toXmpDateTime(value);
    return succeed(xmp_set_property_date(m_xmp, ns, name, &converted, 0), error);
}

bool XmpPacket::appendArrayItem(const char *ns, const char *arrayName, ArrayForm form, const QString &value,
                                QString *error)
{
    // The form matters when the array does not exist yet: the toolkit creates it with these
    // options before appending. The last argument holds the options of the item, here a plain
    // value.
    return succeed(xmp_append_array_item(m_xmp, ns, arrayName, arrayOptions(form),
                                         value.toUtf8().constData(), 0),
                   error);
}

bool XmpPacket::setStructField(const char *ns, const char *structName, const char *fieldNs,
                               const char *fieldName, const QString &value, QString *error)
{
    const std::optional<QByteArray> path = fieldPath(structName, fieldNs, fieldName, error);
    // An unknown field namespace stops here with the error already set by fieldPath, and the
    // packet is unchanged.
    return path && setString(ns, path->constData(), value, error);
}

bool XmpPacket::deleteProperty(const char *ns, const char *name, QString *error)
{
    // exempi answers false for a property that was not there; only an error is a failure
    return xmp_delete_property(m_xmp, ns, name) || !XmpHandles::reportRaisedError(error);
}

QStringList XmpPacket::propertyNames(const char *ns) const
{
    QStringList names;
    // Restricted to direct children of the schema, so arrays and structs appear once by name
    // without their items or fields.
    const XmpHandles::Iterator iterator(xmp_iterator_new(m_xmp, ns, nullptr, XMP_ITER_JUSTCHILDREN));
    if (!iterator)
        return names;
    // One string object is reused for the whole walk; text makes a copy of each name before the
    // next step overwrites it.
    const XmpHandles::String name = XmpHandles::newString();
    while (xmp_iterator_next(iterator.get(), nullptr, name.get(), nullptr, nullptr))
        names.append(text(name));
    return names;
}

bool XmpPacket::deleteProperties(const char *ns, QString *error)
{
    // collected first: deleting while iterating would invalidate the iterator
    const QStringList names = propertyNames(ns);
    for (const QString &name : names) {
        // Stops at the first error, so properties deleted before it stay deleted. A name that is
        // no longer there does not count as an error.
        if (!deleteProperty(ns, name.toUtf8().constData(), error))
            return false;
    }
    return true;
}

std::optional<QByteArray> XmpPacket::serialize(SerializeOptions options, quint32 padding, const char *newline,
                                               const char *indent, QString *error) const
{
    const XmpHandles::String buffer = XmpHandles::newString();
    if (!xmp_serialize_and_format(m_xmp, buffer.get(), uint32_t(options.toInt()), padding, newline, indent, 0)) {
        XmpHandles::reportFailure(error);
        return std::nullopt;
    }
    // Copies the bytes by their stored length, since the buffer is freed on return.
    return QByteArray(xmp_string_cstr(buffer.get()), qsizetype(xmp_string_len(buffer.get())));
}
