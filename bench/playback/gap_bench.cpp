// The gap between songs, from what SDL's disk driver wrote: WAV to WAV, MIDI to MIDI and WAV to MIDI.

#include "benchkit.h"

using namespace Qt::StringLiterals;
using namespace tombolix;
using namespace tombolix::bench;

namespace {

struct GapResult {
    std::vector<double> gapsFrames;
    int rate = 0;
};

GapResult captureGaps(const QString &dir, const QString &name, bool midiPlayer, const QStringList &songs, bool cue,
                      const std::function<std::vector<double>(const std::vector<float> &, int)> &measure) {
    const QString capture = dir + u"/"_s + name + u".raw"_s;
    playInto(dir, capture);
    PrivateServer *server = namedServer(dir);
    if (server && !server->pulse().startMonitor(u"bench"_s)) {
        std::printf("  (%s: the sink's monitor did not open)\n", qPrintable(name));
        return {{std::nan(""), std::nan("")}, 1};
    }
    int rate = 0;
    {
        auto player = midiPlayer ? createMIDIControl() : createWAVControl();
        rate = AudioOutput::shared()->sampleRate();
        playInTurn(*player, songs, cue);
        waitMs(300);
        player->setCommand(PlayerCommand::Close);
    } // the output closes with its last player, and the capture file with it
    GapResult result;
    result.rate = rate;
    result.gapsFrames = measure(server ? server->pulse().takeMonitor() : readCapture(capture), rate);
    return result;
}

void benchGaps(const QString &dir) {
    const int songCount = 9;
    const double wavSeconds = 0.5, midiHold = 0.3, midiLength = 0.6;
    QStringList wavs, midis, mixed;
    for (int i = 0; i < songCount; ++i) {
        wavs << dir + u"/tone%1.wav"_s.arg(i);
        writeFile(wavs.back(), toneWav(300.0 + 50 * i, wavSeconds, 48000));
        midis << dir + u"/note%1.mid"_s.arg(i);
        writeFile(midis.back(), organNote(60 + i, midiHold, midiLength));
        mixed << (i % 2 ? midis.back() : wavs.back());
    }

    // WAV to WAV: frames inserted between the songs, from the span between the first sound and the last
    // against the songs' own lengths, and the longest silence inside that span (a sine's own zero
    // samples are one frame long).
    const auto wavJoins = [&](const std::vector<float> &s, int rate) {
        const size_t frames = s.size() / 2;
        size_t first = frames, last = 0, quiet = 0, longestQuiet = 0;
        for (size_t i = 0; i < frames; ++i) {
            if (!loud(s, i, 1e-4f)) {
                ++quiet;
                continue;
            }
            if (first < frames) {
                longestQuiet = std::max(longestQuiet, quiet);
            }
            quiet = 0;
            first = std::min(first, i);
            last = i;
        }
        const double inserted = first < frames ? double(last + 1 - first) - songCount * wavSeconds * rate : std::nan("");
        return std::vector<double>{inserted / (songCount - 1), double(longestQuiet)};
    };
    const GapResult ww = captureGaps(dir, u"wav-wav"_s, false, wavs, false, wavJoins);
    const GapResult wwCued = captureGaps(dir, u"wav-wav-cued"_s, false, wavs, true, wavJoins);

    // MIDI to MIDI: from one song's End of Track (its first note plus its declared length) to the next
    // song's first note. Both first notes are found the same way, so the organ's attack cancels out.
    const auto midiJoins = [&](const std::vector<float> &s, int rate) {
        std::vector<double> onsets;
        float peak = 0;
        for (float v : s) {
            peak = std::max(peak, std::fabs(v));
        }
        const float threshold = 0.3f * peak;
        const size_t frames = s.size() / 2;
        const size_t minSpacing = size_t(0.4 * rate); // only a note's start, not its ripple
        for (size_t i = 0; i < frames; ++i) {
            if (loud(s, i, threshold) && (onsets.empty() || i - size_t(onsets.back()) > minSpacing)) {
                onsets.push_back(double(i));
            }
        }
        std::vector<double> gaps;
        for (size_t i = 1; i < onsets.size(); ++i) {
            gaps.push_back(onsets[i] - onsets[i - 1] - midiLength * rate);
        }
        if (onsets.size() != size_t(songCount)) {
            std::printf("  (MIDI to MIDI: found %zu songs, expected %d)\n", onsets.size(), songCount);
        }
        return gaps;
    };
    const GapResult mm = captureGaps(dir, u"midi-midi"_s, true, midis, false, midiJoins);
    const GapResult mmCued = captureGaps(dir, u"midi-midi-cued"_s, true, midis, true, midiJoins);

    // WAV to MIDI (the WAV player playing both): from the tone's last sample to the note's first sound.
    // The tones are far louder than the organ, so they are found on their own; each ends on a crest.
    const GapResult wm = captureGaps(dir, u"wav-midi"_s, false, mixed, false, [&](const std::vector<float> &s, int) {
        std::vector<double> gaps;
        const size_t frames = s.size() / 2;
        for (const Segment &tone : segments(s, 0.3f, 64)) {
            size_t i = tone.end;
            while (i < frames && !loud(s, i, 1e-3f)) {
                ++i;
            }
            if (i < frames) {
                gaps.push_back(double(i - tone.end));
            }
        }
        return gaps;
    });

    const PrivateServer *server = namedServer(dir);
    std::printf("\n(1) Gap between consecutive songs on one player, in output frames (%s)\n",
                server ? qPrintable(u"at the monitor of a private "_s + server->title()) : "SDL disk driver");
    std::printf("    cued: the player was told the next song while the last one played, as the engine does\n");
    std::printf("    goal: 0 frames inserted WAV to WAV; MIDI next song within 1 ms of the End of Track\n");
    for (const auto &[label, r] : {std::pair{"WAV to WAV, uncued", ww}, std::pair{"WAV to WAV, cued  ", wwCued}}) {
        std::printf("    %s  inserted %7.1f frames per transition = %5.2f ms; longest silence %4.0f frames  (%d Hz)\n",
                    label, r.gapsFrames[0], 1000 * r.gapsFrames[0] / r.rate, r.gapsFrames[1], r.rate);
    }
    for (const auto &[label, r] : {std::pair{"MIDI to MIDI, uncued", mm}, std::pair{"MIDI to MIDI, cued  ", mmCued},
                                   std::pair{"WAV to MIDI, uncued ", wm}}) {
        const double m = median(r.gapsFrames);
        double mx = std::nan("");
        for (double g : r.gapsFrames) {
            mx = std::isnan(mx) || std::fabs(g) > std::fabs(mx) ? g : mx;
        }
        std::printf("    %s  median %6.0f frames = %5.2f ms   farthest %6.0f frames = %5.2f ms   (%zu "
                    "transitions, %d Hz)\n",
                    label, m, 1000 * m / r.rate, mx, 1000 * mx / r.rate, r.gapsFrames.size(), r.rate);
    }
    std::printf(
        "    peers as quoted in the issue (not measurable here without a sound server): paplay x3 10-20 ms,\n"
        "    timidity 1.9 s, sox play 0\n");
}

} // namespace

int main(int argc, char **argv) {
    return benchMain(argc, argv, [](const QString &self, const QString &dir, const QStringList &args) {
        Q_UNUSED(self);
        Q_UNUSED(args);
        benchGaps(dir);
    });
}
