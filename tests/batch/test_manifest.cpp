#include "core/done_set.h"
#include "core/manifest.h"
#include "batch/worker.h"
#include "core/text_util.h"
#include "stand_in/stand_in.h"
#include "support/manifest_row.h"
#include "support/test_support.h"
#include "worker_harness.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <algorithm>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>

#include <future>

#ifdef __linux__
#include <sys/mount.h>
#include <unistd.h>
#endif
#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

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

// The manifest's path as the program's texts show it.
std::string shown_manifest(const QString& outdir)
{
#ifdef _WIN32
    return outdir.toStdString() + "\\" + MANIFEST_FILE_NAME;
#else
    return outdir.toStdString() + "/" + MANIFEST_FILE_NAME;
#endif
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

class ManifestTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        qputenv("ARK_BASE_URL", QByteArray::fromStdString(ark.api_base()));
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

    // Any key; the manifest never holds it.
    static stand_in::Options any_key()
    {
        stand_in::Options options;
        options.api_key.clear();
        return options;
    }

    std::string sample(std::size_t i) const { return ark.sample_urls().at(i); }

    // The seed each edit call carried, in order of arrival.
    std::vector<std::int64_t> seeds() const
    {
        std::vector<std::int64_t> out;
        for (const nlohmann::json& body : ark.requests())
            out.push_back(body.value("seed", std::int64_t{-1}));
        return out;
    }

    stand_in::StandIn ark{any_key()};
    Recorder rec;
    QString outdir;
};

TEST_F(ManifestTest, OneRowPerAttemptInOrderAndLaterBatchesAppend)
{
    BatchJob job = make_job({sample(0), sample(1)}, 2, outdir);
    job.prompts = {"first"};
    job.neg = "blurry";
    job.strength = 0.35;
    job.wm = true;
    stand_in::Options third_fails = any_key();
    third_fails.fail_every_n = 3;  // of the four calls, only the third
    ark.set_options(third_fails);
    run_batch(job);

    Rows rows = read_manifest(outdir);
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[0], manifest_header());
    const std::vector<std::int64_t> seeds = this->seeds();
    ASSERT_EQ(seeds.size(), 4u);
    const std::vector<std::string> previews = rec.previews();
    ASSERT_EQ(previews.size(), 3u);
    const std::vector<std::string> lines = rec.log_lines();
    const auto failure = std::find_if(lines.begin(), lines.end(),
                                      [](const std::string& l) { return l.find("失败：") != std::string::npos; });
    ASSERT_NE(failure, lines.end());
    const std::string failure_text = failure->substr(failure->find("失败：") + std::string("失败：").size());

    const QRegularExpression iso(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d$)");
    for (std::size_t r = 1, ok = 0; r <= 4; ++r) {
        SCOPED_TRACE("row " + std::to_string(r));
        const std::vector<std::string>& row = rows[r];
        ASSERT_EQ(row.size(), manifest_header().size());
        const bool failed = r == 3;
        EXPECT_TRUE(iso.match(QString::fromStdString(row[column("time")])).hasMatch()) << row[column("time")];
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

    stand_in::StandIn second(any_key());
    qputenv("ARK_BASE_URL", QByteArray::fromStdString(second.api_base()));
    run_batch(make_job({second.sample_urls().at(2)}, 1, outdir));

    const std::string bytes = read_file(manifest_path(outdir));
    EXPECT_EQ(bytes.find(BOM, 1), std::string::npos);
    const Rows appended = read_manifest(outdir);
    ASSERT_EQ(appended.size(), 6u);
    EXPECT_EQ(Rows(appended.begin(), appended.begin() + 5), rows);  // existing rows untouched
    EXPECT_EQ(appended[5][column("url")], second.sample_urls().at(2));
    EXPECT_NE(appended[5][column("batch")], rows[1][column("batch")]);
}

TEST_F(ManifestTest, AwkwardPromptRoundTripsAndTheKeyIsNeverWritten)
{
    BatchJob job = make_job({sample(0)}, 1, outdir);
    job.key = "SECRET-KEY-never-in-the-manifest-0123456789";
    job.prompt_default = " 50% off, \"new\" arrivals\r\nsecond line ";
    job.neg = "a \"quoted\", negative";
    job.mask = sample(1) + "?x=1,y=2";
    run_batch(job);

    const Rows rows = read_manifest(outdir);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1][column("prompt")], job.prompt_default);
    EXPECT_EQ(rows[1][column("negative_prompt")], *job.neg);
    EXPECT_EQ(rows[1][column("mask_url")], *job.mask);
    EXPECT_EQ(rows[1][column("status")], "成功");
    EXPECT_EQ(read_file(manifest_path(outdir)).find("SECRET-KEY"), std::string::npos);
}

TEST_F(ManifestTest, UnwritableManifestIsToldOnEachImagesLineAndCountedAndTheBatchGoesOn)
{
    // A folder in the manifest's place cannot be opened for appending.
    ASSERT_TRUE(QDir(outdir).mkdir(MANIFEST_FILE_NAME));
    run_batch(make_job({sample(0)}, 2, outdir));

    const std::vector<std::string> previews = rec.previews();
    ASSERT_EQ(previews.size(), 2u);
    ASSERT_EQ(rec.events.size(), 12u);
    const std::string not_regular = "，但清单行未写入：清单不是普通文件：" + shown_manifest(outdir);
    for (std::size_t n = 0; n < 2; ++n) {
        const std::size_t at = 2 + n * 3;
        // The result is saved and says so, with the reason its row is missing.
        EXPECT_EQ(rec.events[at], "log:  → [1/1] 第" + std::to_string(n + 1) + "/2张 成功：" + previews[n] + not_regular);
        EXPECT_EQ(rec.events[at + 1], "preview:" + previews[n]);
        EXPECT_EQ(rec.events[at + 2], "tick");
    }
    EXPECT_EQ(rec.events[8], "log:结果：成功 2 张，失败 0 张，跳过 0 张。");
    EXPECT_EQ(rec.events[9], "log:清单行未写入 2 张。");
    EXPECT_EQ(rec.events[10], "log:全部完成。");
    EXPECT_EQ(rec.events[11], "status:已完成");
    EXPECT_EQ(result_files(outdir).size(), 2u);
}

ImageReport saved_image(const std::string& url)
{
    ImageReport image;
    image.outcome = ImageReport::Outcome::Success;
    image.time = QDateTime::currentDateTime();
    image.index = 1;
    image.url = url;
    image.variant = 1;
    image.path = "x.png";
    return image;
}

// An operator's table in the manifest's place is neither appended to nor taken for a manifest;
// a header of ours that a spreadsheet saved again with bare LFs still is one.
TEST(ManifestHeader, RowsGoOnlyUnderAHeaderOfOurs)
{
    std::string header = csv_record(manifest_header());
    std::string lf_header = header.substr(0, header.size() - 2) + "\n";
    struct Case {
        const char* name;
        std::string bytes;
        bool ours;
    };
    const Case cases[] = {
        {"ours", "\xEF\xBB\xBF" + header, true},
        {"ours, saved again with LF and no mark", lf_header + "a,b\n", true},
        {"a price list", "sku,price\r\nA1,3.50\r\n", false},
        {"our columns in another order", "batch,time" + header.substr(header.find(",batch") + 6), false},
        {"a header cut short", header.substr(0, 20), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString dir = make_temp_dir("header");
        const QString path = manifest_path(dir);
        write_file(path, c.bytes);
        const BatchJob job = make_job({"https://example.com/a.jpg"}, 1, dir);
        const std::string refusal = "清单表头不符：" + shown_manifest(dir);
        for (const bool skip_done : {false, true}) {
            const std::optional<std::string> refused = manifest_refusal(job.outdir, skip_done);
            if (c.ours)
                EXPECT_EQ(refused, std::nullopt) << skip_done;
            else
                EXPECT_EQ(refused.value_or(""), refusal) << skip_done;
        }
        if (c.ours) {
            EXPECT_NO_THROW(append_manifest_row(job, QDateTime::currentDateTime(), saved_image("u")));
            EXPECT_GT(read_file(path).size(), c.bytes.size());
        } else {
            try {
                append_manifest_row(job, QDateTime::currentDateTime(), saved_image("u"));
                ADD_FAILURE() << "appended to a table that is not ours";
            } catch (const ManifestError& e) {
                EXPECT_EQ(std::string(e.what()), refusal);
            }
            EXPECT_EQ(read_file(path), c.bytes);
        }
    }
}

// Skipping needs the manifest whole; without skipping, one that is no file only costs its rows.
TEST(ManifestHeader, WhatABatchRefusesBeforeItStarts)
{
    const QString dir = make_temp_dir("refusal");
    const BatchJob job = make_job({"https://example.com/a.jpg"}, 1, dir);
    EXPECT_EQ(manifest_refusal(job.outdir, true), std::nullopt) << "no manifest: nothing done";
    EXPECT_EQ(manifest_refusal(job.outdir, false), std::nullopt);
    ASSERT_TRUE(QDir(dir).mkdir(MANIFEST_FILE_NAME));
    EXPECT_EQ(manifest_refusal(job.outdir, true).value_or(""), "清单不是普通文件：" + shown_manifest(dir));
    EXPECT_EQ(manifest_refusal(job.outdir, false), std::nullopt);

    // Ours, but past what skipping reads (a sparse file: no disk is filled).
    ASSERT_TRUE(QDir(manifest_path(dir)).removeRecursively());
    write_file(manifest_path(dir), BOM + csv_record(manifest_header()));
    QFile grown(manifest_path(dir));
    ASSERT_TRUE(grown.resize(MANIFEST_READ_LIMIT + 1));
    EXPECT_EQ(manifest_refusal(job.outdir, true).value_or(""), "清单过大（超过 256 MiB）：" + shown_manifest(dir));
    EXPECT_EQ(manifest_refusal(job.outdir, false), std::nullopt);
}

// A FIFO in the manifest's place is neither waited on (no reader would ever come) nor written into.
TEST(ManifestHeader, AFifoInTheManifestsPlaceFailsTheRowAtOnce)
{
    const QString dir = make_temp_dir("fifo");
    const QString path = manifest_path(dir);
    if (!make_fifo(path))
        GTEST_SKIP() << "no FIFOs here";
    const BatchJob job = make_job({"https://example.com/a.jpg"}, 1, dir);
    auto row = std::async(std::launch::async, [&]() -> std::string {
        try {
            append_manifest_row(job, QDateTime::currentDateTime(), saved_image("u"));
            return "written";
        } catch (const ManifestError& e) {
            return e.what();
        }
    });
    if (row.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "the row waits for a reader of the FIFO";
#ifndef _WIN32
        // Let the blocked open go, so that the test can end.
        const int reader = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK);
        row.wait();
        ::close(reader);
#endif
        return;
    }
    EXPECT_EQ(row.get(), "清单不是普通文件：" + shown_manifest(dir));
    EXPECT_EQ(manifest_refusal(job.outdir, true).value_or(""), "清单不是普通文件：" + shown_manifest(dir));
}

#ifndef _WIN32
// The rows of one batch wait for a lock that another program holds for no more than the budget in
// all: once it is spent, later rows fail at once instead of waiting their own 10 s each.
TEST(ManifestLock, TheWaitForTheLockIsBoundedPerBatchNotPerRow)
{
    const QString dir = make_temp_dir("lock");
    const BatchJob job = make_job({"https://example.com/a.jpg"}, 1, dir);
    append_manifest_row(job, QDateTime::currentDateTime(), saved_image("first"));
    const int holder = ::open(QFile::encodeName(manifest_path(dir)).constData(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);

    ManifestLockBudget budget(std::chrono::milliseconds(400));
    const auto timed_row = [&] {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_THROW(append_manifest_row(job, QDateTime::currentDateTime(), saved_image("held"), &budget),
                     ManifestError);
        return std::chrono::steady_clock::now() - start;
    };
    EXPECT_GE(timed_row(), std::chrono::milliseconds(400));
    EXPECT_EQ(budget.left(), std::chrono::milliseconds(0));
    for (int i = 0; i < 3; ++i)
        EXPECT_LT(timed_row(), std::chrono::milliseconds(300)) << "row " << i << " waited again";
    ::close(holder);
    // Free again: a row is written even with nothing left of the budget.
    EXPECT_NO_THROW(append_manifest_row(job, QDateTime::currentDateTime(), saved_image("free"), &budget));
}
#endif

// What the writers of the tests below append: url = the writer's tag, index 1, 2, ... per writer.
ManifestRow tagged_row(const std::string& tag, std::int64_t index, std::size_t prompt_bytes)
{
    ManifestRow row;
    row.time = row.batch = QDateTime::currentDateTime();
    row.url = tag;
    row.index = index;
    row.prompt = "\"" + tag + "\", " + std::string(prompt_bytes, 'p');  // as vellumia_manifest_writer writes it
    row.success = true;
    return row;
}

// The manifest holds one byte-order mark and one header, then only whole rows of the writers'
// shape: each writer's indices 1..n in order, every prompt intact. Returns the rows per tag.
std::map<std::string, std::vector<std::int64_t>> check_whole_rows(const QString& outdir, std::size_t prompt_bytes)
{
    std::map<std::string, std::vector<std::int64_t>> indices;
    const std::string bytes = read_file(manifest_path(outdir));
    EXPECT_EQ(bytes.find(BOM, 1), std::string::npos) << "a second byte-order mark";
    Rows rows;
    try {
        rows = read_manifest(outdir);
    } catch (const std::exception& e) {
        ADD_FAILURE() << "not well-formed CSV: " << e.what();
        return indices;
    }
    if (rows.empty() || rows[0] != manifest_header()) {
        ADD_FAILURE() << "no header at the start";
        return indices;
    }
    for (std::size_t r = 1; r < rows.size(); ++r) {
        const std::vector<std::string>& row = rows[r];
        if (row.size() != manifest_header().size()) {
            ADD_FAILURE() << "record " << r << " has " << row.size() << " fields";
            continue;
        }
        // A second header may carry a second byte-order mark before "time".
        if (std::equal(row.begin() + 1, row.end(), manifest_header().begin() + 1)) {
            ADD_FAILURE() << "a second header at record " << r;
            continue;
        }
        const std::string& tag = row[column("url")];
        // Compared as a whole without printing: a damaged long prompt would flood the output.
        EXPECT_TRUE(row[column("prompt")] == "\"" + tag + "\", " + std::string(prompt_bytes, 'p'))
            << "record " << r << ": the prompt is damaged (" << row[column("prompt")].size() << " bytes)";
        EXPECT_EQ(row[column("status")], "成功") << "record " << r;
        indices[tag].push_back(std::stoll(row[column("index")]));
    }
    return indices;
}

std::vector<std::int64_t> one_to(std::int64_t n)
{
    std::vector<std::int64_t> out;
    for (std::int64_t i = 1; i <= n; ++i)
        out.push_back(i);
    return out;
}

// Runs vellumia_manifest_writer processes; all of them start writing at the same moment.
class Writers {
public:
    void add(const QStringList& args)
    {
        auto process = std::make_unique<QProcess>();
        process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // Text: on Windows the writer's standard output ends lines with "\r\n", read back as "\n".
        process->start(QStringLiteral(VELLUMIA_MANIFEST_WRITER), args, QIODevice::ReadWrite | QIODevice::Text);
        processes_.push_back(std::move(process));
    }

    // Releases every writer at once and waits for them; returns each one's printed lines.
    std::vector<QStringList> run()
    {
        for (auto& p : processes_) {
            EXPECT_TRUE(p->waitForStarted(10000)) << p->errorString().toStdString();
            while (!p->canReadLine() && p->waitForReadyRead(10000)) {
            }
            EXPECT_EQ(p->readLine(), "ready\n");
        }
        // QProcess sends what is written only from its own waits: each gate goes out now.
        for (auto& p : processes_)
            p->write("go\n");
        for (auto& p : processes_) {
            EXPECT_TRUE(p->bytesToWrite() == 0 || p->waitForBytesWritten(10000));
        }
        std::vector<QStringList> outputs;
        for (auto& p : processes_) {
            EXPECT_TRUE(p->waitForFinished(120000));
            EXPECT_EQ(p->exitStatus(), QProcess::NormalExit);
            EXPECT_EQ(p->exitCode(), 0);
            outputs.push_back(QString::fromUtf8(p->readAllStandardOutput()).split('\n', Qt::SkipEmptyParts));
        }
        return outputs;
    }

private:
    std::vector<std::unique_ptr<QProcess>> processes_;
};

TEST(ManifestSharing, ProgramsWritingIntoOneFolderShareOneHeaderAndNeverInterleave)
{
    const struct {
        const char* what;
        int folders;
        int rows;
        std::size_t prompt_bytes;
    } cases[] = {
        // The header race: two writers find the manifest empty at the same moment. A long row
        // takes a while to build, and the race is lost when that falls between the look at the
        // length and the write.
        {"first rows into many new manifests", 100, 1, 100000},
        // Rows much larger than a pipe or page, appended side by side.
        {"long rows into one manifest", 1, 60, 200000},
    };
    constexpr int WRITERS = 4;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const QString parent = make_temp_dir("shared");
        QStringList folders;
        for (int f = 0; f < c.folders; ++f) {
            folders << QDir(parent).filePath(QString::number(f));
            ASSERT_TRUE(QDir().mkpath(folders.back()));
        }
        Writers writers;
        std::mt19937 shuffle(7);
        for (int w = 0; w < WRITERS; ++w) {
            // Each in its own order: writers in step with one another would keep whatever lead
            // the start gave them and never meet at an empty manifest.
            QStringList order = folders;
            std::shuffle(order.begin(), order.end(), shuffle);
            writers.add(
                QStringList{QString("writer%1").arg(w), QString::number(c.rows), QString::number(c.prompt_bytes), "0"} +
                order);
        }
        for (const QStringList& lines : writers.run()) {
            EXPECT_EQ(lines.size(), c.folders * c.rows);
            EXPECT_EQ(lines.filter(QRegularExpression("^ok$")).size(), lines.size()) << lines.join('|').toStdString();
        }
        for (const QString& folder : folders) {
            SCOPED_TRACE(folder.toStdString());
            const auto indices = check_whole_rows(folder, c.prompt_bytes);
            ASSERT_EQ(indices.size(), std::size_t(WRITERS));
            for (const auto& [tag, seen] : indices)
                EXPECT_EQ(seen, one_to(c.rows)) << tag;
            if (HasFailure())
                break;  // one broken folder tells the story
        }
    }
}

// A writer's rows into a folder whose disk runs full: `outcomes` is "ok" or "fail …" per row.
// Every failed row must have left nothing behind, and the row after space comes back is whole.
void expect_full_disk_outcomes(const QString& outdir, const std::vector<std::string>& outcomes,
                               std::size_t prompt_bytes)
{
    std::vector<std::int64_t> written;
    bool failed = false;
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        if (outcomes[i] == "ok") {
            written.push_back(static_cast<std::int64_t>(i + 1));
        } else {
            failed = true;
            // The system's reason, not an empty or made-up text.
            EXPECT_GT(outcomes[i].size(), std::string("fail ").size()) << outcomes[i];
            EXPECT_EQ(outcomes[i].find("Unknown error"), std::string::npos) << outcomes[i];
        }
    }
    ASSERT_TRUE(failed) << "the disk never ran full";
    ASSERT_GE(written.size(), 2u);
    EXPECT_EQ(outcomes.back(), "ok") << "no row after space came back";
    const auto indices = check_whole_rows(outdir, prompt_bytes);
    ASSERT_EQ(indices.size(), 1u);
    EXPECT_EQ(indices.begin()->second, written);
}

TEST(ManifestFullDisk, AShortWriteIsCutBackSoTheNextRowStandsAlone)
{
#ifdef __linux__
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting a small file system needs root";
    const QString outdir = make_temp_dir("tmpfs");
    const QByteArray where = QFile::encodeName(outdir);
    if (mount("tmpfs", where.constData(), "tmpfs", MS_NOSUID | MS_NODEV, "size=256k,mode=0755") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here";
    struct Unmount {
        QByteArray where;
        ~Unmount() { umount2(where.constData(), MNT_DETACH); }
    } unmount{where};

    // Space that can be given back once the disk is full.
    const QString filler = QDir(outdir).filePath("filler.bin");
    write_file(filler, std::string(96 * 1024, 'f'));
    constexpr std::size_t PROMPT = 3001;  // rows do not end on page boundaries
    std::vector<std::string> outcomes;
    int failures = 0;
    for (std::int64_t i = 1; i <= 500 && failures < 2; ++i) {
        try {
            append_manifest_row(us(outdir), tagged_row("w", i, PROMPT));
            outcomes.push_back("ok");
        } catch (const ManifestError& e) {
            outcomes.push_back(std::string("fail ") + e.what());
            ++failures;  // the second failure is the one that would glue onto a half row
        }
    }
    ASSERT_TRUE(QFile::remove(filler));
    append_manifest_row(us(outdir), tagged_row("w", static_cast<std::int64_t>(outcomes.size()) + 1, PROMPT));
    outcomes.push_back("ok");
    expect_full_disk_outcomes(outdir, outcomes, PROMPT);
#else
    GTEST_SKIP() << "Linux only";
#endif
}

TEST(ManifestFullDisk, AFileSizeLimitCutsARowShortAndItIsCutBack)
{
#ifdef _WIN32
    GTEST_SKIP() << "no file size limit on Windows";
#else
    // Works without root: the writer's own limit on file sizes fails a write part-way.
    const QString outdir = make_temp_dir("fsize");
    constexpr std::size_t PROMPT = 500;
    const std::size_t row_bytes = csv_record(manifest_fields(tagged_row("limited", 1, PROMPT))).size();
    const std::size_t limit = 3 + csv_record(manifest_header()).size() + row_bytes * 5 / 2;
    Writers writers;
    writers.add({"limited", "100", QString::number(PROMPT), QString::number(limit), outdir});
    const std::vector<QStringList> outputs = writers.run();
    ASSERT_EQ(outputs.size(), 1u);
    std::vector<std::string> outcomes;
    for (const QString& line : outputs[0])
        outcomes.push_back(us(line));
    ASSERT_EQ(outcomes.size(), 4u) << outputs[0].join('|').toStdString();
    expect_full_disk_outcomes(outdir, outcomes, PROMPT);
#endif
}

}  // namespace
}  // namespace vellumia::test
