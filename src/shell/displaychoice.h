#pragma once

#include <QByteArray>
#include <QStringList>

namespace tombolix {

// What the environment says about the desktop session, read before Qt picks its platform plugin.
struct SessionDisplay {
    QByteArray qpaPlatform;    // QT_QPA_PLATFORM
    QByteArray waylandDisplay; // WAYLAND_DISPLAY
    QByteArray display;        // DISPLAY
    QByteArray sessionType;    // XDG_SESSION_TYPE
};

// The Qt platform plugin to ask for, or empty to leave the choice to Qt. The window's placement, its
// minimise-to-tray and the tray's restore need the X11 window model, which a Wayland session offers
// through XWayland: there "xcb" is chosen whenever an X display is there, unless the user named a
// platform (QT_QPA_PLATFORM or -platform among `arguments`, the whole command line without the
// program name).
QByteArray chooseQtPlatform(const SessionDisplay &session, const QStringList &arguments);

// The session as this process's environment describes it.
SessionDisplay sessionDisplayFromEnvironment();

} // namespace tombolix
