// The built program as a person and a desktop use it: started on a list file, driven through its media
// controls on a private session bus, heard through SDL's disk driver, and quit; then the captured sound
// and the settings file it left are checked.

#include "privatebus.h"
#include "programdriver.h"
#include "soundfixtures.h"
#include "soundfontfixture.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDir>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>
#include <sndfile.h>

#include <functional>
#include <memory>

using namespace tombolix::testing;
using namespace Qt::StringLiterals;

namespace {

constexpr int kRate = 48000; // the output's rate when the device does not say (the disk driver)

const double kTones[] = {440.0, 660.0, 880.0, 1100.0};
constexpr double kSongSeconds = 0.8;

class Program : public ::testing::Test {
protected:
    QTemporaryDir dir;
    PrivateBus bus;
    ProgramDriver program{bus, dir.filePath(u"config"_s), u"e2e"_s};

    QString file(const QString &name) const { return dir.filePath(name); }

    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        ASSERT_TRUE(bus.isUp());

        // Four songs a, b, c, d of distinct pitch, in a list file with blanks in its name.
        QByteArray list = "Tombolix Save List\r\n";
        const char *names[] = {"a", "b", "c", "d"};
        for (int i = 0; i < 4; ++i) {
            const QString path = file(QString::fromLatin1(names[i]) + u".wav"_s);
            ASSERT_TRUE(writeToneFile(path, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, {{kTones[i], 0.5}},
                                      long(kSongSeconds * 44100)));
            list += QFile::encodeName(path) + "\r\n";
        }
        writeBytes(file(u"my songs.tb"_s), list);

        // Settings from an earlier run: WAV device, in order, no repeat.
        QDir().mkpath(file(u"config/Quillmoor"_s));
        writeBytes(file(u"config/Quillmoor/Tombolix.reg"_s), settingsFileText("WAV Device", false, false));
    }

    void start(const QStringList &arguments)
    {
        program.setEnvironment(u"SDL_AUDIODRIVER"_s, u"disk"_s);
        program.setEnvironment(u"SDL_DISKAUDIOFILE"_s, file(u"capture.raw"_s));
        program.setEnvironment(u"HOME"_s, dir.path());
        ASSERT_TRUE(program.start(arguments)) << "the program never showed up on the bus";
    }

    static bool waitFor(const std::function<bool()> &condition) { return ProgramDriver::waitFor(condition); }
    void set(const QString &name, const QVariant &value) { ASSERT_TRUE(program.setProperty(name, value)) << qPrintable(name); }
    QString title() { return program.title(); }
    QString status() { return program.status(); }
    void command(const QString &method) { ASSERT_TRUE(program.command(method)) << qPrintable(method); }

    // A later launch of the program in `folder`, on the same bus and config folder as the first.
    std::unique_ptr<QProcess> launch(const QStringList &arguments, const QString &folder)
    {
        auto p = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(u"QT_QPA_PLATFORM"_s, u"offscreen"_s);
        env.insert(u"SDL_AUDIODRIVER"_s, u"dummy"_s);
        env.insert(u"HOME"_s, dir.path());
        env.insert(u"XDG_CONFIG_HOME"_s, file(u"config"_s));
        env.insert(u"DBUS_SESSION_BUS_ADDRESS"_s, bus.address());
        p->setProcessEnvironment(env);
        p->setWorkingDirectory(folder);
        p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        p->start(QStringLiteral(TOMBOLIX_BINARY), arguments);
        return p;
    }

    // Writes a list of its own, x.wav, as "elsewhere/other list.tb".
    void writeOtherList()
    {
        QDir().mkpath(file(u"elsewhere"_s));
        ASSERT_TRUE(writeToneFile(file(u"elsewhere/x.wav"_s), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100,
                                  {{kTones[3], 0.5}}, long(kSongSeconds * 44100)));
        writeBytes(file(u"elsewhere/other list.tb"_s),
                   "Tombolix Save List\r\n" + QFile::encodeName(file(u"elsewhere/x.wav"_s)) + "\r\n");
    }
};

// Lengths in seconds of the runs of each tone, in order.
std::vector<std::pair<double, double>> toneRuns(const std::vector<float> &stereo)
{
    const int window = kRate / 50;
    std::vector<std::pair<double, double>> runs;
    const long frames = long(stereo.size() / 2);
    for (long begin = 0; begin + window <= frames; begin += window) {
        double label = 0;
        if (rms(stereo, 0, begin, begin + window) > 0.05) {
            for (double tone : kTones) {
                if (toneShare(stereo, 0, begin, begin + window, tone, kRate) > 0.6)
                    label = tone;
            }
        }
        if (!runs.empty() && runs.back().first == label)
            runs.back().second += double(window) / kRate;
        else
            runs.emplace_back(label, double(window) / kRate);
    }
    // Drop silence and the odd window where one song hands over to the next.
    std::erase_if(runs, [](const auto &run) { return run.first == 0 || run.second < 0.1; });
    return runs;
}

TEST_F(Program, PlaysTheStartupListInOrderSkipsStopsAndKeepsTheSettings)
{
    start({file(u"my"_s), u"songs.tb"_s}); // a list file name with a blank, unquoted, as a shell splits it

    EXPECT_EQ(status(), u"Stopped"_s) << "nothing starts by itself";
    command(u"Play"_s);
    ASSERT_TRUE(waitFor([&] { return title() == u"b"_s; })) << "the second song never began";
    QThread::msleep(300); // let it be heard before it is cut
    command(u"Next"_s);
    ASSERT_TRUE(waitFor([&] { return title() == u"c"_s; }));
    ASSERT_TRUE(waitFor([&] { return status() == u"Stopped"_s; })) << "the list must end, Repeat Play is off";

    command(u"Play"_s); // starts over at the first song
    ASSERT_TRUE(waitFor([&] { return title() == u"a"_s; }));
    QThread::msleep(300);
    command(u"Stop"_s);
    ASSERT_TRUE(waitFor([&] { return status() == u"Stopped"_s; }));
    QThread::msleep(400); // some silence after Stop

    set(u"Shuffle"_s, true);
    set(u"LoopStatus"_s, u"Playlist"_s);
    ASSERT_TRUE(program.quit(15000));
    EXPECT_EQ(program.process().exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.process().exitCode(), 0);

    // What was heard: a, b cut short by Next, c and d whole, then a again until Stop, and silence.
    QFile capture(file(u"capture.raw"_s));
    ASSERT_TRUE(capture.open(QIODevice::ReadOnly));
    const QByteArray bytes = capture.readAll();
    std::vector<float> stereo(std::size_t(bytes.size()) / sizeof(float));
    std::memcpy(stereo.data(), bytes.constData(), stereo.size() * sizeof(float));
    const auto runs = toneRuns(stereo);
    std::vector<double> order;
    for (const auto &run : runs)
        order.push_back(run.first);
    ASSERT_EQ(order, (std::vector<double>{440, 660, 880, 1100, 440}));
    EXPECT_NEAR(runs[0].second, kSongSeconds, 0.06);
    EXPECT_LT(runs[1].second, kSongSeconds - 0.1) << "Next cut the second song short";
    EXPECT_NEAR(runs[2].second, kSongSeconds, 0.06);
    EXPECT_NEAR(runs[3].second, kSongSeconds, 0.06);
    EXPECT_LT(runs[4].second, kSongSeconds - 0.1) << "Stop silenced the song";
    const long tail = long(stereo.size() / 2);
    EXPECT_LT(rms(stereo, 0, tail - kRate / 5, tail), 0.001) << "silence after Stop";

    // The settings chosen over the bus were saved at exit, with the device mode it ran in.
    QFile settings(file(u"config/Quillmoor/Tombolix.reg"_s));
    ASSERT_TRUE(settings.open(QIODevice::ReadOnly));
    const QByteArray stored = settings.readAll();
    for (const char *line : {"\"Random Play\"=\" 1\"", "\"Repeat Play\"=\" 1\"", "\"WAV Device\"=\" 1\"",
                             "\"MIDI Device\"=\" 0\""})
        EXPECT_TRUE(stored.contains(line)) << line << "\n" << stored.constData();
}

TEST_F(Program, AnswersHelpAndVersionWithoutADisplay)
{
    for (const auto &[option, expected] : {std::pair{u"--version"_s, "Tombolix 1.6"}, std::pair{u"--help"_s, "Usage:"}}) {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(u"DISPLAY"_s);
        env.insert(u"QT_QPA_PLATFORM"_s, u"xcb"_s); // would fail if it tried to open a window
        p.setProcessEnvironment(env);
        p.start(QStringLiteral(TOMBOLIX_BINARY), {option});
        ASSERT_TRUE(p.waitForFinished(10000));
        EXPECT_EQ(p.exitCode(), 0);
        EXPECT_TRUE(p.readAllStandardOutput().contains(expected)) << qPrintable(option);
    }
}

TEST_F(Program, WithoutADisplaySaysSoOnceAndExitsOne)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(u"DISPLAY"_s);
    env.remove(u"WAYLAND_DISPLAY"_s);
    env.insert(u"QT_QPA_PLATFORM"_s, u"xcb"_s);
    env.insert(u"HOME"_s, dir.path());
    env.insert(u"XDG_CONFIG_HOME"_s, file(u"config"_s));
    env.insert(u"DBUS_SESSION_BUS_ADDRESS"_s, bus.address());
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(TOMBOLIX_BINARY), {file(u"my songs.tb"_s)});
    ASSERT_TRUE(p.waitForFinished(10000));
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit) << "Qt's abort, not an exit";
    EXPECT_EQ(p.exitCode(), 1);
    const QList<QByteArray> lines = p.readAllStandardError().trimmed().split('\n');
    ASSERT_EQ(lines.size(), 1) << lines.join('\n').constData();
    EXPECT_TRUE(lines[0].startsWith("tombolix: cannot open a window: no display")) << lines[0].constData();
    EXPECT_TRUE(lines[0].contains("DISPLAY is unset")) << lines[0].constData();
}

// A second launch in the same session (a double click on a list file) hands its list to the program
// running and ends: one program left, playing nothing, with the new list; --new-instance opens another.
TEST_F(Program, ASecondLaunchHandsItsListToTheFirst)
{
    // A list of its own, named relative to the second launch's folder, with a blank in its name.
    writeOtherList();

    start({file(u"my songs.tb"_s)});
    command(u"Play"_s);
    ASSERT_TRUE(waitFor([&] { return title() == u"a"_s; }));

    const auto second = launch({u"other"_s, u"list.tb"_s}, file(u"elsewhere"_s));
    ASSERT_TRUE(second->waitForFinished(15000)) << "the second launch did not end";
    EXPECT_EQ(second->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second->exitCode(), 0);

    // The first one took it as a start-up list: playback stopped, nothing starts by itself...
    EXPECT_EQ(program.process().state(), QProcess::Running);
    ASSERT_TRUE(waitFor([&] { return status() == u"Stopped"_s; })) << "the handed list did not stop playback";
    QThread::msleep(300);
    EXPECT_EQ(status(), u"Stopped"_s);
    // ...and Start plays the new list, and only it.
    command(u"Play"_s);
    ASSERT_TRUE(waitFor([&] { return title() == u"x"_s; })) << "the handed list was not loaded";
    ASSERT_TRUE(waitFor([&] { return status() == u"Stopped"_s; })) << "the old list is still there";

    // On purpose, a second program runs beside the first.
    const auto another = launch({u"--new-instance"_s, u"other"_s, u"list.tb"_s}, file(u"elsewhere"_s));
    EXPECT_FALSE(another->waitForFinished(1500)) << "--new-instance did not keep a program of its own";
    EXPECT_EQ(program.process().state(), QProcess::Running);
    another->terminate();
    ASSERT_TRUE(another->waitForFinished(10000));
    EXPECT_EQ(another->exitCode(), 0);
}

// "--soundfont FILE" plays MIDI through FILE for that run, and leaves the stored choice as it was. The
// test's font is a square wave that rises over a quarter of a second, where the stored General MIDI
// piano strikes at once.
TEST_F(Program, SoundFontForOneRunIsHeardAndNotStored)
{
    const QByteArray generalMidi = "/usr/share/sounds/sf2/TimGM6mb.sf2";
    writeBytes(file(u"config/Quillmoor/Tombolix.reg"_s),
               settingsFileText("MIDI Device", false, false).chopped(2) + "\"SoundFont\"=\"" + generalMidi +
                   "\"\r\n\r\n");
    ASSERT_TRUE(tombolix::fixtures::writeSquareSoundFont(file(u"square.sf2"_s)));
    writeBytes(file(u"a4.mid"_s), midiNote(0, 69, 1.0));
    writeBytes(file(u"midi.tb"_s), "Tombolix Save List\r\n" + QFile::encodeName(file(u"a4.mid"_s)) + "\r\n");

    start({u"--soundfont"_s, file(u"square.sf2"_s), file(u"midi.tb"_s)});
    command(u"Play"_s);
    ASSERT_TRUE(waitFor([&] { return title() == u"a4"_s; })) << "the song never began";
    ASSERT_TRUE(waitFor([&] { return status() == u"Stopped"_s; })) << "the list must end, Repeat Play is off";
    QThread::msleep(300);
    ASSERT_TRUE(program.quit(15000));

    QFile capture(file(u"capture.raw"_s));
    ASSERT_TRUE(capture.open(QIODevice::ReadOnly));
    const QByteArray bytes = capture.readAll();
    std::vector<float> stereo(std::size_t(bytes.size()) / sizeof(float));
    std::memcpy(stereo.data(), bytes.constData(), stereo.size() * sizeof(float));
    const long frames = long(stereo.size() / 2);
    const long step = kRate / 100;
    long onset = 0;
    while (onset + step <= frames && rms(stereo, 0, onset, onset + step) < 1e-4)
        onset += step;
    ASSERT_LT(onset + kRate / 2, frames) << "nothing was heard";
    const double early = rms(stereo, 0, onset, onset + kRate / 25);
    const double held = rms(stereo, 0, onset + kRate * 3 / 10, onset + kRate * 4 / 10);
    EXPECT_GT(held, 3 * early) << "the note struck at once, as the stored font's piano does: " << early << " then "
                               << held;

    QFile settings(file(u"config/Quillmoor/Tombolix.reg"_s));
    ASSERT_TRUE(settings.open(QIODevice::ReadOnly));
    const QByteArray stored = settings.readAll();
    const QByteArray storedChoice = "\"SoundFont\"=\"" + generalMidi + "\"\r\n";
    EXPECT_TRUE(stored.contains(storedChoice)) << stored.constData();
    EXPECT_FALSE(stored.contains("square.sf2")) << stored.constData();
}

QByteArray readBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The selection outlives the run: kept beside the settings at an exit that saves them, back at a start
// without a list, skipped past where a song has gone; a list on the command line wins; "--play" plays,
// also handed over; the mark off forgets it; Save Settings off keeps nothing new.
TEST_F(Program, TheSelectionComesBackAtTheNextStartAndPlayStartsIt)
{
    writeOtherList();
    const QString remembered = file(u"config/Quillmoor/Tombolix Selection.tb"_s);
    const QString settings = file(u"config/Quillmoor/Tombolix.reg"_s);
    const auto listOf = [](const QStringList &paths) {
        QByteArray bytes = "Tombolix Save List\r\n";
        for (const QString &path : paths)
            bytes += QFile::encodeName(path) + "\r\n";
        return bytes;
    };
    const QStringList songs{file(u"a.wav"_s), file(u"b.wav"_s), file(u"c.wav"_s), file(u"d.wav"_s)};
    const auto quit = [&] {
        ASSERT_TRUE(program.quit(15000));
        EXPECT_EQ(program.process().exitCode(), 0);
    };

    // A first run on a list, the mark never stored (absent reads as on).
    start({file(u"my songs.tb"_s)});
    quit();
    EXPECT_EQ(readBytes(remembered), listOf(songs));
    EXPECT_TRUE(readBytes(settings).contains("\"Remember Selection\"=\" 1\""));

    // The next start has it, though its first song has gone meanwhile: nothing said, that one skipped.
    ASSERT_TRUE(QFile::remove(file(u"a.wav"_s)));
    start({});
    EXPECT_EQ(status(), u"Stopped"_s) << "nothing starts by itself";
    command(u"Play"_s);
    ASSERT_TRUE(waitFor([&] { return title() == u"b"_s; })) << "the remembered selection did not come back";
    command(u"Stop"_s);
    quit();
    EXPECT_EQ(readBytes(remembered), listOf(songs)) << "the gone song stays listed, as in any list";

    // A list on the command line wins, and "--play" plays it without a Start.
    start({u"--play"_s, file(u"elsewhere/other list.tb"_s)});
    ASSERT_TRUE(waitFor([&] { return status() == u"Playing"_s && title() == u"x"_s; })) << "--play did not play";
    quit();
    EXPECT_EQ(readBytes(remembered), listOf({file(u"elsewhere/x.wav"_s)}));

    // "--play" alone plays the remembered selection; handed to the program running, it plays there.
    start({u"--play"_s});
    ASSERT_TRUE(waitFor([&] { return status() == u"Playing"_s && title() == u"x"_s; }));
    command(u"Stop"_s);
    ASSERT_TRUE(waitFor([&] { return status() == u"Stopped"_s; }));
    const auto later = launch({u"--play"_s}, dir.path());
    ASSERT_TRUE(later->waitForFinished(15000));
    EXPECT_EQ(later->exitCode(), 0);
    ASSERT_TRUE(waitFor([&] { return status() == u"Playing"_s; })) << "a handed-over --play did not play";
    quit();

    // The mark off: not loaded at the start, and the file goes at the exit.
    QByteArray text = readBytes(settings);
    ASSERT_TRUE(text.contains("\"Remember Selection\"=\" 1\""));
    text.replace("\"Remember Selection\"=\" 1\"", "\"Remember Selection\"=\" 0\"");
    writeBytes(settings, text);
    start({});
    quit();
    EXPECT_FALSE(QFile::exists(remembered));
    EXPECT_TRUE(readBytes(settings).contains("\"Remember Selection\"=\" 0\""));

    // Save Settings off: the exit writes no selection.
    text = settingsFileText("WAV Device", false, false);
    text.replace("\"Save Settings\"=\" 1\"", "\"Save Settings\"=\" 0\"");
    writeBytes(settings, text);
    start({file(u"my songs.tb"_s)});
    quit();
    EXPECT_FALSE(QFile::exists(remembered));
}

} // namespace
