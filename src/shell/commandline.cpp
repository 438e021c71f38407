/*
 * Turns the argument list into a CommandLine and supplies the help and version texts; it prints
 * nothing and leaves acting on the result to the caller. Parsing eats options from the front of a
 * copy of the list until something is not an option, and whatever is left becomes the list file
 * name. Help, Version and Misuse return early, so listFile stays empty for them.
 */
#include "shell/commandline.h"

using namespace Qt::StringLiterals;

namespace tombolix {

namespace {
// Its length is also the offset at which the file name starts: "--soundfont=a.sf2" gives "a.sf2".
constexpr QStringView kSoundFontIs = u"--soundfont=";
} // namespace

CommandLine parseCommandLine(const QStringList &arguments)
{
    CommandLine result;
    QStringList rest = arguments;
    if (!rest.isEmpty()) {
        const QString &first = rest.first();
        // Tested on the first argument only. In "--play --help" the loop below takes --play, stops
        // at --help, and listFile becomes "--help".
        if (first == u"--help" || first == u"-h") {
            result.action = CommandLine::Action::Help;
            return result;
        }
        if (first == u"--version") {
            result.action = CommandLine::Action::Version;
            return result;
        }
        // The options before the list file, in any order.
        while (!rest.isEmpty()) {
            // A reference into `rest`, so each branch must finish reading it before removing the
            // element.
            const QString &option = rest.first();
            if (option == u"--new-instance") {
                result.newInstance = true;
                rest.removeFirst();
            } else if (option == u"--play") {
                result.play = true;
                rest.removeFirst();
            } else if (option == u"--soundfont") {
                // The size is tested first because at(1) needs a second element. The next argument
                // is taken whatever it looks like: "--soundfont --play" names a file "--play".
                // When the option is repeated, the last one wins.
                if (rest.size() < 2 || rest.at(1).isEmpty()) {
                    result.action = CommandLine::Action::Misuse;
                    result.problem = u"--soundfont needs the name of a SoundFont file (.sf2 or .sf3)"_s;
                    return result;
                }
                result.soundFont = rest.at(1);
                rest.remove(0, 2);
            } else if (option.startsWith(kSoundFontIs)) {
                result.soundFont = option.mid(kSoundFontIs.size());
                if (result.soundFont.isEmpty()) {
                    result.action = CommandLine::Action::Misuse;
                    result.problem = u"--soundfont needs the name of a SoundFont file (.sf2 or .sf3)"_s;
                    return result;
                }
                rest.removeFirst();
            } else {
                // An unknown option such as "--foo" also ends up here and is treated as the start
                // of the list file name.
                break;
            }
        }
        // Only one "--" is dropped, so "-- -- a.tb" names "-- a.tb".
        if (!rest.isEmpty() && rest.first() == u"--")
            rest.removeFirst();
    }
    // The arguments "my" and "list.tb" become "my list.tb"; with nothing left the join gives an
    // empty name, meaning no start-up list.
    result.listFile = rest.join(u' ');
    return result;
}

QString helpText(const QString &programName)
{
    return u"Usage: "_s + programName + u" [LIST-FILE]\n"
           u"Play a set of MIDI and WAV files one after another, in order or shuffled.\n"
           u"\n"
           u"  LIST-FILE    a saved Tombolix list (.tb) to load at start-up; blanks in its name\n"
           u"               need no quotes. Playback starts when you press Start (or with\n"
           u"               --play). Without a list the selection of the last run comes back\n"
           u"               (Options > Remember Selection).\n"
           u"  --play       start playing once the window is up, as Start does (for a login's\n"
           u"               autostart entry); handed to a Tombolix already running, it plays there\n"
           u"  --new-instance\n"
           u"               open another Tombolix even if one runs in this desktop session; without\n"
           u"               it, the one running loads LIST-FILE and comes forward instead\n"
           u"  --soundfont FILE\n"
           u"               play MIDI through the SoundFont FILE (.sf2 or .sf3) for this run only;\n"
           u"               the one chosen with Device > SoundFont... stays stored as it is\n"
           u"  --help       show this help and exit\n"
           u"  --version    show the version and exit\n"
           u"  --           end of options: what follows names the list file\n"_s;
}

QString versionText()
{
    // The About box's VersionLabel spells out the same number on its own, so a new version must be
    // entered in both places.
    return u"Tombolix 1.6\n"_s;
}

} // namespace tombolix
