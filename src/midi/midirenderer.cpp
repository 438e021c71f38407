#include "midi/midirenderer.h"

#include "base/filebytes.h"

#include "midi/midifile.h"
#include "midi/soundfont.h"

#include <QDebug>
#include <QFile>

#include <fluidsynth.h>

#include <algorithm>
#include <cmath>
#include <utility>

namespace tombolix {

namespace {

// FluidSynth synthesizes, and runs its sample timers, in blocks of this many frames.
constexpr int kFluidBlock = 64;
// Release time for "Stop", in SoundFont timecents: 1200 * log2(0.04 s), a 40 ms fade from wherever each
// voice is. Short enough to feel immediate, long enough not to click.
constexpr float kStopReleaseTimecents = -5573.0f;
// Below this level (about -114 dBFS) with no voice left and no song, the reverb tail is over.
constexpr float kSilence = 2e-6f;

constexpr int kSustainPedal = 64;
constexpr int kSostenutoPedal = 66;
constexpr int kResetAllControllers = 121;

bool restoredOnNewSong(int cc) {
    switch (cc) {
    case 0: // bank select: restored with the program
    case 32:
    case 6: // data entry and parameter numbers: not state of their own
    case 38:
        return false;
    default:
        return !(cc >= 96 && cc <= 101) && cc < 120; // 120 and up are channel mode messages
    }
}

int dropEvent(void *, fluid_midi_event_t *) {
    return FLUID_OK;
}

void addInto(float *out, const float *in, int frames) {
    for (int i = 0; i < frames * 2; ++i) {
        out[i] += in[i];
    }
}

} // namespace

// The render lock, for a call that may let go of a font: what it lets go of is released after the lock.
class MidiRenderer::Locked {
public:
    explicit Locked(MidiRenderer &renderer) : renderer_(renderer), lock_(SoundFont::renderLock()) {}
    ~Locked() {
        const auto gone = std::move(renderer_.released_);
        renderer_.released_.clear();
        lock_.unlock();
    }
    Locked(const Locked &) = delete;
    Locked &operator=(const Locked &) = delete;

private:
    MidiRenderer &renderer_;
    std::unique_lock<std::mutex> lock_;
};

MidiRenderer::MidiRenderer(int sampleRate) : MidiRenderer(sampleRate, SoundFont::shared()) {}

MidiRenderer::MidiRenderer(int sampleRate, std::shared_ptr<SoundFont> soundFont)
    : font_(std::move(soundFont)), sampleRate_(sampleRate), tailScratch_(size_t(kMaxBlock) * 2),
      scratch_(size_t(kMaxBlock) * 2) {
    SoundFont::installLogHandler();
    std::lock_guard lock(SoundFont::renderLock());
    createSynth();
}

MidiRenderer::~MidiRenderer() {
    Locked lock(*this);
    released_.push_back(dropTail());
    destroySynth();
}

void MidiRenderer::followFontChoice(FontChoice choice) {
    Locked lock(*this);
    fontChoice_ = std::move(choice);
}

// Under the render lock, as a song is about to begin with no song playing on the synthesizer: a font
// chosen since the last song gets a synthesizer of its own, and the old one rings out beside it.
void MidiRenderer::adoptChosenFont() {
    if (!fontChoice_) {
        return;
    }
    std::shared_ptr<SoundFont> chosen = fontChoice_();
    if (!chosen || chosen == font_ || !chosen->handle()) {
        released_.push_back(std::move(chosen));
        return;
    }
    deletePlayer(preparedPlayer_); // it belongs to the old synthesizer
    released_.push_back(dropTail());
    fluid_settings_t *oldSettings = std::exchange(settings_, nullptr);
    fluid_synth_t *oldSynth = std::exchange(synth_, nullptr);
    std::shared_ptr<SoundFont> oldFont = std::exchange(font_, std::move(chosen));
    const qint64 oldSynthesized = std::exchange(synthesized_, 0);
    if (createSynth()) {
        tailSettings_ = oldSettings;
        tailSynth_ = oldSynth;
        tailFont_ = std::move(oldFont);
    } else {
        // No synthesizer on the new font (out of memory): the song plays through the old one.
        released_.push_back(std::exchange(font_, std::move(oldFont)));
        settings_ = oldSettings;
        synth_ = oldSynth;
        synthesized_ = oldSynthesized;
    }
    if (prepared_ && synth_) {
        preparedPlayer_ = newPlayer(*prepared_);
    }
    if (!preparedPlayer_) {
        prepared_.reset();
    }
}

// Under the render lock. The old font's synthesizer goes; its font is the caller's to release.
std::shared_ptr<SoundFont> MidiRenderer::dropTail() {
    if (tailSynth_) {
        SoundFont::setQuiet(true);
        if (tailFont_) {
            fluid_synth_remove_sfont(tailSynth_, tailFont_->handle());
        }
        delete_fluid_synth(tailSynth_);
        SoundFont::setQuiet(false);
        tailSynth_ = nullptr;
    }
    delete_fluid_settings(tailSettings_);
    tailSettings_ = nullptr;
    return std::exchange(tailFont_, nullptr);
}

// Under the render lock: adds what the old font's synthesizer still sounds into `out`.
void MidiRenderer::renderTail(float *out, int frames) {
    if (!tailSynth_) {
        return;
    }
    float *tail = tailScratch_.data();
    fluid_synth_write_float(tailSynth_, frames, tail, 0, 2, tail, 1, 2);
    float peak = 0.0f;
    for (int i = 0; i < frames * 2; ++i) {
        peak = std::max(peak, std::fabs(tail[i]));
        out[i] += tail[i];
    }
    if (peak < kSilence && fluid_synth_get_active_voice_count(tailSynth_) == 0) {
        released_.push_back(dropTail());
    }
}

bool MidiRenderer::looksLikeMidi(const QByteArray &head) {
    return MidiSong::looksLikeMidi(head);
}

bool MidiRenderer::createSynth() {
    if (!font_ || !font_->handle()) {
        return false;
    }
    settings_ = new_fluid_settings();
    if (!settings_) {
        return false;
    }
    // FluidSynth refuses rates outside its range (8 to 96 kHz); playing at the wrong rate would put every
    // song out of tune, so then there is no synthesizer and prepare() fails.
    if (fluid_settings_setnum(settings_, "synth.sample-rate", sampleRate_) != FLUID_OK ||
        fluid_settings_setstr(settings_, "player.timing-source", "sample") != FLUID_OK ||
        fluid_settings_setnum(settings_, "synth.gain", kGain) != FLUID_OK ||
        // The player must not reset the synthesizer at a song's end: that would cut the ringing notes.
        fluid_settings_setint(settings_, "player.reset-synth", 0) != FLUID_OK) {
        qDebug("MIDI: sample rate %d is not supported", sampleRate_);
        destroySynth();
        return false;
    }
    synth_ = new_fluid_synth(settings_);
    if (!synth_ || fluid_synth_add_sfont(synth_, font_->handle()) == FLUID_FAILED) {
        destroySynth();
        return false;
    }
    voices_.assign(size_t(fluid_synth_get_polyphony(synth_)) + 1, nullptr);

    freshChannels_.assign(size_t(fluid_synth_count_midi_channels(synth_)), {});
    for (int ch = 0; ch < int(freshChannels_.size()); ++ch) {
        ChannelState &state = freshChannels_[size_t(ch)];
        for (int cc = 0; cc < 128; ++cc) {
            fluid_synth_get_cc(synth_, ch, cc, &state.cc[cc]);
        }
        int sfontId = 0;
        fluid_synth_get_program(synth_, ch, &sfontId, &state.bank, &state.program);
        fluid_synth_get_pitch_bend(synth_, ch, &state.pitchBend);
        fluid_synth_get_pitch_wheel_sens(synth_, ch, &state.bendRange);
    }
    return true;
}

void MidiRenderer::destroySynth() {
    deletePlayer(player_);
    deletePlayer(preparedPlayer_);
    if (synth_) {
        // Handing the shared font back makes every channel lose its preset; FluidSynth warns about each.
        SoundFont::setQuiet(true);
        if (font_) {
            fluid_synth_remove_sfont(synth_, font_->handle());
        }
        delete_fluid_synth(synth_);
        SoundFont::setQuiet(false);
        synth_ = nullptr;
    }
    delete_fluid_settings(settings_);
    settings_ = nullptr;
}

// The player's events reach the synthesizer through here, to be counted. Under the render lock.
int MidiRenderer::feedEvent(void *renderer, fluid_midi_event_t *event) {
    auto *self = static_cast<MidiRenderer *>(renderer);
    ++self->work_.eventsFed;
    return fluid_synth_handle_midi_event(self->synth_, event);
}

fluid_player_t *MidiRenderer::newPlayer(const MidiSong &song) {
    fluid_player_t *player = new_fluid_player(synth_);
    if (!player) {
        return nullptr;
    }
    fluid_player_set_playback_callback(player, feedEvent, this);
    // From memory, so FluidSynth never opens the file itself.
    if (fluid_player_add_mem(player, song.smf().constData(), size_t(song.smf().size())) != FLUID_OK) {
        delete_fluid_player(player);
        return nullptr;
    }
    return player;
}

void MidiRenderer::deletePlayer(fluid_player_t *&player) {
    if (player) {
        delete_fluid_player(player);
        player = nullptr;
    }
}

bool MidiRenderer::prepare(const QString &path, const char **why) {
    const auto fail = [why](const char *reason) {
        if (why) {
            *why = reason;
        }
        return false;
    };
    {
        Locked lock(*this);
        deletePlayer(preparedPlayer_);
        prepared_.reset();
        beginAtEnd_ = false;
        if (!synth_) {
            adoptChosenFont(); // no font at first, one chosen since
        }
        if (!synth_) {
            return fail("no SoundFont");
        }
    }
    // Only a regular file: a device or a pipe could be endless.
    QFile file;
    if (!isPlainFile(path) || !openForReading(file, path)) {
        return fail("it cannot be read");
    }
    if (file.size() > kMaxFileBytes) {
        return fail("larger than the synthesizer takes");
    }
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        return fail("it cannot be read");
    }
    auto song = MidiSong::read(bytes);
    if (!song) {
        return fail("broken, or more at one instant than the synthesizer can sound");
    }

    std::lock_guard lock(SoundFont::renderLock());
    preparedPlayer_ = newPlayer(*song);
    if (!preparedPlayer_) {
        return fail("FluidSynth refused it");
    }
    prepared_ = std::make_unique<MidiSong>(std::move(*song));
    return true;
}

MidiRenderer::Work MidiRenderer::work() const {
    std::lock_guard lock(SoundFont::renderLock());
    return work_;
}

double MidiRenderer::preparedLengthSeconds() const {
    std::lock_guard lock(SoundFont::renderLock());
    return prepared_ ? prepared_->lengthSeconds() : 0.0;
}

void MidiRenderer::begin(double fromSeconds) {
    Locked lock(*this);
    if (!synth_ || !prepared_) {
        return;
    }
    startPrepared(outFrames_, std::max(fromSeconds, 0.0));
}

void MidiRenderer::beginAtEnd(bool on) {
    std::lock_guard lock(SoundFont::renderLock());
    beginAtEnd_ = on && prepared_ && songActive_;
}

// Under the render lock, with a song prepared.
void MidiRenderer::startPrepared(qint64 at, double fromSeconds) {
    beginAtEnd_ = false;
    if (songActive_) {
        releaseAllQuickly(); // a song cut short by the next one
    }
    deletePlayer(player_);
    adoptChosenFont();
    if (!prepared_) {
        return; // it could not be made again on the new synthesizer
    }
    muted_ = false;
    stopFade_.end();
    current_ = std::move(prepared_);
    player_ = preparedPlayer_;
    preparedPlayer_ = nullptr;
    resetChannels();

    // The song's first tick falls on the synthesizer's next block: after the rest of the block FluidSynth
    // has already synthesized.
    const qint64 lead = (kFluidBlock - synthesized_ % kFluidBlock) % kFluidBlock;
    // From a position: the player, told before it plays, goes there on its first callback, the song's
    // first tick, sending what comes before it but the notes; nothing of the start is heard.
    qint64 skipped = 0;
    if (fromSeconds > 0.0) {
        const double from = std::min(fromSeconds, current_->lengthSeconds());
        if (fluid_player_seek(player_, int(std::min<qint64>(current_->tickAt(from), current_->lengthTicks()))) ==
            FLUID_OK) {
            skipped = std::llround(from * sampleRate_);
        }
    }
    startCurrent(at + lead - skipped);
}

void MidiRenderer::startCurrent(qint64 startFrame) {
    SoundFont::beginSongLog();
    fluid_player_play(player_);
    songStart_ = startFrame;
    songEnd_ = startFrame + std::llround(current_->lengthSeconds() * sampleRate_);
    songActive_ = true;
    idle_ = false;
}

// A new song starts from the channel state of a fresh synthesizer, as if the device had been reopened,
// without silencing what the last song left ringing. Only controllers that differ are sent.
void MidiRenderer::resetChannels() {
    for (int ch = 0; ch < int(freshChannels_.size()); ++ch) {
        const ChannelState &fresh = freshChannels_[size_t(ch)];
        fluid_synth_cc(synth_, ch, kResetAllControllers, 0);
        for (int cc = 0; cc < 128; ++cc) {
            int value = 0;
            if (restoredOnNewSong(cc) && fluid_synth_get_cc(synth_, ch, cc, &value) == FLUID_OK &&
                value != fresh.cc[cc]) {
                fluid_synth_cc(synth_, ch, cc, fresh.cc[cc]);
            }
        }
        int bend = 0;
        if (fluid_synth_get_pitch_bend(synth_, ch, &bend) == FLUID_OK && bend != fresh.pitchBend) {
            fluid_synth_pitch_bend(synth_, ch, fresh.pitchBend);
        }
        fluid_synth_pitch_wheel_sens(synth_, ch, fresh.bendRange);
        fluid_synth_bank_select(synth_, ch, fresh.bank);
        fluid_synth_program_change(synth_, ch, fresh.program);
    }
}

// "Stop": every voice, held, sustained or already releasing, fades out within the short release time from
// the level it is at (a new note-off restarts each voice's release from where it is).
void MidiRenderer::releaseAllQuickly() {
    for (int ch = 0; ch < int(freshChannels_.size()); ++ch) {
        fluid_synth_cc(synth_, ch, kSustainPedal, 0);
        fluid_synth_cc(synth_, ch, kSostenutoPedal, 0);
    }
    fluid_synth_get_voicelist(synth_, voices_.data(), int(voices_.size()) - 1, -1);
    for (fluid_voice_t *voice : voices_) {
        if (!voice) {
            break;
        }
        fluid_voice_gen_set(voice, GEN_VOLENVRELEASE, kStopReleaseTimecents);
        fluid_voice_update_param(voice, GEN_VOLENVRELEASE);
        fluid_voice_gen_set(voice, GEN_MODENVRELEASE, kStopReleaseTimecents);
        fluid_voice_update_param(voice, GEN_MODENVRELEASE);
    }
    fluid_synth_all_notes_off(synth_, -1);
}

// End of Track: the song stops sending (FluidSynth would send events at the very last tick a little later)
// and what it still holds is let go, each note with its own release, ringing on into the next song.
void MidiRenderer::releaseAllAtEnd() {
    if (player_) {
        fluid_player_set_playback_callback(player_, dropEvent, nullptr);
    }
    for (int ch = 0; ch < int(freshChannels_.size()); ++ch) {
        fluid_synth_cc(synth_, ch, kSustainPedal, 0);
        fluid_synth_cc(synth_, ch, kSostenutoPedal, 0);
    }
    fluid_synth_all_notes_off(synth_, -1);
}

void MidiRenderer::stopSong(bool fade) {
    Locked lock(*this);
    released_.push_back(dropTail()); // what the last font still rang stops with the song
    if (!synth_) {
        return;
    }
    songActive_ = false;
    beginAtEnd_ = false;
    deletePlayer(player_);
    current_.reset();
    releaseAllQuickly();
    // A ramp on the output rather than on each voice: instruments release at their own pace, and a
    // SoundFont's slow release must not make a stop slow.
    muted_ = true;
    stopFade_.begin(fade ? kStopFadeFrames : 0);
    if (!fade) {
        silence();
    }
}

// Nothing is heard from here to the next begin(): rendering on until the effects' tails died away would
// be work for nothing, so they are cleared with everything else (the next song resets its channels to a
// fresh synthesizer's anyway), and the synthesizer rests at once.
void MidiRenderer::silence() {
    fluid_synth_system_reset(synth_);
    released_.push_back(dropTail());
    idle_ = true;
}

bool MidiRenderer::playing() const {
    std::lock_guard lock(SoundFont::renderLock());
    return songActive_;
}

qint64 MidiRenderer::framesBeforeEnd() const {
    std::lock_guard lock(SoundFont::renderLock());
    return songActive_ ? std::max<qint64>(songEnd_ - outFrames_, 0) : -1;
}

bool MidiRenderer::idle() const {
    std::lock_guard lock(SoundFont::renderLock());
    return idle_ && !tailSynth_;
}

void MidiRenderer::synthesize(float *out, int frames) {
    fluid_synth_write_float(synth_, frames, out, 0, 2, out, 1, 2);
    synthesized_ += frames;
}

void MidiRenderer::render(float *out, int frames, bool &ended, int &endedAtFrame) {
    ended = false;
    endedAtFrame = 0;
    if (frames <= 0) {
        return;
    }
    Locked lock(*this);
    const qint64 fedBefore = work_.eventsFed;
    bool synthesized = false;
    int done = 0;
    while (done < frames) {
        int n = frames - done;
        const qint64 now = outFrames_ + done;
        if (songActive_) {
            if (songEnd_ <= now) {
                releaseAllAtEnd();
                songActive_ = false;
                ended = true;
                endedAtFrame = done;
                if (beginAtEnd_ && prepared_) {
                    startPrepared(now); // the cued song, on this very frame; what rings goes on under it
                }
                continue;
            }
            n = int(std::min<qint64>(n, songEnd_ - now));
        }
        float *at = out + size_t(done) * 2;
        if ((idle_ && !tailSynth_) || !synth_) {
            done += n;
            continue;
        }
        const int m = std::min(n, kMaxBlock);
        float peak = 0.0f;
        if (idle_) {
            std::fill_n(scratch_.begin(), size_t(m) * 2, 0.0f); // only the old font's tail sounds
        } else {
            synthesize(scratch_.data(), m);
            synthesized = true;
            for (int i = 0; i < m * 2; ++i) {
                peak = std::max(peak, std::fabs(scratch_[size_t(i)]));
            }
        }
        renderTail(scratch_.data(), m);
        if (!muted_) {
            addInto(at, scratch_.data(), m);
        } else if (stopFade_.fading()) {
            stopFade_.mixInto(at, scratch_.data(), m);
            if (!stopFade_.fading()) {
                silence();
                done += m;
                continue;
            }
        }
        if (!idle_ && !songActive_ && peak < kSilence && fluid_synth_get_active_voice_count(synth_) == 0) {
            idle_ = true; // nothing left to hear until the next song: stop spending time on silence
        }
        done += m;
    }
    outFrames_ += frames;
    work_.mostEventsInOneRender = std::max(work_.mostEventsInOneRender, work_.eventsFed - fedBefore);
    work_.rendersSynthesized += synthesized ? 1 : 0;
}

void MidiRenderer::setSampleRate(int sampleRate) {
    Locked lock(*this);
    if (sampleRate == sampleRate_ && synth_) {
        return;
    }
    released_.push_back(dropTail());
    const bool resume = songActive_ && current_;
    const double elapsed = resume ? std::max(0.0, double(outFrames_ - songStart_) / sampleRate_) : 0.0;

    destroySynth();
    synthesized_ = 0;
    songActive_ = false;
    idle_ = true;
    sampleRate_ = sampleRate;
    if (!createSynth()) {
        current_.reset();
        prepared_.reset();
        return;
    }
    if (prepared_) {
        preparedPlayer_ = newPlayer(*prepared_);
        if (!preparedPlayer_) {
            prepared_.reset();
        }
    }
    if (resume) {
        player_ = newPlayer(*current_);
        if (player_) {
            fluid_player_seek(player_,
                              int(std::min<qint64>(current_->tickAt(elapsed), current_->lengthTicks())));
            startCurrent(outFrames_ - std::llround(elapsed * sampleRate_));
        } else {
            current_.reset();
        }
    }
}

} // namespace tombolix
