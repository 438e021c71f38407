#pragma once

#include "messagesink.h"

#include <QPointer>
#include <QWidget>

namespace tombolix {

// The program's message boxes: modal, an OK button only, no icon, the exact title and text.
class BoxMessageSink final : public MessageSink {
public:
    explicit BoxMessageSink(QWidget *parent = nullptr) : parent_(parent) {}
    // Runs the box's own event loop until OK (or the close box) dismisses it. UI thread only.
    void showMessage(const QString &text, const QString &title) override;

private:
    // The box stays over this window; it may be hidden (behind the tray icon) or gone.
    QPointer<QWidget> parent_;
};

} // namespace tombolix
