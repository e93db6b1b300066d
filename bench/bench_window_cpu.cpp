// The window's CPU time per image beside the command line's on the same batch: 200 images with 8 in
// flight against the stand-in (a process of its own) without latency, results unpadded, so that
// images finish together. The window is window_cpu_app (the main window shown, automatic preview
// on, the reports arriving as they reach the window); the command line is vellumia-cli. Both are
// child processes; the command line's fixed cost (a batch of one image) is taken off its figure.

#include "stand_in_process.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTextStream>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

using namespace vellumia;
using namespace vellumia::bench;

constexpr const char* NAME = "10 window cpu";
constexpr int IMAGES = 200;
constexpr int IN_FLIGHT = 8;
constexpr int RESULT_BYTES = 0;  // the pictures as drawn: padding goes into comment segments, which a decoder reads as text
constexpr int ROUNDS = 3;

// Seconds and microseconds are joined into one figure: 1 s and 250000 us give 1250 ms.
double ms(const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; }

// Runs `args` with stdout and stderr to /dev/null; the child's CPU time in ms, or -1 when it failed.
double run_child(const std::vector<std::string>& args)
{
    // The pointers refer to the strings in `args` without copying them, so `args` must outlive the
    // spawn; the array has to end in a null pointer.
    std::vector<char*> argv;
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t child = 0;
    // posix_spawn returns its error number instead of setting errno, and it does not search PATH,
    // so argv[0] has to be a path.
    const int spawned = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return -1;
    int status = 0;
    rusage usage{};
    // wait4 reports the usage of this one child, where getrusage with RUSAGE_CHILDREN would add up
    // all children waited for so far. Death by a signal and a non-zero exit code both count as
    // failure.
    if (wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

std::string write_urls(const QString& dir, const std::vector<std::string>& urls, const char* name)
{
    const QString path = QDir(dir).filePath(QString::fromLatin1(name));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throw std::runtime_error("cannot write the URL list");
    for (const std::string& url : urls)
        file.write((url + "\n").c_str());
    return path.toStdString();
}

int count_results(const QString& dir)
{
    int n = 0;
    for (const QFileInfo& file : QDir(dir).entryInfoList({QStringLiteral("seededit_*")}, QDir::Files))
        n += file.size() >= RESULT_BYTES ? 1 : 0;
    return n;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QProcess process;
    int rc = 1;
    try {
        const StandInProcess service = start_stand_in(process, BENCH_STAND_IN, RESULT_BYTES);
        qputenv("ARK_BASE_URL", QByteArray::fromStdString(service.api_base));
        qputenv("ARK_API_KEY", QByteArray::fromStdString(service.key));
        qputenv("NO_PROXY", "127.0.0.1,localhost");
        QTemporaryDir scratch(QDir::tempPath() + QStringLiteral("/vellumia-bench-cpu-XXXXXX"));
        std::vector<std::string> urls;
        // The samples repeat in order: with three of them, image 4 takes sample 1. start_stand_in
        // throws when it finds none, so the divisor is not zero.
        for (int i = 0; i < IMAGES; ++i)
            urls.push_back(service.samples[static_cast<std::size_t>(i) % service.samples.size()]);
        const std::string all = write_urls(scratch.path(), urls, "urls.txt");
        const std::string one = write_urls(scratch.path(), {urls.front()}, "one.txt");
        int round_dirs = 0;
        // Every run gets its own folder, so count_results sees only the files of the run it
        // checks.
        const auto fresh_dir = [&] {
            const QString dir = scratch.filePath(QStringLiteral("out-%1").arg(++round_dirs));
            QDir().mkpath(dir);
            return dir;
        };
        const auto cli = [&](const std::string& list, const QString& dir) {
            return run_child({BENCH_CLI, "-j", std::to_string(IN_FLIGHT), "-o", dir.toStdString(), "-p",
                              "把背景换成纯白色摄影棚，保持商品不变", list});
        };

        bool all_saved = true;
        int previews = 0;
        std::vector<double> cli_per_image;
        std::vector<double> window_per_image;
        std::vector<double> ratios;
        // Warm the page cache, the stand-in's threads and pictures.
        cli(all, fresh_dir());
        for (int round = 0; round < ROUNDS; ++round) {
            const double fixed_ms = cli(one, fresh_dir());
            const QString cli_dir = fresh_dir();
            const double cli_ms = cli(all, cli_dir);
            all_saved = all_saved && fixed_ms >= 0 && cli_ms >= 0 && count_results(cli_dir) == IMAGES;

            const QString window_dir = fresh_dir();
            const std::string figures = scratch.filePath(QStringLiteral("window-%1.txt").arg(round)).toStdString();
            // The whole process's time includes the window's start-up, so it serves only to tell
            // whether the run succeeded; the measured figure is read from the file.
            const double window_process_ms =
                run_child({BENCH_WINDOW_APP, all, window_dir.toStdString(), std::to_string(IN_FLIGHT), figures});
            QFile file(QString::fromStdString(figures));
            // Stays -1 when the run failed or left no file, which turns all_saved false below.
            double window_ms = -1;
            int saved = 0;
            if (window_process_ms >= 0 && file.open(QIODevice::ReadOnly))
                QTextStream(&file) >> window_ms >> saved >> previews;
            all_saved = all_saved && window_ms >= 0 && saved == IMAGES && count_results(window_dir) == IMAGES;

            // Subtracting the one-image run removes start-up and one image, leaving IMAGES - 1
            // images: 1055 ms less 60 ms over 199 images is 5 ms each.
            cli_per_image.push_back((cli_ms - fixed_ms) / (IMAGES - 1));
            window_per_image.push_back(window_ms / IMAGES);
            // A command line figure of zero or less gives ratio 0, which the verdict rejects
            // through `ratio > 0`. A window at 8 ms against 5 ms gives 1.6, within the goal.
            ratios.push_back(cli_per_image.back() > 0 ? window_per_image.back() / cli_per_image.back() : 0.0);
        }
        // Each ratio pairs two runs of the same round, and with three rounds a single disturbed
        // one cannot set the median.
        const double ratio = median(ratios);
        figure(NAME, "images per batch", std::to_string(IMAGES) + " (no latency, results as the stand-in draws them), " +
                                             std::to_string(IN_FLIGHT) + " in flight, " + std::to_string(ROUNDS) +
                                             " rounds, alternating");
        figure(NAME, "command line: CPU ms per image", join(cli_per_image, "%.2f"));
        figure(NAME, "window: CPU ms per image", join(window_per_image, "%.2f"));
        figure(NAME, "window: pictures handed to the preview", std::to_string(previews) + " (last round)");
        figure(NAME, "every image saved", all_saved ? "yes" : "NO");
        figure(NAME, "command line ms per image (median)", median(cli_per_image), "ms");
        figure(NAME, "window ms per image (median)", median(window_per_image), "ms");
        figure(NAME, "ratio window / command line (median)", ratio, "");
        rc = verdict(NAME, all_saved && ratio > 0 && ratio <= 2.0,
                     "window CPU per image <= 2 x the command line's, every image saved");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", NAME, e.what());
        // Distinct from the 1 that verdict returns for a missed goal.
        rc = 2;
    }
    stop_stand_in(process);
    return rc;
}
