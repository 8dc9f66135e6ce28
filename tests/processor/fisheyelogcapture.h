/*
 * Swaps in its own Qt message handler for the object's lifetime and puts the earlier one back at
 * the end. Meanwhile messages that start with "Fisheye" are stored and others are dropped, not
 * passed on. The handler finds its object through one static pointer, so only one instance may
 * live at a time.
 */
#pragma once

// Collects the optimiser's diagnostic lines while an instance is alive.

#include <QStringList>
#include <QtGlobal>

class FisheyeLogCapture
{
public:
    FisheyeLogCapture() : m_previous(qInstallMessageHandler(&FisheyeLogCapture::handle)) { active() = this; }
    ~FisheyeLogCapture()
    {
        qInstallMessageHandler(m_previous);
        active() = nullptr;
    }
    FisheyeLogCapture(const FisheyeLogCapture &) = delete;
    FisheyeLogCapture &operator=(const FisheyeLogCapture &) = delete;

    /// Lines that begin with "Fisheye" (the optimiser's), in order.
    const QStringList &lines() const { return m_lines; }

    QStringList linesStartingWith(const QString &prefix) const
    {
        QStringList matching;
        for (const QString &line : m_lines) {
            if (line.startsWith(prefix))
                matching << line;
        }
        return matching;
    }

private:
    static FisheyeLogCapture *&active()
    {
        static FisheyeLogCapture *instance = nullptr;
        return instance;
    }

    static void handle(QtMsgType, const QMessageLogContext &, const QString &message)
    {
        // The null test covers a message that arrives after the handler is installed but before
        // the constructor body sets active().
        if (active() && message.startsWith(QLatin1String("Fisheye")))
            active()->m_lines << message;
    }

    QtMessageHandler m_previous;
    QStringList m_lines;
};
