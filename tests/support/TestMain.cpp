// main() of every test program: the engine and the sockets need a Qt application with
// its event loop; windows need a QApplication on the offscreen platform. Programs without
// windows run on the event dispatcher of the engine's loops, as the headless program does;
// VP_QT_DISPATCHER=1 runs them on Qt's own instead, where the sockets' epoll set is one
// descriptor that Qt watches.
#include "platform/LoopDispatcher.h"

#include <QCoreApplication>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#ifdef VP_TEST_WIDGETS
#include <QApplication>
#endif

int main(int argc, char** argv)
{
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    ::setenv("QT_NO_GLIB", "1", 0); // the event dispatcher the program uses
    ::testing::InitGoogleTest(&argc, argv);
#ifdef VP_TEST_WIDGETS
    QApplication app(argc, argv);
#else
    const char* qt = std::getenv("VP_QT_DISPATCHER");
    if (!qt || std::strcmp(qt, "1") != 0)
        QCoreApplication::setEventDispatcher(new vp::platform::LoopDispatcher);
    QCoreApplication app(argc, argv);
#endif
    return RUN_ALL_TESTS();
}
