#pragma once

#include <QString>
#include <QStringList>

#include <memory>
#include <mutex>

using fluid_sfont_t = struct _fluid_sfont_t;
using fluid_synth_t = struct _fluid_synth_t;
using fluid_settings_t = struct _fluid_hashtable_t;

namespace tombolix {

// A SoundFont loaded once and lent to any number of synthesizers (fluid_synth_add_sfont), so a second player
// costs neither a second parse of the file nor a second copy of its samples. A silent synthesizer that never
// renders owns the loaded font for as long as anyone holds this object.
//
// Threading: created and destroyed on the UI thread. FluidSynth keeps reference counts inside the font that
// every borrowing synthesizer changes while it renders, so all of them must be driven under renderLock().
class SoundFont {
public:
    SoundFont(const SoundFont &) = delete;
    SoundFont &operator=(const SoundFont &) = delete;
    ~SoundFont();

    // UI thread. The process-wide General MIDI SoundFont, loaded on first use and then kept; null when none
    // is installed or it cannot be read (a later call looks again).
    static std::shared_ptr<SoundFont> shared();
    // UI thread. Loads the SoundFont at `path`; null when it is missing or not a SoundFont.
    static std::shared_ptr<SoundFont> load(const QString &path);

    // Where the SoundFont is: `preferred` when that file exists, else the first .sf2 or .sf3 (by name) found
    // in `dirs`, in order; empty when there is none.
    static QString locate(const QString &preferred, const QStringList &dirs);
    // FluidSynth's own default ("synth.default-soundfont"), and the folders searched after it.
    static QString fluidSynthDefault();
    static QStringList searchDirs();

    // The one lock under which every synthesizer that borrows a shared font is driven or changed.
    static std::mutex &renderLock();

    // Routes FluidSynth's messages to qDebug, except on a thread that has marked itself real-time (the
    // audio callback must not format or write text) or while a teardown's expected warnings are muted.
    static void installLogHandler();
    static void setRealtimeThread(bool realtime);
    static void setQuiet(bool quiet);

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
