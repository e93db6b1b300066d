// A batch from the form to files on disk through the window's buttons, against the stand-in
// service; and the one-batch-at-a-time rule while a worker is alive.
#include "batch_start_fixture.h"
#include "stand_in/stand_in.h"

#include <QDir>
#include <QFileInfo>
#include <QPushButton>
#include <QRegularExpression>
#include <set>

namespace vellumia::test {
namespace {

const QString BUSY = QStringLiteral("上一个任务仍在进行（或正在停止），请等待其结束后再开始。");

// The window's batch goes to a stand-in that knows the window's key; its sample pictures are
// the inputs. A held POST is the fixed point "while the worker is inside an edit call".
class StartEndToEndTest : public StandInStartTest {
protected:
    bool wait_for_held_post()
    {
        return wait_until([this] { return service.held_posts() == 1; });
    }

    // The refusal of a Start while a worker is alive: one information box and nothing else.
    void expect_busy_refusal()
    {
        const std::size_t boxes = dialogs->boxes.size();
        const std::string settings = settings_bytes();
        const QStringList lines = log_lines();
        const QString progress_before = progress();
        const QString status_before = status();
        const bool stop_before = runner->stop_event()->is_set();

        press("start_button");

        ASSERT_EQ(dialogs->boxes.size(), boxes + 1);
        EXPECT_EQ(dialogs->boxes.back().kind, "information");
        EXPECT_EQ(dialogs->boxes.back().title, QStringLiteral("提示"));
        EXPECT_EQ(dialogs->boxes.back().text, BUSY);
        EXPECT_EQ(settings_bytes(), settings);
        EXPECT_EQ(log_lines(), lines);
        EXPECT_EQ(progress(), progress_before);
        EXPECT_EQ(status(), status_before);
        EXPECT_EQ(runner->stop_event()->is_set(), stop_before);
    }

};

TEST_F(StartEndToEndTest, TwoUrlsAndAPromptFileBecomeFilesAndASecondStartIsRefused)
{
    write_file(dir + "/prompts.txt", "第一张的提示\n第二张的提示\n");
    const QString one = sample(0);
    const QString two = sample(1);
    const QString mask = sample(2);
    test::find<QLineEdit>(app, "key_entry")->setText("  " + KEY + " ");
    test::find<QLineEdit>(app, "url_input")->setText(one + " " + two);
    test::find<QLineEdit>(app, "prompt_txt_input")->setText("prompts.txt");
    test::find<FreeSpinBox>(app, "count_spin")->set_text_value("2");
    test::find<QLineEdit>(app, "outdir_input")->setText("results");
    test::find<QLineEdit>(app, "neg_input")->setText(QStringLiteral("模糊"));
    test::find<QCheckBox>(app, "watermark_check")->setChecked(true);
    service.hold_posts();

    press("start_button");

    ASSERT_TRUE(dialogs->boxes.empty());
    const std::string saved = settings_bytes();
    const auto settings = settings_json();
    EXPECT_EQ(settings["url_input"], (one + " " + two).toStdString());
    EXPECT_EQ(settings["prompt_txt"], "prompts.txt");
    EXPECT_EQ(settings["count"], 2);
    EXPECT_EQ(settings["outdir"], "results");
    EXPECT_EQ(settings["watermark"], true);
    EXPECT_EQ(saved.find(KEY.toStdString()), std::string::npos);

    // The worker now waits inside its first edit call: the batch is running.
    ASSERT_TRUE(wait_for_held_post());
    test::find<QLineEdit>(app, "mask_input")->setText(mask);  // would show in the settings if they were written
    test::find<FreeSpinBox>(app, "count_spin")->set_text_value("5");
    expect_busy_refusal();

    service.release_posts();
    ASSERT_TRUE(wait_settled());

    EXPECT_EQ(status(), QStringLiteral("已完成"));
    EXPECT_EQ(progress(), "4 / 4");
    const QStringList lines = log_lines();
    ASSERT_EQ(lines.size(), 9) << lines.join('\n').toStdString();
    EXPECT_EQ(lines[0], QStringLiteral("开始任务：2 个 URL × 每条 2 张，输出目录：results"));
    EXPECT_EQ(lines[1], "[1/2] HEAD 200  |  " + one);
    EXPECT_EQ(lines[4], "[2/2] HEAD 200  |  " + two);
    EXPECT_EQ(lines[7], QStringLiteral("结果：成功 4 张，失败 0 张，跳过 0 张。"));
    EXPECT_EQ(lines[8], QStringLiteral("全部完成。"));
    // The results are JPEGs at URLs ending in ".jpeg", and the file keeps that extension.
    const QRegularExpression success(
        QStringLiteral(R"(^  → \[(\d)/2\] 第(\d)/2张 成功：(results[/\\]seededit_\d+_[a-z0-9]{6}\.jpeg)$)"));
    const std::vector<std::string> result_urls = service.result_urls();
    ASSERT_EQ(result_urls.size(), 4u);
    std::set<QString> logged;
    const int success_rows[] = {2, 3, 5, 6};
    for (int i = 0; i < 4; ++i) {
        const auto match = success.match(lines[success_rows[i]]);
        ASSERT_TRUE(match.hasMatch()) << lines[success_rows[i]].toStdString();
        EXPECT_EQ(match.captured(1).toInt(), i / 2 + 1);
        EXPECT_EQ(match.captured(2).toInt(), i % 2 + 1);
        const QString path = QFileInfo(match.captured(3)).absoluteFilePath();
        logged.insert(path);
        // Each line names the file that holds the result of its own call.
        const std::string served = service.result_bytes(result_urls[static_cast<std::size_t>(i)]);
        ASSERT_FALSE(served.empty());
        EXPECT_EQ(read_file(path), served) << path.toStdString();
    }

    const QDir results(dir + "/results");
    std::set<QString> on_disk;
    for (const QString& name : results.entryList({"seededit_*"}, QDir::Files))
        on_disk.insert(results.absoluteFilePath(name));
    EXPECT_EQ(on_disk.size(), 4u);
    EXPECT_EQ(logged, on_disk);

    // The batch is the form at the first press; the later edits of the form did not reach it.
    const auto bodies = service.requests();
    ASSERT_EQ(bodies.size(), 4u);
    const std::string images[] = {one.toStdString(), one.toStdString(), two.toStdString(), two.toStdString()};
    const std::string prompts[] = {"第一张的提示", "第一张的提示", "第二张的提示", "第二张的提示"};
    for (std::size_t i = 0; i < bodies.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(bodies[i]["image"], images[i]);
        EXPECT_EQ(bodies[i]["prompt"], prompts[i]);
        EXPECT_EQ(bodies[i]["negative_prompt"], "模糊");
        EXPECT_EQ(bodies[i]["watermark"], true);
        EXPECT_FALSE(bodies[i].contains("mask"));
    }
    int posts = 0;
    for (const auto& request : service.api_requests()) {
        if (request.method == "POST") {
            ++posts;
            EXPECT_EQ(request.header("Authorization"), "Bearer " + KEY.toStdString());
        }
    }
    EXPECT_EQ(posts, 4);
    EXPECT_TRUE(service.authorization_headers_seen_by_results().empty());
    EXPECT_EQ(settings_bytes(), saved);

    // Once the worker has ended, Start takes the form as it now stands.
    test::find<FreeSpinBox>(app, "count_spin")->set_text_value("1");
    press("start_button");
    EXPECT_EQ(dialogs->boxes.size(), 1u);
    ASSERT_TRUE(wait_settled());
    EXPECT_EQ(settings_json()["mask_url"], mask.toStdString());
    EXPECT_EQ(status(), QStringLiteral("已完成"));
    EXPECT_EQ(progress(), "2 / 2");
    const auto later = service.requests();
    ASSERT_EQ(later.size(), 6u);
    EXPECT_EQ(later[4]["mask"], mask.toStdString());
    EXPECT_EQ(later[5]["mask"], mask.toStdString());
}

// A stopped worker that is still finishing its item is alive: Start waits for it to end, so that
// clearing the stop flag cannot let the old batch run on.
TEST_F(StartEndToEndTest, StartIsRefusedWhileAStoppedBatchFinishesItsItem)
{
    test::find<FreeSpinBox>(app, "count_spin")->set_text_value("3");
    service.hold_posts();
    press("start_button");
    ASSERT_TRUE(dialogs->boxes.empty());
    ASSERT_TRUE(wait_for_held_post());

    press("stop_button");
    expect_busy_refusal();
    EXPECT_TRUE(runner->stop_event()->is_set());
    EXPECT_FALSE(runner->wait(0));

    service.release_posts();
    EXPECT_TRUE(runner->wait(10000));
    ASSERT_TRUE(wait_settled());
    EXPECT_EQ(status(), QStringLiteral("已停止"));
    EXPECT_EQ(progress(), "1 / 3");
    EXPECT_EQ(service.posts(), 1);
    EXPECT_TRUE(log_lines().contains(QStringLiteral("任务被停止。")));

    press("start_button");
    EXPECT_EQ(dialogs->boxes.size(), 1u);
    EXPECT_FALSE(runner->stop_event()->is_set());
    ASSERT_TRUE(wait_settled());
    EXPECT_EQ(status(), QStringLiteral("已完成"));
    EXPECT_EQ(progress(), "3 / 3");
    EXPECT_EQ(service.posts(), 4);
}

}  // namespace
}  // namespace vellumia::test
