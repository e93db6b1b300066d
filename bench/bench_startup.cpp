// Start-up: the wall time from spawning a process to its line "shown", which it prints once its
// window's first paint has been flushed. bench_startup_app starts the program's main window the
// way main() does; bench_startup_bare shows an empty QWidget; bench_startup_label a window with
// one Chinese label in the application font, the floor of any Chinese window. The three alternate,
// and each runs in a fresh temporary working folder, with the environment this driver was given.
// Before them the program's entry gets a key (inside scripts/bench's own keyring only), and a few
// launches check that the window then loads it after its first paint.

#include "bench_util.h"

#include <QDir>
#include <QTemporaryDir>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using namespace vellumia::bench;

constexpr const char* NAME = "5 start-up";
constexpr int WARM_UPS = 2;
constexpr int RUNS = 15;
constexpr int LAUNCH_TIMEOUT_MS = 30000;
constexpr int KEY_RUNS = 3;

// Milliseconds until the child said `until` (a line start); negative when it failed or took too
// long. The whole line lands in `line`.
double launch(const char* program, const char* arg = nullptr, const char* until = "shown\n", std::string* line = nullptr)
{
    QTemporaryDir cwd(QDir::tempPath() + QStringLiteral("/vellumia-bench-start-XXXXXX"));
    int out[2];
    if (!cwd.isValid() || pipe(out) != 0)
        return -1.0;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, out[1]);
    const std::string dir = cwd.path().toStdString();
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 29))
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
#else
#error "needs posix_spawn_file_actions_addchdir_np (glibc 2.29)"
#endif
    char* argv[] = {const_cast<char*>(program), const_cast<char*>(arg), nullptr};

    const auto start = Clock::now();
    pid_t child = 0;
    const int spawned = posix_spawn(&child, program, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (spawned != 0) {
        close(out[0]);
        std::fprintf(stderr, "cannot start %s: %s\n", program, std::strerror(spawned));
        return -1.0;
    }
    std::string said;
    double ms = -1.0;
    while (ms < 0 && ms_since(start) < LAUNCH_TIMEOUT_MS) {
        pollfd pfd{out[0], POLLIN, 0};
        if (poll(&pfd, 1, 100) <= 0)
            continue;
        char buffer[256];
        const ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        said.append(buffer, static_cast<std::size_t>(n));
        const std::size_t at = said.find(until);
        const std::size_t end = at == std::string::npos ? at : said.find('\n', at);
        if (end != std::string::npos) {
            ms = ms_since(start);
            if (line)
                *line = said.substr(at, end - at);
        }
    }
    close(out[0]);
    if (ms < 0)
        kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    return ms;
}

// The exit status of `program arg`, run to its end; -1 when it could not be started.
int run_to_end(const char* program, const char* arg)
{
    char* argv[] = {const_cast<char*>(program), const_cast<char*>(arg), nullptr};
    pid_t child = 0;
    if (posix_spawn(&child, program, nullptr, nullptr, argv, environ) != 0)
        return -1;
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

}  // namespace

int main()
{
    const char* app = BENCH_STARTUP_APP;
    const char* bare = BENCH_STARTUP_BARE;
    const char* label = BENCH_STARTUP_LABEL;
    const bool seeded = run_to_end(app, "--seed-key") == 0;
    for (int i = 0; i < WARM_UPS; ++i) {
        launch(bare);
        launch(label);
        launch(app);
    }
    std::vector<double> bare_ms;
    std::vector<double> label_ms;
    std::vector<double> app_ms;
    bool all_shown = true;
    for (int i = 0; i < RUNS; ++i) {
        bare_ms.push_back(launch(bare));
        label_ms.push_back(launch(label));
        app_ms.push_back(launch(app));
        all_shown = all_shown && bare_ms.back() >= 0 && label_ms.back() >= 0 && app_ms.back() >= 0;
    }
    std::vector<double> key_ms;
    bool key_loaded = true;
    for (int i = 0; i < KEY_RUNS; ++i) {
        std::string said;
        key_ms.push_back(launch(app, "--key", "key ", &said));
        key_loaded = key_loaded && said == "key loaded";
    }
    const double bare_median = median(bare_ms);
    const double label_median = median(label_ms);
    const double app_median = median(app_ms);
    const double ratio_bare = bare_median > 0 ? app_median / bare_median : 0.0;
    const double ratio_label = label_median > 0 ? app_median / label_median : 0.0;
    const char* platform = std::getenv("QT_QPA_PLATFORM");

    figure(NAME, "platform", platform ? platform : "(default)");
    figure(NAME, "runs", std::to_string(RUNS) + " each after " + std::to_string(WARM_UPS) +
                             " warm-ups, alternating, spawn to first paint");
    figure(NAME, "empty window ms", join(bare_ms));
    figure(NAME, "Chinese label window ms", join(label_ms));
    figure(NAME, "main window ms", join(app_ms));
    figure(NAME, "empty window (median)", bare_median, "ms");
    figure(NAME, "Chinese label window (median)", label_median, "ms");
    figure(NAME, "main window (median)", app_median, "ms");
    figure(NAME, "every launch shown", all_shown ? "yes" : "NO");
    figure(NAME, "ratio main / empty (reported)", ratio_bare, "");
    // The ratio is judged where the program meets a display server; offscreen, where the label
    // window pays for none, it is reported beside it.
    const bool judged = !(platform && std::string(platform) == "offscreen");
    figure(NAME, judged ? "ratio main / Chinese label (judged)" : "ratio main / Chinese label (reported)", ratio_label, "");
    figure(NAME, "key in the store before the runs", seeded ? "yes" : "NO");
    figure(NAME, "stored key loaded after first paint", key_loaded ? "yes, every launch" : "NO");
    figure(NAME, "spawn to stored key in the window ms", join(key_ms));
    if (!judged)
        return verdict(NAME, all_shown && seeded && key_loaded,
                       "every launch shown, with the stored key loaded after the first paint");
    return verdict(NAME, all_shown && seeded && key_loaded && ratio_label <= 1.5,
                   "main / Chinese label <= 1.5, with the stored key loaded after the first paint");
}
