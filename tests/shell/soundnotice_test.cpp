// The notice of silence: once per run, modeless, and "back" only after the user was told it was gone.

#include "shell/soundnotice.h"

#include <QApplication>
#include <QMessageBox>
#include <QWidget>

#include <gtest/gtest.h>

#include <vector>

using namespace tombolix;
using namespace Qt::StringLiterals;

TEST(SoundNotice, TellsTheSilenceOnceAndItsEndOnce)
{
    struct Case {
        const char *name;
        std::vector<bool> said;    // what the output reports, in order
        std::vector<QString> told; // the texts the box showed, in order
    };
    const QString silent = SoundNotice::kSilentText;
    const QString back = SoundNotice::kBackText;
    const Case cases[] = {
        {"sound all along", {true, true}, {}},
        {"silent, and it stays so", {false}, {silent}},
        {"silent, then back", {false, true}, {silent, back}},
        {"a server that comes and goes", {false, true, false, true, false}, {silent, back}},
        {"silent twice before anything is back", {false, false, true}, {silent, back}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QWidget window;
        window.show();
        SoundNotice notice(&window);
        std::vector<QString> told;
        for (bool audible : c.said) {
            notice.setAudible(audible);
            // The user closes each notice as it comes: a box showing now is a new one.
            if (!notice.box() || !notice.box()->isVisible())
                continue;
            // Modeless: the window and the songs behind it go on.
            EXPECT_EQ(notice.box()->windowModality(), Qt::NonModal);
            EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
            told.push_back(notice.box()->text());
            notice.box()->close();
        }
        EXPECT_EQ(told, c.told);
    }
}
