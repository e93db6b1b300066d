/*
 * Runs whole batches on a worker thread against a fake image service and checks the exact order of
 * what the worker reports. A BatchJob goes into a BatchRun, whose reports reach the Recorder as
 * strings such as "log:...", "preview:...", "tick" and "status:...". Tests join the worker and
 * call run_posted() before they read rec.events, then compare those events with the calls and
 * probes the service saw and the files in the output folder. Stop, pause, close and abort are
 * timed by holding a call at the service, so they arrive at a known point.
 */
#include "core/manifest.h"
#include "batch/worker.h"
#include "support/dead_port.h"
#include "support/fake_ark.h"
#include "support/test_support.h"
#include "worker_harness.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <algorithm>
#include <gtest/gtest.h>
#include <optional>
#include <set>

namespace vellumia::test {
namespace {

std::string head_ok(int i, int total, int status, const std::string& url)
{
    return "log:[" + std::to_string(i) + "/" + std::to_string(total) + "] HEAD " + std::to_string(status) + "  |  " +
           url;
}

// The image is number n of count for URL i of total. Tests pass only the start of the outcome, or
// an empty one, when the rest of the line cannot be known beforehand.
std::string image_line(int i, int total, int n, int count, const std::string& outcome)
{
    return "log:  → [" + std::to_string(i) + "/" + std::to_string(total) + "] 第" + std::to_string(n) + "/" +
           std::to_string(count) + "张 " + outcome;
}

// The line that closes every batch that got past its client (its elapsed time taken out); after a
// Stop it counts the images never started.
std::string summary(int saved, int failed, int skipped = 0, std::optional<long long> not_started = std::nullopt)
{
    // No value leaves the "未开始" part out altogether, while 0 still prints it: a batch stopped
    // during its very last image reports 0 not started.
    return "log:结果：成功 " + std::to_string(saved) + " 张，失败 " + std::to_string(failed) + " 张，跳过 " +
           std::to_string(skipped) + " 张" +
           (not_started ? "，未开始 " + std::to_string(*not_started) + " 张" : std::string()) + "。";
}

bool starts_with(const std::string& text, const std::string& prefix)
{
    // Searching backwards from position 0 can match only at the start, so the rest of the text is
    // not scanned.
    return text.rfind(prefix, 0) == 0;
}

class WorkerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Points the client at this test's own service. It has to be set before a BatchRun starts,
        // and since it holds for the whole process, TearDown removes it for later tests.
        qputenv("ARK_BASE_URL", QByteArray::fromStdString(ark.base()));
        outdir = make_temp_dir("worker");
    }
    void TearDown() override { qunsetenv("ARK_BASE_URL"); }

    FakeArk ark;
    // Each BatchRun is a local of a test body, so it is gone before the service and the recorder
    // are destroyed.
    Recorder rec;
    QString outdir;
};

TEST_F(WorkerTest, TwoUrlsThreeImagesEachRunInOrderAndSaveEveryResult)
{
    BatchJob job = make_job({ark.image_url("a.jpg"), ark.image_url("b.jpg")}, 3, outdir);
    // One prompt for two URLs: the first URL gets it trimmed, ideographic space included, and the
    // second falls back to the default with its blanks untouched.
    job.prompts = {"\u3000 first prompt \t"};
    job.prompt_default = " default, kept as is ";
    job.neg = "blurry";
    job.mask = ark.image_url("mask.png");
    job.strength = 0.35;
    {
        BatchRun run(job, rec);
        ASSERT_TRUE(run.join());
    }
    rec.run_posted();

    const std::vector<std::string> previews = rec.previews();
    ASSERT_EQ(previews.size(), 6u);
    std::vector<std::string> expected = {"status:运行中"};
    // k runs on over both URLs while n starts again at 1: the first image of the second URL is k =
    // 3. With three events per image this makes 1 + 2 * (1 + 9) + 3 = 24 events in all.
    for (int i = 1, k = 0; i <= 2; ++i) {
        expected.push_back(head_ok(i, 2, 200, job.urls[i - 1]));
        for (int n = 1; n <= 3; ++n, ++k) {
            expected.push_back(image_line(i, 2, n, 3, "成功：" + previews[k]));
            expected.push_back("preview:" + previews[k]);
            expected.push_back("tick");
        }
    }
    expected.push_back(summary(6, 0));
    expected.push_back("log:全部完成。");
    expected.push_back("status:已完成");
    EXPECT_EQ(rec.events, expected);

    // Each line names the file that holds the result of its own call.
    for (std::size_t k = 0; k < previews.size(); ++k) {
        EXPECT_EQ(QFileInfo(QString::fromStdString(previews[k])).absolutePath(), QFileInfo(outdir).absoluteFilePath());
        // The service numbers its results from 1 in call order, so preview k must hold the bytes
        // of call k + 1.
        EXPECT_EQ(read_file(QString::fromStdString(previews[k])), FakeArk::result_bytes(static_cast<int>(k) + 1));
    }
    EXPECT_EQ(result_files(outdir).size(), 6u);

    const std::vector<FakeArk::Edit> calls = ark.edits();
    ASSERT_EQ(calls.size(), 6u);
    for (std::size_t k = 0; k < calls.size(); ++k) {
        SCOPED_TRACE("call " + std::to_string(k + 1));
        const nlohmann::json& body = calls[k].body;
        // Calls 0 to 2 belong to the first URL and 3 to 5 to the second. The fallbacks given to
        // value() differ from what is expected, so a field missing from the body fails too.
        EXPECT_EQ(body.value("image", ""), job.urls[k / 3]);
        EXPECT_EQ(body.value("prompt", ""), k < 3 ? "first prompt" : " default, kept as is ");
        EXPECT_EQ(body.value("strength", -1.0), 0.35);
        EXPECT_EQ(body.value("watermark", true), false);
        EXPECT_EQ(body.value("negative_prompt", ""), "blurry");
        EXPECT_EQ(body.value("mask", ""), ark.image_url("mask.png"));
        EXPECT_FALSE(body.contains("size"));
        EXPECT_EQ(calls[k].authorization, "Bearer " + job.key);
    }
    const std::vector<std::int64_t> seeds = ark.seeds();
    // A set drops duplicates, so a size of 6 means that no two images shared a seed.
    EXPECT_EQ(std::set<std::int64_t>(seeds.begin(), seeds.end()).size(), 6u);
    for (const std::int64_t seed : seeds) {
        EXPECT_GE(seed, 0);
        EXPECT_LE(seed, 2147483647);
    }

    // The probes are separate requests that never carry the key.
    std::vector<std::string> probed;
    for (const FakeArk::Probe& probe : ark.probes()) {
        EXPECT_EQ(probe.method, "HEAD");
        EXPECT_EQ(probe.authorization, "");
        probed.push_back(probe.name);
    }
    // One probe per URL, however many images it has, and none for the mask.
    EXPECT_EQ(probed, (std::vector<std::string>{"a.jpg", "b.jpg"}));
}

struct HeadCase {
    const char* name;
    int status;  // the image host's answer; 0: the port refuses, -1: it accepts and stays silent
};

// GoogleTest finds this by the argument's type and prints the name in its output instead of raw
// bytes; it must stay in the namespace of HeadCase.
void PrintTo(const HeadCase& c, std::ostream* os)
{
    *os << c.name;
}

// WorkerTest already derives from Test, so only the parameter interface is added; TestWithParam
// would bring in Test a second time.
class WorkerHeadTest : public WorkerTest, public ::testing::WithParamInterface<HeadCase> {};

TEST_P(WorkerHeadTest, ProbeOutcomeIsLoggedAndTheUrlStillGoesToTheService)
{
    const HeadCase c = GetParam();
    // Filled only for the two cases without an HTTP answer. It lives to the end of the test, so
    // the port stays as it is for the whole run.
    std::optional<DeadPort> dead;
    std::string url = ark.image_url("a.jpg");
    if (c.status > 0) {
        ark.set_image_status("a.jpg", c.status);
    } else {
        // True makes the port accept and stay silent (-1), false makes it refuse (0).
        dead.emplace(c.status < 0);
        url = dead->url("/img/a.jpg");
    }
    {
        BatchRun run(make_job({url}, 2, outdir), rec);
        ASSERT_TRUE(run.join());
    }
    rec.run_posted();

    // The running status, the probe line, three events for each of two images and three closing
    // events make 11. The image lines therefore sit at 2 and 5, and the summary at 8.
    ASSERT_EQ(rec.events.size(), 11u);
    if (c.status > 0)
        EXPECT_EQ(rec.events[1], head_ok(1, 1, c.status, url));
    else
        EXPECT_TRUE(starts_with(rec.events[1], "log:[1/1] HEAD 检查失败：")) << rec.events[1];
    EXPECT_TRUE(starts_with(rec.events[2], image_line(1, 1, 1, 2, "成功："))) << rec.events[2];
    EXPECT_TRUE(starts_with(rec.events[5], image_line(1, 1, 2, 2, "成功："))) << rec.events[5];
    EXPECT_EQ(rec.events[8], summary(2, 0));
    EXPECT_EQ(rec.events[9], "log:全部完成。");
    const std::vector<FakeArk::Edit> calls = ark.edits();
    ASSERT_EQ(calls.size(), 2u);
    for (const FakeArk::Edit& call : calls)
        EXPECT_EQ(call.body.value("image", ""), url);
}

// GoogleTest builds the test names from the last argument, so each case name must be unique and
// free of blanks and punctuation.
INSTANTIATE_TEST_SUITE_P(Answers, WorkerHeadTest,
                         ::testing::Values(HeadCase{"NotFound", 404}, HeadCase{"MethodNotAllowed", 405},
                                           HeadCase{"Refused", 0}, HeadCase{"SilentHost", -1}),
                         [](const auto& info) { return std::string(info.param.name); });

// With several in flight a URL's probe runs beside the images: one slow or silent image host
// holds only its own URL's lines, which still come after its probe line.
struct SlowHeadCase {
    const char* name;
    bool silent;  // the host accepts and never answers, so the probe runs into its time-out
};

void PrintTo(const SlowHeadCase& c, std::ostream* os)
{
    *os << c.name;
}

class WorkerSlowHeadTest : public WorkerTest, public ::testing::WithParamInterface<SlowHeadCase> {};

TEST_P(WorkerSlowHeadTest, OneUrlsProbeHoldsNoOtherUrlsImages)
{
    const SlowHeadCase c = GetParam();
    std::optional<DeadPort> dead;
    std::string slow = ark.image_url("slow.jpg");
    if (c.silent) {
        dead.emplace(true);
        slow = dead->url("/img/slow.jpg");
    } else {
        // The service keeps back its answer to this HEAD until release_heads().
        ark.hold_head("slow.jpg");
    }
    BatchJob job = make_job({ark.image_url("a.jpg"), slow, ark.image_url("c.jpg"), ark.image_url("d.jpg")}, 1, outdir);
    job.concurrency = 2;
    // Polled while the worker is still running, so it looks at what has been posted so far. It
    // counts the success lines of URLs 1, 3 and 4; URL 2 is the slow one.
    const auto others_done = [&] {
        int done = 0;
        for (const std::string& event : rec.posted())
            for (const int i : {1, 3, 4})
                done += starts_with(event, image_line(i, 4, 1, 1, "成功：")) ? 1 : 0;
        return done == 3;
    };
    {
        BatchRun run(job, rec, c.silent ? 2 : 30);
        // The other URLs' images finish while the slow probe is still out.
        EXPECT_TRUE(wait_until(others_done));
        if (!c.silent) {
            // The slow probe is still unanswered although the other three images are done. Only
            // now may it finish, so its line has to come after theirs.
            EXPECT_EQ(ark.heads_waiting(), 1);
            ark.release_heads();
        }
        ASSERT_TRUE(run.join());
    }
    rec.run_posted();

    const std::vector<std::string>& events = rec.events;
    // Gives the first event with this prefix, or the end when there is none. All results point
    // into one vector, so comparing two of them compares their places in the log.
    const auto at = [&](const std::string& prefix) {
        return std::find_if(events.begin(), events.end(), [&](const std::string& e) { return starts_with(e, prefix); });
    };
    // Stops before the outcome, so it finds the probe line whether the probe succeeded or failed.
    const auto slow_head = at("log:[2/4] HEAD ");
    ASSERT_NE(slow_head, events.end());
    if (c.silent)
        EXPECT_TRUE(starts_with(*slow_head, "log:[2/4] HEAD 检查失败：")) << *slow_head;
    else
        EXPECT_EQ(*slow_head, head_ok(2, 4, 200, slow));
    for (const int i : {1, 3, 4}) {
        const auto head = at("log:[" + std::to_string(i) + "/4] HEAD 200");
        const auto image = at(image_line(i, 4, 1, 1, "成功："));
        ASSERT_NE(image, events.end()) << i;
        // A probe line that was not found is the end iterator, which is not less than anything
        // here, so a missing line fails as well.
        EXPECT_LT(head, image) << i;
        EXPECT_LT(image, slow_head) << i;
    }
    // The slow URL still goes to the service, and what its image reports follows its probe line.
    const auto slow_image = at(image_line(2, 4, 1, 1, "成功："));
    ASSERT_NE(slow_image, events.end());
    EXPECT_LT(slow_head, slow_image);
    EXPECT_EQ(std::count(events.begin(), events.end(), "tick"), 4);
    // Counted from the end, since the order among images in flight is not fixed: the summary, the
    // completion line, then the status.
    EXPECT_EQ(events.at(events.size() - 3), summary(4, 0));
    EXPECT_EQ(events.at(events.size() - 2), "log:全部完成。");
    EXPECT_EQ(ark.edits().size(), 4u);
}

INSTANTIATE_TEST_SUITE_P(Hosts, WorkerSlowHeadTest,
                         ::testing::Values(SlowHeadCase{"SlowHead", false}, SlowHeadCase{"SilentHost", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A job that names its variants runs just those, in order, each keeping its n; an input that names
// none of 1..count is not probed at all.
TEST_F(WorkerTest, ChosenVariantsRunAloneAndKeepTheirNumbers)
{
    BatchJob job = make_job({ark.image_url("a.jpg"), ark.image_url("b.jpg"), ark.image_url("c.jpg"),
                             ark.image_url("d.jpg")},
                            3, outdir);
    // One list per URL. {2} runs image 2 alone, the empty list runs all three, {3, 1} runs in
    // rising order as 1 and 3, and {7} lies outside 1 to 3 and runs nothing. That makes 1 + 3 + 2
    // + 0 = 6 images.
    job.variants = {{2}, {}, {3, 1}, {7}};
    {
        BatchRun run(job, rec);
        ASSERT_TRUE(run.join());
    }
    rec.run_posted();
    const std::vector<std::pair<int, int>> wanted = {{1, 2}, {2, 1}, {2, 2}, {2, 3}, {3, 1}, {3, 3}};
    std::vector<std::pair<int, int>> ran;
    for (const std::string& line : rec.log_lines()) {
        for (int i = 1; i <= 4; ++i) {
            for (int n = 1; n <= 3; ++n) {
                // log_lines() gives lines without the "log:" that image_line() starts with, so it
                // is put back to compare.
                if (starts_with("log:" + line, image_line(i, 4, n, 3, "成功：")))
                    ran.emplace_back(i, n);
            }
        }
        // Not even a probe line may mention the URL that has nothing to run.
        EXPECT_EQ(line.find(ark.image_url("d.jpg")), std::string::npos) << line;
    }
    EXPECT_EQ(ran, wanted);
    EXPECT_NE(std::find(rec.events.begin(), rec.events.end(), summary(6, 0)), rec.events.end());
    EXPECT_EQ(result_files(outdir).size(), wanted.size());
}

TEST_F(WorkerTest, EntryThatIsNoHttpUrlFailsItsProbeAndEveryImage)
{
    const std::string entry = "ftp://127.0.0.1:1/a.jpg";
    {
        BatchRun run(make_job({entry}, 2, outdir), rec);
        ASSERT_TRUE(run.join());
    }
    rec.run_posted();

    // The running status, the probe line, a line and a tick for each of two images, and three
    // closing events; failed images have no preview.
    ASSERT_EQ(rec.events.size(), 9u);
    EXPECT_TRUE(starts_with(rec.events[1], "log:[1/1] HEAD 检查失败：")) << rec.events[1];
    const std::vector<std::string> rest(rec.events.begin() + 2, rec.events.end());
    EXPECT_EQ(rest, (std::vector<std::string>{image_line(1, 1, 1, 2, "失败：image_url 必须是 http/https 的公网直链。"),
                                              "tick",
                                              image_line(1, 1, 2, 2, "失败：image_url 必须是 http/https 的公网直链。"),
                                              "tick", summary(0, 2), "log:全部完成。", "status:已完成"}));
    // The images fail before any call reaches the service.
    EXPECT_TRUE(ark.edits().empty());
}

TEST_F(WorkerTest, EveryImageFailingGivesOneLineAndOneTickEachAndStillCompletes)
{
    ark.fail_every_edit();
    {
        BatchRun run(make_job({ark.image_url("a.jpg"), ark.image_url("b.jpg")}, 2, outdir), rec);
        ASSERT_TRUE(run.join());
    }
    rec.run_posted();

    // 1 for the status, five per URL (a probe line, then a line and a tick for each of two images)
    // and 3 at the end: 1 + 10 + 3 = 14.
    ASSERT_EQ(rec.events.size(), 14u);
    for (int i = 1, k = 1; i <= 2; ++i) {
        // Index of the URL's probe line: 1 for the first, 6 for the second. The second image of
        // the second URL then has its line at 6 + 1 + 2 = 9 and its tick at 10.
        const std::size_t at = 1 + (i - 1) * 5;
        EXPECT_TRUE(starts_with(rec.events[at], "log:[" + std::to_string(i) + "/2] HEAD 200")) << rec.events[at];
        // k counts calls over both URLs and has to match the request id in each line. The ids run
        // from 1 to 4 without a gap, so a failed image is not sent again.
        for (int n = 1; n <= 2; ++n, ++k) {
            const std::string& line = rec.events[at + 1 + (n - 1) * 2];
            EXPECT_TRUE(starts_with(
                line,
                image_line(i, 2, n, 2, "失败：[SeedEdit 调用失败] HTTP 500; rid=rid-" + std::to_string(k) + "; body=")))
                << line;
            EXPECT_EQ(rec.events[at + 2 + (n - 1) * 2], "tick");
        }
    }
    EXPECT_EQ(rec.events[11], summary(0, 4));
    EXPECT_EQ(rec.events[12], "log:全部完成。");
    EXPECT_EQ(rec.events[13], "status:已完成");
    EXPECT_TRUE(rec.previews().empty());
    EXPECT_TRUE(result_files(outdir).empty());
    // A failed image has used its own seed.
    const std::vector<std::int64_t> seeds = ark.seeds();
    EXPECT_EQ(std::set<std::int64_t>(seeds.begin(), seeds.end()).size(), 4u);
}

TEST_F(WorkerTest, ClientCreationFailingEndsTheBatchWithOneLine)
{
    BatchJob job = make_job({ark.image_url("a.jpg")}, 2, outdir);
    // A key made only of blanks counts as no key.
    job.key = " \t ";
    {
        BatchRun run(job, rec);
        ASSERT_TRUE(run.join());
    }
    rec.run_posted();

    // Comparing the whole list shows that this path has no probe line, no tick and no summary.
    EXPECT_EQ(rec.events,
              (std::vector<std::string>{
                  "status:运行中",
                  "log:初始化 Provider 失败：未配置 Ark API Key。请传入 api_key 或设置环境变量 ARK_API_KEY。",
                  "status:初始化失败"}));
    EXPECT_TRUE(ark.edits().empty());
    EXPECT_TRUE(ark.probes().empty());
}

struct StopCase {
    const char* name;
    int urls;
    int count;
    int held_call;   // Stop is pressed while this image is with the service
    // One line if the current URL has images left and one more if further URLs are left. Stopping
    // at image 2 of 3 of the first of two URLs gives 2, at image 3 of 3 gives 1, and at the last
    // image of the last URL gives 0.
    int stop_lines;  // "任务被停止。" lines that follow it
};

void PrintTo(const StopCase& c, std::ostream* os)
{
    *os << c.name;
}

class WorkerStopTest : public WorkerTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(WorkerStopTest, ImageInHandCompletesThenTheLoopsLeave)
{
    const StopCase c = GetParam();
    std::vector<std::string> urls;
    for (int i = 0; i < c.urls; ++i)
        urls.push_back(ark.image_url("u" + std::to_string(i) + ".jpg"));
    ark.hold_edit(c.held_call);
    {
        BatchRun run(make_job(urls, c.count, outdir), rec);
        // Stop comes only once the held call has reached the service, and the call is released
        // after it, so the image is certain to be in flight when Stop arrives.
        ASSERT_TRUE(ark.wait_for_edits(c.held_call));
        run.stop();
        ark.release_edits();
        ASSERT_TRUE(run.join());
    }
    rec.run_posted();

    EXPECT_EQ(ark.edits().size(), static_cast<std::size_t>(c.held_call));
    EXPECT_EQ(rec.ticks(), c.held_call);
    EXPECT_EQ(rec.previews().size(), static_cast<std::size_t>(c.held_call));
    // Integer division counts the URLs begun, from 1: call 4 with 2 images each gives 3 / 2 + 1 =
    // 2, and call 3 with 3 each gives 2 / 3 + 1 = 1. URLs after that are not probed.
    const int urls_reached = (c.held_call - 1) / c.count + 1;
    EXPECT_EQ(ark.probes().size(), static_cast<std::size_t>(urls_reached));

    // The held image's line, preview and tick, then only the stop lines and the final status.
    std::vector<std::string> tail(c.stop_lines, "log:任务被停止。");
    // Widened before multiplying, because the product of two ints can overflow with counts this
    // large. With one URL and 2147483647 images, 2147483646 are left after the first.
    tail.push_back(summary(c.held_call, 0, 0, static_cast<long long>(c.urls) * c.count - c.held_call));
    tail.push_back("status:已停止");
    ASSERT_GE(rec.events.size(), tail.size() + 3);
    const std::vector<std::string> got_tail(rec.events.end() - static_cast<std::ptrdiff_t>(tail.size()),
                                            rec.events.end());
    EXPECT_EQ(got_tail, tail);
    // The held image's line, preview and tick stand right before the tail, so its line is three
    // places ahead of it.
    const std::size_t held_line = rec.events.size() - tail.size() - 3;
    // The image's number within its URL: call 4 with 2 each gives 3 % 2 + 1 = 2.
    const int held_n = (c.held_call - 1) % c.count + 1;
    EXPECT_TRUE(starts_with(rec.events[held_line], image_line(urls_reached, c.urls, held_n, c.count, "成功：")))
        << rec.events[held_line];
    EXPECT_EQ(rec.events[held_line + 2], "tick");
}

INSTANTIATE_TEST_SUITE_P(During, WorkerStopTest,
                         ::testing::Values(StopCase{"SecondOfThreeOfFirstUrl", 2, 3, 2, 2},
                                           StopCase{"LastImageOfFirstUrl", 2, 3, 3, 1},
                                           StopCase{"LastImageOfLastUrl", 2, 2, 4, 0},
                                           // Nothing of the batch may cost memory by the count.
                                           StopCase{"FirstOfTheLargestCount", 1, 2147483647, 1, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WorkerTest, PauseHoldsAfterTheImageInHandAndResumeSkipsAndRepeatsNothing)
{
    const std::vector<std::string> urls = {ark.image_url("a.jpg"), ark.image_url("b.jpg")};
    ark.hold_edit(2);
    {
        BatchRun run(make_job(urls, 3, outdir), rec);
        ASSERT_TRUE(ark.wait_for_edits(2));
        run.pause();
        ark.release_edits();
        // One waiter on the pause event means the worker has finished the second image and is now
        // held, so the events read next are complete up to that point.
        ASSERT_TRUE(wait_until([&] { return run.control.pause_event->waiting() == 1; }));
        // Called in the middle of the run to look at the events so far; the call after join()
        // brings in the rest.
        rec.run_posted();
        EXPECT_EQ(ark.edits().size(), 2u);
        ASSERT_GE(rec.events.size(), 3u);
        EXPECT_TRUE(starts_with(rec.events[rec.events.size() - 3], image_line(1, 2, 2, 3, "成功：")));
        EXPECT_EQ(rec.events.back(), "tick");

        run.resume();
        ASSERT_TRUE(run.join());
    }
    rec.run_posted();

    std::vector<std::string> lines;
    for (const std::string& e : rec.events) {
        if (e == "tick" || starts_with(e, "preview:"))
            continue;
        const std::size_t outcome = e.find("成功：");  // result paths are random
        // Cuts a success line before its outcome, which leaves just what image_line() gives for an
        // empty one. A failure line stays whole and would break the comparison.
        lines.push_back(outcome == std::string::npos ? e : e.substr(0, outcome));
    }
    std::vector<std::string> expected = {"status:运行中"};
    for (int i = 1; i <= 2; ++i) {
        expected.push_back(head_ok(i, 2, 200, urls[i - 1]));
        for (int n = 1; n <= 3; ++n)
            expected.push_back(image_line(i, 2, n, 3, ""));
    }
    expected.push_back(summary(6, 0));
    expected.push_back("log:全部完成。");
    expected.push_back("status:已完成");
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(rec.ticks(), 6);

    std::vector<std::string> sent;
    for (const FakeArk::Edit& call : ark.edits())
        sent.push_back(call.body.value("image", ""));
    // Three calls for each URL in order: the pause after the second image neither loses the third
    // nor sends the second again.
    EXPECT_EQ(sent, (std::vector<std::string>{urls[0], urls[0], urls[0], urls[1], urls[1], urls[1]}));
    EXPECT_EQ(result_files(outdir).size(), 6u);
}

TEST_F(WorkerTest, StopWhileHeldInPauseMakesTheHeldImageFirst)
{
    ark.hold_edit(1);
    {
        BatchRun run(make_job({ark.image_url("a.jpg")}, 3, outdir), rec);
        ASSERT_TRUE(ark.wait_for_edits(1));
        run.pause();
        ark.release_edits();
        ASSERT_TRUE(wait_until([&] { return run.control.pause_event->waiting() == 1; }));
        EXPECT_EQ(ark.edits().size(), 1u);
        // Stop also lets the worker out of the pause, with no resume() needed. The image that was
        // waiting there is still made, so two of three are saved and one counts as not started.
        run.stop();
        ASSERT_TRUE(run.join());
    }
    rec.run_posted();

    const std::vector<std::string> previews = rec.previews();
    ASSERT_EQ(previews.size(), 2u);
    EXPECT_EQ(rec.events,
              (std::vector<std::string>{"status:运行中", head_ok(1, 1, 200, ark.image_url("a.jpg")),
                                        image_line(1, 1, 1, 3, "成功：" + previews[0]), "preview:" + previews[0],
                                        "tick", image_line(1, 1, 2, 3, "成功：" + previews[1]),
                                        "preview:" + previews[1], "tick", "log:任务被停止。", summary(2, 0, 0, 1),
                                        "status:已停止"}));
    EXPECT_EQ(ark.edits().size(), 2u);
}

struct CloseCase {
    const char* name;
    bool mid_download;  // else held in a pause
};

void PrintTo(const CloseCase& c, std::ostream* os)
{
    *os << c.name;
}

class WorkerCloseTest : public WorkerTest, public ::testing::WithParamInterface<CloseCase> {};

// Closing differs from Stop in that nothing more is reported: no line, tick or final status. Both
// cases start with one image asked for and the worker busy downloading it or held in a pause.
TEST_P(WorkerCloseTest, ClosingEndsTheWorkerPromptlyAndSilently)
{
    const CloseCase c = GetParam();
    if (c.mid_download)
        ark.slow_results();
    else
        ark.hold_edit(1);
    BatchRun run(make_job({ark.image_url("a.jpg")}, 2, outdir), rec);
    if (c.mid_download) {
        ASSERT_TRUE(ark.wait_for_slow_download());
    } else {
        ASSERT_TRUE(ark.wait_for_edits(1));
        run.pause();
        ark.release_edits();
        ASSERT_TRUE(wait_until([&] { return run.control.pause_event->waiting() == 1; }));
    }
    // Taken just before closing and compared after the join, so a single late event would show.
    const std::size_t posted = rec.posted_count();

    QElapsedTimer timer;
    timer.start();
    run.close();
    // The wide limit here only bounds a hang; the timer below makes the real claim, that the
    // worker ends in under 800 ms.
    ASSERT_TRUE(run.join(5000));
    EXPECT_LT(timer.elapsed(), 800);

    EXPECT_EQ(rec.posted_count(), posted);
    // The second image is not asked for, even though closing frees the worker from its pause.
    EXPECT_EQ(ark.edits().size(), 1u);
}

// A second Stop while an image is with the service or still arriving: that image fails at once
// with "已中断", gets its tick and its manifest row, and the batch ends as stopped; no file stays.
class WorkerAbortTest : public WorkerTest, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(WorkerAbortTest, ASecondStopEndsTheImageInFlightAtOnce)
{
    const CloseCase c = GetParam();
    if (c.mid_download)
        ark.slow_results();
    else
        ark.hold_edit(1);
    const std::vector<std::string> urls = {ark.image_url("a.jpg"), ark.image_url("b.jpg")};
    BatchRun run(make_job(urls, 2, outdir), rec);
    if (c.mid_download)
        ASSERT_TRUE(ark.wait_for_slow_download());
    else
        ASSERT_TRUE(ark.wait_for_edits(1));
    // The first Stop alone would let the image finish; abort() is the second one, which cuts it
    // short.
    run.stop();

    QElapsedTimer timer;
    timer.start();
    run.abort();
    ASSERT_TRUE(run.join(5000));
    EXPECT_LT(timer.elapsed(), 800);
    // Released only after the worker has ended. Earlier, the held call could have been answered
    // and the image saved.
    ark.release_edits();
    rec.run_posted();

    // Two URLs with two images each: the first image fails, so three are not started. Image 2 of
    // the first URL and the whole second URL are left, which gives two stop lines.
    EXPECT_EQ(rec.events, (std::vector<std::string>{"status:运行中", head_ok(1, 2, 200, urls[0]),
                                                    image_line(1, 2, 1, 2, "失败：已中断"), "tick", "log:任务被停止。",
                                                    "log:任务被停止。", summary(0, 1, 0, 3), "status:已停止"}));
    EXPECT_EQ(ark.edits().size(), 1u);
    EXPECT_EQ(result_files(outdir), std::vector<std::string>());
    // Hidden files are listed too, so a half-written download under a dot name would also fail
    // this.
    EXPECT_EQ(QDir(outdir).entryList(QDir::Files | QDir::Hidden), QStringList{MANIFEST_FILE_NAME});
    const std::string manifest = read_file(outdir + "/" + MANIFEST_FILE_NAME);
    // The empty field between the two commas shows that a failed row names no result.
    EXPECT_NE(manifest.find(",失败,,已中断\r\n"), std::string::npos) << manifest;
}

INSTANTIATE_TEST_SUITE_P(While, WorkerAbortTest,
                         ::testing::Values(CloseCase{"SlowDownload", true}, CloseCase{"EditCallHeld", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Failure texts that do not come from an answer can hold the key as well (a path, a list entry);
// the worker masks it in every line and row it writes.
TEST_F(WorkerTest, TheKeyIsMaskedInEveryFailureLine)
{
    BatchJob job = make_job({}, 1, outdir);
    // A folder named like the key below a file: the result cannot be saved there.
    write_file(outdir + "/blocker", "a file, not a folder");
    job.outdir = (outdir + "/blocker/").toStdString() + job.key;
    // The first entry is the key itself, so the probe's complaint about a missing scheme quotes
    // it. The second is a good URL, whose image fails at saving because of the folder.
    job.urls = {job.key, ark.image_url("a.jpg")};
    {
        BatchRun run(job, rec);
        ASSERT_TRUE(run.join());
    }
    rec.run_posted();

    const std::vector<std::string> lines = rec.log_lines();
    for (const std::string& line : lines)
        EXPECT_EQ(line.find(job.key), std::string::npos) << line;
    // Returns a readable sentence when no line matches, so a failed check says what was looked
    // for.
    const auto line_starting = [&](const std::string& prefix) {
        for (const std::string& line : lines)
            if (starts_with(line, prefix))
                return line;
        return std::string("(no line starts with " + prefix + ")");
    };
    EXPECT_TRUE(starts_with(line_starting("[1/2] HEAD"), "[1/2] HEAD 检查失败：No URL scheme in \"***\""))
        << line_starting("[1/2] HEAD");
    const std::string saved = line_starting("  → [2/2] 第1/1张 ");
    EXPECT_TRUE(starts_with(saved, "  → [2/2] 第1/1张 失败：")) << saved;
    // Only the key is replaced; the rest of the path stays readable in the message.
    EXPECT_NE(saved.find("blocker/***"), std::string::npos) << saved;
}

// It shares the prefix "While" with WorkerAbortTest; the full test names still differ by their
// suite.
INSTANTIATE_TEST_SUITE_P(While, WorkerCloseTest,
                         ::testing::Values(CloseCase{"SlowDownload", true}, CloseCase{"HeldInPause", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The index counts from 1, like the URL numbers in the log, so index 1 reads prompts[0] and index
// 5 lies past the four entries.
TEST(ChoosePrompt, TakesTheTrimmedEntryOfItsUrlElseTheDefaultUnchanged)
{
    BatchJob job;
    job.prompt_default = "  the default\n";
    job.prompts = {" first ", "", "\u3000\t", "fourth"};
    const struct {
        std::size_t index;
        std::string expected;
    } cases[] = {
        {1, "first"},           {2, "  the default\n"},  // empty entry
        {3, "  the default\n"},                          // white space only, ideographic space included
        {4, "fourth"},          {5, "  the default\n"},  // a prompt list shorter than the URL list
    };
    for (const auto& c : cases)
        EXPECT_EQ(choose_prompt(job, c.index), c.expected) << "index " << c.index;
}

}  // namespace
}  // namespace vellumia::test
