#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>

namespace tombolix {

// One program per desktop session. The first launch owns a well-known name on the session bus; a later
// launch finds it taken, hands its command line to the owner and ends. Without a session bus each launch
// runs as its own program.
//
// Threading: UI thread. The owner's handler runs from the event loop after the bus call was answered, so
// a message box it shows cannot keep the later launch waiting.
class SessionInstance : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.quillmoor.Tombolix")
public:
    static inline const QString kServiceName = QStringLiteral("com.quillmoor.Tombolix");
    static inline const QString kObjectPath = QStringLiteral("/com/quillmoor/Tombolix");

    enum class Claim {
        Owner,      // this program is the session's: later launches hand over to it
        HandedOver, // another program had it and took this command line: end this one
        Alone,      // no bus, or the owner did not answer, or a second program was asked for: run alone
    };

    // What a later launch hands over once the window exists: its list file (absolute, or empty) and
    // whether it asked to play ("--play").
    struct Launch {
        QString listFile;
        bool play = false;
    };
    using Handler = std::function<void(const Launch &launch)>;

    explicit SessionInstance(QObject *parent = nullptr);
    ~SessionInstance() override;

    // Takes the session's name on `bus`, or hands `arguments` (the command line after the program name,
    // Qt's own options taken out) to the program that has it. With `handOver` false the command line is
    // never handed over: the name is taken only if free, and otherwise this program runs alone.
    Claim claim(QDBusConnection bus, const QStringList &arguments, bool handOver = true);

    // Who takes what later launches hand over. Calls that arrive before this is set wait for it.
    void setHandler(Handler handler);

    // The name is given up when this object goes, or here, at the exit sequence.
    void release();

public Q_SLOTS:
    // Over the bus: a later launch's working folder and command line.
    Q_SCRIPTABLE void HandOver(const QString &workingFolder, const QStringList &arguments);

private:
    void deliver();

    QDBusConnection bus_{QString()};
    bool owner_ = false;
    Handler handler_;
    QList<Launch> waiting_; // launches handed over before a handler was set
};

} // namespace tombolix
