// Faults of the service, the network, the disk and the input files, each met by a real window and
// worker against the local stand-in service: one clear line per failed image, the batch goes on,
// nothing half-written is left behind, and the key never shows.
#include "app/app.h"
#include "batch/batch_runner.h"
#include "providers/volc_seededit/seededit_services.h"
#include "app/free_spin_box.h"
#include "core/settings.h"
#include "core/manifest.h"
#include "preview/floating_preview.h"
#include "support/local_server.h"
#include "stand_in/stand_in.h"
#include "support/gui_support.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QTimer>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace vellumia::test {
namespace {

using stand_in::Options;
using stand_in::StandIn;

const QString DEFAULT_PROMPT = QStringLiteral("写实写真风，替换人物为亚洲女性，保持手里的产品不变");
const QString IMAGE_FAILED = QStringLiteral("张 失败：");
const QString IMAGE_SAVED = QStringLiteral("张 成功：");

// A window whose settings, working folder and output folder live in a temporary folder, wired to
// a stand-in service that knows the window's key.
class FaultTest : public ::testing::Test {
protected:
    static inline const QString KEY = QStringLiteral("vk-LEAKCHECK-7f3a9c2e5b1d8f4a6c0e9b7d");

    void SetUp() override
    {
        dir = make_temp_dir("faults");
        old_cwd = QDir::currentPath();
        ASSERT_TRUE(QDir::setCurrent(dir));
        dir = QDir::currentPath();
        settings_path = dir + "/settings/settings_ui_opt.json";
        outdir = dir + "/out";
        QDir().mkpath(dir + "/settings");
        // No preview window: these tests are about the batch, not the pictures.
        write_file(settings_path, R"({"auto_preview": false})");
        stand_in = std::make_unique<StandIn>(service_options());
        qputenv("ARK_BASE_URL", QByteArray::fromStdString(stand_in->api_base()));
    }

    void TearDown() override
    {
        close_app();
        stand_in.reset();
        qunsetenv("ARK_BASE_URL");
        QDir::setCurrent(old_cwd);
    }

    static Options service_options()
    {
        Options options;
        options.api_key = KEY.toStdString();
        return options;
    }

    void set_service(const std::function<void(Options&)>& change)
    {
        Options options = service_options();
        change(options);
        stand_in->set_options(options);
    }

    void close_app()
    {
        if (!app)
            return;
        app->_on_stop();
        EXPECT_TRUE(wait_until([this] { return !runner->running(); }, std::chrono::seconds(30)));
        app.reset();
    }

    // A window with a valid batch in its form: the first sample, one image, the output folder.
    void make_app(int client_timeout = 20)
    {
        close_app();
        dialogs = std::make_shared<FakeDialogs>();
        App::Deps deps = window_deps(settings_path, dialogs);
        deps.head_timeout = 2;
        deps.client_timeout = client_timeout;
        runner = std::make_shared<BatchRunner>(seededit_services());
        deps.runner = runner;
        app = std::make_unique<App>(deps);
        test::find<QLineEdit>(app, "key_entry")->setText(KEY);
        test::find<QLineEdit>(app, "url_input")->setText(sample(0));
        test::find<FreeSpinBox>(app, "count_spin")->set_text_value(QStringLiteral("1"));
        test::find<QLineEdit>(app, "outdir_input")->setText(outdir);
    }

    QString sample(std::size_t i) const { return QString::fromStdString(stand_in->sample_urls().at(i)); }

    QStringList log_lines() const { return without_elapsed(test::find<QPlainTextEdit>(app, "log_view")->toPlainText().split('\n', Qt::SkipEmptyParts)); }
    QStringList lines_with(const QString& part) const { return log_lines().filter(part); }
    QString status() const { return test::find<QLabel>(app, "status_label")->text(); }
    QString progress() const { return test::find<QLabel>(app, "progress_text")->text(); }

    bool settled() const { return runner->idle(); }
    bool wait_settled(std::chrono::seconds limit = std::chrono::seconds(60))
    {
        return wait_until([this] { return settled(); }, limit);
    }

    void start_and_finish()
    {
        app->_on_start();
        ASSERT_TRUE(dialogs->boxes.empty()) << dialogs->boxes.front().text.toStdString();
        ASSERT_TRUE(wait_settled());
    }

    // Exactly one error box: `prefix`, then the system's words, then "）".
    void expect_one_box_with_reason(const QString& prefix) const
    {
        ASSERT_EQ(dialogs->boxes.size(), 1u);
        const auto& box = dialogs->boxes[0];
        EXPECT_EQ(box.kind, "error");
        EXPECT_EQ(box.title, QStringLiteral("错误"));
        EXPECT_TRUE(box.text.startsWith(prefix)) << box.text.toStdString();
        EXPECT_TRUE(box.text.endsWith(QStringLiteral("）"))) << box.text.toStdString();
        EXPECT_GT(box.text.size(), prefix.size() + 1) << "the reason follows";
    }

    // Files in the output folder other than the manifest: results, and anything left behind.
    QStringList leftovers(const QString& folder) const
    {
        QStringList names = QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System);
        names.removeAll(QString::fromLatin1(MANIFEST_FILE_NAME));
        return names;
    }

    std::unique_ptr<StandIn> stand_in;
    QString dir;
    QString old_cwd;
    QString settings_path;
    QString outdir;
    std::shared_ptr<FakeDialogs> dialogs;
    std::shared_ptr<BatchRunner> runner;  // the window's
    std::unique_ptr<App> app;
};

// Every error answer of the service costs its image and no other: the images before and after it
// are made, and the line carries the service's own words.
struct ServiceFault {
    const char* name;
    int status;
    const char* body;
    const char* text;  // the failure text after "失败：", as a pattern
};

class ServiceFaultTest : public FaultTest, public ::testing::WithParamInterface<ServiceFault> {};

TEST_P(ServiceFaultTest, CostsOneLineAndTheBatchGoesOn)
{
    const ServiceFault& fault = GetParam();
    set_service([&](Options& o) {
        o.fail_every_n = 2;  // the second of three edits
        o.fail_status = fault.status;
        o.fail_body = fault.body;
    });
    make_app();
    test::find<FreeSpinBox>(app, "count_spin")->set_text_value(QStringLiteral("3"));

    start_and_finish();

    const QStringList lines = log_lines();
    ASSERT_EQ(lines.size(), 7) << lines.join('\n').toStdString();
    EXPECT_TRUE(lines[2].startsWith(QStringLiteral("  → [1/1] 第1/3张 成功："))) << lines[2].toStdString();
    EXPECT_TRUE(lines[4].startsWith(QStringLiteral("  → [1/1] 第3/3张 成功："))) << lines[4].toStdString();
    const QString prefix = QStringLiteral("  → [1/1] 第2/3张 失败：");
    ASSERT_TRUE(lines[3].startsWith(prefix)) << lines[3].toStdString();
    const QString text = lines[3].mid(prefix.size());
    EXPECT_TRUE(QRegularExpression(QString::fromUtf8(fault.text)).match(text).hasMatch()) << text.toStdString();
    EXPECT_EQ(lines[5], QStringLiteral("结果：成功 2 张，失败 1 张，跳过 0 张。"));
    EXPECT_EQ(lines[6], QStringLiteral("全部完成。"));
    EXPECT_EQ(status(), QStringLiteral("已完成"));
    EXPECT_EQ(progress(), "3 / 3");
    EXPECT_EQ(stand_in->posts(), 3) << "no retry";
    EXPECT_EQ(leftovers(outdir).size(), 2) << leftovers(outdir).join(' ').toStdString();
}

const ServiceFault SERVICE_FAULTS[] = {
    {"RateLimited", 429, "",
     R"(^\[SeedEdit 调用失败\] HTTP 429; rid=02\d+[0-9a-f]{32}; )"
     R"(body=\{"error":\{"code":"RateLimitExceeded\.EndpointRPMExceeded","message":"[^"]+",)"
     R"("param":"","type":"TooManyRequests"\}\}$)"},
    {"InternalError", 500, "",
     R"(^\[SeedEdit 调用失败\] HTTP 500; rid=02\d+[0-9a-f]{32}; body=\{"error":\{"code":"InternalServiceError",.*\}\}$)"},
    {"BadGatewayHtmlPage", 502, "html",
     R"(^\[SeedEdit 调用失败\] HTTP 502; rid=02\d+[0-9a-f]{32}; )"
     R"(body=\{"raw":"<!DOCTYPE html>\\n<html>.*502 Bad Gateway.*</html>\\n"\}$)"},
    // The service's 200 with its JSON cut off: the JSON reader's own words.
    {"AnswerCutMidJson", 200, "truncated",
     R"(^\[json\.exception\.parse_error\.\d+\] parse error at line 1, column \d+: )"},
};

INSTANTIATE_TEST_SUITE_P(Service, ServiceFaultTest, ::testing::ValuesIn(SERVICE_FAULTS),
                         [](const auto& info) { return std::string(info.param.name); });

// A result download that stops delivering bytes, or breaks off, fails its image; the temporary
// file goes and nothing lands under a result's name.
TEST_F(FaultTest, ADownloadThatStallsOrBreaksOffLeavesNoFile)
{
    const struct {
        const char* name;
        std::function<void(Options&)> fault;
        const char* text;  // a pattern of libcurl's words
    } cases[] = {
        {"no byte for longer than the time-out", [](Options& o) { o.slow_download_ms_per_chunk = 8000; },
         "Operation too slow"},
        {"connection dropped midway",
         [](Options& o) {
             o.result_padding_bytes = 300000;
             o.break_download_after = 100000;
         },
         // libcurl 7.x says "transfer closed with n bytes remaining to read", 8.x "end of response
         // with n bytes missing".
         "transfer closed with|end of response with"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stand_in = std::make_unique<StandIn>(service_options());
        qputenv("ARK_BASE_URL", QByteArray::fromStdString(stand_in->api_base()));
        set_service(c.fault);
        outdir = make_temp_dir("out");
        make_app(2);
        test::find<FreeSpinBox>(app, "count_spin")->set_text_value(QStringLiteral("2"));

        QElapsedTimer clock;
        clock.start();
        start_and_finish();

        const QStringList failed = lines_with(IMAGE_FAILED);
        ASSERT_EQ(failed.size(), 2) << log_lines().join('\n').toStdString();
        for (const QString& line : failed)
            EXPECT_TRUE(line.contains(QRegularExpression(QString::fromLatin1(c.text)))) << line.toStdString();
        EXPECT_TRUE(lines_with(IMAGE_SAVED).isEmpty());
        EXPECT_EQ(log_lines().last(), QStringLiteral("全部完成。"));
        EXPECT_EQ(progress(), "2 / 2");
        EXPECT_EQ(stand_in->result_gets(), 2) << "the second image was still tried";
        EXPECT_EQ(leftovers(outdir), QStringList());
        // Two time-outs of 2 s each, not the stand-in's 8 s stall.
        EXPECT_LT(clock.elapsed(), 12000);
    }
}

// The output folder turns into a file after the first result: each later image fails with the
// file system's words, the first result and the settings file stay as they were.
TEST_F(FaultTest, AnOutputFolderReplacedByAFileMidBatchFailsEachLaterImage)
{
    make_app();
    test::find<FreeSpinBox>(app, "count_spin")->set_text_value(QStringLiteral("3"));
    stand_in->hold_posts();
    app->_on_start();
    ASSERT_TRUE(dialogs->boxes.empty());
    const std::string saved_settings = read_file(settings_path);
    ASSERT_TRUE(wait_until([this] { return stand_in->held_posts() == 1; }));
    // Pressed while the first image is under way, Pause holds the worker before the second.
    app->_on_pause();
    stand_in->release_posts();
    ASSERT_TRUE(wait_until([this] { return !lines_with(IMAGE_SAVED).isEmpty(); }));
    EXPECT_EQ(stand_in->posts(), 1);

    const QString moved = dir + "/first";
    ASSERT_TRUE(QDir().rename(outdir, moved));
    write_file(outdir, "a file where the output folder was");
    app->_on_resume();
    ASSERT_TRUE(wait_settled());

    const QStringList failed = lines_with(IMAGE_FAILED);
    ASSERT_EQ(failed.size(), 2) << log_lines().join('\n').toStdString();
    EXPECT_TRUE(failed[0].startsWith(QStringLiteral("  → [1/1] 第2/3张 失败：")));
    EXPECT_TRUE(failed[1].startsWith(QStringLiteral("  → [1/1] 第3/3张 失败：")));
    for (const QString& line : failed)
        EXPECT_TRUE(QDir::fromNativeSeparators(line).contains(outdir)) << line.toStdString();
    EXPECT_EQ(log_lines().last(), QStringLiteral("全部完成。"));
    EXPECT_EQ(status(), QStringLiteral("已完成"));
    EXPECT_EQ(progress(), "3 / 3");
    EXPECT_EQ(read_file(outdir), "a file where the output folder was");
    EXPECT_EQ(leftovers(moved).size(), 1) << leftovers(moved).join(' ').toStdString();
    EXPECT_EQ(read_file(settings_path), saved_settings);
}

// A settings file that is no settings file costs nothing but the remembered values: the window
// starts promptly with the defaults, and the next Start writes a good file in its place.
TEST_F(FaultTest, ABadSettingsFileGivesTheDefaultsAndStartReplacesIt)
{
    // Beyond the 64 MiB that a save may write.
    constexpr qsizetype SEVENTY_MB = 70 * 1024 * 1024;
    const struct {
        const char* name;
        std::function<void()> spoil;
    } cases[] = {
        {"garbage",
         [this] {
             static const char bytes[] = "\x89PNG\r\n\x1a\n\0\0{\"count\": 3,,]\xff\xfe";
             write_file(settings_path, std::string(bytes, sizeof bytes - 1));
         }},
        {"70 MB of nested brackets", [this] { write_file(settings_path, std::string(SEVENTY_MB, '[')); }},
        {"50 MB of nested brackets, within the size limit",
         [this] { write_file(settings_path, std::string(50 * 1024 * 1024, '[')); }},
        {"70 MB of valid JSON",
         [this] {
             write_file(settings_path, R"({"count": 7, "prompt_default": ")" + std::string(SEVENTY_MB, 'p') + "\"}");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.spoil();
        QElapsedTimer clock;
        clock.start();
        make_app();
        EXPECT_LT(clock.elapsed(), 5000) << "the window took long to build";

        EXPECT_EQ(test::find<QPlainTextEdit>(app, "prompt_default_edit")->toPlainText(), DEFAULT_PROMPT);
        EXPECT_EQ(test::find<FreeSpinBox>(app, "count_spin")->text_value(), QStringLiteral("1"));
        EXPECT_EQ(test::find<QComboBox>(app, "neg_template_combo")->currentText(), QStringLiteral("通用（推荐）"));
        EXPECT_TRUE(test::find<QCheckBox>(app, "auto_preview_check")->isChecked());
        test::find<QCheckBox>(app, "auto_preview_check")->setChecked(false);
        test::find<FreeSpinBox>(app, "count_spin")->set_text_value(QStringLiteral("2"));

        start_and_finish();
        EXPECT_EQ(status(), QStringLiteral("已完成"));
        const std::string bytes = read_file(settings_path);
        EXPECT_LT(bytes.size(), 4096u);
        const auto saved = nlohmann::ordered_json::parse(bytes, nullptr, false);
        ASSERT_TRUE(saved.is_object()) << bytes.substr(0, 200);
        EXPECT_EQ(saved.size(), 17u);  // the twelve, the three batch options, naming by input, the window
        EXPECT_EQ(saved.value("count", 0), 2);
        EXPECT_EQ(saved.value("prompt_default", ""), DEFAULT_PROMPT.toStdString());
        EXPECT_EQ(saved.value("outdir", ""), outdir.toStdString());
        EXPECT_FALSE(saved.value("auto_preview", true));
    }
}

// A folder cannot be replaced by a file: the window starts with the defaults, and Start says
// which file it could not write and why, and starts nothing.
TEST_F(FaultTest, ASettingsPathThatIsAFolderIsToldAtStart)
{
    QFile::remove(settings_path);
    ASSERT_TRUE(QDir().mkpath(settings_path));
    write_file(settings_path + "/keep.txt", "inside the folder");
    make_app();
    EXPECT_EQ(test::find<QPlainTextEdit>(app, "prompt_default_edit")->toPlainText(), DEFAULT_PROMPT);
    EXPECT_EQ(test::find<FreeSpinBox>(app, "count_spin")->text_value(), QStringLiteral("1"));

    app->_on_start();

    expect_one_box_with_reason(QStringLiteral("保存设置失败：无法写入文件：") +
                               QDir::toNativeSeparators(settings_path) + QStringLiteral("（"));
    EXPECT_FALSE(runner->running());
    EXPECT_TRUE(log_lines().isEmpty());
    EXPECT_EQ(status(), QStringLiteral("就绪"));
    EXPECT_FALSE(QFileInfo::exists(outdir));
    EXPECT_TRUE(QFileInfo(settings_path).isDir());
    EXPECT_EQ(read_file(settings_path + "/keep.txt"), "inside the folder");
    EXPECT_EQ(stand_in->posts(), 0);
}

// What Start saves, the next window starts with, however long a field is; a save beyond what the
// reader takes is told in the settings box and starts nothing.
TEST_F(FaultTest, WhatStartSavesComesBackAndATooLargeSaveIsTold)
{
    // Beyond the reader's former 4 MiB, in an entry that takes it quickly.
    const QString long_neg = QString(4300000, QLatin1Char('n')) + QStringLiteral("尾");
    make_app();
    test::find<QLineEdit>(app, "neg_input")->setText(long_neg);
    test::find<FreeSpinBox>(app, "strength_spin")->set_text_value(QStringLiteral("0.25"));
    app->_on_start();
    ASSERT_TRUE(dialogs->boxes.empty()) << dialogs->boxes.front().text.toStdString();
    app->_on_stop();
    ASSERT_TRUE(wait_settled());
    make_app();
    EXPECT_EQ(test::find<QLineEdit>(app, "neg_input")->text(), long_neg);
    EXPECT_EQ(test::find<FreeSpinBox>(app, "strength_spin")->text_value(), QStringLiteral("0.25"));

    // Each control character is written as six bytes ("\u0001").
    const std::string before = read_file(settings_path);
    test::find<QLineEdit>(app, "neg_input")->setText(QString(11200000, QChar(1)));
    app->_on_start();
    ASSERT_EQ(dialogs->boxes.size(), 1u);
    EXPECT_EQ(dialogs->boxes[0].kind, "error");
    EXPECT_EQ(dialogs->boxes[0].text, QStringLiteral("保存设置失败：无法写入文件：%1（内容超过 64 MiB）")
                                          .arg(QDir::toNativeSeparators(settings_path)));
    EXPECT_EQ(read_file(settings_path), before);
    EXPECT_FALSE(runner->running());
    EXPECT_EQ(status(), QStringLiteral("就绪"));
    EXPECT_TRUE(log_lines().isEmpty());
    EXPECT_EQ(stand_in->posts(), 0);
}

// A folder that takes no new file is found at Start, before any image is edited and paid for.
TEST_F(FaultTest, AnOutputFolderThatTakesNoFileIsRefusedBeforeAnyCall)
{
    ASSERT_TRUE(QDir().mkpath(outdir));
    const ReadOnlyFolder read_only(outdir);
    if (!read_only.ready())
        GTEST_SKIP() << read_only.why_not().toStdString();
    make_app();

    app->_on_start();

    expect_one_box_with_reason(
        QStringLiteral("输出目录不可写：无法在 %1 中新建文件（").arg(QDir::toNativeSeparators(outdir)));
    EXPECT_FALSE(runner->running());
    EXPECT_TRUE(log_lines().isEmpty());
    EXPECT_EQ(status(), QStringLiteral("就绪"));
    EXPECT_EQ(progress(), "0 / 0");
    EXPECT_EQ(stand_in->posts(), 0);
    // As after any step past the form's checks, the saved settings stay.
    EXPECT_EQ(nlohmann::json::parse(read_file(settings_path)).value("outdir", ""), outdir.toStdString());
}

// A name or an answer that holds control characters cannot forge a line of the log or put an
// escape sequence into it.
TEST_F(FaultTest, TheLogShowsControlCharactersEscaped)
{
    make_app();
    app->_append(QString::fromUtf8("  → [1/1] 成功：a\x1b[31m.png\n[2/2] 失败：forged\r") + QChar(0x9B));
    EXPECT_EQ(log_lines(), QStringList{QString::fromUtf8("  → [1/1] 成功：a\\x1B[31m.png\\n[2/2] 失败：forged\\r\\u009B")});
}

// Skipping with a manifest it cannot read would pay for every image again, and rows must not go
// into an operator's table: Start refuses both in its error box, before any call.
TEST_F(FaultTest, AManifestThatCannotBeUsedIsRefusedAtStart)
{
    struct Case {
        const char* name;
        bool skip_done;
        bool folder;  // else a table that is not ours
        const char* says;
    };
    const Case cases[] = {
        {"skipping, a folder in the manifest's place", true, true, "清单不是普通文件："},
        {"skipping, another table", true, false, "清单表头不符："},
        {"appending to another table", false, false, "清单表头不符："},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString manifest = QDir(outdir).filePath(MANIFEST_FILE_NAME);
        QDir(manifest).removeRecursively();
        QFile::remove(manifest);
        ASSERT_TRUE(QDir().mkpath(outdir));
        if (c.folder)
            ASSERT_TRUE(QDir().mkpath(manifest));
        else
            write_file(manifest, "sku,price\r\nA1,3.50\r\n");
        make_app();
        test::find<QCheckBox>(app, "skip_done_check")->setChecked(c.skip_done);

        app->_on_start();

        ASSERT_EQ(dialogs->boxes.size(), 1u);
        EXPECT_EQ(dialogs->boxes[0].kind, "error");
        EXPECT_TRUE(dialogs->boxes[0].text.startsWith(QString::fromUtf8(c.says))) << dialogs->boxes[0].text.toStdString();
        EXPECT_TRUE(dialogs->boxes[0].text.endsWith(QString::fromLatin1(MANIFEST_FILE_NAME)));
        EXPECT_FALSE(runner->running());
        EXPECT_EQ(stand_in->posts(), 0);
    }
}

// Huge URL lists: Start reads them without freezing the window, and the shown window keeps
// answering while their batch runs, also when a failure quotes a 10 MB entry back.
TEST_F(FaultTest, HugeUrlListsLeaveTheWindowUsable)
{
    constexpr std::size_t TEN_MB = 10 * 1024 * 1024;
    const std::string samples = stand_in->sample_base() + "/samples/";
    const struct {
        const char* name;
        std::function<std::string()> content;
        int urls;
        int images_to_watch;       // image lines to see before Stop
        std::string head_failure;  // how the probe of the first entry fails; empty: it does not
    } cases[] = {
        {"100,000 lines",
         [this] {
             std::string text;
             for (int i = 0; i < 100000; ++i)
                 text += stand_in->sample_urls()[static_cast<std::size_t>(i % 4)] + "\r\n";
             return text;
         },
         100000, 20, ""},
        {"one URL of 10 MB", [&] { return samples + std::string(TEN_MB, 'a') + "\n"; }, 1, 1,
         "[1/1] HEAD 检查失败：URL too long: " + std::to_string(samples.size() + TEN_MB) +
             " bytes, more than libcurl accepts"},
        {"one line of 10 MB without a scheme", [] { return std::string(TEN_MB, 'x'); }, 1, 1,
         "[1/1] HEAD 检查失败：No URL scheme in \"xxxx"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        make_app();
        const QString list = dir + "/urls.txt";
        write_file(list, c.content());
        test::find<QLineEdit>(app, "url_input")->setText(list);
        // Shown, so that the log lays out and paints what it gets.
        app->show();

        // The event loop keeps turning: no gap between ticks of a 20 ms timer is long.
        qint64 longest_gap = 0;
        QElapsedTimer since_tick;
        QTimer ticker;
        QObject::connect(&ticker, &QTimer::timeout, [&] { longest_gap = std::max(longest_gap, since_tick.restart()); });
        since_tick.start();
        ticker.start(20);

        QElapsedTimer clock;
        clock.start();
        app->_on_start();
        EXPECT_LT(clock.elapsed(), 5000) << "Start took long";
        ASSERT_TRUE(dialogs->boxes.empty()) << dialogs->boxes.front().text.toStdString();
        EXPECT_EQ(progress(), QStringLiteral("0 / %1").arg(c.urls));
        since_tick.restart();

        EXPECT_TRUE(wait_until([&] { return lines_with(QStringLiteral("张 ")).size() >= c.images_to_watch; },
                               std::chrono::seconds(60)));
        app->_on_stop();
        EXPECT_TRUE(wait_settled());
        wait_until([] { return false; }, std::chrono::milliseconds(200));
        ticker.stop();
        EXPECT_LT(longest_gap, 1500) << "the window stopped answering";
        if (!c.head_failure.empty()) {
            ASSERT_GE(log_lines().size(), 2);
            EXPECT_TRUE(log_lines()[1].startsWith(QString::fromStdString(c.head_failure)))
                << log_lines()[1].left(200).toStdString();
        }
    }
}

// The descriptor calls under their Windows and their POSIX names.
#ifdef _WIN32
constexpr auto dup_fd = &::_dup;
constexpr auto dup2_fd = &::_dup2;
constexpr auto close_fd = &::_close;
constexpr auto file_no = &::_fileno;
#else
constexpr auto dup_fd = &::dup;
constexpr auto dup2_fd = &::dup2;
constexpr auto close_fd = &::close;
constexpr auto file_no = &::fileno;
#endif

// Standard output and standard error of this process, written to a file while it lives.
class CapturedOutput {
public:
    explicit CapturedOutput(const QString& path)
    {
        std::fflush(stdout);
        std::fflush(stderr);
        file_ = open_file(path);
        if (!file_)
            return;
        saved_out_ = dup_fd(1);
        saved_err_ = dup_fd(2);
        dup2_fd(file_no(file_), 1);
        dup2_fd(file_no(file_), 2);
    }

    ~CapturedOutput() { stop(); }

    CapturedOutput(const CapturedOutput&) = delete;
    CapturedOutput& operator=(const CapturedOutput&) = delete;

    bool active() const { return file_ != nullptr; }

    void stop()
    {
        if (!file_)
            return;
        std::cout.flush();
        std::cerr.flush();
        std::fflush(stdout);
        std::fflush(stderr);
        dup2_fd(saved_out_, 1);
        dup2_fd(saved_err_, 2);
        close_fd(saved_out_);
        close_fd(saved_err_);
        std::fclose(file_);
        file_ = nullptr;
    }

private:
    static std::FILE* open_file(const QString& path)
    {
#ifdef _WIN32
        std::FILE* file = nullptr;
        return _wfopen_s(&file, reinterpret_cast<const wchar_t*>(path.utf16()), L"wb") == 0 ? file : nullptr;
#else
        return std::fopen(QFile::encodeName(path).constData(), "wb");
#endif
    }

    std::FILE* file_ = nullptr;
    int saved_out_ = -1;
    int saved_err_ = -1;
};

// After a batch in which the service refused some calls, the network failed and the list held
// junk, the key is in nothing that the program wrote. (A 401 would stop the batch at once.)
TEST_F(FaultTest, TheKeyShowsNowhereAfterABatchWithFailures)
{
    set_service([](Options& o) {
        o.fail_every_n = 3;
        o.fail_status = 403;
    });
    const QString list = dir + "/urls.txt";
    write_file(list, (sample(0) + "\n" + sample(1) + "\nftp://127.0.0.1/x.png\nhttp://127.0.0.1:1/none.png\n" +
                      sample(2) + "\n")
                         .toStdString());
    const QString captured_path = dir + "/captured.txt";
    {
        CapturedOutput captured(captured_path);
        ASSERT_TRUE(captured.active());
        std::cerr << "capture is on\n";
        make_app();
        test::find<QLineEdit>(app, "url_input")->setText(list);
        test::find<FreeSpinBox>(app, "count_spin")->set_text_value(QStringLiteral("2"));
        app->_on_start();
        const bool finished = wait_settled();
        captured.stop();
        ASSERT_TRUE(dialogs->boxes.empty()) << dialogs->boxes.front().text.toStdString();
        ASSERT_TRUE(finished);
    }
    const QStringList lines = log_lines();
    // Edits 3 and 6 are refused, the ftp entry never leaves the client, the closed port fails at
    // the service: five images made, five failed.
    ASSERT_EQ(lines_with(IMAGE_SAVED).size(), 5) << lines.join('\n').toStdString();
    ASSERT_EQ(lines_with(IMAGE_FAILED).size(), 5) << lines.join('\n').toStdString();
    ASSERT_TRUE(lines.join('\n').contains(QStringLiteral("HTTP 403"))) << "the service refused the call";

    std::vector<std::pair<QString, std::string>> written = {
        {"log view", test::find<QPlainTextEdit>(app, "log_view")->toPlainText().toStdString()},
        {"settings file", read_file(settings_path)},
        {"standard output and error", read_file(captured_path)},
    };
    ASSERT_NE(written.back().second.find("capture is on"), std::string::npos) << "the capture saw nothing";
    int outputs = 0;
    for (const QString& name : QDir(outdir).entryList(QDir::Files | QDir::Hidden)) {
        written.emplace_back(name, read_file(outdir + "/" + name));
        ++outputs;
    }
    EXPECT_EQ(outputs, 5 + (QFileInfo::exists(outdir + "/" + MANIFEST_FILE_NAME) ? 1 : 0));
    // The whole key, and its tail, which a masked or cut display would still give away.
    const std::string needles[] = {KEY.toStdString(), KEY.right(16).toStdString()};
    for (const auto& [what, bytes] : written) {
        for (const std::string& needle : needles)
            EXPECT_EQ(bytes.find(needle), std::string::npos) << what.toStdString() << " holds the key";
    }
    EXPECT_TRUE(stand_in->authorization_headers_seen_by_results().empty());
    for (const auto& request : stand_in->sample_requests())
        EXPECT_FALSE(request.has_header("Authorization")) << request.target;
}

// Output folders named in Chinese: a whole batch writes its results there, the log names them,
// the preview shows them, and the files read back as the service's pictures.
TEST_F(FaultTest, ResultsLandInAFolderNamedInChinese)
{
    make_app();
    outdir = dir + QStringLiteral("/输出 结果/第一批");
    test::find<QLineEdit>(app, "outdir_input")->setText(outdir);
    test::find<FreeSpinBox>(app, "count_spin")->set_text_value(QStringLiteral("2"));
    test::find<QCheckBox>(app, "auto_preview_check")->setChecked(true);

    start_and_finish();

    const QStringList saved = lines_with(IMAGE_SAVED);
    ASSERT_EQ(saved.size(), 2) << log_lines().join('\n').toStdString();
    const auto urls = stand_in->result_urls();
    ASSERT_EQ(urls.size(), 2u);
    EXPECT_EQ(leftovers(outdir).size(), 2) << leftovers(outdir).join(' ').toStdString();
    QString path;
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        path = saved[i].mid(saved[i].indexOf(IMAGE_SAVED) + IMAGE_SAVED.size());
        EXPECT_TRUE(QDir::fromNativeSeparators(path).startsWith(outdir + "/")) << path.toStdString();
        ASSERT_TRUE(QFileInfo(path).isFile()) << path.toStdString();
        EXPECT_FALSE(QImage(path).isNull());
        const std::string served = stand_in->result_bytes(urls[static_cast<std::size_t>(i)]);
        ASSERT_FALSE(served.empty());
        EXPECT_EQ(read_file(path), served);
    }
    ASSERT_TRUE(wait_until([this] { return test::open_preview(app) && !test::open_preview(app)->displayed_size().isEmpty(); }));
    EXPECT_EQ(test::open_preview(app)->last_path(), path);

    // Start saved the folder as typed, and the next window starts with it.
    close_app();
    App::Deps deps;
    deps.dialogs = std::make_shared<FakeDialogs>();
    deps.settings_path = settings_path;
    App again(deps);
    EXPECT_EQ(test::find<QLineEdit>(again, "outdir_input")->text(), outdir);
}

// A second Stop while an image is with the service or still arriving ends it at once: it fails
// with "已中断", nothing of it stays on disk, the batch ends as stopped, and the next Start goes.
TEST_F(FaultTest, ASecondStopEndsTheImageInFlightAndStartGoesAgainAtOnce)
{
    const struct {
        const char* name;
        std::function<void()> fault;
        std::function<bool()> in_flight;
    } cases[] = {
        {"the edit call held by the service", [this] { stand_in->hold_posts(); },
         [this] { return stand_in->held_posts() == 1; }},
        {"the result trickling in",
         [this] {
             set_service([](Options& o) {
                 o.slow_download_ms_per_chunk = 200;
                 o.download_chunk_bytes = 64;
             });
         },
         [this] { return !leftovers(outdir).isEmpty(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stand_in = std::make_unique<StandIn>(service_options());
        qputenv("ARK_BASE_URL", QByteArray::fromStdString(stand_in->api_base()));
        outdir = make_temp_dir("out");
        make_app();
        test::find<FreeSpinBox>(app, "count_spin")->set_text_value(QStringLiteral("2"));
        c.fault();
        app->_on_start();
        ASSERT_TRUE(dialogs->boxes.empty()) << dialogs->boxes.front().text.toStdString();
        // The probe's line shown too, so that the lines below come in a fixed order.
        ASSERT_TRUE(wait_until([&] { return c.in_flight() && !lines_with(QStringLiteral(" HEAD ")).isEmpty(); }));

        app->_on_stop();
        EXPECT_TRUE(runner->running()) << "the first Stop lets the image in flight go on";
        QElapsedTimer clock;
        clock.start();
        app->_on_stop();
        EXPECT_LT(clock.elapsed(), 1000);
        EXPECT_TRUE(settled()) << "the batch has not ended";

        const QStringList lines = log_lines();
        ASSERT_GE(lines.size(), 5);
        EXPECT_EQ(lines.mid(lines.size() - 5).join('\n').toStdString(),
                  QStringLiteral("已停止。\n已停止。\n  → [1/1] 第1/2张 失败：已中断\n任务被停止。\n"
                                 "结果：成功 0 张，失败 1 张，跳过 0 张，未开始 1 张。")
                      .toStdString());
        EXPECT_EQ(status(), QStringLiteral("已停止"));
        EXPECT_EQ(progress(), "1 / 2");
        EXPECT_EQ(leftovers(outdir), QStringList()) << "a result or a partial file stayed";
        const std::string manifest = read_file(outdir + "/" + MANIFEST_FILE_NAME);
        EXPECT_NE(manifest.find(",失败,,已中断\r\n"), std::string::npos) << manifest;

        stand_in->release_posts();
        set_service([](Options&) {});
        app->_on_start();
        ASSERT_TRUE(dialogs->boxes.empty()) << dialogs->boxes.front().text.toStdString();
        ASSERT_TRUE(wait_settled());
        EXPECT_EQ(status(), QStringLiteral("已完成"));
        EXPECT_EQ(lines_with(IMAGE_SAVED).size(), 2);
    }
}

// A gateway that echoes the Authorization header back, in its error pages and in the result
// URLs it hands out: the key stays out of the log, the manifest and the settings.
TEST_F(FaultTest, AnAnswerEchoingTheKeyPutsItNowhere)
{
    LocalServer gateway;
    std::atomic<int> edits{0};
    gateway.post("/api/v3/images/generations", [&](const httplib::Request& req, httplib::Response& res) {
        const std::string echo = req.get_header_value("Authorization");
        res.set_header("X-Request-Id", echo);
        switch (++edits) {
        case 1:
            res.status = 403;  // a 401 would stop the batch here
            res.set_content(R"({"error": {"message": "bad key", "seen": ")" + echo + "\"}}", "application/json");
            break;
        case 2:
            res.status = 502;
            res.set_content("<html><pre>" + echo + "</pre></html>", "text/html");
            break;
        case 3:
            res.set_content(R"({"echo": ")" + echo + "\"}", "application/json");
            break;
        default:
            res.set_content(R"({"data": [{"url": ")" + gateway.url("/r/a.png?auth=") + echo.substr(7) + "\"}]}",
                            "application/json");
        }
    });
    gateway.get("/r/a.png", [](const httplib::Request&, httplib::Response& res) { res.status = 403; });
    gateway.start();
    qputenv("ARK_BASE_URL", QByteArray::fromStdString(gateway.origin()));
    make_app();
    test::find<FreeSpinBox>(app, "count_spin")->set_text_value(QStringLiteral("4"));

    start_and_finish();

    const QStringList failed = lines_with(IMAGE_FAILED);
    ASSERT_EQ(failed.size(), 4) << log_lines().join('\n').toStdString();
    for (const QString& line : failed)
        EXPECT_TRUE(line.contains(QStringLiteral("***"))) << line.toStdString();
    const std::string needles[] = {KEY.toStdString(), KEY.right(16).toStdString()};
    const std::pair<const char*, std::string> written[] = {
        {"log view", test::find<QPlainTextEdit>(app, "log_view")->toPlainText().toStdString()},
        {"manifest", read_file(outdir + "/" + MANIFEST_FILE_NAME)},
        {"settings file", read_file(settings_path)},
    };
    for (const auto& [what, bytes] : written) {
        for (const std::string& needle : needles)
            EXPECT_EQ(bytes.find(needle), std::string::npos) << what << " holds the key";
    }
    EXPECT_EQ(leftovers(outdir), QStringList());
}

}  // namespace
}  // namespace vellumia::test
