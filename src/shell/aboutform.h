#pragma once

#include <QDialog>
#include <QLabel>

#include <memory>

class QPushButton;

namespace tombolix {

class MessageSink;

// A picture that reports a left click (press and release on it), as a button would.
class ClickableImage : public QLabel {
    Q_OBJECT
public:
    using QLabel::QLabel;

Q_SIGNALS:
    void clicked();

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    bool pressed_ = false;
};

// The About box: product name and version, a credit line, OK. Opened without being modal.
class AboutForm : public QDialog {
    Q_OBJECT
public:
    // `messages` shows the box behind the picture; null: the About box's own message boxes.
    explicit AboutForm(MessageSink *messages, QWidget *parent = nullptr);
    ~AboutForm() override;

private:
    std::unique_ptr<MessageSink> ownMessages_;
    MessageSink *messages_ = nullptr;
};

} // namespace tombolix
