// The main window over the real settings file: what one run chooses, the next run starts with.

#include "shellfakes.h"

#include "shell/storedsettings.h"

#include <QAction>
#include <QFile>
#include <QPushButton>
#include <QTemporaryDir>

#include <array>
#include <iterator>

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;

namespace tombolix::test {
namespace {

// The seeded check marks by their stored names, so that a difference names the mark.
struct StoredMark {
    const char *name;
    bool Options::*mark;
};
constexpr StoredMark kStoredMarks[] = {
    {"Repeat Play", &Options::RepeatPlay},
    {"Random Play", &Options::RandomPlay},
    {"Reshuffle", &Options::Reshuffle},
    {"Save Settings", &Options::SaveSettings},
    {"MIDI Device", &Options::MIDIDeviceSelect},
    {"WAV Device", &Options::WAVDeviceSelect},
    {"Either Device", &Options::EitherDeviceSelect},
    {"Both Device", &Options::BothDevicesSelect},
};
// One run's marks, in the order of kStoredMarks.
using Marks = std::array<bool, std::size(kStoredMarks)>;

void expectMarks(const Options &options, const Marks &expected) {
    for (std::size_t i = 0; i < std::size(kStoredMarks); ++i)
        EXPECT_EQ(options.*kStoredMarks[i].mark, expected[i]) << kStoredMarks[i].name;
}

// A first run's marks: the store's defaults, Random Reshuffle on among them.
constexpr Marks kFirstRunMarks = {true, true, true, true, true, false, false, false};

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
    // Random Play and Random Reshuffle turned off from the defaults, and Both in place of MIDI.
    constexpr Marks kChosen = {true, false, false, true, false, false, false, true};
    expectMarks(chosen, kChosen);

    // Second run: it starts with those, then unchecks Save Settings and changes more before exiting.
    run([&](Rig &rig) {
        EXPECT_EQ(rig.form->engine().options(), chosen);
        expectMarks(rig.form->engine().options(), kChosen);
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
        expectMarks(rig.form->engine().options(), {true, false, false, false, false, false, false, true});
        EXPECT_EQ(rig.selection->path, u"/music/Deep Folder/Sub"_s);
        EXPECT_FALSE(rig.form->findChild<QAction *>(u"SaveSettings"_s)->isChecked());
        EXPECT_TRUE(rig.form->findChild<QAction *>(u"BothDevicesSelect"_s)->isChecked());
        EXPECT_FALSE(rig.form->findChild<QPushButton *>(u"CommandReshuffle"_s)->isVisibleTo(rig.form.get()));
    });
}

TEST_F(StoredSettingsRuns, FirstRunStartsOnTheDefaultsAndStampsLater) {
    ASSERT_TRUE(dir_.isValid());
    run([&](Rig &rig) {
        expectMarks(rig.form->engine().options(), kFirstRunMarks);
        // The settings added beside the seeded ones start on their own defaults, which are the
        // struct's; of the seeded marks only Random Reshuffle differs from it.
        Options defaults;
        defaults.Reshuffle = true;
        EXPECT_EQ(rig.form->engine().options(), defaults);
    });
    EXPECT_FALSE(fileText().contains(u"\"Version\""_s)); // no key before the very first start-up
    run([](Rig &) {});
    EXPECT_TRUE(fileText().contains(u"\"Version\"=\"1.6\""_s)) << fileText().toStdString();
}

} // namespace
} // namespace tombolix::test
