#include "commandline.h"

using namespace Qt::StringLiterals;

namespace tombolix {

CommandLine parseCommandLine(const QStringList &arguments)
{
    CommandLine result;
    QStringList rest = arguments;
    if (!rest.isEmpty()) {
        const QString &first = rest.first();
        if (first == u"--help" || first == u"-h") {
            result.action = CommandLine::Action::Help;
            return result;
        }
        if (first == u"--version") {
            result.action = CommandLine::Action::Version;
            return result;
        }
        if (first == u"--new-instance") {
            result.newInstance = true;
            rest.removeFirst();
        }
        if (!rest.isEmpty() && rest.first() == u"--")
            rest.removeFirst();
    }
    result.listFile = rest.join(u' ');
    return result;
}

QString helpText(const QString &programName)
{
    return u"Usage: "_s + programName + u" [LIST-FILE]\n"
           u"Play a set of MIDI and WAV files one after another, in order or shuffled.\n"
           u"\n"
           u"  LIST-FILE    a saved Tombolix list (.tb) to load at start-up; blanks in its name\n"
           u"               need no quotes. Playback starts when you press Start.\n"
           u"  --new-instance\n"
           u"               open another Tombolix even if one runs in this desktop session; without\n"
           u"               it, the one running loads LIST-FILE and comes forward instead\n"
           u"  --help       show this help and exit\n"
           u"  --version    show the version and exit\n"
           u"  --           end of options: what follows names the list file\n"_s;
}

QString versionText()
{
    return u"Tombolix 1.6\n"_s;
}

} // namespace tombolix
