/*
 * Picks the Qt platform from a snapshot of the environment and the arguments; the caller must
 * export a non-empty answer before constructing QApplication.
 */
#include "shell/displaychoice.h"

#include <QtGlobal>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace tombolix {

QByteArray chooseQtPlatform(const SessionDisplay &session, const QStringList &arguments) {
    // Qt takes "-platform NAME" and "--platform NAME" before the program sees its arguments.
    const bool named = std::any_of(arguments.begin(), arguments.end(), [](const QString &word) {
        return word == u"-platform" || word == u"--platform";
    });
    if (named || !session.qpaPlatform.isEmpty())
        return {};
    // WAYLAND_DISPLAY=wayland-0 with DISPLAY=:0 gives "xcb"; with DISPLAY empty, xcb would have no
    // server to reach.
    const bool wayland = !session.waylandDisplay.isEmpty() || session.sessionType == "wayland";
    if (wayland && !session.display.isEmpty())
        return "xcb";
    return {};
}

SessionDisplay sessionDisplayFromEnvironment() {
    // Values follow the field order of SessionDisplay; all are QByteArray, so a swap would still
    // compile.
    return {qgetenv("QT_QPA_PLATFORM"), qgetenv("WAYLAND_DISPLAY"), qgetenv("DISPLAY"),
            qgetenv("XDG_SESSION_TYPE")};
}

} // namespace tombolix
