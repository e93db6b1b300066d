// Local pictures in the worker: the line that stands in for the HEAD probe, every pre-flight
// check at its edges, the data URL that goes out, and results named after their input.
#include "core/manifest.h"
#include "core/picture_check.h"
#include "batch/worker.h"
#include "support/fake_ark.h"
#include "support/local_server.h"
#include "picture_bytes.h"
#include "support/test_support.h"
#include "worker_harness.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vellumia::test {
namespace {

std::string jpeg(std::size_t width, std::size_t height)
{
    const auto segment = [](unsigned char marker, const std::string& payload) {
        return std::string("\xFF") + static_cast<char>(marker) + be16(payload.size() + 2) + payload;
    };
    return std::string("\xFF\xD8") + segment(0xE0, std::string("JFIF\0\x01\x01\0\0\x01\0\x01\0\0", 14)) +
           segment(0xC0, std::string("\x08") + be16(height) + be16(width) + std::string("\x01\x01\x11\x00", 4)) +
           segment(0xDA, std::string("\x01\x01\x00\x00\x3F\x00", 6)) + "\x12\x34\xFF\xD9";
}

std::string manifest_of(const QString& outdir)
{
    const QString path = outdir + "/" + MANIFEST_FILE_NAME;
    return QFileInfo::exists(path) ? read_file(path) : std::string();
}

class LocalWorkerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        qputenv("ARK_BASE_URL", QByteArray::fromStdString(ark.base()));
        outdir = make_temp_dir("local-worker");
        inputs = make_temp_dir("local-inputs");
    }
    void TearDown() override { qunsetenv("ARK_BASE_URL"); }

    FakeArk ark;
    Recorder rec;
    QString outdir;
    QString inputs;
};

struct PreflightCase {
    const char* name;
    std::function<void(const QString& path)> make;  // writes the picture (or nothing)
    std::string probe;                              // the probe line after "[1/1] ", as for fill()
    std::optional<std::string> refusal;             // nothing: sent as "png" or "jpeg"
    const char* subtype = "png";
};

// {listed}: the input as listed; {path}: the file's own path; {size}: its size as the line shows it.
std::string fill(std::string text, const std::string& listed, const std::string& path, std::uint64_t size)
{
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"{listed}", listed},
                                     {"{path}", path}, {"{size}", format_file_size(size)}}) {
        for (auto at = text.find(key); at != std::string::npos; at = text.find(key))
            text.replace(at, key.size(), value);
    }
    return text;
}

void write_sized(const QString& path, const std::string& head, std::uint64_t size)
{
    write_file(path, head);
    QFile file(path);
    ASSERT_TRUE(file.resize(static_cast<qint64>(size)));
}

// One table for every check: the probe line, then either the call with the data URL or, for
// each variant, the failure line with the reason, its manifest row and no call.
TEST_F(LocalWorkerTest, EveryPreflightCheckAtItsEdges)
{
    const std::string too_small = "图片太小（至少 15×15 像素）";
    const std::string ratio = "图片宽高比超出 1:3 到 3:1";
    const PreflightCase cases[] = {
        {"15×15 PNG passes", [](const QString& p) { write_file(p, png_header(15, 15)); }, "本地 PNG 15×15 {size}  |  {listed}",
         std::nullopt},
        {"JPEG passes", [](const QString& p) { write_file(p, jpeg(40, 20)); }, "本地 JPEG 40×20 {size}  |  {listed}",
         std::nullopt, "jpeg"},
        {"14 wide", [](const QString& p) { write_file(p, png_header(14, 40)); }, "本地 PNG 14×40 {size}  |  {listed}", too_small},
        {"14 high", [](const QString& p) { write_file(p, png_header(40, 14)); }, "本地 PNG 40×14 {size}  |  {listed}", too_small},
        {"3:1 exactly passes", [](const QString& p) { write_file(p, png_header(45, 15)); },
         "本地 PNG 45×15 {size}  |  {listed}", std::nullopt},
        {"wider than 3:1", [](const QString& p) { write_file(p, png_header(46, 15)); }, "本地 PNG 46×15 {size}  |  {listed}",
         ratio},
        {"taller than 1:3", [](const QString& p) { write_file(p, png_header(15, 46)); }, "本地 PNG 15×46 {size}  |  {listed}",
         ratio},
        {"10 MB exactly passes", [](const QString& p) { write_sized(p, png_header(600, 400), MAX_PICTURE_BYTES); },
         "本地 PNG 600×400 10.0 MB  |  {listed}", std::nullopt},
        {"one byte over 10 MB", [](const QString& p) { write_sized(p, png_header(600, 400), MAX_PICTURE_BYTES + 1); },
         "本地 PNG 600×400 10.0 MB  |  {listed}", "图片超过 10 MB"},
        {"a GIF", [](const QString& p) { write_file(p, "GIF89a\x10\0\x10\0\0\0\0;"); }, "本地 未知格式 {size}  |  {listed}",
         "图片格式不受支持（仅 JPEG、PNG）"},
        {"a PNG cut inside its header", [](const QString& p) { write_file(p, png_header(20, 20).substr(0, 20)); },
         "本地文件无法读取：PNG 文件头不完整或已损坏：{path}", "PNG 文件头不完整或已损坏：{path}"},
        {"gone before the batch reached it", [](const QString&) {}, "本地文件无法读取：文件不存在：{path}",
         "文件不存在：{path}"},
    };
    int calls = 0;
    int number = 0;
    for (const PreflightCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Numbered: the case names hold characters that Windows refuses in file names.
        const QString path = inputs + QStringLiteral("/图 %1.png").arg(++number);
        c.make(path);
        const std::uint64_t size = QFileInfo::exists(path) ? static_cast<std::uint64_t>(QFileInfo(path).size()) : 0;
        const std::string listed = "listed/" + std::to_string(number) + ".png";
        const QString out = make_temp_dir("preflight");
        BatchJob job = make_job({listed}, 2, out);
        job.local_paths = {path.toStdString()};
        Recorder recorder;
        {
            BatchRun run(job, recorder);
            ASSERT_TRUE(run.join());
        }
        recorder.run_posted();
        const std::vector<std::string> lines = recorder.log_lines();
        ASSERT_GE(lines.size(), 3u);
        EXPECT_EQ(lines[0], "[1/1] " + fill(c.probe, listed, path.toStdString(), size));
        const std::string manifest = manifest_of(out);
        // A picture gone before its check has no target to resolve: its folder's is.
        const std::string source =
            (QFileInfo(QFileInfo(path).absolutePath()).canonicalFilePath() + "/" + QFileInfo(path).fileName())
                .toStdString();
        if (c.refusal) {
            const std::string reason = fill(*c.refusal, listed, path.toStdString(), size);
            EXPECT_EQ(lines[1], "  → [1/1] 第1/2张 失败：" + reason);
            EXPECT_EQ(lines[2], "  → [1/1] 第2/2张 失败：" + reason);
            EXPECT_EQ(ark.edits().size(), static_cast<std::size_t>(calls));
            EXPECT_EQ(recorder.ticks(), 2);
            EXPECT_EQ(result_files(out).size(), 0u);
            // Two rows, each with the picture's canonical path and the reason.
            EXPECT_NE(manifest.find("," + source + ",1,2,"), std::string::npos) << manifest;
            EXPECT_NE(manifest.find("," + source + ",2,2,"), std::string::npos) << manifest;
            EXPECT_NE(manifest.find(",失败,," + reason), std::string::npos) << manifest;
        } else {
            calls += 2;
            ASSERT_EQ(ark.edits().size(), static_cast<std::size_t>(calls));
            const std::string expected = std::string("data:image/") + c.subtype + ";base64," +
                                         QByteArray::fromStdString(read_file(path)).toBase64().toStdString();
            for (std::size_t k = ark.edits().size() - 2; k < ark.edits().size(); ++k)
                EXPECT_TRUE(ark.edits()[k].body.value("image", "") == expected) << "call " << k;
            EXPECT_EQ(result_files(out).size(), 2u);
            EXPECT_NE(manifest.find("," + source + ",1,2,"), std::string::npos) << manifest;
            EXPECT_EQ(manifest.find("data:image"), std::string::npos);
        }
    }
}

// What is sent is what was checked: a picture that changes between its attempts is checked
// again as it is now, and one that no longer passes fails with that check's reason instead of
// going out.
TEST_F(LocalWorkerTest, APictureChangedBeforeARetryIsCheckedAgain)
{
    struct Case {
        const char* name;
        std::function<void(const QString& path)> change;
        std::optional<std::string> failure;  // {path}: the picture's; nothing: sent again as `subtype`
        const char* subtype = "jpeg";
    };
    const Case cases[] = {
        {"replaced by one over 10 MB", [](const QString& p) { write_sized(p, png_header(600, 400), MAX_PICTURE_BYTES + 1); },
         "图片超过 10 MB"},
        {"replaced by another shape", [](const QString& p) { write_file(p, png_header(100, 20)); }, "图片宽高比超出 1:3 到 3:1"},
        {"cut inside its header", [](const QString& p) { write_file(p, png_header(20, 20).substr(0, 20)); },
         "PNG 文件头不完整或已损坏：{path}"},
        {"removed", [](const QString& p) { QFile::remove(p); }, "文件不存在：{path}"},
        {"replaced by a JPEG that passes", [](const QString& p) { write_file(p, jpeg(40, 30)); }, std::nullopt},
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeArk service;
        qputenv("ARK_BASE_URL", QByteArray::fromStdString(service.base()));
        const QString path = inputs + QStringLiteral("/changed %1.png").arg(++number);
        write_file(path, png_header(20, 20));
        const QString out = make_temp_dir("changed");
        BatchJob job = make_job({path.toStdString()}, 1, out);
        job.local_paths = {path.toStdString()};
        job.retries = 1;
        // The first call meets a passing failure; the picture changes while it is with the service.
        service.fail_edit(1);
        service.hold_edit(1);
        Recorder recorder;
        {
            BatchRun run(job, recorder);
            ASSERT_TRUE(service.wait_for_edits(1));
            c.change(path);
            service.release_edits();
            ASSERT_TRUE(run.join());
        }
        recorder.run_posted();
        const std::vector<std::string> lines = recorder.log_lines();
        const std::string last = lines.size() >= 3 ? lines[lines.size() - 3] : std::string();
        if (c.failure) {
            EXPECT_EQ(service.edits().size(), 1u);
            EXPECT_EQ(last, "  → [1/1] 第1/1张 失败：" + fill(*c.failure, "", path.toStdString(), 0))
                << ::testing::PrintToString(lines);
            EXPECT_EQ(result_files(out).size(), 0u);
        } else {
            ASSERT_EQ(service.edits().size(), 2u);
            const std::string expected = std::string("data:image/") + c.subtype + ";base64," +
                                         QByteArray::fromStdString(read_file(path)).toBase64().toStdString();
            EXPECT_TRUE(service.edits()[1].body.value("image", "") == expected);
            EXPECT_EQ(last.rfind("  → [1/1] 第1/1张 成功：", 0), 0u) << ::testing::PrintToString(lines);
        }
    }
    qputenv("ARK_BASE_URL", QByteArray::fromStdString(ark.base()));
}

// An upload that stalls before its body is through was not sent: the time-out is tried again,
// for a picture streamed from the disk as for a URL in the body.
TEST_F(LocalWorkerTest, AnUploadThatStallsHalfwayIsTriedAgain)
{
    LocalServer server;
    // A small receive buffer, so that most of the body has to wait at the client.
    server.use_small_receive_buffer();
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    int posts = 0;
    std::string origin;
    server.post_reading("/api/v3/images/generations",
                [&](const httplib::Request&, httplib::Response& res, const httplib::ContentReader& read) {
                    std::unique_lock lock(mutex);
                    if (++posts == 1) {
                        // Takes none of the body and never answers, until the test ends.
                        changed.wait_for(lock, std::chrono::seconds(30), [&] { return released; });
                        return;
                    }
                    lock.unlock();
                    read([](const char*, std::size_t) { return true; });
                    res.set_content(R"({"data": [{"url": ")" + origin + R"(/r.png"}]})", "application/json");
                });
    server.get("/r.png", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(png_bytes("result"), "image/png");
    });
    server.start();
    origin = server.origin();
    qputenv("ARK_BASE_URL", QByteArray::fromStdString(origin));

    // Far more than the buffers between the two ends can hold.
    const QString path = inputs + "/large.png";
    write_sized(path, png_header(600, 400), 9u * 1024 * 1024);
    BatchJob job = make_job({path.toStdString()}, 1, outdir);
    job.local_paths = {path.toStdString()};
    job.retries = 1;
    {
        BatchRun run(job, rec, 2, 1);
        ASSERT_TRUE(run.join());
    }
    {
        std::lock_guard lock(mutex);
        released = true;
    }
    changed.notify_all();
    server.stop();
    qputenv("ARK_BASE_URL", QByteArray::fromStdString(ark.base()));

    rec.run_posted();
    const std::vector<std::string> lines = rec.log_lines();
    EXPECT_EQ(posts, 2);
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[1].rfind("  ↻ [1/1] 第1/1张 暂时失败，", 0), 0u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[2].rfind("  → [1/1] 第1/1张 成功：", 0), 0u) << ::testing::PrintToString(lines);
    EXPECT_EQ(result_files(outdir).size(), 1u);
}

// A local input with every variant done needs no read at all: the file may be gone.
TEST_F(LocalWorkerTest, SkippedLocalInputIsNotRead)
{
    const QString path = inputs + "/a.png";
    write_file(path, png_header(20, 20));
    BatchJob job = make_job({path.toStdString()}, 1, outdir);
    job.local_paths = {path.toStdString()};
    job.skip_done = true;
    {
        BatchRun run(job, rec);
        ASSERT_TRUE(run.join());
    }
    ASSERT_TRUE(QFile::remove(path));
    Recorder again;
    {
        BatchRun run(job, again);
        ASSERT_TRUE(run.join());
    }
    again.run_posted();
    const auto lines = again.log_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].rfind("  → [1/1] 第1/1张 已完成，跳过：", 0), 0u) << lines[0];
    EXPECT_EQ(ark.edits().size(), 1u);
}

struct NameCase {
    const char* name;
    std::string input;                 // a remote name under /img/, or a local file name
    bool local;
    std::vector<std::string> existing; // files already in the folder
    std::int64_t count;
    std::vector<std::string> saved;    // the result names, in variant order
};

// "{input stem}_{n}{ext}" with the stem made safe for Windows, and an existing file never replaced.
TEST_F(LocalWorkerTest, NamesByInputWithCollisionsAndUnsafeNames)
{
    const NameCase cases[] = {
        {"a local picture", "shoe.png", true, {}, 2, {"shoe_1.jpeg", "shoe_2.jpeg"}},
        {"taken names get _2, _3", "shoe.png", true, {"shoe_1.jpeg", "shoe_1_2.jpeg"}, 1, {"shoe_1_3.jpeg"}},
        {"the query is no part of a URL's name", "bag.jpg?sig=a%2Fb", false, {}, 1, {"bag_1.jpeg"}},
        {"escapes decoded, forbidden characters replaced", "a%3Cb%3E%7C%E4%BA%A7%E5%93%81.jpg", false, {}, 1,
         {"a_b__产品_1.jpeg"}},
        // A URL's name, since Windows refuses to make a file named CON.png: the same naming rule.
        {"a device name gets a prefix", "CON.png", false, {}, 1, {"_CON_1.jpeg"}},
        {"a long name is cut to 100 characters", std::string(150, 'x') + ".png", true, {}, 1,
         {std::string(100, 'x') + "_1.jpeg"}},
        {"a URL without a file name", "", false, {}, 1, {"image_1.jpeg"}},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.name);
        const QString out = make_temp_dir("names");
        for (const std::string& name : c.existing)
            write_file(out + "/" + QString::fromStdString(name), "kept " + name);
        std::string listed;
        std::string path;
        if (c.local) {
            const QString folder = make_temp_dir("names-in");
            path = (folder + "/" + QString::fromStdString(c.input)).toStdString();
            write_file(QString::fromStdString(path), png_header(20, 20));
            listed = path;
        } else {
            listed = ark.image_url(c.input);
        }
        BatchJob job = make_job({listed}, c.count, out);
        if (c.local)
            job.local_paths = {path};
        job.name_by_input = true;
        Recorder recorder;
        {
            BatchRun run(job, recorder);
            ASSERT_TRUE(run.join());
        }
        recorder.run_posted();
        const auto previews = recorder.previews();
        ASSERT_EQ(previews.size(), c.saved.size()) << ::testing::PrintToString(recorder.log_lines());
        for (std::size_t i = 0; i < previews.size(); ++i)
            EXPECT_EQ(QFileInfo(QString::fromStdString(previews[i])).fileName().toStdString(), c.saved[i]);
        for (const std::string& name : c.existing)
            EXPECT_EQ(read_file(out + "/" + QString::fromStdString(name)), "kept " + name);
        // No part file stays behind.
        EXPECT_TRUE(QDir(out).entryList({"*.part"}, QDir::Files).isEmpty());
    }
}

}  // namespace
}  // namespace vellumia::test
