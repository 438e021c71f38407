// Every sound file the decoder reads can be chosen: the dialog's entries and their patterns as the
// library in use reports its formats, and what a drop takes in each device mode and dialog entry.

#include "selection/dropping.h"
#include "selection/entrylistmodel.h"
#include "selection/soundformats.h"
#include "selectiontestsupport.h"

#include <QComboBox>
#include <QPointer>

#include <optional>

#include <gtest/gtest.h>

#include <sndfile.h>

using namespace Qt::StringLiterals;
using namespace tombolix;
using namespace tombolix::test;

namespace {

// Positions in the dialog's device combo, behind the three seeded entries 0 to 2. They must follow
// the order FileSelectionForm gives its filters.
constexpr int kSoundEntry = 3;
constexpr int kMidiAndSoundEntry = 4;

// What the decoder reads, by extension, as a user names files: the library's own and the aliases.
QStringList extensionsOfEveryFormat()
{
    QStringList extensions;
    for (const SoundFormat &format : librarySoundFormats()) {
        // Raw is passed over because soundFileExtensions() leaves it out as well, so no entry
        // offers it.
        if (format.format != SF_FORMAT_RAW)
            extensions.append(format.extension);
    }
    return extensions;
}

// Wraps the one name in a list and takes an empty result as no match. `patterns` is a
// semicolon-separated list such as "*.MID;*.WAV".
bool matches(const QString &name, const QString &patterns)
{
    return !matchingNames({name}, patterns).isEmpty();
}

} // namespace

// The formats are handed in rather than asked of the library, so the expected lists hold whatever
// the installed libsndfile supports.
TEST(SoundFormats, ExtensionsComeFromTheFormatsWithTheNamesFilesGoBy)
{
    // In the second case AIFF is reported first, yet WAV leads; WAVEX brings "wav" again and adds
    // nothing, raw is dropped, and AIFF is followed by AIF and AIFC. A format's usual names come
    // before the reported one where they differ, so "m1a" gives MP3, MP2, M1A. The third value of
    // a format, set in one Ogg case only, is what adds OPUS.
    const struct {
        const char *what;
        QList<SoundFormat> formats;
        QStringList expected;
    } cases[] = {
        {"nothing reported: WAV still", {}, {u"WAV"_s}},
        {"WAV first, each once, raw left out",
         {{SF_FORMAT_AIFF, u"aiff"_s}, {SF_FORMAT_RAW, u"raw"_s}, {SF_FORMAT_WAV, u"wav"_s},
          {SF_FORMAT_WAVEX, u"wav"_s}, {SF_FORMAT_FLAC, u"flac"_s}},
         {u"WAV"_s, u"AIFF"_s, u"AIF"_s, u"AIFC"_s, u"FLAC"_s}},
        {"Ogg without Opus", {{SF_FORMAT_OGG, u"oga"_s}}, {u"WAV"_s, u"OGG"_s, u"OGA"_s}},
        {"Ogg with Opus", {{SF_FORMAT_OGG, u"oga"_s, true}}, {u"WAV"_s, u"OGG"_s, u"OGA"_s, u"OPUS"_s}},
        {"a format the program has never heard of",
         {{0x7f0000, u"NEWFMT"_s}, {SF_FORMAT_MPEG, u"m1a"_s}},
         {u"WAV"_s, u"NEWFMT"_s, u"MP3"_s, u"MP2"_s, u"M1A"_s}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(soundFileExtensions(c.formats), c.expected) << c.what;
}

// Called without arguments, soundFileExtensions() asks the library itself, so this test depends on
// how libsndfile was built: one without FLAC, Ogg or MPEG support fails here.
TEST(SoundFormats, TheLibraryInUseReportsTheCommonFormats)
{
    const QStringList extensions = soundFileExtensions();
    ASSERT_FALSE(extensions.isEmpty());
    EXPECT_EQ(extensions.first(), u"WAV"_s);
    for (const QString &common : {u"AIFF"_s, u"FLAC"_s, u"OGG"_s, u"MP3"_s})
        EXPECT_TRUE(extensions.contains(common)) << common.toStdString();
    EXPECT_FALSE(extensions.contains(u"RAW"_s));
    EXPECT_FALSE(extensions.contains(u"MID"_s));
    // None of them ends in "d", so every sound file goes to the WAV song list.
    for (const QString &extension : extensions)
        EXPECT_FALSE(extension.toLower().endsWith(u'd')) << extension.toStdString();
}

TEST(SoundFormats, TheEntriesAfterTheSeededThreeOfferEverySoundFile)
{
    // Fatal, because the checks below read entries up to index 4.
    ASSERT_EQ(FileSelectionForm::filterCount(), 5);
    // The seeded entries are as they were.
    const QStringList seeded{u"MIDI Sequencer (*.MID)"_s, u"WAV Sounds (*.WAV)"_s,
                             u"Both MIDI and WAV (*.MID; *.WAV)"_s};
    // The patterns are joined by ";" alone, while the texts shown to the user have "; ".
    const QStringList seededPatterns{u"*.MID"_s, u"*.WAV"_s, u"*.MID;*.WAV"_s};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(FileSelectionForm::filterText(i), seeded[i]);
        EXPECT_EQ(FileSelectionForm::filterPatterns(i), seededPatterns[i]);
    }
    // The expected text is built from the library's own list, so it follows whatever formats are
    // installed.
    QStringList wildcards;
    for (const QString &extension : soundFileExtensions())
        wildcards.append(u"*."_s + extension);
    EXPECT_EQ(FileSelectionForm::filterText(kSoundEntry), u"Sound Files ("_s + wildcards.join(u"; "_s) + u')');
    EXPECT_EQ(FileSelectionForm::filterText(kMidiAndSoundEntry),
              u"MIDI and Sound Files (*.MID; "_s + wildcards.join(u"; "_s) + u')');
    // The comparisons above would also pass with an empty or reordered list, since both sides come
    // from it. This fixed start requires WAV first and at least one more extension after it.
    EXPECT_TRUE(FileSelectionForm::filterText(kSoundEntry).startsWith(u"Sound Files (*.WAV; "_s));

    // Every format the library reports, in both cases, by each entry.
    const QString sound = FileSelectionForm::filterPatterns(kSoundEntry);
    const QString both = FileSelectionForm::filterPatterns(kMidiAndSoundEntry);
    for (const QString &extension : extensionsOfEveryFormat()) {
        // The patterns are in capitals, so the lower-case name matches only if case is ignored.
        for (const QString &name : QStringList{u"song."_s + extension.toLower(), u"SONG."_s + extension.toUpper()}) {
            SCOPED_TRACE(name.toStdString());
            EXPECT_TRUE(matches(name, sound));
            EXPECT_TRUE(matches(name, both));
            EXPECT_FALSE(matches(name, FileSelectionForm::filterPatterns(0)));
        }
    }
    for (const QString &name : {u"a.mid"_s, u"A.MID"_s}) {
        EXPECT_FALSE(matches(name, sound));
        EXPECT_TRUE(matches(name, both));
    }
    // The last two show that a pattern covers the whole name: "wav" has no dot before it, and
    // "a.wav.part" has the extension only in the middle.
    for (const QString &name : {u"cover.jpg"_s, u"notes.txt"_s, u"list.tb"_s, u"wav"_s, u"a.wav.part"_s}) {
        EXPECT_FALSE(matches(name, sound)) << name.toStdString();
        EXPECT_FALSE(matches(name, both)) << name.toStdString();
    }
}

// A folder of each kind of song the program plays and a few that are not songs.
class CollectionDrop : public InTemporaryFolder {
protected:
    // The base class comes first because it checks the temporary folder and makes it the working
    // folder before files are put there.
    void SetUp() override
    {
        InTemporaryFolder::SetUp();
        // The files are empty, so whatever takes or refuses them in these tests can go only by
        // their names.
        mixed_ = folder(u"mixed"_s, {u"a.mid"_s, u"b.WAV"_s, u"c.flac"_s, u"d.OGG"_s, u"e.opus"_s, u"f.mp3"_s,
                                      u"g.aiff"_s, u"h.AIF"_s, u"cover.jpg"_s});
        // Adds one sound and one MIDI file a level down. The whole tree then holds 2 MIDI files, 8
        // sound files and one picture.
        folder(u"mixed/inner"_s, {u"i.Flac"_s, u"j.mid"_s});
    }

    QString mixed_;
    // Shared by all rounds of a test, so loops that check it clear it first.
    RecordingMessages messages_;
};

namespace {

// A device mode and what a drop must take in it. `mark` is a pointer to the Options flag that
// stands for the mode, so one table can drive every test.
struct ModeCase {
    const char *mode;
    bool Options::*mark;
    bool sound; // the mode plays sampled sound
    bool midi;  // the mode plays MIDI
};
// Either and Both expect the same here: they set different flags, but both take the two kinds of
// song.
const ModeCase kModes[] = {
    {"MIDI", &Options::MIDIDeviceSelect, false, true},
    {"WAV", &Options::WAVDeviceSelect, true, false},
    {"Either", &Options::EitherDeviceSelect, true, true},
    {"Both", &Options::BothDevicesSelect, true, true},
};

} // namespace

namespace {

// All four flags are cleared before the one is set, so exactly one mode is on whatever the
// defaults of Options are.
Options modeOptions(bool Options::*mark)
{
    Options options;
    options.MIDIDeviceSelect = options.WAVDeviceSelect = options.EitherDeviceSelect = options.BothDevicesSelect =
        false;
    options.*mark = true;
    return options;
}

} // namespace

TEST_F(CollectionDrop, EachFormatDroppedAloneIsASongInTheModesThatPlayIt)
{
    QStringList sounds{u"b.WAV"_s, u"c.flac"_s, u"d.OGG"_s, u"f.mp3"_s, u"g.aiff"_s, u"h.AIF"_s};
    // Opus depends on the library build, so without it the file is left out of the test rather
    // than expected to be refused.
    if (soundFileExtensions().contains(u"OPUS"_s))
        sounds.append(u"e.opus"_s);
    for (const ModeCase &mode : kModes) {
        const QString patterns = songPatternsFor(modeOptions(mode.mark));
        for (const QString &name : sounds + QStringList{u"a.mid"_s, u"cover.jpg"_s}) {
            SCOPED_TRACE(std::string(mode.mode) + " " + name.toStdString());
            messages_.shown.clear();
            // "a.mid" goes by the mode's MIDI column, the picture is never a song, and every other
            // name goes by the sound column. In WAV mode that makes "a.mid" false and "c.flac"
            // true.
            const bool song = name == u"a.mid" ? mode.midi : name != u"cover.jpg" && mode.sound;
            // A new model for each file, so the list afterwards holds this drop alone.
            EntryListModel entries;
            const int added =
                dropEntries(entries, 0, {QUrl::fromLocalFile(mixed_ + u'/' + name)}, patterns, messages_);
            EXPECT_EQ(added, song ? 1 : 0);
            EXPECT_EQ(entries.full(), song ? QStringList{mixed_ + u'/' + name} : QStringList());
            // A single file that is refused brings up exactly one message; one that is taken
            // brings up none.
            EXPECT_EQ(messages_.shown.size(), song ? 0u : 1u);
        }
    }
}

TEST_F(CollectionDrop, AMixedFolderGivesEachModeItsSongsAndOnTheMainWindowSplitsThem)
{
    const bool opus = soundFileExtensions().contains(u"OPUS"_s);
    for (const ModeCase &mode : kModes) {
        SCOPED_TRACE(mode.mode);
        QStringList midi, wav;
        // The lists are compared in order: the folder's own songs come before those of "inner".
        if (mode.midi)
            midi = {mixed_ + u"/a.mid"_s, mixed_ + u"/inner/j.mid"_s};
        if (mode.sound) {
            for (const QString &name : {u"b.WAV"_s, u"c.flac"_s, u"d.OGG"_s, u"e.opus"_s, u"f.mp3"_s,
                                        u"g.aiff"_s, u"h.AIF"_s, u"inner/i.Flac"_s}) {
                if (name != u"e.opus" || opus)
                    wav.append(mixed_ + u'/' + name);
            }
        }
        // A new engine and state for each mode, so no songs carry over from the mode before.
        ListOrderRig rig;
        rig.engine.setOptions(modeOptions(mode.mark));
        SelectionState state;
        messages_.shown.clear();
        dropSelection(rig.engine, state, messages_, {QUrl::fromLocalFile(mixed_)});
        EXPECT_EQ(rig.engine.SelectedMIDIFileList(), midi);
        EXPECT_EQ(rig.engine.SelectedWAVFileList(), wav);
        EXPECT_EQ(state.TotalFileCount, midi.size() + wav.size());
        // A folder with songs in it skips its other files without a word.
        EXPECT_TRUE(messages_.shown.empty());
    }
}

TEST_F(CollectionDrop, TheDialogsEntriesTakeEveryFileTheirDevicePlays)
{
    const bool opus = soundFileExtensions().contains(u"OPUS"_s);
    // Seven sound files in the folder and one in "inner" make 8, less "e.opus" where the library
    // cannot read it.
    const int sounds = 8 - (opus ? 0 : 1);
    // Entry: songs a drop of the mixed folder adds (2 MIDI files, the sound files).
    const std::pair<int, int> cases[] = {{0, 2}, {1, sounds}, {2, 2 + sounds}, {3, sounds}, {4, 2 + sounds}};
    // A drop goes by the device behind the entry, not by the patterns it lists: entry 1 shows only
    // "*.WAV" but takes all 8 sounds. With Opus the counts are 2, 8, 10, 8 and 10.
    for (const auto &[entry, count] : cases) {
        SCOPED_TRACE(entry);
        ListOrderRig rig;
        SelectionState state;
        ScriptedFileDialogs dialogs;
        // The QPointer turns null if the form is destroyed elsewhere, and deleting null does
        // nothing, so the delete at the end of the round cannot free it twice.
        QPointer<FileSelectionForm> form = new FileSelectionForm(rig.engine, state, messages_, dialogs, nullptr,
                                                                 [] { return QList<Volume>(); });
        form->findChild<QComboBox *>(u"DeviceCombo"_s)->setCurrentIndex(entry);
        form->dropFiles({QUrl::fromLocalFile(mixed_)}, QPoint(-1, -1));
        EXPECT_EQ(form->CompleteFileList().size(), count);
        delete form.data();
    }
}

TEST_F(CollectionDrop, TheSoundEntriesListTheFolderAndOkChoosesTheirDevice)
{
    // `names` is what the file list shows, and the two flags are what the engine's options must
    // hold after OK.
    const struct {
        int entry;
        QStringList names;
        bool wav, either;
    } cases[] = {
        {kSoundEntry, {u"b.WAV"_s, u"c.flac"_s, u"d.OGG"_s, u"e.opus"_s, u"f.mp3"_s, u"g.aiff"_s, u"h.AIF"_s},
         true, false},
        {kMidiAndSoundEntry,
         {u"a.mid"_s, u"b.WAV"_s, u"c.flac"_s, u"d.OGG"_s, u"e.opus"_s, u"f.mp3"_s, u"g.aiff"_s, u"h.AIF"_s},
         false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.entry);
        QStringList names = c.names;
        if (!soundFileExtensions().contains(u"OPUS"_s))
            names.removeAll(u"e.opus"_s);
        ListOrderRig rig;
        SelectionState state;
        ScriptedFileDialogs dialogs;
        QPointer<FileSelectionForm> form = new FileSelectionForm(rig.engine, state, messages_, dialogs, nullptr,
                                                                 [] { return QList<Volume>(); });
        ASSERT_TRUE(form->setDirListPath(mixed_));
        form->findChild<QComboBox *>(u"DeviceCombo"_s)->setCurrentIndex(c.entry);
        // The file list shows the chosen folder alone, so "inner/i.Flac" is missing although a
        // drop of the same folder would take it.
        EXPECT_EQ(form->fileListNames(), names);
        // Add All fills the dialog's selection; only OK hands it and the device mode to the
        // engine, so the options are read after both.
        form->AddAllButtonClicked();
        form->OKButtonClicked();
        const Options &o = rig.engine.options();
        EXPECT_EQ(o.WAVDeviceSelect, c.wav);
        EXPECT_EQ(o.EitherDeviceSelect, c.either);
        EXPECT_FALSE(o.MIDIDeviceSelect);
        // The engine keeps MIDI and sound songs in two lists, so the total is compared: with Opus,
        // the combined entry gives 1 + 7 = 8.
        EXPECT_EQ(rig.engine.SelectedMIDIFileList().size() + rig.engine.SelectedWAVFileList().size(), names.size());
        delete form.data();
    }
}

TEST_F(CollectionDrop, TheDialogOpensAgainOnTheSoundEntryChosenWhileItsModeHolds)
{
    // One engine and one state serve every opening below, since they are what carries the choice
    // from one form to the next.
    ListOrderRig rig;
    SelectionState state;
    ScriptedFileDialogs dialogs;
    // Opens a form and returns it with the entry it starts on. The caller has to delete the form.
    const auto openAndRead = [&] {
        QPointer<FileSelectionForm> form = new FileSelectionForm(rig.engine, state, messages_, dialogs, nullptr,
                                                                 [] { return QList<Volume>(); });
        const int entry = form->findChild<QComboBox *>(u"DeviceCombo"_s)->currentIndex();
        return std::make_pair(form, entry);
    };
    // Entry chosen at OK, then the mode the device menu sets (or none), and the entry the next opening shows.
    const struct {
        // `menu` is empty where the device menu is not used between the two openings.
        int chosen;
        std::optional<DeviceMode> menu;
        int reopened;
    } cases[] = {
        {kSoundEntry, std::nullopt, kSoundEntry},
        {kMidiAndSoundEntry, std::nullopt, kMidiAndSoundEntry},
        {kSoundEntry, DeviceMode::MIDI, 0},
        {kMidiAndSoundEntry, DeviceMode::WAV, 1},
        {1, std::nullopt, 1},
        {2, std::nullopt, 2},
        {0, std::nullopt, 0},
    };
    // Entry 3 followed by MIDI from the menu reopens on 0, and entry 4 followed by WAV on 1,
    // because the mode no longer fits the remembered entry. Without the menu each entry comes back
    // as chosen.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.chosen);
        // The entry this opening starts on is whatever the previous case left, so it is not
        // checked.
        auto [form, before] = openAndRead();
        (void)before;
        form->findChild<QComboBox *>(u"DeviceCombo"_s)->setCurrentIndex(c.chosen);
        form->OKButtonClicked();
        // The first form is gone before the menu acts, so the next opening can learn of the change
        // only from the engine and the state.
        delete form.data();
        if (c.menu)
            rig.engine.selectDevice(*c.menu);
        auto [again, entry] = openAndRead();
        EXPECT_EQ(entry, c.reopened);
        // This form is closed without OK, so looking at its entry chooses nothing for the next
        // case.
        delete again.data();
    }
}
