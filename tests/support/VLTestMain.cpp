#include <QCoreApplication>
#include <gtest/gtest.h>

// Every test runs on the main thread of a QCoreApplication, so main-queue work and Qt networking
// behave as in the program; tests spin the loop with VLTestSupport::waitFor().
int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    ::testing::InitGoogleTest(&argc, argv);
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
