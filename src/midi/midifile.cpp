#include "midi/midifile.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <tuple>

namespace tombolix {

namespace {

// FluidSynth keeps at most 128 tracks, and reads the track count through a signed char, so a count of 128
// or more silently loads nothing.
constexpr int kMaxTracks = 127;

quint32 bigEndian32(const unsigned char *p) {
    return (quint32(p[0]) << 24) | (quint32(p[1]) << 16) | (quint32(p[2]) << 8) | quint32(p[3]);
}

quint32 littleEndian32(const unsigned char *p) {
    return (quint32(p[3]) << 24) | (quint32(p[2]) << 16) | (quint32(p[1]) << 8) | quint32(p[0]);
}

// A cursor over the SMF with FluidSynth's reading rules: one pushed-back byte for running status, a byte
// count within the current track, and the track ending at End of Track or at its declared length.
class SmfReader {
public:
    explicit SmfReader(const QByteArray &data)
        : data_(reinterpret_cast<const unsigned char *>(data.constData())), size_(data.size()) {}

    struct TempoEvent {
        qint64 tick;
        int track;
        int order;
        qint64 usPerQuarter;
    };
    // Events the player sends on (channel events, system exclusive, text, lyrics) of one track at one tick (a track's ticks never go back, so each tick is one run).
    struct EventRun {
        qint64 tick;
        qint64 events;
        qint64 noteOns;
    };

    bool readHeader(int &tracks, int &division) {
        unsigned char h[14];
        if (!read(h, sizeof h)) {
            return false;
        }
        if (std::memcmp(h, "MThd", 4) != 0 || bigEndian32(h + 4) != 6) {
            return false;
        }
        const int format = (h[8] << 8) | h[9];
        if (format != 0 && format != 1) {
            return false;
        }
        tracks = (h[10] << 8) | h[11];
        if (tracks < 1 || tracks > kMaxTracks) {
            return false;
        }
        if (h[12] & 0x80) {
            return false; // SMPTE time division: FluidSynth does not play it
        }
        division = (h[12] << 8) | h[13];
        return division > 0;
    }

    // Reads one track chunk; its last event's tick (FluidSynth's track duration) goes to `endTick`.
    bool readTrack(int index, qint64 &endTick, std::vector<TempoEvent> &tempo, std::vector<EventRun> &runs) {
        unsigned char id[4];
        unsigned char len[4];
        // FluidSynth gives up on any chunk other than a track where a track is expected.
        if (!read(id, 4) || std::memcmp(id, "MTrk", 4) != 0 || !read(len, 4)) {
            return false;
        }
        trackLength_ = qint32(bigEndian32(len));
        trackPos_ = 0;
        endOfTrack_ = false;
        pushed_ = -1; // running status, as in FluidSynth, carries over from the previous track
        pendingTicks_ = 0;
        tick_ = 0;
        runs_ = &runs;
        runsFrom_ = runs.size();
        while (!endOfTrack_ && trackPos_ < trackLength_) {
            if (!readEvent(index, tempo)) {
                return false;
            }
        }
        if (trackPos_ < trackLength_) {
            pos_ += trackLength_ - trackPos_; // may run past the end: only the next read fails then
        }
        endTick = tick_;
        return true;
    }

private:
    int getc() {
        if (pushed_ >= 0) {
            const int c = pushed_;
            pushed_ = -1;
            return c;
        }
        if (pos_ >= size_) {
            return -1;
        }
        ++trackPos_;
        return data_[pos_++];
    }

    bool read(unsigned char *out, qint64 n) {
        if (pos_ < 0 || n > size_ - pos_) {
            return false;
        }
        std::memcpy(out, data_ + pos_, size_t(n));
        pos_ += n;
        trackPos_ += n;
        return true;
    }

    bool skip(qint64 n) {
        if (pos_ < 0 || n > size_ - pos_) {
            return false;
        }
        pos_ += n;
        trackPos_ += n;
        return true;
    }

    bool readVarLen(qint64 &value) {
        value = 0;
        for (int i = 0; i < 4; ++i) {
            const int c = getc();
            if (c < 0) {
                return false;
            }
            if (c & 0x80) {
                value = (value | (c & 0x7f)) << 7;
            } else {
                value += c;
                return true;
            }
        }
        return false;
    }

    // An event FluidSynth keeps in its track; skipped meta events pass their delta time on to the next one.
    void keep() {
        tick_ += pendingTicks_;
        pendingTicks_ = 0;
    }

    void countSentEvent(bool noteOn) {
        if (runs_->size() == runsFrom_ || runs_->back().tick != tick_) {
            runs_->push_back({tick_, 0, 0});
        }
        ++runs_->back().events;
        runs_->back().noteOns += noteOn ? 1 : 0;
    }

    bool readEvent(int track, std::vector<TempoEvent> &tempo) {
        qint64 delta = 0;
        if (!readVarLen(delta)) {
            return false;
        }
        pendingTicks_ += delta;
        int status = getc();
        if (status < 0) {
            return false;
        }
        if ((status & 0x80) == 0) {
            if (runningStatus_ < 0) {
                return false;
            }
            pushed_ = status;
            status = runningStatus_;
        }
        runningStatus_ = status;

        if (status == 0xf0) {
            qint64 length = 0;
            if (!readVarLen(length)) {
                return false;
            }
            if (length > 0) {
                if (!skip(length)) {
                    return false;
                }
                keep();
                countSentEvent(false);
            }
            return true;
        }
        if (status == 0xff) {
            const int type = getc();
            qint64 length = 0;
            if (type < 0 || !readVarLen(length)) {
                return false;
            }
            const qint64 start = pos_;
            if (!skip(length)) {
                return false;
            }
            switch (type) {
            case 0x01: // text
            case 0x05: // lyric
                keep();
                countSentEvent(false);
                break;
            case 0x2f: // End of Track
                if (length != 0) {
                    return false;
                }
                endOfTrack_ = true;
                keep();
                break;
            case 0x51: { // tempo
                if (length != 3) {
                    return false;
                }
                const qint64 us =
                    (qint64(data_[start]) << 16) | (qint64(data_[start + 1]) << 8) | data_[start + 2];
                if (us == 0) {
                    return false; // FluidSynth would divide by a zero tick length
                }
                keep();
                tempo.push_back({tick_, track, int(tempo.size()), us});
                break;
            }
            case 0x54: // SMPTE offset
                return length == 5;
            case 0x58: // time signature
                return length == 4;
            case 0x59: // key signature
                return length == 2;
            default:
                break;
            }
            return true;
        }
        bool noteOn = false;
        switch (status & 0xf0) {
        case 0x90: {
            const int key = getc();
            const int velocity = getc();
            if (key < 0 || velocity < 0) {
                return false;
            }
            noteOn = velocity != 0;
            break;
        }
        case 0x80:
        case 0xa0:
        case 0xb0:
        case 0xe0:
            if (getc() < 0 || getc() < 0) {
                return false;
            }
            break;
        case 0xc0:
        case 0xd0:
            if (getc() < 0) {
                return false;
            }
            break;
        default: // system common and real-time bytes, escaped sysex: FluidSynth rejects the file
            return false;
        }
        keep();
        countSentEvent(noteOn);
        return true;
    }

    const unsigned char *data_;
    qint64 size_;
    qint64 pos_ = 0;
    qint64 trackLength_ = 0;
    qint64 trackPos_ = 0;
    bool endOfTrack_ = false;
    int runningStatus_ = -1;
    int pushed_ = -1;
    qint64 pendingTicks_ = 0;
    qint64 tick_ = 0;
    std::vector<EventRun> *runs_ = nullptr;
    std::size_t runsFrom_ = 0;
};

// The SMF inside a RIFF RMID file: its "data" chunk.
std::optional<QByteArray> unwrapRmid(const QByteArray &file) {
    const auto *p = reinterpret_cast<const unsigned char *>(file.constData());
    const qint64 size = file.size();
    qint64 pos = 12;
    while (pos + 8 <= size) {
        const qint64 length = littleEndian32(p + pos + 4);
        if (std::memcmp(p + pos, "data", 4) == 0) {
            if (length > size - pos - 8) {
                return std::nullopt;
            }
            return file.mid(pos + 8, length);
        }
        pos += 8 + length + (length & 1);
    }
    return std::nullopt;
}

// The runs' ticks, as times, fall into windows of kDensityWindowSeconds; no window may hold more than the
// limits allow. Each track's runs are in order already; several tracks' are put in order first.
bool withinDensity(const MidiSong &song, const std::vector<SmfReader::EventRun> &runs, bool interleaved) {
    std::vector<std::tuple<qint64, qint64, qint64>> windows; // window, events, note-ons
    windows.reserve(runs.size());
    for (const auto &run : runs) {
        windows.emplace_back(qint64(std::floor(song.secondsAt(run.tick) / MidiSong::kDensityWindowSeconds)),
                             run.events,
                             run.noteOns);
    }
    if (interleaved) {
        std::sort(windows.begin(), windows.end());
    }
    qint64 window = -1;
    qint64 events = 0;
    qint64 noteOns = 0;
    for (const auto &[w, e, n] : windows) {
        if (w != window) {
            window = w;
            events = 0;
            noteOns = 0;
        }
        events += e;
        noteOns += n;
        if (events > MidiSong::kMaxEventsPerWindow || noteOns > MidiSong::kMaxNoteOnsPerWindow) {
            return false;
        }
    }
    return true;
}

} // namespace

bool MidiSong::looksLikeMidi(const QByteArray &head) {
    if (head.startsWith("MThd")) {
        return true;
    }
    return head.size() >= 12 && head.startsWith("RIFF") && head.mid(8, 4) == "RMID";
}

std::optional<MidiSong> MidiSong::read(const QByteArray &file) {
    if (!looksLikeMidi(file)) {
        return std::nullopt;
    }
    MidiSong song;
    if (file.startsWith("RIFF")) {
        auto inner = unwrapRmid(file);
        if (!inner || !inner->startsWith("MThd")) {
            return std::nullopt;
        }
        song.smf_ = *inner;
    } else {
        song.smf_ = file;
    }

    SmfReader reader(song.smf_);
    int tracks = 0;
    if (!reader.readHeader(tracks, song.division_)) {
        return std::nullopt;
    }
    std::vector<SmfReader::TempoEvent> tempo;
    std::vector<SmfReader::EventRun> runs;
    for (int i = 0; i < tracks; ++i) {
        qint64 end = 0;
        // FluidSynth counts a track's ticks in an int: past that it wraps and plays the song wrong.
        if (!reader.readTrack(i, end, tempo, runs) || end > std::numeric_limits<int>::max()) {
            return std::nullopt;
        }
        song.lengthTicks_ = std::max(song.lengthTicks_, end);
    }

    // FluidSynth plays all tracks in step; at one tick, the later track's tempo is the one that stays.
    std::sort(tempo.begin(), tempo.end(), [](const auto &a, const auto &b) {
        return std::tie(a.tick, a.track, a.order) < std::tie(b.tick, b.track, b.order);
    });
    song.tempo_.push_back({0, 500000, 0.0});
    for (const auto &change : tempo) {
        TempoPoint &last = song.tempo_.back();
        if (change.tick == last.tick) {
            last.usPerQuarter = change.usPerQuarter;
            continue;
        }
        const double seconds =
            last.seconds + double(change.tick - last.tick) * double(last.usPerQuarter) / 1e6 / song.division_;
        song.tempo_.push_back({change.tick, change.usPerQuarter, seconds});
    }
    // Written as a negation so that a length that is not a number fails too.
    if (!(song.lengthSeconds() <= kMaxLengthSeconds)) {
        return std::nullopt;
    }
    if (!withinDensity(song, runs, tracks > 1)) {
        return std::nullopt;
    }
    for (const auto &run : runs) {
        song.eventsSent_ += run.events;
    }
    return song;
}

double MidiSong::secondsAt(qint64 tick) const {
    auto it = std::upper_bound(tempo_.begin(), tempo_.end(), tick,
                               [](qint64 t, const TempoPoint &p) { return t < p.tick; });
    const TempoPoint &p = *std::prev(it);
    return p.seconds + double(tick - p.tick) * double(p.usPerQuarter) / 1e6 / division_;
}

qint64 MidiSong::tickAt(double seconds) const {
    auto it = std::upper_bound(tempo_.begin(), tempo_.end(), seconds,
                               [](double s, const TempoPoint &p) { return s < p.seconds; });
    const TempoPoint &p = it == tempo_.begin() ? tempo_.front() : *std::prev(it);
    const double ticks = (seconds - p.seconds) * 1e6 * division_ / double(p.usPerQuarter);
    return p.tick + std::max<qint64>(0, qint64(std::floor(ticks)));
}

} // namespace tombolix
