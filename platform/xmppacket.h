#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QFlags>
#include <QString>
#include <QStringList>

#include <optional>

struct _Xmp;

/// One XMP metadata tree (exempi), owned by value. Copies are deep: exempi's own copy
/// shares the tree, so copying goes through serialisation.
///
/// Namespaces are given by URI and must be registered; property names are plain names
/// ("Make") or paths in the toolkit's syntax. Getters give nothing for an absent property;
/// when the toolkit raised an error (an unconvertible value, an unregistered namespace)
/// they also give nothing and put the toolkit's message into `error`. Setters and the
/// other operations return false with the message in `error`.
class XmpPacket
{
public:
    enum class ArrayForm { Unordered, Ordered, Alternative };

    enum SerializeOption {
        OmitPacketWrapper = 0x0010,
        ReadOnlyPacket = 0x0020,
        UseCompactFormat = 0x0040,
        OmitAllFormatting = 0x0800,
    };
    Q_DECLARE_FLAGS(SerializeOptions, SerializeOption)

    /// An empty packet.
    XmpPacket();
    XmpPacket(const XmpPacket &other);
    XmpPacket &operator=(const XmpPacket &other);
    XmpPacket(XmpPacket &&other) noexcept;
    XmpPacket &operator=(XmpPacket &&other) noexcept;
    ~XmpPacket();

    /// Parses serialised XMP (with or without packet wrapper).
    static std::optional<XmpPacket> parse(const QByteArray &text, QString *error = nullptr);

    /// True when the packet has no properties at all.
    bool isEmpty() const;

    bool hasProperty(const char *ns, const char *name) const;
    std::optional<QString> string(const char *ns, const char *name, QString *error = nullptr) const;
    std::optional<int> integer(const char *ns, const char *name, QString *error = nullptr) const;
    std::optional<double> real(const char *ns, const char *name, QString *error = nullptr) const;
    std::optional<bool> boolean(const char *ns, const char *name, QString *error = nullptr) const;
    std::optional<QDateTime> dateTime(const char *ns, const char *name, QString *error = nullptr) const;
    /// Item `index` (1-based, as in the toolkit) of an array property.
    std::optional<QString> arrayItem(const char *ns, const char *arrayName, int index,
                                     QString *error = nullptr) const;
    /// Field `fieldName` in namespace `fieldNs` of the structure `structName`.
    std::optional<QString> structField(const char *ns, const char *structName, const char *fieldNs,
                                       const char *fieldName, QString *error = nullptr) const;

    bool setString(const char *ns, const char *name, const QString &value, QString *error = nullptr);
    bool setInteger(const char *ns, const char *name, int value, QString *error = nullptr);
    /// The toolkit writes reals with six decimals ("359.600000").
    bool setReal(const char *ns, const char *name, double value, QString *error = nullptr);
    bool setBoolean(const char *ns, const char *name, bool value, QString *error = nullptr);
    /// Keeps the date-time's offset from UTC; nanoseconds from its milliseconds.
    bool setDateTime(const char *ns, const char *name, const QDateTime &value, QString *error = nullptr);
    /// Appends to an array, creating it in `form` when it does not exist yet.
    bool appendArrayItem(const char *ns, const char *arrayName, ArrayForm form, const QString &value,
                         QString *error = nullptr);
    bool setStructField(const char *ns, const char *structName, const char *fieldNs,
                        const char *fieldName, const QString &value, QString *error = nullptr);
    /// Deleting an absent property succeeds.
    bool deleteProperty(const char *ns, const char *name, QString *error = nullptr);

    /// Qualified names ("GPano:ProjectionType") of the top-level properties in `ns`.
    QStringList propertyNames(const char *ns) const;
    /// Deletes every top-level property of `ns`.
    bool deleteProperties(const char *ns, QString *error = nullptr);

    /// Serialises the packet. Empty `newline` and `indent` mean the toolkit's defaults.
    std::optional<QByteArray> serialize(SerializeOptions options = {}, quint32 padding = 0,
                                        const char *newline = "", const char *indent = "",
                                        QString *error = nullptr) const;

private:
    friend class XmpFile;
    explicit XmpPacket(_Xmp *adopted);
    _Xmp *handle() const { return m_xmp; }

    _Xmp *m_xmp = nullptr;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(XmpPacket::SerializeOptions)
