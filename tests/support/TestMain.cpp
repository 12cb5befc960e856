// main() of every test program: the engine and the sockets need a Qt application with
// its event loop; windows need a QApplication on the offscreen platform.
#include <QCoreApplication>
#include <cstdlib>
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
    QCoreApplication app(argc, argv);
#endif
    return RUN_ALL_TESTS();
}
