#include "shell/soundnotice.h"

#include <QMessageBox>
#include <QWidget>

using namespace Qt::StringLiterals;

namespace tombolix {

SoundNotice::SoundNotice(QWidget *window, QObject *parent) : QObject(parent), window_(window) {}

SoundNotice::~SoundNotice()
{
    delete box_.data();
}

void SoundNotice::setAudible(bool audible)
{
    if (!audible) {
        // Once per run: a server that comes and goes would otherwise pester the user at every turn.
        if (!silenceTold_) {
            silenceTold_ = true;
            show(kSilentText);
        }
        return;
    }
    // Only a user who was told of the silence needs to hear that it is over, and only once.
    if (silenceTold_ && !backTold_) {
        backTold_ = true;
        show(kBackText);
    }
}

void SoundNotice::show(const QString &text)
{
    if (!box_) {
        QWidget *owner = window_ && window_->isVisible() ? window_.data() : nullptr;
        box_ = new QMessageBox(QMessageBox::Information, u"Tombolix"_s, QString(), QMessageBox::Ok, owner);
        box_->setTextFormat(Qt::PlainText);
        box_->setWindowModality(Qt::NonModal);
    }
    box_->setText(text);
    box_->show(); // never exec(): the event loop, and with it the songs, go on
}

} // namespace tombolix
