// The command-line program as a user runs it: the real executable in its own process, against the
// in-process stand-in, with a private HOME and working folder.
#include "core/constants.h"
#include "core/manifest.h"
#include "core/part_files.h"
#include "core/picture_check.h"
#include "keys/key_store.h"
#include "core/settings.h"
#include "support/test_support.h"
#include "support/local_server.h"
#include "stand_in/pictures.h"
#include "stand_in/stand_in.h"

#include <QDir>
#include <QRandomGenerator>
#include <QDirIterator>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QUrl>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace vellumia {
namespace {

using Json = nlohmann::json;
using Row = std::map<std::string, std::string>;

// The manifest's rows by column name; fields may be quoted, with doubled quotation marks.
std::vector<Row> read_manifest(const QString& outdir)
{
    // Splits the file character by character rather than by lines, since a quoted field may hold
    // commas and line breaks. The first record becomes the column names, and later records turn
    // into maps keyed by them.
    std::string bytes = test::read_file(QDir(outdir).filePath(MANIFEST_FILE_NAME));
    // Without this the three bytes of the UTF-8 mark would stick to the first column name, and the
    // header comparison below would fail.
    if (bytes.rfind("\xEF\xBB\xBF", 0) == 0)
        bytes.erase(0, 3);
    // One open record is there from the start, so the first field has somewhere to go. The bytes
    // a,b CR LF give two records, {a, b} and an empty one.
    std::vector<std::vector<std::string>> records(1);
    std::string field;
    bool quoted = false;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (quoted) {
            // The extra step over the second quotation mark keeps it from closing the field:
            // "a""b" is read as a"b.
            if (c == '"' && i + 1 < bytes.size() && bytes[i + 1] == '"')
                field += bytes[++i];
            else if (c == '"')
                quoted = false;
            else
                field += c;
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            records.back().push_back(field);
            field.clear();
        } else if (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') {
            // Only a CR LF pair outside quotation marks ends a record. Inside them, or as a lone
            // CR or LF, the character stays part of the field.
            records.back().push_back(field);
            field.clear();
            records.emplace_back();
            ++i;
        } else {
            field += c;
        }
    }
    records.pop_back();  // after the last CR LF
    std::vector<Row> rows;
    // An empty file had just the one open record, which is gone by now, so it yields no rows and
    // no header check.
    if (records.empty())
        return rows;
    const std::vector<std::string>& header = records.front();
    // A wrong header is reported but does not stop the reading; the rows are then keyed by the
    // names the file really has.
    EXPECT_EQ(header, manifest_header());
    for (std::size_t r = 1; r < records.size(); ++r) {
        Row row;
        // A record shorter than the header leaves its last columns out of the map, so row.at()
        // throws for them in the test. Fields beyond the header are dropped.
        for (std::size_t c = 0; c < header.size() && c < records[r].size(); ++c)
            row[header[c]] = records[r][c];
        rows.push_back(row);
    }
    return rows;
}

// Every file and folder under `dir`, relative to it.
QStringList entries_under(const QString& dir)
{
    QStringList found;
    // Hidden entries have to be asked for, because dot files and dot folders are just what a
    // program would leave behind in a home folder.
    QDirIterator it(dir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        found << QDir(dir).relativeFilePath(it.next());
    return found;
}

// What is left of a run once the process has ended. The exit code means something only when
// crashed is false.
struct Finished {
    int exit_code = -1;
    bool crashed = false;
    std::string out;
    std::string err;
};

class CliTest : public ::testing::Test {
protected:
    CliTest()
        : home(test::make_temp_dir("cli_home")), work(test::make_temp_dir("cli_work")),
          outdir(QDir(work).filePath("out"))
    {
        env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", home);
        env.insert("USERPROFILE", home);  // the home folder on Windows
        for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "ARK_API_KEY"})
            env.remove(name);
        env.insert("ARK_API_KEY", stand_in::DEMO_API_KEY);
        env.insert("ARK_BASE_URL", QString::fromStdString(stand.api_base()));
        // A service nobody saved anything under: a run without ARK_API_KEY never reaches the
        // program's own entry.
        env.insert("VELLUMIA_KEY_SERVICE", QStringLiteral("Vellumia-cli-test-none-") +
                                               QString::number(QRandomGenerator::global()->generate()));
    }

    ~CliTest() override
    {
        // A test that failed half way may leave the program running. It has to be gone before the
        // home folder is examined, or it could still write there afterwards.
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
        // Whatever it ran, the program leaves the user's home alone: no settings file, nothing else.
        EXPECT_FALSE(QFileInfo::exists(QDir(home).filePath("AppData/Roaming/Quillmere/settings_ui_opt.json")));
        // Joined into one string so that a failure names the entries that were left.
        EXPECT_EQ(entries_under(home).join(", ").toStdString(), "");
    }

    void start(const QStringList& args)
    {
        process.setProgram(QStringLiteral(VELLUMIA_CLI_EXE));
        process.setArguments(args);
        process.setWorkingDirectory(work);
        process.setProcessEnvironment(env);
        // Text: on Windows the program's standard streams end lines with "\r\n", read back as "\n".
        process.start(QIODevice::ReadWrite | QIODevice::Text);
        ASSERT_TRUE(process.waitForStarted(10000)) << process.errorString().toStdString();
    }

    // Waits for the end and collects the results. A run that takes too long counts as a failure
    // and is killed, but what it has written is still returned. Output that a test has already
    // read from the process is not included.
    Finished finish(int timeout_ms = 30000)
    {
        Finished result;
        if (!process.waitForFinished(timeout_ms)) {
            ADD_FAILURE() << "vellumia-cli still runs after " << timeout_ms << " ms";
            process.kill();
            process.waitForFinished(5000);
        }
        result.crashed = process.exitStatus() != QProcess::NormalExit;
        result.exit_code = process.exitCode();
        result.out = process.readAllStandardOutput().toStdString();
        result.err = process.readAllStandardError().toStdString();
        return result;
    }

    // One complete run. It can be called several times in a test, and each run finds the folders
    // as the one before left them.
    Finished run(const QStringList& args)
    {
        start(args);
        return finish();
    }

    // Writes the lines to a file in the working folder and returns its path. An empty string gives
    // a blank line. A test that needs two lists must give the second its own name, since the name
    // alone decides the path.
    QString list_file(const std::vector<std::string>& lines, const QString& name = "urls.txt")
    {
        std::string text;
        for (const std::string& line : lines)
            text += line + "\n";
        const QString path = QDir(work).filePath(name);
        test::write_file(path, text);
        return path;
    }

    // Looks only at the files directly in the folder and leaves out the manifest by its extension.
    // A folder that does not exist gives an empty list.
    QStringList pictures_in(const QString& dir)
    {
        return QDir(dir).entryList({"*.png", "*.jpg", "*.jpeg", "*.webp"}, QDir::Files);
    }

    // Prompts holding "MAKE-IT-FAIL" fail for good (400); the options, to take that back.
    stand_in::Options fail_marked_prompts()
    {
        stand_in::Options options = stand.options();
        options.fail_marker = "MAKE-IT-FAIL";
        options.fail_marker_status = 400;
        stand.set_options(options);
        return options;
    }

    // Only from CtrlCTest, which skips where this cannot work.
    void interrupt(int signal_number = SIGINT)
    {
#if defined(_WIN32)
        (void)signal_number;
        ADD_FAILURE() << "no Ctrl+C for another console process";
#else
        ASSERT_EQ(::kill(static_cast<pid_t>(process.processId()), signal_number), 0);
#endif
    }

    // Reads standard error until it holds `text`; what was read is kept in `err_seen`.
    bool wait_for_err(const QByteArray& text)
    {
        return test::wait_until([&] {
            process.waitForReadyRead(20);
            err_seen += process.readAllStandardError();
            return err_seen.contains(text);
        });
    }

    QByteArray err_seen;

    stand_in::StandIn stand;
    QString home;
    QString work;
    QString outdir;
    QProcessEnvironment env;
    QProcess process;
};

// Expects one JSON value per line; a last line without a line break counts too. Anything else,
// even a blank line, makes the parser throw, so callers wrap this in ASSERT_NO_THROW to show the
// output.
std::vector<Json> json_lines(const std::string& out)
{
    std::vector<Json> events;
    std::size_t begin = 0;
    while (begin < out.size()) {
        std::size_t end = out.find('\n', begin);
        if (end == std::string::npos)
            end = out.size();
        events.push_back(Json::parse(out.substr(begin, end - begin)));
        begin = end + 1;
    }
    return events;
}

TEST_F(CliTest, RunsABatchFromAListFileToFilesAndAManifest)
{
    const std::vector<std::string> urls = stand.sample_urls();
    ASSERT_GE(urls.size(), 2u);
    const QString list = list_file({urls[0], "", urls[1]});
    const QString prompts = list_file({"第一张的提示词", "  "}, "prompts.txt");
    const Finished done = run({"-c", "2", "-o", outdir, "-p", "默认的提示词", "--prompt-file", prompts, "-s", "0.35",
                               "--template", "商品图", list});

    EXPECT_EQ(done.exit_code, 0) << done.err;
    EXPECT_EQ(done.out, "");  // without --json only the log, on standard error
    EXPECT_NE(done.err.find("全部完成。"), std::string::npos) << done.err;
    EXPECT_NE(done.err.find("结果：成功 4 张，失败 0 张，跳过 0 张，用时 "), std::string::npos) << done.err;
    // Not a terminal: no status line drawn in place.
    EXPECT_EQ(done.err.find('\r'), std::string::npos);

    EXPECT_EQ(pictures_in(outdir).size(), 4);
    const std::vector<Row> rows = read_manifest(outdir);
    ASSERT_EQ(rows.size(), 4u);
    for (const Row& row : rows) {
        EXPECT_EQ(row.at("status"), "成功");
        EXPECT_TRUE(QFileInfo::exists(QDir(outdir).filePath(QString::fromStdString(row.at("file")))));
        EXPECT_EQ(row.at("prompt"), row.at("url") == urls[0] ? "第一张的提示词" : "默认的提示词");
        EXPECT_EQ(row.at("strength"), "0.35");
        EXPECT_EQ(row.at("count"), "2");
        EXPECT_FALSE(row.at("negative_prompt").empty());
    }
    EXPECT_EQ(stand.posts(), 4);
    for (const Json& body : stand.requests())
        EXPECT_EQ(body.dump().find(stand_in::DEMO_API_KEY), std::string::npos);
}

TEST_F(CliTest, TakesAFolderOfPicturesFromTheDisk)
{
    // The space and the Chinese characters check that such a path survives the command line, the
    // log and the manifest.
    const QString folder = QDir(work).filePath("照片 文件夹");
    ASSERT_TRUE(QDir().mkpath(folder));
    const std::vector<std::string> written = stand_in::write_samples(folder.toStdString());
    ASSERT_GE(written.size(), 2u);
    const Finished done = run({"-o", outdir, "--json", folder});

    EXPECT_EQ(done.exit_code, 0) << done.err;
    EXPECT_NE(done.err.find("] 本地 "), std::string::npos) << done.err;
    EXPECT_EQ(stand.posts(), static_cast<int>(written.size()));
    // A picture from the disk has no URL, so it travels inside the request as a data URI. A body
    // without an image gives an empty string and fails here instead of throwing. The message is
    // cut to 200 characters because the body holds a whole picture.
    for (const Json& body : stand.requests())
        EXPECT_EQ(body.value("image", "").rfind("data:image/", 0), 0u) << body.dump().substr(0, 200);
    const std::vector<Row> rows = read_manifest(outdir);
    ASSERT_EQ(rows.size(), written.size());
    for (const Row& row : rows) {
        EXPECT_EQ(row.at("status"), "成功");
        // For a local picture the url column holds its path on the disk.
        EXPECT_EQ(row.at("url").rfind(folder.toStdString(), 0), 0u) << row.at("url");
    }
    int heads = 0;
    std::istringstream events(done.out);
    // Standard output must be JSON on every line with --json; a stray log line would throw here
    // and fail the test.
    for (std::string line; std::getline(events, line);)
        heads += Json::parse(line).value("event", "") == "head" ? 1 : 0;
    EXPECT_EQ(heads, static_cast<int>(written.size()));
}

// Skipping knows a local picture by the file it is, not by the text that listed it: two shops'
// pics/product.jpg, each listed as "pics" from its own folder, are two pictures, and one picture
// listed as "pics", "./pics" and by its absolute path is one, paid once.
TEST_F(CliTest, SkippingKnowsLocalPicturesByTheFileNotByTheText)
{
    const std::vector<stand_in::SamplePicture> samples = stand_in::make_samples();
    ASSERT_GE(samples.size(), 2u);
    const QString shared_out = QDir(work).filePath("shared out");
    const QString shops[] = {QDir(work).filePath("shop a"), QDir(work).filePath("shop b")};
    QString pictures[2];
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(QDir().mkpath(shops[i] + "/pics"));
        pictures[i] = shops[i] + "/pics/product.jpg";
        test::write_file(pictures[i], samples[static_cast<std::size_t>(i)].bytes);
    }

    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(shops[i].toStdString());
        work = shops[i];
        const Finished done = run({"--skip-done", "-o", shared_out, "pics"});
        EXPECT_EQ(done.exit_code, 0) << done.err;
        EXPECT_EQ(done.err.find("已完成，跳过"), std::string::npos) << done.err;
        // The log shows the picture as it was listed.
        EXPECT_NE(done.err.find("  |  pics/product.jpg"), std::string::npos) << done.err;
        ASSERT_EQ(stand.posts(), i + 1);
        const QByteArray sent = QByteArray::fromStdString(samples[static_cast<std::size_t>(i)].bytes).toBase64();
        EXPECT_NE(stand.requests().back().value("image", "").find(sent.toStdString()), std::string::npos);
    }
    std::vector<Row> rows = read_manifest(shared_out);
    ASSERT_EQ(rows.size(), 2u);
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(rows[static_cast<std::size_t>(i)].at("url"), QFileInfo(pictures[i]).canonicalFilePath().toStdString());

    work = shops[0];
    for (const QString& listed : {QStringLiteral("./pics"), shops[0] + "/pics", shops[0] + "/pics/product.jpg"}) {
        SCOPED_TRACE(listed.toStdString());
        const Finished done = run({"--skip-done", "-o", shared_out, listed});
        EXPECT_EQ(done.exit_code, 0) << done.err;
        EXPECT_NE(done.err.find("已完成，跳过"), std::string::npos) << done.err;
        EXPECT_NE(done.err.find("结果：成功 0 张，失败 0 张，跳过 1 张，用时 "), std::string::npos) << done.err;
    }
    EXPECT_EQ(stand.posts(), 2);
}

// A picture whose name is no UTF-8 is not left out of its folder without a word: it fails on a
// line of its own and counts.
TEST_F(CliTest, APictureNamedInNoUtf8FailsInsteadOfVanishing)
{
#ifdef _WIN32
    GTEST_SKIP() << "Windows names are UTF-16; their undecodable form is covered where they are listed";
#else
    const QString folder = QDir(work).filePath("pics");
    ASSERT_TRUE(QDir().mkpath(folder));
    std::vector<std::string> written = stand_in::write_samples(folder.toStdString());
    ASSERT_GE(written.size(), 2u);
    const std::string broken = folder.toStdString() + "/caf\xE9.jpg";
    {
        std::ofstream file(broken, std::ios::binary);
        file << stand_in::make_samples()[0].bytes;
        ASSERT_TRUE(file.good());
    }
    const Finished done = run({"-o", outdir, "--json", folder});

    EXPECT_EQ(done.exit_code, 1) << done.err;
    const std::string reason = "文件名不是有效的 UTF-8：" + folder.toStdString() + "/caf\\xE9.jpg";
    EXPECT_NE(done.err.find("本地文件无法读取：" + reason), std::string::npos) << done.err;
    EXPECT_NE(done.err.find("第1/1张 失败：" + reason), std::string::npos) << done.err;
    EXPECT_NE(done.err.find("结果：成功 " + std::to_string(written.size()) + " 张，失败 1 张，跳过 0 张，用时 "),
              std::string::npos)
        << done.err;
    EXPECT_EQ(stand.posts(), static_cast<int>(written.size()));
    const std::vector<Row> rows = read_manifest(outdir);
    ASSERT_EQ(rows.size(), written.size() + 1);
    int failed = 0;
    for (const Row& row : rows)
        failed += row.at("status") == "失败" && row.at("error") == reason;
    EXPECT_EQ(failed, 1);
    // Every event is JSON, the escaped name included.
    for (const Json& event : json_lines(done.out))
        EXPECT_TRUE(event.is_object());
#endif
}

// A connection that closes after the whole edit request went out, with no answer, may follow an
// image the service made and billed: it is not tried again, whether the picture went by URL or
// streamed from the disk.
TEST_F(CliTest, AnEditRequestThatWentOutWholeIsNotSentAgainAfterTheConnectionCloses)
{
    stand_in::Options options = stand.options();
    options.share_drop = 1.0;
    stand.set_options(options);
    const QString folder = QDir(work).filePath("one");
    ASSERT_TRUE(QDir().mkpath(folder));
    const std::string local = stand_in::write_samples(folder.toStdString()).front();
    const QString inputs[] = {QString::fromStdString(stand.sample_urls()[0]), QString::fromStdString(local)};
    int posts = 0;
    for (const QString& input : inputs) {
        SCOPED_TRACE(input.toStdString());
        const Finished done = run({"--retries", "2", "-o", outdir, input});
        EXPECT_EQ(done.exit_code, 1) << done.err;
        EXPECT_EQ(done.err.find("↻"), std::string::npos) << done.err;
        EXPECT_EQ(stand.posts(), ++posts);
    }
}

TEST_F(CliTest, TakesTheWindowsFirstStartDefaults)
{
    // Just a URL and no options, so every setting comes from the program itself.
    const Finished done = run({QString::fromStdString(stand.sample_urls()[0])});
    EXPECT_EQ(done.exit_code, 0) << done.err;
    // ./output against the working folder, and the window's default prompt and strength.
    const QString output = QDir(work).filePath("output");
    EXPECT_EQ(pictures_in(output).size(), 1);
    const std::vector<Row> rows = read_manifest(output);
    ASSERT_EQ(rows.size(), 1u);
    // An empty record stands for a window that has no saved settings, so the expected texts follow
    // the defaults in the code instead of being repeated here.
    const SettingsValues defaults = initial_values(SettingsRecord::object());
    EXPECT_EQ(rows[0].at("prompt"), defaults.prompt_default.toStdString());
    EXPECT_EQ(rows[0].at("negative_prompt"), defaults.neg.toStdString());
    EXPECT_EQ(rows[0].at("strength"), "0.6");
    EXPECT_EQ(rows[0].at("watermark"), "false");
}

TEST_F(CliTest, SomeFailuresEndWithExitCodeOne)
{
    stand_in::Options options = stand.options();
    options.fail_marker = "MAKE-IT-FAIL";
    options.fail_marker_status = 400;
    stand.set_options(options);
    const std::vector<std::string> urls = stand.sample_urls();
    const QString prompts = list_file({"fine", "MAKE-IT-FAIL"}, "prompts.txt");
    const Finished done = run({"-o", outdir, "--prompt-file", prompts, QString::fromStdString(urls[0]),
                               QString::fromStdString(urls[1])});

    EXPECT_EQ(done.exit_code, 1) << done.err;
    const std::vector<Row> rows = read_manifest(outdir);
    ASSERT_EQ(rows.size(), 2u);
    int failed = 0;
    for (const Row& row : rows)
        failed += row.at("status") == "失败";
    EXPECT_EQ(failed, 1);
    EXPECT_NE(done.err.find("结果：成功 1 张，失败 1 张，跳过 0 张，用时 "), std::string::npos) << done.err;
}

// At the end the failed inputs are listed, each once, the first 20 and then how many more; --quiet
// leaves out everything but failures, the summary and that list.
TEST_F(CliTest, TheFailedInputsAreListedAtTheEndAndQuietShowsOnlyFailures)
{
    stand_in::Options options = stand.options();
    options.fail_marker = "MAKE-IT-FAIL";
    options.fail_marker_status = 400;
    stand.set_options(options);
    const std::string sample = stand.sample_urls()[0];
    QStringList inputs;
    std::vector<std::string> prompts;
    for (int i = 1; i <= 23; ++i) {
        inputs << QString::fromStdString(sample + "?i=" + std::to_string(i));
        prompts.push_back("MAKE-IT-FAIL");
    }
    const QString prompt_file = list_file(prompts, "prompts.txt");
    for (const bool quiet : {false, true}) {
        SCOPED_TRACE(quiet ? "quiet" : "not quiet");
        QStringList args = {"-j", "8", "-c", "2", "-o", outdir, "--prompt-file", prompt_file};
        if (quiet)
            args << "--quiet";
        const Finished done = run(args + inputs);
        EXPECT_EQ(done.exit_code, 1) << done.err;
        const QStringList err = QString::fromStdString(done.err).split('\n', Qt::SkipEmptyParts);
        const qsizetype list_at = err.indexOf(QStringLiteral("失败的输入（23 个）："));
        ASSERT_GE(list_at, 0) << done.err;
        // Then only the command that retries them.
        ASSERT_EQ(err.size(), list_at + 23) << done.err;
        EXPECT_TRUE(err.back().startsWith(QStringLiteral("重试失败的图片："))) << done.err;
        for (int i = 1; i <= 20; ++i)
            EXPECT_EQ(err[list_at + i], "  " + inputs[i - 1]);
        EXPECT_EQ(err[list_at + 21], QStringLiteral("  ……另有 3 个"));
        EXPECT_EQ(err.filter(QStringLiteral(" 失败：")).size(), 46);
        EXPECT_EQ(err.filter(QStringLiteral("结果：成功 0 张，失败 46 张")).size(), 1);
        EXPECT_EQ(err.filter(QStringLiteral(" HEAD ")).isEmpty(), quiet) << done.err;
        EXPECT_EQ(err.filter(QStringLiteral("开始任务：")).isEmpty(), quiet) << done.err;
    }
}

TEST_F(CliTest, NameByInputNamesTheResultsAfterTheirInput)
{
    const Finished done = run({"--name-by-input", "-c", "2", "-o", outdir, QString::fromStdString(stand.sample_urls()[0])});
    EXPECT_EQ(done.exit_code, 0) << done.err;
    QStringList names = pictures_in(outdir);
    names.sort();
    ASSERT_EQ(names.size(), 2) << done.err;
    const QString stem = QFileInfo(QUrl(QString::fromStdString(stand.sample_urls()[0])).path()).completeBaseName();
    EXPECT_TRUE(names[0].startsWith(stem + "_1.")) << names[0].toStdString();
    EXPECT_TRUE(names[1].startsWith(stem + "_2.")) << names[1].toStdString();
}

TEST_F(CliTest, JsonEventsMatchTheManifest)
{
    stand_in::Options options = stand.options();
    options.fail_marker = "MAKE-IT-FAIL";
    options.fail_marker_status = 400;
    // Four images and one retry make 5 POSTs, so a sixth is never reached and exactly one retry
    // event is expected. This also shows that the 400 answers are not retried.
    options.fail_every_n = 3;  // the third POST answers 503 once and is retried
    options.fail_status = 503;
    stand.set_options(options);
    const std::vector<std::string> urls = stand.sample_urls();
    const QString prompts = list_file({"fine", "MAKE-IT-FAIL"}, "prompts.txt");
    const QString list = list_file({urls[0], urls[1]});

    // First a run that saves a few, then one that skips them.
    Finished done = run({"--json", "-j", "2", "-c", "2", "--retries", "2", "-o", outdir, "--prompt-file", prompts, list});
    EXPECT_EQ(done.exit_code, 1) << done.err;
    std::vector<Json> events;
    // The events have to parse before front() and back() are used.
    ASSERT_NO_THROW(events = json_lines(done.out)) << done.out;
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.front().at("event"), "start");
    EXPECT_EQ(events.front().at("total"), 4);
    EXPECT_EQ(events.back().at("event"), "summary");
    EXPECT_EQ(events.back().at("succeeded"), 2);
    EXPECT_EQ(events.back().at("failed"), 2);
    EXPECT_EQ(events.back().at("stopped"), false);

    const std::vector<Row> rows = read_manifest(outdir);
    ASSERT_EQ(rows.size(), 4u);
    // Two calls run at a time, so events and rows can come in different orders. They are matched
    // by a key such as 2/1, the first image of the second URL.
    std::map<std::string, Row> by_image;
    for (const Row& row : rows)
        by_image[row.at("index") + "/" + row.at("variant")] = row;
    std::map<std::string, int> kinds;
    for (const Json& event : events) {
        const std::string kind = event.at("event");
        ++kinds[kind];
        if (kind == "head") {
            EXPECT_EQ(event.at("http_status"), 200);
            // The index in events counts from 1, the vector from 0.
            EXPECT_EQ(event.at("url"), urls[event.at("index").get<std::size_t>() - 1]);
        }
        if (kind == "retry") {
            // retry is the number of this attempt, retries the limit given with --retries.
            EXPECT_EQ(event.at("retry"), 1);
            EXPECT_EQ(event.at("retries"), 2);
            EXPECT_FALSE(event.at("error").get<std::string>().empty());
        }
        if (kind != "success" && kind != "failure")
            continue;
        const std::string id = std::to_string(event.at("index").get<int>()) + "/" +
                               std::to_string(event.at("variant").get<int>());
        ASSERT_TRUE(by_image.count(id)) << id;
        const Row& row = by_image[id];
        SCOPED_TRACE(id);
        // Text fields have to be the same in both places, character for character.
        for (const char* text : {"time", "url", "prompt", "negative_prompt", "mask_url", "status", "file", "error"})
            EXPECT_EQ(event.at(text).get<std::string>(), row.at(text)) << text;
        // The manifest holds text, so the numbers are turned into strings before they are
        // compared.
        for (const char* number : {"index", "variant", "count", "seed"})
            EXPECT_EQ(std::to_string(event.at(number).get<std::int64_t>()), row.at(number)) << number;
        // An exact comparison works because 0.6 in the JSON and 0.6 in the source are read as the
        // same double.
        EXPECT_EQ(event.at("strength").get<double>(), 0.6);
        EXPECT_EQ(event.at("watermark").get<bool>(), false);
        EXPECT_EQ(kind == "success", row.at("status") == "成功");
    }
    // A head event belongs to a URL and not to an image, so there are 2 for the 4 images.
    EXPECT_EQ(kinds["head"], 2);
    EXPECT_EQ(kinds["success"], 2);
    EXPECT_EQ(kinds["failure"], 2);
    EXPECT_EQ(kinds["retry"], 1);
    for (const Json& event : events)
        EXPECT_EQ(event.dump().find(stand_in::DEMO_API_KEY), std::string::npos);

    // Without the scattered 503 answers there are no retries, and the number of POSTs below is
    // exact.
    options.fail_every_n = 0;
    stand.set_options(options);
    const int posts_before = stand.posts();
    done = run({"--json", "--skip-done", "-c", "2", "-o", outdir, "--prompt-file", prompts, list});
    EXPECT_EQ(done.exit_code, 1) << done.err;  // the second URL's prompt still fails
    ASSERT_NO_THROW(events = json_lines(done.out)) << done.out;
    int skips = 0;
    for (const Json& event : events) {
        if (event.at("event") != "skip")
            continue;
        ++skips;
        // Only the first URL has saved images. Its 2 are skipped, while the 2 of the second URL
        // failed before and are sent again, which gives 2 skips and 2 new POSTs.
        EXPECT_EQ(event.at("index"), 1);
        // Unlike the file column of the manifest, this path is used as it stands.
        EXPECT_TRUE(QFileInfo::exists(QString::fromStdString(event.at("path").get<std::string>())));
    }
    EXPECT_EQ(skips, 2);
    EXPECT_EQ(stand.posts() - posts_before, 2);
    EXPECT_EQ(events.back().at("skipped"), 2);
}

// Skipped as a whole on Windows, where no Ctrl+C can be sent to another console process from here
// (a GTEST_SKIP() inside interrupt() would end that helper only, not the test).
class CtrlCTest : public CliTest {
protected:
    void SetUp() override
    {
#if defined(_WIN32)
        GTEST_SKIP() << "Ctrl+C cannot be sent to another console process here";
#endif
    }
};

TEST_F(CtrlCTest, OneCtrlCLetsTheImageInFlightFinish)
{
    stand.hold_posts();
    start({"-c", "3", "-o", outdir, QString::fromStdString(stand.sample_urls()[0])});
    ASSERT_TRUE(test::wait_until([&] { return stand.held_posts() == 1; }));
    interrupt();
    // The stop has to be seen before the call returns, or the next image would start anyway.
    const auto stop_seen = [&] {
        process.waitForReadyRead(20);
        return process.readAllStandardError();
    };
    QByteArray err;
    ASSERT_TRUE(test::wait_until([&] {
        err += stop_seen();
        return err.contains("已停止。");
    })) << err.toStdString();
    stand.release_posts();
    Finished done = finish();
    done.err = err.toStdString() + done.err;

    EXPECT_EQ(done.exit_code, 130) << done.err;
    EXPECT_EQ(stand.posts(), 1);
    const std::vector<Row> rows = read_manifest(outdir);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].at("status"), "成功");
    EXPECT_EQ(pictures_in(outdir).size(), 1);
    EXPECT_NE(done.err.find("结果：成功 1 张，失败 0 张，跳过 0 张，未开始 2 张，用时 "), std::string::npos) << done.err;
}

TEST_F(CtrlCTest, ASecondCtrlCAbortsTheCallInFlight)
{
    stand.hold_posts();
    start({"-c", "3", "-o", outdir, "--json", QString::fromStdString(stand.sample_urls()[0])});
    ASSERT_TRUE(test::wait_until([&] { return stand.held_posts() == 1; }));
    interrupt();
    QByteArray err;
    ASSERT_TRUE(test::wait_until([&] {
        process.waitForReadyRead(20);
        err += process.readAllStandardError();
        return err.contains("已停止。");
    })) << err.toStdString();
    interrupt();
    // The post stays held: only the abort can end the program.
    const Finished done = finish(15000);
    EXPECT_EQ(done.exit_code, 130) << err.toStdString() << done.err;
    EXPECT_EQ(stand.posts(), 1);
    const std::vector<Row> rows = read_manifest(outdir);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].at("status"), "失败");
    EXPECT_EQ(rows[0].at("error"), "已中断");
    std::vector<Json> events;
    ASSERT_NO_THROW(events = json_lines(done.out)) << done.out;
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().at("event"), "summary");
    EXPECT_EQ(events.back().at("aborted"), true);
    stand.release_posts();
}

// SIGTERM (timeout, cron, service managers) is one Ctrl+C, and a second signal of either kind the
// second; either way the exit code says SIGTERM.
TEST_F(CtrlCTest, SigtermStopsAsCtrlCDoesAndEndsWith143)
{
#if defined(_WIN32)
    GTEST_SKIP() << "no SIGTERM on Windows";
#else
    struct Case {
        const char* name;
        std::vector<int> sent;
        const char* status;
        const char* error;
    };
    const Case cases[] = {
        {"one SIGTERM: the image in flight finishes", {SIGTERM}, "成功", ""},
        {"SIGTERM, then SIGTERM: it is cut short", {SIGTERM, SIGTERM}, "失败", "已中断"},
        {"Ctrl+C, then SIGTERM", {SIGINT, SIGTERM}, "失败", "已中断"},
        {"SIGTERM, then Ctrl+C", {SIGTERM, SIGINT}, "失败", "已中断"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString out = QDir(work).filePath(QString::number(&c - cases));
        const int posts_before = stand.posts();
        stand.hold_posts();
        start({"-c", "3", "-o", out, QString::fromStdString(stand.sample_urls()[0])});
        ASSERT_TRUE(test::wait_until([&] { return stand.posts() == posts_before + 1 && stand.held_posts() == 1; }));
        err_seen.clear();
        for (const int signal_number : c.sent) {
            interrupt(signal_number);
            ASSERT_TRUE(wait_for_err("已停止。")) << err_seen.toStdString();
            err_seen.clear();
        }
        if (c.sent.size() == 1)
            stand.release_posts();
        const Finished done = finish(15000);
        // The aborted call's answer still waits at the gate; the next case must not count it.
        stand.release_posts();
        ASSERT_TRUE(test::wait_until([&] { return stand.held_posts() == 0; }));
        EXPECT_FALSE(done.crashed);
        EXPECT_EQ(done.exit_code, 143) << done.err;
        EXPECT_EQ(stand.posts() - posts_before, 1);
        const std::vector<Row> rows = read_manifest(out);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].at("status"), c.status);
        EXPECT_EQ(rows[0].at("error"), c.error);
    }
#endif
}

// `vellumia-cli --json | head -1`: the reader goes away mid-batch. The program is not killed; it
// stops as after one Ctrl+C, so every image it paid for is saved and has its row.
TEST_F(CliTest, AClosedOutputStopsTheBatchAsOneCtrlCDoes)
{
#if defined(_WIN32)
    GTEST_SKIP() << "no head(1) here";
#else
    // The reader takes the start and head events, then goes away; the first image's event meets
    // a closed pipe.
    QProcess reader;
    reader.setProgram("head");
    reader.setArguments({"-n", "2"});
    reader.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardOutputProcess(&reader);
    reader.start();
    ASSERT_TRUE(reader.waitForStarted(10000));
    stand.hold_posts();
    start({"--json", "-c", "6", "-o", outdir, QString::fromStdString(stand.sample_urls()[0])});
    ASSERT_TRUE(test::wait_until([&] { return stand.held_posts() == 1; }));
    // waitForFinished() is false for a reader that has already gone.
    ASSERT_TRUE(test::wait_until([&] { return reader.state() == QProcess::NotRunning || reader.waitForFinished(20); }));
    stand_in::Options options = stand.options();
    options.latency_ms = 300;  // the stop then comes before a further image could finish
    stand.set_options(options);
    stand.release_posts();
    const Finished done = finish();

    EXPECT_FALSE(done.crashed) << "ended by a signal";
    EXPECT_EQ(done.exit_code, 130) << done.err;
    EXPECT_NE(done.err.find("已停止。"), std::string::npos) << done.err;
    const int posts = stand.posts();
    EXPECT_GE(posts, 1);
    EXPECT_LE(posts, 2);
    const std::vector<Row> rows = read_manifest(outdir);
    EXPECT_EQ(static_cast<int>(rows.size()), posts);
    for (const Row& row : rows)
        EXPECT_EQ(row.at("status"), "成功");
    EXPECT_EQ(static_cast<int>(pictures_in(outdir).size()), posts);
    EXPECT_TRUE(QDir(outdir).entryList({"*.part"}, QDir::Files).isEmpty());
#endif
}

// A row that could not be written is the operator's to know: on the image's line, in its event, in
// the summary and in the exit code.
TEST_F(CliTest, AResultWithoutItsManifestRowIsToldAndEndsWithExitCodeOne)
{
    ASSERT_TRUE(QDir().mkpath(QDir(outdir).filePath(MANIFEST_FILE_NAME)));
    const Finished done = run({"--json", "-c", "2", "-o", outdir, QString::fromStdString(stand.sample_urls()[0])});

    EXPECT_EQ(done.exit_code, 1) << done.err;
    EXPECT_EQ(pictures_in(outdir).size(), 2);
    EXPECT_NE(done.err.find("，但清单行未写入：清单不是普通文件："), std::string::npos) << done.err;
    EXPECT_NE(done.err.find("结果：成功 2 张，失败 0 张，跳过 0 张，用时 "), std::string::npos) << done.err;
    EXPECT_NE(done.err.find("清单行未写入 2 张。"), std::string::npos) << done.err;
    std::vector<Json> events;
    ASSERT_NO_THROW(events = json_lines(done.out)) << done.out;
    int told = 0;
    for (const Json& event : events)
        if (event.at("event") == "success")
            told += event.value("row_error", "").find("清单不是普通文件：") != std::string::npos ? 1 : 0;
    EXPECT_EQ(told, 2);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().at("rows_missing"), 2);
}

// Before any call: skipping with a manifest it cannot read, or rows for a table that is not ours.
// A FIFO or a device in the manifest's place is never waited on or written into.
TEST_F(CliTest, AManifestThatCannotBeUsedRefusesOrFailsItsRowsWithoutBlocking)
{
    const QString url = QString::fromStdString(stand.sample_urls()[0]);
    const std::string foreign = "sku,price\r\nA1,3.50\r\n";
    struct Case {
        const char* name;
        std::function<bool(const QString& manifest)> make;
        bool skip_done;
        int exit_code;
        const char* says;
    };
    const std::vector<Case> cases = {
        {"skipping, a folder", [](const QString& m) { return QDir().mkpath(m); }, true, 2, "清单不是普通文件："},
        {"skipping, a FIFO", [](const QString& m) { return test::make_fifo(m); }, true, 2, "清单不是普通文件："},
        {"skipping, another table",
         [&](const QString& m) { test::write_file(m, foreign); return true; }, true, 2, "清单表头不符："},
        {"appending, another table",
         [&](const QString& m) { test::write_file(m, foreign); return true; }, false, 2, "清单表头不符："},
        {"appending, a FIFO", [](const QString& m) { return test::make_fifo(m); }, false, 1,
         "，但清单行未写入：清单不是普通文件："},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString out = QDir(work).filePath(QString::number(&c - cases.data()));
        ASSERT_TRUE(QDir().mkpath(out));
        const QString manifest = QDir(out).filePath(MANIFEST_FILE_NAME);
        if (!c.make(manifest)) {
            std::cout << "skipped: " << c.name << "\n";
            continue;
        }
        const int posts_before = stand.posts();
        QStringList args = {"-o", out, url};
        if (c.skip_done)
            args.prepend("--skip-done");
        const Finished done = run(args);
        EXPECT_EQ(done.exit_code, c.exit_code) << done.err;
        EXPECT_NE(done.err.find(c.says), std::string::npos) << done.err;
        EXPECT_EQ(stand.posts() - posts_before, c.exit_code == 2 ? 0 : 1);
        if (QFileInfo(manifest).isFile()) {
            EXPECT_EQ(test::read_file(manifest), foreign) << "the operator's table is left as it was";
        }
    }
}

// Part files of our naming that no running batch holds are what killed programs left: gone when the
// next batch starts there. One that a batch is writing (locked) stays, and so do the operator's.
TEST_F(CliTest, StalePartFilesAreRemovedWhenABatchStarts)
{
    ASSERT_TRUE(QDir().mkpath(outdir));
    const QStringList stale = {"seededit_1767225600_k3x9q2.a1b2c3.part", "商品_1.zz99zz.part"};
    const QStringList kept = {"held_1.q1w2e3.part", "notes.part", "movie.ABCDEF.part", "x.abc12.part"};
    for (const QString& name : stale + kept)
        test::write_file(QDir(outdir).filePath(name), "half an image");
    const PartFileLock held(QDir(outdir).filePath(kept[0]).toStdString());
    if (!held.held())
        GTEST_SKIP() << "no file locks here";

    const Finished done = run({"-o", outdir, QString::fromStdString(stand.sample_urls()[0])});
    EXPECT_EQ(done.exit_code, 0) << done.err;
    EXPECT_NE(done.err.find("已清理中断留下的临时文件 2 个（.part）。"), std::string::npos) << done.err;
    for (const QString& name : stale)
        EXPECT_FALSE(QFileInfo::exists(QDir(outdir).filePath(name))) << name.toStdString();
    for (const QString& name : kept)
        EXPECT_TRUE(QFileInfo::exists(QDir(outdir).filePath(name))) << name.toStdString();
    EXPECT_EQ(pictures_in(outdir).size(), 1);
}

// A picture's name may hold a terminal's escape sequence, a line break or the log's own separator:
// the log shows them escaped, and --json stays valid and names the file exactly.
TEST_F(CliTest, ControlCharactersInNamesAreEscapedInTheLogAndExactInJson)
{
#if defined(_WIN32)
    GTEST_SKIP() << "such names cannot be made on Windows";
#else
    const QString folder = QDir(work).filePath("pics");
    ASSERT_TRUE(QDir().mkpath(folder));
    const std::vector<std::string> written = stand_in::write_samples(folder.toStdString());
    ASSERT_FALSE(written.empty());
    const QString odd = QDir(folder).filePath(QString::fromUtf8("a\x1b[31mred  |  two\nlines.png"));
    ASSERT_TRUE(QFile::rename(QString::fromStdString(written[0]), odd));
    const Finished done = run({"--json", "-o", outdir, odd});

    EXPECT_EQ(done.exit_code, 0) << done.err;
    EXPECT_EQ(done.err.find('\x1b'), std::string::npos) << "an escape sequence reached the terminal";
    EXPECT_NE(done.err.find("a\\x1B[31mred  |  two\\nlines.png"), std::string::npos) << done.err;
    std::vector<Json> events;
    ASSERT_NO_THROW(events = json_lines(done.out)) << done.out;
    int heads = 0;
    for (const Json& event : events) {
        if (event.at("event") == "head") {
            ++heads;
            EXPECT_EQ(event.at("url"), odd.toStdString());
        }
        if (event.at("event") == "success") {
            EXPECT_EQ(event.at("url"), odd.toStdString());
        }
    }
    EXPECT_EQ(heads, 1);
#endif
}

// The events of local pictures whose names hold the log's separator, a line break and an escape
// sequence come from the batch's reports, not from its lines: each field names the file exactly and
// the header facts stand apart from the name, for a picture that goes out and for content that is
// no picture at all.
TEST_F(CliTest, JsonEventsOfOddlyNamedLocalPicturesAreExact)
{
#if defined(_WIN32)
    GTEST_SKIP() << "such names cannot be made on Windows";
#else
    const QString folder = QDir(work).filePath("odd");
    ASSERT_TRUE(QDir().mkpath(folder));
    const std::vector<std::string> written = stand_in::write_samples(folder.toStdString());
    ASSERT_GE(written.size(), 2u);
    const QString picture = QDir(folder).filePath(QString::fromUtf8("HEAD 200  |  x\n[2] HEAD 404  |  \x1b[2Jy.png"));
    ASSERT_TRUE(QFile::rename(QString::fromStdString(written[0]), picture));
    // A picture cut short after its signature: known as a picture, its header unreadable.
    const std::string cut_name = "本地 PNG 1×1 1 KB  |  z\n\x1b]0;t\x07.jpg";
    const QString cut = QDir(folder).filePath(QString::fromStdString(cut_name));
    {
        std::ifstream in(written[1], std::ios::binary);
        std::string head(12, '\0');
        in.read(head.data(), static_cast<std::streamsize>(head.size()));
        std::ofstream out(cut.toStdString(), std::ios::binary);
        out.write(head.data(), in.gcount());
    }
    const auto header = std::get<PictureHeader>(read_picture_header(picture.toStdString()));
    const std::string facts = picture_format_name(header.format) + " " + std::to_string(header.width) + "×" +
                              std::to_string(header.height) + " " + format_file_size(header.size);

    const Finished done = run({"--json", "-o", outdir, picture, cut});
    EXPECT_EQ(done.exit_code, 1) << done.err;  // the cut picture is refused
    EXPECT_EQ(done.err.find('\x1b'), std::string::npos) << "an escape sequence reached the terminal";
    std::vector<Json> events;
    ASSERT_NO_THROW(events = json_lines(done.out)) << done.out;
    std::vector<Json> heads;
    std::map<std::string, Json> images;
    for (const Json& event : events) {
        if (event.at("event") == "head")
            heads.push_back(event);
        if (event.at("event") == "success" || event.at("event") == "failure")
            images[event.at("event")] = event;
    }
    ASSERT_EQ(heads.size(), 2u) << done.out;
    EXPECT_EQ(heads[0].at("index"), 1);
    EXPECT_EQ(heads[0].at("url"), picture.toStdString());
    EXPECT_EQ(heads[0].at("local"), facts);
    EXPECT_FALSE(heads[0].contains("http_status"));
    EXPECT_FALSE(heads[0].contains("error"));
    EXPECT_EQ(heads[1].at("index"), 2);
    EXPECT_NE(heads[1].at("error").get<std::string>().find(cut_name), std::string::npos) << heads[1].dump();
    EXPECT_FALSE(heads[1].contains("local"));
    EXPECT_FALSE(heads[1].contains("http_status"));
    ASSERT_EQ(images.size(), 2u) << done.out;
    EXPECT_EQ(images["success"].at("url"), picture.toStdString());
    EXPECT_EQ(images["success"].at("index"), 1);
    EXPECT_EQ(images["failure"].at("url"), cut.toStdString());
    EXPECT_EQ(images["failure"].at("index"), 2);
#endif
}

// A gateway that echoes a part of the key: no run of 12 of its characters shows in the log, the
// events or the manifest.
TEST_F(CliTest, NoLongRunOfTheKeyShowsAnywhere)
{
    test::LocalServer gateway;
    gateway.post(stand_in::GENERATIONS_PATH, [](const httplib::Request& req, httplib::Response& res) {
        const std::string key = req.get_header_value("Authorization").substr(std::string("Bearer ").size());
        res.status = 401;
        res.set_header("X-Request-Id", key.substr(key.size() - 15));
        res.set_content(R"({"error": {"code": "AuthenticationError", "message": "invalid key )" + key.substr(0, 20) +
                            "\"}}",
                        "application/json");
    });
    gateway.start();
    env.insert("ARK_BASE_URL", QString::fromStdString(gateway.url("")));
    const Finished done = run({"--json", "-o", outdir, QString::fromStdString(stand.sample_urls()[0])});

    EXPECT_EQ(done.exit_code, 1) << done.err;
    EXPECT_NE(done.err.find("invalid key ***"), std::string::npos) << done.err;
    const std::string manifest = test::read_file(QDir(outdir).filePath(MANIFEST_FILE_NAME));
    ASSERT_NO_THROW(json_lines(done.out)) << done.out;
    const std::string key = stand_in::DEMO_API_KEY;
    for (std::size_t at = 0; at + 12 <= key.size(); ++at) {
        const std::string run_of_key = key.substr(at, 12);
        EXPECT_EQ(done.err.find(run_of_key), std::string::npos) << run_of_key;
        EXPECT_EQ(done.out.find(run_of_key), std::string::npos) << run_of_key;
        EXPECT_EQ(manifest.find(run_of_key), std::string::npos) << run_of_key;
    }
}

TEST_F(CliTest, WithoutAKeyItRefusesWithExitCodeTwo)
{
    // The constructor puts a key in for all tests; this one has to take it out again.
    env.remove("ARK_API_KEY");
    // No session bus, so no credential store either.
    env.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + QDir(work).filePath("no-bus"));
    const Finished done = run({"-o", outdir, QString::fromStdString(stand.sample_urls()[0])});
    EXPECT_EQ(done.exit_code, 2);
    EXPECT_NE(done.err.find("未找到 API Key：请设置环境变量 ARK_API_KEY，或在窗口中保存 Key。"), std::string::npos)
        << done.err;
    EXPECT_EQ(stand.posts(), 0);
    // The refusal comes before the output folder is created.
    EXPECT_FALSE(QFileInfo::exists(outdir));
}

// The key is looked at before the inputs are read, and told in the command line's own words.
TEST_F(CliTest, AShortKeyRefusesWithExitCodeTwoBeforeTheInputs)
{
    env.insert("ARK_API_KEY", QString(29, u'k'));
    const Finished done = run({"-o", outdir, QDir(work).filePath("no-such-list.txt")});
    EXPECT_EQ(done.exit_code, 2);
    EXPECT_NE(done.err.find("API Key 太短（少于 30 个字符），请检查 ARK_API_KEY 或窗口中保存的 Key。"), std::string::npos)
        << done.err;
    EXPECT_EQ(done.err.find("找不到文件或文件夹"), std::string::npos) << done.err;
    EXPECT_EQ(stand.posts(), 0);
    EXPECT_FALSE(QFileInfo::exists(outdir));
}

TEST_F(CliTest, TakesTheKeyTheWindowSavedWhenTheEnvironmentHasNone)
{
    if (!system_key_store_reachable())
        GTEST_SKIP() << "no Secret Service on a session bus; run the tests under scripts/with-keyring";
    SystemKeyStore store;
    // An entry of this test's own: the program's entry ("Quillmere") is never read or written.
    const QString service = QStringLiteral("Vellumia-cli-test-") + QString::number(QRandomGenerator::global()->generate());
    // Set up before the entry is written, so it is removed even if a later step throws. It holds a
    // reference to store, which is declared earlier and therefore outlives it. The exception is
    // caught because one leaving a destructor would end the whole test program.
    struct Cleanup {
        SystemKeyStore& store;
        QString service;
        ~Cleanup()
        {
            try {
                store.remove(service, APP_KEY_NAME);
            } catch (const std::exception&) {
                // A store that fails here has nothing of ours left to remove.
            }
        }
    } cleanup{store, service};
    store.write(service, APP_KEY_NAME, QString::fromLatin1(stand_in::DEMO_API_KEY));
    // Replaces the unused name from the constructor, so the program looks up the entry just
    // written.
    env.insert("VELLUMIA_KEY_SERVICE", service);

    env.remove("ARK_API_KEY");
    Finished done = run({"-o", outdir, QString::fromStdString(stand.sample_urls()[0])});
    EXPECT_EQ(done.exit_code, 0) << done.err;
    EXPECT_EQ(stand.posts(), 1);

    // The environment comes first: a wrong key there is used, and the service refuses it.
    env.insert("ARK_API_KEY", "env-key-0123456789-abcdefghij-klmnop");
    done = run({"-o", outdir, QString::fromStdString(stand.sample_urls()[0])});
    // Exit code 1 and not 2: a key was present, so the run started and its image failed at the
    // service.
    EXPECT_EQ(done.exit_code, 1) << done.err;
    // The second run adds its row to the manifest of the first, 1 + 1 = 2.
    EXPECT_EQ(read_manifest(outdir).size(), 2u);
}

TEST_F(CliTest, BadUsageEndsWithExitCodeTwoBeforeAnyCall)
{
    const QString url = QString::fromStdString(stand.sample_urls()[0]);
    const QString pipe_like = QDir(work).filePath("fifo");
    const bool have_fifo = test::make_fifo(pipe_like);
    struct Case {
        const char* name;
        QStringList args;
        const char* says;
    };
    std::vector<Case> cases = {
        {"no input", {"-o", outdir}, "请提供至少一个图片 URL（或选择 URL TXT）。"},
        {"no URL among the inputs", {"-o", outdir, "not-a-url"}, "请提供至少一个图片 URL"},
        {"a local picture that is not there", {"-o", outdir, "not-a-url", "./gone.jpg"},
         "找不到文件或文件夹：./gone.jpg"},
        {"unknown option", {"--bogus", url}, "未知的选项 / unknown option：--bogus"},
        {"unknown short option", {"-x", url}, "未知的选项 / unknown option：-x"},
        {"strength above one", {"-s", "7", url}, "strength must be 0 to 1"},
        {"strength below zero", {"-s", "-0.5", url}, "strength must be 0 to 1"},
        {"count zero", {"-c", "0", url}, "count must be 1 to 2147483647"},
        {"count not whole", {"-c", "2.5", url}, "count must be 1 to 2147483647"},
        {"count past the limit", {"-c", "99999999999", url}, "count must be 1 to 2147483647"},
        {"count not a number", {"-c", "many", url}, "每条生成数量必须是整数。"},
        {"strength not a number", {"-s", "strong", url}, "strength"},
        {"concurrency too high", {"-j", "17", url}, "concurrency"},
        {"concurrency zero", {"-j", "0", url}, "concurrency"},
        {"retries too many", {"--retries", "6", url}, "retries"},
        {"timeout zero", {"--timeout", "0", url}, "timeout"},
        {"unknown template", {"--template", "nope", url}, "unknown template"},
        {"template and negative", {"--template", "商品图", "-n", "x", url}, "--template"},
        {"prompt file missing", {"--prompt-file", QDir(work).filePath("none.txt"), url}, "prompt file"},
        {"option without its value", {url, "-o"}, "选项缺少取值 / missing value after：-o"},
    };
    if (have_fifo)
        cases.push_back({"list that is a pipe", {"-o", outdir, pipe_like}, "无法读取文件"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Finished done = run(c.args);
        EXPECT_EQ(done.exit_code, 2) << done.err;
        EXPECT_NE(done.err.find(c.says), std::string::npos) << done.err;
        EXPECT_EQ(done.out, "");
    }
    EXPECT_EQ(stand.posts(), 0);
    EXPECT_FALSE(QFileInfo::exists(outdir));
    EXPECT_FALSE(QFileInfo::exists(QDir(work).filePath("output")));
}

TEST_F(CliTest, HelpAndVersionAnswerOnStandardOutput)
{
    Finished done = run({"--help"});
    EXPECT_EQ(done.exit_code, 0);
    for (const char* text : {"--skip-done", "默认提示词 / default prompt", "ARK_API_KEY", "显示本帮助 / show this help",
                             "蒙版", "负面提示", "重绘强度", "--name-by-input", "--quiet", "--retry-failed", "Usage: vellumia-cli [options]"})
        EXPECT_NE(done.out.find(text), std::string::npos) << text << "\n" << done.out;
    // The program's name, not the path it was started from.
    EXPECT_EQ(done.out.find(VELLUMIA_CLI_EXE), std::string::npos) << done.out;
    done = run({"--version"});
    EXPECT_EQ(done.exit_code, 0);
    EXPECT_EQ(done.out, std::string("vellumia-cli ") + APP_VERSION + "\n");
}

// The text after "重试失败的图片：" on standard error; empty when there is none.
std::string retry_line(const std::string& err)
{
    const std::string label = "重试失败的图片：";
    const std::size_t at = err.rfind(label);
    if (at == std::string::npos)
        return {};
    const std::size_t end = err.find('\n', at);
    return err.substr(at + label.size(), end - at - label.size());
}

// A run with failures ends with the command that retries just them; pasted into the shell, it
// sends only the failed image again, with every awkward argument as it was.
TEST_F(CliTest, ARunWithFailuresEndsWithTheCommandThatRetriesThem)
{
    stand_in::Options options = fail_marked_prompts();
    const std::vector<std::string> urls = stand.sample_urls();
    const QString prompts = list_file({"fine", "MAKE-IT-FAIL"}, "prompts.txt");
    // Words that both sh and cmd.exe would split, run or expand unquoted (the shells' own tests cover the rest).
    const QString spaced_out = QDir(work).filePath("out dir's (1)");
    const QString negative = QStringLiteral("它's 模糊, 低清 & | ; * > x");
    const QStringList args = {"--json", "-o", spaced_out, "-n", negative, "--prompt-file", prompts,
                              QString::fromStdString(urls[0]), QString::fromStdString(urls[1])};
    Finished done = run(args);
    ASSERT_EQ(done.exit_code, 1) << done.err;
    const std::string command = retry_line(done.err);
    ASSERT_FALSE(command.empty()) << done.err;
    EXPECT_EQ(command.find(stand_in::DEMO_API_KEY), std::string::npos);
    EXPECT_NE(command.find("--skip-done"), std::string::npos) << command;
    std::vector<Json> events;
    ASSERT_NO_THROW(events = json_lines(done.out)) << done.out;
    EXPECT_EQ(events.back().at("event"), "summary");
    EXPECT_EQ(events.back().at("retry_command"), command);

#if defined(_WIN32)
    GTEST_SKIP() << "the command is for cmd.exe or PowerShell; here only sh can run it";
#else
    options.fail_marker.clear();
    stand.set_options(options);
    const int posts_before = stand.posts();
    QProcess shell;
    shell.setWorkingDirectory(work);
    shell.setProcessEnvironment(env);
    shell.start("/bin/sh", {"-c", QString::fromStdString(command)});
    ASSERT_TRUE(shell.waitForFinished(30000));
    const std::string err = shell.readAllStandardError().toStdString();
    EXPECT_EQ(shell.exitCode(), 0) << err;
    EXPECT_EQ(stand.posts() - posts_before, 1) << err;
    EXPECT_EQ(stand.requests().back().value("negative_prompt", ""), negative.toStdString());
    EXPECT_EQ(retry_line(err), "") << err;
    const std::vector<Row> rows = read_manifest(spaced_out);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows.back().at("status"), "成功");
    EXPECT_EQ(rows.back().at("url"), urls[1]);
#endif
}

// Without failures there is nothing to retry, and a command that cannot be written safely gives way
// to the folder's retry.
TEST_F(CliTest, TheRetryCommandIsToldOnlyForFailuresAndOnlyWhereItCanBeWritten)
{
    fail_marked_prompts();
    const QString url = QString::fromStdString(stand.sample_urls()[0]);
    const struct {
        const char* name;
        QStringList args;
        bool fails;
        bool plain;  // the run's own arguments, else the folder's --retry-failed
    } cases[] = {
        {"all saved", {"--json", "-o", outdir, url}, false, true},
        {"a failure", {"--json", "-o", outdir, "-p", "MAKE-IT-FAIL", url}, true, true},
        {"a prompt with a line break", {"--json", "-o", outdir, "-p", "MAKE-IT-FAIL\nsecond", url}, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Finished done = run(c.args);
        EXPECT_EQ(done.exit_code, c.fails ? 1 : 0) << done.err;
        std::vector<Json> events;
        ASSERT_NO_THROW(events = json_lines(done.out)) << done.out;
        const Json& summary = events.back();
        const std::string command = retry_line(done.err);
        if (!c.fails) {
            EXPECT_EQ(command, "");
            EXPECT_TRUE(summary.at("retry_command").is_null()) << summary.dump();
            continue;
        }
        ASSERT_NE(command, "") << done.err;
        EXPECT_EQ(summary.at("retry_command"), command);
        EXPECT_EQ(command.find('\n'), std::string::npos);
        EXPECT_EQ(command.find("--retry-failed") == std::string::npos, c.plain) << command;
        EXPECT_EQ(command.find(c.plain ? "--skip-done" : outdir.toStdString()) == std::string::npos, false) << command;
    }
}

// --retry-failed runs the manifest's failed images again, each with its row's own request, in
// batches of rows that agree; what was saved since is left alone, and a second retry finds nothing.
TEST_F(CliTest, RetryFailedRunsTheManifestsFailuresWithTheirOwnRequests)
{
    stand_in::Options options = fail_marked_prompts();
    const std::vector<std::string> urls = stand.sample_urls();
    const QString prompts = list_file({"fine", "MAKE-IT-FAIL one"}, "prompts.txt");
    // Two batches of other settings into one folder: the second URL's two images fail, and so
    // does the third URL's one.
    ASSERT_EQ(run({"-o", outdir, "-c", "2", "-s", "0.3", "--prompt-file", prompts, QString::fromStdString(urls[0]),
                   QString::fromStdString(urls[1])})
                  .exit_code,
              1);
    const std::string third = urls[0] + "?third=1";
    ASSERT_EQ(run({"-o", outdir, "-s", "0.8", "-n", "低清", "--watermark", "-p", "MAKE-IT-FAIL two",
                   QString::fromStdString(third)})
                  .exit_code,
              1);
    const std::vector<Row> before = read_manifest(outdir);
    ASSERT_EQ(before.size(), 5u);

    {
        SCOPED_TRACE("still failing: the retry says how to retry it again");
        const QStringList args = {"--retry-failed", outdir, "-j", "2"};
        const int posts_before = stand.posts();
        const Finished done = run(args);
        EXPECT_EQ(done.exit_code, 1) << done.err;
        EXPECT_EQ(stand.posts() - posts_before, 3);
        const std::string command = retry_line(done.err);
        EXPECT_NE(command.find("--retry-failed"), std::string::npos) << done.err;
        EXPECT_EQ(command.find("--skip-done"), std::string::npos) << command;
    }

    options.fail_marker.clear();
    stand.set_options(options);
    const int posts_before = stand.posts();
    const Finished done = run({"--json", "--retry-failed", QDir(outdir).filePath(MANIFEST_FILE_NAME)});
    EXPECT_EQ(done.exit_code, 0) << done.err;
    ASSERT_EQ(stand.posts() - posts_before, 3) << done.err;
    std::vector<Json> events;
    ASSERT_NO_THROW(events = json_lines(done.out)) << done.out;
    // One batch per setting: the second URL with its count of 2, then the third with 1; both skipping.
    std::vector<std::string> started;
    for (const Json& event : events) {
        if (event.at("event") == "start")
            started.push_back(event.at("urls").dump() + "x" + event.at("count").dump() + " " + event.at("skip_done").dump() +
                              " " + event.at("outdir").get<std::string>());
    }
    const std::string folder = " " + outdir.toStdString();
    EXPECT_EQ(started, (std::vector<std::string>{"1x2 true" + folder, "1x1 true" + folder}));
    std::map<std::string, Json> sent;  // by image and prompt
    const std::vector<Json> requests = stand.requests();
    for (std::size_t i = requests.size() - 3; i < requests.size(); ++i)
        sent[requests[i].at("prompt").get<std::string>() + "|" + std::to_string(requests[i].at("strength").get<double>())] =
            requests[i];
    ASSERT_EQ(sent.size(), 2u);  // the second URL's two variants share their prompt and strength
    const Json& two = sent.at("MAKE-IT-FAIL two|" + std::to_string(0.8));
    EXPECT_EQ(two.value("negative_prompt", ""), "低清");
    EXPECT_EQ(two.at("watermark"), true);
    const Json& one = sent.at("MAKE-IT-FAIL one|" + std::to_string(0.3));
    EXPECT_EQ(one.at("watermark"), false);
    EXPECT_EQ(one.value("negative_prompt", ""), before[2].at("negative_prompt")) << one.dump();

    const std::vector<Row> rows = read_manifest(outdir);
    ASSERT_EQ(rows.size(), 11u);
    int saved = 0;
    for (std::size_t i = 8; i < rows.size(); ++i)
        saved += rows[i].at("status") == "成功";
    EXPECT_EQ(saved, 3);

    const Finished again = run({"--retry-failed", outdir});
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_NE(again.err.find("清单中没有需要重试的失败图片："), std::string::npos) << again.err;
    EXPECT_EQ(stand.posts() - posts_before, 3);
}

// Rows of the manifest that cannot be read are told; a retry that may have missed a failure among
// them does not exit as if all were saved.
TEST_F(CliTest, RetryFailedTellsOfRowsItCouldNotRead)
{
    stand_in::Options options = fail_marked_prompts();
    const std::vector<std::string> urls = stand.sample_urls();
    const QString prompts = list_file({"fine", "MAKE-IT-FAIL"}, "prompts.txt");
    ASSERT_EQ(run({"-o", outdir, "--prompt-file", prompts, QString::fromStdString(urls[0]), QString::fromStdString(urls[1])})
                  .exit_code,
              1);
    // The header, the saved row, the failed row, each with its CR LF.
    const std::string bytes = test::read_file(QDir(outdir).filePath(MANIFEST_FILE_NAME));
    std::vector<std::string> lines;
    for (std::size_t at = 0, end; (end = bytes.find("\r\n", at)) != std::string::npos; at = end + 2)
        lines.push_back(bytes.substr(at, end + 2 - at));
    ASSERT_EQ(lines.size(), 3u) << bytes;
    // Saved row second, failed row third, whichever finished first.
    if (lines[1].find(",失败,") != std::string::npos)
        std::swap(lines[1], lines[2]);
    ASSERT_NE(lines[2].find(",失败,"), std::string::npos) << bytes;
    ASSERT_EQ(lines[1].find(",失败,"), std::string::npos) << bytes;
    const std::string failed_cut = lines[2].substr(0, lines[2].size() - 2);
    options.fail_marker.clear();
    stand.set_options(options);

    const struct {
        const char* name;
        std::string manifest;
        int exit_code;
        int posts;
        int left_out;  // 0: no line tells of any
        bool nothing;  // says there is nothing to retry
    } cases[] = {
        {"every row read, the failure retried", lines[0] + lines[1] + lines[2], 0, 1, 0, false},
        {"every row read, nothing failed", lines[0] + lines[1], 0, 0, 0, true},
        {"the failed row cut short", lines[0] + lines[1] + failed_cut, 1, 0, 1, true},
        {"a garbled row and a cut one beside a failure", lines[0] + "x,y\r\n" + lines[2] + failed_cut, 1, 1, 2, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString folder = QDir(work).filePath(QStringLiteral("case%1").arg(++n));
        ASSERT_TRUE(QDir().mkpath(folder));
        const QString manifest = QDir(folder).filePath(MANIFEST_FILE_NAME);
        test::write_file(manifest, c.manifest);
        const int posts_before = stand.posts();
        const Finished done = run({"--retry-failed", folder});
        EXPECT_EQ(done.exit_code, c.exit_code) << done.err;
        EXPECT_EQ(stand.posts() - posts_before, c.posts) << done.err;
        const std::string told = "清单中有 " + std::to_string(c.left_out) + " 行无法读取，已略过：" + manifest.toStdString();
        EXPECT_EQ(done.err.find(c.left_out ? told : std::string("无法读取")) != std::string::npos, c.left_out > 0)
            << done.err;
        EXPECT_EQ(done.err.find("清单中没有需要重试的失败图片：") != std::string::npos, c.nothing) << done.err;
    }
}

TEST_F(CliTest, RetryFailedRefusesWhatItCannotUse)
{
    ASSERT_TRUE(QDir().mkpath(outdir));
    const QString foreign = QDir(work).filePath("foreign");
    ASSERT_TRUE(QDir().mkpath(foreign));
    test::write_file(QDir(foreign).filePath(MANIFEST_FILE_NAME), "name,price\r\nmug,3\r\n");
    const QString other_name = QDir(work).filePath("copy.csv");
    test::write_file(other_name, "");
    const QString url = QString::fromStdString(stand.sample_urls()[0]);
    const struct {
        const char* name;
        QStringList args;
        const char* says;
    } cases[] = {
        {"an input besides", {"--retry-failed", outdir, url}, "不能再给出输入"},
        {"an output folder besides", {"--retry-failed", outdir, "-o", outdir}, "不能与 -o/--out 同用"},
        {"a count besides", {"--retry-failed", outdir, "-c", "2"}, "不能与 -c/--count 同用"},
        {"a prompt besides", {"--retry-failed", outdir, "-p", "x"}, "不能与 -p/--prompt 同用"},
        {"a strength besides", {"--retry-failed", outdir, "-s", "0.5"}, "不能与 -s/--strength 同用"},
        {"a file of another name", {"--retry-failed", other_name}, "--retry-failed 需要输出目录"},
        {"no manifest", {"--retry-failed", outdir}, "找不到清单："},
        {"a table of someone else's", {"--retry-failed", foreign}, "清单表头不符："},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Finished done = run(c.args);
        EXPECT_EQ(done.exit_code, 2) << done.err;
        EXPECT_NE(done.err.find(c.says), std::string::npos) << done.err;
        EXPECT_EQ(done.out, "");
    }
    EXPECT_EQ(stand.posts(), 0);
}

}  // namespace
}  // namespace vellumia
