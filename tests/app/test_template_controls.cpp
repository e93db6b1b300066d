/*
 * Drives the negative-prompt template list and its two buttons in a real App window, checking the
 * resulting text, the log lines and the popup state. The fixture builds a new window for each test
 * from a temporary settings file and finds the widgets by object name. Tests that work through the
 * popup call show() first, while the plain button tests leave the window hidden. Popup tests read
 * two signals, whether the list's view is visible and the list's "_posted" property, and wait for
 * them to change instead of sleeping for a fixed time.
 */
#include "app/app.h"

#include "support/gui_support.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace vellumia {
namespace {

const char* const GENERAL_NAME = "通用（推荐）";
const char* const GOODS_NAME = "商品图";
const char* const CUSTOM_NAME = "自定义（不覆盖）";
// Both template texts are compared as whole strings, so changing a term or separator in the
// window's templates means changing it here too.
const char* const GENERAL_TEXT =
    "模糊, 低清晰度, 噪点, 锯齿, 水印, 文字, logo, 重复物体, 变形, 畸变, 过曝, 欠曝, 色彩失真, "
    "blurry, low quality, watermark, text, distorted";
const char* const GOODS_TEXT =
    "模糊, 低清晰度, 水印, 文字, logo, 重复商品, 边缘残缺, 抠图痕迹, 阴影异常, 比例失真, 颜色偏差, "
    "blurry, watermark, text, duplicated object, bad edges";

// Converts to UTF-8, which lets window text be compared with the literals here.
std::string str(const QString& text) { return text.toStdString(); }
// Taking std::string parameters allows two C string constants to be joined, which a plain + cannot
// do.
std::string cat(const std::string& a, const std::string& b) { return a + b; }

// Counts how often a widget is shown: the list's popup must open once per press, never twice.
class ShowCounter : public QObject {
public:
    int shows = 0;
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Show)
            ++shows;
        // Returning false passes the event on, so counting does not keep the popup from opening.
        return false;
    }
};

class TemplateControlsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        App::Deps deps =
            test::window_deps(test::make_temp_dir("tpl") + "/settings_ui_opt.json", std::make_shared<test::FakeDialogs>());
        // Must be written before App is built; "neg" supplies the starting text that
        // CustomEntryChangesNothing expects to find untouched.
        test::write_file(deps.settings_path, R"({"auto_preview": false, "neg": "起始负面"})");
        app = std::make_unique<App>(deps);
        list = app->findChild<QComboBox*>("neg_template_combo");
        neg = app->findChild<QLineEdit*>("neg_input");
        fill = app->findChild<QPushButton*>("fill_template_button");
        append = app->findChild<QPushButton*>("append_template_button");
        // A fatal failure in SetUp makes gtest skip the test body, so tests can use these pointers
        // unchecked.
        ASSERT_TRUE(list && neg && fill && append);
    }

    void show()
    {
        app->show();
        app->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(app.get()));
    }

    QString log_text() const { return test::find<QPlainTextEdit>(app, "log_view")->toPlainText(); }
    bool popup_open() const { return list->view()->isVisible(); }
    // A property that was never set reads as false, the same as a cleared mark.
    bool posted_mark() const { return list->property("_posted").toBool(); }

    // Picks entry `index` from the opened list the way the operator does, with the keyboard.
    void pick(int index)
    {
        list->showPopup();
        ASSERT_TRUE(test::wait_until([&] { return popup_open(); }));
        // Moves only the highlight in the popup; the Return key then makes the choice, which Qt
        // reports as activated even if that entry was already current.
        list->view()->setCurrentIndex(list->model()->index(index, 0));
        QTest::keyClick(list->view(), Qt::Key_Return);
        ASSERT_TRUE(test::wait_until([&] { return !popup_open(); }));
    }

    std::unique_ptr<App> app;
    // These four are borrowed: the widgets belong to the window and die with app.
    QComboBox* list = nullptr;
    QLineEdit* neg = nullptr;
    QPushButton* fill = nullptr;
    QPushButton* append = nullptr;
};

TEST_F(TemplateControlsTest, ButtonsFillOrExtendTheNegativePrompt)
{
    struct Case {
        const char* name;
        const char* template_name;
        bool append;
        const char* current;
        std::string expected;
        std::string log_line;
    };
    // Blanks around the current text are dropped, and text that is only blanks, including U+3000,
    // counts as empty and is logged as a fill. A trailing comma of either width is kept and gets
    // one space: " 变形，  " becomes "变形， " plus the template. Other text gets ", " first, as "多余手指,
    // " shows.
    const Case cases[] = {
        {"replace over text", GENERAL_NAME, false, "手写, 词", GENERAL_TEXT, cat("已填入负面模板：", GENERAL_NAME)},
        {"replace on empty", GOODS_NAME, false, "", GOODS_TEXT, cat("已填入负面模板：", GOODS_NAME)},
        {"append on empty", GOODS_NAME, true, "", GOODS_TEXT, cat("已填入负面模板：", GOODS_NAME)},
        {"append on blanks", GENERAL_NAME, true, " \t\u3000 ", GENERAL_TEXT, cat("已填入负面模板：", GENERAL_NAME)},
        {"append after ','", GOODS_NAME, true, "变形,", cat("变形, ", GOODS_TEXT), cat("已追加负面模板：", GOODS_NAME)},
        {"append after '，' and blanks", GOODS_NAME, true, " 变形，  ", cat("变形， ", GOODS_TEXT),
         cat("已追加负面模板：", GOODS_NAME)},
        {"append after a term", GENERAL_NAME, true, "  多余手指 ", cat("多余手指, ", GENERAL_TEXT),
         cat("已追加负面模板：", GENERAL_NAME)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one window, so the log is cleared first. Selecting an entry from code
        // must not log a fill of its own, or the single-line comparison below fails.
        test::find<QPlainTextEdit>(app, "log_view")->clear();
        list->setCurrentText(QString::fromUtf8(c.template_name));
        neg->setText(QString::fromUtf8(c.current));
        (c.append ? append : fill)->click();
        EXPECT_EQ(str(neg->text()), c.expected);
        EXPECT_EQ(str(log_text()), c.log_line);
        EXPECT_EQ(str(list->currentText()), c.template_name);
    }
}

TEST_F(TemplateControlsTest, AppendingTwiceRepeatsTheTerms)
{
    list->setCurrentText(QString::fromUtf8(GOODS_NAME));
    neg->setText("");
    // The first click finds an empty field and logs a fill; the second finds text and logs an
    // append, with no removal of duplicates.
    append->click();
    append->click();
    EXPECT_EQ(str(neg->text()), cat(cat(GOODS_TEXT, ", "), GOODS_TEXT));
    EXPECT_EQ(str(log_text()), cat(cat("已填入负面模板：商品图", "\n"), "已追加负面模板：商品图"));
}

TEST_F(TemplateControlsTest, CustomEntryChangesNothing)
{
    show();
    // Picking through the popup also covers the pick itself, which must neither touch the text nor
    // log.
    pick(list->findText(QString::fromUtf8(CUSTOM_NAME)));
    ASSERT_EQ(str(list->currentText()), CUSTOM_NAME);
    fill->click();
    append->click();
    EXPECT_EQ(str(neg->text()), "起始负面");
    EXPECT_EQ(str(log_text()), "");
}

TEST_F(TemplateControlsTest, PickingFromTheListReplacesEveryTime)
{
    show();
    pick(list->findText(QString::fromUtf8(GOODS_NAME)));
    EXPECT_EQ(str(neg->text()), GOODS_TEXT);
    neg->setText("手改过的负面");
    // The current index does not change here, so a reaction tied only to index changes would miss
    // this pick and leave the hand-edited text.
    pick(list->currentIndex());  // the name already shown, picked again
    EXPECT_EQ(str(neg->text()), GOODS_TEXT);
    EXPECT_EQ(str(log_text()), cat(cat("已填入负面模板：商品图", "\n"), "已填入负面模板：商品图"));
    neg->setText("再改一次");
    EXPECT_EQ(str(list->currentText()), GOODS_NAME);  // hand edits leave the name shown
}

TEST_F(TemplateControlsTest, PressOnTheTextPartOpensTheListOnce)
{
    show();
    ShowCounter counter;
    // The view sits in the popup's own top-level window, so that window receives the Show event to
    // be counted.
    list->view()->window()->installEventFilter(&counter);
    ASSERT_FALSE(popup_open());
    const QPoint text_part(8, list->height() / 2);  // far from the arrow at the right
    QTest::mouseClick(list, Qt::LeftButton, Qt::NoModifier, text_part);
    ASSERT_TRUE(test::wait_until([&] { return posted_mark(); }));
    EXPECT_TRUE(popup_open());
    // Checked with the mark set and again after it clears, so a late second opening is caught too.
    EXPECT_EQ(counter.shows, 1);
    // The posted opening found the list open and left it so, also once its mark has gone.
    ASSERT_TRUE(test::wait_until([&] { return !posted_mark(); }));
    EXPECT_TRUE(popup_open());
    EXPECT_EQ(counter.shows, 1);
    list->hidePopup();
}

TEST_F(TemplateControlsTest, AltDownOpensTheList)
{
    show();
    list->setFocus();
    QTest::keyClick(list, Qt::Key_Down, Qt::AltModifier);
    // The keyboard route must set the mark as well; an open list alone would not satisfy this
    // test.
    ASSERT_TRUE(test::wait_until([&] { return posted_mark(); }));
    EXPECT_TRUE(popup_open());
    list->hidePopup();
}

// Qt's own handling opens the list on every press anyway, so the added handler is driven alone here.
TEST_F(TemplateControlsTest, PostedMarkBlocksAnotherOpeningFor250Ms)
{
    show();
    QObject* handler = list->findChild<QObject*>("click_post_filter");
    ASSERT_TRUE(handler);
    const QPoint text_part(8, list->height() / 2);
    const auto press = [&] {
        // The event goes to the handler only, never to the list, so any opening seen comes from
        // the handler.
        QMouseEvent event(QEvent::MouseButtonPress, QPointF(text_part), list->mapToGlobal(QPointF(text_part)),
                          Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
        EXPECT_FALSE(handler->eventFilter(list, &event));  // never consumes the press
    };

    press();
    ASSERT_TRUE(test::wait_until([&] { return popup_open() && posted_mark(); }));
    // Closing the popup leaves the mark set, so the refusal below is due to the mark and not to a
    // list that is already open.
    list->hidePopup();
    ASSERT_TRUE(test::wait_until([&] { return !popup_open(); }));

    ASSERT_TRUE(posted_mark()) << "the machine was too slow to stay within 250 ms";
    press();  // within 250 ms of the opening
    // Absence cannot be waited for, so the queues are drained instead, giving a wrongly posted
    // opening its chance to run before the check.
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    EXPECT_FALSE(popup_open());

    ASSERT_TRUE(test::wait_until([&] { return !posted_mark(); }));
    press();
    EXPECT_TRUE(test::wait_until([&] { return popup_open(); }));
    list->hidePopup();

    list->setEnabled(false);
    // The mark must be gone first; otherwise it, and not the disabled state, could be what blocks
    // this press.
    ASSERT_TRUE(test::wait_until([&] { return !posted_mark(); }));
    press();
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    EXPECT_FALSE(popup_open());
    EXPECT_FALSE(posted_mark());
}

}  // namespace
}  // namespace vellumia
