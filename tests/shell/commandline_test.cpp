/*
 * Runs a table of argument lists through parseCommandLine() and compares every field of the
 * result, then checks the help and version texts. Each row is a fresh call with no shared state,
 * so rows can be added or moved freely. The checks do not stop at the first failure, so one run
 * shows all the rows that break.
 */
#include "shell/commandline.h"

#include <gtest/gtest.h>

using namespace tombolix;
using namespace Qt::StringLiterals;

// Options count only before the first argument that is not one, and "--" ends them early. What is
// left is joined with single blanks into one file name, so "/music/My" and "Songs.tb" give
// "/music/My Songs.tb", while "x.tb" and "--play" give "x.tb --play". An option that needs a value
// is Misuse when the value is absent or empty, and no list file is then reported.
TEST(CommandLine, OptionsAnswerAndEverythingElseIsTheListFile)
{
    using A = CommandLine::Action;
    // The last three fields have defaults, so a row spells out only what differs from a plain run.
    const struct {
        QStringList arguments;
        A action;
        QString listFile;
        bool newInstance = false;
        QString soundFont = {};
        bool play = false;
    } cases[] = {
        {{}, A::Run, {}},
        {{u"--help"_s}, A::Help, {}},
        {{u"-h"_s}, A::Help, {}},
        {{u"--version"_s}, A::Version, {}},
        {{u"./--help"_s}, A::Run, u"./--help"_s},
        {{u"--"_s, u"--help"_s}, A::Run, u"--help"_s},
        {{u"/music/My"_s, u"Songs.tb"_s}, A::Run, u"/music/My Songs.tb"_s},
        {{u"/music/list.tb"_s, u"--help"_s}, A::Run, u"/music/list.tb --help"_s},
        {{u"\"quoted name.tb\""_s}, A::Run, u"\"quoted name.tb\""_s}, // not unquoted
        {{u"--new-instance"_s}, A::Run, {}, true},
        {{u"--new-instance"_s, u"/music/My"_s, u"Songs.tb"_s}, A::Run, u"/music/My Songs.tb"_s, true},
        {{u"--new-instance"_s, u"--"_s, u"--new-instance"_s}, A::Run, u"--new-instance"_s, true},
        {{u"/music/list.tb"_s, u"--new-instance"_s}, A::Run, u"/music/list.tb --new-instance"_s},
        {{u"--soundfont"_s, u"/fonts/My Piano.sf2"_s}, A::Run, {}, false, u"/fonts/My Piano.sf2"_s},
        {{u"--soundfont=a.sf3"_s, u"list.tb"_s}, A::Run, u"list.tb"_s, false, u"a.sf3"_s},
        {{u"--soundfont"_s, u"a.sf2"_s, u"--new-instance"_s, u"--"_s, u"--soundfont"_s},
         A::Run, u"--soundfont"_s, true, u"a.sf2"_s},
        {{u"--new-instance"_s, u"--soundfont"_s, u"a.sf2"_s, u"x.tb"_s}, A::Run, u"x.tb"_s, true, u"a.sf2"_s},
        {{u"list.tb"_s, u"--soundfont"_s, u"a.sf2"_s}, A::Run, u"list.tb --soundfont a.sf2"_s},
        {{u"--play"_s}, A::Run, {}, false, {}, true},
        {{u"--play"_s, u"/music/My"_s, u"Songs.tb"_s}, A::Run, u"/music/My Songs.tb"_s, false, {}, true},
        {{u"--new-instance"_s, u"--play"_s, u"--soundfont"_s, u"a.sf2"_s, u"x.tb"_s}, A::Run, u"x.tb"_s, true,
         u"a.sf2"_s, true},
        {{u"x.tb"_s, u"--play"_s}, A::Run, u"x.tb --play"_s},
        {{u"--"_s, u"--play"_s}, A::Run, u"--play"_s},
        {{u"--soundfont"_s}, A::Misuse, {}},
        {{u"--soundfont="_s, u"x.tb"_s}, A::Misuse, {}},
    };
    for (const auto &c : cases) {
        const CommandLine parsed = parseCommandLine(c.arguments);
        // Arguments may hold blanks themselves, so the failure text joins them with a bar to show
        // where each one ends.
        EXPECT_EQ(parsed.action, c.action) << c.arguments.join(u'|').toStdString();
        EXPECT_EQ(parsed.listFile, c.listFile) << c.arguments.join(u'|').toStdString();
        EXPECT_EQ(parsed.newInstance, c.newInstance) << c.arguments.join(u'|').toStdString();
        EXPECT_EQ(parsed.soundFont, c.soundFont) << c.arguments.join(u'|').toStdString();
        EXPECT_EQ(parsed.play, c.play) << c.arguments.join(u'|').toStdString();
        // A problem text must be there for Misuse and for no other action, so both a silent error
        // and a stray complaint fail.
        EXPECT_EQ(parsed.problem.isEmpty(), c.action != A::Misuse) << c.arguments.join(u'|').toStdString();
    }
}

TEST(CommandLine, HelpNamesTheOptions)
{
    const QString help = helpText(u"tombolix"_s);
    EXPECT_TRUE(help.startsWith(u"Usage: tombolix"_s));
    EXPECT_TRUE(help.contains(u"--version"_s));
    EXPECT_TRUE(help.contains(u"--new-instance"_s));
    EXPECT_TRUE(help.contains(u"--soundfont FILE"_s));
    EXPECT_TRUE(help.contains(u"--play"_s));
    EXPECT_EQ(versionText(), u"Tombolix 1.6\n"_s);
}
