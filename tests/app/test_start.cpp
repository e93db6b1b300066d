// The 开始生成 handler: its checks in order, the batch it builds from the form, the settings it
// writes, and the run state it resets. Batches run against a scripted local service.
#include "scripted_start_fixture.h"
#include "preview/preview_fit.h"

#include "core/text_lists.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPushButton>
#include <QStringList>
#include <QTest>
#include <cerrno>
#include <functional>
#include <optional>
#include <system_error>
#include <thread>

namespace vellumia::test {
namespace {

// The box texts are compared whole, so a change of wording or punctuation in the window must be
// made here too. They are shared by the refusal cases, and NO_KEY also serves the case where the
// key store turns out to hold nothing.
const QString NO_URL = QStringLiteral("请提供至少一个图片 URL（或选择 URL TXT）。");
const QString NO_KEY = QStringLiteral("请先保存或输入 Ark API Key。");
const QString BAD_COUNT = QStringLiteral("每条生成数量必须是整数。");

// Repeats a whole string, where the QString(n, ch) constructor repeats a single UTF-16 unit. A
// character made of two units therefore stays intact: 15 copies of NON_BMP_CHAR give 30 units but
// 15 characters. Zero or fewer times gives an empty string.
QString repeat(const QString& unit, int times)
{
    QString out;
    for (int i = 0; i < times; ++i)
        out += unit;
    return out;
}

// One UTF-16 unit but three UTF-8 bytes. 29 of them are 87 bytes, so a key check that counted
// bytes would accept the key that must be refused, while one that counts characters does not.
// NON_BMP_CHAR does the same for a check that counts UTF-16 units.
const QString KEY_CHAR = QStringLiteral("密");
const QString NON_BMP_CHAR = QString::fromUcs4(U"\U0001F511");  // two UTF-16 units

// The expected first log line of an accepted Start. All three values go into one arg() call, which
// fills the places in a single pass, so a folder name that itself contains "%1" is not filled in a
// second time.
QString start_line(int urls, std::int64_t count, const QString& outdir)
{
    return QStringLiteral("开始任务：%1 个 URL × 每条 %2 张，输出目录：%3")
        .arg(QString::number(urls), QString::number(count), outdir);
}

// Takes one text member from each request body, keeping the order of arrival. A body without the
// member gives "<absent>", which keeps it apart from an empty text and keeps the list as long as
// the number of requests. A member that is present but is not a string makes value() throw, which
// fails the test.
std::vector<std::string> body_strings(const std::vector<nlohmann::json>& bodies, const char* member)
{
    std::vector<std::string> out;
    for (const auto& body : bodies)
        out.push_back(body.value(member, std::string("<absent>")));
    return out;
}

// JSON strings are held as UTF-8, so expected lists written as QString go through here before they
// are compared with the result of body_strings.
std::vector<std::string> utf8(const QStringList& items)
{
    std::vector<std::string> out;
    for (const QString& item : items)
        out.push_back(item.toStdString());
    return out;
}

// ---------------------------------------------------------------------------------------------
// Refusals: one box, and nothing else changes: the settings file, the log, the status, the
// progress, the flags, the output folder; no worker and no request.

TEST_F(ScriptedStartTest, RefusalsShowOneBoxAndChangeNothing)
{
    // prepare runs after make_app, so the widgets it looks up belong to the window of its own
    // case. With client false, the window is built as if the provider could not be loaded.
    struct Case {
        const char* name;
        bool client;
        std::function<void()> prepare;
        QString text;
    };
    // Most cases break one input only. Those that break two show the order of the checks by the
    // text they expect: the missing client is reported although the key is empty as well, and the
    // bad count is reported although the URL field is empty as well.
    std::vector<Case> cases = {
        {"no client, checked before the key", false, [this] { test::find<QLineEdit>(app, "key_entry")->clear(); },
         QStringLiteral("未能导入 volc_seededit Provider：curl_global_init failed\n"
                        "请确认 providers/volc_seededit 或同目录 volc_seededit 存在。")},
        {"key of 29 characters", true, [this] { test::find<QLineEdit>(app, "key_entry")->setText(QString(29, 'k')); }, NO_KEY},
        {"key of 29 Chinese characters", true, [this] { test::find<QLineEdit>(app, "key_entry")->setText(repeat(KEY_CHAR, 29)); }, NO_KEY},
        {"key of 15 characters beyond the BMP, 30 UTF-16 units", true,
         [this] { test::find<QLineEdit>(app, "key_entry")->setText(repeat(NON_BMP_CHAR, 15)); }, NO_KEY},
        {"key of 29 characters between blanks", true,
         [this] { test::find<QLineEdit>(app, "key_entry")->setText("  " + QString(29, 'k') + QStringLiteral(" \u3000")); }, NO_KEY},
        {"no key at all", true, [this] { test::find<QLineEdit>(app, "key_entry")->clear(); }, NO_KEY},
        {"count that is a word", true, [this] { test::find<FreeSpinBox>(app, "count_spin")->set_text_value("drei"); }, BAD_COUNT},
        {"empty count", true, [this] { test::find<FreeSpinBox>(app, "count_spin")->set_text_value(""); }, BAD_COUNT},
        {"count checked before the URL list", true,
         [this] {
             test::find<FreeSpinBox>(app, "count_spin")->set_text_value("x");
             test::find<QLineEdit>(app, "url_input")->clear();
         },
         BAD_COUNT},
        {"URL field naming a folder without pictures", true,
         [this] {
             // The list file inside the folder holds a good URL, yet the refusal is NO_URL: naming
             // a folder does not make Start read the text files in it as lists. The blanks around
             // the name are trimmed first, or the folder would not be found.
             QDir(dir).mkpath("lists");
             write_file(dir + "/lists/urls.txt", "https://example.com/a.png\n");
             test::find<QLineEdit>(app, "url_input")->setText("  lists  ");
         },
         NO_URL},
        // A path that names nothing is told as such (a list file or picture moved, a typo).
        {"URL field naming a missing file", true, [this] { test::find<QLineEdit>(app, "url_input")->setText("missing.txt"); },
         QStringLiteral("找不到文件或文件夹：missing.txt")},
        {"URL list file of blank lines", true,
         [this] {
             // The file exists and can be read, so this is neither the missing-file text nor the
             // read error. It has several kinds of line end with nothing but white space between
             // them, and no line is left once each is trimmed.
             write_file(dir + "/blank.txt", "\r\n  \n\t\r\xE3\x80\x80\n");
             test::find<QLineEdit>(app, "url_input")->setText("blank.txt");
         },
         NO_URL},
        {"no piece with an http or https scheme", true,
         [this] { test::find<QLineEdit>(app, "url_input")->setText("ftp://127.0.0.1:1/x.png 127.0.0.1:1/y.png;example.com/z.jpg"); },
         NO_URL},
        {"a file URL that names nothing", true,
         [this] { test::find<QLineEdit>(app, "url_input")->setText("ftp://127.0.0.1:1/x.png;file:///nonexistent-dir/x.png"); },
         QStringLiteral("找不到文件或文件夹：file:///nonexistent-dir/x.png")},
        {"empty URL field", true, [this] { test::find<QLineEdit>(app, "url_input")->setText(" \t "); }, NO_URL},
        {"URL list over 64 MiB", true,
         [this] {
             // One byte over the limit is the smallest size that must be refused. A sparse file
             // has that size without its bytes being written out. The box names the file without
             // the blanks typed around it.
             write_sparse_file(dir + "/big.txt", MAX_LIST_FILE_BYTES + 1);
             test::find<QLineEdit>(app, "url_input")->setText(" big.txt ");
         },
         QStringLiteral("无法读取文件：big.txt（文件超过 64 MiB）")},
        {"prompt file over 64 MiB", true,
         [this] {
             // An oversized prompt file ends Start with a box, whereas a prompt path that is a
             // folder is only logged and the default prompt is used, as
             // PromptFilePairsNonEmptyLinesWithUrls checks. The two kinds of failure must stay
             // apart.
             write_sparse_file(dir + "/big.txt", MAX_LIST_FILE_BYTES + 1);
             test::find<QLineEdit>(app, "prompt_txt_input")->setText("big.txt");
         },
         QStringLiteral("无法读取文件：big.txt（文件超过 64 MiB）")},
    };
    // Would hang the window (a FIFO without a writer) or fill its memory (a device that never ends).
    if (make_fifo(dir + "/list.fifo")) {
        // These cases are added only where a FIFO could be made, so a platform without them runs
        // the rest of the table. If Start opened the path before looking at its type, the test
        // would hang here instead of failing.
        cases.push_back({"URL field naming a FIFO", true, [this] { test::find<QLineEdit>(app, "url_input")->setText("list.fifo"); },
                         QStringLiteral("无法读取文件：list.fifo（不是普通文件）")});
        cases.push_back({"prompt file naming a FIFO", true, [this] { test::find<QLineEdit>(app, "prompt_txt_input")->setText(" list.fifo "); },
                         QStringLiteral("无法读取文件：list.fifo（不是普通文件）")});
    }
    if (const QString device = endless_device(); !device.isEmpty()) {
        // The lambda captures device by value because it is called in the loop below, after the
        // variable of this if statement has gone out of scope. A capture by reference would
        // dangle.
        cases.push_back({"URL field naming a device", true, [this, device] { test::find<QLineEdit>(app, "url_input")->setText(device); },
                         QStringLiteral("无法读取文件：%1（不是普通文件）").arg(device)});
        cases.push_back({"prompt file naming a device", true, [this, device] { test::find<QLineEdit>(app, "prompt_txt_input")->setText(device); },
                         QStringLiteral("无法读取文件：%1（不是普通文件）").arg(device)});
    }

    // One path serves every case and is not removed in between, so an output folder created by one
    // refusal would also show up in the cases after it.
    const QString never = dir + "/never";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both are set before make_app so that the window is built with them. The import error is
        // the same in each case, but only the case without a client may show it.
        client_available = c.client;
        provider_import_error = QStringLiteral("curl_global_init failed");
        make_app();
        test::find<QLineEdit>(app, "outdir_input")->setText(never);
        c.prepare();
        // The flags are put in the opposite state to the one an accepted Start leaves, which is
        // stop cleared and pause set. The progress is likewise moved to "1 / 4", which a reset
        // would turn into something else. A refusal that had already touched any of this would be
        // seen below.
        runner->stop_event()->set();
        runner->pause_event()->clear();
        app->_reset_progress(4);
        app->_tick_progress();

        app->_on_start();

        // An ASSERT, because the checks after it index the first box and would read past the end
        // of an empty list.
        ASSERT_EQ(dialogs->boxes.size(), 1u);
        EXPECT_EQ(dialogs->boxes[0].kind, "error");
        EXPECT_EQ(dialogs->boxes[0].title, QStringLiteral("错误"));
        EXPECT_EQ(dialogs->boxes[0].text, c.text);
        EXPECT_EQ(settings_bytes(), original_settings);
        EXPECT_TRUE(log_lines().isEmpty());
        EXPECT_EQ(status(), QStringLiteral("就绪"));
        EXPECT_EQ(progress(), "1 / 4");
        EXPECT_TRUE(runner->stop_event()->is_set());
        EXPECT_FALSE(runner->pause_event()->is_set());
        EXPECT_FALSE(runner->running());
        EXPECT_FALSE(QFileInfo::exists(never));
        // The server lives through all cases, so this covers the requests of the earlier ones too:
        // no case so far may have sent anything.
        EXPECT_TRUE(server.requests().empty());
    }
}

// Steps that fail after the form was accepted: told in a box, no worker; what was done before
// the failing step stays.
TEST_F(ScriptedStartTest, SettingsOrOutputFolderFailureEndsStartWithABox)
{
    // A regular file in the place of a parent folder makes the creation fail whatever rights the
    // user has, which a folder without write permission would not do for an administrator.
    write_file(dir + "/blocker", "a file where a folder is needed");
    struct Case {
        const char* name;
        QString settings_path;
        QString outdir;
        QString prefix;
        bool settings_written;
    };
    // The two cases fix the order of the steps: the settings are saved first, then the output
    // folder is created. In the first case the folder could be created, so its absence shows that
    // Start ended at the settings. In the second the settings file already holds the new folder
    // name when the creation fails.
    const Case cases[] = {
        {"settings folder cannot be created", dir + "/blocker/settings_ui_opt.json", dir + "/never",
         QStringLiteral("保存设置失败："), false},
        {"output folder cannot be created", dir + "/settings/settings_ui_opt.json", dir + "/blocker/out",
         QStringLiteral("创建输出目录失败："), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        settings_path = c.settings_path;
        make_app();
        test::find<QLineEdit>(app, "outdir_input")->setText(c.outdir);
        runner->stop_event()->set();

        app->_on_start();

        ASSERT_EQ(dialogs->boxes.size(), 1u);
        EXPECT_EQ(dialogs->boxes[0].kind, "error");
        EXPECT_EQ(dialogs->boxes[0].title, QStringLiteral("错误"));
        EXPECT_TRUE(dialogs->boxes[0].text.startsWith(c.prefix)) << dialogs->boxes[0].text.toStdString();
        EXPECT_GT(dialogs->boxes[0].text.size(), c.prefix.size()) << "the failure's own text follows";
        // A failed folder does not take back the saved settings. When saving itself failed, there
        // must be no settings file at all at that path.
        if (c.settings_written)
            EXPECT_EQ(settings_json()["outdir"], c.outdir.toStdString());
        else
            EXPECT_FALSE(QFileInfo::exists(c.settings_path));
        EXPECT_FALSE(QFileInfo(c.outdir).isDir());
        EXPECT_TRUE(log_lines().isEmpty());
        EXPECT_EQ(status(), QStringLiteral("就绪"));
        EXPECT_EQ(progress(), "0 / 0");
        // The stop flag set before Start is still set, and the log is still empty: flags, progress
        // and log line come only after both the settings and the folder have succeeded.
        EXPECT_TRUE(runner->stop_event()->is_set());
        EXPECT_FALSE(runner->running());
        EXPECT_TRUE(server.requests().empty());
    }
}

// ---------------------------------------------------------------------------------------------
// The key: at least 30 characters, counted as characters; the batch carries it trimmed, and it
// never reaches the settings file.

TEST_F(ScriptedStartTest, KeyOfThirtyCharactersIsAcceptedAndSentButNeverSaved)
{
    // stored goes into the key store and typed into the key field; nullopt leaves that source
    // alone. effective is the key the request must carry, with the outer blanks gone.
    struct Case {
        const char* name;
        std::optional<QString> stored;
        std::optional<QString> typed;
        QString effective;
    };
    const QString k30(30, 'k');
    const Case cases[] = {
        {"30 characters", std::nullopt, k30, k30},
        {"30 Chinese characters", std::nullopt, repeat(KEY_CHAR, 30), repeat(KEY_CHAR, 30)},
        {"30 characters beyond the BMP", std::nullopt, repeat(NON_BMP_CHAR, 30), repeat(NON_BMP_CHAR, 30)},
        {"30 characters between blanks", std::nullopt, QStringLiteral(" \t") + k30 + QStringLiteral("\u3000"), k30},
        {"stored key behind the placeholder", KEY, std::nullopt, KEY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The store outlives the window, so an entry left by an earlier case would otherwise be
        // found by the next one.
        store->entries.clear();
        if (c.stored)
            store->entries[{"Quillmere", "ARK_API_KEY"}] = *c.stored;
        // The server keeps the requests of earlier cases. The count taken here lets the checks
        // below tell this case's request from the older ones.
        const std::size_t before = server.edit_bodies().size();
        // With false the key field is left as the window builds it. The last case needs that: the
        // key must come from the store and not from a text the fixture types.
        make_app(false);
        if (c.typed)
            test::find<QLineEdit>(app, "key_entry")->setText(*c.typed);

        start_and_finish();

        EXPECT_EQ(log_lines().value(0), start_line(1, 1, dir + "/out"));
        const auto requests = server.requests();
        std::vector<std::string> auth;
        // The list also holds requests that are not POSTs, and these are left out. Comparing the
        // rest with the number of edit bodies then shows that Start sent exactly one POST, and
        // that its header is the last one.
        for (const auto& r : requests) {
            if (r.method == "POST")
                auth.push_back(r.authorization);
        }
        ASSERT_EQ(auth.size(), before + 1);
        EXPECT_EQ(auth.back(), "Bearer " + c.effective.toStdString());
        // The file must differ from its starting text first. If Start had not written it, the
        // search for the key would find nothing and prove nothing.
        const std::string saved = settings_bytes();
        EXPECT_NE(saved, original_settings);
        EXPECT_EQ(saved.find(c.effective.toStdString()), std::string::npos);
    }
}

// The stored key comes in after the first paint. A Start pressed before it, with nothing typed,
// waits and then runs with what the store said; a typed key starts at once.
TEST_F(ScriptedStartTest, StartBeforeTheStoredKeyArrivesWaitsForIt)
{
    // waits tells whether the press must hold until the store answers. sent is the key expected in
    // the request.
    struct Case {
        const char* name;
        std::optional<QString> stored;
        std::optional<QString> typed;
        bool waits;
        std::optional<QString> sent;  // nullopt: no batch, the key refusal instead
    };
    // 42 characters, so it passes the 30-character check and the press has no reason to wait for
    // the store.
    const QString typed = QStringLiteral("typed-0123456789abcdefghijklmnopqrstuvwxyz");
    const Case cases[] = {
        {"stored key", KEY, std::nullopt, true, KEY},
        {"nothing stored", std::nullopt, std::nullopt, true, std::nullopt},
        {"typed key over a stored one", KEY, typed, false, typed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        store->entries.clear();
        if (c.stored)
            store->entries[{"Quillmere", "ARK_API_KEY"}] = *c.stored;
        // Reads are held only while the window is built, so the window's own read stays pending
        // until answer_reads delivers it. Switching the hold off straight after keeps it from
        // catching later reads.
        store->hold_reads = true;
        make_app(false);
        store->hold_reads = false;
        if (c.typed)
            test::find<QLineEdit>(app, "key_entry")->setText(*c.typed);
        const std::size_t before = server.edit_bodies().size();

        app->_on_start();
        EXPECT_TRUE(dialogs->boxes.empty());
        // Either sign shows that Start went ahead. A quick worker may already be over, with
        // running() false again, but by then the status has left 就绪. A waiting Start must show
        // neither.
        EXPECT_EQ(runner->running() || test::find<QLabel>(app, "status_label")->text() != QStringLiteral("就绪"), !c.waits);
        if (c.waits) {
            EXPECT_TRUE(log_lines().isEmpty());
            // The ASSERT proves that a read really was pending. Without it, a window that never
            // asked the store would look the same as one that waits for it.
            ASSERT_TRUE(store->answer_reads());
        }
        if (c.sent) {
            // Both conditions are needed. The window may count as settled before the delayed Start
            // has gone ahead, and the request may arrive while its batch is still running.
            ASSERT_TRUE(wait_until([&] { return server.edit_bodies().size() == before + 1 && settled(); },
                                   std::chrono::seconds(30)));
            EXPECT_TRUE(dialogs->boxes.empty());
            EXPECT_EQ(log_lines().value(0), start_line(1, 1, dir + "/out"));
            // The loop keeps the last POST, since the server still holds those of earlier cases.
            // The starting text gives a readable failure when there was none.
            std::string authorization = "<no POST>";
            for (const auto& r : server.requests()) {
                if (r.method == "POST")
                    authorization = r.authorization;
            }
            EXPECT_EQ(authorization, "Bearer " + c.sent->toStdString());
        } else {
            ASSERT_EQ(dialogs->boxes.size(), 1u);
            EXPECT_EQ(dialogs->boxes[0].text, NO_KEY);
            EXPECT_FALSE(runner->running());
        }
        // An answer after a Start that did not wait starts nothing more.
        store->answer_reads();
        // A second batch started by a late answer would get time to send its request here, before
        // the total is compared.
        ASSERT_TRUE(wait_settled());
        EXPECT_EQ(server.edit_bodies().size(), before + (c.sent ? 1 : 0));
    }
}

// A Start that waited for the stored key is replaced by a later press that did not wait: the
// store's answer then starts nothing more.
TEST_F(ScriptedStartTest, ALaterStartThatDoesNotWaitReplacesOneWaitingForTheStoredKey)
{
    store->entries[{"Quillmere", "ARK_API_KEY"}] = KEY;
    store->hold_reads = true;
    make_app(false);
    store->hold_reads = false;
    // This first press finds an empty field and an unanswered store, so it is the one left
    // waiting: no worker and no request yet.
    app->_on_start();
    EXPECT_FALSE(runner->running());
    EXPECT_TRUE(server.edit_bodies().empty());

    // The typed key is the same as the stored one, so the header could not tell the two presses
    // apart. The test relies on counts instead: one request, and one start line in the log.
    test::find<QLineEdit>(app, "key_entry")->setText(KEY);
    start_and_finish();
    ASSERT_EQ(server.edit_bodies().size(), 1u);
    // The answer must really be delivered after the second press has run. Only then does the
    // unchanged request count show that the first press was dropped and not merely still waiting.
    ASSERT_TRUE(store->answer_reads());
    ASSERT_TRUE(wait_settled());
    EXPECT_FALSE(runner->running());
    EXPECT_EQ(server.edit_bodies().size(), 1u);
    EXPECT_TRUE(dialogs->boxes.empty());
    EXPECT_EQ(log_lines().count(start_line(1, 1, dir + "/out")), 1);
}

// 重试失败 pressed before the stored key arrives, with nothing typed, waits as Start does; the
// answer then sends the failed images with that key, not the form's inputs.
TEST_F(ScriptedStartTest, ARetryBeforeTheStoredKeyArrivesSendsTheFailedImagesWhenItComes)
{
    // Differs from the key of the first batch, so the header of the retry shows which key it used.
    // With 43 characters it also passes the length check.
    const QString stored = QStringLiteral("stored-0123456789abcdefghijklmnopqrstuvwxyz");
    store->entries[{"Quillmere", "ARK_API_KEY"}] = stored;
    store->hold_reads = true;
    make_app();  // the typed key: the first batch does not wait
    store->hold_reads = false;
    // One image succeeds and the one under fail/ does not, so there is exactly one image to retry.
    // Sending both again would give four requests in the end instead of three.
    test::find<QLineEdit>(app, "url_input")->setText(url("a.png") + " " + url("fail/b.png"));
    start_and_finish();
    ASSERT_EQ(server.edit_bodies().size(), 2u);
    auto* retry = test::find<QPushButton>(app, "retry_failed_button");
    ASSERT_TRUE(wait_until([&] { return retry->isEnabled(); }));

    // Clearing the field leaves the retry without a key, so it has to wait for the store. The new
    // URL is a trap: a retry that read the form again would send other.png instead of the failed
    // image.
    test::find<QLineEdit>(app, "key_entry")->clear();
    test::find<QLineEdit>(app, "url_input")->setText(url("other.png"));
    retry->click();
    EXPECT_TRUE(dialogs->boxes.empty());
    EXPECT_FALSE(runner->running());
    EXPECT_EQ(server.edit_bodies().size(), 2u);

    ASSERT_TRUE(store->answer_reads());
    // Waits for the third request as well as for a settled window, because the window may look
    // settled before the answer has set the retry going.
    ASSERT_TRUE(wait_until([&] { return server.edit_bodies().size() == 3u && settled(); }, std::chrono::seconds(30)));
    EXPECT_TRUE(dialogs->boxes.empty());
    const std::string body = server.edit_bodies().back().dump();
    EXPECT_NE(body.find("/img/fail/b.png"), std::string::npos) << body;
    std::string authorization = "<no POST>";
    for (const auto& r : server.requests()) {
        if (r.method == "POST")
            authorization = r.authorization;
    }
    EXPECT_EQ(authorization, "Bearer " + stored.toStdString());
    EXPECT_TRUE(retry->isEnabled());  // it failed again
}

// ---------------------------------------------------------------------------------------------
// The URL list, as the service receives it ({H} is the local server).

TEST_F(ScriptedStartTest, UrlFieldIsSplitOrReadAsAListFile)
{
    // url_count is what the log and the progress must show. images may be shorter, because an
    // entry can be counted in the batch and still not be sent to the service.
    struct Case {
        const char* name;
        std::optional<std::string> list_file;  // written to urls.txt
        QString field;
        int url_count;
        QStringList images;  // as sent to the service, in order
    };
    const QString port = QString::number(server.port());
    // The field and a list file follow different rules. The field is split at separators and keeps
    // only http and https pieces. A file gives one entry for each non-empty line: the last case
    // counts 3 entries and ends at "3 / 3", but its line without a scheme is not sent, and its
    // line with a comma stays a single image.
    const Case cases[] = {
        {"comma, semicolon and blanks", std::nullopt,
         "{H}/img/a.png,{H}/img/b.png; {H}/img/c.png \t{H}/img/d.png", 4,
         {"{H}/img/a.png", "{H}/img/b.png", "{H}/img/c.png", "{H}/img/d.png"}},
        {"runs of separators and Unicode blanks", std::nullopt,
         QStringLiteral(",,{H}/img/a.png\u3000\u00a0,;;{H}/img/b.png ;"), 2, {"{H}/img/a.png", "{H}/img/b.png"}},
        {"other schemes and no scheme dropped", std::nullopt,
         "ftp://127.0.0.1:1/x.png {H}/img/a.png 127.0.0.1:" + port + "/img/y.png mailto:a@127.0.0.1", 1,
         {"{H}/img/a.png"}},
        {"capitals kept as typed", std::nullopt, "HTTP://127.0.0.1:" + port + "/img/A.png hTTpS://127.0.0.1:1/img/b.png",
         2, {"HTTP://127.0.0.1:" + port + "/img/A.png", "hTTpS://127.0.0.1:1/img/b.png"}},
        {"full-width comma does not split", std::nullopt, QStringLiteral("{H}/img/a.png，{H}/img/b.png"), 1,
         {QStringLiteral("{H}/img/a.png，{H}/img/b.png")}},
        {"list file by relative name: every non-empty line, URL or not",
         "{H}/img/a.png\r\n\r\n  127.0.0.1:" + port.toStdString() + "/img/b.png  \r\n{H}/img/c.png, {H}/img/d.png\n",
         "  urls.txt  ", 3, {"{H}/img/a.png", "{H}/img/c.png, {H}/img/d.png"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.list_file)
            write_file(dir + "/urls.txt", with_host(QString::fromStdString(*c.list_file)).toStdString());
        make_app();
        const std::size_t before = server.edit_bodies().size();
        test::find<QLineEdit>(app, "url_input")->setText(with_host(c.field));

        start_and_finish();

        EXPECT_EQ(log_lines().value(0), start_line(c.url_count, 1, dir + "/out"));
        // One arg() call fills both places of the same number, so 3 gives "3 / 3". An entry that
        // fails still moves the progress forward, or the last case would not reach its total.
        EXPECT_EQ(progress(), QStringLiteral("%1 / %1").arg(c.url_count));
        const auto bodies = server.edit_bodies();
        // Guards the iterator arithmetic that follows: with fewer bodies than before, the start of
        // the range would lie past its end.
        ASSERT_GE(bodies.size(), before);
        const std::vector<nlohmann::json> mine(bodies.begin() + static_cast<std::ptrdiff_t>(before), bodies.end());
        QStringList expected;
        for (const QString& image : c.images)
            expected << with_host(image);
        // Compares order as well as content. That holds because the window runs one image at a
        // time unless the concurrency field is changed; with more, the requests could arrive in
        // another order.
        EXPECT_EQ(body_strings(mine, "image"), utf8(expected));
        // What is saved is the trimmed text of the field, not the URLs taken from it, so dropped
        // pieces and a list file's name come back as typed.
        EXPECT_EQ(QString::fromStdString(settings_json()["url_input"]), with_host(c.field).trimmed());
    }
}

// ---------------------------------------------------------------------------------------------
// The prompt list and the default prompt, as the service receives them.

TEST_F(ScriptedStartTest, PromptFilePairsNonEmptyLinesWithUrls)
{
    // Trimmed, because an untouched area is read like a typed one. Only an area left empty gives
    // the start-up value with its own ends, as DefaultPromptIsTheTrimmedAreaOrTheStartupValue
    // checks.
    const std::string fallback = STARTUP_PROMPT.trimmed().toStdString();  // the area as built
    struct Case {
        const char* name;
        std::optional<std::string> file;  // written to prompts.txt
        QString field;
        std::vector<std::string> prompts;
        QString log_line;  // empty: none
    };
    // A folder exists but cannot be read as text. It therefore takes the logged path, unlike a
    // name that is missing, which is passed over without a line.
    QDir(dir).mkpath("pdir");
    // Each case runs two URLs, so prompts has two entries. In the blank-line case the lines are
    // 第一, an empty one and 第三; once the empty one is dropped, URL 2 gets 第三. Pairing by line
    // number would have given it the default prompt.
    const Case cases[] = {
        {"missing file: no prompts, no line", std::nullopt, "nope.txt", {fallback, fallback}, {}},
        {"empty field", std::nullopt, "", {fallback, fallback}, {}},
        {"a blank second line pairs the third with URL 2", "第一\n\n  第三  \n", " prompts.txt ", {"第一", "第三"}, {}},
        {"shorter than the URL list", "only\n", "prompts.txt", {"only", fallback}, {}},
        {"unreadable: logged, Start goes on", std::nullopt, " pdir ", {fallback, fallback},
         QStringLiteral("提示词 TXT 读取失败，将使用默认提示词：无法读取文本：pdir（已尝试 utf-8 / gbk）")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing the file when a case does not write one keeps the text of an earlier case from
        // being picked up.
        if (c.file)
            write_file(dir + "/prompts.txt", *c.file);
        else
            QFile::remove(dir + "/prompts.txt");
        make_app();
        const std::size_t before = server.edit_bodies().size();
        test::find<QLineEdit>(app, "url_input")->setText(url("a.png") + " " + url("b.png"));
        test::find<QLineEdit>(app, "prompt_txt_input")->setText(c.field);

        start_and_finish();

        const QStringList lines = log_lines();
        // The prompt file is read before the task is announced, so its warning comes first and the
        // start line moves to second place.
        if (c.log_line.isEmpty()) {
            EXPECT_EQ(lines.value(0), start_line(2, 1, dir + "/out"));
            EXPECT_TRUE(lines.filter(QStringLiteral("提示词 TXT")).isEmpty());
        } else {
            EXPECT_EQ(lines.value(0), c.log_line);
            EXPECT_EQ(lines.value(1), start_line(2, 1, dir + "/out"));
        }
        const auto bodies = server.edit_bodies();
        const std::vector<nlohmann::json> mine(bodies.begin() + static_cast<std::ptrdiff_t>(before), bodies.end());
        EXPECT_EQ(body_strings(mine, "prompt"), c.prompts);
        EXPECT_EQ(QString::fromStdString(settings_json()["prompt_txt"]), c.field.trimmed());
    }
}

// A paste far beyond Qt's default entry limit of 32,767 characters reaches the batch whole.
TEST_F(ScriptedStartTest, APastedListOfMoreThan100000CharactersGivesEveryUrl)
{
    QStringList urls;
    qsizetype length = 0;
    // Each URL counts its own length plus one for the line break that join() puts after it. The
    // running number makes every name different and lets the list grow until it is far beyond the
    // entry limit.
    for (int i = 0; length < 100000; ++i) {
        urls << url(QStringLiteral("pasted-%1.png").arg(i));
        length += urls.last().size() + 1;
    }
    const QString pasted = urls.join('\n');
    QApplication::clipboard()->setText(pasted);
    test::find<QLineEdit>(app, "url_input")->clear();
    test::find<QLineEdit>(app, "url_input")->paste();
    // Holding the edits before Start keeps the worker at its first image, so the full list can be
    // checked without running a batch of that size.
    server.hold_edits();

    app->_on_start();

    ASSERT_TRUE(dialogs->boxes.empty()) << dialogs->boxes.front().text.toStdString();
    EXPECT_EQ(log_lines().value(0), start_line(static_cast<int>(urls.size()), 1, dir + "/out"));
    EXPECT_EQ(progress(), QStringLiteral("0 / %1").arg(urls.size()));
    // The line breaks of the pasted text must survive in the single-line field, both for the split
    // into URLs and for the saved text.
    EXPECT_EQ(QString::fromStdString(settings_json()["url_input"]), pasted);
    // The order matters. Stopping before the first edit arrives could leave no request at all, and
    // releasing before the stop would let the worker go on to the second URL. Done this way,
    // exactly the first URL is sent.
    ASSERT_TRUE(server.wait_for_edits(1));
    app->_on_stop();
    server.release_edits();
    ASSERT_TRUE(wait_settled());
    EXPECT_EQ(body_strings(server.edit_bodies(), "image"), std::vector<std::string>{urls.first().toStdString()});
}

// The area is trimmed first, and only if nothing is left does the start-up prompt take its place.
// The no-break space and U+3000 count as white space here, so an area that merely looks empty is
// treated as empty. The request and the settings must carry the same text.
TEST_F(ScriptedStartTest, DefaultPromptIsTheTrimmedAreaOrTheStartupValue)
{
    struct Case {
        const char* name;
        QString area;
        QString expected;
    };
    const Case cases[] = {
        {"multi-line text trimmed at its ends only", QStringLiteral("  写实\n第二行\t "), QStringLiteral("写实\n第二行")},
        {"only white space: the start-up value, untrimmed", QStringLiteral(" \u3000\n\t\u00a0 "), STARTUP_PROMPT},
        {"empty: the start-up value", QString(), STARTUP_PROMPT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make_app();
        const std::size_t before = server.edit_bodies().size();
        test::find<QPlainTextEdit>(app, "prompt_default_edit")->setPlainText(c.area);

        start_and_finish();

        const auto bodies = server.edit_bodies();
        ASSERT_EQ(bodies.size(), before + 1);
        EXPECT_EQ(bodies.back()["prompt"], c.expected.toStdString());
        EXPECT_EQ(settings_json()["prompt_default"], c.expected.toStdString());
    }
}

// Only the area's own line breaks change (to "\n"); every other character is sent and saved as
// typed, and the whole text is trimmed at its ends.
TEST_F(ScriptedStartTest, DefaultPromptKeepsEveryTypedCharacter)
{
    // type works on the area itself and not on a given text, because some line breaks can only be
    // made by key presses.
    struct Case {
        const char* name;
        std::function<void(QPlainTextEdit*)> type;
        QString expected;
    };
    // QPlainTextEdit::toPlainText() turns U+00A0 into an ordinary space, so reading the area
    // through it would fail the first case. There the no-break space at the very end is still
    // trimmed, while the one that opens the last pasted line stays, since it is inside the text.
    const Case cases[] = {
        {"no-break and other spaces inside",
         [](QPlainTextEdit* area) { area->setPlainText(QStringLiteral(" 写实\u00a0风\u2007A\u202fB\u3000C\u00a0")); },
         QStringLiteral("写实\u00a0风\u2007A\u202fB\u3000C")},
        {"invisible characters",
         [](QPlainTextEdit* area) { area->setPlainText(QStringLiteral("a\u200bb\u00adc\ufeffd")); },
         QStringLiteral("a\u200bb\u00adc\ufeffd")},
        {"Enter and Shift+Enter typed",
         [](QPlainTextEdit* area) {
             // The area starts with the start-up prompt, which has to go before the pieces are
             // inserted at the cursor.
             area->clear();
             area->insertPlainText(QStringLiteral("第一行"));
             QTest::keyClick(area, Qt::Key_Return);
             area->insertPlainText(QStringLiteral("第二行"));
             // Enter starts a new paragraph, while Shift+Enter puts a line separator character
             // inside the same one. The two are stored differently, and both must come out as
             // "\n".
             QTest::keyClick(area, Qt::Key_Return, Qt::ShiftModifier);
             area->insertPlainText(QStringLiteral("第三行"));
         },
         QStringLiteral("第一行\n第二行\n第三行")},
        {"pasted line ends", [](QPlainTextEdit* area) { area->setPlainText(QStringLiteral("a\r\nb\rc\n\u00a0d")); },
         QStringLiteral("a\nb\nc\n\u00a0d")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make_app();
        const std::size_t before = server.edit_bodies().size();
        c.type(test::find<QPlainTextEdit>(app, "prompt_default_edit"));

        start_and_finish();

        const auto bodies = server.edit_bodies();
        ASSERT_EQ(bodies.size(), before + 1);
        EXPECT_EQ(bodies.back()["prompt"], c.expected.toStdString());
        EXPECT_EQ(settings_json()["prompt_default"], c.expected.toStdString());
    }
}

// ---------------------------------------------------------------------------------------------
// Strength and count texts.

TEST_F(ScriptedStartTest, StrengthTextIsReadClampedOrDefaulted)
{
    struct Case {
        QString text;
        double expected;
    };
    // Text that is not a number falls back to 0.6, and a decimal comma counts as such. Numbers
    // outside the range are moved to its ends, so 1.5 gives 1.0 and -0.2 gives 0.0. "NaN" needs
    // care: it can parse as a number, but compares false with both limits and would slip through a
    // plain clamp.
    const Case cases[] = {
        {"viel", 0.6}, {"", 0.6}, {"1.5", 1.0}, {"-0.2", 0.0}, {"NaN", 0.6}, {" 0.35 ", 0.35}, {"0,5", 0.6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        make_app();
        const std::size_t before = server.edit_bodies().size();
        test::find<FreeSpinBox>(app, "strength_spin")->set_text_value(c.text);

        start_and_finish();

        const auto bodies = server.edit_bodies();
        ASSERT_EQ(bodies.size(), before + 1);
        // The request and the settings file must agree: what is saved is the value that was used,
        // not the text in the field.
        EXPECT_DOUBLE_EQ(bodies.back()["strength"].get<double>(), c.expected);
        EXPECT_DOUBLE_EQ(settings_json()["strength"].get<double>(), c.expected);
    }
}

TEST_F(ScriptedStartTest, CountTextSetsImagesPerUrlAndTheProgressTotal)
{
    struct Case {
        QString text;
        std::int64_t expected;
    };
    // Values below 1 are raised to 1. A fraction is cut off, not rounded, so "2.7" gives 2. "120"
    // is kept as it is, and with two URLs makes a total of 240. Only text that is no number is
    // refused, as the BAD_COUNT cases show.
    const Case cases[] = {{"0", 1}, {"-5", 1}, {"2.7", 2}, {"120", 120}, {" 3 ", 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        make_app();
        test::find<QLineEdit>(app, "url_input")->setText(url("a.png") + " " + url("b.png"));
        test::find<FreeSpinBox>(app, "count_spin")->set_text_value(c.text);

        // Calls Start alone instead of start_and_finish, since the largest case would have to run
        // 240 images. What is checked is set before the call returns, and the batch is then
        // stopped.
        app->_on_start();

        EXPECT_TRUE(dialogs->boxes.empty());
        EXPECT_EQ(log_lines().value(0), start_line(2, c.expected, dir + "/out"));
        EXPECT_EQ(progress(), QStringLiteral("0 / %1").arg(2 * c.expected));
        EXPECT_EQ(settings_json()["count"], c.expected);
        app->_on_stop();
        ASSERT_TRUE(wait_settled());
    }
}

// ---------------------------------------------------------------------------------------------
// The output folder: trimmed as typed, or the absolute "./output"; created with its parents.

TEST_F(ScriptedStartTest, OutputFolderIsCreatedAndReceivesTheResults)
{
    struct Case {
        const char* name;
        QString field;
        QString expected;  // as logged and saved
        QString folder;    // absolute
    };
    // The default folder is logged and saved as an absolute path with the platform's separators. A
    // typed folder keeps its own spelling and is only trimmed, which is why expected and folder
    // are separate members.
    const QString output = QDir::toNativeSeparators(dir + "/output");
    const Case cases[] = {
        {"empty field", "", output, dir + "/output"},
        {"blanks only", QStringLiteral(" \u3000 "), output, dir + "/output"},
        {"relative, nested, between blanks", "  nested/deeper/out  ", "nested/deeper/out", dir + "/nested/deeper/out"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The first two cases write to the same folder. Without this, the second would find the
        // picture of the first and count two files. It also means that Start has to create the
        // folder, parents included.
        QDir(c.folder).removeRecursively();
        make_app();
        test::find<QLineEdit>(app, "outdir_input")->setText(c.field);

        start_and_finish();

        EXPECT_EQ(log_lines().value(0), start_line(1, 1, c.expected));
        EXPECT_EQ(QString::fromStdString(settings_json()["outdir"]), c.expected);
        const QStringList files = QDir(c.folder).entryList({"seededit_*.png"}, QDir::Files);
        EXPECT_EQ(files.size(), 1);
    }
}

// ---------------------------------------------------------------------------------------------
// The settings record: the twelve members in order, then the naming switch, from the form as Start reads it.

TEST_F(ScriptedStartTest, SettingsRecordHoldsTheFormAsRead)
{
    // A single line for the single URL, so the request must carry this prompt while the settings
    // record keeps the text of the default prompt area.
    write_file(dir + "/prompts.txt", "逐条提示\n");
    struct Case {
        const char* name;
        std::function<void()> fill;
        nlohmann::ordered_json expected;
        nlohmann::json body;  // members of the edit call that the form decides; null: absent
        std::optional<std::string> stored_preview_geometry = {};  // in the settings the window starts from
    };
    const std::string h = server.base();
    // "<template 2>" and "<window>" are placeholders: the template's name and the window's
    // position are known only once the window exists, so the loop fills them in. The null members
    // of body stand for fields that must be left out of the request, not sent empty.
    const Case cases[] = {
        {"every field set, with blanks around",
         [this] {
             test::find<QLineEdit>(app, "url_input")->setText("  " + url("a.png") + "  ");
             test::find<QLineEdit>(app, "prompt_txt_input")->setText("  prompts.txt ");
             test::find<QLineEdit>(app, "mask_input")->setText(" " + url("mask.png") + " ");
             test::find<QPlainTextEdit>(app, "prompt_default_edit")->setPlainText(QStringLiteral("  默认提示\n第二行 "));
             // The template is chosen before the negative prompt is typed. The record must keep
             // both, the template's name and the typed text, and the request carries the typed
             // text.
             test::find<QComboBox>(app, "neg_template_combo")->setCurrentIndex(2);
             test::find<QLineEdit>(app, "neg_input")->setText(QStringLiteral("  无水印，低清 "));
             test::find<FreeSpinBox>(app, "strength_spin")->set_text_value("0.25");
             test::find<QCheckBox>(app, "watermark_check")->setChecked(true);
             test::find<QLineEdit>(app, "outdir_input")->setText("  results ");
             test::find<FreeSpinBox>(app, "count_spin")->set_text_value("3");
             test::find<QCheckBox>(app, "auto_preview_check")->setChecked(false);
             app->_on_preview_geometry_change("700x500+10+20");
             test::find<FreeSpinBox>(app, "concurrency_spin")->set_text_value(" 2 ");
             test::find<FreeSpinBox>(app, "retries_spin")->set_text_value("1");
             test::find<QCheckBox>(app, "skip_done_check")->setChecked(true);
             test::find<QCheckBox>(app, "name_by_input_check")->setChecked(true);
         },
         {{"url_input", h + "/img/a.png"},
          {"prompt_txt", "prompts.txt"},
          {"mask_url", h + "/img/mask.png"},
          {"prompt_default", "默认提示\n第二行"},
          {"neg", "无水印，低清"},
          {"neg_template", "<template 2>"},
          {"strength", 0.25},
          {"watermark", true},
          {"outdir", "results"},
          {"count", 3},
          {"auto_preview", false},
          {"preview_geometry", "700x500+10+20"},
          {"concurrency", 2},
          {"retries", 1},
          {"skip_done", true},
          {"name_by_input", true},
          {"window_geometry", "<window>"}},
         {{"prompt", "逐条提示"},
          {"mask", h + "/img/mask.png"},
          {"negative_prompt", "无水印，低清"},
          {"watermark", true},
          {"strength", 0.25}}},
        {"empty fields and no template selected",
         [this] {
             // The image fails, so there is no result to preview although the automatic preview is
             // on. The preview geometry, emptied through stored_preview_geometry, is expected to
             // stay empty.
             test::find<QLineEdit>(app, "url_input")->setText(url("fail/a.png"));
             test::find<QLineEdit>(app, "prompt_txt_input")->clear();
             test::find<QLineEdit>(app, "mask_input")->setText("   ");
             // Emptied after an edit: the prompt the window started with, not the edited one.
             test::find<QPlainTextEdit>(app, "prompt_default_edit")->setPlainText(QStringLiteral("改过的提示"));
             test::find<QPlainTextEdit>(app, "prompt_default_edit")->setPlainText("  ");
             // An index of -1 means that no template is selected. The record then names the
             // general template instead of saving an empty name.
             test::find<QComboBox>(app, "neg_template_combo")->setCurrentIndex(-1);
             test::find<QLineEdit>(app, "neg_input")->setText(QStringLiteral(" \u3000"));
             test::find<FreeSpinBox>(app, "strength_spin")->set_text_value("");
             test::find<QCheckBox>(app, "watermark_check")->setChecked(false);
             test::find<QLineEdit>(app, "outdir_input")->clear();
             test::find<FreeSpinBox>(app, "count_spin")->set_text_value("1");
             test::find<QCheckBox>(app, "auto_preview_check")->setChecked(true);
         },
         {{"url_input", h + "/img/fail/a.png"},
          {"prompt_txt", ""},
          {"mask_url", ""},
          {"prompt_default", STARTUP_PROMPT.toStdString()},
          {"neg", ""},
          {"neg_template", "通用（推荐）"},
          {"strength", 0.6},
          {"watermark", false},
          {"outdir", QDir::toNativeSeparators(dir + "/output").toStdString()},
          {"count", 1},
          {"auto_preview", true},
          {"preview_geometry", ""},
          {"concurrency", 1},
          {"retries", 0},
          {"skip_done", false},
          {"name_by_input", false},
          {"window_geometry", "<window>"}},
         {{"prompt", STARTUP_PROMPT.toStdString()},
          {"mask", nullptr},
          {"negative_prompt", nullptr},
          {"watermark", false},
          {"strength", 0.6}},
         ""},
    };
    // original_settings is overwritten in the loop. Starting each case from this copy keeps a
    // preview geometry set for one case from carrying over to the next.
    const std::string sentinel = original_settings;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        nlohmann::ordered_json start = nlohmann::ordered_json::parse(sentinel);
        if (c.stored_preview_geometry)
            start["preview_geometry"] = *c.stored_preview_geometry;
        // Must come before make_app, because the window starts from these settings.
        original_settings = start.dump();
        make_app();
        const std::size_t before = server.edit_bodies().size();
        c.fill();
        nlohmann::ordered_json expected = c.expected;
        if (expected["neg_template"] == "<template 2>")
            expected["neg_template"] = test::find<QComboBox>(app, "neg_template_combo")->itemText(2).toStdString();
        // Size and position come from different places: the size is that of the window without its
        // frame, the position that of the frame. It is read just before Start, so that it matches
        // what Start saves.
        expected["window_geometry"] =
            format_geometry({app->width(), app->height(), app->frameGeometry().x(), app->frameGeometry().y()}).toStdString();

        start_and_finish();

        // Compared as text, so the order of the members counts, and so does the kind of number: 3
        // and 3.0 would differ.
        EXPECT_EQ(settings_json().dump(), expected.dump());
        const auto bodies = server.edit_bodies();
        ASSERT_GT(bodies.size(), before);
        // A null in the table means the member must be absent from the request. Members that are
        // not listed are not checked, so the request may carry others.
        for (const auto& [member, value] : c.body.items()) {
            SCOPED_TRACE(member);
            if (value.is_null())
                EXPECT_FALSE(bodies.back().contains(member));
            else
                EXPECT_EQ(bodies.back().value(member, nlohmann::json()), value);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The run state that an accepted Start sets before the worker runs.

TEST_F(ScriptedStartTest, StartResetsFlagsAndProgressThenRunsTheBatch)
{
    test::find<FreeSpinBox>(app, "count_spin")->set_text_value("3");
    // Everything starts in a state that Start has to change: stop set, pause cleared and the
    // progress at "1 / 7". The log line is there for the opposite reason, as an accepted Start
    // adds to the log and does not clear it.
    runner->stop_event()->set();
    runner->pause_event()->clear();
    app->_reset_progress(7);
    app->_tick_progress();
    app->_append("earlier line");
    server.hold_edits();  // keeps the worker alive while Start's own state is checked

    app->_on_start();

    // Nothing has polled yet: this is Start's own state.
    EXPECT_TRUE(dialogs->boxes.empty());
    // For the worker a set pause flag means go and a cleared one means hold. Start must set it, or
    // a pause pressed earlier would hold the new batch.
    EXPECT_FALSE(runner->stop_event()->is_set());
    EXPECT_TRUE(runner->pause_event()->is_set());
    EXPECT_EQ(progress(), "0 / 3");
    EXPECT_EQ(status(), QStringLiteral("准备中"));
    EXPECT_EQ(log_lines(), QStringList({"earlier line", start_line(1, 3, dir + "/out")}));
    EXPECT_TRUE(runner->running());

    server.release_edits();
    ASSERT_TRUE(wait_settled());
    EXPECT_EQ(status(), QStringLiteral("已完成"));
    EXPECT_EQ(progress(), "3 / 3");
    EXPECT_EQ(server.edit_bodies().size(), 3u);
}

// ---------------------------------------------------------------------------------------------
// A worker thread that cannot be started is told, and the window is ready for the next Start.

TEST_F(ScriptedStartTest, AWorkerThatCannotStartIsToldAndTheNextStartRuns)
{
    // EAGAIN is the error with which std::thread reports that the system has no room for another
    // thread. The expected box text is built from what(), because the system's part of that
    // message differs between platforms.
    const std::system_error refusal(EAGAIN, std::generic_category(), "thread");
    int launches = 0;
    // Stands in for the creation of the worker thread: the first launch throws, the later ones
    // start a real thread. It is set before make_app so that the window is built with it, and it
    // captures locals by reference, which outlive the calls made in this test.
    start_thread = [&](std::function<void()> body) {
        if (++launches == 1)
            throw refusal;
        return std::thread(std::move(body));
    };
    make_app();

    app->_on_start();

    ASSERT_EQ(dialogs->boxes.size(), 1u);
    EXPECT_EQ(dialogs->boxes[0].kind, "error");
    EXPECT_EQ(dialogs->boxes[0].title, QStringLiteral("错误"));
    EXPECT_EQ(dialogs->boxes[0].text, QStringLiteral("无法启动任务：") + QString::fromStdString(refusal.what()));
    EXPECT_EQ(status(), QStringLiteral("就绪"));
    EXPECT_FALSE(runner->running());
    // The condition is never true, so this simply lets the window work for 300 ms. A late request
    // or a status change after the failed launch would show up in the two checks that follow.
    wait_until([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(status(), QStringLiteral("就绪"));

    // The first error is cleared away so that it cannot be taken for one of the second Start.
    dialogs->boxes.clear();
    start_and_finish();
    // One launch for each press: the failed one was not tried again by itself, and it left nothing
    // behind that would stop the second from running to its end.
    EXPECT_EQ(launches, 2);
    EXPECT_EQ(status(), QStringLiteral("已完成"));
    EXPECT_EQ(server.edit_bodies().size(), 1u);
}

}  // namespace
}  // namespace vellumia::test
