/*
 * Checks how the main window loads, masks, replaces and saves an API key, using a store held in
 * memory. The fixture builds a fresh window and store for a case, and the tests then compare the
 * entry's text, its masked display, the status label and the key in effect. A loaded key is
 * represented in the entry by the text saved_key_mask, not by the key itself. The start-up read is
 * answered later than the window is shown, so a test either waits for that answer or holds it back
 * and releases it by hand.
 */
#include "app/app.h"
#include "core/constants.h"
#include "keys/key_store.h"

#include "support/gui_support.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vellumia {
namespace {

const char* const PLACEHOLDER_BOX = "当前已是已保存的 Key 占位（星号）。如需更换，请先点击输入框再粘贴新 Key。";
const char* const SAVED_BOX = "Key 已保存到系统凭据（下次自动加载，界面不显示明文）。";
// The mask shows one asterisk per character, and saved_key_mask has 14 of them (5+1+3+1+4), so the
// display says nothing about the length of the stored key.
const QString STARS_14(14, QLatin1Char('*'));

// Converts to UTF-8, so that the Chinese texts compare with the plain literals by content and
// print readably on failure.
std::string str(const QString& text) { return text.toStdString(); }

// NoEntry and ReadFails both have a store without an entry, but the second also fails the read;
// None hands the window a null store.
enum class Store { Key, EmptyKey, NoEntry, ReadFails, None };

// A window over an in-memory store (or none), shown and active so that clicks give focus.
class KeyTest : public ::testing::Test {
protected:
    // With `held`, the store's answer to the start-up read waits for store->answer_reads().
    void open(Store kind, const QString& stored = "  sk-stored-key-0123456789abcdef  ", bool held = false)
    {
        build(kind, stored, held);
        app->show();
        app->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(app.get()));
        // Waiting for the answer makes the status and entry final before the test looks at them. A
        // held read would not answer here, and without a store there is nothing to wait for.
        if (!held && store) {
            ASSERT_TRUE(test::wait_until([this] { return store->answers == 1; }));
        }
    }

    // The window, not shown yet.
    void build(Store kind, const QString& stored, bool held)
    {
        // Tests with a table of cases come here once per case; a store kept from the last one
        // would otherwise be handed to the window in the None case.
        store.reset();
        if (kind != Store::None) {
            store = std::make_shared<test::MemoryKeyStore>();
            // The text is stored as given, blanks included. The default has two blanks on each
            // side, while the tests expect the effective key without them.
            if (kind == Store::Key)
                store->entries[{APP_VENDOR, APP_KEY_NAME}] = stored;
            if (kind == Store::EmptyKey)
                store->entries[{APP_VENDOR, APP_KEY_NAME}] = "";
            store->fail_reads = kind == Store::ReadFails;
            store->hold_reads = held;
        }
        App::Deps deps = test::window_deps(test::make_temp_dir("key") + "/settings_ui_opt.json", dialogs);
        deps.key_store = store;
        test::write_file(deps.settings_path, R"({"auto_preview": false})");
        // The new window is constructed before the assignment destroys the old one. The three
        // pointers below point into the old window until they are looked up again.
        app = std::make_unique<App>(deps);
        entry = app->findChild<QLineEdit*>("key_entry");
        status = app->findChild<QLabel*>("key_status_label");
        save = app->findChild<QPushButton*>("save_key_button");
        ASSERT_TRUE(entry && status && save);
    }

    void click_entry() { QTest::mouseClick(entry, Qt::LeftButton); }

    // The stand-in for the stored key, as the operator sees it: 14 asterisks.
    bool placeholder_shown() const { return entry->text() == "saved_key_mask" && entry->displayText() == STARS_14; }

    // Replaces the entry's text as typing or pasting does (QTest's key clicks know Latin-1 only).
    void type(const QString& text)
    {
        // The click comes first so that a placeholder is cleared by the focus change, as it is for
        // an operator.
        click_entry();
        entry->selectAll();
        // With the whole text selected, inserting an empty string just deletes it, which is how
        // type("") empties the entry.
        entry->insert(text);
    }

    // Shared with the window, so a test can change entries or failure flags while the window is
    // running.
    std::shared_ptr<test::MemoryKeyStore> store;
    std::shared_ptr<test::FakeDialogs> dialogs = std::make_shared<test::FakeDialogs>();
    std::unique_ptr<App> app;
    // These three are owned by the window and are valid only until the next build().
    QLineEdit* entry = nullptr;
    QLabel* status = nullptr;
    QPushButton* save = nullptr;
};

TEST_F(KeyTest, StartUpShowsThePlaceholderOnlyForANonEmptyStoredKey)
{
    struct Case {
        const char* name;
        Store store;
        const char* status;
        bool placeholder;
        const char* effective;
    };
    const Case cases[] = {
        {"stored key", Store::Key, "已加载保存的 Key", true, "sk-stored-key-0123456789abcdef"},
        {"empty stored key", Store::EmptyKey, "未保存 Key", false, ""},
        {"nothing stored", Store::NoEntry, "未保存 Key", false, ""},
        {"read fails", Store::ReadFails, "未保存 Key", false, ""},
        {"no store", Store::None, "未保存 Key", false, ""},
    };
    // The last four cases expect the same status and no box: a failed read or a missing store
    // looks like having no key and does not interrupt start-up.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open(c.store);
        EXPECT_EQ(str(status->text()), c.status);
        EXPECT_EQ(placeholder_shown(), c.placeholder);
        // Showing and activating the window gave the entry the focus without taking the placeholder.
        EXPECT_EQ(str(entry->text()), c.placeholder ? "saved_key_mask" : "");
        EXPECT_EQ(entry->displayText(), c.placeholder ? STARS_14 : QString());
        EXPECT_EQ(str(app->_get_effective_key()), c.effective);
        EXPECT_TRUE(dialogs->boxes.empty());
    }
}

// Counts paint events and records what the store had been asked when the first one came.
class PaintWatch : public QObject {
public:
    // Keeps a reference, so the store has to outlive the watch.
    explicit PaintWatch(const test::MemoryKeyStore& store) : store_(store) {}
    int paints = 0;
    // Stays -1 if no paint was seen, so the comparison with 0 also fails when the window was not
    // painted at all.
    int reads_at_first_paint = -1;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // The increment sits behind the type check, so only paint events count, and only the first
        // one records. A filter runs before the widget handles the event, so the figure is taken
        // before that paint is carried out.
        if (event->type() == QEvent::Paint && paints++ == 0)
            reads_at_first_paint = store_.reads + store_.reads_asked;
        return QObject::eventFilter(watched, event);
    }

private:
    const test::MemoryKeyStore& store_;
};

TEST_F(KeyTest, TheWindowIsPaintedBeforeTheStoreIsAskedAndUpdatesWhenItAnswers)
{
    build(Store::Key, "sk-stored-key-0123456789abcdef", true);
    PaintWatch watch(*store);
    app->installEventFilter(&watch);
    // Gives a read queued by the constructor the chance to run, so that the zero below means
    // something.
    QCoreApplication::processEvents();
    EXPECT_EQ(store->reads + store->reads_asked, 0) << "asked before the window was shown";

    app->show();
    ASSERT_TRUE(test::wait_until([&] { return store->reads_asked == 1; }));
    EXPECT_EQ(watch.reads_at_first_paint, 0);
    EXPECT_EQ(store->reads, 0);  // never a blocking read
    // The window goes on painting while the store has not answered.
    const int paints = watch.paints;
    // update() only schedules a paint; the wait that follows runs the events that carry it out.
    app->update();
    ASSERT_TRUE(test::wait_until([&] { return watch.paints > paints; }));
    EXPECT_EQ(str(status->text()), "未保存 Key");
    EXPECT_EQ(str(entry->text()), "");

    // The label is checked right after this call with no events processed between, so the answer
    // has to take effect within it.
    ASSERT_TRUE(store->answer_reads());
    EXPECT_EQ(str(status->text()), "已加载保存的 Key");
    EXPECT_TRUE(placeholder_shown());
    EXPECT_EQ(entry->displayText(), STARS_14);
    EXPECT_EQ(str(app->_get_effective_key()), "sk-stored-key-0123456789abcdef");
    EXPECT_EQ(store->reads_asked, 1);
}

TEST_F(KeyTest, ALateAnswerLeavesWhatTheOperatorDidInPlace)
{
    struct Case {
        const char* name;
        Store store;
        // Runs after the read has been asked for and before it is answered.
        std::function<void()> before_answer;
        const char* entry;
        bool placeholder;
        const char* status;
        const char* effective;
    };
    // A typed " sk-typed " keeps its blanks in the entry while the effective key is trimmed. After
    // a click the entry stays empty, yet the stored key takes effect. After a save the late
    // "sk-stale" must replace neither the saved key nor its status.
    const Case cases[] = {
        {"nothing done", Store::Key, [] {}, "saved_key_mask", true, "已加载保存的 Key", "sk-stored"},
        {"key typed", Store::Key, [this] { type(" sk-typed "); }, " sk-typed ", false, "已加载保存的 Key", "sk-typed"},
        {"entry clicked into", Store::Key, [this] { click_entry(); }, "", false, "已加载保存的 Key", "sk-stored"},
        {"key saved", Store::Key,
         [this] {
             type("sk-saved");
             save->click();
             store->entries[{APP_VENDOR, APP_KEY_NAME}] = "sk-stale";  // what the late read will say
         },
         "saved_key_mask", true, "已保存 Key", "sk-saved"},
        {"nothing stored", Store::NoEntry, [] {}, "", false, "未保存 Key", ""},
        {"read fails", Store::ReadFails, [] {}, "", false, "未保存 Key", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open(c.store, "sk-stored", true);
        // A held open() returns without waiting, so the read may not have been asked for yet.
        ASSERT_TRUE(test::wait_until([this] { return store->reads_asked == 1; }));
        c.before_answer();
        ASSERT_TRUE(store->answer_reads());
        EXPECT_EQ(str(entry->text()), c.entry);
        EXPECT_EQ(placeholder_shown(), c.placeholder);
        EXPECT_EQ(str(status->text()), c.status);
        EXPECT_EQ(str(app->_get_effective_key()), c.effective);
    }
}

TEST_F(KeyTest, FocusInEmptiesOnlyThePlaceholder)
{
    struct Case {
        const char* name;
        Store store;
        std::function<void()> reach_state;
        const char* entry_after;
        const char* effective_after;
    };
    const Case cases[] = {
        {"placeholder", Store::Key, [] {}, "", "sk-stored-key-0123456789abcdef"},
        {"no key", Store::NoEntry, [] {}, "", ""},
        {"emptied", Store::Key, [this] { click_entry(); }, "", "sk-stored-key-0123456789abcdef"},
        {"typed", Store::Key, [this] { type("sk-typed"); }, "sk-typed", "sk-typed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open(c.store);
        c.reach_state();
        // The entry already has the focus from start-up, so a click alone would bring no focus-in
        // event. Moving the focus to the button, without pressing it, makes the next click a real
        // return and saves nothing.
        save->setFocus(Qt::TabFocusReason);  // leave the entry, then come back
        click_entry();
        EXPECT_EQ(str(entry->text()), c.entry_after);
        EXPECT_FALSE(placeholder_shown());
        EXPECT_EQ(str(app->_get_effective_key()), c.effective_after);
    }
}

TEST_F(KeyTest, EffectiveKey)
{
    struct Case {
        const char* name;
        Store store;
        std::optional<QString> typed;  // nullopt: the entry is left as start-up made it
        const char* effective;
    };
    // Blanks include the tab and the ideographic space U+3000. An entry that is empty after
    // trimming falls back to the stored key, and the placeholder must give the stored key rather
    // than its own text.
    const Case cases[] = {
        {"typed over a stored key", Store::Key, QString("sk-typed-key"), "sk-typed-key"},
        {"typed with blanks", Store::NoEntry, QString(" \t sk-padded\u3000 "), "sk-padded"},
        {"emptied", Store::Key, QString(""), "sk-stored-key-0123456789abcdef"},
        {"blanks only", Store::Key, QString("   "), "sk-stored-key-0123456789abcdef"},
        {"placeholder", Store::Key, std::nullopt, "sk-stored-key-0123456789abcdef"},
        {"nothing anywhere", Store::NoEntry, QString(""), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open(c.store);
        if (c.typed)
            type(*c.typed);
        EXPECT_EQ(str(app->_get_effective_key()), c.effective);
    }
}

TEST_F(KeyTest, SaveKeyChecksInOrder)
{
    open(Store::Key, "sk-old");
    struct Step {
        const char* name;
        std::function<void()> before;
        const char* kind;
        const char* title;
        QString text;
        const char* stored_after;
        const char* effective_after;  // the stored key as this run knows it, where nothing typed hides it
        bool placeholder_after;
        const char* entry_after;
        const char* status_after;
    };
    // The steps share one window and each starts from what the last one left, so their order
    // matters. A failed write leaves "sk-old" stored, but the typed "sk-new-key" is in effect
    // until the entry is emptied. A successful save brings the placeholder back, so pressing again
    // gets the placeholder's box.
    const Step steps[] = {
        {"placeholder", [] {}, "information", "提示", PLACEHOLDER_BOX, "sk-old", "sk-old", true, "saved_key_mask",
         "已加载保存的 Key"},
        {"nothing typed", [this] { type(" \t\u3000 "); }, "warning", "提示", "请先输入 API Key。", "sk-old",
         "sk-old", false, " \t\u3000 ", "已加载保存的 Key"},
        {"write fails", [this] { type("  sk-new-key  "); store->fail_writes = true; }, "error", "错误",
         "保存失败：store locked", "sk-old", "sk-new-key", false, "  sk-new-key  ", "已加载保存的 Key"},
        // Emptied, the entry shows that the failed write left the stored key as it was.
        {"emptied after the failed write", [this] { type(""); }, "warning", "提示", "请先输入 API Key。", "sk-old",
         "sk-old", false, "", "已加载保存的 Key"},
        {"saved", [this] { type("  sk-new-key  "); store->fail_writes = false; }, "information", "成功", SAVED_BOX,
         "sk-new-key", "sk-new-key", true, "saved_key_mask", "已保存 Key"},
        {"pressed again", [] {}, "information", "提示", PLACEHOLDER_BOX, "sk-new-key", "sk-new-key", true,
         "saved_key_mask", "已保存 Key"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.before();
        // Each press must produce exactly one box, so those of earlier steps are dropped first.
        dialogs->boxes.clear();
        save->click();
        ASSERT_EQ(dialogs->boxes.size(), 1u);
        EXPECT_EQ(str(dialogs->boxes[0].kind), step.kind);
        EXPECT_EQ(str(dialogs->boxes[0].title), step.title);
        EXPECT_EQ(str(dialogs->boxes[0].text), str(step.text));
        EXPECT_EQ(str(store->entries[{APP_VENDOR, APP_KEY_NAME}]), step.stored_after);
        EXPECT_EQ(str(app->_get_effective_key()), step.effective_after);
        EXPECT_EQ(placeholder_shown(), step.placeholder_after);
        EXPECT_EQ(str(entry->text()), step.entry_after);
        EXPECT_EQ(str(status->text()), step.status_after);
    }
    EXPECT_EQ(str(app->_get_effective_key()), "sk-new-key");
    // The key shows nowhere: not in the log, and the entry only masked.
    EXPECT_FALSE(test::find<QPlainTextEdit>(app, "log_view")->toPlainText().contains("sk-"));
    EXPECT_EQ(entry->displayText(), STARS_14);
}

TEST_F(KeyTest, SaveWithoutAStoreKeepsTheTypedKeyInEffect)
{
    open(Store::None);
    type(" sk-typed-only ");
    save->click();
    ASSERT_EQ(dialogs->boxes.size(), 1u);
    EXPECT_EQ(str(dialogs->boxes[0].kind), "error");
    EXPECT_EQ(str(dialogs->boxes[0].title), "错误");
    EXPECT_EQ(dialogs->boxes[0].text, key_store_unavailable_text());
    EXPECT_TRUE(key_store_unavailable_text().contains("GNOME Keyring"));
    // The failed save leaves the typed text in place, blanks included, so the key can still be
    // used in this run.
    EXPECT_EQ(str(entry->text()), " sk-typed-only ");
    EXPECT_FALSE(placeholder_shown());
    EXPECT_EQ(str(status->text()), "未保存 Key");
    EXPECT_EQ(str(app->_get_effective_key()), "sk-typed-only");
    // Nothing was kept beside the entry: emptied, no key is in effect.
    type("");
    EXPECT_EQ(str(app->_get_effective_key()), "");
}

}  // namespace
}  // namespace vellumia
