/*
 * Checks the CSV manifest that a batch leaves beside its images, from the quoting of one field up
 * to whole runs against a fake service. The batch tests build a job, run it to its end through
 * run_batch, then read the file back with a strict CSV reader and compare it with what the service
 * and the recorder saw. The reader is written separately from the code under test, so a quoting
 * mistake there shows up as an exception or a wrong field. Columns are addressed by header name,
 * so the tests do not depend on their order.
 */
#include "batch/manifest.h"
#include "batch/worker.h"
#include "fake_ark.h"
#include "support/test_support.h"
#include "worker_harness.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <gtest/gtest.h>
#include <stdexcept>

namespace vellumia::test {
namespace {

using Rows = std::vector<std::vector<std::string>>;

// Reads CSV the way spreadsheet programs do. Records must end in CR LF; a bare CR or LF outside
// quotes, or a stray quotation mark, is an error.
Rows read_csv(const std::string& text)
{
    Rows rows;
    std::vector<std::string> record;
    std::string field;
    std::size_t i = 0;
    // A quotation mark opens a quoted field only while this is true; anywhere else outside quotes
    // it ends in the exception below.
    bool at_field_start = true;
    while (i < text.size()) {
        const char c = text[i];
        if (at_field_start && c == '"') {
            ++i;
            for (;;) {
                if (i >= text.size())
                    throw std::runtime_error("unterminated quoted field");
                // The doubled mark must be tested before the single one, or the first half of a
                // pair would close the field. For example, "say ""hi""" yields say "hi": two pairs
                // each give one mark and the last single mark closes.
                if (text[i] == '"' && i + 1 < text.size() && text[i + 1] == '"') {
                    field += '"';
                    i += 2;
                } else if (text[i] == '"') {
                    ++i;
                    break;
                } else {
                    field += text[i++];
                }
            }
            // The closing mark does not store the field; the comma or CR LF that follows does.
            // That way an empty quoted field is still recorded.
            at_field_start = false;
            continue;
        }
        if (c == ',') {
            record.push_back(field);
            field.clear();
            at_field_start = true;
            ++i;
        } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            // The last field has no comma after it, so the line end has to store it before the
            // record is closed.
            record.push_back(field);
            rows.push_back(record);
            record.clear();
            field.clear();
            at_field_start = true;
            i += 2;
        } else if (c == '\r' || c == '\n' || c == '"') {
            throw std::runtime_error("bare line break or quotation mark at byte " + std::to_string(i));
        } else {
            field += c;
            at_field_start = false;
            ++i;
        }
    }
    // Both are emptied at every CR LF, so anything left in them came after the last one.
    if (!record.empty() || !field.empty())
        throw std::runtime_error("last record does not end in CR LF");
    return rows;
}

const std::string BOM = "\xEF\xBB\xBF";

QString manifest_path(const QString& outdir)
{
    return QDir(outdir).filePath(MANIFEST_FILE_NAME);
}

// The manifest's records after the byte-order mark; fails when the file does not start with one.
Rows read_manifest(const QString& outdir)
{
    const std::string bytes = read_file(manifest_path(outdir));
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // prefix test.
    if (bytes.rfind(BOM, 0) != 0)
        throw std::runtime_error("the manifest does not start with a byte-order mark");
    return read_csv(bytes.substr(BOM.size()));
}

std::size_t column(const std::string& name)
{
    // The name must be one from the header: an unknown one gives the header's size, an index one
    // past the end of a row.
    const std::vector<std::string> header = manifest_header();
    return static_cast<std::size_t>(std::find(header.begin(), header.end(), name) - header.begin());
}

TEST(CsvField, QuotesOnlyWhatSpreadsheetsWouldMisread)
{
    // Quoting is called for by a comma, a quotation mark, CR or LF anywhere, and by a blank at
    // either end, including a tab or U+3000. Full-width commas and inner blanks need none. A lone
    // mark becomes four: one opens, two stand for the mark, one closes.
    const struct {
        std::string text;
        std::string expected;
    } cases[] = {
        {"", ""},
        {"plain text", "plain text"},
        {"中文提示词，全角逗号", "中文提示词，全角逗号"},
        {"a,b", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"\"", "\"\"\"\""},
        {"line\nbreak", "\"line\nbreak\""},
        {"carriage\rreturn", "\"carriage\rreturn\""},
        {" leading", "\" leading\""},
        {"trailing\t", "\"trailing\t\""},
        {"\u3000ideographic", "\"\u3000ideographic\""},
        {"inner  blanks", "inner  blanks"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(csv_field(c.text), c.expected) << c.text;
}

TEST(CsvRecord, JoinsWithCommasAndEndsInCrLf)
{
    EXPECT_EQ(csv_record({"a", "b,c", "", "d"}), "a,\"b,c\",,d\r\n");
    // A CR LF inside quotes is part of the field, so this must read back as one record of three
    // fields, not two records.
    EXPECT_EQ(read_csv(csv_record({"x\r\ny", "\"q\"", " s "})), (Rows{{"x\r\ny", "\"q\"", " s "}}));
}

TEST(ManifestTime, IsoWithMillisecondsAndOffset)
{
    const QDate day(2024, 5, 1);
    const QTime time(9, 30, 0, 125);
    EXPECT_EQ(manifest_time(QDateTime(day, time, Qt::OffsetFromUTC, 8 * 3600)), "2024-05-01T09:30:00.125+08:00");
    // The offset is -12600 seconds, three and a half hours west, which checks that minutes are
    // written and that the sign applies to the whole offset.
    EXPECT_EQ(manifest_time(QDateTime(day, time, Qt::OffsetFromUTC, -(3 * 3600 + 1800))),
              "2024-05-01T09:30:00.125-03:30");
    EXPECT_EQ(manifest_time(QDateTime(day, time, Qt::UTC)), "2024-05-01T09:30:00.125+00:00");
    // The local offset depends on the machine, so only its form can be checked; the date and time
    // are still fixed.
    const std::string local = manifest_time(QDateTime(day, time, Qt::LocalTime));
    EXPECT_TRUE(QRegularExpression(R"(^2024-05-01T09:30:00\.125[+-]\d\d:\d\d$)")
                    .match(QString::fromStdString(local))
                    .hasMatch())
        << local;
}

// Each test has its own fake service, recorder and output folder. The batch finds the service
// through ARK_BASE_URL, which is process-wide and is therefore removed again after each test.
class ManifestTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        qputenv("ARK_BASE_URL", QByteArray::fromStdString(ark.base()));
        outdir = make_temp_dir("manifest");
    }
    void TearDown() override { qunsetenv("ARK_BASE_URL"); }

    void run_batch(const BatchJob& job)
    {
        BatchRun run(job, rec);
        ASSERT_TRUE(run.join());
        // Runs what the finished batch posted to the recorder; the tests read its log lines,
        // previews and events only after this.
        rec.run_posted();
    }

    FakeArk ark;
    Recorder rec;
    QString outdir;
};

TEST_F(ManifestTest, OneRowPerAttemptInOrderAndLaterBatchesAppend)
{
    // Two URLs with two variants make four attempts. There is only one prompt, so the second URL
    // falls back to prompt_default.
    BatchJob job = make_job({ark.image_url("a.jpg"), ark.image_url("b.jpg")}, 2, outdir);
    job.prompts = {"first"};
    job.neg = "blurry";
    job.strength = 0.35;
    job.wm = true;
    // The third call is variant 1 of the second URL, so the failure lies between successes and a
    // lost or misplaced row would be noticed.
    ark.fail_call(3);
    run_batch(job);

    Rows rows = read_manifest(outdir);
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[0], manifest_header());
    const std::vector<std::int64_t> seeds = ark.seeds();
    ASSERT_EQ(seeds.size(), 4u);
    const std::vector<std::string> previews = rec.previews();
    // A failed attempt gives no preview, hence three for four attempts.
    ASSERT_EQ(previews.size(), 3u);
    const std::vector<std::string> lines = rec.log_lines();
    const auto failure = std::find_if(lines.begin(), lines.end(),
                                      [](const std::string& l) { return l.find("失败：") != std::string::npos; });
    ASSERT_NE(failure, lines.end());
    // Keeps only the text after the marker, so the manifest's error can be compared with what the
    // log told the operator.
    const std::string failure_text = failure->substr(failure->find("失败：") + std::string("失败：").size());

    const QRegularExpression iso(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d$)");
    // Row r belongs to URL (r - 1) / 2 and variant (r - 1) % 2 + 1; row 3 is thus URL 1, counted
    // from zero, and variant 1. The counter ok moves on successes only, so row 4 is compared with
    // the third preview, previews[2].
    for (std::size_t r = 1, ok = 0; r <= 4; ++r) {
        SCOPED_TRACE("row " + std::to_string(r));
        const std::vector<std::string>& row = rows[r];
        ASSERT_EQ(row.size(), manifest_header().size());
        const bool failed = r == 3;
        EXPECT_TRUE(iso.match(QString::fromStdString(row[column("time")])).hasMatch()) << row[column("time")];
        // The batch value is shared by all rows of one run and is a time no later than that of any
        // of its attempts.
        EXPECT_EQ(row[column("batch")], rows[1][column("batch")]);
        EXPECT_TRUE(iso.match(QString::fromStdString(row[column("batch")])).hasMatch());
        EXPECT_LE(QDateTime::fromString(QString::fromStdString(row[column("batch")]), Qt::ISODateWithMs),
                  QDateTime::fromString(QString::fromStdString(row[column("time")]), Qt::ISODateWithMs));
        EXPECT_EQ(row[column("index")], r <= 2 ? "1" : "2");
        EXPECT_EQ(row[column("url")], job.urls[(r - 1) / 2]);
        EXPECT_EQ(row[column("variant")], std::to_string((r - 1) % 2 + 1));
        EXPECT_EQ(row[column("count")], "2");
        EXPECT_EQ(row[column("seed")], std::to_string(seeds[r - 1]));
        EXPECT_EQ(row[column("prompt")], r <= 2 ? "first" : job.prompt_default);
        EXPECT_EQ(row[column("negative_prompt")], "blurry");
        EXPECT_EQ(row[column("strength")], "0.35");
        EXPECT_EQ(row[column("watermark")], "true");
        EXPECT_EQ(row[column("mask_url")], "");
        EXPECT_EQ(row[column("status")], failed ? "失败" : "成功");
        if (failed) {
            EXPECT_EQ(row[column("file")], "");
            EXPECT_EQ(row[column("error")], failure_text);
            EXPECT_NE(failure_text, "");
        } else {
            const std::string expected_name =
                QFileInfo(QString::fromStdString(previews[ok++])).fileName().toStdString();
            EXPECT_EQ(row[column("file")], expected_name);
            EXPECT_TRUE(QFileInfo::exists(QDir(outdir).filePath(QString::fromStdString(expected_name))));
            EXPECT_EQ(row[column("error")], "");
        }
    }

    FakeArk second;
    qputenv("ARK_BASE_URL", QByteArray::fromStdString(second.base()));
    run_batch(make_job({second.image_url("c.jpg")}, 1, outdir));

    const std::string bytes = read_file(manifest_path(outdir));
    // Searching from byte 1 skips the mark at the start; a second one would mean that the later
    // batch had written it again. The count of six rows below rules out a repeated header in the
    // same way.
    EXPECT_EQ(bytes.find(BOM, 1), std::string::npos);
    const Rows appended = read_manifest(outdir);
    ASSERT_EQ(appended.size(), 6u);
    EXPECT_EQ(Rows(appended.begin(), appended.begin() + 5), rows);  // existing rows untouched
    EXPECT_EQ(appended[5][column("url")], second.image_url("c.jpg"));
    EXPECT_NE(appended[5][column("batch")], rows[1][column("batch")]);
}

TEST_F(ManifestTest, AwkwardPromptRoundTripsAndTheKeyIsNeverWritten)
{
    BatchJob job = make_job({ark.image_url("a.jpg")}, 1, outdir);
    job.key = "SECRET-KEY-never-in-the-manifest-0123456789";
    // Combines a comma, quotation marks, a CR LF and blanks at both ends, so it survives only if
    // quoting and line breaks are handled and nothing is trimmed.
    job.prompt_default = " 50% off, \"new\" arrivals\r\nsecond line ";
    job.neg = "a \"quoted\", negative";
    job.mask = ark.image_url("mask.png?x=1,y=2");
    run_batch(job);

    const Rows rows = read_manifest(outdir);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1][column("prompt")], job.prompt_default);
    EXPECT_EQ(rows[1][column("negative_prompt")], *job.neg);
    EXPECT_EQ(rows[1][column("mask_url")], *job.mask);
    EXPECT_EQ(rows[1][column("status")], "成功");
    // Looks for the beginning of the key in the raw bytes of the whole file, so a shortened key in
    // any column would be found too.
    EXPECT_EQ(read_file(manifest_path(outdir)).find("SECRET-KEY"), std::string::npos);
}

TEST_F(ManifestTest, UnwritableManifestIsLoggedAfterEachImageAndTheBatchGoesOn)
{
    // A folder in the manifest's place cannot be opened for appending.
    ASSERT_TRUE(QDir(outdir).mkdir(MANIFEST_FILE_NAME));
    run_batch(make_job({ark.image_url("a.jpg")}, 2, outdir));

    const std::vector<std::string> previews = rec.previews();
    ASSERT_EQ(previews.size(), 2u);
    // Two events open the batch, each of the two images adds four, and two close it: 2 + 2 * 4 + 2
    // = 12. The images' groups therefore start at 2 and 6, and the closing events are 10 and 11.
    ASSERT_EQ(rec.events.size(), 12u);
    for (std::size_t n = 0; n < 2; ++n) {
        const std::size_t at = 2 + n * 4;
        EXPECT_EQ(rec.events[at], "log:  → [1/1] 第" + std::to_string(n + 1) + "/2张 成功：" + previews[n]);
        EXPECT_EQ(rec.events[at + 1], "preview:" + previews[n]);
        // Only the prefix is compared, because the reason after it comes from the system; the
        // length check makes sure that some reason is given.
        EXPECT_EQ(rec.events[at + 2].rfind("log:  → 清单写入失败：", 0), 0u) << rec.events[at + 2];
        EXPECT_GT(rec.events[at + 2].size(), std::string("log:  → 清单写入失败：").size());
        EXPECT_EQ(rec.events[at + 3], "tick");
    }
    EXPECT_EQ(rec.events[10], "log:全部完成。");
    EXPECT_EQ(rec.events[11], "status:已完成");
    // The images themselves must be on disk although neither could be entered in the manifest.
    EXPECT_EQ(result_files(outdir).size(), 2u);
}

}  // namespace
}  // namespace vellumia::test
