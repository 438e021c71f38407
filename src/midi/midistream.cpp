#include "midi/midistream.h"

#include "midi/midirenderer.h"
#include "midi/soundfont.h"
#include "realtime/frames.h"

#include <algorithm>
#include <chrono>

namespace tombolix {

MidiStream::MidiStream(int sampleRate, std::function<void()> wake, FontSource font, Lead lead)
    : rate_(sampleRate), lead_(lead), wake_(std::move(wake)), font_(std::move(font)), ring_(kRingFrames),
      block_(std::make_unique<float[]>(2 * kBlockFrames))
{
    thread_.start("tbx-synthesizer", [this] { run(); });
}

MidiStream::~MidiStream()
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    thread_.join();
}

void MidiStream::push(Command command)
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    {
        std::lock_guard lock(mutex_);
        commands_.push_back(std::move(command));
    }
    thread_.wake();
}

bool MidiStream::sleep(int room, std::optional<std::chrono::steady_clock::time_point> until)
{
    TOMBOLIX_ASSERT_THREAD(synthesizer_);
    wakeAtRoom_.store(room, std::memory_order_relaxed);
    thread_.wait(
        [&] {
            if (ring_.writable() >= room)
                return true;
            std::lock_guard lock(mutex_);
            return !commands_.empty();
        },
        until);
    wakeAtRoom_.store(INT_MAX, std::memory_order_relaxed);
    return !thread_.quitting();
}

void MidiStream::play(const QString &path, quint64 serial, bool awaitCue, qint64 fromMicros)
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    quint64 epoch = 0;
    if (lead_ == Lead::FarAhead) {
        // What is ahead (a ringing tail, far ahead) goes at once; the output fades what it queued.
        held_.store(true, std::memory_order_release);
        stopFade_.store(0, std::memory_order_relaxed);
        epoch = stopEpoch_.fetch_add(1, std::memory_order_acq_rel) + 1;
    }
    push({Command::Type::Play, path, serial, epoch, 0, awaitCue, fromMicros});
}

void MidiStream::playHeldForJoin(const QString &path, quint64 serial, bool awaitCue)
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    joinSerial_.store(serial, std::memory_order_relaxed);
    held_.store(true, std::memory_order_release);
    stopFade_.store(0, std::memory_order_relaxed);
    const quint64 epoch = stopEpoch_.fetch_add(1, std::memory_order_acq_rel) + 1;
    push({Command::Type::Play, path, serial, epoch, 0, awaitCue});
}

void MidiStream::cue(const QString &path, quint64 serial, quint64 follows)
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    push({Command::Type::Cue, path, serial, 0, follows});
}

void MidiStream::stop(int fadeFrames)
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    // The real-time thread starts its fade on the next block, without waiting for this thread.
    joinSerial_.store(0, std::memory_order_relaxed);
    held_.store(false, std::memory_order_release);
    stopFade_.store(std::clamp(fadeFrames, 0, kFadeFrames), std::memory_order_relaxed);
    const quint64 epoch = stopEpoch_.fetch_add(1, std::memory_order_acq_rel) + 1;
    push({Command::Type::Stop, {}, 0, epoch});
}

void MidiStream::run()
{
    synthesizer_.bind();
    std::shared_ptr<SoundFont> font;
    if (font_) {
        font = font_();
    } else {
        // A large font can take a second to load: wait for it, but never past an exit.
        for (;;) {
            if (thread_.quitting())
                return;
            if (auto loaded = SoundFont::sharedWithin(std::chrono::milliseconds(50))) {
                font = *loaded;
                break;
            }
        }
    }
    renderer_ = std::make_unique<MidiRenderer>(rate_, std::move(font));
    // The process-wide font may be chosen again while this stream lives: each song begins with the one
    // chosen last, never one a given source pins.
    if (!font_)
        renderer_->followFontChoice(&SoundFont::current);
    ready_.store(true, std::memory_order_release);

    std::deque<Command> todo;
    for (;;) {
        if (renderer_->idle()) {
            resting_.store(true, std::memory_order_release);
            const bool go = sleep(INT_MAX);
            resting_.store(false, std::memory_order_release);
            if (!go)
                return;
        } else if (!wantsBlock()) {
            // Until the output has taken what it takes: a server's output takes large blocks a few
            // times a second, a device's one period.
            int room = kRingFrames / 2;
            std::optional<std::chrono::steady_clock::time_point> until;
            if (cueHolds()) {
                room = INT_MAX; // no room would let the song past its end
                until = awaitCueUntil_;
            } else if (lead_ == Lead::CloseBetweenSongs && !renderer_->playing()) {
                room = kRingFrames - kBetweenSongsFrames + 1;
            }
            if (!sleep(room, until))
                return;
        }
        if (thread_.quitting())
            return;
        {
            std::lock_guard lock(mutex_);
            todo.swap(commands_);
        }
        for (const Command &command : todo)
            apply(command);
        todo.clear();
        if (!renderer_->idle() && wantsBlock())
            renderBlock();
    }
}

bool MidiStream::wantsBlock() const
{
    TOMBOLIX_ASSERT_THREAD(synthesizer_);
    if (ring_.writable() < kBlockFrames || cueHolds())
        return false;
    if (lead_ == Lead::FarAhead)
        return true;
    // Far ahead while a song plays; close behind the output between songs, so that the next one can
    // begin about where the output is.
    return renderer_->playing() || ring_.readableByProducer() < kBetweenSongsFrames;
}

bool MidiStream::cueHolds() const
{
    TOMBOLIX_ASSERT_THREAD(synthesizer_);
    if (!awaitingCue_ || std::chrono::steady_clock::now() >= awaitCueUntil_)
        return false;
    const qint64 left = renderer_->framesBeforeEnd();
    return left >= 0 && left < kBlockFrames;
}

void MidiStream::apply(const Command &command)
{
    TOMBOLIX_ASSERT_THREAD(synthesizer_);
    switch (command.type) {
    case Command::Type::Cue:
        awaitingCue_ = false;
        cuedSerial_ = 0;
        if (!command.path.isEmpty() && command.follows == currentSerial_ && renderer_->playing() &&
            renderer_->prepare(command.path) && renderer_->preparedLengthSeconds() > 0.0) {
            cuedSerial_ = command.serial;
            cuedMicros_ = qint64(renderer_->preparedLengthSeconds() * 1e6);
        }
        renderer_->beginAtEnd(cuedSerial_ != 0);
        break;
    case Command::Type::Stop:
        renderer_->stopSong(false); // the real-time thread fades what it has; nothing more is said
        currentSerial_ = 0;
        cuedSerial_ = 0;
        awaitingCue_ = false;
        songAhead_.store(false, std::memory_order_relaxed);
        cutHere(command.stopEpoch);
        break;
    case Command::Type::Play:
        if (command.stopEpoch != 0)
            cutHere(command.stopEpoch); // the notes still ringing go on, from here
        // A song with no length counts as broken, like a sound file with no frames: a list of them would
        // otherwise go round as fast as the output can end them.
        cuedSerial_ = 0; // prepare() replaces it
        awaitingCue_ = false;
        const char *why = "it lasts no time";
        if (renderer_->prepare(command.path, &why) && renderer_->preparedLengthSeconds() > 0.0) {
            startedMicros_.store(qint64(renderer_->preparedLengthSeconds() * 1e6), std::memory_order_release);
            renderer_->begin(double(command.fromMicros) / 1e6);
            if (command.awaitCue)
                awaitCue();
            currentSerial_ = command.serial;
            songAhead_.store(true, std::memory_order_relaxed);
            startedSerial_.store(command.serial, std::memory_order_release);
        } else {
            failure_.store(why, std::memory_order_relaxed);
            failedSerial_.store(command.serial, std::memory_order_release);
        }
        if (wake_)
            wake_();
        break;
    }
}

void MidiStream::awaitCue()
{
    TOMBOLIX_ASSERT_THREAD(synthesizer_);
    awaitingCue_ = true;
    awaitCueUntil_ = std::chrono::steady_clock::now() + kAwaitCue;
}

void MidiStream::cutHere(quint64 epoch)
{
    TOMBOLIX_ASSERT_THREAD(synthesizer_);
    cutAt_.store(ring_.writeIndex(), std::memory_order_relaxed);
    cutEpoch_.store(epoch, std::memory_order_release);
}

int MidiStream::readyFrames() const
{
    TOMBOLIX_ASSERT_EXCLUSIVE(mixing_);
    // Held, or a stop not yet carried out by the synthesizer: the stream gives silence, which is no
    // one's song. Once the song's end is written, the rest is a tail that may fall behind. A song held
    // for a join counts once it has begun: the output may join it within any pass from then on.
    if (held_.load(std::memory_order_acquire) && !joinReady())
        return kUnboundedFrames;
    const quint64 requested = stopEpoch_.load(std::memory_order_acquire);
    std::size_t from = ring_.readIndex();
    int fading = 0; // frames of the stopped song that the fade still mixes
    if (requested != cutEpochSeen_) {
        if (cutEpoch_.load(std::memory_order_acquire) < requested)
            return kUnboundedFrames;
        // The stopped song's frames before the cut leave the ring only in a pass that mixes its fade, so
        // they are ready: counting only what follows the cut would leave an output that takes what is
        // ready waiting for the next song, the synthesizer waiting for the room those frames hold, and
        // both waiting for ever. The fade left is mix()'s own (a new stop starts one only after the last
        // one's frames are gone).
        const int fadeLeft = requested != handledEpoch_ && handledEpoch_ == cutEpochSeen_
                                 ? stopFade_.load(std::memory_order_relaxed)
                                 : fade_.left();
        const std::size_t cutAt = cutAt_.load(std::memory_order_relaxed);
        if (cutAt > from)
            fading =
                static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(fadeLeft), cutAt - from));
        from = std::max(from, cutAt); // what comes after the cut
    }
    if (!songAhead_.load(std::memory_order_relaxed))
        return kUnboundedFrames;
    const std::size_t end = ring_.readIndex() + static_cast<std::size_t>(ring_.readable());
    return fading + (end > from ? static_cast<int>(end - from) : 0);
}

void MidiStream::renderBlock()
{
    TOMBOLIX_ASSERT_THREAD(synthesizer_);
    float *block = block_.get();
    std::fill(block, block + 2 * kBlockFrames, 0.0f);
    const std::size_t first = ring_.writeIndex();
    bool ended = false;
    int endedAt = 0;
    renderer_->render(block, kBlockFrames, ended, endedAt);
    // The mark goes out before the frames, so the real-time thread knows of the end before it can mix
    // past it.
    if (ended && currentSerial_ != 0) {
        // The renderer began the cued song on the end frame, if one was cued.
        const bool followed = cuedSerial_ != 0 && renderer_->playing();
        pushMark({currentSerial_, first + static_cast<std::size_t>(endedAt), followed});
        currentSerial_ = followed ? cuedSerial_ : 0;
        cuedSerial_ = 0;
        songAhead_.store(followed, std::memory_order_relaxed);
        if (followed) {
            startedMicros_.store(cuedMicros_, std::memory_order_release);
            startedSerial_.store(currentSerial_, std::memory_order_release);
            awaitCue(); // the player takes it up as the song it plays, and cues what follows it in turn
        }
    }
    ring_.write(block, kBlockFrames);
    blocksRendered_.fetch_add(1, std::memory_order_acq_rel);
}

bool MidiStream::pushMark(const Mark &mark)
{
    TOMBOLIX_ASSERT_THREAD(synthesizer_);
    const std::size_t written = marksWritten_.load(std::memory_order_relaxed);
    if (written - marksRead_.load(std::memory_order_acquire) >= kMarks)
        return false; // cannot happen: a song ends at most once per block and the ring holds few blocks
    marks_[written % kMarks] = mark;
    marksWritten_.store(written + 1, std::memory_order_release);
    return true;
}

quint64 MidiStream::mix(float *out, int frames, float gain, int &endedAt, bool *followed)
{
    TOMBOLIX_ASSERT_EXCLUSIVE(mixing_);
    const quint64 ended = take(out, frames, gain, endedAt, followed);
    // The synthesizer thread sleeps until the ring has the room it wants; a system call only then.
    thread_.wakeIf([this] { return ring_.capacity() - ring_.readable() >= wakeAtRoom_.load(std::memory_order_relaxed); });
    return ended;
}

quint64 MidiStream::take(float *out, int frames, float gain, int &endedAt, bool *followed)
{
    TOMBOLIX_ASSERT_EXCLUSIVE(mixing_);
    endedAt = 0;
    if (followed)
        *followed = false;
    int done = 0;
    // Held, the stream still lets go of what its stop cut off: a Play held for a join cuts what was
    // ahead, and until those frames leave the ring the synthesizer has no room for the held song, whose
    // frames the output waits for once it has begun (readyFrames) while nothing else would drop them.
    const bool held = held_.load(std::memory_order_acquire);

    const quint64 requested = stopEpoch_.load(std::memory_order_acquire);
    if (requested != handledEpoch_) {
        if (handledEpoch_ == cutEpochSeen_) // not already fading or dropping: fade what is there
            fade_.begin(stopFade_.load(std::memory_order_relaxed));
        handledEpoch_ = requested;
    }
    if (handledEpoch_ != cutEpochSeen_) {
        if (fade_.fading()) {
            // Fade only the stopped song's frames, never the next one's: those start at the cut. What
            // is waiting is read before the cut, so that frames written after it was published are
            // counted only if it is seen too.
            const int waiting = ring_.readable();
            int n = std::min({frames, fade_.left(), waiting});
            if (cutEpoch_.load(std::memory_order_acquire) >= handledEpoch_) {
                const std::size_t cutAt = cutAt_.load(std::memory_order_relaxed);
                const std::size_t read = ring_.readIndex();
                n = cutAt > read ? static_cast<int>(std::min<std::size_t>(n, cutAt - read)) : 0;
            }
            done = ring_.mixInto(out, n, fade_.level(gain), fade_.step(gain));
            // Nothing more of the stopped song ahead: the fade is over.
            if (n < std::min(frames, fade_.left()))
                fade_.end();
            else
                fade_.advance(n);
        }
        if (fade_.fading())
            return 0;
        const int waiting = ring_.readable();
        const quint64 cut = cutEpoch_.load(std::memory_order_acquire);
        if (cut < handledEpoch_) {
            ring_.discard(waiting); // all of it belongs to the stopped song
            return 0;
        }
        const std::size_t cutAt = cutAt_.load(std::memory_order_relaxed);
        const std::size_t read = ring_.readIndex();
        if (cutAt > read)
            ring_.discard(static_cast<int>(cutAt - read));
        cutEpochSeen_ = handledEpoch_;
    }
    if (held)
        return 0;

    // Ends whose frames were dropped with a stopped song are no one's any more.
    const std::size_t from = ring_.readIndex();
    const int n = std::min(frames - done, ring_.readable());
    quint64 ended = 0;
    std::size_t written = marksWritten_.load(std::memory_order_acquire);
    std::size_t read = marksRead_.load(std::memory_order_relaxed);
    for (; read != written; ++read) {
        const Mark &mark = marks_[read % kMarks];
        if (mark.at > from + static_cast<std::size_t>(n))
            break;
        if (mark.at >= from) {
            ended = mark.serial;
            endedAt = done + static_cast<int>(mark.at - from);
            if (followed)
                *followed = mark.followed;
        }
    }
    marksRead_.store(read, std::memory_order_release);
    ring_.mixInto(out + 2 * static_cast<std::ptrdiff_t>(done), n, gain);
    return ended;
}

} // namespace tombolix
