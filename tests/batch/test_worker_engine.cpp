// The batch engine against the stand-in service: several images in flight, passing failures tried
// again after their wait, and images that the manifest shows as done skipped.
#include "core/manifest.h"
#include "batch/worker.h"
#include "stand_in/stand_in.h"
#include "support/test_support.h"
#include "worker_harness.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace vellumia::test {
namespace {

bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

std::vector<std::string> lines_starting(const Recorder& rec, const std::string& prefix)
{
    std::vector<std::string> out;
    for (const std::string& line : rec.log_lines())
        if (starts_with(line, prefix))
            out.push_back(line);
    return out;
}

class WorkerEngineTest : public ::testing::Test {
protected:
    static stand_in::Options any_key()
    {
        stand_in::Options options;
        options.api_key.clear();
        return options;
    }

    void SetUp() override
    {
        qputenv("ARK_BASE_URL", QByteArray::fromStdString(service.api_base()));
        outdir = make_temp_dir("engine");
    }
    void TearDown() override { qunsetenv("ARK_BASE_URL"); }

    BatchJob job(std::size_t urls, std::int64_t count) const
    {
        std::vector<std::string> inputs;
        for (std::size_t i = 0; i < urls; ++i)
            inputs.push_back(service.sample_urls().at(i % service.sample_urls().size()));
        return make_job(inputs, count, outdir);
    }

    void run(const BatchJob& batch)
    {
        BatchRun running(batch, rec);
        ASSERT_TRUE(running.join(60000));
        rec.run_posted();
    }

    stand_in::StandIn service{any_key()};
    Recorder rec;
    QString outdir;
};

TEST_F(WorkerEngineTest, NeverMoreInFlightThanAskedAndEveryImageCounted)
{
    stand_in::Options slow = any_key();
    slow.latency_ms = 300;
    service.set_options(slow);
    BatchJob batch = job(3, 2);
    batch.concurrency = 3;

    QElapsedTimer clock;
    clock.start();
    run(batch);

    EXPECT_EQ(service.posts(), 6);
    EXPECT_LE(service.max_posts_in_flight(), 3);
    EXPECT_GE(service.max_posts_in_flight(), 2) << "the images went one after another";
    EXPECT_LT(clock.elapsed(), 6 * 300) << "no time was won";
    EXPECT_EQ(rec.ticks(), 6);
    EXPECT_EQ(result_files(outdir).size(), 6u);
    EXPECT_EQ(lines_starting(rec, "  → ").size(), 6u);
    // Each URL's probe line comes before any line of its images.
    const std::vector<std::string> lines = rec.log_lines();
    for (int i = 1; i <= 3; ++i) {
        const std::string tag = "[" + std::to_string(i) + "/3]";
        const auto head = std::find_if(lines.begin(), lines.end(),
                                       [&](const std::string& l) { return starts_with(l, tag + " HEAD "); });
        const auto image = std::find_if(lines.begin(), lines.end(),
                                        [&](const std::string& l) { return starts_with(l, "  → " + tag); });
        ASSERT_NE(head, lines.end());
        EXPECT_LT(head, image) << tag;
    }
    EXPECT_EQ(lines.at(lines.size() - 2), "结果：成功 6 张，失败 0 张，跳过 0 张。");
    EXPECT_EQ(lines.back(), "全部完成。");
}

TEST_F(WorkerEngineTest, PassingFailuresAreTriedAgainWithinTheRetriesAndOthersNever)
{
    // Every second POST fails, so the second image meets one failure and its retry succeeds.
    const struct {
        const char* name;
        int status;
        int retries;
        int posts;
        int saved;
        bool retry_line;
    } cases[] = {
        {"503 with a retry left", 503, 1, 3, 2, true},
        {"503 with no retries", 503, 0, 2, 1, false},
        {"400 is never tried again", 400, 2, 2, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stand_in::StandIn own(any_key());
        stand_in::Options failing = any_key();
        failing.fail_every_n = 2;
        failing.fail_status = c.status;
        own.set_options(failing);
        qputenv("ARK_BASE_URL", QByteArray::fromStdString(own.api_base()));
        Recorder recorder;
        BatchJob batch = make_job({own.sample_urls().at(0)}, 2, make_temp_dir("retry"));
        batch.retries = c.retries;
        {
            BatchRun running(batch, recorder);
            ASSERT_TRUE(running.join(30000));
        }
        recorder.run_posted();

        EXPECT_EQ(own.posts(), c.posts);
        EXPECT_EQ(recorder.previews().size(), static_cast<std::size_t>(c.saved));
        EXPECT_EQ(recorder.ticks(), 2);
        std::vector<std::string> retries;
        for (const std::string& line : recorder.log_lines())
            if (starts_with(line, "  ↻ "))
                retries.push_back(line);
        if (c.retry_line) {
            ASSERT_EQ(retries.size(), 1u);
            EXPECT_TRUE(starts_with(retries[0], "  ↻ [1/1] 第2/2张 暂时失败，")) << retries[0];
            // The answer's status, code and message on one short line, without the raw body.
            EXPECT_NE(retries[0].find(" 秒后重试（1/1）：HTTP 503 "), std::string::npos) << retries[0];
            EXPECT_EQ(retries[0].find("body="), std::string::npos) << retries[0];
            EXPECT_LE(QString::fromStdString(retries[0]).toUcs4().size(), 200) << retries[0];
        } else {
            EXPECT_TRUE(retries.empty());
        }
    }
}

TEST_F(WorkerEngineTest, ARateLimitedBatchWaitsForTheQuotaAndSavesEverything)
{
    stand_in::Options quota = any_key();
    quota.quota_per_minute = 600; // one image every 100 ms
    quota.quota_burst = 1;
    service.set_options(quota);
    BatchJob batch = job(2, 3);
    batch.concurrency = 4;
    batch.retries = 5;
    run(batch);

    EXPECT_EQ(result_files(outdir).size(), 6u);
    EXPECT_GT(service.rate_limited(), 0) << "the quota never bit";
    EXPECT_EQ(rec.log_lines().at(rec.log_lines().size() - 2), "结果：成功 6 张，失败 0 张，跳过 0 张。");
    const std::string manifest = read_file(QDir(outdir).filePath(MANIFEST_FILE_NAME));
    EXPECT_EQ(manifest.find(",失败,"), std::string::npos) << manifest;
}

TEST_F(WorkerEngineTest, SkippingRunsOnlyWhatTheManifestDoesNotShowAsSaved)
{
    run(job(1, 2));
    ASSERT_EQ(service.posts(), 2);
    const std::vector<std::string> first_files = result_files(outdir);
    ASSERT_EQ(first_files.size(), 2u);

    // A third variant, and one of the two results gone: that variant and the third are made, the
    // other is skipped.
    ASSERT_TRUE(QFile::remove(QDir(outdir).filePath(QString::fromStdString(first_files[0]))) ||
                QFile::remove(QDir(outdir).filePath(QString::fromStdString(first_files[1]))));
    Recorder again;
    BatchJob more = job(1, 3);
    more.skip_done = true;
    {
        BatchRun running(more, again);
        ASSERT_TRUE(running.join(30000));
    }
    again.run_posted();

    EXPECT_EQ(service.posts(), 4);
    const std::vector<std::string> lines = again.log_lines();
    std::vector<std::string> skips;
    for (const std::string& line : lines)
        if (line.find(" 已完成，跳过：") != std::string::npos)
            skips.push_back(line);
    ASSERT_EQ(skips.size(), 1u);
    EXPECT_EQ(again.ticks(), 3);
    EXPECT_EQ(lines.at(lines.size() - 2), "结果：成功 2 张，失败 0 张，跳过 1 张。");

    // Nothing left to do: no probe and no call at all.
    Recorder done;
    const int posts = service.posts();
    const std::size_t heads = service.sample_requests().size();
    {
        BatchRun running(more, done);
        ASSERT_TRUE(running.join(30000));
    }
    done.run_posted();
    EXPECT_EQ(service.posts(), posts);
    EXPECT_EQ(service.sample_requests().size(), heads);
    EXPECT_EQ(done.log_lines().at(done.log_lines().size() - 2), "结果：成功 0 张，失败 0 张，跳过 3 张。");
}

// Skipping without the manifest would pay for every image again.
TEST_F(WorkerEngineTest, AManifestThatCannotBeReadRefusesTheBatchBeforeAnyCall)
{
    ASSERT_TRUE(QDir(outdir).mkpath(MANIFEST_FILE_NAME)); // a folder in the manifest's place
    BatchJob batch = job(1, 1);
    batch.skip_done = true;
    run(batch);
    const std::vector<std::string> told = lines_starting(rec, "  → 清单读取失败，任务未开始：清单不是普通文件：");
    EXPECT_EQ(told.size(), 1u);
    EXPECT_EQ(service.posts(), 0);
    EXPECT_EQ(rec.ticks(), 0);
}

} // namespace
} // namespace vellumia::test
