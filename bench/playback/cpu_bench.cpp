// Processor time per minute of playback and peak memory, against the fluidsynth command line and sox,
// with no sound server (SDL's disk driver into /dev/null).

#include "benchkit.h"

using namespace Qt::StringLiterals;
using namespace tombolix;
using namespace tombolix::bench;

namespace {

// Every figure comes from the Usage of a child process, so making the test files and asking for
// the rate here cost the players nothing. `self` is this program, started again in its "play"
// mode. `seconds` must be above zero, since the WAV and MIDI figures are divided by it or by the
// song length made from it.
void benchCpu(const QString &self, const QString &dir, double seconds) {
    const QString mid = dir + u"/busy.mid"_s, wav = dir + u"/music.wav"_s;
    const int bars = int(std::ceil(seconds / 2.0)); // two seconds a bar at 120 bpm
    writeFile(mid, busySong(bars));
    writeFile(wav, musicWav(seconds));
    // Whole bars can make the song longer than asked: 61 s gives 31 bars and so 62 s. MIDI figures
    // therefore divide by songSeconds, while WAV figures divide by `seconds`, the length of the
    // sound file.
    const double songSeconds = bars * 2.0;
    // fluidsynth takes its SoundFont as an argument, so the path is looked up here and handed to
    // all three of its runs.
    const std::string sf2 =
        QFile::encodeName(SoundFont::locate(SoundFont::fluidSynthDefault(), SoundFont::searchDirs()))
            .toStdString();
    const std::string selfS = QFile::encodeName(self).toStdString();
    const std::string midS = QFile::encodeName(mid).toStdString(),
                      wavS = QFile::encodeName(wav).toStdString();
    // With --server, ours and fluidsynth's SDL driver play through that server (its part not counted here:
    // the `server` benchmark adds it).
    const PrivateServer *server = namedServer(dir);
    // Only children that open an audio device get this environment. The offline fluidsynth and sox
    // runs write their samples to /dev/null themselves and go without it.
    const std::vector<std::string> nullSdl =
        server ? server->env() : std::vector<std::string>{"SDL_AUDIODRIVER=disk", "SDL_DISKAUDIOFILE=/dev/null"};
    // For offline runs, which finish long before the song would: the processor time is spread over
    // the length of the music, so 1.5 s spent on a 30 s song counts as 3 s/min.
    const auto perMinute = [](const Usage &u, double playedSeconds) {
        return u.cpuSeconds / playedSeconds * 60.0;
    };
    // Real-time runs count per minute of their own running time (fluidsynth waits for the last voice).
    const auto perRunningMinute = [](const Usage &u) { return u.cpuSeconds / u.wallSeconds * 60.0; };
    const std::string secs = std::to_string(songSeconds);
    playInto(dir, u"/dev/null"_s);
    // The peers get this rate through -r, because synthesis and resampling cost more at a higher
    // rate and the ratios would otherwise compare unequal work.
    const std::string rate = std::to_string(AudioOutput::shared()->sampleRate()); // the same for the peers

    // Playing for zero seconds leaves the cost of starting up with the MIDI song. It is subtracted
    // from both the MIDI and the WAV run below: 0.5 s here and 2.5 s for a 60 s song give 2.0
    // s/min without start-up.
    const Usage startup = runChild({selfS, "play", midS, "0"}, nullSdl);
    const Usage oursMidi = runChild({selfS, "play", midS, secs}, nullSdl);
    const Usage oursWav = runChild({selfS, "play", wavS, std::to_string(seconds)}, nullSdl);
    const Usage fsOffline =
        runChild({"fluidsynth", "-ni", "-q", "-r", rate, "-T", "raw", "-F", "/dev/null", sf2, midS});
    // With -ni fluidsynth reads no MIDI input and opens no shell, so it exits by itself once the
    // song is over and its Usage covers one playing of it.
    const Usage fsRealtime =
        runChild({"fluidsynth", "-ni", "-q", "-r", rate, "-a", "sdl2", sf2, midS}, nullSdl);
    // The same run with the buffering fixed at 8 blocks of 512 frames (10.7 ms each at 48 kHz),
    // because the block size decides how often the synthesizer is woken and so what it costs.
    const Usage fsSmall = runChild(
        {"fluidsynth", "-ni", "-q", "-r", rate, "-a", "sdl2", "-z", "512", "-c", "8", sf2, midS}, nullSdl);
    const Usage soxOffline = runChild({"sox", wavS, "-r", rate, "-t", "raw", "/dev/null"});

    // Start-up stays in this figure, as the peers' figures hold theirs too; the ratios below use
    // it, and oursNet is only printed beside it.
    const double ours = perRunningMinute(oursMidi);
    const double oursNet = (oursMidi.cpuSeconds - startup.cpuSeconds) / songSeconds * 60.0;
    const double offline = perMinute(fsOffline, songSeconds);
    const double rt = perRunningMinute(fsRealtime);
    const double rtSmall = perRunningMinute(fsSmall);
    std::printf(
        "\n(3) Processor time per minute of playback (user + system, real time through %s;\n"
        "    the server's own part not counted), on a %.0f s General MIDI song, %s Hz\n",
        server ? qPrintable(u"a private "_s + server->title()) : "SDL's disk driver into /dev/null", songSeconds,
        rate.c_str());
    std::printf("    MIDI  tombolix                           %6.2f s/min  (%.2f without start-up)\n", ours,
                oursNet);
    std::printf(
        "          fluidsynth -F (offline, the floor) %6.2f s/min  -> tombolix = %.2fx   (goal <= 2x)\n",
        offline, ours / offline);
    std::printf("          fluidsynth -a sdl2, default buffers %5.2f s/min  -> tombolix = %.2fx\n", rt,
                ours / rt);
    std::printf("          fluidsynth -a sdl2 -z 512 -c 8     %6.2f s/min  -> tombolix = %.2fx\n", rtSmall,
                ours / rtSmall);
    std::printf("    WAV   tombolix (44.1 kHz file to %s Hz)  %6.2f s/min  (%.2f without start-up)\n",
                rate.c_str(), perRunningMinute(oursWav),
                (oursWav.cpuSeconds - startup.cpuSeconds) / seconds * 60.0);
    std::printf("          sox decode + resample (offline)    %6.2f s/min  -> tombolix = %.2fx\n",
                perMinute(soxOffline, seconds), perRunningMinute(oursWav) / perMinute(soxOffline, seconds));
    std::printf(
        "          (paplay needs a sound server: the `server` mode runs one and measures it there)\n");
    std::printf("    start-up alone (output + synthesizer + SoundFont): %.2f s of processor\n",
                startup.cpuSeconds);
    std::printf(
        "    (running times: tombolix MIDI %.1f s, fluidsynth %.1f s / %.1f s; best of 2 runs each)\n",
        oursMidi.wallSeconds, fsRealtime.wallSeconds, fsSmall.wallSeconds);

    // The kilobyte counts are divided by 1024 for the table, so 51200 prints as 50.0 MB; the ratio
    // needs no conversion.
    std::printf("\n(4) Peak resident memory while playing\n");
    std::printf(
        "    tombolix MIDI %7.1f MB   WAV %7.1f MB   (player process with Qt, SDL, FluidSynth, SoundFont)\n",
        oursMidi.maxRssKb / 1024.0, oursWav.maxRssKb / 1024.0);
    std::printf("    fluidsynth -a sdl2 %7.1f MB  -> tombolix MIDI = %.2fx;  fluidsynth -F %7.1f MB\n",
                fsRealtime.maxRssKb / 1024.0, double(oursMidi.maxRssKb) / double(fsRealtime.maxRssKb),
                fsOffline.maxRssKb / 1024.0);
    // The figures are already printed by now, so a failed child shows only here. A run that broke
    // off early would otherwise pass for a cheap one. The two fluidsynth codes are the real-time
    // run, then the offline one.
    if (fsRealtime.status != 0 || fsOffline.status != 0 || oursMidi.status != 0) {
        std::printf("    (a child failed: tombolix %d, fluidsynth %d / %d)\n", oursMidi.status,
                    fsRealtime.status, fsOffline.status);
    }
}

} // namespace

int main(int argc, char **argv) {
    return benchMain(argc, argv, [](const QString &self, const QString &dir, const QStringList &args) {
        // Without an argument 60 s are measured, which makes a song of 30 bars.
        benchCpu(self, dir, args.size() >= 1 ? args[0].toDouble() : 60.0);
    });
}
