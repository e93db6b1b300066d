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
// delivery, and the log must take their lines as one block, not one per image; the preview gets
// only the newest of their results.
TEST(BatchRunner, ImagesThatFinishedTogetherReachTheLogAsOneBlockAndThePreviewAsTheNewest)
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
    std::vector<QStringList> blocks;
    int ticks = 0;
    int finished = 0;
    QObject::connect(&runner, &BatchRunner::log_lines, [&](const QStringList& lines) { blocks.push_back(lines); });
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
    ASSERT_EQ(blocks.size(), 1u);
    const QStringList& lines = blocks.front();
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

}  // namespace
}  // namespace vellumia
