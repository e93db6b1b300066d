// Shared main of the suites without widgets: a QCoreApplication, a private HOME and no service
// key from the environment, so that no test reaches the user's files or credentials.
#include <QCoreApplication>
#include <cstdio>
#include <exception>
#include <gtest/gtest.h>

#include "support/test_support.h"

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // Listing the tests (CTest's discovery, at build time) runs without the suites' environment.
    if (!GTEST_FLAG_GET(list_tests)) {
        try {
            vellumia::test::isolate_process_environment();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", e.what());
            return 1;
        }
    }
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
