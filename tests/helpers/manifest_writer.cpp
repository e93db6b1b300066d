// A second program that appends to manifests, so the tests can run writers in separate processes.
//
//   vellumia_manifest_writer <tag> <rows> <prompt bytes> <size limit> <folder>...
//
// Prints "ready" and waits for one line on standard input (so that several writers start
// together), then appends
// <rows> rows to the manifest of each folder in turn: url <tag>, index 1..<rows>, a prompt of
// <prompt bytes> characters that needs quoting. A size limit above 0 caps the size of files this
// process may write (RLIMIT_FSIZE, POSIX only); after the first row that fails, the cap is lifted
// and one more row is written, as after a full disk has been given space again.
// Prints "ok" or "fail <text>" per row.
#include "core/manifest.h"
#include "support/manifest_row.h"

#include <QDateTime>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#ifndef _WIN32
#include <csignal>
#include <sys/resource.h>
#endif

namespace {

bool set_size_limit(long long bytes)
{
#ifdef _WIN32
    (void)bytes;
    return false;
#else
    rlimit limit{};
    if (getrlimit(RLIMIT_FSIZE, &limit) != 0)
        return false;
    limit.rlim_cur = bytes < 0 ? limit.rlim_max : static_cast<rlim_t>(bytes);
    return setrlimit(RLIMIT_FSIZE, &limit) == 0;
#endif
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 6) {
        std::cerr << "usage: vellumia_manifest_writer <tag> <rows> <prompt bytes> <size limit> <folder>...\n";
        return 2;
    }
    const std::string tag = argv[1];
    const long rows = std::strtol(argv[2], nullptr, 10);
    const std::string prompt = "\"" + tag + "\", " + std::string(std::strtoul(argv[3], nullptr, 10), 'p');
    const long long size_limit = std::strtoll(argv[4], nullptr, 10);
    if (size_limit > 0) {
#ifndef _WIN32
        std::signal(SIGXFSZ, SIG_IGN);  // the write then fails with EFBIG instead of killing us
#endif
        if (!set_size_limit(size_limit)) {
            std::cerr << "cannot limit the file size\n";
            return 3;
        }
    }

    std::cout << "ready" << std::endl;
    std::string gate;
    std::getline(std::cin, gate);

    vellumia::test::ManifestRow row;
    row.batch = QDateTime::currentDateTime();
    row.url = tag;
    row.count = rows;
    row.prompt = prompt;
    row.success = true;
    bool lifted = false;
    for (int i = 5; i < argc; ++i) {
        for (long n = 1; n <= rows; ++n) {
            row.index = n;
            row.time = QDateTime::currentDateTime();
            try {
                vellumia::test::append_manifest_row(argv[i], row);
                std::cout << "ok\n";
            } catch (const vellumia::ManifestError& e) {
                std::cout << "fail " << e.what() << "\n";
                if (size_limit > 0 && !lifted) {
                    lifted = set_size_limit(-1);
                    row.index = ++n;
                    try {
                        vellumia::test::append_manifest_row(argv[i], row);
                        std::cout << "ok\n";
                    } catch (const vellumia::ManifestError& again) {
                        std::cout << "fail " << again.what() << "\n";
                    }
                    std::cout.flush();
                    return 0;
                }
            }
        }
    }
    std::cout.flush();
    return 0;
}
