// 暂停, 继续 and 停止: their flag changes, log lines and statuses, with and without a batch.
#include "batch_start_fixture.h"

#include <QPushButton>

namespace vellumia::test {
namespace {

class RunControlTest : public StandInStartTest {};

// No batch runs here: each press changes the flags and logs every time, whatever the flags were,
// and leaves the status as it was, since nothing runs, holds or stops.
TEST_F(RunControlTest, OnAnIdleWindowEachPressChangesTheFlagsAndLogsButNotTheStatus)
{
    struct Case {
        QString button;
        bool pause_before;
        bool stop_before;
        bool pause_after;
        bool stop_after;
        QString line;
    };
    const Case cases[] = {
        {"pause_button", true, false, false, false, QStringLiteral("已暂停。")},
        {"pause_button", false, true, false, true, QStringLiteral("已暂停。")},
        {"resume_button", false, false, true, false, QStringLiteral("已继续。")},
        {"resume_button", true, true, true, true, QStringLiteral("已继续。")},
        {"stop_button", false, false, true, true, QStringLiteral("已停止。")},
        {"stop_button", true, true, true, true, QStringLiteral("已停止。")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE((c.button + (c.pause_before ? " pause set" : " pause clear") +
                      (c.stop_before ? ", stop set" : ", stop clear")).toStdString());
        make_app();
        if (c.pause_before)
            runner->pause_event()->set();
        else
            runner->pause_event()->clear();
        if (c.stop_before)
            runner->stop_event()->set();
        else
            runner->stop_event()->clear();

        press(c.button);
        press(c.button);

        EXPECT_EQ(runner->pause_event()->is_set(), c.pause_after);
        EXPECT_EQ(runner->stop_event()->is_set(), c.stop_after);
        EXPECT_EQ(log_lines(), QStringList({c.line, c.line}));
        EXPECT_EQ(status(), QStringLiteral("就绪"));
        EXPECT_EQ(progress(), "0 / 0");
        EXPECT_FALSE(runner->running());
    }
}

// A pause with no batch leaves the pause flag cleared; Start sets it, so the next batch runs.
TEST_F(RunControlTest, PauseWithoutABatchDoesNotHoldTheNextOne)
{
    press("pause_button");
    press("resume_button");
    press("pause_button");
    EXPECT_EQ(log_lines(), QStringList({QStringLiteral("已暂停。"), QStringLiteral("已继续。"), QStringLiteral("已暂停。")}));
    EXPECT_EQ(status(), QStringLiteral("就绪"));  // never 运行中 with nothing running

    press("start_button");
    ASSERT_TRUE(dialogs->boxes.empty());
    ASSERT_TRUE(wait_settled());
    EXPECT_EQ(status(), QStringLiteral("已完成"));
    EXPECT_EQ(progress(), "1 / 1");
    EXPECT_EQ(log_lines().last(), QStringLiteral("全部完成。"));
}

// The buttons drive the running worker through the window's flags: it holds after the image in
// hand and goes on with the next one, skipping and repeating nothing.
TEST_F(RunControlTest, PauseAndResumeHoldAndReleaseTheRunningBatch)
{
    test::find<FreeSpinBox>(app, "count_spin")->set_text_value("2");
    service.hold_posts();
    press("start_button");
    ASSERT_TRUE(wait_until([this] { return service.held_posts() == 1; }));

    press("pause_button");
    service.release_posts();
    ASSERT_TRUE(wait_until([this] { return progress() == "1 / 2"; }));
    EXPECT_EQ(service.posts(), 1) << "the worker went on while paused";
    EXPECT_TRUE(runner->running());

    press("resume_button");
    ASSERT_TRUE(wait_settled());
    EXPECT_EQ(status(), QStringLiteral("已完成"));
    EXPECT_EQ(progress(), "2 / 2");
    EXPECT_EQ(service.posts(), 2);
    const QStringList lines = log_lines();
    EXPECT_EQ(lines.filter(QStringLiteral("第1/2张 成功：")).size(), 1);
    EXPECT_EQ(lines.filter(QStringLiteral("第2/2张 成功：")).size(), 1);
    EXPECT_LT(lines.indexOf(QStringLiteral("已暂停。")), lines.indexOf(QStringLiteral("已继续。")));
    EXPECT_EQ(lines.last(), QStringLiteral("全部完成。"));
}

// Stop and Pause wait for the images already with the service (and billed): until the last of
// them has ended the status says how many there are, and only then 已停止 or 已暂停.
TEST_F(RunControlTest, StopAndPauseSayHowManyImagesAreStillInFlightUntilTheyEnd)
{
    struct Case {
        const char* button;
        QString while_in_flight;
        QString after;
        QString progress_after;
    };
    const Case cases[] = {
        {"stop_button", QStringLiteral("正在停止（2 张处理中）"), QStringLiteral("已停止"), "2 / 3"},
        {"pause_button", QStringLiteral("正在暂停（2 张处理中）"), QStringLiteral("已暂停"), "2 / 3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.button);
        make_app();
        service.hold_posts();
        test::find<FreeSpinBox>(app, "concurrency_spin")->set_text_value("2");
        test::find<FreeSpinBox>(app, "count_spin")->set_text_value("3");
        press("start_button");
        ASSERT_TRUE(dialogs->boxes.empty());
        ASSERT_TRUE(wait_until([this] { return service.held_posts() == 2; }));

        press(c.button);
        ASSERT_TRUE(wait_until([&] { return status() == c.while_in_flight; })) << status().toStdString();
        service.release_posts();
        ASSERT_TRUE(wait_until([&] { return status() == c.after; })) << status().toStdString();
        EXPECT_EQ(progress(), c.progress_after);
        EXPECT_TRUE(log_lines().contains(QString::fromUtf8(c.button == std::string("stop_button") ? "已停止。" : "已暂停。")));

        if (c.button == std::string("pause_button")) {
            press("resume_button");
            EXPECT_EQ(status(), QStringLiteral("运行中"));
            ASSERT_TRUE(wait_settled());
            EXPECT_EQ(status(), QStringLiteral("已完成"));
            EXPECT_EQ(progress(), "3 / 3");
        } else {
            ASSERT_TRUE(wait_settled());
            EXPECT_EQ(status(), QStringLiteral("已停止"));
        }
    }
}

}  // namespace
}  // namespace vellumia::test
