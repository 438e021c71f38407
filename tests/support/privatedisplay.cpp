/*
 * Starts an Xvfb server, learns its display number from its standard output and asks xdotool about
 * the windows on it. The name stays empty when the start fails, and isUp() reads that as down.
 */
#include "privatedisplay.h"

#include <QDeadlineTimer>
#include <QRegularExpression>

#include <algorithm>

#include <cstdio>

using namespace Qt::StringLiterals;

namespace tombolix::testing {

PrivateDisplay::PrivateDisplay()
{
    // -displayfd: the server takes the first free display number and writes it to that descriptor once it
    // accepts connections.
    server_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    server_.start(u"Xvfb"_s, {u"-displayfd"_s, u"1"_s, u"-screen"_s, u"0"_s, u"800x600x24"_s, u"-nolisten"_s,
                              u"tcp"_s});
    if (!server_.waitForStarted(10000)) {
        std::fprintf(stderr, "cannot start Xvfb (package xvfb)\n");
        return;
    }
    QByteArray out;
    const QDeadlineTimer deadline(15000);
    // The number may arrive in pieces, and the newline marks it complete. The wait also ends at
    // the deadline or when the server exits.
    while (!out.contains('\n') && !deadline.hasExpired() && server_.state() == QProcess::Running) {
        if (server_.waitForReadyRead(int(deadline.remainingTime())))
            out += server_.readAllStandardOutput();
    }
    bool ok = false;
    // "99\n" becomes 99 and the name ":99"; empty output fails the conversion and leaves the name
    // empty.
    const int number = out.trimmed().toInt(&ok);
    if (ok)
        name_ = u":%1"_s.arg(number);
    else
        std::fprintf(stderr, "Xvfb named no display\n");
}

PrivateDisplay::~PrivateDisplay()
{
    if (server_.state() != QProcess::NotRunning) {
        // Asked to end first, and killed only after five seconds without an exit.
        server_.terminate();
        if (!server_.waitForFinished(5000)) {
            server_.kill();
            server_.waitForFinished(5000);
        }
    }
}

int PrivateDisplay::windowsTitled(const QString &title) const
{
    QProcess search;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(u"DISPLAY"_s, name_);
    search.setProcessEnvironment(env);
    // The name is a regular expression to xdotool: anchored, with the title's own characters escaped.
    search.start(u"xdotool"_s, {u"search"_s, u"--onlyvisible"_s, u"--name"_s,
                                u"^%1$"_s.arg(QRegularExpression::escape(title))});
    if (!search.waitForFinished(10000))
        return -1;
    const QList<QByteArray> lines = search.readAllStandardOutput().split('\n');
    // Splitting leaves an empty piece after the last newline: "12\n34\n" gives three pieces and
    // counts two windows.
    return int(std::count_if(lines.begin(), lines.end(), [](const QByteArray &line) { return !line.isEmpty(); }));
}

void PrivateDisplay::kill()
{
    server_.kill();
    // Waits for the exit, so that isUp() is already false when the caller goes on.
    server_.waitForFinished(5000);
}

} // namespace tombolix::testing
