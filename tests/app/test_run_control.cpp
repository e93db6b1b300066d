// 暂停, 继续 and 停止: their flag changes, log lines and statuses, with and without a batch.
#include "batch_start_fixture.h"

#include <QPushButton>

namespace vellumia::test {
namespace {

class RunControlTest : public BatchStartTest {
protected:
    void press(const QString& name)
    {
        auto* button = app->findChild<QPushButton*>(name);
        ASSERT_NE(button, nullptr) << name.toStdString();
        button->click();
    }
};

// No batch runs here: each press acts every time, whatever the flags were.
TEST_F(RunControlTest, EachPressChangesTheFlagsLogsAndSetsTheStatus)
{
    struct Case {
        QString button;
        bool pause_before;
        bool stop_before;
        bool pause_after;
        bool stop_after;
        QString line;
        QString status;
    };
    const Case cases[] = {
        {"pause_button", true, false, false, false, QStringLiteral("已暂停。"), QStringLiteral("已暂停")},
        {"pause_button", false, true, false, true, QStringLiteral("已暂停。"), QStringLiteral("已暂停")},
        {"resume_button", false, false, true, false, QStringLiteral("已继续。"), QStringLiteral("运行中")},
        {"resume_button", true, true, true, true, QStringLiteral("已继续。"), QStringLiteral("运行中")},
        {"stop_button", false, false, true, true, QStringLiteral("已停止。"), QStringLiteral("已停止")},
        {"stop_button", true, true, true, true, QStringLiteral("已停止。"), QStringLiteral("已停止")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE((c.button + (c.pause_before ? " pause set" : " pause clear") +
                      (c.stop_before ? ", stop set" : ", stop clear")).toStdString());
        make_app();
        if (c.pause_before)
            app->pause_event->set();
        else
            app->pause_event->clear();
        if (c.stop_before)
            app->stop_event->set();
        else
            app->stop_event->clear();

        press(c.button);
        press(c.button);

        EXPECT_EQ(app->pause_event->is_set(), c.pause_after);
        EXPECT_EQ(app->stop_event->is_set(), c.stop_after);
        EXPECT_EQ(log_lines(), QStringList({c.line, c.line}));
        EXPECT_EQ(status(), c.status);
        EXPECT_EQ(progress(), "0 / 0");
        EXPECT_FALSE(app->worker_running());
    }
}

// A pause with no batch leaves the pause flag cleared; Start sets it, so the next batch runs.
TEST_F(RunControlTest, PauseWithoutABatchDoesNotHoldTheNextOne)
{
    press("pause_button");
    EXPECT_EQ(log_lines(), QStringList({QStringLiteral("已暂停。")}));
    EXPECT_EQ(status(), QStringLiteral("已暂停"));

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
    app->var_count->set_text_value("2");
    server.hold_edits();
    press("start_button");
    ASSERT_TRUE(server.wait_for_edits(1));

    press("pause_button");
    server.release_edits();
    ASSERT_TRUE(wait_until([this] { return progress() == "1 / 2"; }));
    EXPECT_EQ(server.edit_bodies().size(), 1u) << "the worker went on while paused";
    EXPECT_TRUE(app->worker_running());

    press("resume_button");
    ASSERT_TRUE(wait_settled());
    EXPECT_EQ(status(), QStringLiteral("已完成"));
    EXPECT_EQ(progress(), "2 / 2");
    EXPECT_EQ(server.edit_bodies().size(), 2u);
    const QStringList lines = log_lines();
    EXPECT_EQ(lines.filter(QStringLiteral("第1/2张 成功：")).size(), 1);
    EXPECT_EQ(lines.filter(QStringLiteral("第2/2张 成功：")).size(), 1);
    EXPECT_LT(lines.indexOf(QStringLiteral("已暂停。")), lines.indexOf(QStringLiteral("已继续。")));
    EXPECT_EQ(lines.last(), QStringLiteral("全部完成。"));
}

}  // namespace
}  // namespace vellumia::test
