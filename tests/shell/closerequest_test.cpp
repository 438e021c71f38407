// A request to close the main window, as a window manager sends it on X11 (WM_DELETE_WINDOW), always ends
// the program through the exit sequence: with nothing open, and while a message box blocks the window,
// where Qt itself drops the request. Runs on an X display (Xvfb); the request is the client message a
// window manager sends, put on the server by the test.

#include "shell/boxmessagesink.h"
#include "shellfakes.h"

#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QTest>
#include <QTimer>

#include <xcb/xcb.h>

#include <cstdlib>

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;

namespace tombolix::test {
namespace {

xcb_connection_t *x11Connection() {
    auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    return x11 ? x11->connection() : nullptr;
}

xcb_atom_t atom(xcb_connection_t *connection, const char *name) {
    xcb_intern_atom_reply_t *reply =
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, uint16_t(qstrlen(name)), name), nullptr);
    const xcb_atom_t value = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return value;
}

// What a window manager sends a window whose close box was clicked.
void askToClose(QWidget &window) {
    xcb_connection_t *connection = x11Connection();
    ASSERT_NE(connection, nullptr);
    xcb_client_message_event_t message = {};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = static_cast<xcb_window_t>(window.winId());
    message.type = atom(connection, "WM_PROTOCOLS");
    message.data.data32[0] = atom(connection, "WM_DELETE_WINDOW");
    message.data.data32[1] = XCB_CURRENT_TIME;
    // No event mask: the server hands it to the client that made the window, as for a window manager's.
    xcb_send_event(connection, 0, message.window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char *>(&message));
    xcb_flush(connection);
}

TEST(CloseRequest, EndsTheProgramThroughTheExitSequenceEvenWhileABoxIsOpen) {
    ASSERT_EQ(QGuiApplication::platformName(), u"xcb"_s) << "run on an X display (xvfb-run)";
    struct Case {
        const char *name;
        bool boxOpen;
    };
    for (const Case &c : {Case{"nothing else open", false}, Case{"a message box open", true}}) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.realMessageBoxes = true;
        rig.build();
        rig.form->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(rig.form.get()));
        rig.log.clear();
        BoxWatch boxes;
        const QDeadlineTimer deadline(20000);
        bool asked = false;
        bool gaveUp = false;
        QTimer tick;
        tick.setInterval(10);
        QObject::connect(&tick, &QTimer::timeout, [&] {
            if (!asked && (!c.boxOpen || BoxWatch::open())) {
                asked = true;
                askToClose(*rig.form);
            } else if (deadline.hasExpired()) {
                gaveUp = BoxWatch::dismiss() || gaveUp; // the request went nowhere: do not hang
            }
        });
        tick.start();
        if (c.boxOpen) {
            // Start with no songs: "You have not selected any MIDI files", whose box runs until closed.
            rig.form->engine().StartPlaying();
        }
        while (rig.ended == 0 && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        tick.stop();
        drainEvents();

        EXPECT_TRUE(asked);
        EXPECT_FALSE(gaveUp) << "the box stayed open after the close request";
        EXPECT_EQ(boxes.opened, c.boxOpen ? 1 : 0);
        EXPECT_EQ(BoxWatch::open(), nullptr);
        EXPECT_FALSE(BoxMessageSink::busy());
        // The exit sequence, once: the settings saved, the other windows closed, the program ended.
        EXPECT_EQ(rig.log.join(u' '), u"settings.StoreSettings selection.closeAll end"_s);
        EXPECT_TRUE(rig.form->exitSequenceRan());
    }
}

} // namespace
} // namespace tombolix::test
