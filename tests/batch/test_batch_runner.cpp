#include "batch/batch_log.h"
#include "batch/batch_runner.h"
#include "providers/volc_seededit/seededit_services.h"
#include "stand_in/stand_in.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QStringList>

namespace vellumia {
namespace {

namespace si = vellumia::stand_in;

// Several images finish while the window is busy: everything they reported waits for one pass of
// delivery, so that the log can take their lines as one block, not one per image; the preview
// gets only the newest of their results.
TEST(BatchRunner, ImagesThatFinishedTogetherAreDeliveredInOnePassAndThePreviewGetsTheNewest)
{
    si::StandIn service;
    qputenv("ARK_BASE_URL", QByteArray::fromStdString(service.api_base()));
    const QString outdir = test::make_temp_dir("runner");
    constexpr int IMAGES = 12;

    BatchJob job;
    job.key = si::DEMO_API_KEY;
    for (int i = 0; i < IMAGES; ++i)
        job.urls.push_back(service.sample_urls()[static_cast<std::size_t>(i) % service.sample_urls().size()]);
    job.prompt_default = "白底";
    job.outdir = outdir.toStdString();
    job.concurrency = 4;

    BatchRunner runner(seededit_services());
    // The lines of the events, as the log words them, and the passes that delivered them.
    QStringList lines;
    int passes = 0;
    BatchLog words;
    const auto take = [&](const auto& event) {
        for (const LogLine& line : words.lines(event))
            lines.append(QString::fromStdString(line.text));
    };
    QObject::connect(&runner, &BatchRunner::batch_started, take);
    QObject::connect(&runner, &BatchRunner::probed, take);
    QObject::connect(&runner, &BatchRunner::image_finished, take);
    QObject::connect(&runner, &BatchRunner::batch_finished, take);
    QObject::connect(&runner, &BatchRunner::delivered, [&] { ++passes; });
    int ticks = 0;
    int finished = 0;
    QObject::connect(&runner, &BatchRunner::progress_ticked, [&] { ++ticks; });
    QObject::connect(&runner, &BatchRunner::image_finished, [&](const ImageReport&) { ++finished; });
    QStringList previews;
    QObject::connect(&runner, &BatchRunner::image_saved, [&](const QString& path) { previews.append(path); });
    runner.start(job, BatchRunner::Timeouts{});
    // No event loop runs until the batch has ended, so all of it is delivered in one pass.
    ASSERT_TRUE(runner.wait(60000));
    runner.deliver();
    qunsetenv("ARK_BASE_URL");

    EXPECT_EQ(ticks, IMAGES);
    EXPECT_EQ(finished, IMAGES);
    EXPECT_EQ(passes, 1);
    ASSERT_EQ(lines.size(), 2 * IMAGES + 2);
    int heads = 0;
    int saved = 0;
    QString newest;
    for (const QString& line : lines) {
        heads += line.contains(QStringLiteral(" HEAD 200  |  ")) ? 1 : 0;
        if (line.startsWith(QStringLiteral("  → [")) && line.contains(QStringLiteral("成功："))) {
            ++saved;
            newest = line.mid(line.indexOf(QStringLiteral("成功：")) + 3);
        }
    }
    EXPECT_EQ(previews, QStringList{newest});
    EXPECT_EQ(heads, IMAGES);
    EXPECT_EQ(saved, IMAGES);
    EXPECT_EQ(test::without_elapsed(lines.value(lines.size() - 2)),
              QStringLiteral("结果：成功 %1 张，失败 0 张，跳过 0 张。").arg(IMAGES));
    EXPECT_EQ(lines.last(), QStringLiteral("全部完成。"));
}


// The runner hands out a batch's events as they happened, typed; the window's log and the command
// line each word them with BatchLog.
TEST(BatchRunner, DeliversTheTypedEventsOfABatchInItsOrder)
{
    si::Options options;
    options.fail_marker = "FAIL";
    options.fail_marker_status = 400;
    si::StandIn service(options);
    qputenv("ARK_BASE_URL", QByteArray::fromStdString(service.api_base()));
    const QString outdir = test::make_temp_dir("runner_events");

    BatchJob job;
    job.key = si::DEMO_API_KEY;
    job.urls = {service.sample_urls()[0], service.sample_urls()[1]};
    job.prompts = {"白底", "白底 FAIL"};
    job.prompt_default = "白底";
    job.outdir = outdir.toStdString();

    BatchRunner runner(seededit_services());
    std::vector<BatchEvent> events;
    connect_events(runner, &runner, [&](const BatchEvent& event) { events.push_back(event); });
    runner.start(job, BatchRunner::Timeouts{});
    ASSERT_TRUE(runner.wait(60000));
    runner.deliver();
    qunsetenv("ARK_BASE_URL");

    ASSERT_EQ(events.size(), 6u);  // start, probe, image, probe, image, end
    const auto& start = std::get<BatchStart>(events[0]);
    EXPECT_EQ(start.urls, 2);
    EXPECT_EQ(start.count, 1);
    EXPECT_EQ(start.total, 2);
    EXPECT_TRUE(start.time.isValid());
    for (std::size_t i : {1u, 3u}) {
        const auto& probe = std::get<ProbeReport>(events[i]);
        EXPECT_EQ(probe.index, static_cast<std::int64_t>(i / 2 + 1));
        EXPECT_EQ(probe.total, 2);
        EXPECT_EQ(probe.url, job.urls[i / 2]);
        EXPECT_EQ(probe.http_status, 200);
        EXPECT_FALSE(probe.local);
        EXPECT_TRUE(probe.failure.empty());
    }
    const auto& saved = std::get<ImageReport>(events[2]);
    EXPECT_EQ(saved.outcome, ImageReport::Outcome::Success);
    EXPECT_EQ(saved.index, 1);
    EXPECT_FALSE(saved.path.empty());
    const auto& failed = std::get<ImageReport>(events[4]);
    EXPECT_EQ(failed.outcome, ImageReport::Outcome::Failure);
    EXPECT_EQ(failed.index, 2);
    EXPECT_NE(failed.error.find("400"), std::string::npos) << failed.error;
    const auto& end = std::get<BatchEnd>(events[5]);
    EXPECT_EQ(end.succeeded, 1);
    EXPECT_EQ(end.failed, 1);
    EXPECT_EQ(end.skipped, 0);
    EXPECT_EQ(end.rows_missing, 0);
    EXPECT_FALSE(end.stopped);
    EXPECT_FALSE(end.not_started);
    EXPECT_GE(end.elapsed_ms, 0);
}

}  // namespace
}  // namespace vellumia
