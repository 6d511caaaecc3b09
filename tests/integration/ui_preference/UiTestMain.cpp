#include <QApplication>
#include <gtest/gtest.h>

// Widgets need a QApplication (the shared test main makes a QCoreApplication); offscreen, so the
// windows are real but never reach a display.
int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
