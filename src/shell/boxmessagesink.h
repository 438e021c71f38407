#pragma once

#include "engine/messagesink.h"

#include <QPointer>
#include <QWidget>

#include <functional>

namespace tombolix {

// The program's message boxes: modal, an OK button only, no icon, the exact title and text. At most one
// is open at a time, whichever sink opened it: a box shown inside another's event loop would nest a loop
// per message, so a flood of them (hand-overs, media keys) would pile up boxes and, in the end, the stack.
// UI thread only.
class BoxMessageSink final : public MessageSink {
public:
    explicit BoxMessageSink(QWidget *parent = nullptr) : parent_(parent) {}
    // With no box of ours open, opens one and runs its event loop until OK (or the close box) dismisses
    // it. With one open, the message waits its turn, once (one that is open or waiting already is not
    // added again), and this returns at once; it is shown, from the event loop, when those before it are
    // dismissed.
    void showMessage(const QString &text, const QString &title) override;

    // Whether a box of ours is open or a message waits for one.
    static bool busy();
    // Runs `then` from the event loop, on `context`'s thread unless `context` has gone, once no box of
    // ours is open and no message waits (the next turn, when none is).
    static void whenIdle(QObject *context, std::function<void()> then);
    // The program ends: the open box is closed (its event loop returns) and waiting messages are dropped.
    static void closeAll();

    // How many messages may wait behind the open box; past that the oldest waiting one is dropped.
    static constexpr int kMaxWaiting = 8;

private:
    // The box stays over this window; it may be hidden (behind the tray icon) or gone.
    QPointer<QWidget> parent_;
};

} // namespace tombolix
