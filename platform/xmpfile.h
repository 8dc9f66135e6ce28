#pragma once

#include "xmppacket.h"

#include <QString>

#include <optional>

struct _XmpFile;

/// A file opened through the toolkit's file handlers (exempi's XMP Files). Closing is
/// explicit when the result matters (`close`); the destructor closes without checking.
class XmpFile
{
public:
    enum class Access { Read, Update };
    enum class Handler { Smart, PacketScanning };
    /// Which handler `openWithFallback` ended with.
    enum class Opened { WithSmartHandler, WithPacketScanning, NotOpened };
    enum class CloseMode { Plain, SafeUpdate };

    XmpFile();
    XmpFile(const XmpFile &) = delete;
    XmpFile &operator=(const XmpFile &) = delete;
    ~XmpFile();

    bool open(const QString &path, Access access, Handler handler, QString *error = nullptr);
    /// Tries the smart handler first and packet scanning when no smart handler opens the file.
    Opened openWithFallback(const QString &path, Access access);
    bool isOpen() const { return m_open; }

    /// The file's packet; nothing when the file has none (`error` left as it was) or on an
    /// error (`error` set).
    std::optional<XmpPacket> packet(QString *error = nullptr) const;
    bool canPut(const XmpPacket &packet) const;
    bool put(const XmpPacket &packet, QString *error = nullptr);
    /// Closes the file; for a file opened for update this writes a packet put before.
    bool close(CloseMode mode = CloseMode::Plain, QString *error = nullptr);

private:
    void release();

    _XmpFile *m_file = nullptr;
    bool m_open = false;
};
