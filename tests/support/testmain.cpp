// GoogleTest entry point with a Qt application object, so tests can use signals, timers and the event
// loop; the GUI variant makes a QApplication for widget tests (offscreen under CTest).
#include <gtest/gtest.h>

#ifdef TOMBOLIX_GUI_TESTS
#include <QApplication>
using TestApplication = QApplication;
#else
#include <QCoreApplication>
using TestApplication = QCoreApplication;
#endif

int main(int argc, char **argv)
{
    TestApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
