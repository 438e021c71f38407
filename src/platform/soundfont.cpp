/*
 * Finds a SoundFont on disk, loads it into a FluidSynth instance that never renders, and keeps one
 * font for the whole process. Requests for that font go through sharedLoad(), which runs the load
 * in a background task and stores its future, so callers that arrive meanwhile wait on the same
 * load. FluidSynth's messages pass through a handler whose limits are kept per thread.
 */
#include "soundfont.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>

#include <fluidsynth.h>

#include <future>

using namespace Qt::StringLiterals;

namespace tombolix {

namespace {

thread_local bool t_quiet = false;
// What this thread's current song may still say; a thread that plays no song is not limited.
thread_local int t_complaintsLeft = -1;

// A negative budget means no limit and zero means silence: from 2, two messages are printed and
// the third is dropped. Messages muted by t_quiet use up none of it.
void logToQt(int level, const char *message, void *) {
    if (t_quiet || t_complaintsLeft == 0) {
        return;
    }
    if (t_complaintsLeft > 0) {
        --t_complaintsLeft;
    }
    // FluidSynth's levels count up from the most severe, so panics and errors pass here and
    // warnings go to the debug log.
    if (level <= FLUID_ERR) {
        qWarning("fluidsynth: %s", message);
    } else {
        qDebug("fluidsynth: %s", message);
    }
}

} // namespace

void SoundFont::installLogHandler() {
    static std::once_flag once;
    std::call_once(once, [] {
        for (int level : {FLUID_PANIC, FLUID_ERR, FLUID_WARN}) {
            fluid_set_log_function(level, logToQt, nullptr);
        }
    });
}

void SoundFont::setQuiet(bool quiet) {
    t_quiet = quiet;
}

void SoundFont::beginSongLog() {
    t_complaintsLeft = kComplaintsPerSong;
}

std::mutex &SoundFont::renderLock() {
    static std::mutex lock;
    return lock;
}

// The lock is not recursive: a thread that holds renderLock() must not drop the last reference.
// The synthesizer goes before the settings it was made from.
SoundFont::~SoundFont() {
    std::lock_guard lock(renderLock());
    delete_fluid_synth(owner_); // deletes the font with it
    delete_fluid_settings(settings_);
}

QString SoundFont::fluidSynthDefault() {
    fluid_settings_t *settings = new_fluid_settings();
    char *value = nullptr;
    QString path;
    if (settings && fluid_settings_dupstr(settings, "synth.default-soundfont", &value) == FLUID_OK && value) {
        path = QFile::decodeName(value);
        fluid_free(value);
    }
    delete_fluid_settings(settings);
    return path;
}

QStringList SoundFont::searchDirs() {
    return {u"/usr/share/sounds/sf2"_s, u"/usr/share/soundfonts"_s};
}

// Folder order outranks file name: z.sf2 in the first folder wins over a.sf2 in the second.
// Subfolders are not searched.
QString SoundFont::locate(const QString &preferred, const QStringList &dirs) {
    if (!preferred.isEmpty() && QFileInfo(preferred).isFile()) {
        return preferred;
    }
    for (const QString &dir : dirs) {
        const QFileInfoList found = QDir(dir).entryInfoList(
            {u"*.sf2"_s, u"*.sf3"_s}, QDir::Files | QDir::Readable, QDir::Name | QDir::IgnoreCase);
        if (!found.isEmpty()) {
            return found.first().filePath();
        }
    }
    return {};
}

std::shared_ptr<SoundFont> SoundFont::load(const QString &path) {
    installLogHandler();
    if (path.isEmpty() || !QFileInfo(path).isFile()) {
        return nullptr;
    }
    // Owned from the start, so each early return below frees what was built so far.
    std::shared_ptr<SoundFont> font(new SoundFont);
    font->path_ = path;
    font->settings_ = new_fluid_settings();
    if (!font->settings_) {
        return nullptr;
    }
    // The owner only holds the font; it never sounds, so it needs no voices and no effects.
    fluid_settings_setint(font->settings_, "synth.polyphony", 1);
    fluid_settings_setint(font->settings_, "synth.reverb.active", 0);
    fluid_settings_setint(font->settings_, "synth.chorus.active", 0);
    fluid_settings_setint(font->settings_, "synth.dynamic-sample-loading", 1);
    font->owner_ = new_fluid_synth(font->settings_);
    if (!font->owner_) {
        return nullptr;
    }
    const int id = fluid_synth_sfload(font->owner_, QFile::encodeName(path).constData(), 0);
    if (id == FLUID_FAILED) {
        return nullptr;
    }
    font->sfont_ = fluid_synth_get_sfont_by_id(font->owner_, id);
    return font->sfont_ ? font : nullptr;
}

namespace {

std::mutex g_loadGuard;
std::shared_future<std::shared_ptr<SoundFont>> g_loading; // guarded by g_loadGuard
QString g_sharedPath;                                      // guarded by g_loadGuard

std::shared_future<std::shared_ptr<SoundFont>> sharedLoad() {
    std::lock_guard lock(g_loadGuard);
    // The zero wait never blocks under the lock, and get() is reached only once the result is
    // ready. Only a finished load that gave null is replaced.
    const bool failed = g_loading.valid() &&
                        g_loading.wait_for(std::chrono::seconds(0)) == std::future_status::ready &&
                        !g_loading.get();
    if (!g_loading.valid() || failed) {
        // A deferred task would never report ready to the timed waits, hence launch::async. The
        // path is copied while the lock is held, so the task needs no lock.
        g_loading = std::async(std::launch::async, [path = g_sharedPath] {
                        auto font = SoundFont::load(
                            !path.isEmpty() ? path
                                            : SoundFont::locate(SoundFont::fluidSynthDefault(),
                                                                SoundFont::searchDirs()));
                        if (!font) {
                            qDebug("No SoundFont found: MIDI files will not play");
                        }
                        return font;
                    }).share();
    }
    return g_loading;
}

} // namespace

// Read only when a load starts: one that is running or has succeeded keeps its font.
void SoundFont::setSharedPath(const QString &path) {
    std::lock_guard lock(g_loadGuard);
    g_sharedPath = path;
}

void SoundFont::preload() {
    (void)sharedLoad();
}

std::shared_ptr<SoundFont> SoundFont::shared() {
    return sharedLoad().get();
}

// An empty optional means still loading; one that holds null means the load finished without a
// font.
std::optional<std::shared_ptr<SoundFont>> SoundFont::sharedWithin(std::chrono::milliseconds timeout) {
    const auto loading = sharedLoad();
    if (loading.wait_for(timeout) != std::future_status::ready) {
        return std::nullopt;
    }
    return loading.get();
}

} // namespace tombolix
