// The About box, the program's message boxes, the program icon and the exit on termination signals.

#include "shellfakes.h"

#include "shell/aboutform.h"
#include "shell/boxmessagesink.h"
#include "shell/programicon.h"
#include "shell/terminationsignals.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QFontInfo>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <csignal>

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;

namespace tombolix::test {
namespace {

TEST(AboutForm, LayoutAndFonts) {
    RecordingMessages messages;
    AboutForm about(&messages);
    about.show();
    EXPECT_EQ(about.windowTitle(), u"About Tombolix"_s);
    // Twips convert at 15 to the pixel, so 4410 / 15 = 294 and 3450 / 15 = 230. The position below
    // follows the same rule: 3885 / 15 = 259 and 1485 / 15 = 99.
    EXPECT_EQ(about.size(), QSize(294, 230)); // 4410 x 3450 twips
    // Equal minimum and maximum sizes keep the user from resizing the box, so the fixed positions
    // checked below hold for as long as it is open.
    EXPECT_EQ(about.minimumSize(), about.maximumSize());
    EXPECT_EQ(about.pos(), QPoint(259, 99)); // 3885, 1485 twips
    const Qt::WindowFlags flags = about.windowFlags();
    EXPECT_FALSE(flags & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
    EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
    EXPECT_FALSE(about.isModal());

    // A row with a null text asks only that the label is not empty. Positions are in pixels from
    // the top left corner of the box, sizes in points, and both are compared exactly.
    struct Case {
        const char16_t *name;
        const char16_t *text;
        QPoint pixels;
        qreal points;
    };
    const Case cases[] = {
        {u"Label1", u"Tombolix", {64, 16}, 27.75},
        {u"VersionLabel", u"Version 1.6", {192, 56}, 11.25},
        {u"Label2", u"Random media player for", {72, 96}, 12},
        {u"Label3", u"Windows '95 and Windows NT", {52, 120}, 12},
        {u"Label4", nullptr, {72, 160}, 12},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(QString::fromUtf16(c.name).toStdString());
        auto *label = about.findChild<QLabel *>(QString::fromUtf16(c.name));
        // The lines after this one dereference the label, so a missing name has to end the test
        // here and not merely be recorded.
        ASSERT_NE(label, nullptr);
        if (c.text)
            EXPECT_EQ(label->text(), QString::fromUtf16(c.text));
        else
            EXPECT_FALSE(label->text().isEmpty());
        EXPECT_EQ(label->pos(), c.pixels);
        EXPECT_EQ(label->size(), label->sizeHint()); // sized to its text
        // The width comes from the measured text, so a wider substitute font could push a label
        // over the edge: one that starts at x = 72 has 294 - 72 = 222 pixels left.
        EXPECT_TRUE(about.rect().contains(label->geometry())) << "runs off the box";
        // family() gives back the name that was asked for, even where that font is not installed.
        // The font really matched is read through QFontInfo below.
        EXPECT_EQ(label->font().family(), u"Times New Roman"_s);
        EXPECT_DOUBLE_EQ(label->font().pointSizeF(), c.points);
        // Without Times New Roman, fontconfig must give its metric twin, or the layout breaks.
        const QString face = QFontInfo(label->font()).family();
        EXPECT_TRUE(face == u"Times New Roman" || face == u"Liberation Serif") << face.toStdString();
    }

    auto *image = about.findChild<QLabel *>(u"Image1"_s);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->geometry(), QRect(16, 20, 32, 32));
    EXPECT_FALSE(image->pixmap().isNull());
    auto *ok = about.findChild<QPushButton *>(u"OKButton"_s);
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(ok->text(), u"OK"_s);
    EXPECT_EQ(ok->geometry(), QRect(108, 192, 77, 33));
}

TEST(AboutForm, PictureClickShowsFnordAndTheBoxStays) {
    RecordingMessages messages;
    AboutForm about(&messages);
    about.show();
    auto *image = about.findChild<QLabel *>(u"Image1"_s);
    ASSERT_NE(image, nullptr);

    QTest::mouseClick(image, Qt::LeftButton);
    ASSERT_EQ(messages.shown.size(), 1u);
    EXPECT_EQ(messages.shown[0], (Message{QString(), u"fnord!"_s}));
    EXPECT_TRUE(about.isVisible());

    // Not clicks: the right button, and a press that leaves the picture before release.
    QTest::mouseClick(image, Qt::RightButton);
    QTest::mousePress(image, Qt::LeftButton);
    // The label still gets the release, as a widget does while it holds the mouse, but at x = 32 +
    // 20 = 52, beyond its 32 pixels. The count below stays at 1, from the first left click alone.
    QTest::mouseRelease(image, Qt::LeftButton, {}, QPoint(image->width() + 20, 5));
    EXPECT_EQ(messages.shown.size(), 1u);
}

TEST(AboutForm, OkAndTheCloseBoxBothClose) {
    const std::pair<const char *, std::function<void(AboutForm &)>> ways[] = {
        {"OK", [](AboutForm &a) { a.findChild<QPushButton *>(u"OKButton"_s)->click(); }},
        {"close box", [](AboutForm &a) { a.close(); }},
    };
    for (const auto &[what, go] : ways) {
        SCOPED_TRACE(what);
        RecordingMessages messages;
        // On the heap because WA_DeleteOnClose hands the deletion to Qt. The QPointer turns null
        // when that happens, which is how the test sees it.
        QPointer<AboutForm> about = new AboutForm(&messages);
        about->setAttribute(Qt::WA_DeleteOnClose);
        about->show();
        go(*about);
        // Qt deletes such a widget through deleteLater(), so it still exists when go() returns. No
        // event loop runs here, so the pending deletion is delivered by hand.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_TRUE(about.isNull());
        EXPECT_TRUE(messages.shown.empty());
    }
}

TEST(MessageBoxes, ModalOkOnlyExactTitleAndText) {
    BoxMessageSink sink;
    // The starting values of found, icon and modal all differ from the expected ones, so a look
    // that never took place cannot pass for a good result.
    struct Seen {
        bool found = false;
        QString title, text;
        QMessageBox::StandardButtons buttons;
        QMessageBox::Icon icon = QMessageBox::Warning;
        bool modal = false;
    } seen;
    // The box runs its own event loop; look at it from inside, then press OK.
    QTimer::singleShot(0, [&] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box)
            return;
        // Everything is copied before the click, because the click closes the box and lets
        // showMessage() return.
        seen = {true, box->windowTitle(), box->text(), box->standardButtons(), box->icon(), box->isModal()};
        box->button(QMessageBox::Ok)->click();
    });
    // This call does not return while its box is open, so the timer had to be set first; it fires
    // once the box's loop is running.
    sink.showMessage(u"You have not selected any WAV files"_s, u"Error"_s);
    ASSERT_TRUE(seen.found);
    EXPECT_EQ(seen.title, u"Error"_s);
    EXPECT_EQ(seen.text, u"You have not selected any WAV files"_s);
    EXPECT_EQ(seen.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    EXPECT_EQ(seen.icon, QMessageBox::NoIcon);
    EXPECT_TRUE(seen.modal);
}

// While a box is open, the messages that come wait their turn, each once, in order: the call returns at once
// and opens nothing, and the next box opens from the event loop when the one before is dismissed. Two sinks
// (the window's and the About box's) share the one box.
TEST(MessageBoxes, OneOpenAtATimeTheOthersWaitTheirTurnOnce) {
    struct Case {
        const char *name;
        QStringList whileOpen; // shown while the first box, "first", is open
        QStringList boxes;     // the boxes opened, in order
    };
    QStringList many;
    // Two more than may wait, so the two oldest are dropped: "message 1" and "message 2" never get
    // a box, and mid(2) in the last case makes the expected boxes go on from "message 3".
    for (int i = 1; i <= BoxMessageSink::kMaxWaiting + 2; ++i)
        many << u"message %1"_s.arg(i);
    // A text equal to the open one adds no box, and a text already waiting is not queued again. So
    // "second", "third", "second" sent during "first" give three boxes in all, with "second" in
    // its earlier place.
    const Case cases[] = {
        {"nothing more", {}, {u"first"_s}},
        {"the open one again", {u"first"_s, u"first"_s}, {u"first"_s}},
        {"two others, one of them twice", {u"second"_s, u"third"_s, u"second"_s}, {u"first"_s, u"second"_s, u"third"_s}},
        {"more than may wait: the oldest waiting go", many,
         QStringList{u"first"_s} + many.mid(many.size() - BoxMessageSink::kMaxWaiting)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        BoxMessageSink window;
        BoxMessageSink about;
        BoxWatch boxes;
        qsizetype returnedAtOnce = 0;
        bool told = false;
        QTimer tick;
        tick.setInterval(5);
        QObject::connect(&tick, &QTimer::timeout, [&] {
            QMessageBox *box = BoxWatch::open();
            if (!box)
                return;
            // The timer keeps firing while boxes come and go; told makes sure the extra messages
            // are sent once only, from inside the first box's loop.
            if (box->text() == u"first"_s && !told) {
                told = true;
                // Even indexes go through one sink and odd ones through the other, so a repeat can
                // meet a queue that both have filled. A call counts as returned at once only if no
                // box opened during it and the same box is still up.
                for (qsizetype i = 0; i < c.whileOpen.size(); ++i) {
                    const int opened = boxes.opened;
                    (i % 2 ? about : window).showMessage(c.whileOpen[i], u"Error"_s);
                    returnedAtOnce += boxes.opened == opened && BoxWatch::open() == box;
                }
            }
            // Each tick closes the box it found, which lets the next waiting one open; a later
            // tick then closes that.
            BoxWatch::dismiss();
        });
        tick.start();
        bool idle = false;
        BoxMessageSink::whenIdle(qApp, [&idle] { idle = true; });
        window.showMessage(u"first"_s, u"Error"_s);
        QDeadlineTimer deadline(10000);
        // showMessage() above covers the first box only; the waiting ones need this loop to open.
        // The 5 ms timer keeps WaitForMoreEvents from blocking for good, so the deadline is always
        // reached.
        while (!idle && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        EXPECT_TRUE(idle);
        EXPECT_EQ(returnedAtOnce, c.whileOpen.size());
        EXPECT_EQ(boxes.texts, c.boxes);
        EXPECT_EQ(boxes.mostOpen, 1);
        EXPECT_FALSE(BoxMessageSink::busy());
    }
}

TEST(ProgramIcon, EveryDrawnSizeIsThere) {
    const QIcon icon = programIcon();
    for (int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
        SCOPED_TRACE(size);
        // QIcon can scale a larger picture down on request, so a pixmap of the right size does not
        // prove that this size was drawn. The list of sizes does.
        EXPECT_TRUE(icon.availableSizes().contains(QSize(size, size)));
        const QImage image = icon.pixmap(QSize(size, size)).toImage();
        EXPECT_EQ(image.size(), QSize(size, size));
        // Drawn, not blank: the middle of the drum is opaque.
        EXPECT_EQ(qAlpha(image.pixel(size / 2, size / 2)), 255);
    }
}

TEST(TerminationSignals, ArriveOnTheEventLoopAndLeaveNoHandlerBehind) {
    for (int number : {SIGTERM, SIGHUP, SIGINT}) {
        SCOPED_TRACE(number);
        {
            // The inner block destroys this object before the handler is looked up below, so that
            // lookup sees what its destructor left behind.
            TerminationSignals termination;
            QSignalSpy spy(&termination, &TerminationSignals::received);
            std::raise(number); // the program goes on: the handler only notes it
            // wait() needs an emission that comes after it starts. If received were emitted
            // straight from raise(), the spy would already hold it and this would time out.
            ASSERT_TRUE(spy.wait());
            ASSERT_EQ(spy.count(), 1);
            EXPECT_EQ(spy.at(0).at(0).toInt(), number);
        }
        struct sigaction now = {};
        // A null new action only reads the current one and changes nothing.
        sigaction(number, nullptr, &now);
        EXPECT_EQ(now.sa_handler, SIG_DFL);
    }
}

} // namespace
} // namespace tombolix::test
