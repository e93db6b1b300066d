#include "core/batch_start.h"
#include "core/limits.h"
#include "core/settings.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <limits>

namespace vellumia {
namespace {

TEST(BatchStart, KeyLengthCountsCharactersNotUtf16Units)
{
    struct Case {
        const char* what;
        QString key;
        bool long_enough;
    };
    const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80");  // one character, two UTF-16 units
    const Case cases[] = {
        {"29 ASCII characters", QString(29, u'k'), false},
        {"30 ASCII characters", QString(30, u'k'), true},
        {"15 characters beyond the BMP, 30 units", emoji.repeated(15), false},
        {"30 characters beyond the BMP", emoji.repeated(30), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(key_long_enough(c.key), c.long_enough);
    }
}

TEST(BatchStart, TotalIsHeldAtTheLargestValueInsteadOfOverflowing)
{
    constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
    EXPECT_EQ(task_total(3, 4), 12);
    EXPECT_EQ(task_total(0, max), 0);
    EXPECT_EQ(task_total(2, max / 2), max - 1);
    EXPECT_EQ(task_total(2, max / 2 + 1), max);
    EXPECT_EQ(task_total(3, max), max);
}

TEST(BatchStart, FormValuesBecomeTheJob)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // A PNG signature is enough for the mask to read as a local picture.
    const QString mask = dir.filePath(QStringLiteral("mask.png"));
    QFile file(mask);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("\x89PNG\r\n\x1a\n", 8);
    file.close();

    SettingsValues values = initial_values(SettingsRecord::object());
    values.prompt_default = QStringLiteral("默认");
    values.neg = QString();
    values.mask_url = QString();
    values.strength = 0.25;
    values.watermark = true;
    values.outdir = dir.path();
    values.count = 3;
    values.concurrency = 4;
    values.retries = 2;
    values.skip_done = true;
    values.name_by_input = true;
    const std::vector<InputItem> inputs = {{QStringLiteral("https://img.example/a.png"), {}, {}}};

    BatchJob job = batch_job_of(values, QString(30, u'k'), inputs, {QStringLiteral("p1")});
    EXPECT_EQ(job.key, std::string(30, 'k'));
    EXPECT_EQ(job.urls, std::vector<std::string>{"https://img.example/a.png"});
    EXPECT_EQ(job.prompts, std::vector<std::string>{"p1"});
    EXPECT_EQ(job.prompt_default, "默认");
    EXPECT_FALSE(job.neg) << "an empty negative prompt is sent as absent";
    EXPECT_FALSE(job.mask);
    EXPECT_FALSE(job.mask_path);
    EXPECT_EQ(job.strength, 0.25);
    EXPECT_TRUE(job.wm);
    EXPECT_EQ(job.outdir, dir.path().toStdString());
    EXPECT_EQ(job.count, 3);
    EXPECT_EQ(job.concurrency, 4);
    EXPECT_EQ(job.retries, 2);
    EXPECT_TRUE(job.skip_done);
    EXPECT_TRUE(job.name_by_input);

    values.neg = QStringLiteral("模糊");
    values.mask_url = mask;
    job = batch_job_of(values, QString(30, u'k'), inputs, {});
    EXPECT_EQ(job.neg, std::optional<std::string>("模糊"));
    EXPECT_EQ(job.mask, std::optional<std::string>(mask.toStdString()));
    ASSERT_TRUE(job.mask_path);
    EXPECT_EQ(QDir::cleanPath(QString::fromStdString(*job.mask_path)), QDir::cleanPath(mask));
}

TEST(BatchStart, EmptyFormKeepsTheTableDefaults)
{
    const BatchJob job = batch_job_of(initial_values(SettingsRecord::object()), QString(), {}, {});
    EXPECT_EQ(job.strength, limits::STRENGTH_DEFAULT);
    EXPECT_EQ(job.wm, limits::WATERMARK_DEFAULT);
    EXPECT_EQ(job.count, limits::COUNT_DEFAULT);
    EXPECT_EQ(job.concurrency, limits::CONCURRENCY_DEFAULT);
    EXPECT_EQ(job.retries, limits::RETRIES_DEFAULT);
}

}  // namespace
}  // namespace vellumia
