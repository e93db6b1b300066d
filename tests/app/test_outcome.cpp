// How a batch's outcome shows at a glance: failure lines, the status and the bar in the colour of
// failures when a batch ended with some; the colours of success again for the next clean batch.
#include "batch_start_fixture.h"

#include <QImage>
#include <QPalette>
#include <QProgressBar>
#include <QTextBlock>

namespace vellumia::test {
namespace {

const QColor ERROR_RED(0xcf, 0x22, 0x2e);
const QColor STATUS_BLUE(0x1f, 0x6f, 0xeb);

bool paints(QWidget* widget, const QColor& colour)
{
    const QImage image = widget->grab().toImage().convertToFormat(QImage::Format_RGB32);
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (image.pixelColor(x, y) == colour)
                return true;
        }
    }
    return false;
}

class OutcomeTest : public StandInStartTest {
protected:
    // Each line of the log with whether it shows in the colour of failures.
    std::vector<std::pair<QString, bool>> coloured_lines() const
    {
        std::vector<std::pair<QString, bool>> out;
        for (QTextBlock block = test::find<QPlainTextEdit>(app, "log_view")->document()->begin(); block.isValid(); block = block.next()) {
            bool red = false;
            for (auto it = block.begin(); !it.atEnd(); ++it)
                red = red || it.fragment().charFormat().foreground().color() == ERROR_RED;
            out.emplace_back(block.text(), red);
        }
        return out;
    }
};

TEST_F(OutcomeTest, FailuresShowInRedAndACleanBatchIsBlueAgain)
{
    app->show();
    // The second of the two edit calls is refused.
    stand_in::Options second_refused = knowing_the_key();
    second_refused.fail_every_n = 2;
    second_refused.fail_status = 400;
    service.set_options(second_refused);
    test::find<QLineEdit>(app, "url_input")->setText(sample(0) + " " + sample(1));
    start_and_finish();
    EXPECT_EQ(status(), QStringLiteral("已完成"));
    int red_lines = 0;
    for (const auto& [text, red] : coloured_lines()) {
        SCOPED_TRACE(text.toStdString());
        EXPECT_EQ(red, text.contains(QStringLiteral("失败：")));
        red_lines += red ? 1 : 0;
    }
    EXPECT_EQ(red_lines, 1);
    EXPECT_TRUE(paints(test::find<QLabel>(app, "status_label"), ERROR_RED));
    EXPECT_FALSE(paints(test::find<QLabel>(app, "status_label"), STATUS_BLUE));
    EXPECT_EQ(test::find<QProgressBar>(app, "progress_bar")->palette().color(QPalette::Highlight), ERROR_RED);

    // A line written after a red one is in the usual colour.
    app->_append(QStringLiteral("后面的一行"));
    EXPECT_FALSE(coloured_lines().back().second);

    service.set_options(knowing_the_key());
    test::find<QLineEdit>(app, "url_input")->setText(sample(0));
    start_and_finish();
    EXPECT_TRUE(paints(test::find<QLabel>(app, "status_label"), STATUS_BLUE));
    EXPECT_FALSE(paints(test::find<QLabel>(app, "status_label"), ERROR_RED));
    EXPECT_NE(test::find<QProgressBar>(app, "progress_bar")->palette().color(QPalette::Highlight), ERROR_RED);
}

// A key the service refuses would fail every image one by one: the first 401 stops the batch, with
// one line saying why, and no further edit call goes out with that key.
TEST_F(OutcomeTest, AKeyTheServiceRefusesStopsTheBatchAfterTheFirstCall)
{
    stand_in::Options another_key = knowing_the_key();
    another_key.api_key = "ark-another-account-0123456789abcdefghij";
    service.set_options(another_key);
    for (const char* in_flight : {"1", "3"}) {
        SCOPED_TRACE(in_flight);
        make_app();
        test::find<FreeSpinBox>(app, "concurrency_spin")->set_text_value(QString::fromLatin1(in_flight));
        test::find<FreeSpinBox>(app, "count_spin")->set_text_value("2");
        test::find<QLineEdit>(app, "url_input")->setText(sample(0) + " " + sample(1) + " " + sample(0));
        const int before = service.posts();
        start_and_finish();

        const auto calls = static_cast<std::size_t>(service.posts() - before);
        const std::size_t most = std::stoul(in_flight);
        EXPECT_GE(calls, 1u);
        EXPECT_LE(calls, most) << "edit calls went on after the 401";
        const QStringList lines = log_lines();
        EXPECT_EQ(lines.filter(QStringLiteral("API Key 被服务拒绝（HTTP 401），任务已停止")).size(), 1);
        EXPECT_EQ(lines.filter(QStringLiteral("失败：")).size(), static_cast<qsizetype>(calls));
        EXPECT_EQ(status(), QStringLiteral("已停止"));
        EXPECT_TRUE(lines.filter(QStringLiteral("结果：")).value(0).contains(
            QStringLiteral("，未开始 %1 张").arg(6 - calls)));
    }
}

}  // namespace
}  // namespace vellumia::test
