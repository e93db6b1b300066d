// A manifest read back into the tab "结果": its rows as written, the images never started, which
// of them 重试失败 takes, and 打开清单… in the window.
#include "scripted_start_fixture.h"

#include "app/results_view.h"
#include "core/manifest_rows.h"
#include "support/manifest_row.h"

#include <QFile>
#include <QPushButton>
#include <QTableView>
#include <string_view>

namespace vellumia::test {
namespace {

// Writes manifests to a temporary folder, reads them back and checks what the results table and
// the retry make of them, first on the model alone and then through a whole window. The model
// tests build rows with a helper, append them to the folder's manifest and pass that file through
// the reader into the model, so writer and reader are tested together. The window tests that need
// a manifest run a batch for it. They hand the file over as a scripted dialog answer, which has to
// be queued before the button is clicked.
class ResultsManifestTest : public ::testing::Test {
protected:
    void SetUp() override { outdir = make_temp_dir("results_manifest"); }

    // Builds one row whose varying fields follow from the image number, so that rows stay
    // distinguishable: n = 2 gives a time two seconds after the batch and the seed 1002. The batch
    // time is what ties rows to one batch, so rows meant to belong together must be given the same
    // string.
    ManifestRow row(const char* batch, std::int64_t index, const char* url, std::int64_t n, std::int64_t count,
                    bool success) const
    {
        ManifestRow r;
        r.batch = QDateTime::fromString(QString::fromLatin1(batch), Qt::ISODate);
        r.time = r.batch.addSecs(n);
        r.index = index;
        r.url = url;
        r.variant = n;
        r.count = count;
        r.seed = 1000 + n;
        r.prompt = "p";
        r.strength = 0.5;
        r.success = success;
        r.file = success ? std::string(url).substr(std::string(url).rfind('/') + 1) + "_" + std::to_string(n) + ".png"
                         : std::string();
        r.error = success ? std::string() : "refused " + std::to_string(n);
        return r;
    }

    // Reads the folder's manifest the way both fixtures' model tests need it. The check is an
    // EXPECT because googletest's ASSERT macros return without a value and so cannot stand in a
    // function that returns one.
    ResultsModel::Shown read_back() const
    {
        const ManifestRows read = read_manifest_rows(QDir(outdir).filePath(MANIFEST_FILE_NAME).toStdString());
        EXPECT_FALSE(read.error.has_value());
        return ResultsModel::shown_of(read, outdir);
    }

    QString outdir;
};

TEST_F(ResultsManifestTest, RowsAsWrittenWithTheNeverStartedAndTheRetryOfWhatIsStillUndone)
{
    // Two batch times a day apart make two batches. In the second, image b is input 1 in one row
    // and input 2 in another, so its tries can be matched across batches by the input itself but
    // not by its index.
    const char* first = "2026-12-31T10:00:00.000+00:00";
    const char* second = "2027-01-01T10:00:00.000+00:00";
    for (const ManifestRow& r : {
             row(first, 1, "https://h/a.png", 1, 3, true),
             row(first, 2, "https://h/b.png", 2, 3, false),   // tried again and saved below
             row(first, 1, "https://h/a.png", 2, 3, false),   // still failed
             row(first, 2, "https://h/b.png", 1, 3, false),   // failed twice, the last counts
             row(first, 2, "https://h/b.png", 1, 3, false),
             row(second, 1, "https://h/b.png", 2, 3, true),   // a later batch saved b's second
             row(second, 2, "https://h/b.png", 3, 3, true),   // ... and its third
         })
        append_manifest_row(outdir.toStdString(), r);

    ResultsModel model(nullptr);
    model.show(read_back());
    QStringList rows;
    for (int r = 0; r < model.rowCount(); ++r) {
        rows.append(model.index(r, ResultsModel::Position).data().toString() + " " +
                    model.index(r, ResultsModel::Input).data().toString() + " " +
                    model.index(r, ResultsModel::Status).data().toString() + " " +
                    model.index(r, ResultsModel::File).data().toString());
    }
    // Within a batch the rows come out by input and then by image number, whatever order they were
    // written in. Both tries of b's first image stay listed, and b's second still shows as failed
    // in the first batch although the later one saved it. The table tells what happened; only the
    // retry below weighs the batches against each other.
    EXPECT_EQ(rows, QStringList({
                        "[1/2] 第1/3张 https://h/a.png 成功 a.png_1.png",
                        "[1/2] 第2/3张 https://h/a.png 失败 ",
                        "[1/2] 第3/3张 https://h/a.png 未开始 ",
                        "[2/2] 第1/3张 https://h/b.png 失败 ",
                        "[2/2] 第1/3张 https://h/b.png 失败 ",
                        "[2/2] 第2/3张 https://h/b.png 失败 ",
                        // b's third ran in the later batch, so it is not listed as never started here
                        "[1/2] 第2/3张 https://h/b.png 成功 b.png_2.png",
                        "[2/2] 第3/3张 https://h/b.png 成功 b.png_3.png",
                    }));
    const QString result = model.index(0, ResultsModel::File).data(ResultsModel::ResultPathRole).toString();
    // The manifest holds a bare name, and the model joins it to the folder the manifest was read
    // from.
    EXPECT_EQ(result, QDir(outdir).filePath("a.png_1.png"));

    const ResultsModel::RetryPick pick = model.retry_pick();
    EXPECT_EQ(pick.outdir, outdir);
    EXPECT_EQ(pick.count, 3);
    ASSERT_EQ(pick.inputs.size(), 2u);
    EXPECT_EQ(pick.inputs[0].listed, "https://h/a.png");
    EXPECT_EQ(pick.inputs[1].listed, "https://h/b.png");
    EXPECT_EQ(pick.inputs[1].prompt, "p");
    // For a, image 2 failed and image 3 never ran, so both are taken. For b, image 1 failed in its
    // last row and is taken once despite its two rows, while 2 and 3 are left out because the
    // later batch saved them.
    EXPECT_EQ(pick.variants, (std::vector<std::vector<std::int64_t>>{{2, 3}, {1}}));
    // This is the sum of the numbers picked, 2 + 1. It equals the count of 3 images per input
    // above only by chance.
    EXPECT_EQ(pick.images, 3);
}

// A saved row's file is opened, decoded and shown only when it names a result in the manifest's
// own folder: an edited or planted row must not point the viewer at a file elsewhere.
TEST_F(ResultsManifestTest, ASavedRowNamesAResultOnlyInsideTheManifestsFolder)
{
    // The name itself is one that is accepted in the manifest's folder, so this case can be
    // refused only for where it points.
    const std::string elsewhere = QDir(make_temp_dir("results_elsewhere")).filePath("a_1.png").toStdString();
    struct Case {
        std::string file;
        bool taken;
    };
    const Case cases[] = {
        {"a_1.png", true},
        {"seededit_0123456789abcdef.jpeg", true},
        {"../a_1.png", false},
        {elsewhere, false},
        {"sub/a_1.png", false},
        {"sub\\a_1.png", false},
        {"C:a_1.png", false},
        {"run.exe", false},
        {"vellumia_manifest.csv", false},
        {"..", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // Rows are appended, so without this the previous case's row would still be there and the
        // row count below would not be 1.
        QFile::remove(QDir(outdir).filePath(MANIFEST_FILE_NAME));
        ManifestRow saved = row("2027-01-01T10:00:00.000+00:00", 1, "https://h/a.png", 1, 1, true);
        // The writer keeps only a name, so the planted one goes into the file's bytes.
        saved.file = "planted_1.png";
        append_manifest_row(outdir.toStdString(), saved);
        const QString manifest = QDir(outdir).filePath(MANIFEST_FILE_NAME);
        std::string bytes = read_file(manifest);
        // The search finds the first match, which works because the placeholder name occurs in no
        // other field of the row: the address ends in a.png, not planted_1.png.
        const std::size_t at = bytes.find(saved.file);
        ASSERT_NE(at, std::string::npos);
        write_file(manifest, bytes.replace(at, saved.file.size(), c.file));
        ResultsModel model(nullptr);
        model.show(read_back());
        ASSERT_EQ(model.rowCount(), 1);
        // A refused name does not turn the row into a failure. It stays listed as saved, but with
        // no path to open and an empty file cell.
        EXPECT_EQ(model.index(0, ResultsModel::Status).data().toString(), "成功");
        const QString path = model.index(0, ResultsModel::File).data(ResultsModel::ResultPathRole).toString();
        EXPECT_EQ(path, c.taken ? QDir(outdir).filePath(QString::fromStdString(c.file)) : QString());
        EXPECT_EQ(model.index(0, ResultsModel::File).data().toString(), c.taken ? QString::fromStdString(c.file) : QString());
    }
}

// A local picture comes back as one, so that its thumbnail shows and a retry reads it again.
TEST_F(ResultsManifestTest, ALocalPictureIsReadBackAsOne)
{
    const QString picture = QDir(outdir).filePath("in.png");
    write_file(picture, "x");
    // The temporary byte array lives until the end of this statement, which is long enough for the
    // pointer into it that row() receives.
    append_manifest_row(outdir.toStdString(), row("2027-01-01T10:00:00.000+00:00", 1, picture.toUtf8().constData(), 1, 1, false));
    const ResultsModel::Shown shown = read_back();
    ASSERT_EQ(shown.inputs.size(), 1u);
    EXPECT_EQ(shown.inputs[0].path, picture);
    EXPECT_EQ(shown.inputs[0].listed, picture);
}

// Adds nothing to its base. It gives the window tests a suite name of their own, as googletest
// wants one fixture class for each suite.
class OpenManifestTest : public ScriptedStartTest {};

// 打开清单… starts at the output folder's manifest; its rows replace the shown batch, and 重试失败
// sends just the failures into that manifest's folder.
TEST_F(OpenManifestTest, TheOutputFoldersManifestIsShownAndItsFailuresRetried)
{
    test::find<QLineEdit>(app, "url_input")->setText(url("a.png") + " " + url("fail/b.png"));
    start_and_finish();
    const QString manifest = QDir(dir + "/out").filePath(MANIFEST_FILE_NAME);

    // A window that never ran a batch, as the next day.
    make_app();
    // Looked up after make_app, since the widgets belong to the window it has just built.
    auto* table = test::find<QTableView>(app, "results_table");
    EXPECT_EQ(table->model()->rowCount(), 0);
    EXPECT_FALSE(test::find<QPushButton>(app, "retry_failed_button")->isEnabled());
    dialogs->file_answers.push_back(manifest);
    test::find<QPushButton>(app, "open_manifest_button")->click();
    ASSERT_TRUE(dialogs->boxes.empty()) << dialogs->boxes.front().text.toStdString();
    EXPECT_EQ(dialogs->file_starts_asked, std::vector<QString>({manifest}));
    ASSERT_EQ(table->model()->rowCount(), 2);
    EXPECT_EQ(table->model()->index(0, ResultsModel::Status).data().toString(), "成功");
    EXPECT_EQ(table->model()->index(1, ResultsModel::Status).data().toString(), "失败");
    EXPECT_EQ(table->model()->index(1, ResultsModel::Position).data().toString(), "[2/2] 第1/1张");

    // The form now names another folder, so a retry that used the form instead of the manifest
    // would create it and fail the last check.
    test::find<QLineEdit>(app, "outdir_input")->setText(dir + "/elsewhere");
    auto* retry = test::find<QPushButton>(app, "retry_failed_button");
    ASSERT_TRUE(retry->isEnabled());
    const std::size_t before = server.edit_bodies().size();
    retry->click();
    ASSERT_TRUE(dialogs->boxes.empty()) << dialogs->boxes.front().text.toStdString();
    ASSERT_TRUE(wait_settled());
    const std::vector<nlohmann::json> bodies = server.edit_bodies();
    // One input of the two failed, with one image each, so exactly one more edit call is due.
    ASSERT_EQ(bodies.size(), before + 1);
    EXPECT_NE(bodies.back().dump().find("/img/fail/b.png"), std::string::npos);
    EXPECT_FALSE(QFileInfo::exists(dir + "/elsewhere"));
}

// The stored key comes in after the first paint. A 重试失败 pressed before it waits for it like a
// Start does, and then sends the failures, not the form's list; the last press is what runs.
TEST_F(OpenManifestTest, ARetryPressedBeforeTheStoredKeyArrivesWaitsForItAndSendsTheFailures)
{
    test::find<QLineEdit>(app, "url_input")->setText(url("a.png") + " " + url("fail/b.png"));
    start_and_finish();
    const QString manifest = QDir(dir + "/out").filePath(MANIFEST_FILE_NAME);
    struct Case {
        const char* name;
        std::vector<const char*> presses;
        const char* sent;  // the one input the batch sends
    };
    const Case cases[] = {
        {"retry", {"retry"}, "/img/fail/b.png"},
        {"Start, then retry", {"start", "retry"}, "/img/fail/b.png"},
        {"retry, then Start", {"retry", "start"}, "/img/other.png"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        store->entries[{"Quillmere", "ARK_API_KEY"}] = KEY;
        // Reads are held while the window is built, so the key is still pending when the buttons
        // are pressed. Clearing the flag does not answer the held read; answer_reads does that
        // further down.
        store->hold_reads = true;
        make_app(false);
        store->hold_reads = false;
        dialogs->file_answers.push_back(manifest);
        test::find<QPushButton>(app, "open_manifest_button")->click();
        ASSERT_TRUE(dialogs->boxes.empty()) << dialogs->boxes.front().text.toStdString();
        // The form lists an input that is not in the manifest, so the address in the sent body
        // tells which press the batch came from.
        test::find<QLineEdit>(app, "url_input")->setText(url("other.png"));
        const std::size_t before = server.edit_bodies().size();
        for (const char* press : c.presses) {
            // Wrapped in a string_view because comparing two const char pointers would compare
            // addresses, not text.
            if (std::string_view(press) == "retry")
                test::find<QPushButton>(app, "retry_failed_button")->click();
            else
                app->_on_start();
        }
        // Until the key arrives a press neither complains nor starts anything.
        EXPECT_TRUE(dialogs->boxes.empty());
        EXPECT_FALSE(runner->running());
        ASSERT_TRUE(store->answer_reads());
        // Waits for the call itself first. No batch runs yet at this point, so waiting only for
        // things to settle could end before it begins.
        ASSERT_TRUE(wait_until([&] { return server.edit_bodies().size() > before; }, std::chrono::seconds(30)));
        ASSERT_TRUE(wait_settled());
        ASSERT_TRUE(wait_until([this] { return !runner->running(); }));
        const std::vector<nlohmann::json> bodies = server.edit_bodies();
        // One call also for the cases with two presses: the later press replaces the earlier one
        // and does not queue behind it.
        ASSERT_EQ(bodies.size(), before + 1);
        EXPECT_NE(bodies.back().dump().find(c.sent), std::string::npos) << bodies.back().dump();
        EXPECT_TRUE(dialogs->boxes.empty());
    }
}

// Rows that cannot be read are passed over, as before, and the log says how many.
TEST_F(OpenManifestTest, RowsThatCannotBeReadAreToldInTheLog)
{
    test::find<QLineEdit>(app, "url_input")->setText(url("a.png") + " " + url("fail/b.png"));
    start_and_finish();
    const std::string whole = read_file(QDir(dir + "/out").filePath(MANIFEST_FILE_NAME));
    ASSERT_GT(whole.size(), 2u);
    ASSERT_EQ(whole.substr(whole.size() - 2), "\r\n");
    // Only the closing line break is dropped. The last row still has its fields, yet without its
    // line end it counts as cut off and is left out.
    const std::string cut = whole.substr(0, whole.size() - 2);
    const std::size_t header_end = whole.find("\r\n") + 2;
    // Puts a line of two fields between the header and the first row and keeps the cut end. Of the
    // two real rows one remains, and two lines are reported: the garbled one and the cut one.
    const std::string garbled = whole.substr(0, header_end) + "x,y\r\n" + cut.substr(header_end);
    const struct {
        const char* name;
        std::string bytes;
        int rows;
        int left_out;  // 0: no line tells of any
    } cases[] = {
        {"every row read", whole, 2, 0},
        {"the last row cut", cut, 1, 1},
        {"a garbled row and a cut one", garbled, 1, 2},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString manifest = QDir(dir).filePath(QStringLiteral("copy%1.csv").arg(++n));
        write_file(manifest, c.bytes);
        // The log keeps the lines of earlier cases, so only those added after this point are
        // compared.
        const qsizetype lines_before = log_lines().size();
        dialogs->file_answers.push_back(manifest);
        test::find<QPushButton>(app, "open_manifest_button")->click();
        ASSERT_TRUE(dialogs->boxes.empty()) << dialogs->boxes.front().text.toStdString();
        EXPECT_EQ(test::find<QTableView>(app, "results_table")->model()->rowCount(), c.rows);
        const QStringList added = log_lines().mid(lines_before);
        if (c.left_out == 0)
            EXPECT_TRUE(added.filter(QStringLiteral("无法读取")).isEmpty()) << added.join('\n').toStdString();
        else
            EXPECT_EQ(added, QStringList({QStringLiteral("清单中有 %1 行无法读取，已略过：%2")
                                              .arg(c.left_out)
                                              .arg(QDir::toNativeSeparators(manifest))}));
    }
}

TEST_F(OpenManifestTest, AFileThatIsNoManifestIsRefusedAndTheRowsStay)
{
    const QString other = dir + "/other.csv";
    write_file(other, "a,b,c\r\n1,2,3\r\n");
    dialogs->file_answers.push_back(other);
    test::find<QPushButton>(app, "open_manifest_button")->click();
    // Stops here if no box was shown, because front() on an empty list is undefined.
    ASSERT_EQ(dialogs->boxes.size(), 1u);
    EXPECT_TRUE(dialogs->boxes.front().text.startsWith("读取清单失败：")) << dialogs->boxes.front().text.toStdString();
    EXPECT_EQ(test::find<QTableView>(app, "results_table")->model()->rowCount(), 0);
    // Cancelled, nothing is asked or shown.
    test::find<QPushButton>(app, "open_manifest_button")->click();
    // The one answer was used up by the first click, so this click gets no file. The count of 1 is
    // still the box from before.
    EXPECT_EQ(dialogs->boxes.size(), 1u);
}

}  // namespace
}  // namespace vellumia::test
