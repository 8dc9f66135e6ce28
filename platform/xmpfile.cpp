/*
 * Wraps an exempi file handle for reading and replacing the XMP packet of a file. `m_file` owns
 * the handle and `m_open` tells whether a handler has the file open; the two differ after a failed
 * open or a close, when the handle still exists but must not be used for packets. The order is
 * open, then packet or put, then close.
 */
#include "xmpfile.h"

#include "xmphandles.h"

#include <QFile>

namespace {

// Exempi takes access and handler choice as one bit set, so the combined value is cast back to its
// enum type.
XmpOpenFileOptions openOptions(XmpFile::Access access, XmpFile::Handler handler)
{
    const int accessBit = access == XmpFile::Access::Read ? XMP_OPEN_READ : XMP_OPEN_FORUPDATE;
    const int handlerBit =
        handler == XmpFile::Handler::Smart ? XMP_OPEN_USESMARTHANDLER : XMP_OPEN_USEPACKETSCANNING;
    return XmpOpenFileOptions(accessBit | handlerBit);
}

} // namespace

XmpFile::XmpFile() = default;

XmpFile::~XmpFile()
{
    release();
}

// Closes only what is still open, then frees the handle. Resetting both members makes a repeated
// call harmless.
void XmpFile::release()
{
    if (m_open)
        xmp_files_close(m_file, XMP_CLOSE_NOOPTION);
    if (m_file)
        xmp_files_free(m_file);
    m_file = nullptr;
    m_open = false;
}

bool XmpFile::open(const QString &path, Access access, Handler handler, QString *error)
{
    // a fresh handle per attempt, so that a failed open leaves nothing behind
    release();
    m_file = xmp_files_new();
    // xmp_files_open_new hands out an object even when no handler took the file; only the
    // result of xmp_files_open tells
    m_open = xmp_files_open(m_file, QFile::encodeName(path).constData(), openOptions(access, handler));
    if (!m_open)
        XmpHandles::reportFailure(error);
    return m_open;
}

XmpFile::Opened XmpFile::openWithFallback(const QString &path, Access access)
{
    // No error text is passed on, so a failure shows only in the result. The second open drops the
    // handle of the first attempt.
    if (open(path, access, Handler::Smart))
        return Opened::WithSmartHandler;
    if (open(path, access, Handler::PacketScanning))
        return Opened::WithPacketScanning;
    return Opened::NotOpened;
}

std::optional<XmpPacket> XmpFile::packet(QString *error) const
{
    if (!m_open)
        return std::nullopt;
    XmpPtr xmp = xmp_files_get_new_xmp(m_file);
    // The new XMP object passes to the XmpPacket, which frees it.
    if (xmp)
        return XmpPacket(xmp);
    XmpHandles::reportRaisedError(error);
    return std::nullopt;
}

bool XmpFile::canPut(const XmpPacket &packet) const
{
    // Testing `m_open` first keeps a null or closed handle away from exempi.
    return m_open && xmp_files_can_put_xmp(m_file, packet.handle());
}

bool XmpFile::put(const XmpPacket &packet, QString *error)
{
    if (m_open && xmp_files_put_xmp(m_file, packet.handle()))
        return true;
    XmpHandles::reportFailure(error);
    return false;
}

bool XmpFile::close(CloseMode mode, QString *error)
{
    if (!m_open)
        return true;
    // Cleared before the call so that release does not close a second time, even when this close
    // fails; the handle itself is freed later by release.
    m_open = false;
    const XmpCloseFileOptions options = mode == CloseMode::SafeUpdate ? XMP_CLOSE_SAFEUPDATE : XMP_CLOSE_NOOPTION;
    if (xmp_files_close(m_file, options))
        return true;
    XmpHandles::reportFailure(error);
    return false;
}
