#pragma once

#include <QString>
#include <QStringList>

namespace tombolix {

// What the command line asks for. Everything that is not one of the options is the start-up list:
// the arguments joined back with single blanks, so a list file whose name has blanks needs no quotes.
struct CommandLine {
    // Misuse: an option lacks its argument (`problem` says which).
    enum class Action { Run, Help, Version, Misuse };
    Action action = Action::Run;
    QString listFile; // empty: no start-up list
    // "--new-instance" came first: this launch runs as a program of its own even when one already runs
    // in the desktop session, instead of handing its list file to that one.
    bool newInstance = false;
    // "--soundfont FILE" (or "--soundfont=FILE"): MIDI sounds through FILE for this run only; the stored
    // choice stays as it is. Empty: the stored choice.
    QString soundFont;
    // "--play": playback starts once start-up is done (or, handed over, in the program running), as if
    // Start were pressed; for a login's autostart entry.
    bool play = false;
    QString problem;
};

// `arguments` excludes the program name. "--help" or "--version" as the first argument answers as command
// line programs do; "--new-instance", "--play" and "--soundfont FILE" may come first, in any order, and a list
// file after them; "--" ends the options, so "-- --help" (or "./--help") names a list file.
CommandLine parseCommandLine(const QStringList &arguments);

QString helpText(const QString &programName);
QString versionText();

} // namespace tombolix
