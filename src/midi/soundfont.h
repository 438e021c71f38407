#pragma once

#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>

using fluid_sfont_t = struct _fluid_sfont_t;
using fluid_synth_t = struct _fluid_synth_t;
using fluid_settings_t = struct _fluid_hashtable_t;

namespace tombolix {

// A SoundFont loaded once and lent to any number of synthesizers (fluid_synth_add_sfont), so a second player
// costs neither a second parse of the file nor a second copy of its samples. A silent synthesizer that never
// renders owns the loaded font for as long as anyone holds this object.
//
// Threading: created on any thread (see preload()), destroyed on whichever lets go last. FluidSynth keeps reference counts inside the font that
// every borrowing synthesizer changes while it renders, so all of them must be driven under renderLock().
class SoundFont {
public:
    SoundFont(const SoundFont &) = delete;
    SoundFont &operator=(const SoundFont &) = delete;
    ~SoundFont();

    // Any thread; returns at once. Starts loading the process-wide General MIDI SoundFont on a worker
    // thread unless it is loaded or loading. A large font (FluidR3 is 148 MB) takes a second or more, so
    // the program starts this early and no thread that must stay responsive ever waits for it.
    static void preload();
    // Any thread, before the first load: the process-wide font comes from `path` instead of the system's
    // default General MIDI font (tests that listen to instruments name their font).
    static void setSharedPath(const QString &path);
    // Any thread that may wait: the process-wide SoundFont, once loaded (starting the load if nobody
    // has); null when none is installed or it cannot be read (a later call looks again).
    static std::shared_ptr<SoundFont> shared();
    // The same, waiting at most `timeout`; nothing while the load is still under way.
    static std::optional<std::shared_ptr<SoundFont>> sharedWithin(std::chrono::milliseconds timeout);
    // Any thread that may not wait (a synthesizer beginning a song): the font a song that begins now
    // plays through: the one last chosen and loaded (choose()), else the process-wide font once it is
    // loaded; null while that first load is under way or found nothing.
    static std::shared_ptr<SoundFont> current();
    // Any thread; returns at once. Loads the SoundFont at `path` (empty: the system's default General
    // MIDI font) on a loader thread of its own and, once it has loaded, makes it current(): songs that
    // begin from then on play through it, songs already playing keep theirs, and the old font goes when
    // the last of them lets go. `done` is called on the loader thread with an empty text when the font
    // is in use, or why it is not (problemWith(), or FluidSynth's refusal); the font in use then stays.
    // A later choose() wins over an earlier one still loading. Keep the future: dropping it waits for
    // the load.
    static std::future<void> choose(const QString &path, std::function<void(const QString &reason)> done);
    // Any thread: why the file at `path` cannot be a SoundFont, judged from the file system and its
    // first 12 bytes (a RIFF "sfbk" form, the SoundFont 2 container that .sf3 files use too); empty when
    // it looks like one. FluidSynth may still refuse a file that passes.
    static QString problemWith(const QString &path);
    // Any thread. Loads the SoundFont at `path`; null when it is missing or not a SoundFont. Samples are
    // read when a preset is first chosen, so memory follows what is played rather than the font's size.
    static std::shared_ptr<SoundFont> load(const QString &path);

    // Where the SoundFont is: `preferred` when that file exists, else the first .sf2 or .sf3 (by name) found
    // in `dirs`, in order; empty when there is none.
    static QString locate(const QString &preferred, const QStringList &dirs);
    // FluidSynth's own default ("synth.default-soundfont"), and the folders searched after it.
    static QString fluidSynthDefault();
    static QStringList searchDirs();

    // The one lock under which every synthesizer that borrows a shared font is driven or changed. The
    // last reference to a SoundFont must not go while it is held (the destructor takes it).
    static std::mutex &renderLock();

    // Routes FluidSynth's messages to qDebug, except while a teardown's expected warnings are muted.
    static void installLogHandler();
    static void setQuiet(bool quiet);
    // The calling thread (a synthesizer's) begins a song: from now on until its next song, at most
    // kComplaintsPerSong of FluidSynth's messages on this thread reach the log. A hostile file can make
    // the library say the same thing once per event, millions of times.
    static constexpr int kComplaintsPerSong = 1;
    static void beginSongLog();

    fluid_sfont_t *handle() const { return sfont_; }
    const QString &path() const { return path_; }

private:
    SoundFont() = default;

    fluid_settings_t *settings_ = nullptr;
    fluid_synth_t *owner_ = nullptr;
    fluid_sfont_t *sfont_ = nullptr;
    QString path_;
};

} // namespace tombolix
