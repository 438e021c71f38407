#pragma once

// Recorders standing in for the window's parts: players, message boxes, settings, selection and tray.
// Several of them write into one shared log, so a test can check the order of things across parts.

#include "fakeplayer.h"
#include "shell/mainform.h"
#include "shell/selectiongateway.h"
#include "shell/settingsgateway.h"
#include "shell/trayicon.h"

#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QStringList>

#include <algorithm>
#include <memory>

#include <gtest/gtest.h>

namespace tombolix::test {

using namespace Qt::StringLiterals;

using Log = QStringList;

using testing::FakePlayer;
using testing::Message;
using testing::RecordingMessages;

class RecordingSettings final : public SettingsGateway {
public:
    explicit RecordingSettings(Log *log) : log_(log) {}
    void StampVersion() override { log_->append(u"settings.StampVersion"_s); }
    void LoadSettings(Options &options, QString &PrevFilePath) override {
        log_->append(u"settings.LoadSettings"_s);
        if (stored)
            options = *stored;
        if (!storedPath.isNull())
            PrevFilePath = storedPath;
    }
    bool StoreSettings(const Options &options, const QString &PrevFilePath) override {
        log_->append(u"settings.StoreSettings"_s);
        if (storeFails())
            return false;
        savedOptions = options;
        savedPath = PrevFilePath;
        return true;
    }
    bool StoreSaveSettingsFlag(const Options &options) override {
        log_->append(u"settings.StoreSaveSettingsFlag"_s);
        if (storeFails())
            return false;
        savedOptions = options;
        return true;
    }

    std::optional<Options> stored;
    QString storedPath;
    std::optional<Options> savedOptions;
    QString savedPath;
    int failingStores = 0; // this many Store calls fail (the store unwritable) before they succeed

private:
    bool storeFails() { return failingStores > 0 && failingStores-- > 0; }

    Log *log_;
};

class RecordingSelection final : public SelectionGateway {
public:
    explicit RecordingSelection(Log *log) : log_(log) {}
    QString &PrevFilePath() override { return path; }
    void showSelectFiles(Engine &, MessageSink &, QWidget *parent) override {
        log_->append(u"selection.show"_s);
        shownOver = parent;
    }
    void loadStartupList(Engine &, MessageSink &, const QString &fileName) override {
        log_->append(u"selection.loadStartupList "_s + fileName);
    }
    void dropSelection(Engine &, MessageSink &, const QList<QUrl> &urls) override {
        QStringList paths;
        for (const QUrl &url : urls)
            paths.append(url.toLocalFile());
        log_->append(u"selection.drop "_s + paths.join(u' '));
    }
    void closeAll() override { log_->append(u"selection.closeAll"_s); }

    QString path;
    QWidget *shownOver = nullptr;

private:
    Log *log_;
};

class FakeTray final : public TrayIcon {
    Q_OBJECT
public:
    explicit FakeTray(Log *log) : log_(log) {}
    bool isSupported() const override { return supported; }
    void setMenu(QMenu *m) override { menu = m; }
    void add(const QString &t) override {
        log_->append(u"tray.add"_s);
        shown = true;
        tip = t;
    }
    void update(const QString &t) override { tip = t; }
    void remove() override {
        log_->append(u"tray.remove"_s);
        shown = false;
    }
    // The panel goes away.
    void vanish() {
        supported = false;
        Q_EMIT unavailable();
    }
    void askForTheWindow() { Q_EMIT restoreRequested(); }

    bool supported = true;
    bool shown = false;
    QString tip;
    QMenu *menu = nullptr;

private:
    Log *log_;
};

// A main window over recorders, with the recorders still reachable.
struct Rig {
    Log log;
    // Their notifications go through the event loop, as the real players' do.
    FakePlayer *midi = nullptr;
    FakePlayer *wav = nullptr;
    RecordingSettings *settings = nullptr;
    RecordingSelection *selection = nullptr;
    FakeTray *tray = nullptr;
    RecordingMessages messages;
    // Always draws 0: orders stay natural, Either picks WAV.
    testing::ScriptedRandom random;
    int ended = 0;
    int midiAheadCalls = 0;
    std::unique_ptr<MainForm> form;
    // When set before build(), the window gets these settings in place of the recorder.
    std::unique_ptr<SettingsGateway> realSettings;
    // Likewise for the selection.
    std::unique_ptr<SelectionGateway> realSelection;
    // When set before build(), song notifications go over this bus; otherwise the window sends none.
    std::optional<QDBusConnection> notificationBus;
    // The SoundFont parts, when set before build().
    decltype(MainForm::Parts::startWithSoundFont) startWithSoundFont;
    decltype(MainForm::Parts::useSoundFont) useSoundFont;
    decltype(MainForm::Parts::askSoundFontFile) askSoundFontFile;
    QString runSoundFont;
    // When set before build(), the window shows its own message boxes in place of the recorder's.
    bool realMessageBoxes = false;
    // The list file the window keeps the selection in, when set before build().
    QString rememberedSelection;

    // `prepare` sees the recorders before the start-up sequence runs.
    template <typename Prepare> void build(const QString &commandLine, Prepare prepare) {
        MainForm::Parts parts;
        auto m = std::make_unique<FakePlayer>(u"MIDI."_s, log);
        auto w = std::make_unique<FakePlayer>(u"WAV."_s, log);
        auto s = std::make_unique<RecordingSettings>(&log);
        auto sel = std::make_unique<RecordingSelection>(&log);
        auto t = std::make_unique<FakeTray>(&log);
        midi = m.get();
        wav = w.get();
        settings = s.get();
        selection = sel.get();
        tray = t.get();
        prepare(*this);
        parts.MIDIControl = std::move(m);
        parts.WAVControl = std::move(w);
        if (realSettings) {
            parts.settings = std::move(realSettings);
            settings = nullptr;
        } else {
            parts.settings = std::move(s);
        }
        if (realSelection) {
            parts.selection = std::move(realSelection);
            selection = nullptr;
        } else {
            parts.selection = std::move(sel);
        }
        parts.tray = std::move(t);
        parts.messages = realMessageBoxes ? nullptr : &messages;
        parts.random = &random;
        parts.commandLine = commandLine;
        parts.endProgram = [this] {
            log.append(u"end"_s);
            ++ended;
        };
        parts.midiAhead = [this] { ++midiAheadCalls; };
        parts.notificationBus = notificationBus;
        parts.startWithSoundFont = startWithSoundFont;
        parts.useSoundFont = useSoundFont;
        parts.askSoundFontFile = askSoundFontFile;
        parts.runSoundFont = runSoundFont;
        parts.rememberedSelection = rememberedSelection;
        form = std::make_unique<MainForm>(std::move(parts));
    }
    void build() {
        build(QString(), [](Rig &) {});
    }
};

// The window's menu item called `name`; a missing one fails the test.
inline QAction *item(MainForm &form, const QString &name) {
    auto *action = form.findChild<QAction *>(name);
    EXPECT_NE(action, nullptr) << name.toStdString();
    return action;
}

// Watches the program's message boxes as they open, whoever opens them: how many opened, the most open at
// once, and what each said.
class BoxWatch final : public QObject {
public:
    BoxWatch() { qApp->installEventFilter(this); }
    ~BoxWatch() override { qApp->removeEventFilter(this); }

    // The message box now open (the first, if ever several are), or null.
    static QMessageBox *open() {
        const QList<QMessageBox *> boxes = openBoxes();
        return boxes.isEmpty() ? nullptr : boxes.first();
    }
    static QList<QMessageBox *> openBoxes() {
        QList<QMessageBox *> boxes;
        for (QWidget *widget : QApplication::topLevelWidgets()) {
            if (auto *box = qobject_cast<QMessageBox *>(widget); box && box->isVisible())
                boxes.append(box);
        }
        return boxes;
    }
    // Presses OK on the open box; false when none is open.
    static bool dismiss() {
        QMessageBox *box = open();
        if (!box)
            return false;
        box->button(QMessageBox::Ok)->click();
        return true;
    }

    int opened = 0;
    qsizetype mostOpen = 0;
    QStringList texts;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override {
        if (event->type() == QEvent::Show) {
            if (auto *box = qobject_cast<QMessageBox *>(watched); box && box->isWindow()) {
                ++opened;
                texts.append(box->text());
                mostOpen = std::max(mostOpen, openBoxes().size());
            }
        }
        return false;
    }
};

// Lets queued notifications arrive.
inline void drainEvents() {
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
}

} // namespace tombolix::test
