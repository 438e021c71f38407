#pragma once

#include <QAbstractNativeEventFilter>
#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>

namespace tombolix {

// A window manager's request to close a window that a modal window blocks (a message box over it) never
// reaches that window: Qt drops it. A window that must end the program whatever is open hears the request
// here instead, on X11 (the WM_DELETE_WINDOW message to its own X window), and `onClose` runs from the
// event loop. A close request that Qt does deliver is left to the window's close event. UI thread only.
class BlockedCloseWatch final : public QAbstractNativeEventFilter {
public:
    // Null on a platform other than X11 (offscreen has no window manager; Wayland is not watched).
    static std::unique_ptr<BlockedCloseWatch> watch(QWidget *window, std::function<void()> onClose);
    ~BlockedCloseWatch() override;

    bool nativeEventFilter(const QByteArray &eventType, void *message, qintptr *result) override;

private:
    BlockedCloseWatch(QWidget *window, std::function<void()> onClose, std::uint32_t protocols,
                      std::uint32_t deleteWindow);

    QPointer<QWidget> window_;
    std::function<void()> onClose_;
    std::uint32_t protocols_;    // the WM_PROTOCOLS atom
    std::uint32_t deleteWindow_; // the WM_DELETE_WINDOW atom
};

} // namespace tombolix
