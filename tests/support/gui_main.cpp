// Shared main of the suites with widgets: a QApplication on the offscreen platform, a private HOME and no
// service key from the environment, so that no test reaches the user's files or credentials.
#include <QApplication>
#include <cstdlib>
#include <gtest/gtest.h>

#include "support/test_support.h"

int main(int argc, char** argv)
{
    if (!std::getenv("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (!vellumia::test::init_suite(argc, argv))
        return 1;
    QApplication app(argc, argv);
    return vellumia::test::finish_suite(RUN_ALL_TESTS());
}
