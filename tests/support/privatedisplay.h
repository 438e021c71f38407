#pragma once

#include <QProcess>
#include <QString>

namespace tombolix::testing {

// An X server of the test's own (Xvfb, no window manager) on a display number it picks itself, so it takes
// none another server holds. Stopped when this goes, unless killed before.
class PrivateDisplay {
public:
    PrivateDisplay();
    ~PrivateDisplay();
    PrivateDisplay(const PrivateDisplay &) = delete;
    PrivateDisplay &operator=(const PrivateDisplay &) = delete;

    bool isUp() const { return !name_.isEmpty() && server_.state() == QProcess::Running; }
    // The DISPLAY value of its clients (":N").
    const QString &name() const { return name_; }
    // How many windows titled exactly `title` are shown on it (xdotool); -1 when xdotool does not answer.
    int windowsTitled(const QString &title) const;
    // The server dies at once (SIGKILL), as a crashed one does, and every client's connection breaks.
    void kill();

private:
    QProcess server_;
    QString name_;
};

} // namespace tombolix::testing
