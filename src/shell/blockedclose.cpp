#include "shell/blockedclose.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QWindow>

#include <xcb/xcb.h>

#include <cstdlib>

using namespace Qt::StringLiterals;

namespace tombolix {

namespace {

// The atom named `name` on `connection`; XCB_ATOM_NONE when the server does not answer.
xcb_atom_t internAtom(xcb_connection_t *connection, const char *name) {
    const xcb_intern_atom_cookie_t cookie =
        xcb_intern_atom(connection, 0, static_cast<uint16_t>(qstrlen(name)), name);
    xcb_intern_atom_reply_t *reply = xcb_intern_atom_reply(connection, cookie, nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return atom;
}

} // namespace

std::unique_ptr<BlockedCloseWatch> BlockedCloseWatch::watch(QWidget *window, std::function<void()> onClose) {
    auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance());
    if (!app || QGuiApplication::platformName() != u"xcb"_s)
        return nullptr;
    auto *x11 = app->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t *connection = x11 ? x11->connection() : nullptr;
    if (!connection)
        return nullptr;
    // The same atoms Qt names its windows' protocols by: interned once, a round trip each.
    const xcb_atom_t protocols = internAtom(connection, "WM_PROTOCOLS");
    const xcb_atom_t deleteWindow = internAtom(connection, "WM_DELETE_WINDOW");
    if (protocols == XCB_ATOM_NONE || deleteWindow == XCB_ATOM_NONE)
        return nullptr;
    std::unique_ptr<BlockedCloseWatch> watch(
        new BlockedCloseWatch(window, std::move(onClose), protocols, deleteWindow));
    app->installNativeEventFilter(watch.get());
    return watch;
}

BlockedCloseWatch::BlockedCloseWatch(QWidget *window, std::function<void()> onClose, std::uint32_t protocols,
                                     std::uint32_t deleteWindow)
    : window_(window), onClose_(std::move(onClose)), protocols_(protocols), deleteWindow_(deleteWindow) {}

BlockedCloseWatch::~BlockedCloseWatch() {
    if (QCoreApplication::instance())
        QCoreApplication::instance()->removeNativeEventFilter(this);
}

bool BlockedCloseWatch::nativeEventFilter(const QByteArray &eventType, void *message, qintptr *) {
    if (eventType != "xcb_generic_event_t" || !window_)
        return false;
    const auto *event = static_cast<const xcb_generic_event_t *>(message);
    if ((event->response_type & ~0x80) != XCB_CLIENT_MESSAGE)
        return false;
    const auto *client = static_cast<const xcb_client_message_event_t *>(message);
    if (client->format != 32 || client->type != protocols_ || client->data.data32[0] != deleteWindow_)
        return false;
    // Only this window's own request, and only while a modal window keeps Qt from delivering it.
    const WId own = window_->internalWinId();
    QWindow *modal = QGuiApplication::modalWindow();
    if (!own || client->window != own || !modal || modal == window_->windowHandle())
        return false;
    QMetaObject::invokeMethod(window_.data(), onClose_, Qt::QueuedConnection);
    return false; // Qt may look at it too: it drops it
}

} // namespace tombolix
