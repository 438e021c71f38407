#include "shell/sessioninstance.h"

#include "shell/commandline.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDir>
#include <QMetaObject>

#include <cstdio>

using namespace Qt::StringLiterals;

namespace tombolix {

namespace {
// A running program answers at once (the load itself waits for the event loop); one that does not
// answer within this is hung, and the new launch runs on its own rather than vanish.
constexpr int kHandOverTimeoutMs = 10000;
} // namespace

SessionInstance::SessionInstance(QObject *parent) : QObject(parent) {}

SessionInstance::~SessionInstance()
{
    release();
}

SessionInstance::Claim SessionInstance::claim(QDBusConnection bus, const QStringList &arguments, bool handOver)
{
    if (!bus.isConnected() || !bus.interface())
        return Claim::Alone;
    bus_ = bus;
    // The object is there before the name, so no call can find the name without it.
    if (!bus_.registerObject(kObjectPath, this, QDBusConnection::ExportScriptableSlots))
        return Claim::Alone;
    // Not queued: a launch that finds the name taken must hand over now, not wait in line to own it.
    const QDBusReply<QDBusConnectionInterface::RegisterServiceReply> registered = bus_.interface()->registerService(
        kServiceName, QDBusConnectionInterface::DontQueueService, QDBusConnectionInterface::DontAllowReplacement);
    if (registered.isValid() && registered.value() == QDBusConnectionInterface::ServiceRegistered) {
        owner_ = true;
        return Claim::Owner;
    }
    bus_.unregisterObject(kObjectPath);
    if (!handOver || !registered.isValid())
        return Claim::Alone;

    QDBusMessage call = QDBusMessage::createMethodCall(kServiceName, kObjectPath, kServiceName, u"HandOver"_s);
    call << QDir::currentPath() << arguments;
    const QDBusMessage reply = bus_.call(call, QDBus::BlockWithGui, kHandOverTimeoutMs);
    if (reply.type() == QDBusMessage::ReplyMessage)
        return Claim::HandedOver;
    std::fprintf(stderr, "tombolix: the Tombolix already running did not answer (%s); starting another\n",
                 qUtf8Printable(reply.errorMessage()));
    return Claim::Alone;
}

void SessionInstance::setHandler(Handler handler)
{
    handler_ = std::move(handler);
    if (!waiting_.isEmpty())
        QMetaObject::invokeMethod(this, &SessionInstance::deliver, Qt::QueuedConnection);
}

void SessionInstance::release()
{
    if (!owner_)
        return;
    owner_ = false;
    bus_.unregisterObject(kObjectPath);
    bus_.unregisterService(kServiceName);
}

void SessionInstance::HandOver(const QString &workingFolder, const QStringList &arguments)
{
    const CommandLine line = parseCommandLine(arguments);
    // The later launch's options were its own to answer; here only the list file counts, named as the
    // later launch's folder saw it, and whether to play.
    const bool run = line.action == CommandLine::Action::Run;
    QString listFile = run ? line.listFile : QString();
    if (!listFile.isEmpty() && QDir::isRelativePath(listFile))
        listFile = QDir(workingFolder).absoluteFilePath(listFile);
    waiting_.append({listFile, run && line.play});
    // Answered first, loaded after: the later launch ends at once, whatever the load has to say.
    QMetaObject::invokeMethod(this, &SessionInstance::deliver, Qt::QueuedConnection);
}

void SessionInstance::deliver()
{
    if (!handler_ || waiting_.isEmpty())
        return;
    // One a turn: the handler may stand in a message box's event loop for as long as the user leaves it
    // open, and the lists handed over behind it reach the window meanwhile, one by one, not all at its end.
    const Launch launch = waiting_.takeFirst();
    if (!waiting_.isEmpty())
        QMetaObject::invokeMethod(this, &SessionInstance::deliver, Qt::QueuedConnection);
    handler_(launch);
}

} // namespace tombolix
