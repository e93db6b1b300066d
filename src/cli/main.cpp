// vellumia-cli: the window's batch without a window, for scripts and scheduled jobs.
#include "cli/cli_events.h"
#include "cli/cli_options.h"
#include "cli/interrupt.h"
#include "core/batch_runner.h"
#include "core/constants.h"
#include "core/core_dumps.h"
#include "core/file_access.h"
#include "core/fs_text.h"
#include "core/text_util.h"
#include "keys/key_store.h"
#include "providers/volc_seededit/seededit_services.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <optional>
#include <system_error>

#if defined(_WIN32)
#include <io.h>
#define VELLUMIA_ISATTY _isatty
#define VELLUMIA_FILENO _fileno
#else
#include <unistd.h>
#define VELLUMIA_ISATTY ::isatty
#define VELLUMIA_FILENO ::fileno
#endif

namespace vellumia::cli {

namespace {

constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_INTERRUPTED = 130;
constexpr int MIN_KEY_CHARS = 30;

void print(std::FILE* stream, const QString& text)
{
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stream);
    std::fflush(stream);
}

// The environment first, then the entry the window saves. An unreachable or failing store counts
// as no key; its failure is worth a line, since the operator may have saved one.
std::optional<QString> find_key(QString* store_failure)
{
    const QString from_env = trim_text(qEnvironmentVariable("ARK_API_KEY"));
    if (!from_env.isEmpty())
        return from_env;
    const std::shared_ptr<KeyStore> store = open_system_key_store();
    if (!store)
        return std::nullopt;
    // Tests point this at an entry of their own, so that no test run reads or writes the
    // operator's saved key.
    const QString service = qEnvironmentVariable("VELLUMIA_KEY_SERVICE", APP_VENDOR);
    try {
        if (std::optional<QString> secret = store->read(service, APP_KEY_NAME)) {
            *secret = trim_text(*secret);
            if (!secret->isEmpty())
                return secret;
        }
    } catch (const std::exception& e) {
        *store_failure = qs(e.what());
    }
    return std::nullopt;
}

QString clock_text(qint64 seconds)
{
    if (seconds >= 3600)
        return QStringLiteral("%1:%2:%3")
            .arg(seconds / 3600)
            .arg(seconds / 60 % 60, 2, 10, QLatin1Char('0'))
            .arg(seconds % 60, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

// What the batch reports, as the chosen output wants it.
class Reporter {
public:
    Reporter(const BatchJob& job, bool json, bool terminal, bool quiet)
        : job_(job), json_(json), terminal_(terminal && !json && !quiet), quiet_(quiet)
    {
        const auto urls = static_cast<std::int64_t>(job.urls.size());
        total_ = job.count > std::numeric_limits<std::int64_t>::max() / urls ? std::numeric_limits<std::int64_t>::max()
                                                                              : urls * job.count;
        clock_.start();
    }

    void started(const QDateTime& when)
    {
        if (json_)
            emit_json(start_event(job_, when));
        redraw();
    }

    // `failures`: lines that tell of a failure, which --quiet still shows, as it does the summary.
    void lines(const QStringList& lines, bool failures = false)
    {
        clear_status();
        for (const QString& line : lines) {
            if (!quiet_ || failures || line.startsWith(QStringLiteral("结果：")))
                print(stderr, line + QLatin1Char('\n'));
            if (json_)
                if (const std::optional<nlohmann::json> event = event_of_log_line(line))
                    emit_json(*event);
        }
        redraw();
    }

    void image(const ImageReport& image)
    {
        switch (image.outcome) {
        case ImageReport::Outcome::Success: ++succeeded_; break;
        case ImageReport::Outcome::Failure:
            ++failed_;
            failed_inputs_.push_back(qs(image.url));
            break;
        case ImageReport::Outcome::Skipped: ++skipped_; break;
        }
        if (json_)
            emit_json(image_event(job_, image));
    }

    void tick()
    {
        ++done_;
        redraw();
    }

    void finished(bool stopped, bool aborted)
    {
        clear_status();
        for (const QString& line : failed_inputs_lines(failed_inputs_))
            print(stderr, line + QLatin1Char('\n'));
        if (json_) {
            nlohmann::json event;
            event["event"] = "summary";
            event["total"] = total_;
            event["done"] = done_;
            event["succeeded"] = succeeded_;
            event["failed"] = failed_;
            event["skipped"] = skipped_;
            event["stopped"] = stopped;
            event["aborted"] = aborted;
            event["seconds"] = static_cast<double>(clock_.elapsed()) / 1000.0;
            emit_json(event);
        }
    }

    void status(const QString& text)
    {
        status_ = text;
        redraw();
    }

    std::int64_t failed() const { return failed_; }
    bool all_done() const { return done_ >= total_; }

private:
    void emit_json(const nlohmann::json& event)
    {
        print(stdout, qs(event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n"));
    }

    void clear_status()
    {
        if (terminal_ && drawn_) {
            print(stderr, QStringLiteral("\r\x1b[K"));
            drawn_ = false;
        }
    }

    void redraw()
    {
        if (!terminal_)
            return;
        QString left = QStringLiteral("--:--");
        if (done_ > skipped_ && done_ < total_) {
            // Skipped images cost nothing, so only the others measure the pace.
            const double per_image = static_cast<double>(clock_.elapsed()) / 1000.0 / static_cast<double>(done_ - skipped_);
            left = clock_text(static_cast<qint64>(per_image * static_cast<double>(total_ - done_)));
        } else if (done_ >= total_) {
            left = clock_text(0);
        }
        print(stderr, QStringLiteral("\r\x1b[K%1  %2/%3  成功 %4  失败 %5  跳过 %6  剩余 %7")
                          .arg(status_)
                          .arg(done_)
                          .arg(total_)
                          .arg(succeeded_)
                          .arg(failed_)
                          .arg(skipped_)
                          .arg(left));
        drawn_ = true;
    }

    const BatchJob& job_;
    const bool json_;
    const bool terminal_;
    const bool quiet_;
    QStringList failed_inputs_;  // as listed, one per failed image
    std::int64_t total_ = 0;
    std::int64_t done_ = 0;
    std::int64_t succeeded_ = 0;
    std::int64_t failed_ = 0;
    std::int64_t skipped_ = 0;
    QString status_ = QStringLiteral("准备中");
    QElapsedTimer clock_;
    bool drawn_ = false;
};

int run(QCoreApplication& app)
{
    ParseOutcome parsed = parse_command_line(QCoreApplication::arguments());
    if (!parsed.request) {
        print(parsed.exit_code == 0 ? stdout : stderr, parsed.text + QLatin1Char('\n'));
        return parsed.exit_code;
    }
    CliRequest& request = *parsed.request;
    BatchJob& job = request.job;

    QString store_failure;
    const std::optional<QString> key = find_key(&store_failure);
    if (!key) {
        if (!store_failure.isEmpty())
            print(stderr, QStringLiteral("读取已保存的 Key 失败：") + store_failure + QLatin1Char('\n'));
        print(stderr, QStringLiteral("未找到 API Key：请设置环境变量 ARK_API_KEY，或在窗口中保存 Key。\n"));
        return EXIT_USAGE;
    }
    if (key->toUcs4().size() < MIN_KEY_CHARS) {
        print(stderr, QStringLiteral("API Key 太短（少于 30 个字符），请检查 ARK_API_KEY 或窗口中保存的 Key。\n"));
        return EXIT_USAGE;
    }
    job.key = us(*key);

    const QString outdir = qs(job.outdir);
    const std::filesystem::path out_path(outdir.toStdU16String());
    std::error_code made;
    std::filesystem::create_directories(out_path, made);
    if (made) {
        print(stderr, QStringLiteral("创建输出目录失败：") +
                          qs(file_error_text("cannot create directories", out_path, made)) + QLatin1Char('\n'));
        return EXIT_USAGE;
    }
    if (const std::optional<QString> refused = probe_new_file(outdir)) {
        print(stderr, QStringLiteral("输出目录不可写：") + *refused + QLatin1Char('\n'));
        return EXIT_USAGE;
    }

    const bool terminal = VELLUMIA_ISATTY(VELLUMIA_FILENO(stderr)) != 0;
    Reporter reporter(job, request.json, terminal, request.quiet);
    BatchRunner runner(seededit_services());
    QObject::connect(&runner, &BatchRunner::log_lines, &app, [&](const QStringList& lines) { reporter.lines(lines); });
    QObject::connect(&runner, &BatchRunner::failure_lines, &app,
                     [&](const QStringList& lines) { reporter.lines(lines, true); });
    QObject::connect(&runner, &BatchRunner::status_changed, &app, [&](const QString& text) { reporter.status(text); });
    QObject::connect(&runner, &BatchRunner::image_finished, &app,
                     [&](const ImageReport& image) { reporter.image(image); });
    QObject::connect(&runner, &BatchRunner::progress_ticked, &app, [&] { reporter.tick(); });

    bool stopped = false;
    bool aborted = false;
    Interrupts interrupts;
    QObject::connect(&interrupts, &Interrupts::interrupted, &app, [&] {
        if (!runner.running())
            return;
        // As the window's Stop: the first lets the images in flight finish, a second aborts them.
        stopped = true;
        aborted = runner.stop() || aborted;
        reporter.lines({QStringLiteral("已停止。")});
        reporter.status(QStringLiteral("已停止"));
    });
    QObject::connect(&runner, &BatchRunner::batch_ended, &app, [] { QCoreApplication::quit(); });

    for (const QString& note : request.notes)
        reporter.lines({note});
    reporter.lines({QStringLiteral("开始任务：%1 个 URL × 每条 %2 张，输出目录：%3")
                        .arg(QString::number(job.urls.size()), QString::number(job.count), outdir)});
    reporter.started(QDateTime::currentDateTime());

    BatchRunner::Timeouts timeouts;
    timeouts.client = request.client_timeout;
    runner.stop_event()->clear();
    runner.pause_event()->set();
    try {
        runner.start(job, timeouts);
    } catch (const std::exception& e) {
        print(stderr, QStringLiteral("无法启动任务：") + qs(e.what()) + QLatin1Char('\n'));
        return EXIT_FAILED;
    }
    QCoreApplication::exec();
    runner.deliver();
    reporter.finished(stopped, aborted);
    if (stopped)
        return EXIT_INTERRUPTED;
    return reporter.failed() > 0 ? EXIT_FAILED : 0;
}

}  // namespace

}  // namespace vellumia::cli

int main(int argc, char** argv)
{
    // Before anything can hold the key.
    if (!vellumia::disable_core_dumps())
        std::fputs("vellumia-cli: core dumps could not be turned off\n", stderr);
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("vellumia-cli"));
    QCoreApplication::setApplicationVersion(QString::fromLatin1(vellumia::APP_VERSION));
    return vellumia::cli::run(app);
}
