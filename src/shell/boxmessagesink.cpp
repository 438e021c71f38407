#include "shell/boxmessagesink.h"

#include <QCoreApplication>
#include <QMessageBox>

#include <deque>
#include <utility>
#include <vector>

namespace tombolix {

namespace {

struct WaitingMessage {
    QString text;
    QString title;
    QPointer<QWidget> parent;
};

// What every sink shares: the one box that may be open, the messages behind it, and who waits for both.
struct OpenBoxes {
    QPointer<QMessageBox> open;
    QString openText;
    QString openTitle;
    std::deque<WaitingMessage> waiting;
    bool nextPosted = false;
    std::vector<std::pair<QPointer<QObject>, std::function<void()>>> idle;
};

OpenBoxes &openBoxes() {
    static OpenBoxes boxes;
    return boxes;
}

void tellIdle() {
    OpenBoxes &boxes = openBoxes();
    for (auto &[context, then] : std::exchange(boxes.idle, {})) {
        if (context)
            QMetaObject::invokeMethod(context.data(), std::move(then), Qt::QueuedConnection);
    }
}

void runBox(const QString &text, const QString &title, QWidget *parent);

// The next waiting message opens its box from the event loop, not inside the call that closed the last
// one: that call may itself stand in a box's loop.
void postNext() {
    OpenBoxes &boxes = openBoxes();
    if (boxes.nextPosted || !QCoreApplication::instance())
        return;
    boxes.nextPosted = true;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [] {
            OpenBoxes &boxes = openBoxes();
            boxes.nextPosted = false;
            if (boxes.open)
                return; // shown when that one closes
            if (boxes.waiting.empty()) {
                tellIdle();
                return;
            }
            WaitingMessage next = std::move(boxes.waiting.front());
            boxes.waiting.pop_front();
            runBox(next.text, next.title, next.parent);
        },
        Qt::QueuedConnection);
}

void runBox(const QString &text, const QString &title, QWidget *parent) {
    OpenBoxes &boxes = openBoxes();
    // A hidden owner would keep the box off the screen on some window managers; then it stands alone.
    QWidget *owner = parent && parent->isVisible() ? parent : nullptr;
    // On the heap: an owner that goes while the box is open takes the box with it.
    auto *box = new QMessageBox(QMessageBox::NoIcon, title, text, QMessageBox::Ok, owner);
    box->setTextFormat(Qt::PlainText);
    box->setWindowModality(Qt::ApplicationModal);
    boxes.open = box;
    boxes.openText = text;
    boxes.openTitle = title;
    box->exec();
    delete boxes.open.data();
    boxes.open = nullptr;
    postNext();
}

} // namespace

void BoxMessageSink::showMessage(const QString &text, const QString &title) {
    OpenBoxes &boxes = openBoxes();
    if (!boxes.open && boxes.waiting.empty() && !boxes.nextPosted) {
        runBox(text, title, parent_);
        return;
    }
    if (boxes.open && boxes.openText == text && boxes.openTitle == title)
        return;
    for (const WaitingMessage &message : boxes.waiting) {
        if (message.text == text && message.title == title)
            return;
    }
    if (boxes.waiting.size() >= static_cast<std::size_t>(kMaxWaiting))
        boxes.waiting.pop_front();
    boxes.waiting.push_back({text, title, parent_});
    if (!boxes.open)
        postNext();
}

bool BoxMessageSink::busy() {
    const OpenBoxes &boxes = openBoxes();
    return boxes.open || !boxes.waiting.empty();
}

void BoxMessageSink::whenIdle(QObject *context, std::function<void()> then) {
    OpenBoxes &boxes = openBoxes();
    boxes.idle.emplace_back(context, std::move(then));
    if (!busy())
        postNext(); // tells at once, from the event loop
}

void BoxMessageSink::closeAll() {
    OpenBoxes &boxes = openBoxes();
    boxes.waiting.clear();
    if (boxes.open)
        boxes.open->done(QMessageBox::Ok);
}

} // namespace tombolix
