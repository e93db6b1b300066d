/*
 * Tests the path from a filled-in form to a batch job. The small checks come first: key length,
 * the capped product, and the plain mapping of form values to job fields. The later tests drive
 * start_batch, which returns either a job or a refusal naming the step that stopped it, and
 * reports side effects through the request's hooks. The order of its steps is part of the
 * contract: key, unread field, inputs, prompt list, saving settings, output folder. Files the code
 * must read are written to a temporary folder that lives as long as its test.
 */
#include "core/batch_start.h"
#include "core/limits.h"
#include "core/settings.h"
#include "core/text_util.h"

#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <limits>
#include <stdexcept>
#include <variant>

namespace vellumia {
namespace {

TEST(BatchStart, KeyLengthCountsCharactersNotUtf16Units)
{
    struct Case {
        const char* what;
        QString key;
        bool long_enough;
    };
    // The emoji needs a surrogate pair, so 15 of them have a QString size of 30. Counting with
    // size() would accept that key, while counting characters gives 15 and refuses it.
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
    // A zero factor must give zero even beside the largest value, so an overflow check that
    // divides by a factor has to handle zero first.
    EXPECT_EQ(task_total(0, max), 0);
    // The maximum is odd, so halving drops a remainder of one and doubling gives max - 1, the
    // largest even product that fits. The next line adds one to the half, which would make max +
    // 1, and expects the cap.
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
    // The length is passed explicitly: the signature is 8 bytes, one for \x89, three letters, then
    // \r, \n, \x1a and \n.
    file.write("\x89PNG\r\n\x1a\n", 8);
    // Closing flushes the bytes to disk before batch_job_of looks at the file.
    file.close();

    SettingsValues values = initial_values(SettingsRecord::object());
    values.prompt_default = QStringLiteral("默认");
    values.neg = QString();
    values.mask_url = QString();
    // 0.25 is exact in binary, so the job's value can be compared with EXPECT_EQ rather than a
    // tolerance.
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

    // The same values are converted again with only these two fields filled, so the optionals that
    // were absent above must now be set.
    values.neg = QStringLiteral("模糊");
    values.mask_url = mask;
    job = batch_job_of(values, QString(30, u'k'), inputs, {});
    EXPECT_EQ(job.neg, std::optional<std::string>("模糊"));
    // The mask is kept twice: as the text that was typed, and as a resolved local path when it
    // names a readable picture.
    EXPECT_EQ(job.mask, std::optional<std::string>(mask.toStdString()));
    ASSERT_TRUE(job.mask_path);
    // Both sides are cleaned so that a difference in separators or redundant path parts does not
    // fail the test.
    EXPECT_EQ(QDir::cleanPath(QString::fromStdString(*job.mask_path)), QDir::cleanPath(mask));
}

TEST(BatchStart, EmptyFormKeepsTheTableDefaults)
{
    // An empty key and no inputs still produce a job here. Refusing them is left to start_batch,
    // so callers that skip it must check for themselves.
    const BatchJob job = batch_job_of(initial_values(SettingsRecord::object()), QString(), {}, {});
    EXPECT_EQ(job.strength, limits::STRENGTH_DEFAULT);
    EXPECT_EQ(job.wm, limits::WATERMARK_DEFAULT);
    EXPECT_EQ(job.count, limits::COUNT_DEFAULT);
    EXPECT_EQ(job.concurrency, limits::CONCURRENCY_DEFAULT);
    EXPECT_EQ(job.retries, limits::RETRIES_DEFAULT);
}

// Each request against the first step that refuses it, and which of the steps with an effect ran:
// a refusal before the settings leaves them unsaved, one after them keeps them saved.
TEST(BatchStart, TheFirstFailingStepRefusesAndLaterStepsDoNotRun)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const auto path = [&](const char* name) { return dir.filePath(QString::fromLatin1(name)); };
    // The lambda returns nothing because ASSERT_TRUE needs a void function. The QFile closes when
    // it goes out of scope, so the bytes are on disk once the call returns.
    const auto write = [](const QString& file, const QByteArray& bytes) {
        QFile out(file);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(bytes);
    };
    write(path("urls.txt"), "https://img.example/a.png\n\nhttps://img.example/b.png\n");
    write(path("blank.txt"), " \n\n");
    write(path("prompts.txt"), "p1\n");
    // An ordinary file under the name later used as the output folder makes creating that folder
    // fail.
    write(path("in_the_way"), "a file where the folder would go");
    // Past the list reader's limit without writing the bytes.
    QFile huge(path("huge.txt"));
    ASSERT_TRUE(huge.open(QIODevice::WriteOnly));
    ASSERT_TRUE(huge.resize(limits::MAX_LIST_FILE_BYTES + 1));
    huge.close();
    // A folder given as a prompt list exists but cannot be read as a file, unlike none.txt, which
    // does not exist at all.
    QDir(dir.path()).mkdir(QStringLiteral("a_folder"));

    const QString key(30, u'k');
    const QString url = QStringLiteral("https://img.example/a.png");
    using Step = BatchRefusal::Step;
    struct Case {
        const char* what;
        QString key;
        // Holds the message for a form field that could not be read; start_batch returns that same
        // text as the refusal.
        std::optional<QString> unread;
        QStringList inputs;
        QString prompt_file;
        QString outdir;
        bool settings_fail;
        std::optional<Step> step;  // nullopt: the job is made
        QString says;              // the refusal's text starts with it
        bool saved;                // the settings were saved
    };
    // Several rows break more than one step on purpose, so the result shows which comes first. The
    // first row has a 29-character key, an unread field and no inputs, and must be refused for the
    // key. An oversized prompt list refuses the batch, while a missing or unreadable one lets it
    // go on.
    const Case cases[] = {
        {"a short key comes before everything", QString(29, u'k'), QStringLiteral("每条生成数量必须是整数。"), {},
         {}, path("out"), false, Step::Key, QStringLiteral("请先保存或输入 Ark API Key。"), false},
        {"an unread field comes before the inputs", key, QStringLiteral("并发数必须是整数。"), {}, {}, path("out"),
         false, Step::Form, QStringLiteral("并发数必须是整数。"), false},
        {"no inputs", key, {}, {}, {}, path("out"), false, Step::Inputs,
         QStringLiteral("请提供至少一个图片 URL（或选择 URL TXT）。"), false},
        {"a list of blank lines", key, {}, {path("blank.txt")}, {}, path("out"), false, Step::Inputs,
         QStringLiteral("请提供至少一个图片 URL（或选择 URL TXT）。"), false},
        {"a missing local path in the second field", key, {}, {QStringLiteral("not-a-url"), QStringLiteral("./gone.jpg")},
         {}, path("out"), false, Step::Inputs, QStringLiteral("找不到文件或文件夹：./gone.jpg"), false},
        {"a list too large to read", key, {}, {path("huge.txt")}, {}, path("out"), false, Step::Inputs,
         QStringLiteral("无法读取文件："), false},
        {"a prompt list too large to read", key, {}, {url}, path("huge.txt"), path("out"), false, Step::Prompts,
         QStringLiteral("无法读取文件："), false},
        {"settings that cannot be saved", key, {}, {url}, {}, path("out"), true, Step::Settings,
         QStringLiteral("保存设置失败：disk full"), false},
        {"an output folder that cannot be made", key, {}, {url}, {}, path("in_the_way"), false, Step::Output,
         QStringLiteral("创建输出目录失败："), true},
        {"a missing prompt list is no refusal", key, {}, {path("urls.txt")}, path("none.txt"), path("out"), false,
         std::nullopt, {}, true},
        {"an unreadable prompt list is only a note", key, {}, {url}, path("a_folder"), path("out"), false,
         std::nullopt, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BatchRequest request;
        request.key = c.key;
        request.unread = c.unread;
        request.input_fields = c.inputs;
        request.values = initial_values(SettingsRecord::object());
        request.values.prompt_txt = c.prompt_file;
        request.values.outdir = c.outdir;
        bool saved = false;
        QStringList notes;
        // The hooks capture this iteration's locals by reference, so they must not be called after
        // it ends.
        BatchStartHooks hooks;
        hooks.note = [&](const QString& line) { notes << line; };
        hooks.save_settings = [&](const SettingsValues& values) {
            EXPECT_EQ(values.outdir, c.outdir);
            // Throwing before the flag is set keeps saved false, and the exception's text must
            // appear in the refusal after the prefix.
            if (c.settings_fail)
                throw std::runtime_error("disk full");
            saved = true;
        };

        const std::variant<BatchJob, BatchRefusal> started = start_batch(request, hooks);
        // Checked for refusals and jobs alike. The output folder row is the one refusal that
        // expects true, since saving comes before creating the folder.
        EXPECT_EQ(saved, c.saved);
        if (c.step) {
            const auto* refused = std::get_if<BatchRefusal>(&started);
            ASSERT_NE(refused, nullptr);
            EXPECT_EQ(refused->step, *c.step);
            EXPECT_TRUE(refused->text.startsWith(c.says)) << refused->text.toStdString();
            continue;
        }
        const auto* job = std::get_if<BatchJob>(&started);
        // The streamed message is evaluated only when the assertion fails, so std::get does not
        // throw when the variant holds a job.
        ASSERT_NE(job, nullptr) << std::get<BatchRefusal>(started).text.toStdString();
        EXPECT_EQ(job->key, us(key));
        // Both rows that make a job share one output folder, so the second also covers a folder
        // that already exists.
        EXPECT_TRUE(QFileInfo(c.outdir).isDir());
        EXPECT_TRUE(job->prompts.empty());
        // Only the folder row expects a note; a missing prompt list must pass silently, with no
        // prompts and no message.
        const bool note_expected = c.prompt_file == path("a_folder");
        EXPECT_EQ(notes.size(), note_expected ? 1 : 0);
        if (note_expected) {
            EXPECT_TRUE(notes.front().startsWith(QStringLiteral("提示词 TXT 读取失败，将使用默认提示词：")));
        }
    }
}

// The inputs of every field in their order, and the prompt list beside them.
TEST(BatchStart, EveryInputFieldAddsItsInputsInOrder)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QFile list(dir.filePath(QStringLiteral("urls.txt")));
    ASSERT_TRUE(list.open(QIODevice::WriteOnly));
    // One line ends in \r\n and the other in \n, so a carriage return left on the first URL would
    // break the comparison below.
    list.write("https://img.example/b.png\r\nhttps://img.example/c.png\n");
    list.close();
    QFile prompts(dir.filePath(QStringLiteral("prompts.txt")));
    ASSERT_TRUE(prompts.open(QIODevice::WriteOnly));
    // The blank line must not become an empty prompt: three lines give two prompts.
    prompts.write("p1\n\np2\n");
    prompts.close();

    BatchRequest request;
    request.key = QString(30, u'k');
    // The three fields give 1 + 2 + 2 inputs: a URL trimmed of its spaces, a list file expanded in
    // place, and two URLs split at the semicolon.
    request.input_fields = {QStringLiteral("  https://img.example/a.png  "), list.fileName(),
                            QStringLiteral("https://img.example/d.png;https://img.example/e.png")};
    request.values = initial_values(SettingsRecord::object());
    request.values.prompt_txt = prompts.fileName();
    request.values.outdir = dir.filePath(QStringLiteral("out"));
    request.values.count = 2;

    // Called without hooks, which must be enough to make a job.
    const std::variant<BatchJob, BatchRefusal> started = start_batch(request);
    const auto* job = std::get_if<BatchJob>(&started);
    ASSERT_NE(job, nullptr) << std::get<BatchRefusal>(started).text.toStdString();
    const std::vector<std::string> urls = {"https://img.example/a.png", "https://img.example/b.png",
                                           "https://img.example/c.png", "https://img.example/d.png",
                                           "https://img.example/e.png"};
    EXPECT_EQ(job->urls, urls);
    // The extra parentheses keep the preprocessor from splitting the braced list at its comma into
    // two macro arguments.
    EXPECT_EQ(job->prompts, (std::vector<std::string>{"p1", "p2"}));
    EXPECT_EQ(job->count, 2);
}

}  // namespace
}  // namespace vellumia
