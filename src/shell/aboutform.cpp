/*
 * Builds the About box in its constructor: fixed window, picture, labels and OK button, all
 * children of the dialog and freed with it. ClickableImage turns a press and a release into one
 * clicked signal, which the dialog answers by sending a message to messages_. That sink is either
 * the caller's, which must then outlive the dialog, or one the dialog makes and owns.
 */
#include "shell/aboutform.h"

#include "selection/twips.h"
#include "shell/boxmessagesink.h"
#include "shell/programicon.h"

#include <QMouseEvent>
#include <QPushButton>

using namespace Qt::StringLiterals;

namespace tombolix {

namespace {

constexpr QSize kAboutInside = twipSize(4410, 3450);
constexpr QPoint kAboutPlace = twipPoint(3885, 1485);

// Fontconfig maps Times New Roman to the metric-compatible Liberation Serif where it is not installed.
QLabel *makeLabel(QWidget *parent, const QString &name, const QString &text, QPoint twips, qreal points) {
    auto *label = new QLabel(text, parent);
    label->setObjectName(name);
    QFont font(u"Times New Roman"_s);
    font.setPointSizeF(points);
    label->setFont(font);
    // Only the top left corner is given, so adjustSize must come after the font is set to fit the
    // label to its text.
    label->move(twips);
    label->adjustSize();
    return label;
}

} // namespace

void ClickableImage::mousePressEvent(QMouseEvent *event) {
    // A press of another button disarms it: left down, right down, left up gives no click.
    pressed_ = event->button() == Qt::LeftButton;
    QLabel::mousePressEvent(event);
}

void ClickableImage::mouseReleaseEvent(QMouseEvent *event) {
    // The widget that took the press also gets the release when the pointer has left it, hence the
    // rect() test.
    const bool click =
        pressed_ && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint());
    // Cleared before clicked() goes out, because a slot may open a message box and run an event
    // loop inside the emit.
    pressed_ = false;
    QLabel::mouseReleaseEvent(event);
    if (click)
        Q_EMIT clicked();
}

AboutForm::AboutForm(MessageSink *messages, QWidget *parent) : QDialog(parent), messages_(messages) {
    if (!messages_) {
        ownMessages_ = std::make_unique<BoxMessageSink>(this);
        messages_ = ownMessages_.get();
    }
    setObjectName(u"AboutForm"_s);
    setWindowTitle(u"About Tombolix"_s);
    setWindowIcon(programIcon());
    // Fixed single border, the close box, no minimise or maximise button. As a dialog owned by the main
    // window it stays out of the task bar.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint);
    setFixedSize(kAboutInside);
    move(kAboutPlace);

    auto *image = new ClickableImage(this);
    image->setObjectName(u"Image1"_s);
    image->setGeometry(twipRect(240, 300, 480, 480));
    image->setPixmap(programIcon().pixmap(image->size()));
    connect(image, &ClickableImage::clicked, this,
            [this] { messages_->showMessage(QString(), u"fnord!"_s); });

    makeLabel(this, u"Label1"_s, u"Tombolix"_s, twipPoint(960, 240), 27.75);
    makeLabel(this, u"VersionLabel"_s, u"Version 1.6"_s, twipPoint(2880, 840), 11.25);
    makeLabel(this, u"Label2"_s, u"Random media player for"_s, twipPoint(1080, 1440), 12);
    makeLabel(this, u"Label3"_s, u"Windows '95 and Windows NT"_s, twipPoint(780, 1800), 12);
    makeLabel(this, u"Label4"_s, u"Brought to Linux with Qt, 2026"_s, twipPoint(1080, 2400), 12);

    auto *ok = new QPushButton(u"OK"_s, this);
    ok->setObjectName(u"OKButton"_s);
    // Ends at 2880 + 495 = 3375 twips, 75 above the bottom edge at 3450.
    ok->setGeometry(twipRect(1620, 2880, 1155, 495));
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &QWidget::close);
}

// Defined here, where MessageSink is a complete type; the header only declares it, and unique_ptr
// needs the full type to delete it.
AboutForm::~AboutForm() = default;

} // namespace tombolix
