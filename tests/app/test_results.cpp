// The tab "结果": its rows follow a batch through the runner's events, its filters and orders, its
// row actions, and 重试失败 sending just the failed and never-started images.
#include "scripted_start_fixture.h"

#include "app/results_view.h"
#include "app/thumbnail_cache.h"
#include "core/manifest.h"
#include "preview/floating_preview.h"

#include <QAction>
#include <QClipboard>
#include <QComboBox>
#include <QGuiApplication>
#include <QHeaderView>
#include <QSignalSpy>
#include <QImage>
#include <QPushButton>
#include <QTableView>
#include <QTest>

namespace vellumia::test {
namespace {

class ResultsTest : public ScriptedStartTest {
protected:
    QTableView* table() const { return test::find<QTableView>(app, "results_table"); }
    QPushButton* retry_button() const { return test::find<QPushButton>(app, "retry_failed_button"); }

    // The table as shown, one line per row: "{position}|{input}|{status}|{file}", plus whether
    // the seed and the failure text are filled.
    QStringList shown_rows() const
    {
        QStringList rows;
        const QAbstractItemModel* model = table()->model();
        for (int r = 0; r < model->rowCount(); ++r) {
            const auto cell = [&](ResultsModel::Column c) { return model->index(r, c).data().toString(); };
            rows.append(QStringList{cell(ResultsModel::Position), cell(ResultsModel::Input), cell(ResultsModel::Status),
                                    cell(ResultsModel::File).isEmpty() ? "-" : "file",
                                    cell(ResultsModel::Seed).isEmpty() ? "-" : "seed",
                                    cell(ResultsModel::Failure).isEmpty() ? "-" : "failure"}
                            .join('|'));
        }
        return rows;
    }

    QStringList statuses() const
    {
        QStringList out;
        const QAbstractItemModel* model = table()->model();
        for (int r = 0; r < model->rowCount(); ++r)
            out.append(model->index(r, ResultsModel::Status).data().toString());
        return out;
    }

    QString row_line(const QString& position, const QString& input, const char* rest) const
    {
        return position + "|" + input + "|" + QString::fromUtf8(rest);
    }

    // Runs the row's context action named `name`.
    void act(int row, const char* name)
    {
        auto* view = app->findChild<ResultsView*>("results_view");
        ASSERT_NE(view, nullptr);
        QObject owner;
        for (QAction* action : view->row_actions(row, &owner)) {
            if (action->objectName() == QLatin1String(name)) {
                ASSERT_TRUE(action->isEnabled()) << name;
                action->trigger();
                return;
            }
        }
        FAIL() << "no action " << name;
    }

    void two_inputs_one_failing()
    {
        test::find<QLineEdit>(app, "url_input")->setText(url("a.png") + " " + url("fail/b.png"));
        test::find<FreeSpinBox>(app, "count_spin")->set_text_value("2");
        start_and_finish();
    }
};

TEST_F(ResultsTest, RowsAppearNotStartedAtTheBatchStartAndChangeInPlace)
{
    server.hold_edits();
    test::find<QLineEdit>(app, "url_input")->setText(url("a.png") + " " + url("fail/b.png"));
    test::find<FreeSpinBox>(app, "count_spin")->set_text_value("2");
    // One in flight: the held first image keeps the refused ones from running before the check.
    test::find<FreeSpinBox>(app, "concurrency_spin")->set_text_value("1");
    app->_on_start();
    ASSERT_TRUE(server.wait_for_edits(1));
    ASSERT_TRUE(wait_until([this] { return table()->model()->rowCount() == 4; }));
    EXPECT_EQ(statuses(), QStringList({"未开始", "未开始", "未开始", "未开始"}));
    EXPECT_FALSE(retry_button()->isEnabled());  // a batch runs

    server.release_edits();
    ASSERT_TRUE(wait_settled());
    const QString a = url("a.png");
    const QString b = url("fail/b.png");
    EXPECT_EQ(shown_rows(), QStringList({row_line("[1/2] 第1/2张", a, "成功|file|seed|-"),
                                         row_line("[1/2] 第2/2张", a, "成功|file|seed|-"),
                                         row_line("[2/2] 第1/2张", b, "失败|-|seed|failure"),
                                         row_line("[2/2] 第2/2张", b, "失败|-|seed|failure")}));
    // The file column names the saved file itself.
    const QString first = table()->model()->index(0, ResultsModel::File).data(ResultsModel::ResultPathRole).toString();
    EXPECT_TRUE(QFileInfo(first).isFile()) << first.toStdString();
    EXPECT_EQ(QFileInfo(first).absolutePath(), QFileInfo(dir + "/out").absoluteFilePath());
    EXPECT_TRUE(retry_button()->isEnabled());
}

TEST_F(ResultsTest, FiltersByStatusAndTextAndOrdersByStatus)
{
    two_inputs_one_failing();
    auto* show = test::find<QComboBox>(app, "results_show");
    auto* text = test::find<QLineEdit>(app, "results_filter");
    auto* order = test::find<QComboBox>(app, "results_order");
    const struct {
        const char* show;
        const char* text;
        QStringList statuses;
        QStringList positions;
    } cases[] = {
        {"全部", "", {"成功", "成功", "失败", "失败"}, {"[1/2] 第1/2张", "[1/2] 第2/2张", "[2/2] 第1/2张", "[2/2] 第2/2张"}},
        {"失败", "", {"失败", "失败"}, {"[2/2] 第1/2张", "[2/2] 第2/2张"}},
        {"成功", "", {"成功", "成功"}, {"[1/2] 第1/2张", "[1/2] 第2/2张"}},
        {"全部", "FAIL/B", {"失败", "失败"}, {"[2/2] 第1/2张", "[2/2] 第2/2张"}},
        {"全部", "第2/2张", {"成功", "失败"}, {"[1/2] 第2/2张", "[2/2] 第2/2张"}},
        {"成功", "第2/2张", {"成功"}, {"[1/2] 第2/2张"}},
        {"失败", "a.png", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.show) + " / " + c.text);
        show->setCurrentText(QString::fromUtf8(c.show));
        text->setText(QString::fromUtf8(c.text));
        EXPECT_EQ(statuses(), c.statuses);
        QStringList positions;
        for (int r = 0; r < table()->model()->rowCount(); ++r)
            positions.append(table()->model()->index(r, ResultsModel::Position).data().toString());
        EXPECT_EQ(positions, c.positions);
    }
    show->setCurrentText("全部");
    text->clear();
    order->setCurrentText("按状态排序");
    EXPECT_EQ(statuses(), QStringList({"失败", "失败", "成功", "成功"}));
    // Within a status the batch's order holds.
    EXPECT_EQ(table()->model()->index(0, ResultsModel::Position).data().toString(), "[2/2] 第1/2张");
    order->setCurrentText("按位置排序");
    EXPECT_EQ(statuses(), QStringList({"成功", "成功", "失败", "失败"}));
}

TEST_F(ResultsTest, RowActionsReachTheViewerTheClipboardTheFolderAndThePreview)
{
    two_inputs_one_failing();
    const QString result = table()->model()->index(0, 0).data(ResultsModel::ResultPathRole).toString();
    ASSERT_FALSE(result.isEmpty());

    // Double-click opens the result; a failed row has none to open.
    for (const int row : {0, 2}) {
        const QModelIndex at = table()->model()->index(row, ResultsModel::File);
        emit table()->doubleClicked(at);
    }
    EXPECT_EQ(dialogs->viewed_files, std::vector<QString>({result}));

    act(2, "results_copy_input");
    EXPECT_EQ(QGuiApplication::clipboard()->text(), url("fail/b.png"));
    act(2, "results_copy_failure");
    const QString failure = QGuiApplication::clipboard()->text();
    EXPECT_TRUE(failure.contains("refused by the test")) << failure.toStdString();
    act(0, "results_open_folder");
    EXPECT_EQ(dialogs->opened_folders, std::vector<QString>({QFileInfo(dir + "/out").absoluteFilePath()}));

    // The preview names the file, its position and its input. The stand-in's results are no
    // pictures, so the row's file becomes one.
    const QString second = table()->model()->index(1, 0).data(ResultsModel::ResultPathRole).toString();
    QImage picture(64, 40, QImage::Format_RGB32);
    picture.fill(Qt::darkCyan);
    ASSERT_TRUE(picture.save(second, "PNG"));
    act(1, "results_show_preview");
    ASSERT_NE(test::open_preview(app), nullptr);
    EXPECT_EQ(test::open_preview(app)->last_path(), second);
    // Where it came from first, by the input's file name, then the result's own name.
    EXPECT_EQ(test::open_preview(app)->info_text(), "[1/2] 第2/2张  a.png  |  " + QFileInfo(second).fileName());

    // What a row lacks is greyed: a failed row has no result, a saved one no failure text.
    auto* view = app->findChild<ResultsView*>("results_view");
    const struct {
        int row;
        const char* action;
        bool enabled;
    } cases[] = {
        {2, "results_show_preview", false}, {2, "results_copy_failure", true},
        {0, "results_show_preview", true},  {0, "results_copy_failure", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.row) + " " + c.action);
        QObject owner;
        const QList<QAction*> actions = view->row_actions(c.row, &owner);
        const auto found = std::find_if(actions.begin(), actions.end(),
                                        [&](QAction* a) { return a->objectName() == QLatin1String(c.action); });
        ASSERT_NE(found, actions.end());
        EXPECT_EQ((*found)->isEnabled(), c.enabled);
    }
}

// 重试失败 sends just the failed images, each with its own number, a new seed and the batch's
// folder even when the form names another; the manifest gets their rows as any batch's.
TEST_F(ResultsTest, RetrySendsOnlyTheFailedImagesIntoTheSameFolder)
{
    two_inputs_one_failing();
    const std::vector<nlohmann::json> first = server.edit_bodies();
    ASSERT_EQ(first.size(), 4u);
    const QString manifest = dir + "/out/" + QString::fromLatin1(MANIFEST_FILE_NAME);
    const auto manifest_lines = [&] { return QString::fromStdString(read_file(manifest)).split("\r\n", Qt::SkipEmptyParts).size(); };
    const qsizetype rows_before = manifest_lines();

    test::find<QLineEdit>(app, "outdir_input")->setText(dir + "/elsewhere");
    test::find<QLineEdit>(app, "url_input")->setText(url("other.png"));
    retry_button()->click();
    ASSERT_TRUE(dialogs->boxes.empty()) << dialogs->boxes.front().text.toStdString();
    EXPECT_FALSE(retry_button()->isEnabled());
    ASSERT_TRUE(wait_settled());

    const std::vector<nlohmann::json> all = server.edit_bodies();
    ASSERT_EQ(all.size(), 6u);
    for (std::size_t i = 4; i < all.size(); ++i) {
        EXPECT_NE(all[i].dump().find("/img/fail/b.png"), std::string::npos) << all[i].dump();
        for (std::size_t k = 2; k < 4; ++k)
            EXPECT_NE(all[i]["seed"], first[k]["seed"]);
    }
    const QString b = url("fail/b.png");
    EXPECT_EQ(shown_rows(), QStringList({row_line("[1/1] 第1/2张", b, "失败|-|seed|failure"),
                                         row_line("[1/1] 第2/2张", b, "失败|-|seed|failure")}));
    EXPECT_FALSE(QFileInfo::exists(dir + "/elsewhere"));
    EXPECT_EQ(manifest_lines(), rows_before + 2);
    EXPECT_TRUE(retry_button()->isEnabled());  // they failed again
}

// After a Stop, the images never started are retried along with the failed ones, and the saved
// ones are not; once nothing is left to retry the button goes grey.
TEST_F(ResultsTest, RetryTakesTheNeverStartedImagesAfterAStop)
{
    server.hold_edits();
    test::find<FreeSpinBox>(app, "count_spin")->set_text_value("3");
    test::find<FreeSpinBox>(app, "concurrency_spin")->set_text_value("1");
    app->_on_start();
    ASSERT_TRUE(server.wait_for_edits(1));
    app->_on_stop();
    server.release_edits();
    ASSERT_TRUE(wait_settled());
    ASSERT_TRUE(wait_until([this] { return !runner->running(); }));
    EXPECT_EQ(statuses(), QStringList({"成功", "未开始", "未开始"}));
    ASSERT_TRUE(wait_until([this] { return retry_button()->isEnabled(); }));

    retry_button()->click();
    ASSERT_TRUE(dialogs->boxes.empty()) << dialogs->boxes.front().text.toStdString();
    ASSERT_TRUE(wait_settled());
    ASSERT_TRUE(wait_until([this] { return !runner->running(); }));
    EXPECT_EQ(server.edit_bodies().size(), 3u);
    const QString a = url("a.png");
    EXPECT_EQ(shown_rows(), QStringList({row_line("[1/1] 第2/3张", a, "成功|file|seed|-"),
                                         row_line("[1/1] 第3/3张", a, "成功|file|seed|-")}));
    EXPECT_TRUE(log_lines().contains("重试失败：1 个 URL 的 2 张，输出目录：" + dir + "/out"));
    EXPECT_FALSE(retry_button()->isEnabled());
}

}  // namespace
}  // namespace vellumia::test

namespace vellumia::test {
namespace {

// Thumbnails are read for the rows in view only: a long list shown and then scrolled to its end
// asks for about two screens of files, not for every row.
TEST(ResultsViewThumbnails, OnlyTheRowsInViewAreDecoded)
{
    const QString dir = make_temp_dir("view_thumbs");
    ResultsModel::Shown shown;
    shown.outdir = dir;
    shown.total = 1000;
    shown.count = 2;
    for (int i = 0; i < 1000; ++i) {
        ResultsModel::InputEntry input;
        input.index = i + 1;
        input.listed = QStringLiteral("https://h/%1.png").arg(i);
        shown.inputs.push_back(input);
        for (int n = 1; n <= 2; ++n) {
            ResultsModel::Row row;
            row.input = static_cast<std::size_t>(i);
            row.n = n;
            row.state = ResultsModel::State::Success;
            row.file = QDir(dir).filePath(QStringLiteral("r%1_%2.png").arg(i).arg(n));  // never written
            shown.rows.push_back(row);
        }
    }
    ResultsView view(nullptr);
    view.resize(900, 400);
    view.model()->show(std::move(shown));
    QSignalSpy answered(view.thumbnails(), &ThumbnailCache::ready);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    const int in_view = view.table()->viewport()->height() / view.table()->verticalHeader()->defaultSectionSize() + 2;
    ASSERT_TRUE(wait_until([&] { return answered.count() > 0 && !view.thumbnails()->decoding(); }));
    EXPECT_LE(answered.count(), in_view);

    view.table()->scrollToBottom();
    QCoreApplication::processEvents();
    ASSERT_TRUE(wait_until([&] { return !view.thumbnails()->decoding(); }));
    EXPECT_GT(answered.count(), 0);
    EXPECT_LE(answered.count(), 2 * in_view);
    EXPECT_EQ(view.model()->rowCount(), 2000);
}

}  // namespace
}  // namespace vellumia::test
