// Shared main of the suites with widgets: a QApplication on the offscreen platform, a private HOME and no
// service key from the environment, so that no test reaches the user's files or credentials.
#include <QApplication>
#include <QDir>
#include <QStandardPaths>
#include <cstdlib>
#include <gtest/gtest.h>

#include "support/test_support.h"

int main(int argc, char** argv)
{
    if (!std::getenv("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    const QString home = vellumia::test::make_temp_dir("home");
    qputenv("HOME", home.toLocal8Bit());
    qputenv("USERPROFILE", home.toLocal8Bit());
    qunsetenv("ARK_API_KEY");
    qunsetenv("ARK_BASE_URL");
    // Local test servers must be reached directly, never through a proxy of the machine.
    qputenv("NO_PROXY", "127.0.0.1,localhost");
    qputenv("no_proxy", "127.0.0.1,localhost");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
