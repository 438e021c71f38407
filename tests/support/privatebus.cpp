/*
 * Starts a dbus-daemon for the tests, takes its address from the line it prints, and opens named
 * connections that the destructor closes before killing the daemon.
 */
#include "privatebus.h"

using namespace Qt::StringLiterals;

namespace tombolix::testing {

PrivateBus::PrivateBus()
{
    daemon_.start(u"dbus-daemon"_s, {u"--session"_s, u"--nofork"_s, u"--nopidfile"_s, u"--print-address=1"_s});
    if (!daemon_.waitForStarted(5000))
        return;
    // If nothing arrives within the wait, the address stays empty and isUp() is false.
    while (!daemon_.canReadLine() && daemon_.waitForReadyRead(5000)) {
    }
    address_ = QString::fromLocal8Bit(daemon_.readLine()).trimmed();
}

PrivateBus::~PrivateBus()
{
    for (const QString &name : std::as_const(names_))
        QDBusConnection::disconnectFromBus(name);
    daemon_.kill();
    daemon_.waitForFinished(5000);
}

QDBusConnection PrivateBus::connect(const QString &name)
{
    names_.append(name);
    return QDBusConnection::connectToBus(address_, name);
}

} // namespace tombolix::testing
