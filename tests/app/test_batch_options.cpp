// The batch options of the form ("并发数", "失败重试", "跳过已完成") through the window's buttons,
// against the stand-in service: how many edits are in flight, run control with several of them,
// rate limits, skipping what an earlier batch saved, and the settings that Start writes.
#include "batch_start_fixture.h"
#include "core/manifest.h"
#include "core/settings.h"
#include "stand_in/stand_in.h"

#include <QDir>
#include <QElapsedTimer>
#include <QPushButton>

namespace vellumia::test {
namespace {

// The summary without its elapsed time; after a Stop it counts the images never started.
QString summary(int saved, int failed, int skipped, int not_started = -1)
{
    return QStringLiteral("结果：成功 %1 张，失败 %2 张，跳过 %3 张").arg(saved).arg(failed).arg(skipped) +
           (not_started >= 0 ? QStringLiteral("，未开始 %1 张").arg(not_started) : QString()) + QStringLiteral("。");
}

class BatchOptionsTest : public StandInStartTest {
protected:
    void set_form(int count, const QString& concurrency, const QString& retries = "0", bool skip = false)
    {
        test::find<FreeSpinBox>(app, "count_spin")->set_text_value(QString::number(count));
        test::find<FreeSpinBox>(app, "concurrency_spin")->set_text_value(concurrency);
        test::find<FreeSpinBox>(app, "retries_spin")->set_text_value(retries);
        test::find<QCheckBox>(app, "skip_done_check")->setChecked(skip);
    }

    void start()
    {
        press("start_button");
        ASSERT_TRUE(dialogs->boxes.empty()) << dialogs->boxes.front().text.toStdString();
    }

    int lines_with(const QString& part) const
    {
        int n = 0;
        for (const QString& line : log_lines())
            n += line.contains(part) ? 1 : 0;
        return n;
    }

    QStringList result_files() const
    {
        return QDir(dir + "/out").entryList({"seededit_*"}, QDir::Files);
    }

    // The manifest's rows, header left out.
    QStringList manifest_rows() const
    {
        const QString path = dir + "/out/" + MANIFEST_FILE_NAME;
        QStringList rows = QString::fromStdString(read_file(path)).split('\n', Qt::SkipEmptyParts);
        if (!rows.isEmpty())
            rows.removeFirst();
        return rows;
    }

    QString time_left() const { return test::find<QLabel>(app, "time_left_label")->text(); }

};

// The gate holds every edit that arrives, so the number held once the batch can start no more is
// the number in flight; the stand-in's own peak shows that it was never passed.
TEST_F(BatchOptionsTest, NeverMoreEditsInFlightThanTheConcurrency)
{
    const struct {
        const char* concurrency;
        int expected;
    } cases[] = {{"1", 1}, {"3", 3}, {"6", 6}, {"40", 16}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.concurrency);
        make_app();
        qputenv("ARK_BASE_URL", QByteArray::fromStdString(service.api_base()));
        test::find<QLineEdit>(app, "url_input")->setText(QString::fromStdString(service.sample_urls().at(0)));
        const int before = service.posts();
        set_form(c.expected + 2, c.concurrency);
        service.hold_posts();
        start();
        ASSERT_TRUE(wait_until([&] { return service.held_posts() == c.expected; }));
        // Every thread of the batch is busy: the next image waits for one of them.
        EXPECT_EQ(service.posts() - before, c.expected);
        service.release_posts();
        ASSERT_TRUE(wait_settled());
        EXPECT_EQ(service.posts() - before, c.expected + 2);
        EXPECT_LE(service.max_posts_in_flight(), std::max(c.expected, 1));
        EXPECT_EQ(status(), QStringLiteral("已完成"));
        EXPECT_EQ(lines_with(QStringLiteral("成功：")), c.expected + 2);
    }
    EXPECT_EQ(service.max_posts_in_flight(), 16);
}

// Pause: images in flight finish and show their lines; nothing new starts until Resume.
TEST_F(BatchOptionsTest, PauseWithSeveralInFlightLetsThemFinishAndStartsNothing)
{
    set_form(6, "3");
    service.hold_posts();
    start();
    ASSERT_TRUE(wait_until([this] { return service.held_posts() == 3; }));
    // The worker's "运行中" is shown before the press, as a person sees it before pressing.
    ASSERT_TRUE(wait_until([this] { return status() == QStringLiteral("运行中"); }));
    press("pause_button");
    service.release_posts();
    ASSERT_TRUE(wait_until([this] { return progress() == "3 / 6" && runner->pause_event()->waiting() == 1; }));
    EXPECT_EQ(service.posts(), 3);
    EXPECT_EQ(lines_with(QStringLiteral("成功：")), 3);
    EXPECT_EQ(status(), QStringLiteral("已暂停"));
    EXPECT_EQ(time_left(), QString());

    press("resume_button");
    ASSERT_TRUE(wait_settled());
    EXPECT_EQ(service.posts(), 6);
    EXPECT_EQ(progress(), "6 / 6");
    EXPECT_EQ(log_lines().mid(log_lines().size() - 2), QStringList({summary(6, 0, 0), QStringLiteral("全部完成。")}));
    EXPECT_EQ(time_left(), QString());
}

// The first Stop lets the images in flight finish and be saved; a second one cuts them short.
TEST_F(BatchOptionsTest, StopsWithSeveralInFlight)
{
    const struct {
        const char* name;
        int presses;
        int saved;
        int failed;
    } cases[] = {{"first press", 1, 3, 0}, {"second press", 2, 0, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        make_app();
        qputenv("ARK_BASE_URL", QByteArray::fromStdString(service.api_base()));
        test::find<QLineEdit>(app, "url_input")->setText(QString::fromStdString(service.sample_urls().at(0)));
        const int before = service.posts();
        set_form(6, "3");
        service.hold_posts();
        start();
        ASSERT_TRUE(wait_until([this] { return service.held_posts() == 3; }));
        for (int i = 0; i < c.presses; ++i)
            press("stop_button");
        EXPECT_EQ(time_left(), QString());
        service.release_posts();
        ASSERT_TRUE(wait_settled());

        EXPECT_EQ(service.posts() - before, 3);
        EXPECT_EQ(lines_with(QStringLiteral("成功：")), c.saved);
        // A HEAD still out at the second press is aborted as well; its line is not an image's.
        EXPECT_EQ(lines_with(QStringLiteral("张 失败：已中断")), c.failed);
        EXPECT_EQ(result_files().size(), c.saved);
        EXPECT_EQ(lines_with(QStringLiteral("任务被停止。")), 1);
        EXPECT_EQ(log_lines().back(), summary(c.saved, c.failed, 0, 3));
        EXPECT_EQ(status(), QStringLiteral("已停止"));
        EXPECT_EQ(progress(), "3 / 6");
        QDir(dir + "/out").removeRecursively();
    }
}

TEST_F(BatchOptionsTest, ClosingWithSeveralInFlightEndsWithinASecond)
{
    set_form(8, "4");
    service.hold_posts();
    start();
    ASSERT_TRUE(wait_until([this] { return service.held_posts() == 4; }));
    const QStringList lines = log_lines();

    dialogs->question_answers.push_back(true);  // yes, give the images up
    QElapsedTimer since_close;
    since_close.start();
    app->close();
    EXPECT_TRUE(runner->wait(1000));
    app.reset();
    EXPECT_LT(since_close.elapsed(), 1000);
    EXPECT_EQ(service.posts(), 4);
}

// A quota of 20 images a minute... per second here: the account refuses what goes beyond it, and
// the batch slows to the quota instead of losing images.
TEST_F(BatchOptionsTest, QuotaLimitedBatchWithRetriesSavesEveryImage)
{
    stand_in::Options quota = knowing_the_key();
    quota.quota_per_minute = 1200;
    quota.quota_burst = 2;
    quota.latency_ms = 150;
    quota.latency_jitter_ms = 20;
    service.set_options(quota);
    set_form(8, "4", "5");
    start();
    ASSERT_TRUE(wait_settled());

    EXPECT_GT(service.rate_limited(), 0) << "the quota was never reached";
    EXPECT_EQ(lines_with(QStringLiteral("  ↻ ")), service.rate_limited());
    EXPECT_EQ(lines_with(QStringLiteral("成功：")), 8);
    EXPECT_EQ(lines_with(QStringLiteral("失败：")), 0);
    EXPECT_EQ(result_files().size(), 8);
    const QStringList rows = manifest_rows();
    EXPECT_EQ(rows.size(), 8);
    for (const QString& row : rows)
        EXPECT_FALSE(row.contains(QStringLiteral("失败"))) << row.toStdString();
    EXPECT_EQ(log_lines().back(), QStringLiteral("全部完成。"));
    EXPECT_EQ(status(), QStringLiteral("已完成"));
}

// The label beside the progress shows an estimate once an image has set the pace, and nothing
// before the first one or after the end.
TEST_F(BatchOptionsTest, TimeLeftShowsWhileTheBatchRuns)
{
    stand_in::Options slow = knowing_the_key();
    slow.latency_ms = 300;
    service.set_options(slow);
    set_form(3, "1");
    EXPECT_EQ(time_left(), QString());
    start();
    EXPECT_EQ(time_left(), QString());
    ASSERT_TRUE(wait_until([this] { return progress() == "1 / 3"; }));
    EXPECT_TRUE(time_left().startsWith(QStringLiteral("剩余约 "))) << time_left().toStdString();
    EXPECT_TRUE(time_left().endsWith(QStringLiteral(" 秒"))) << time_left().toStdString();
    ASSERT_TRUE(wait_settled());
    EXPECT_EQ(progress(), "3 / 3");
    EXPECT_EQ(time_left(), QString());
}

// After a Stop, Start again with "跳过已完成" runs only what is missing; without it, everything.
TEST_F(BatchOptionsTest, StartAfterAStopRunsOnlyWhatIsMissingWhenSkipping)
{
    const struct {
        bool skip;
        int second_posts;
        int files;
    } cases[] = {{true, 3, 5}, {false, 5, 7}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.skip);
        make_app();
        qputenv("ARK_BASE_URL", QByteArray::fromStdString(service.api_base()));
        test::find<QLineEdit>(app, "url_input")->setText(QString::fromStdString(service.sample_urls().at(0)));
        QDir(dir + "/out").removeRecursively();
        set_form(5, "2");
        service.hold_posts();
        start();
        ASSERT_TRUE(wait_until([this] { return service.held_posts() == 2; }));
        press("stop_button");
        service.release_posts();
        ASSERT_TRUE(wait_settled());
        ASSERT_EQ(result_files().size(), 2);

        const int before = service.posts();
        test::find<QCheckBox>(app, "skip_done_check")->setChecked(c.skip);
        start();
        ASSERT_TRUE(wait_settled());
        EXPECT_EQ(service.posts() - before, c.second_posts);
        EXPECT_EQ(result_files().size(), c.files);
        EXPECT_EQ(lines_with(QStringLiteral("已完成，跳过：")), c.skip ? 2 : 0);
        EXPECT_EQ(log_lines().mid(log_lines().size() - 2),
                  QStringList({summary(c.second_posts, 0, c.skip ? 2 : 0), QStringLiteral("全部完成。")}));
        EXPECT_EQ(progress(), "5 / 5");
    }
}

// Start writes the three options after the twelve keys, held inside their ranges, and a window
// built from that file shows them again.
TEST_F(BatchOptionsTest, StartSavesTheOptionsAndTheNextWindowShowsThem)
{
    const struct {
        const char* concurrency;
        const char* retries;
        bool skip;
        int saved_concurrency;
        int saved_retries;
    } cases[] = {
        {"3", "2", true, 3, 2},
        {" 40 ", "-1", false, 16, 0},
        {"2.7", "9", true, 2, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.concurrency);
        make_app();
        qputenv("ARK_BASE_URL", QByteArray::fromStdString(service.api_base()));
        test::find<QLineEdit>(app, "url_input")->setText(QString::fromStdString(service.sample_urls().at(0)));
        set_form(1, c.concurrency, c.retries, c.skip);
        start();
        ASSERT_TRUE(wait_settled());
        const auto saved = settings_json();
        std::vector<std::string> keys;
        for (const auto& item : saved.items())
            keys.push_back(item.key());
        const std::vector<std::string> expected_keys = {
            "url_input", "prompt_txt", "mask_url",     "prompt_default",   "neg",         "neg_template",
            "strength",  "watermark",  "outdir",       "count",            "auto_preview", "preview_geometry",
            "concurrency", "retries",  "skip_done",    "name_by_input", "window_geometry"};
        EXPECT_EQ(keys, expected_keys);
        EXPECT_EQ(saved["concurrency"], c.saved_concurrency);
        EXPECT_EQ(saved["retries"], c.saved_retries);
        EXPECT_EQ(saved["skip_done"], c.skip);
        EXPECT_NE(settings_bytes().find("\"skip_done\": " + std::string(c.skip ? "true" : "false")), std::string::npos);

        const SettingsValues read = initial_values(load_settings(settings_path));
        EXPECT_EQ(read.concurrency, c.saved_concurrency);
        EXPECT_EQ(read.retries, c.saved_retries);
        EXPECT_EQ(read.skip_done, c.skip);
    }
}

TEST_F(BatchOptionsTest, OptionsThatAreNoNumberRefuseTheStart)
{
    const struct {
        const char* concurrency;
        const char* retries;
        const char* text;
    } cases[] = {
        {"many", "0", "并发数必须是整数。"},
        {"2", "", "失败重试次数必须是整数。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        dialogs->boxes.clear();
        set_form(1, c.concurrency, c.retries);
        press("start_button");
        ASSERT_EQ(dialogs->boxes.size(), 1u);
        EXPECT_EQ(dialogs->boxes[0].title, QStringLiteral("错误"));
        EXPECT_EQ(dialogs->boxes[0].text, QString::fromUtf8(c.text));
        EXPECT_EQ(settings_bytes(), original_settings);
        EXPECT_FALSE(runner->running());
    }
}

// With the options at their defaults a batch is what it always was: one edit at a time, a
// passing failure loses its image, and a second Start sends everything again. One retry is the
// contrast that shows the failure would have passed.
TEST_F(BatchOptionsTest, DefaultsKeepOneAtATimeNoRetryNoSkip)
{
    const struct {
        const char* retries;
        int posts;
        int failed;
    } cases[] = {{"0", 2, 1}, {"1", 3, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.retries);
        make_app();
        qputenv("ARK_BASE_URL", QByteArray::fromStdString(service.api_base()));
        const QString url = QString::fromStdString(service.sample_urls().at(0));
        test::find<QLineEdit>(app, "url_input")->setText(url);
        EXPECT_EQ(test::find<FreeSpinBox>(app, "concurrency_spin")->text_value(), "1");
        EXPECT_EQ(test::find<FreeSpinBox>(app, "retries_spin")->text_value(), "0");
        EXPECT_FALSE(test::find<QCheckBox>(app, "skip_done_check")->isChecked());
        QDir(dir + "/out").removeRecursively();
        stand_in::Options faults = knowing_the_key();
        faults.fail_every_n = 2;  // the second edit call answers 500
        faults.fail_status = 503;
        service.set_options(faults);
        const int before = service.posts();
        test::find<FreeSpinBox>(app, "count_spin")->set_text_value("2");
        test::find<FreeSpinBox>(app, "retries_spin")->set_text_value(c.retries);
        start();
        ASSERT_TRUE(wait_settled());
        service.set_options(knowing_the_key());

        EXPECT_EQ(service.posts() - before, c.posts);
        EXPECT_EQ(service.max_posts_in_flight(), 1);
        EXPECT_EQ(lines_with(QStringLiteral("  ↻ ")), c.posts - 2);
        QStringList expected = {QStringLiteral("开始任务：1 个 URL × 每条 2 张，输出目录：") + dir + "/out",
                                "[1/1] HEAD 200  |  " + url};
        const QStringList lines = log_lines();
        ASSERT_GE(lines.size(), 6);
        EXPECT_EQ(lines.mid(0, 2), expected);
        EXPECT_TRUE(lines[2].startsWith(QStringLiteral("  → [1/1] 第1/2张 成功："))) << lines[2].toStdString();
        EXPECT_TRUE(lines[lines.size() - 3].startsWith(c.failed ? QStringLiteral("  → [1/1] 第2/2张 失败：")
                                                               : QStringLiteral("  → [1/1] 第2/2张 成功：")))
            << lines[lines.size() - 3].toStdString();
        EXPECT_EQ(lines.mid(lines.size() - 2), QStringList({summary(2 - c.failed, c.failed, 0),
                                                            QStringLiteral("全部完成。")}));

        // A second Start without skipping sends both images again.
        const int second = service.posts();
        start();
        ASSERT_TRUE(wait_settled());
        EXPECT_EQ(service.posts() - second, 2);
        EXPECT_EQ(lines_with(QStringLiteral("已完成，跳过：")), 0);
    }
}

}  // namespace
}  // namespace vellumia::test
