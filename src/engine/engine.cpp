#include "engine/engine.h"

#include "engine/messagesink.h"
#include "engine/randomsource.h"
#include "player/mediaplayer.h"

#include <algorithm>
#include <utility>

using namespace Qt::StringLiterals;

namespace tombolix {

std::optional<Kind> kindFromText(QStringView text)
{
    if (text == u"MIDI")
        return Kind::MIDI;
    if (text == u"WAV")
        return Kind::WAV;
    return std::nullopt;
}

QString kindText(Kind kind)
{
    return kind == Kind::MIDI ? u"MIDI"_s : u"WAV"_s;
}

Engine::Engine(MediaPlayer &midi, MediaPlayer &wav, MessageSink &messages, RandomSource &random,
               QObject *parent)
    : QObject(parent), messages_(messages), random_(random)
{
    sides_[0].player = &midi;
    sides_[1].player = &wav;
    for (Side &side : sides_)
        side.order.assign(kInitialOrderSlots, 0);
    connect(&midi, &MediaPlayer::finished, this, &Engine::HandleMIDIFinished);
    connect(&wav, &MediaPlayer::finished, this, &Engine::HandleWAVFinished);
    connect(&midi, &MediaPlayer::cueBegan, this, [this](quint64, const QString &path) { HandleCueBegan(Kind::MIDI, path); });
    connect(&wav, &MediaPlayer::cueBegan, this, [this](quint64, const QString &path) { HandleCueBegan(Kind::WAV, path); });
}

Engine::~Engine()
{
    TOMBOLIX_ASSERT_THREAD(ui_);
}

MessageSink::~MessageSink() = default;

MediaPlayer &Engine::player(Kind kind) const
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    return *sides_[index(kind)].player;
}

class Engine::RecueOnReturn {
public:
    explicit RecueOnReturn(Engine &engine) : engine_(engine) { ++engine_.commandDepth_; }
    ~RecueOnReturn()
    {
        // Commands run inside one another (PlaySong inside a notification, StopPlaying inside a device
        // change); only the outermost knows the state the players will be left in.
        if (--engine_.commandDepth_ == 0)
            engine_.recue();
    }
    RecueOnReturn(const RecueOnReturn &) = delete;
    RecueOnReturn &operator=(const RecueOnReturn &) = delete;

private:
    Engine &engine_;
};

// --- Options -------------------------------------------------------------------------------------------

void Engine::setOptions(const Options &options)
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    const RecueOnReturn recueOnReturn(*this);
    if (options == options_)
        return;
    options_ = options;
    Q_EMIT optionsChanged();
}

void Engine::selectDevice(DeviceMode mode)
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    const RecueOnReturn recueOnReturn(*this);
    Options next = options_;
    bool *marks[] = {&next.MIDIDeviceSelect, &next.WAVDeviceSelect, &next.EitherDeviceSelect,
                     &next.BothDevicesSelect};
    bool *chosen = marks[static_cast<int>(mode)];
    if (*chosen)
        return;
    for (bool *mark : marks)
        *mark = (mark == chosen);
    setOptions(next);
    StopPlaying();
}

// --- Song lists and play orders ------------------------------------------------------------------------

void Engine::setSongLists(QStringList midi, QStringList wav)
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    const RecueOnReturn recueOnReturn(*this);
    for (QStringList *list : {&midi, &wav}) {
        if (list->size() > kMaxEntries)
            list->resize(kMaxEntries);
    }
    sides_[0].list = std::move(midi);
    sides_[1].list = std::move(wav);
    forgetFailures();
    Q_EMIT songListsChanged();
}

void Engine::CreateSongLists()
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    const RecueOnReturn recueOnReturn(*this);
    for (int k = 0; k < 2; ++k) {
        auto &order = sides_[k].order;
        const auto n = static_cast<std::size_t>(sides_[k].list.size());
        // The order grows with its list; slots past the end keep whatever they held.
        if (order.size() < n)
            order.resize(n, 0);
        for (std::size_t slot = 0; slot < n; ++slot)
            order[slot] = static_cast<qint16>(slot);
    }
    if (options_.RandomPlay) {
        ShuffleSongList(Kind::MIDI);
        ShuffleSongList(Kind::WAV);
    }
}

void Engine::ShuffleSongList(Kind kind)
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    const RecueOnReturn recueOnReturn(*this);
    // Unlike the textbook shuffle, j is drawn from 0 to (max - i): the range grows as i falls. Every
    // step is a swap, so slots 0 to max still hold a permutation, and play orders stay the ones users
    // of this player know.
    auto &order = sides_[index(kind)].order;
    const int max = static_cast<int>(sides_[index(kind)].list.size()) - 1;
    for (int i = max; i >= 0; --i) {
        const qint16 t = order[i];
        const int j = roundHalfEven(random_.draw() * (max - i));
        order[i] = order[j];
        order[j] = t;
    }
}

void Engine::reshuffleAfter(Kind kind, int heard)
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    const RecueOnReturn recueOnReturn(*this);
    auto &order = sides_[index(kind)].order;
    const int n = static_cast<int>(sides_[index(kind)].list.size());
    if (order.size() < static_cast<std::size_t>(n))
        order.resize(static_cast<std::size_t>(n), 0);
    // Every order equally likely (the textbook shuffle: j from 0 to i)...
    const auto below = [this](int bound) { return std::min(bound - 1, static_cast<int>(random_.draw() * bound)); };
    for (int i = n - 1; i > 0; --i)
        std::swap(order[i], order[below(i + 1)]);
    // ...then one that begins with the song just heard trades its first slot for one of the n - 1 others,
    // each equally likely: every order that does not begin with it is reached from itself and from the
    // one order that has the heard song where it has its first, so all of them stay equally likely.
    if (n > 1 && order[0] == heard)
        std::swap(order[0], order[1 + below(n - 1)]);
}

Kind Engine::pickEither()
{
    return roundHalfEven(20.0 * random_.draw()) % 2 != 0 ? Kind::MIDI : Kind::WAV;
}

Kind Engine::takeNextPick()
{
    const std::optional<Kind> pick = std::exchange(nextPick_, std::nullopt);
    return pick ? *pick : pickEither();
}

// --- Running state -------------------------------------------------------------------------------------

QString Engine::commandCaption() const
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    return playing_ ? u"Stop"_s : u"Start"_s;
}

QString Engine::windowCaption() const
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    if (paused_)
        return u"Tombolix - Paused"_s;
    return playing_ ? u"Tombolix - Playing..."_s : u"Tombolix"_s;
}

void Engine::setPaused(bool paused)
{
    if (paused_ == paused)
        return;
    paused_ = paused;
    // Both players hold, or go on, together: the output they share pauses while either one asks it to.
    for (Kind kind : {Kind::MIDI, Kind::WAV})
        player(kind).setCommand(paused ? PlayerCommand::Pause : PlayerCommand::Resume);
    Q_EMIT runningChanged(playing_);
}

void Engine::endPause()
{
    setPaused(false);
}

void Engine::Pause()
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    const RecueOnReturn recueOnReturn(*this);
    if (playing_)
        setPaused(true);
}

void Engine::Seek(Kind kind, qint64 micros)
{
    MediaPlayer &seeking = player(kind);
    if (playing_ && !sides_[index(kind)].nowPlaying.isEmpty() && seeking.seekable())
        seeking.seekTo(std::max<qint64>(micros, 0));
}

void Engine::Resume()
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    const RecueOnReturn recueOnReturn(*this);
    setPaused(false);
}

void Engine::PlayPause()
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    const RecueOnReturn recueOnReturn(*this);
    if (!playing_)
        StartPlaying();
    else
        setPaused(!paused_);
}

void Engine::setPlaying(bool playing)
{
    if (playing_ == playing)
        return;
    playing_ = playing;
    Q_EMIT runningChanged(playing);
}

void Engine::setNowPlaying(Kind kind, const QString &path)
{
    QString &current = sides_[index(kind)].nowPlaying;
    if (current == path)
        return;
    current = path;
    Q_EMIT nowPlayingChanged(kind, path);
}

// --- Starting, playing and stopping --------------------------------------------------------------------

void Engine::CommandButtonClicked()
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    const RecueOnReturn recueOnReturn(*this);
    if (playing_)
        StopPlaying();
    else
        StartPlaying();
}

void Engine::StartPlaying()
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    const RecueOnReturn recueOnReturn(*this);
    forgetFailures();
    const bool noMIDI = sides_[0].list.isEmpty();
    const bool noWAV = sides_[1].list.isEmpty();
    switch (effectiveDeviceMode(options_)) {
    case DeviceMode::MIDI:
        if (noMIDI) {
            messages_.showMessage(u"You have not selected any MIDI files"_s, u"Error"_s);
            return;
        }
        sides_[0].armed = true;
        player(Kind::MIDI).setSilent(false);
        PlaySong(Kind::MIDI, sides_[0].position);
        break;
    case DeviceMode::WAV:
        if (noWAV) {
            messages_.showMessage(u"You have not selected any WAV files"_s, u"Error"_s);
            return;
        }
        sides_[1].armed = true;
        player(Kind::WAV).setSilent(false);
        PlaySong(Kind::WAV, sides_[1].position);
        break;
    case DeviceMode::Either:
    case DeviceMode::Both:
        if (noMIDI || noWAV) {
            messages_.showMessage(u"You have not selected any MIDI and/or WAV files"_s, u"Error"_s);
            return;
        }
        sides_[0].armed = sides_[1].armed = true;
        player(Kind::MIDI).setSilent(false);
        player(Kind::WAV).setSilent(false);
        if (effectiveDeviceMode(options_) == DeviceMode::Either) {
            const Kind kind = pickEither();
            PlaySong(kind, sides_[index(kind)].position);
        } else {
            PlaySong(Kind::MIDI, sides_[0].position);
            PlaySong(Kind::WAV, sides_[1].position);
        }
        break;
    }
    setPlaying(true);
}

void Engine::PlaySong(Kind kind, int position)
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    const RecueOnReturn recueOnReturn(*this);
    const int k = index(kind);
    if (!sides_[k].armed)
        return; // a disarmed player is never started
    sides_[k].armed = false;
    if (adoptBegun(kind, position))
        return;
    // The stop below ends any playback this player still owes an answer for; that answer must not be
    // taken for the end of the song started here.
    forgetOwed(kind);
    MediaPlayer &p = player(kind);
    p.setCommand(PlayerCommand::Stop);
    p.setCommand(PlayerCommand::Close);
    if (begun_ && begun_->kind == kind)
        begun_.reset(); // a song it said it began is stopped with the rest
    setNowPlaying(kind, QString());

    const std::optional<Slot> slot = slotFor(kind, position);
    if (!slot)
        return; // the list was emptied while playing: nothing to give the player; it stays disarmed
    // A start outside the list begins at slot 0, and the position follows so the list moves on from there.
    if (slot->position != position)
        sides_[k].position = static_cast<qint16>(slot->position);

    const QString &path = sides_[k].list[slot->song];
    sides_[k].song = slot->song;
    p.setFileName(path);
    p.setSilent(false);
    p.setCommand(PlayerCommand::Open);
    p.setFrom(0);
    p.setCommand(PlayerCommand::Play);
    ++sides_[k].pending;
    setNowPlaying(kind, path);
    sides_[k].armed = true;
    // The notification of this song's end draws the player for the next; drawing it now instead lets
    // that song be cued while this one plays. The draws come in the same order either way.
    if (options_.EitherDeviceSelect)
        nextPick_ = pickEither();
}

bool Engine::adoptBegun(Kind kind, int position)
{
    const int k = index(kind);
    const std::optional<Slot> slot = slotFor(kind, position);
    if (!begun_ || begun_->kind != kind || !slot || sides_[k].list[slot->song] != begun_->path)
        return false;
    // The player began this very song on the frame the last one ended: it sounds already, and owes its
    // notification (counted when it said it began). The list follows as if it had been started here.
    begun_.reset();
    sides_[k].position = static_cast<qint16>(slot->position);
    sides_[k].song = slot->song;
    setNowPlaying(kind, sides_[k].list[slot->song]);
    sides_[k].armed = true;
    if (options_.EitherDeviceSelect)
        nextPick_ = pickEither();
    return true;
}

std::optional<Engine::Slot> Engine::slotFor(Kind kind, int position) const
{
    const int k = index(kind);
    const int n = static_cast<int>(sides_[k].list.size());
    if (n == 0)
        return std::nullopt;
    // Previous while stopped can leave -1 or -2, and a list that shrank can leave a position past its end.
    if (position < 0 || position >= n)
        position = 0;
    // The order can be shorter than its list, or name entries past its end, only while the lists changed
    // without CreateSongLists: never read past either end.
    const std::vector<qint16> &order = sides_[k].order;
    const auto slot = static_cast<std::size_t>(position);
    int song = slot < order.size() ? order[slot] : position;
    if (song < 0 || song >= n)
        song = position;
    return Slot{position, song};
}

void Engine::stopAndCloseBoth()
{
    begun_.reset();
    for (Kind kind : {Kind::MIDI, Kind::WAV}) {
        player(kind).setCommand(PlayerCommand::Stop);
        player(kind).setCommand(PlayerCommand::Close);
        setNowPlaying(kind, QString());
    }
}

void Engine::forgetOwed(Kind kind)
{
    const int k = index(kind);
    sides_[k].stale += sides_[k].pending;
    sides_[k].pending = 0;
}

void Engine::StopPlaying()
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    const RecueOnReturn recueOnReturn(*this);
    sides_[0].armed = sides_[1].armed = false;
    nextPick_.reset();
    forgetOwed(Kind::MIDI);
    forgetOwed(Kind::WAV);
    stopAndCloseBoth();
    // What was held is stopped: the resume that ends the pause sounds none of it.
    endPause();
    setPlaying(false);
    sides_[0].position = sides_[1].position = 0;
}

void Engine::CommandReshuffleClicked()
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    const RecueOnReturn recueOnReturn(*this);
    ShuffleSongList(Kind::MIDI);
    ShuffleSongList(Kind::WAV);
    if (playing_)
        StopPlaying();
}

// Playing with no "Play" left to answer would show "Playing" for ever with nothing sounding: stop
// instead, so the window tells the truth.
void Engine::stopIfStranded()
{
    if (playing_ && sides_[0].pending == 0 && sides_[1].pending == 0)
        StopPlaying();
}

// --- Advancing on completion ---------------------------------------------------------------------------

Engine::Step Engine::stepAfter(Kind kind) const
{
    const int k = index(kind);
    if (sides_[k].position + 1 < sides_[k].list.size())
        return Step::Next;
    if (!options_.RepeatPlay)
        return Step::End;
    // The Reshuffle mark alone decides, whatever Random Play says.
    return options_.Reshuffle ? Step::Reshuffle : Step::Wrap;
}

void Engine::advance(Kind kind, void (Engine::*noRepeatAction)())
{
    const int k = index(kind);
    const Step step = stepAfter(kind);
    sides_[k].position = static_cast<qint16>(std::min(sides_[k].position + 1, int(kMaxEntries)));
    switch (step) {
    case Step::Next:
        break;
    case Step::End:
        (this->*noRepeatAction)();
        return;
    case Step::Reshuffle:
        reshuffleAfter(kind, sides_[k].song);
        sides_[k].position = 0;
        break;
    case Step::Wrap:
        sides_[k].position = 0;
        break;
    }
    PlaySong(kind, sides_[k].position);
}

void Engine::clearWavFlag()
{
    sides_[1].armed = false;
}

void Engine::forgetFailures()
{
    for (int k = 0; k < 2; ++k) {
        sides_[k].failed.assign(static_cast<std::size_t>(sides_[k].list.size()), false);
        sides_[k].failedCount = 0;
    }
}

bool Engine::noteFailure(Kind kind)
{
    const int k = index(kind);
    const int song = sides_[k].song;
    if (song >= 0 && song < static_cast<int>(sides_[k].failed.size()) && !sides_[k].failed[static_cast<std::size_t>(song)]) {
        sides_[k].failed[static_cast<std::size_t>(song)] = true;
        ++sides_[k].failedCount;
    }
    // Songs, not attempts, are counted: a reshuffle at the wrap or Either's draws can try one song twice
    // before another once.
    const auto allFailed = [this](Kind list) { return sides_[index(list)].failedCount >= sides_[index(list)].list.size(); };
    switch (effectiveDeviceMode(options_)) {
    case DeviceMode::MIDI:
        return allFailed(Kind::MIDI);
    case DeviceMode::WAV:
        return allFailed(Kind::WAV);
    case DeviceMode::Either:
    case DeviceMode::Both:
        break;
    }
    return allFailed(Kind::MIDI) && allFailed(Kind::WAV);
}

void Engine::handleFinished(Kind kind, int code)
{
    const int k = index(kind);
    if (sides_[k].stale > 0) {
        // The answer to a playback that a stop ended, arriving after a new Start: it is no song's end.
        --sides_[k].stale;
        return;
    }
    if (sides_[k].pending > 0 && --sides_[k].pending == 0)
        setNowPlaying(kind, QString());
    moveOn(kind, code);
}

void Engine::moveOn(Kind kind, int code)
{
    const int k = index(kind);
    if (code != MediaPlayer::kFailed) {
        forgetFailures(); // a song was heard, or a command moved on: a new pass begins
    } else if (playing_ && sides_[k].armed && noteFailure(kind)) {
        // Going round again would be the same silence, a few songs a second: stop as Stop does, then say so.
        StopPlaying();
        messages_.showMessage(u"None of the selected files can be played."_s, u"Error"_s);
        return;
    }

    if (playing_ && sides_[k].armed) {
        if (options_.EitherDeviceSelect) {
            sides_[0].armed = sides_[1].armed = true;
            player(Kind::MIDI).setSilent(false);
            player(Kind::WAV).setSilent(false);
            advance(takeNextPick(), &Engine::Next);
        } else if (kind == Kind::MIDI) {
            advance(Kind::MIDI, &Engine::StopPlaying);
        } else {
            // In Both mode the WAV side ends alone and the MIDI side plays on.
            advance(Kind::WAV, options_.BothDevicesSelect ? &Engine::clearWavFlag : &Engine::StopPlaying);
        }
    }
    stopIfStranded();
}

void Engine::HandleMIDIFinished(int code)
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    const RecueOnReturn recueOnReturn(*this);
    handleFinished(Kind::MIDI, code);
}

void Engine::HandleWAVFinished(int code)
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    const RecueOnReturn recueOnReturn(*this);
    handleFinished(Kind::WAV, code);
}

void Engine::HandleCueBegan(Kind kind, const QString &path)
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    const RecueOnReturn recueOnReturn(*this);
    const int k = index(kind);
    const Kind other = kind == Kind::MIDI ? Kind::WAV : Kind::MIDI;
    if (!playing_) {
        // Nothing the engine plays moves on: the song is no one's (a player only begins a song it was
        // cued with while playing, so this is a player's fault), and it stops.
        player(kind).setCommand(PlayerCommand::Stop);
        return;
    }
    // The song that ended is the one the cue followed: this player's own, or in Either mode the other
    // player's, whose own notification of that end is then dropped as it arrives.
    Kind ended = kind;
    if (options_.EitherDeviceSelect && sides_[k].pending == 0 && sides_[index(other)].pending > 0) {
        ended = other;
        forgetOwed(other);
        setNowPlaying(other, QString());
    }
    // The song that began owes its own notification; the one that ended owes none any more.
    if (ended != kind)
        ++sides_[k].pending;
    begun_ = Begun{kind, path};
    moveOn(ended, MediaPlayer::kEnded);
    if (!begun_)
        return; // taken as the song the list moved on to
    // The list went another way and nothing stopped the song (it cannot happen while the cue was what the
    // engine expected): it stops as any song the list leaves.
    begun_.reset();
    forgetOwed(kind);
    player(kind).setCommand(PlayerCommand::Stop);
    setNowPlaying(kind, QString());
    stopIfStranded();
}

// --- Cues ---------------------------------------------------------------------------------------------

QString Engine::expectedSong(Kind kind) const
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    const int k = index(kind);
    // A stopped playback's notification is dropped on arrival and changes nothing, so only a playback
    // still owed an answer can move the list on: this player's own, or in Either mode the other one's,
    // whose end then gives this player its next song.
    const bool owed = sides_[k].pending > 0 || (options_.EitherDeviceSelect && sides_[1 - k].pending > 0);
    if (!owed || !playing_ || !sides_[k].armed)
        return {};
    if (options_.EitherDeviceSelect && nextPick_ != kind)
        return {}; // the next song goes to the other player, or its player is not drawn yet
    int position = 0;
    switch (stepAfter(kind)) {
    case Step::Next:
        position = std::min(sides_[k].position + 1, int(kMaxEntries));
        break;
    case Step::Wrap:
        position = 0;
        break;
    case Step::Reshuffle: // the new order is drawn when the song ends
    case Step::End:
        return {};
    }
    const std::optional<Slot> slot = slotFor(kind, position);
    return slot ? sides_[k].list[slot->song] : QString();
}

void Engine::recue()
{
    for (Kind kind : {Kind::MIDI, Kind::WAV}) {
        QString path = expectedSong(kind);
        QString &last = sides_[index(kind)].cue;
        if (path == last)
            continue;
        last = std::move(path);
        player(kind).setCue(last);
    }
}

// --- Next and Previous ---------------------------------------------------------------------------------
// Neither starts a song: each stops the players, arms and sets the position one slot before the song
// wanted; the finished notification of the stopped playback then plays it.

void Engine::arm(Kind kind)
{
    const int k = index(kind);
    sides_[k].armed = true;
    player(kind).setSilent(false);
    if (sides_[k].position > sides_[k].list.size() - 1)
        sides_[k].position = 0;
}

void Engine::back(Kind kind)
{
    const int k = index(kind);
    int p = sides_[k].position - 2;
    if (p < -1)
        p = static_cast<int>(sides_[k].list.size()) - 2;
    sides_[k].position = static_cast<qint16>(p);
}

void Engine::Next()
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    const RecueOnReturn recueOnReturn(*this);
    sides_[0].armed = sides_[1].armed = false;
    nextPick_.reset();
    stopAndCloseBoth();
    switch (effectiveDeviceMode(options_)) {
    case DeviceMode::MIDI:
        arm(Kind::MIDI);
        break;
    case DeviceMode::WAV:
        arm(Kind::WAV);
        break;
    case DeviceMode::Either:
        // Both armed: whichever player's playback was stopped, its notification moves the list on.
        arm(Kind::MIDI);
        arm(Kind::WAV);
        break;
    case DeviceMode::Both:
        arm(Kind::WAV);
        arm(Kind::MIDI);
        break;
    }
    endPause();
    stopIfStranded();
}

void Engine::Previous()
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    const RecueOnReturn recueOnReturn(*this);
    sides_[0].armed = sides_[1].armed = false;
    nextPick_.reset();
    stopAndCloseBoth();
    const DeviceMode mode = effectiveDeviceMode(options_);
    if (mode == DeviceMode::MIDI || mode == DeviceMode::WAV) {
        const Kind kind = mode == DeviceMode::MIDI ? Kind::MIDI : Kind::WAV;
        back(kind);
        sides_[index(kind)].armed = true;
        player(kind).setSilent(false);
    } else {
        sides_[0].armed = sides_[1].armed = true;
        player(Kind::MIDI).setSilent(false);
        player(Kind::WAV).setSilent(false);
        if (mode == DeviceMode::Either) {
            back(pickEither());
        } else {
            back(Kind::MIDI);
            back(Kind::WAV);
        }
    }
    endPause();
    stopIfStranded();
}

} // namespace tombolix
