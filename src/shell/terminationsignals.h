#pragma once

#include <QObject>

class QSocketNotifier;

namespace tombolix {

// Turns SIGTERM, SIGHUP and SIGINT (a session ending, a closed terminal, Ctrl+C) into a signal on the
// event loop, so the program ends through its exit sequence and keeps its settings. One instance at a
// time; the previous dispositions come back when it is destroyed.
//
// Threading: construct and destroy on the UI thread; `received` is emitted there from the event loop.
class TerminationSignals : public QObject {
    Q_OBJECT
public:
    explicit TerminationSignals(QObject *parent = nullptr);
    ~TerminationSignals() override;

Q_SIGNALS:
    void received(int signalNumber);

private:
    void drain();

    QSocketNotifier *notifier_ = nullptr;
};

} // namespace tombolix
