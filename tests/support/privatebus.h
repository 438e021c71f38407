#pragma once

#include <QDBusConnection>
#include <QProcess>
#include <QString>
#include <QStringList>

namespace tombolix::testing {

// A session bus of the test's own (dbus-daemon), so tests never touch the desktop's bus.
class PrivateBus {
public:
    PrivateBus();
    ~PrivateBus();
    bool isUp() const { return !address_.isEmpty(); }
    QString address() const { return address_; }
    // A new named connection to the bus; each name is a separate client.
    QDBusConnection connect(const QString &name);

private:
    QProcess daemon_;
    QString address_;
    QStringList names_;
};

} // namespace tombolix::testing
