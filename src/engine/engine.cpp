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
    : QObject(parent), players_{&midi, &wav}, messages_(messages), random_(random)
{
    for (auto &order : orders_)
        order.assign(kInitialOrderSlots, 0);
    connect(&midi, &MediaPlayer::finished, this, &Engine::HandleMIDIFinished);
    connect(&wav, &MediaPlayer::finished, this, &Engine::HandleWAVFinished);
}

Engine::~Engine()
{
    TOMBOLIX_ASSERT_THREAD(ui_);
}

MessageSink::~MessageSink() = default;

MediaPlayer &Engine::player(Kind kind) const
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    return *players_[index(kind)];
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
    lists_[0] = std::move(midi);
    lists_[1] = std::move(wav);
    forgetFailures();
    Q_EMIT songListsChanged();
}

void Engine::CreateSongLists()
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    const RecueOnReturn recueOnReturn(*this);
    for (int k = 0; k < 2; ++k) {
        auto &order = orders_[k];
        const auto n = static_cast<std::size_t>(lists_[k].size());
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
    auto &order = orders_[index(kind)];
    const int max = static_cast<int>(lists_[index(kind)].size()) - 1;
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
    auto &order = orders_[index(kind)];
    const int n = static_cast<int>(lists_[index(kind)].size());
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
        player(kind).setCommand(paused ? u"Pause" : u"Resume");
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
    QString &current = nowPlaying_[index(kind)];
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
    const bool noMIDI = lists_[0].isEmpty();
    const bool noWAV = lists_[1].isEmpty();
    switch (effectiveDeviceMode(options_)) {
    case DeviceMode::MIDI:
        if (noMIDI) {
            messages_.showMessage(u"You have not selected any MIDI files"_s, u"Error"_s);
            return;
        }
        flags_[0] = true;
        player(Kind::MIDI).setSilent(false);
        PlaySong(Kind::MIDI, positions_[0]);
        break;
    case DeviceMode::WAV:
        if (noWAV) {
            messages_.showMessage(u"You have not selected any WAV files"_s, u"Error"_s);
            return;
        }
        flags_[1] = true;
        player(Kind::WAV).setSilent(false);
        PlaySong(Kind::WAV, positions_[1]);
        break;
    case DeviceMode::Either:
    case DeviceMode::Both:
        if (noMIDI || noWAV) {
            messages_.showMessage(u"You have not selected any MIDI and/or WAV files"_s, u"Error"_s);
            return;
        }
        flags_[0] = flags_[1] = true;
        player(Kind::MIDI).setSilent(false);
        player(Kind::WAV).setSilent(false);
        if (effectiveDeviceMode(options_) == DeviceMode::Either) {
            const Kind kind = pickEither();
            PlaySong(kind, positions_[index(kind)]);
        } else {
            PlaySong(Kind::MIDI, positions_[0]);
            PlaySong(Kind::WAV, positions_[1]);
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
    if (!flags_[k])
        return; // a disarmed player is never started
    flags_[k] = false;
    // The stop below ends any playback this player still owes an answer for; that answer must not be
    // taken for the end of the song started here.
    forgetOwed(kind);
    MediaPlayer &p = player(kind);
    p.setCommand(u"Stop");
    p.setCommand(u"Close");
    setNowPlaying(kind, QString());

    const std::optional<Slot> slot = slotFor(kind, position);
    if (!slot)
        return; // the list was emptied while playing: nothing to give the player; it stays disarmed
    // A start outside the list begins at slot 0, and the position follows so the list moves on from there.
    if (slot->position != position)
        positions_[k] = static_cast<qint16>(slot->position);

    const QString &path = lists_[k][slot->song];
    song_[k] = slot->song;
    p.setFileName(path);
    p.setSilent(false);
    p.setCommand(u"Open");
    p.setFrom(0);
    p.setCommand(u"Play");
    ++pending_[k];
    setNowPlaying(kind, path);
    flags_[k] = true;
    // The notification of this song's end draws the player for the next; drawing it now instead lets
    // that song be cued while this one plays. The draws come in the same order either way.
    if (options_.EitherDeviceSelect)
        nextPick_ = pickEither();
}

std::optional<Engine::Slot> Engine::slotFor(Kind kind, int position) const
{
    const int k = index(kind);
    const int n = static_cast<int>(lists_[k].size());
    if (n == 0)
        return std::nullopt;
    // Previous while stopped can leave -1 or -2, and a list that shrank can leave a position past its end.
    if (position < 0 || position >= n)
        position = 0;
    // The order can be shorter than its list, or name entries past its end, only while the lists changed
    // without CreateSongLists: never read past either end.
    const std::vector<qint16> &order = orders_[k];
    const auto slot = static_cast<std::size_t>(position);
    int song = slot < order.size() ? order[slot] : position;
    if (song < 0 || song >= n)
        song = position;
    return Slot{position, song};
}

void Engine::stopAndCloseBoth()
{
    for (Kind kind : {Kind::MIDI, Kind::WAV}) {
        player(kind).setCommand(u"Stop");
        player(kind).setCommand(u"Close");
        setNowPlaying(kind, QString());
    }
}

void Engine::forgetOwed(Kind kind)
{
    const int k = index(kind);
    stale_[k] += pending_[k];
    pending_[k] = 0;
}

void Engine::StopPlaying()
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    const RecueOnReturn recueOnReturn(*this);
    flags_[0] = flags_[1] = false;
    nextPick_.reset();
    forgetOwed(Kind::MIDI);
    forgetOwed(Kind::WAV);
    stopAndCloseBoth();
    // What was held is stopped: the resume that ends the pause sounds none of it.
    endPause();
    setPlaying(false);
    positions_[0] = positions_[1] = 0;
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
    if (playing_ && pending_[0] == 0 && pending_[1] == 0)
        StopPlaying();
}

// --- Advancing on completion ---------------------------------------------------------------------------

Engine::Step Engine::stepAfter(Kind kind) const
{
    const int k = index(kind);
    if (positions_[k] + 1 < lists_[k].size())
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
    positions_[k] = static_cast<qint16>(std::min(positions_[k] + 1, int(kMaxEntries)));
    switch (step) {
    case Step::Next:
        break;
    case Step::End:
        (this->*noRepeatAction)();
        return;
    case Step::Reshuffle:
        reshuffleAfter(kind, song_[k]);
        positions_[k] = 0;
        break;
    case Step::Wrap:
        positions_[k] = 0;
        break;
    }
    PlaySong(kind, positions_[k]);
}

void Engine::clearWavFlag()
{
    flags_[1] = false;
}

void Engine::forgetFailures()
{
    for (int k = 0; k < 2; ++k) {
        failed_[k].assign(static_cast<std::size_t>(lists_[k].size()), false);
        failedCount_[k] = 0;
    }
}

bool Engine::noteFailure(Kind kind)
{
    const int k = index(kind);
    const int song = song_[k];
    if (song >= 0 && song < static_cast<int>(failed_[k].size()) && !failed_[k][static_cast<std::size_t>(song)]) {
        failed_[k][static_cast<std::size_t>(song)] = true;
        ++failedCount_[k];
    }
    // Songs, not attempts, are counted: a reshuffle at the wrap or Either's draws can try one song twice
    // before another once.
    const auto allFailed = [this](Kind list) { return failedCount_[index(list)] >= lists_[index(list)].size(); };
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
    if (stale_[k] > 0) {
        // The answer to a playback that a stop ended, arriving after a new Start: it is no song's end.
        --stale_[k];
        return;
    }
    if (pending_[k] > 0 && --pending_[k] == 0)
        setNowPlaying(kind, QString());

    if (code != MediaPlayer::kFailed) {
        forgetFailures(); // a song was heard, or a command moved on: a new pass begins
    } else if (playing_ && flags_[k] && noteFailure(kind)) {
        // Going round again would be the same silence, a few songs a second: stop as Stop does, then say so.
        StopPlaying();
        messages_.showMessage(u"None of the selected files can be played."_s, u"Error"_s);
        return;
    }

    if (playing_ && flags_[k]) {
        if (options_.EitherDeviceSelect) {
            flags_[0] = flags_[1] = true;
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

// --- Cues ---------------------------------------------------------------------------------------------

QString Engine::expectedSong(Kind kind) const
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    const int k = index(kind);
    // A stopped playback's notification is dropped on arrival and changes nothing, so only a playback
    // still owed an answer can move the list on: this player's own, or in Either mode the other one's,
    // whose end then gives this player its next song.
    const bool owed = pending_[k] > 0 || (options_.EitherDeviceSelect && pending_[1 - k] > 0);
    if (!owed || !playing_ || !flags_[k])
        return {};
    if (options_.EitherDeviceSelect && nextPick_ != kind)
        return {}; // the next song goes to the other player, or its player is not drawn yet
    int position = 0;
    switch (stepAfter(kind)) {
    case Step::Next:
        position = std::min(positions_[k] + 1, int(kMaxEntries));
        break;
    case Step::Wrap:
        position = 0;
        break;
    case Step::Reshuffle: // the new order is drawn when the song ends
    case Step::End:
        return {};
    }
    const std::optional<Slot> slot = slotFor(kind, position);
    return slot ? lists_[k][slot->song] : QString();
}

void Engine::recue()
{
    for (Kind kind : {Kind::MIDI, Kind::WAV}) {
        QString path = expectedSong(kind);
        QString &last = cues_[index(kind)];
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
    flags_[k] = true;
    player(kind).setSilent(false);
    if (positions_[k] > lists_[k].size() - 1)
        positions_[k] = 0;
}

void Engine::back(Kind kind)
{
    const int k = index(kind);
    int p = positions_[k] - 2;
    if (p < -1)
        p = static_cast<int>(lists_[k].size()) - 2;
    positions_[k] = static_cast<qint16>(p);
}

void Engine::Next()
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    const RecueOnReturn recueOnReturn(*this);
    flags_[0] = flags_[1] = false;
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
    flags_[0] = flags_[1] = false;
    nextPick_.reset();
    stopAndCloseBoth();
    const DeviceMode mode = effectiveDeviceMode(options_);
    if (mode == DeviceMode::MIDI || mode == DeviceMode::WAV) {
        const Kind kind = mode == DeviceMode::MIDI ? Kind::MIDI : Kind::WAV;
        back(kind);
        flags_[index(kind)] = true;
        player(kind).setSilent(false);
    } else {
        flags_[0] = flags_[1] = true;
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
