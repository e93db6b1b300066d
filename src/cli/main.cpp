// vellumia-cli: the window's batch without a window, for scripts and scheduled jobs.
#include "cli/cli_events.h"
#include "cli/cli_options.h"
#include "cli/interrupt.h"
#include "cli/retry_command.h"
#include "batch/batch_log.h"
#include "batch/batch_runner.h"
#include "core/batch_start.h"
#include "core/constants.h"
#include "core/limits.h"
#include "core/core_dumps.h"
#include "core/failure_text.h"
#include "core/file_access.h"
#include "core/fs_text.h"
#include "core/manifest.h"
#include "core/text_util.h"
#include "keys/key_store.h"
#include "providers/volc_seededit/seededit_services.h"

#include <QCoreApplication>
#include <algorithm>
#include <QDateTime>
#include <QElapsedTimer>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <system_error>
#include <variant>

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
constexpr int EXIT_TERMINATED = 143;  // as a shell reports a process that SIGTERM ended
static_assert(limits::MIN_KEY_CHARS == 30, "the short-key refusal names the length");

// False when the stream is gone (a closed pipe, a full disk).
bool print(std::FILE* stream, const QString& text)
{
    const QByteArray bytes = text.toUtf8();
    const std::size_t n = std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stream);
    return std::fflush(stream) == 0 && n == static_cast<std::size_t>(bytes.size());
}

// A text for the terminal: each line with its control characters escaped, the line breaks kept.
QString shown(const QString& text)
{
    QStringList lines = text.split(QLatin1Char('\n'));
    for (QString& line : lines)
        line = escape_controls(line);
    return lines.join(QLatin1Char('\n'));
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
    // Reached for a missing entry, a blank one or a failed read; only the last has filled
    // store_failure, which is how run() tells them apart.
    return std::nullopt;
}

// Hours appear only from 3600 s on, and the leading field is not padded: 125 gives 2:05, while
// 3725 gives 1:02:05 (3725 / 60 = 62, 62 % 60 = 2).
QString clock_text(qint64 seconds)
{
    if (seconds >= 3600)
        return QStringLiteral("%1:%2:%3")
            .arg(seconds / 3600)
            .arg(seconds / 60 % 60, 2, 10, QLatin1Char('0'))
            .arg(seconds % 60, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

// The run's retry command, told at the end of its last batch (or the one stopped) when any of them failed.
struct RetryTold {
    std::optional<QString> command;
    bool last = true;
    bool failures_before = false;
};

// What the batch reports, as the chosen output wants it. An output that can no longer be
// written to is left alone from then on, and `output_lost` is called once.
class Reporter {
public:
    Reporter(const BatchJob& job, bool json, bool terminal, bool quiet, std::function<void()> output_lost)
        : job_(job), json_(json), terminal_(terminal && !json && !quiet), quiet_(quiet),
          output_lost_(std::move(output_lost))
    {
        total_ = task_total(static_cast<std::int64_t>(job.urls.size()), job.count);
        clock_.start();
    }

    // This program's own lines; `failures`: lines that tell of a failure, which --quiet still shows.
    void lines(const QStringList& lines, bool failures = false)
    {
        clear_status();
        for (const QString& line : lines) {
            if (!quiet_ || failures)
                to_stderr(escape_controls(line) + QLatin1Char('\n'));
        }
        redraw();
    }

    // What the batch reports: its log's lines (--quiet keeps the failures and the summary) and,
    // with --json, its events.
    void report(const BatchEvent& event)
    {
        clear_status();
        const std::vector<LogLine> shown_lines = log_.lines(event);
        const bool end = std::holds_alternative<BatchEnd>(event);
        for (std::size_t i = 0; i < shown_lines.size(); ++i) {
            // A name or an answer may hold anything: no escape sequence reaches the terminal raw,
            // and no line break forges a line of its own.
            if (!quiet_ || shown_lines[i].failure || (end && i == 0))
                to_stderr(escape_controls(qs(shown_lines[i].text)) + QLatin1Char('\n'));
        }
        if (const auto* start = std::get_if<BatchStart>(&event); start && json_)
            emit_json(start_event(job_, start->time));
        else if (const auto* probe = std::get_if<ProbeReport>(&event); probe && json_)
            emit_json(probe_event(*probe));
        else if (const auto* retry = std::get_if<RetryReport>(&event); retry && json_)
            emit_json(retry_event(*retry));
        else if (const auto* image = std::get_if<ImageReport>(&event))
            count(*image);
        redraw();
    }

    void tick()
    {
        ++done_;
        redraw();
    }

    // `retry`: the command that runs the failures again.
    void finished(bool stopped, bool aborted, const RetryTold& retry)
    {
        clear_status();
        // In the batch's order, however the images in flight finished.
        std::stable_sort(failed_inputs_.begin(), failed_inputs_.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        QStringList failed;
        for (const auto& [index, input] : failed_inputs_)
            failed.push_back(input);
        for (const QString& line : failed_inputs_lines(failed))
            to_stderr(escape_controls(line) + QLatin1Char('\n'));
        const bool tell_retry = retry.command && (failed_ > 0 || retry.failures_before) && (retry.last || stopped);
        if (tell_retry)
            to_stderr(QStringLiteral("重试失败的图片：") + escape_controls(*retry.command) + QLatin1Char('\n'));
        if (json_) {
            nlohmann::json event;
            event["event"] = "summary";
            event["total"] = total_;
            event["done"] = done_;
            event["succeeded"] = succeeded_;
            event["failed"] = failed_;
            event["skipped"] = skipped_;
            event["rows_missing"] = rows_missing_;
            event["stopped"] = stopped;
            event["aborted"] = aborted;
            event["seconds"] = static_cast<double>(clock_.elapsed()) / 1000.0;
            event["retry_command"] = tell_retry ? nlohmann::json(us(*retry.command)) : nlohmann::json();
            emit_json(event);
        }
    }

    void status(const QString& text)
    {
        status_ = text;
        redraw();
    }

    std::int64_t failed() const { return failed_; }
    std::int64_t rows_missing() const { return rows_missing_; }
    bool all_done() const { return done_ >= total_; }

private:
    void count(const ImageReport& image)
    {
        switch (image.outcome) {
        case ImageReport::Outcome::Success: ++succeeded_; break;
        case ImageReport::Outcome::Failure:
            ++failed_;
            failed_inputs_.emplace_back(image.index, qs(image.url));
            break;
        case ImageReport::Outcome::Skipped: ++skipped_; break;
        }
        if (!image.row_error.empty())
            ++rows_missing_;
        if (json_)
            emit_json(image_event(job_, image));
    }

    void emit_json(const nlohmann::json& event)
    {
        if (out_lost_)
            return;
        if (!print(stdout, qs(event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n"))) {
            out_lost_ = true;
            lost();
        }
    }

    void to_stderr(const QString& text)
    {
        if (err_lost_)
            return;
        if (!print(stderr, text)) {
            err_lost_ = true;
            lost();
        }
    }

    void lost()
    {
        if (!told_lost_ && output_lost_) {
            told_lost_ = true;
            output_lost_();
        }
    }

    void clear_status()
    {
        if (terminal_ && drawn_) {
            to_stderr(QStringLiteral("\r\x1b[K"));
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
        to_stderr(QStringLiteral("\r\x1b[K%1  %2/%3  成功 %4  失败 %5  跳过 %6  剩余 %7")
                          .arg(escape_controls(status_))
                          .arg(done_)
                          .arg(total_)
                          .arg(succeeded_)
                          .arg(failed_)
                          .arg(skipped_)
                          .arg(left));
        drawn_ = true;
    }

    const BatchJob& job_;
    BatchLog log_;
    const bool json_;
    const bool terminal_;
    const bool quiet_;
    std::vector<std::pair<std::int64_t, QString>> failed_inputs_;  // place and input as listed, per failed image
    std::int64_t total_ = 0;
    std::int64_t done_ = 0;
    std::int64_t succeeded_ = 0;
    std::int64_t failed_ = 0;
    std::int64_t skipped_ = 0;
    std::int64_t rows_missing_ = 0;
    std::function<void()> output_lost_;
    bool out_lost_ = false;
    bool err_lost_ = false;
    bool told_lost_ = false;
    QString status_ = QStringLiteral("准备中");
    QElapsedTimer clock_;
    bool drawn_ = false;
};

struct JobOutcome {
    std::optional<int> exit_code;  // set: the batch did not start, and the run ends with this
    bool stopped = false;
    bool terminated = false;
    std::int64_t failed = 0;
    std::int64_t rows_missing = 0;
};

// One batch from start to end, told as the options ask.
JobOutcome run_job(QCoreApplication& app, const CliRequest& request, const BatchJob& job, const QStringList& notes,
                   const RetryTold& retry)
{
    JobOutcome outcome;
    const QString outdir = qs(job.outdir);
    // Before any call; a refusal may quote a path, which must not show the key. The start of a
    // batch from inputs made this check already.
    if (const std::optional<QString> refused = request.retry_manifest ? output_refusal(outdir, job.skip_done) : std::nullopt) {
        print(stderr, shown(qs(redact_secret(us(*refused), job.key))) + QLatin1Char('\n'));
        // A later batch of a retry refused: the earlier ones' failures still count.
        outcome.exit_code = retry.failures_before ? EXIT_FAILED : EXIT_USAGE;
        return outcome;
    }

    bool stopped = false;
    bool aborted = false;
    bool terminated = false;
    // Ctrl+C, SIGTERM, or an output gone: as the window's Stop, the first lets the images in flight
    // finish, a second aborts them.
    std::function<void(bool)> stop;
    const bool terminal = VELLUMIA_ISATTY(VELLUMIA_FILENO(stderr)) != 0;
    // A reader that went away (`| head -1`) stops the batch as one Ctrl+C would, and only once: the
    // images already paid for are saved and get their rows. Queued, since it comes from inside a write.
    Reporter reporter(job, request.json, terminal, request.quiet, [&] {
        QMetaObject::invokeMethod(&app, [&] {
            if (!stopped)
                stop(false);
        }, Qt::QueuedConnection);
    });
    BatchRunner runner(seededit_services());
    connect_events(runner, &app, [&](const BatchEvent& event) { reporter.report(event); });
    QObject::connect(&runner, &BatchRunner::status_changed, &app, [&](const QString& text) { reporter.status(text); });
    QObject::connect(&runner, &BatchRunner::progress_ticked, &app, [&] { reporter.tick(); });

    stop = [&](bool terminate) {
        terminated = terminated || terminate;
        if (!runner.running())
            return;
        stopped = true;
        aborted = runner.stop() || aborted;
        reporter.lines({QStringLiteral("已停止。")});
        reporter.status(QStringLiteral("已停止"));
    };
    Interrupts interrupts;
    QObject::connect(&interrupts, &Interrupts::interrupted, &app, [&](bool terminate) { stop(terminate); });
    QObject::connect(&runner, &BatchRunner::batch_ended, &app, [] { QCoreApplication::quit(); });

    for (const QString& note : notes)
        reporter.lines({note});
    reporter.lines({QStringLiteral("开始任务：%1 个 URL × 每条 %2 张，输出目录：%3")
                        .arg(QString::number(job.urls.size()), QString::number(job.count), outdir)});
    reporter.status(QStringLiteral("准备中"));

    BatchRunner::Timeouts timeouts;
    timeouts.client = request.client_timeout;
    runner.stop_event()->clear();
    runner.pause_event()->set();
    try {
        runner.start(job, timeouts);
    } catch (const std::exception& e) {
        print(stderr, QStringLiteral("无法启动任务：") + shown(qs(e.what())) + QLatin1Char('\n'));
        outcome.exit_code = EXIT_FAILED;
        return outcome;
    }
    QCoreApplication::exec();
    runner.deliver();
    reporter.finished(stopped, aborted, retry);
    outcome.stopped = stopped;
    outcome.terminated = terminated;
    outcome.failed = reporter.failed();
    outcome.rows_missing = reporter.rows_missing();
    return outcome;
}


int run(QCoreApplication& app)
{
    ParseOutcome parsed = parse_command_line(QCoreApplication::arguments());
    if (!parsed.request) {
        print(parsed.exit_code == 0 ? stdout : stderr, (parsed.exit_code == 0 ? parsed.text : shown(parsed.text)) + QLatin1Char('\n'));
        return parsed.exit_code;
    }
    CliRequest& request = *parsed.request;

    QString store_failure;
    const std::optional<QString> key = find_key(&store_failure);
    if (!key) {
        if (!store_failure.isEmpty())
            print(stderr, QStringLiteral("读取已保存的 Key 失败：") + shown(store_failure) + QLatin1Char('\n'));
        print(stderr, QStringLiteral("未找到 API Key：请设置环境变量 ARK_API_KEY，或在窗口中保存 Key。\n"));
        return EXIT_USAGE;
    }
    request.batch.key = *key;
    const SettingsValues& values = request.batch.values;

    std::vector<BatchJob> jobs;
    QStringList notes;
    if (request.retry_manifest) {
        if (!key_long_enough(*key)) {
            print(stderr, QStringLiteral("API Key 太短（少于 30 个字符），请检查 ARK_API_KEY 或窗口中保存的 Key。\n"));
            return EXIT_USAGE;
        }
        jobs = std::move(request.retry_jobs);
        if (!request.retry_left_out.empty())
            print(stderr, shown(qs(request.retry_left_out)) + QLatin1Char('\n'));
        if (jobs.empty()) {
            print(stderr, QStringLiteral("清单中没有需要重试的失败图片：") + shown(*request.retry_manifest) + QLatin1Char('\n'));
            // An unread row may be a failure this retry never saw.
            return request.retry_left_out.empty() ? 0 : EXIT_FAILED;
        }
    } else {
        // The window's start, before any call; nothing is saved, the command line keeps no settings.
        BatchStartHooks hooks;
        hooks.note = [&notes](const QString& line) { notes << line; };
        std::variant<BatchJob, BatchRefusal> started = start_batch(request.batch, hooks);
        if (const auto* refused = std::get_if<BatchRefusal>(&started)) {
            using Step = BatchRefusal::Step;
            // The window's words name its key field; here the key comes from elsewhere.
            if (refused->step == Step::Key) {
                print(stderr, QStringLiteral("API Key 太短（少于 30 个字符），请检查 ARK_API_KEY 或窗口中保存的 Key。\n"));
                return EXIT_USAGE;
            }
            // A refusal may quote a path or a list's line, which must not show the key.
            const QString text = shown(qs(redact_secret(us(refused->text), us(*key))));
            print(stderr, (refused->step == Step::Output ? text : with_usage_hint(text)) + QLatin1Char('\n'));
            return EXIT_USAGE;
        }
        jobs.push_back(std::move(std::get<BatchJob>(started)));
    }
    const std::optional<QString> retry =
        retry_command(QCoreApplication::arguments(), values.skip_done, values.outdir, us(*key));
    JobOutcome outcome;
    for (std::size_t i = 0; i < jobs.size() && !outcome.stopped; ++i) {
        jobs[i].key = us(*key);
        // The run's command retries every batch of it, so it comes after the last one only.
        const RetryTold told{retry, i + 1 == jobs.size(), outcome.failed > 0};
        const JobOutcome ran = run_job(app, request, jobs[i], i == 0 ? notes : QStringList(), told);
        if (ran.exit_code)
            return *ran.exit_code;
        outcome.stopped = ran.stopped;
        outcome.terminated = ran.terminated;
        outcome.failed += ran.failed;
        outcome.rows_missing += ran.rows_missing;
    }
    if (outcome.terminated)
        return EXIT_TERMINATED;
    if (outcome.stopped)
        return EXIT_INTERRUPTED;
    // A result without its row is not done as far as --skip-done and the operator's records go; nor
    // is a retry sure of every failure when rows of its manifest could not be read.
    return outcome.failed > 0 || outcome.rows_missing > 0 || !request.retry_left_out.empty() ? EXIT_FAILED : 0;
}

}  // namespace

}  // namespace vellumia::cli

int main(int argc, char** argv)
{
    // Before anything can hold the key.
    if (!vellumia::disable_core_dumps())
        std::fputs("vellumia-cli: core dumps could not be turned off\n", stderr);
    // run() reads the arguments through the application object, so it must exist first.
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("vellumia-cli"));
    QCoreApplication::setApplicationVersion(QString::fromLatin1(vellumia::APP_VERSION));
    return vellumia::cli::run(app);
}
