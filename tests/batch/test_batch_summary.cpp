// The summary line that ends a batch, and the one-line form of a failure that a retry line shows.
#include "batch/batch_summary.h"

#include <QList>
#include <QString>
#include <gtest/gtest.h>

namespace vellumia {
namespace {

TEST(BatchSummary, ElapsedTimeInSecondsOrMinutesAndTwoDigitSeconds)
{
    // Part seconds are dropped, so 59999 ms is still 59 seconds. Minutes do not roll over into
    // hours: 7322 s is 122 * 60 + 2. A negative time reads as zero.
    const struct {
        std::int64_t ms;
        const char* text;
    } cases[] = {
        {0, "0 秒"}, {999, "0 秒"}, {5400, "5 秒"}, {59999, "59 秒"}, {60000, "1 分 00 秒"},
        {65000, "1 分 05 秒"}, {3599000, "59 分 59 秒"}, {7322000, "122 分 02 秒"}, {-20, "0 秒"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(elapsed_text(c.ms), c.text) << c.ms;
}

TEST(BatchSummary, LineCountsEachOutcomeAndAfterAStopTheImagesNeverStarted)
{
    // The fourth number is optional: nullopt leaves the part about images not started out, while 0
    // still prints it. 125000 ms is 125 s, hence 2 minutes 05.
    EXPECT_EQ(summary_line(8, 4, 0, std::nullopt, 125000), "结果：成功 8 张，失败 4 张，跳过 0 张，用时 2 分 05 秒。");
    EXPECT_EQ(summary_line(2, 0, 1, 9, 3000), "结果：成功 2 张，失败 0 张，跳过 1 张，未开始 9 张，用时 3 秒。");
    EXPECT_EQ(summary_line(0, 0, 0, 0, 0), "结果：成功 0 张，失败 0 张，跳过 0 张，未开始 0 张，用时 0 秒。");
}

TEST(BatchSummary, BriefFailureShowsTheAnswersCodeAndMessageOnOneShortLine)
{
    // The line breaks sit inside the JSON body, and the request id before it does not reach the
    // brief form.
    const std::string raw_json =
        "[SeedEdit 调用失败] HTTP 500; rid=abc; body={\n  \"error\": {\n    \"code\": \"InternalServiceError\",\n"
        "    \"message\": \"The service encountered an unexpected internal error.\",\n    \"param\": \"\",\n"
        "    \"type\": \"InternalServerError\"\n  }\n}";
    // Cut to 20, this keeps its five leading characters and 14 of the x, as the ellipsis takes the
    // last place.
    const std::string long_text = "连接失败：" + std::string(400, 'x');
    const struct {
        const char* name;
        std::string error;
        // A limit in characters, not bytes: the two characters of the last case take six bytes in
        // UTF-8 and still fit a limit of 2.
        std::size_t max;
        std::string brief;
    } cases[] = {
        {"service answer", raw_json, 200,
         "HTTP 500 InternalServiceError：The service encountered an unexpected internal error."},
        {"answer with a message only", "[SeedEdit 调用失败] HTTP 429; rid=; body={\"error\": {\"message\": \"慢一点\"}}", 200,
         "HTTP 429：慢一点"},
        {"no JSON body: the text on one line", "HTTP 502\r\nBad gateway\n\nproxy", 200, "HTTP 502 Bad gateway proxy"},
        {"cut to the room left", long_text, 20, "连接失败：" + std::string(14, 'x') + "…"},
        {"short enough stays", "超时", 2, "超时"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string brief = brief_failure(c.error, c.max);
        EXPECT_EQ(brief, c.brief);
        EXPECT_LE(static_cast<std::size_t>(QString::fromStdString(brief).toUcs4().size()), c.max);
        EXPECT_EQ(brief.find('\n'), std::string::npos);
    }
}

}  // namespace
}  // namespace vellumia
