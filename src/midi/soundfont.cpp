/*
 * Finds SoundFont files, loads them through FluidSynth and keeps one font for the whole process
 * behind a shared future. preload(), shared() and sharedWithin() go through sharedLoad(), which
 * starts a worker when there is no usable result; current() only looks at what is there. choose()
 * loads a replacement on its own thread and swaps the future under g_loadGuard. Log muting and
 * limits are kept per thread, while the handler is installed once for the process.
 */
#include "midi/soundfont.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>

#include <fluidsynth.h>

#include <future>
#include <utility>

using namespace Qt::StringLiterals;

namespace tombolix {

namespace {

thread_local bool t_quiet = false;
// What this thread's current song may still say; a thread that plays no song is not limited.
thread_local int t_complaintsLeft = -1;

// Muted messages return before the count, so they use up nothing. With a limit of 1, the first
// message lowers it to 0 and is logged, and the second returns at the top; at -1 neither test on
// the count holds, so it stays unlimited.
void logToQt(int level, const char *message, void *) {
    if (t_quiet || t_complaintsLeft == 0) {
        return;
    }
    if (t_complaintsLeft > 0) {
        --t_complaintsLeft;
    }
    // FluidSynth's levels grow less severe as they rise, so this takes in panics as well as
    // errors.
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

SoundFont::~SoundFont() {
    // load() drops a half-built font when a step fails, so this also runs with owner_ or settings_
    // still null, and load() must not be called with the render lock held. The synthesizer goes
    // before the settings it was made from.
    std::lock_guard lock(renderLock());
    delete_fluid_synth(owner_); // deletes the font with it
    delete_fluid_settings(settings_);
}

QString SoundFont::fluidSynthDefault() {
    fluid_settings_t *settings = new_fluid_settings();
    char *value = nullptr;
    QString path;
    // fluid_settings_dupstr() hands over a copy the caller owns, hence the fluid_free() once it is
    // decoded.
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

// `preferred` needs only to be a file, whatever its extension. The folders are not searched
// recursively, and the first one with a match ends the search: a font in the second folder counts
// only when the first has none.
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
    // The constructor is private, out of reach of std::make_shared. From here on each early return
    // cleans up through the destructor.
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
    // The settings above must be in place by now, since the synthesizer reads them as it is
    // created.
    font->owner_ = new_fluid_synth(font->settings_);
    if (!font->owner_) {
        return nullptr;
    }
    const int id = fluid_synth_sfload(font->owner_, QFile::encodeName(path).constData(), 0);
    if (id == FLUID_FAILED) {
        return nullptr;
    }
    // Borrowed from owner_, and valid only as long as that synthesizer lives.
    font->sfont_ = fluid_synth_get_sfont_by_id(font->owner_, id);
    return font->sfont_ ? font : nullptr;
}

namespace {

std::mutex g_loadGuard;
// The font songs begin with: the process-wide one, from its first load or the last choose().
std::shared_future<std::shared_ptr<SoundFont>> g_loading; // guarded by g_loadGuard
QString g_sharedPath;                                      // guarded by g_loadGuard
quint64 g_latestChoice = 0;                                // guarded by g_loadGuard

QString systemDefault() {
    return SoundFont::locate(SoundFont::fluidSynthDefault(), SoundFont::searchDirs());
}

// Hands out the load under way or its font, and starts a new load only when there was none or the
// last one ended with null. The caller gets its own copy of the future, so it waits without
// holding the guard.
std::shared_future<std::shared_ptr<SoundFont>> sharedLoad() {
    std::lock_guard lock(g_loadGuard);
    // The order of the tests matters: get() is reached only once the result is ready, so it cannot
    // block under the guard.
    const bool failed = g_loading.valid() &&
                        g_loading.wait_for(std::chrono::seconds(0)) == std::future_status::ready &&
                        !g_loading.get();
    if (!g_loading.valid() || failed) {
        // The path is copied while the guard is held, so the worker needs no lock, and a later
        // setSharedPath() does not touch a load already running.
        g_loading = std::async(std::launch::async, [path = g_sharedPath] {
                        std::shared_ptr<SoundFont> font;
                        if (!path.isEmpty()) {
                            font = SoundFont::load(path);
                            // A stored choice FluidSynth refuses must not leave MIDI silent.
                            if (!font) {
                                qWarning().noquote()
                                    << u"SoundFont %1 cannot be loaded; using the system's default"_s.arg(path);
                            }
                        }
                        if (!font) {
                            font = SoundFont::load(systemDefault());
                        }
                        if (!font) {
                            qDebug("No SoundFont found: MIDI files will not play");
                        }
                        return font;
                    }).share();
    }
    return g_loading;
}

} // namespace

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

// Two kinds of nothing: std::nullopt means the load is still running, a null pointer inside the
// optional means it ended without a font.
std::optional<std::shared_ptr<SoundFont>> SoundFont::sharedWithin(std::chrono::milliseconds timeout) {
    const auto loading = sharedLoad();
    if (loading.wait_for(timeout) != std::future_status::ready) {
        return std::nullopt;
    }
    return loading.get();
}

std::shared_ptr<SoundFont> SoundFont::current() {
    std::lock_guard lock(g_loadGuard);
    if (!g_loading.valid() || g_loading.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        return nullptr;
    }
    // The pointer is copied under the guard, so a choose() that swaps the future right after
    // cannot take the font from the caller.
    return g_loading.get();
}

QString SoundFont::problemWith(const QString &path) {
    const QFileInfo info(path);
    if (path.isEmpty() || !info.exists()) {
        return u"the file does not exist"_s;
    }
    if (info.isDir()) {
        return u"it is a folder, not a file"_s;
    }
    if (!info.isFile()) {
        return u"it is not a regular file"_s;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return u"the file cannot be read (%1)"_s.arg(file.errorString());
    }
    // A RIFF file starts with "RIFF", four bytes of size, then its form type, so "sfbk" is looked
    // for at offset 8. A file of 11 bytes already fails on length.
    const QByteArray head = file.read(12);
    if (head.size() < 12 || !head.startsWith("RIFF") || head.mid(8, 4) != "sfbk") {
        return u"it is not a SoundFont (.sf2 or .sf3)"_s;
    }
    return {};
}

std::future<void> SoundFont::choose(const QString &path, std::function<void(const QString &reason)> done) {
    quint64 ticket = 0;
    {
        std::lock_guard lock(g_loadGuard);
        // Numbered on the calling thread, so the order of the calls decides, not which load ends
        // first. If choice 1 is still loading when choice 2 is installed, 1 later finds the latest
        // to be 2 and leaves the font alone; that holds even if 2 failed to load.
        ticket = ++g_latestChoice;
    }
    return std::async(std::launch::async, [path, ticket, done = std::move(done)] {
        const QString file = path.isEmpty() ? systemDefault() : path;
        QString reason = path.isEmpty() ? (file.isEmpty() ? u"no SoundFont is installed"_s : QString())
                                        : problemWith(path);
        std::shared_ptr<SoundFont> font;
        if (reason.isEmpty()) {
            font = load(file);
            if (!font) {
                reason = u"FluidSynth cannot load it"_s;
            }
        }
        // The font it replaces, and a font a later choice made useless, go outside the guard: the last
        // reference to a font takes the render lock, which a synthesizer holds while it asks current().
        std::shared_future<std::shared_ptr<SoundFont>> replaced;
        if (font) {
            std::lock_guard lock(g_loadGuard);
            if (ticket == g_latestChoice) {
                // A promise already fulfilled gives a future that is ready at once, so current()
                // and sharedLoad() treat a chosen font like one loaded in the background.
                std::promise<std::shared_ptr<SoundFont>> loaded;
                loaded.set_value(font);
                // The old future may belong to a std::async load still running, and letting go of
                // its last reference waits for that thread; moved out here, it does so after the
                // guard is released.
                replaced = std::exchange(g_loading, loaded.get_future().share());
                g_sharedPath = path;
            }
        }
        font.reset();
        replaced = {};
        if (done) {
            done(reason);
        }
    });
}

} // namespace tombolix
