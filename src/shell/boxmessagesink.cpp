#include "boxmessagesink.h"

#include <QMessageBox>

namespace tombolix {

void BoxMessageSink::showMessage(const QString &text, const QString &title) {
    // A hidden owner would keep the box off the screen on some window managers; then it stands alone.
    QWidget *owner = parent_ && parent_->isVisible() ? parent_.data() : nullptr;
    QMessageBox box(QMessageBox::NoIcon, title, text, QMessageBox::Ok, owner);
    box.setTextFormat(Qt::PlainText);
    box.setWindowModality(Qt::ApplicationModal);
    box.exec();
}

} // namespace tombolix
