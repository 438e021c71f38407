#pragma once

#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QString>

class QWidget;

namespace tombolix {

// Tells the user on screen that songs go on in silence because no sound server and no audio device
// answered, once per run, and that sound is back once one answers. A modeless box: a modal one would
// hold up unattended playback and everything behind it until someone clicks OK.
//
// Threading: UI thread.
class SoundNotice : public QObject {
    Q_OBJECT
public:
    static inline const QString kSilentText =
        QStringLiteral("No sound server or audio device answers. Songs go on in silence until one does.");
    static inline const QString kBackText = QStringLiteral("Sound is back.");

    // `window` owns the box while it is shown; a hidden window (in the tray) leaves it standing alone.
    explicit SoundNotice(QWidget *window, QObject *parent = nullptr);
    ~SoundNotice() override;

    // What the output just said: false when it fell back to silence, true when it reaches a server or
    // device again.
    void setAudible(bool audible);

    // The box, or null before the first notice. For tests.
    QMessageBox *box() const { return box_; }

private:
    void show(const QString &text);

    QPointer<QWidget> window_;
    QPointer<QMessageBox> box_;
    bool silenceTold_ = false;
    bool backTold_ = false;
};

} // namespace tombolix
