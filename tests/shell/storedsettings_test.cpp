// The main window over the real settings file: what one run chooses, the next run starts with.

#include "shellfakes.h"

#include "shell/storedsettings.h"

#include <QAction>
#include <QFile>
#include <QPushButton>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;

namespace tombolix::test {
namespace {

class StoredSettingsRuns : public ::testing::Test {
protected:
    // One run of the program: start-up, what the user does, then "Exit".
    template <typename Use> void run(Use use) {
        Rig rig;
        rig.realSettings = std::make_unique<StoredSettings>(path_);
        rig.build(QString(), [](Rig &) {});
        use(rig);
        trigger(rig, u"Exit"_s);
        ASSERT_EQ(rig.ended, 1);
    }
    static void trigger(Rig &rig, const QString &name) {
        auto *action = rig.form->findChild<QAction *>(name);
        ASSERT_NE(action, nullptr) << name.toStdString();
        action->trigger();
    }
    QString fileText() const {
        QFile file(path_);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    QTemporaryDir dir_;
    QString path_ = dir_.filePath(u"Quillmoor/Tombolix.reg"_s);
};

TEST_F(StoredSettingsRuns, SaveSettingsStoredOffStillReadsTheRest) {
    ASSERT_TRUE(dir_.isValid());
    Options chosen;
    // First run: the user chooses and exits with Save Settings on, so everything is written.
    run([&](Rig &rig) {
        trigger(rig, u"RandomPlay"_s);
        trigger(rig, u"Reshuffle"_s);
        trigger(rig, u"BothDevicesSelect"_s);
        rig.selection->path = u"/music/Deep Folder/Sub"_s;
        chosen = rig.form->engine().options();
    });
    EXPECT_FALSE(chosen.RandomPlay);
    EXPECT_TRUE(chosen.BothDevicesSelect);

    // Second run: it starts with those, then unchecks Save Settings and changes more before exiting.
    run([&](Rig &rig) {
        EXPECT_EQ(rig.form->engine().options(), chosen);
        EXPECT_EQ(rig.selection->path, u"/music/Deep Folder/Sub"_s);
        trigger(rig, u"SaveSettings"_s);
        trigger(rig, u"RepeatPlay"_s);
        trigger(rig, u"MIDIDeviceSelect"_s);
        rig.selection->path = u"/elsewhere"_s;
    });
    EXPECT_TRUE(fileText().contains(u"\"Save Settings\"=\" 0\""_s)) << fileText().toStdString();

    // Third run: Save Settings reads off; everything else is what the first run stored.
    Options expected = chosen;
    expected.SaveSettings = false;
    run([&](Rig &rig) {
        EXPECT_EQ(rig.form->engine().options(), expected);
        EXPECT_EQ(rig.selection->path, u"/music/Deep Folder/Sub"_s);
        EXPECT_FALSE(rig.form->findChild<QAction *>(u"SaveSettings"_s)->isChecked());
        EXPECT_TRUE(rig.form->findChild<QAction *>(u"BothDevicesSelect"_s)->isChecked());
        EXPECT_FALSE(rig.form->findChild<QPushButton *>(u"CommandReshuffle"_s)->isVisibleTo(rig.form.get()));
    });
}

TEST_F(StoredSettingsRuns, FirstRunStartsOnTheDefaultsAndStampsLater) {
    ASSERT_TRUE(dir_.isValid());
    run([&](Rig &rig) {
        Options defaults;
        defaults.Reshuffle = rig.form->engine().options().Reshuffle; // the store's own default
        EXPECT_EQ(rig.form->engine().options(), defaults);
    });
    EXPECT_FALSE(fileText().contains(u"\"Version\""_s)); // no key before the very first start-up
    run([](Rig &) {});
    EXPECT_TRUE(fileText().contains(u"\"Version\"=\"1.6\""_s)) << fileText().toStdString();
}

} // namespace
} // namespace tombolix::test
