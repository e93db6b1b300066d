// The form's help for a new operator: tooltips on the batch options, the hint line, the box for a
// path that names nothing, and the keys that do and do not start a (paid) batch.
#include "batch_start_fixture.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QTest>

namespace vellumia::test {
namespace {

class FormHelpTest : public StandInStartTest {};

TEST_F(FormHelpTest, TheBatchOptionsExplainThemselvesAndTheHintNamesLocalPictures)
{
    // The names are Qt object names, so renaming a widget in the form makes the lookup return null
    // and ends the test at that name, with the later ones unchecked.
    for (const char* name : {"concurrency_spin", "retries_spin", "skip_done_check", "name_by_input_check"}) {
        SCOPED_TRACE(name);
        auto* widget = app->findChild<QWidget*>(QString::fromLatin1(name));
        ASSERT_NE(widget, nullptr);
        // The size counts UTF-16 units; a floor of 20 rules out an empty or one-word tooltip
        // without fixing the wording.
        EXPECT_GE(widget->toolTip().size(), 20) << widget->toolTip().toStdString();
    }
    auto* hint = app->findChild<QLabel*>("param_hint_label");
    ASSERT_NE(hint, nullptr);
    EXPECT_TRUE(hint->text().contains(QStringLiteral("本地图片"))) << hint->text().toStdString();
    EXPECT_TRUE(hint->text().contains(QStringLiteral("文件夹"))) << hint->text().toStdString();
}

TEST_F(FormHelpTest, APathThatNamesNothingGetsItsOwnBoxAndTheRestTheNoUrlOne)
{
    const QString no_url = QStringLiteral("请提供至少一个图片 URL（或选择 URL TXT）。");
    const QString missing = QStringLiteral("找不到文件或文件夹：");
    const struct {
        QString field;
        QString text;
    } cases[] = {
        {dir + "/没有/a.jpg", missing + dir + "/没有/a.jpg"},
        {dir + "/产品 图/a.jpg", missing + dir + "/产品 图/a.jpg"},
        {"\"" + dir + "/x y.png\"", missing + dir + "/x y.png"},
        {"file://" + dir + "/gone.png", missing + "file://" + dir + "/gone.png"},
        {QStringLiteral("D:\\产品图\\a.png"), missing + QStringLiteral("D:\\产品图\\a.png")},
        {QStringLiteral("pictures/gone"), missing + QStringLiteral("pictures/gone")},
        {QStringLiteral("just words"), no_url},
        {QStringLiteral("ftp://example.com/a.png"), no_url},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field.toStdString());
        // Boxes pile up across cases, so without this the count of one below would fail from the
        // second case on.
        dialogs->boxes.clear();
        test::find<QLineEdit>(app, "url_input")->setText(c.field);
        app->_on_start();
        ASSERT_EQ(dialogs->boxes.size(), 1u);
        EXPECT_EQ(dialogs->boxes[0].kind, "error");
        EXPECT_EQ(dialogs->boxes[0].text, c.text);
        EXPECT_FALSE(runner->running());
    }
    EXPECT_EQ(service.posts(), 0);
}

TEST_F(FormHelpTest, CtrlEnterStartsABatchAndEnterInAFieldNever)
{
    app->show();
    app->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(app.get()));

    // The search is recursive, so line edits nested inside other widgets, such as spin boxes, get
    // the keys too.
    for (QLineEdit* entry : app->findChildren<QLineEdit*>()) {
        SCOPED_TRACE(entry->objectName().toStdString());
        entry->setFocus();
        QTest::keyClick(entry, Qt::Key_Return);
        QTest::keyClick(entry, Qt::Key_Enter);
    }
    // The second pass delivers events posted while the first ran, so a start that was merely
    // queued would show below.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_FALSE(runner->running());
    EXPECT_TRUE(log_lines().isEmpty()) << log_lines().join('\n').toStdString();

    test::find<QPlainTextEdit>(app, "prompt_default_edit")->setFocus();
    // A multi-line editor is the hard case, since a plain Return there inserts a line break.
    QTest::keyClick(test::find<QPlainTextEdit>(app, "prompt_default_edit"), Qt::Key_Return, Qt::ControlModifier);
    // The streamed part runs only on failure, so front() is not reached while the list is empty.
    ASSERT_TRUE(dialogs->boxes.empty()) << dialogs->boxes.front().text.toStdString();
    ASSERT_TRUE(wait_settled());
    EXPECT_EQ(status(), QStringLiteral("已完成"));
    EXPECT_EQ(service.posts(), 1);
    EXPECT_FALSE(test::find<QPlainTextEdit>(app, "prompt_default_edit")->toPlainText().contains(u'\n')) << "the key went into the text";
}

}  // namespace
}  // namespace vellumia::test
