/*
 * Drives the form of the main window through its real widgets and checks what it shows, which
 * dialogs it asks for and how it lays itself out. FormTest::make_app writes the settings JSON, if
 * there is any, and then builds an App on it; the tests look widgets up by object name, type or
 * click, and read the result back from the widgets. The shared FakeDialogs runs in both
 * directions: a test queues answers or failures in it before a click and afterwards reads what was
 * asked, shown or opened. Layout tests must also show the window and let wait_for_size settle it
 * before they compare positions.
 */
#include "app/app.h"
#include "app/free_spin_box.h"

#include "support/gui_support.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QPaintEvent>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QGroupBox>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTextBlock>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vellumia {
namespace {

// The expected texts are spelled out here, not read from the application, so a change of a default
// there fails a test instead of passing along with it.
const char* const DEFAULT_PROMPT = "写实写真风，替换人物为亚洲女性，保持手里的产品不变";
// Adjacent literals join into one string, so the comma and blank that end the first line are part
// of the expected text.
const char* const GENERAL_TEXT =
    "模糊, 低清晰度, 噪点, 锯齿, 水印, 文字, logo, 重复物体, 变形, 畸变, 过曝, 欠曝, 色彩失真, "
    "blurry, low quality, watermark, text, distorted";
// In Qt's filter syntax ";;" separates the entries. The prompt picker must ask with exactly this
// text; the URL picker has it as the tail of a longer one.
const char* const TEXT_FILTER = "文本文件 (*.txt);;所有文件 (*.*)";

// Comparing as UTF-8 std::string lets gtest print the Chinese texts readably when an expectation
// fails.
std::string str(const QString& text) { return text.toStdString(); }

// One window per test, its settings file in a fresh folder, dialogs answered by the test.
class FormTest : public ::testing::Test {
protected:
    // The settings file has to be in place before App is constructed, since the fields are
    // expected to show its values from the start. Repeated calls within one test share the folder
    // and the dialogs: an empty argument writes nothing and does not remove a file left by an
    // earlier call.
    std::unique_ptr<App> make_app(const std::string& settings_json = {})
    {
        App::Deps deps = test::window_deps(folder + "/settings_ui_opt.json", dialogs);
        if (!settings_json.empty())
            test::write_file(deps.settings_path, settings_json);
        return std::make_unique<App>(deps);
    }

    // gtest builds a new fixture object for each test, so these initialisers run again each time
    // and neither settings nor recorded dialogs pass from one test to the next.
    QString folder = test::make_temp_dir("form");
    std::shared_ptr<test::FakeDialogs> dialogs = std::make_shared<test::FakeDialogs>();
};

// What the form should show, as text for the entries and spin boxes, so that formatting is checked
// too: "1.0" is not "1". The cases fill it by position, so the order of the members matters. A
// case that stops after auto_preview gets the defaults below: concurrency "1", retries "0",
// skip_done false.
struct FieldValues {
    std::string url_input, prompt_txt, mask, prompt_default, neg, neg_template, strength, outdir, count;
    bool watermark = false;
    bool auto_preview = false;
    std::string concurrency = "1";
    std::string retries = "0";
    bool skip_done = false;
};

TEST_F(FormTest, EveryFieldShowsItsInitialValue)
{
    struct Case {
        const char* name;
        std::string settings;  // empty: no file
        FieldValues expected;
    };
    // The default output folder comes from the working directory at run time and is shown with the
    // platform's own separators, so the expected text is put together the same way.
    const std::string default_outdir = str(QDir::toNativeSeparators(QDir::currentPath() + "/output"));
    // The case without a file must stay first: all cases use the same settings path, and a later
    // window would find the file written for the case before it. Some rows pin conversions:
    // strength 1 shows as "1.0", count 2.9 is cut to "2", concurrency 40.5 to "40", and a list
    // given for skip_done counts as false.
    const Case cases[] = {
        {"no settings file", "",
         {"", "", "", DEFAULT_PROMPT, GENERAL_TEXT, "通用（推荐）", "0.6", default_outdir, "1", false, true}},
        {"every key set",
         R"({"url_input": "https://a.example/1.png, https://b.example/2.png", "prompt_txt": "/lists/提示.txt",
             "mask_url": "https://m.example/mask.png", "prompt_default": "第一行\n第二行", "neg": "手写的负面",
             "neg_template": "商品图", "strength": 0.25, "watermark": true, "outdir": "/data/结果",
             "count": 7, "auto_preview": false, "preview_geometry": "300x200+1+2"})",
         {"https://a.example/1.png, https://b.example/2.png", "/lists/提示.txt", "https://m.example/mask.png",
          "第一行\n第二行", "手写的负面", "商品图", "0.25", "/data/结果", "7", true, false}},
        {"whole strength, real count", R"({"strength": 1, "count": 2.9, "auto_preview": false})",
         {"", "", "", DEFAULT_PROMPT, GENERAL_TEXT, "通用（推荐）", "1.0", default_outdir, "2", false, false}},
        {"batch options", R"({"concurrency": 8, "retries": 3, "skip_done": true, "auto_preview": false})",
         {"", "", "", DEFAULT_PROMPT, GENERAL_TEXT, "通用（推荐）", "0.6", default_outdir, "1", false, false, "8", "3",
          true}},
        // Shown as stored, like the count; Start holds them inside their ranges.
        {"batch options out of range, wrong type",
         R"({"concurrency": 40.5, "retries": -2, "skip_done": [1], "auto_preview": false})",
         {"", "", "", DEFAULT_PROMPT, GENERAL_TEXT, "通用（推荐）", "0.6", default_outdir, "1", false, false, "40",
          "-2", false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto app = make_app(c.settings);
        const FieldValues& e = c.expected;
        EXPECT_EQ(str(test::find<QLineEdit>(*app, "url_input")->text()), e.url_input);
        EXPECT_EQ(str(test::find<QLineEdit>(*app, "prompt_txt_input")->text()), e.prompt_txt);
        EXPECT_EQ(str(test::find<QLineEdit>(*app, "mask_input")->text()), e.mask);
        EXPECT_EQ(str(test::find<QPlainTextEdit>(*app, "prompt_default_edit")->toPlainText()), e.prompt_default);
        EXPECT_EQ(str(test::find<QLineEdit>(*app, "neg_input")->text()), e.neg);
        EXPECT_EQ(str(test::find<QComboBox>(*app, "neg_template_combo")->currentText()), e.neg_template);
        EXPECT_EQ(str(test::find<FreeSpinBox>(*app, "strength_spin")->text_value()), e.strength);
        EXPECT_EQ(str(test::find<QLineEdit>(*app, "outdir_input")->text()), e.outdir);
        EXPECT_EQ(str(test::find<FreeSpinBox>(*app, "count_spin")->text_value()), e.count);
        EXPECT_EQ(test::find<QCheckBox>(*app, "watermark_check")->isChecked(), e.watermark);
        EXPECT_EQ(test::find<QCheckBox>(*app, "auto_preview_check")->isChecked(), e.auto_preview);
        EXPECT_EQ(str(test::find<FreeSpinBox>(*app, "concurrency_spin")->text_value()), e.concurrency);
        EXPECT_EQ(str(test::find<FreeSpinBox>(*app, "retries_spin")->text_value()), e.retries);
        EXPECT_EQ(test::find<QCheckBox>(*app, "skip_done_check")->isChecked(), e.skip_done);
        // The key entry starts empty whatever the settings hold, so this is checked for each case
        // without a column in the table.
        EXPECT_EQ(test::find<QLineEdit>(*app, "key_entry")->text(), QString());
    }
}

TEST_F(FormTest, TemplateListOffersTheFiveNamesAndCannotBeTypedInto)
{
    auto app = make_app(R"({"auto_preview": false})");
    QComboBox* list = test::find<QComboBox>(*app, "neg_template_combo");
    QStringList names;
    for (int i = 0; i < list->count(); ++i)
        names << list->itemText(i);
    // Compares order as well as content, so adding, renaming or moving a template means changing
    // this list too.
    EXPECT_EQ(names, QStringList({"通用（推荐）", "人物/人像", "商品图", "干净背景", "自定义（不覆盖）"}));
    EXPECT_FALSE(list->isEditable());
}

// What Start does with an edited and then emptied default prompt is in test_start's table of
// saved settings.
TEST_F(FormTest, TheDefaultPromptAreaKeepsNoScrollBarWhenEdited)
{
    auto app = make_app(R"({"prompt_default": "原始提示", "auto_preview": false})");
    QPlainTextEdit* area = test::find<QPlainTextEdit>(*app, "prompt_default_edit");
    // The new text is set after construction, so the check below covers the policy after an edit
    // and not just the one the window started with.
    area->setPlainText("改过的提示");
    EXPECT_EQ(area->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
}

TEST_F(FormTest, DefaultPromptAreaIsFourLinesHigh)
{
    auto app = make_app(R"({"auto_preview": false})");
    app->show();
    QPlainTextEdit* area = test::find<QPlainTextEdit>(*app, "prompt_default_edit");
    // Fills the area with the given number of lines and adds up the laid-out height of each block.
    // The sum is taken by hand because the layout of a plain text edit gives its document height
    // in lines, not pixels. Each line mixes Chinese and Latin characters, so the height allows for
    // both.
    const auto text_height = [&](int lines) {
        QStringList text;
        for (int i = 0; i < lines; ++i)
            text << "中文 Line";
        area->setPlainText(text.join('\n'));
        qreal height = 0;
        for (QTextBlock block = area->document()->begin(); block.isValid(); block = block.next())
            height += area->document()->documentLayout()->blockBoundingRect(block).height();
        return height;
    };
    // The two checks together fix the height from both sides: four lines fit into the viewport and
    // a fifth does not.
    EXPECT_LE(text_height(4), area->viewport()->height());
    EXPECT_GT(text_height(5), area->viewport()->height());
}

TEST_F(FormTest, KeyEntryMasksEveryCharacter)
{
    auto app = make_app(R"({"auto_preview": false})");
    QLineEdit* entry = test::find<QLineEdit>(*app, "key_entry");
    entry->setText("sk-秘密 key");
    // One asterisk per character, blank and Chinese characters included: "sk-" is 3, the two
    // Chinese characters 2, the blank 1 and "key" 3, which makes 9.
    EXPECT_EQ(entry->displayText(), QString(9, QLatin1Char('*')));
}

// Qt's line entries stop at 32,767 characters unless told otherwise; a long paste into any entry
// of the form, the spin boxes' included, arrives whole.
TEST_F(FormTest, EveryEntryTakesAPasteOfMoreThan100000Characters)
{
    auto app = make_app(R"({"auto_preview": false})");
    // The tab "结果" and its filter entry come right after the first paint.
    QPaintEvent paint(app->rect());
    // The window is never shown here, so a paint event sent by hand stands in for the first frame
    // that brings the results tab and its filter entry.
    QApplication::sendEvent(app.get(), &paint);
    ASSERT_TRUE(test::wait_until([&app] { return app->findChild<QLineEdit*>("results_filter") != nullptr; }));
    QString pasted;
    // The running number makes the pieces differ, so a piece that is lost, repeated or moved shows
    // up in the comparison. The loop ends with the first piece that reaches 100000 characters, and
    // the single character added after it marks the very end of the text.
    for (int i = 0; pasted.size() < 100000; ++i)
        pasted += QStringLiteral("https://127.0.0.1:1/img/%1.png 提示 ").arg(i);
    pasted += QStringLiteral("尾");
    QApplication::clipboard()->setText(pasted);
    // Stops here if the clipboard did not take the text, so that such a failure isn't put down to
    // the entries.
    ASSERT_EQ(QApplication::clipboard()->text(), pasted);

    const QList<QLineEdit*> entries = app->findChildren<QLineEdit*>();
    QStringList names;
    for (QLineEdit* entry : entries) {
        // A spin box's own entry is named by Qt; the spin box carries our name.
        auto* spin = qobject_cast<FreeSpinBox*>(entry->parentWidget());
        const QString name = spin ? spin->objectName() : entry->objectName();
        names << name;
        SCOPED_TRACE(name.toStdString());
        // paste() inserts at the cursor, so an initial value such as the count's "1" would
        // otherwise stay in the text and spoil the comparison.
        entry->clear();
        entry->paste();
        // Checked ahead of the text itself because a cut-off paste then shows up as two short
        // numbers.
        EXPECT_EQ(entry->text().size(), pasted.size());
        EXPECT_EQ(entry->text(), pasted);
    }
    // Sorted because the order of findChildren follows the widget tree, which is not what is
    // tested. The comparison proves that the loop reached the eleven expected entries and no
    // other; a new line entry in the window has to be added to the list.
    names.sort();
    EXPECT_EQ(names, QStringList({"concurrency_spin", "count_spin", "key_entry", "mask_input", "neg_input",
                                  "outdir_input", "prompt_txt_input", "results_filter", "retries_spin", "strength_spin", "url_input"}));
}

TEST_F(FormTest, PickersReplaceTheFieldOrLeaveItOnCancel)
{
    enum class Picker { File, Files, Folder };
    struct Case {
        const char* button;
        const char* field;
        Picker picker;
    };
    const Case cases[] = {
        {"choose_url_txt_button", "url_input", Picker::Files},
        {"choose_prompt_txt_button", "prompt_txt_input", Picker::File},
        {"choose_out_button", "outdir_input", Picker::Folder},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.button);
        auto app = make_app(R"({"auto_preview": false})");
        QLineEdit* field = test::find<QLineEdit>(*app, c.field);
        // Two addresses already stand in the field, so the test can tell a pick that replaces the
        // text from one that is appended to it.
        field->setText("https://pasted.example/a.png https://pasted.example/b.png");
        // Queues one answer for the dialog that the button should open; nullopt means the user
        // cancels. The picker for several files has a queue of lists, so a single path is wrapped
        // into a list of one.
        const auto answer = [&](std::optional<QString> path) {
            if (c.picker == Picker::Files)
                dialogs->files_answers.push_back(path ? std::optional<QStringList>(QStringList{*path}) : std::nullopt);
            else
                (c.picker == Picker::Folder ? dialogs->dir_answers : dialogs->file_answers).push_back(path);
        };

        answer(std::nullopt);
        test::find<QPushButton>(*app, c.button)->click();
        EXPECT_EQ(str(field->text()), "https://pasted.example/a.png https://pasted.example/b.png");

        answer(QString("/picked/清单.txt"));
        test::find<QPushButton>(*app, c.button)->click();
        // One file stands alone, unquoted, whichever picker gave it.
        EXPECT_EQ(str(field->text()), "/picked/清单.txt");
        // A button that opened the wrong kind of dialog would leave its queued answer behind, so
        // empty queues show that each click used the intended picker.
        EXPECT_TRUE(dialogs->file_answers.empty() && dialogs->files_answers.empty() && dialogs->dir_answers.empty());
    }
    // The prompt picker asks with the two text filters; the URL picker offers pictures first.
    ASSERT_EQ(dialogs->file_filters_asked.size(), 2u);
    for (const QString& filter : dialogs->file_filters_asked)
        EXPECT_EQ(str(filter), TEXT_FILTER);
    ASSERT_EQ(dialogs->files_filters_asked.size(), 2u);
    for (const QString& filter : dialogs->files_filters_asked)
        EXPECT_EQ(str(filter), "图片或文本 (*.txt *.jpg *.jpeg *.png);;" + std::string(TEXT_FILTER));
    EXPECT_TRUE(dialogs->boxes.empty());
}

TEST_F(FormTest, FolderPickerStartsInTheWorkingDirectoryOrTheFieldsFolder)
{
    auto app = make_app(R"({"auto_preview": false})");
    QLineEdit* field = test::find<QLineEdit>(*app, "outdir_input");
    const QString existing = test::make_temp_dir("start");
    const QString cases[] = {"", existing, " " + existing + " "};  // the field's text is not trimmed
    for (const QString& text : cases) {
        field->setText(text);
        test::find<QPushButton>(*app, "choose_out_button")->click();
        // Keeps back() below from being called on an empty list if the click asked for no folder.
        ASSERT_FALSE(dialogs->dir_starts_asked.empty());
        // An empty field starts the picker in the working directory. Other text is passed on
        // unchanged, so the padded path must arrive with both its blanks.
        EXPECT_EQ(str(dialogs->dir_starts_asked.back()), str(text.isEmpty() ? QDir::currentPath() : text));
        EXPECT_EQ(field->text(), text);  // cancelled
    }
}

// "打开输出" resolves relative names against the working directory, so these run in a fresh one.
class OpenOutputTest : public FormTest {
protected:
    // The working directory belongs to the whole process, so the old one is remembered before the
    // change. gtest calls TearDown even when the assertion here fails, and previous_ is already
    // set by then.
    void SetUp() override
    {
        previous_ = QDir::currentPath();
        work_ = test::make_temp_dir("cwd");
        ASSERT_TRUE(QDir::setCurrent(work_));
    }
    void TearDown() override { QDir::setCurrent(previous_); }

    QString work_;

private:
    QString previous_;
};

TEST_F(OpenOutputTest, CreatesTheTrimmedFolderAndOpensIt)
{
    struct Case {
        const char* name;
        QString field;
        QString created;  // relative to the working directory; empty: nothing created or opened
    };
    const Case cases[] = {
        {"blanks only", "  \t ", ""},
        {"padded name", "  结果 out  ", "结果 out"},
        {"nested missing parents", " a/b/c ", "a/b/c"},
        {"ideographic spaces", QString::fromUtf8("\u3000out2\u3000"), "out2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The dialogs are shared by all cases of the test, so the folders opened for the case
        // before have to be dropped or the count of one below would be wrong.
        dialogs->opened_folders.clear();
        auto app = make_app(R"({"auto_preview": false})");
        QLineEdit* field = test::find<QLineEdit>(*app, "outdir_input");
        field->setText(c.field);
        // Listed just before the click, so that folders made by earlier cases are part of the
        // baseline and only what this click adds would show.
        const QStringList before = QDir(work_).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
        test::find<QPushButton>(*app, "open_output_button")->click();
        // Trimming applies to the path that is used, not to the field: the user's text keeps its
        // blanks.
        EXPECT_EQ(field->text(), c.field);
        EXPECT_TRUE(dialogs->boxes.empty());
        if (c.created.isEmpty()) {
            EXPECT_EQ(QDir(work_).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), before);
            EXPECT_TRUE(dialogs->opened_folders.empty());
        } else {
            const QString expected = QDir(work_).absoluteFilePath(c.created);
            EXPECT_TRUE(QFileInfo(expected).isDir());
            ASSERT_EQ(dialogs->opened_folders.size(), 1u);
            // Both sides are made absolute, so the check holds whether the window hands over a
            // relative or an absolute path.
            EXPECT_EQ(str(QFileInfo(dialogs->opened_folders[0]).absoluteFilePath()), str(expected));
        }
    }
}

TEST_F(OpenOutputTest, PathNamingAFileShowsNothingAndOpensNothing)
{
    test::write_file(work_ + "/plain.txt", "not a folder");
    auto app = make_app(R"({"auto_preview": false})");
    // Two ways for a file to be in the way: the path names the file itself, or the file stands
    // where a parent folder would be needed.
    const QString inputs[] = {" plain.txt ", "plain.txt/below"};
    for (const QString& input : inputs) {
        test::find<QLineEdit>(*app, "outdir_input")->setText(input);
        test::find<QPushButton>(*app, "open_output_button")->click();
    }
    EXPECT_TRUE(dialogs->boxes.empty());
    EXPECT_TRUE(dialogs->opened_folders.empty());
    EXPECT_EQ(test::read_file(work_ + "/plain.txt"), "not a folder");
}

TEST_F(OpenOutputTest, ShellFailureShowsTheErrorBox)
{
    dialogs->open_folder_fails = true;
    auto app = make_app(R"({"auto_preview": false})");
    test::find<QLineEdit>(*app, "outdir_input")->setText("out");
    test::find<QPushButton>(*app, "open_output_button")->click();
    // The folder exists although opening it failed, so it is created first and stays in place when
    // the file manager cannot be started.
    EXPECT_TRUE(QFileInfo(work_ + "/out").isDir());
    ASSERT_EQ(dialogs->boxes.size(), 1u);
    EXPECT_EQ(str(dialogs->boxes[0].kind), "error");
    EXPECT_EQ(str(dialogs->boxes[0].title), "错误");
    EXPECT_EQ(str(dialogs->boxes[0].text), "打开输出目录失败：no file manager");
}

// The arrow keys take the same path as the arrow buttons: stepBy, guarded by stepEnabled.
TEST_F(FormTest, SpinBoxArrowsStopAtTheEndsAndTypedTextStays)
{
    struct Case {
        const char* spin;
        const char* start;  // typed text
        std::vector<Qt::Key> keys;
        const char* expected;
    };
    // Typed text stays as it is until an arrow is used; the step then ends inside the range. From
    // 48, four steps up give 49, 50, 50, 50. From 120, one step down gives 50, not 119. Text that
    // is no number steps to the minimum: "abc" becomes "1" for the count and "x" becomes "0" for
    // the retries.
    const Case cases[] = {
        {"count_spin", "1", {Qt::Key_Down}, "1"},
        {"count_spin", "48", {Qt::Key_Up, Qt::Key_Up, Qt::Key_Up, Qt::Key_Up}, "50"},
        {"count_spin", "2", {Qt::Key_Down, Qt::Key_Down, Qt::Key_Up}, "2"},
        {"count_spin", "120", {}, "120"},
        {"count_spin", "120", {Qt::Key_Down}, "50"},
        {"count_spin", "2.7", {}, "2.7"},
        {"count_spin", "abc", {}, "abc"},
        {"count_spin", "abc", {Qt::Key_Up}, "1"},
        {"strength_spin", "0.8", {Qt::Key_Up, Qt::Key_Up, Qt::Key_Up}, "1.0"},
        {"strength_spin", "0.2", {Qt::Key_Down, Qt::Key_Down, Qt::Key_Down}, "0.0"},
        {"strength_spin", "0.6", {Qt::Key_Up}, "0.7"},
        {"strength_spin", "1.5", {}, "1.5"},
        {"strength_spin", "1.5", {Qt::Key_Up}, "1.0"},
        {"strength_spin", "-0.2", {Qt::Key_Up}, "0.0"},
        {"strength_spin", "word", {}, "word"},
        {"concurrency_spin", "1", {Qt::Key_Down}, "1"},
        {"concurrency_spin", "15", {Qt::Key_Up, Qt::Key_Up}, "16"},
        {"concurrency_spin", "40", {Qt::Key_Down}, "16"},
        {"retries_spin", "0", {Qt::Key_Down}, "0"},
        {"retries_spin", "4", {Qt::Key_Up, Qt::Key_Up}, "5"},
        {"retries_spin", "x", {Qt::Key_Up}, "0"},
    };
    auto app = make_app(R"({"auto_preview": false})");
    app->show();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.spin) + " from " + c.start);
        FreeSpinBox* spin = test::find<FreeSpinBox>(*app, c.spin);
        // Emptied first because the window serves all cases and the typed characters would
        // otherwise join the text left by the previous one.
        spin->set_text_value(QString());
        QTest::keyClicks(spin, QString::fromUtf8(c.start));
        // Return and, further down, the loss of focus are the moments when a Qt spin box normally
        // interprets its text and corrects it. Both are sent so that "120" or "word" is shown to
        // survive them.
        QTest::keyClick(spin, Qt::Key_Return);
        for (Qt::Key key : c.keys)
            QTest::keyClick(spin, key);
        QFocusEvent out(QEvent::FocusOut, Qt::TabFocusReason);
        QApplication::sendEvent(spin, &out);
        EXPECT_EQ(str(spin->text_value()), c.expected);
    }
}

// Where a widget sits inside its group, measured from both sides: rect shows whether it moved or
// grew, right_gap whether it kept its distance from the right edge.
struct Geometry {
    QRect rect;  // in the coordinates of the widget's group box
    int right_gap;  // from the widget's right edge to the group's right edge
};

Geometry geometry_in_group(QWidget* widget, QWidget* group)
{
    const QRect rect(widget->mapTo(group, QPoint(0, 0)), widget->size());
    // Uses x plus width because QRect::right() is one less than the true edge. With x 10 and width
    // 20 the edge is at 30 while right() gives 29; in a group 100 wide the gap is then 70.
    return {rect, group->width() - (rect.x() + rect.width())};
}

// Resizes the window and returns once the layout has settled, so that geometry read afterwards
// belongs to the new size. A failed assertion leaves only this helper: the failure is recorded,
// but the calling test goes on.
void wait_for_size(App& app, QSize size)
{
    app.resize(size);
    ASSERT_TRUE(test::wait_until([&] { return app.size() == size; }));
    // The window can have its new size while its children still wait for theirs. Activating the
    // layout places them now, and processing events delivers the resizes that follow further down
    // the tree.
    app.layout()->activate();
    QApplication::processEvents();
}

TEST_F(FormTest, WideningGivesTheWidthToTheStretchingColumns)
{
    auto app = make_app(R"({"auto_preview": false})");
    app->show();
    wait_for_size(*app, QSize(1000, 780));

    // How a widget may react to 400 more pixels of window width. Grows takes a share of them; the
    // other two keep their width, and StaysRight also keeps its distance from the group's right
    // edge.
    enum Expect { Grows, StaysLeft, StaysRight };
    struct Case {
        QGroupBox* group;
        const char* name;
        Expect expect;
    };
    const Case cases[] = {
        {test::find<QGroupBox>(app, "group_basic"), "key_entry", Grows},
        {test::find<QGroupBox>(app, "group_basic"), "outdir_input", Grows},
        {test::find<QGroupBox>(app, "group_basic"), "key_status_label", StaysLeft},
        {test::find<QGroupBox>(app, "group_basic"), "choose_out_button", StaysLeft},
        {test::find<QGroupBox>(app, "group_basic"), "open_output_button", StaysRight},
        {test::find<QGroupBox>(app, "group_basic"), "count_spin", StaysRight},
        {test::find<QGroupBox>(app, "group_basic"), "auto_preview_check", StaysRight},
        {test::find<QGroupBox>(app, "group_input"), "url_input", Grows},
        {test::find<QGroupBox>(app, "group_input"), "prompt_txt_input", Grows},
        {test::find<QGroupBox>(app, "group_input"), "mask_input", Grows},
        {test::find<QGroupBox>(app, "group_input"), "neg_input", Grows},
        {test::find<QGroupBox>(app, "group_input"), "prompt_default_edit", Grows},
        {test::find<QGroupBox>(app, "group_input"), "neg_template_combo", Grows},
        {test::find<QGroupBox>(app, "group_input"), "fill_template_button", StaysLeft},
        {test::find<QGroupBox>(app, "group_input"), "append_template_button", StaysRight},
        {test::find<QGroupBox>(app, "group_input"), "template_hint_label", StaysRight},
        {test::find<QGroupBox>(app, "group_input"), "choose_url_txt_button", StaysRight},
        {test::find<QGroupBox>(app, "group_input"), "choose_prompt_txt_button", StaysRight},
        {test::find<QGroupBox>(app, "group_input"), "strength_spin", StaysLeft},
        {test::find<QGroupBox>(app, "group_basic"), "concurrency_spin", StaysLeft},
        {test::find<QGroupBox>(app, "group_basic"), "retries_spin", StaysLeft},
        {test::find<QGroupBox>(app, "group_basic"), "skip_done_check", StaysLeft},
    };
    // Runs parallel to cases: entry i holds the geometry of cases[i] at the smaller width.
    std::vector<Geometry> before;
    for (const Case& c : cases)
        before.push_back(geometry_in_group(test::find<QWidget>(*app, c.name), c.group));
    const int fill_x_before = geometry_in_group(test::find<QWidget>(*app, "fill_template_button"), test::find<QGroupBox>(app, "group_input")).rect.x();
    const int hint_width_before = test::find<QWidget>(*app, "param_hint_label")->width();

    wait_for_size(*app, QSize(1400, 780));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const Geometry after = geometry_in_group(test::find<QWidget>(*app, c.name), c.group);
        // Height and vertical position must not change for any of the widgets, so widening may not
        // wrap a row or push one down.
        EXPECT_EQ(after.rect.height(), before[i].rect.height());
        EXPECT_EQ(after.rect.y(), before[i].rect.y());
        switch (c.expect) {
        case Grows:
            // The margin of 100 asks for a real share of the extra 400 pixels, so a shift of a few
            // pixels from rounding does not pass as growth.
            EXPECT_GT(after.rect.width(), before[i].rect.width() + 100);
            break;
        case StaysLeft:  // natural width; may move with the growing columns on its left
            EXPECT_EQ(after.rect.width(), before[i].rect.width());
            EXPECT_GT(after.right_gap, 0);
            break;
        case StaysRight:
            EXPECT_EQ(after.rect.width(), before[i].rect.width());
            EXPECT_EQ(after.right_gap, before[i].right_gap);
            break;
        }
    }
    // "填入模板" sits at the left of its growing column, which moves right with columns 1 and 2.
    EXPECT_GT(geometry_in_group(test::find<QWidget>(*app, "fill_template_button"), test::find<QGroupBox>(app, "group_input")).rect.x(),
              fill_x_before + 100);
    // The key status label and "选择目录" stay at the left of column 4, not at the right.
    EXPECT_GT(geometry_in_group(test::find<QWidget>(*app, "key_status_label"), test::find<QGroupBox>(app, "group_basic")).right_gap, 150);
    QWidget* hint = test::find<QWidget>(*app, "param_hint_label");
    // The hint keeps its width while the window grows from 1000 to 1400, and that width is at most
    // 720.
    EXPECT_EQ(hint->width(), hint_width_before);
    EXPECT_LE(hint->width(), 720);
}

// The batch options form a third row of "基础配置": label, spin box, label, spin box, check box from
// the left, below everything of the first two rows.
TEST_F(FormTest, BatchOptionsFormAThirdRowBelowTheFirstTwo)
{
    auto app = make_app(R"({"auto_preview": false})");
    app->show();
    wait_for_size(*app, QSize(1000, 780));
    const auto rect = [&](QWidget* widget) {
        return QRect(widget->mapTo(test::find<QGroupBox>(app, "group_basic"), QPoint(0, 0)), widget->size());
    };
    // Becomes the lowest bottom edge among widgets of the first two rows. QRect::bottom() is the
    // last row of pixels inside the widget, so a top greater than it means no overlap at all.
    int above = 0;
    for (const char* name : {"key_entry", "outdir_input", "count_spin", "auto_preview_check", "open_output_button"})
        above = std::max(above, rect(test::find<QWidget>(*app, name)).bottom());
    QLabel* concurrency_label = nullptr;
    QLabel* retries_label = nullptr;
    // The labels are found by the text they show, so a change of wording ends the test at the
    // assertions below instead of leading to a null pointer.
    for (QLabel* label : test::find<QGroupBox>(app, "group_basic")->findChildren<QLabel*>()) {
        if (label->text() == QStringLiteral("并发数："))
            concurrency_label = label;
        if (label->text() == QStringLiteral("失败重试："))
            retries_label = label;
    }
    ASSERT_NE(concurrency_label, nullptr);
    ASSERT_NE(retries_label, nullptr);
    auto* skip = test::find<QCheckBox>(*app, "skip_done_check");
    EXPECT_EQ(skip->text(), QStringLiteral("跳过已完成"));
    const QWidget* row[] = {concurrency_label, test::find<QWidget>(*app, "concurrency_spin"), retries_label,
                            test::find<QWidget>(*app, "retries_spin"), skip};
    // Holds the right edge of the widget before, so each widget must begin beyond the end of its
    // neighbour. Starting at -1 lets the first one sit at 0.
    int left = -1;
    for (const QWidget* widget : row) {
        const QRect r = rect(const_cast<QWidget*>(widget));
        EXPECT_GT(r.top(), above) << widget->objectName().toStdString();
        EXPECT_GT(r.left(), left) << widget->objectName().toStdString();
        left = r.right();
    }
    // Its labels start where the labels of the rows above start.
    QLabel* key_label = nullptr;
    for (QLabel* label : test::find<QGroupBox>(app, "group_basic")->findChildren<QLabel*>()) {
        if (label->text() == QStringLiteral("Ark API Key："))
            key_label = label;
    }
    ASSERT_NE(key_label, nullptr);
    EXPECT_EQ(rect(concurrency_label).left(), rect(key_label).left());
}

TEST_F(FormTest, TallerWindowLeavesTheFormAsItIs)
{
    auto app = make_app(R"({"auto_preview": false})");
    app->show();
    wait_for_size(*app, QSize(1000, 1000));  // the whole form in view
    const char* const names[] = {"key_entry", "url_input", "prompt_default_edit", "neg_template_combo",
                                 "strength_spin", "param_hint_label"};
    std::vector<QRect> before;
    // Positions are taken in window coordinates, so a shift of a whole group shows up as well as
    // one inside it.
    for (const char* name : names)
        before.push_back(QRect(test::find<QWidget>(*app, name)->mapTo(app.get(), QPoint(0, 0)),
                               test::find<QWidget>(*app, name)->size()));
    const int basic_height = test::find<QGroupBox>(app, "group_basic")->height();
    const int input_height = test::find<QGroupBox>(app, "group_input")->height();

    // Only the height differs from the first size; with the width kept at 1000, any change found
    // below comes from the extra 200 pixels of height.
    wait_for_size(*app, QSize(1000, 1200));
    for (std::size_t i = 0; i < std::size(names); ++i) {
        SCOPED_TRACE(names[i]);
        QWidget* widget = test::find<QWidget>(*app, names[i]);
        EXPECT_EQ(QRect(widget->mapTo(app.get(), QPoint(0, 0)), widget->size()), before[i]);
    }
    EXPECT_EQ(test::find<QGroupBox>(app, "group_basic")->height(), basic_height);
    EXPECT_EQ(test::find<QGroupBox>(app, "group_input")->height(), input_height);  // the log below takes the height
}

TEST_F(FormTest, FocusMovesInCreationOrder)
{
    auto app = make_app(R"({"auto_preview": false})");
    const QStringList expected = {
        "key_entry", "save_key_button", "outdir_input", "choose_out_button", "open_output_button", "count_spin",
        "auto_preview_check", "concurrency_spin", "retries_spin", "skip_done_check", "url_input", "choose_url_txt_button", "prompt_txt_input", "choose_prompt_txt_button",
        "mask_input", "prompt_default_edit", "neg_input", "neg_template_combo", "fill_template_button",
        "append_template_button", "strength_spin", "watermark_check", "name_by_input_check"};
    QWidget* start = test::find<QWidget>(*app, "key_entry");
    QStringList order;
    // Qt's focus chain is a ring that also runs through widgets the test does not care about. The
    // walk goes once round from the key entry and notes a name only if it is expected and not
    // noted yet. A control missing from the list is therefore passed over without a failure, so a
    // new one has to be added by hand.
    QWidget* widget = start;
    do {
        if (expected.contains(widget->objectName()) && !order.contains(widget->objectName()))
            order << widget->objectName();
        widget = widget->nextInFocusChain();
    } while (widget && widget != start);
    EXPECT_EQ(order, expected);
}

}  // namespace
}  // namespace vellumia
