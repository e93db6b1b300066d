// Shared main of the suites without widgets: a QCoreApplication, a private HOME and no service
// key from the environment, so that no test reaches the user's files or credentials.
#include <QCoreApplication>
#include <gtest/gtest.h>

#include "support/test_support.h"

int main(int argc, char** argv)
{
    if (!vellumia::test::init_suite(argc, argv))
        return 1;
    QCoreApplication app(argc, argv);
    return vellumia::test::finish_suite(RUN_ALL_TESTS());
}
