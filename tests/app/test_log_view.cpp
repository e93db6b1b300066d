// The log view words a runner's events itself: its text is BatchLog's lines of the delivered
// events, failures in their colour, and each delivery pass goes in as one edit per run of lines of
// one kind, so that a flood costs one layout and one scroll.
#include "app/app.h"
#include "app/log_view.h"
#include "batch/batch_log.h"
#include "batch/batch_runner.h"
#include "providers/volc_seededit/seededit_services.h"
#include "stand_in/stand_in.h"
#include "support/gui_support.h"

#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextDocument>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vellumia {
namespace {

namespace si = vellumia::stand_in;

class LogViewTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        si::Options options;
        options.fail_marker = "FAIL";
        options.fail_marker_status = 400;
        service = std::make_unique<si::StandIn>(options);
        qputenv("ARK_BASE_URL", QByteArray::fromStdString(service->api_base()));
        outdir = test::make_temp_dir("log_view");
    }

    void TearDown() override { qunsetenv("ARK_BASE_URL"); }

    // A batch of one image per prompt, the prompts naming FAIL answered 400.
    BatchJob job_of(const std::vector<std::string>& prompts) const
    {
        BatchJob job;
        job.key = si::DEMO_API_KEY;
        for (std::size_t i = 0; i < prompts.size(); ++i)
            job.urls.push_back(service->sample_urls()[i % service->sample_urls().size()]);
        job.prompts = prompts;
        job.prompt_default = "白底";
        job.outdir = outdir.toStdString();
        return job;
    }

    // Runs `job` to its end with no event loop turning, so that one pass delivers all of it.
    void run_in_one_pass(BatchRunner& runner, const BatchJob& job)
    {
        runner.start(job, BatchRunner::Timeouts{});
        ASSERT_TRUE(runner.wait(60000));
        runner.deliver();
    }

    std::unique_ptr<si::StandIn> service;
    QString outdir;
};

// What BatchLog makes of `events`, one line at a time.
std::vector<LogLine> words_of(const std::vector<BatchEvent>& events)
{
    BatchLog words;
    std::vector<LogLine> lines;
    for (const BatchEvent& event : events) {
        for (LogLine& line : words.lines(event))
            lines.push_back(std::move(line));
    }
    return lines;
}

bool in_failure_colour(const QTextBlock& block)
{
    return block.begin().fragment().charFormat().foreground().color() == failure_colour();
}

TEST_F(LogViewTest, APassGoesInAsOneEditPerRunOfOneKindInBatchLogsWordsAndColours)
{
    struct Case {
        const char* name;
        std::vector<std::string> prompts;
        int edits;  // runs of lines of one kind
    };
    const Case cases[] = {
        {"every image saved", {"白底", "白底", "白底", "白底"}, 1},
        {"the third image refused", {"白底", "白底", "白底 FAIL", "白底"}, 3},
        {"the last image refused", {"白底", "白底 FAIL"}, 3},  // the summary after it is no failure
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BatchRunner runner(seededit_services());
        LogView view(nullptr);
        view.follow(runner);
        std::vector<BatchEvent> events;
        connect_events(runner, &runner, [&](const BatchEvent& event) { events.push_back(event); });
        auto* text = test::find<QPlainTextEdit>(view, "log_view");
        int edits = 0;
        QObject::connect(text->document(), &QTextDocument::contentsChange, [&] { ++edits; });

        run_in_one_pass(runner, job_of(c.prompts));

        EXPECT_EQ(edits, c.edits);
        const std::vector<LogLine> expected = words_of(events);
        ASSERT_EQ(text->blockCount(), static_cast<int>(expected.size())) << text->toPlainText().toStdString();
        QTextBlock block = text->document()->firstBlock();
        for (const LogLine& line : expected) {
            EXPECT_EQ(block.text(), QString::fromStdString(line.text));
            EXPECT_EQ(in_failure_colour(block), line.failure) << line.text;
            block = block.next();
        }
    }
}

// A line written while a pass is being handed out (a button's, from a slot) goes after the events
// taken before it, as it would have between two passes.
TEST_F(LogViewTest, ALineWrittenDuringAPassFollowsTheEventsBeforeIt)
{
    BatchRunner runner(seededit_services());
    LogView view(nullptr);
    view.follow(runner);
    QObject::connect(&runner, &BatchRunner::image_finished, &view,
                     [&view] { view.append_lines({QStringLiteral("已停止。")}); });

    run_in_one_pass(runner, job_of({"白底"}));

    const QStringList lines = test::find<QPlainTextEdit>(view, "log_view")->toPlainText().split('\n');
    ASSERT_EQ(lines.size(), 5) << lines.join('\n').toStdString();
    EXPECT_TRUE(lines[0].contains(QStringLiteral(" HEAD 200  |  "))) << lines[0].toStdString();
    EXPECT_TRUE(lines[1].startsWith(QStringLiteral("  → [1/1] 第1/1张 成功："))) << lines[1].toStdString();
    EXPECT_EQ(lines[2], QStringLiteral("已停止。"));
    EXPECT_TRUE(lines[3].startsWith(QStringLiteral("结果：成功 1 张"))) << lines[3].toStdString();
    EXPECT_EQ(lines[4], QStringLiteral("全部完成。"));
}

}  // namespace
}  // namespace vellumia
