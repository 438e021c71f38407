#pragma once

#include "realtime/stopfade.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

using fluid_player_t = struct _fluid_player_t;
using fluid_synth_t = struct _fluid_synth_t;
using fluid_settings_t = struct _fluid_hashtable_t;
using fluid_voice_t = struct _fluid_voice_t;
using fluid_midi_event_t = struct _fluid_midi_event_t;

namespace tombolix {

class MidiSong;
class SoundFont;

// Renders one player's MIDI songs through its own FluidSynth synthesizer at the output rate.
//
// The synthesizer is kept from song to song, so notes still releasing at one song's End of Track ring on
// while the next begins; each song gets a fresh fluid_player on sample time. The end of a song is decided
// here, at the End of Track the file declares (through its tempo map), not by FluidSynth's "done" status.
//
// Threading: every member runs on the thread that drives the renderer: in the program, a player's
// synthesizer thread (MidiStream makes the renderer there and calls nothing else on it), which renders
// ahead of the output; never the UI thread or the output's real-time thread, since FluidSynth parses a
// song and allocates in its first block, and a SoundFont may load its samples when a preset is first
// chosen. Every call takes SoundFont::renderLock(), because all synthesizers that borrow the shared font
// must be driven one at a time; so a second thread may drive it too (a test renders on one thread while
// another prepares and stops songs), only slower. It is destroyed on whichever thread owns it last.
class MidiRenderer {
public:
    // Frames render() synthesizes in one go; larger requests are split.
    static constexpr int kMaxBlock = 8192;
    // The synthesizer's gain. FluidSynth's default (0.2) leaves General MIDI music about 8 dB below the
    // -20 dBFS or so of ordinary recordings (the openttd-openmsx pieces through TimGM6mb: median -28 dBFS
    // RMS), so a list that mixes MIDI and sound files would jump in level from song to song. Peaks that
    // this pushes past full scale are the output limiter's to turn down.
    static constexpr double kGain = 0.5;
    // Length of the ramp that stops a song (about 5 ms).
    static constexpr int kStopFadeFrames = StopFade::kFrames;
    // No real song file comes near this; a larger one is refused before it is read.
    static constexpr qint64 kMaxFileBytes = 8 * 1024 * 1024;

    // Creates the synthesizer; the SoundFont is loaded once per process and shared (this may wait for
    // its load).
    explicit MidiRenderer(int sampleRate);
    // The same with a given SoundFont (null: no SoundFont, so nothing can be prepared).
    MidiRenderer(int sampleRate, std::shared_ptr<SoundFont> soundFont);
    ~MidiRenderer();
    MidiRenderer(const MidiRenderer &) = delete;
    MidiRenderer &operator=(const MidiRenderer &) = delete;

    // Where each song that begins gets its SoundFont; a null answer keeps the font in use. Asked under
    // SoundFont::renderLock(), so it must not wait (SoundFont::current).
    using FontChoice = std::function<std::shared_ptr<SoundFont>()>;
    // From now on every song begins through the font `choice` gives. When that is not the font in use,
    // the song gets a synthesizer of its own on it and the old synthesizer rings out the notes the last
    // song left sounding under it, then goes with its hold on the old font; a song already playing is
    // never moved. Without this the renderer keeps the font it was made with.
    void followFontChoice(FontChoice choice);

    // Any thread: true when the first bytes are a Standard MIDI File ("MThd") or RIFF RMID.
    static bool looksLikeMidi(const QByteArray &head);
    // Reads and checks the whole file. False for anything that is not a playable SMF 0/1 or RMID
    // (missing, unreadable, empty, corrupt, a folder), or when there is no SoundFont; `why`, when given,
    // then says which, for a person to read. Replaces any prepared song not yet begun (a failed prepare
    // leaves none).
    bool prepare(const QString &path, const char **why = nullptr);
    // The prepared song starts at the next render() call. (Sample-accurate start.) With `fromSeconds`,
    // it starts that far in (clamped to its length): FluidSynth's player seeks there, sending every
    // event before it but the notes (fluid_player_seek), so each channel's program, bank, controllers
    // and pitch bend are what they would have been; a note held across the position is not struck again.
    void begin(double fromSeconds = 0.0);
    // With `on`, the prepared song begins on the current song's End of Track frame, within the render()
    // call that reaches it (its first tick on the synthesizer's next 64-frame block, as for begin()), and
    // the notes the first leaves ringing go on under it. Ignored when no song plays or none is prepared;
    // begin(), stopSong() and prepare() cancel it.
    void beginAtEnd(bool on);
    // Ends the current song. With `fade`, whatever sounds (held, sustained or releasing, whatever the
    // instrument's own release) ramps to silence over kStopFadeFrames, never a click; without it, it
    // falls silent at once, for a caller that fades what it already has ahead. Either way nothing more
    // sounds until the next begin().
    void stopSong(bool fade = true);
    // True while the synthesizer has nothing to say: no song, no voice, no tail. render() then only
    // advances time, so a thread that renders ahead may sleep.
    bool idle() const;
    // True while a song has begun and not reached its End of Track (or been stopped).
    bool playing() const;
    // Frames render() will give before the current song's End of Track; -1 when no song plays.
    qint64 framesBeforeEnd() const;
    // ADDS `frames` stereo float frames (interleaved L,R) into `out`. Sets `ended` true the first time the
    // song reaches its End of Track within this block (endedAtFrame = frame index within the block).
    void render(float *out, int frames, bool &ended, int &endedAtFrame);
    // The output's rate changed. A song in progress goes on from where it was (notes sounding at that
    // moment are cut).
    void setSampleRate(int sampleRate);

    // The length of the prepared song, in seconds (0 when none is prepared).
    double preparedLengthSeconds() const;

    // What the synthesizer was asked to do: MIDI events handed to FluidSynth, in all and at most in one
    // render() call, and the render() calls that synthesized anything.
    struct Work {
        qint64 eventsFed = 0;
        qint64 mostEventsInOneRender = 0;
        qint64 rendersSynthesized = 0;
    };
    Work work() const;

private:
    struct ChannelState {
        int cc[128] = {};
        int bank = 0;
        int program = 0;
        int pitchBend = 8192;
        int bendRange = 2;
    };

    bool createSynth();
    void destroySynth();
    void adoptChosenFont();
    [[nodiscard]] std::shared_ptr<SoundFont> dropTail();
    void renderTail(float *out, int frames);
    fluid_player_t *newPlayer(const MidiSong &song);
    static int feedEvent(void *renderer, fluid_midi_event_t *event);
    void deletePlayer(fluid_player_t *&player);
    void startCurrent(qint64 startFrame);
    // `fromSeconds`: where in the song it begins (begin()).
    void startPrepared(qint64 at, double fromSeconds = 0.0);
    void resetChannels();
    void releaseAllQuickly();
    void releaseAllAtEnd();
    void silence();
    void synthesize(float *out, int frames);

    std::shared_ptr<SoundFont> font_;
    FontChoice fontChoice_;
    int sampleRate_ = 0;
    fluid_settings_t *settings_ = nullptr;
    fluid_synth_t *synth_ = nullptr;
    // The synthesizer of the font in use before the last switch, ringing out what the last song left
    // sounding; it goes, with its hold on that font, once it is silent or the next stop.
    fluid_settings_t *tailSettings_ = nullptr;
    fluid_synth_t *tailSynth_ = nullptr;
    std::shared_ptr<SoundFont> tailFont_;
    std::vector<float> tailScratch_; // kMaxBlock stereo frames
    // Fonts let go under the render lock, released once it is: the last reference to a font takes it.
    std::vector<std::shared_ptr<SoundFont>> released_;
    class Locked;

    std::unique_ptr<MidiSong> prepared_;
    fluid_player_t *preparedPlayer_ = nullptr;
    std::unique_ptr<MidiSong> current_;
    fluid_player_t *player_ = nullptr;

    // Positions in output frames, counted from the first render() call.
    qint64 outFrames_ = 0;    // frames handed out by render()
    qint64 synthesized_ = 0;  // frames taken from the synthesizer (it works in 64-frame blocks)
    bool songActive_ = false; // the current song has not reached its End of Track
    qint64 songEnd_ = 0;      // output frame of the current song's End of Track
    qint64 songStart_ = 0;    // output frame of its first tick
    bool idle_ = true;        // nothing sounds: render() skips the synthesizer
    bool muted_ = false;      // a song was stopped: silent until the next begin()
    StopFade stopFade_;       // the stop ramp
    bool beginAtEnd_ = false; // the prepared song follows the current one at its End of Track

    Work work_;

    std::vector<float> scratch_; // kMaxBlock stereo frames
    std::vector<fluid_voice_t *> voices_;
    std::vector<ChannelState> freshChannels_; // each channel as a new synthesizer has it
};

} // namespace tombolix
