// Pictures from the operator's own disk through the real window: the field, list files and
// folders, the picker, drops, the mask and names by input, against the stand-in service.
#include "batch_start_fixture.h"
#include "core/local_inputs.h"
#include "core/manifest.h"
#include "stand_in/pictures.h"
#include "stand_in/stand_in.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileInfo>
#include <QMimeData>
#include <QPushButton>
#include <QRegularExpression>
#include <QUrl>

namespace vellumia::test {
namespace {

// Builds the expected `image` or `mask` value from the file's own bytes. The subtype isn't read
// from the picture: the caller passes `jpeg` for a `.jpg` file, as the extension itself would give
// a different URL.
std::string data_url_of(const QString& path, const char* subtype)
{
    return std::string("data:image/") + subtype + ";base64," + QByteArray::fromStdString(read_file(path)).toBase64().toStdString();
}

// The rows of a manifest as fields; quoted fields hold no line break in these tests.
std::vector<std::vector<std::string>> manifest_rows(const QString& outdir)
{
    std::vector<std::vector<std::string>> rows;
    const QString text = QString::fromStdString(read_file(outdir + "/" + MANIFEST_FILE_NAME));
    // Rows end in CRLF, so the split leaves an empty piece after the last one; skipping empty
    // parts keeps it from becoming a row.
    const QStringList lines = text.split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
    for (qsizetype i = 1; i < lines.size(); ++i) {
        std::vector<std::string> fields;
        QString field;
        bool quoted = false;
        const QString& line = lines[i];
        for (qsizetype k = 0; k < line.size(); ++k) {
            const QChar c = line[k];
            if (quoted) {
                // A doubled quote inside a quoted field stands for one quote, and the extra `++k`
                // steps over its second half. `"a ""b"", c",d` thus gives the two fields `a "b",
                // c` and `d`. This test has to come before the one for a closing quote.
                if (c == u'"' && k + 1 < line.size() && line[k + 1] == u'"') {
                    field += c;
                    ++k;
                } else if (c == u'"') {
                    quoted = false;
                } else {
                    field += c;
                }
            } else if (c == u'"') {
                quoted = true;
            } else if (c == u',') {
                fields.push_back(field.toStdString());
                field.clear();
            } else {
                field += c;
            }
        }
        // No comma follows the last field, so it is added here; a line ending in a comma gets an
        // empty last field.
        fields.push_back(field.toStdString());
        rows.push_back(fields);
    }
    return rows;
}

// Each test starts with a folder of exactly two pictures, one PNG and one JPEG, beside things a
// folder scan has to pass over. Expected counts, such as two posts for the whole folder, depend on
// that.
class LocalInputsTest : public StandInStartTest {
protected:
    void SetUp() override
    {
        StandInStartTest::SetUp();
        // A failed ASSERT in the base set-up returns only from that function, so without this
        // check the set-up would carry on without what the base prepares.
        if (HasFatalFailure())
            return;
        // A folder with blanks and Chinese in its name, holding the stand-in's JPEG and PNG samples
        // under names whose natural order differs from their byte order.
        pictures = dir + QStringLiteral("/产品 图片");
        const auto written = stand_in::write_samples(pictures.toStdString());
        ASSERT_GE(written.size(), 2u);
        for (const std::string& path : written) {
            const QString name = QFileInfo(QString::fromStdString(path)).fileName();
            // The first sample of each kind is kept and renamed; later ones fall through to
            // `continue`. The new names make the order visible: by number 2 comes before 10, by
            // bytes `10` comes before `2`.
            if (name.endsWith(".png") && png.isEmpty())
                png = pictures + "/10 产品.png";
            else if (name.endsWith(".jpg") && jpg.isEmpty())
                jpg = pictures + "/2 产品.jpg";
            else
                continue;
            ASSERT_TRUE(QFile::rename(QString::fromStdString(path), name.endsWith(".png") ? png : jpg));
        }
        // Clears the samples that weren't kept. The two renamed ones no longer exist under their
        // old paths, so removing those does nothing.
        for (const std::string& path : written)
            QFile::remove(QString::fromStdString(path));
        ASSERT_FALSE(png.isEmpty());
        ASSERT_FALSE(jpg.isEmpty());
        // Neither a text file nor a subfolder is a picture of the folder.
        write_file(pictures + "/notes.txt", "not a picture\n");
        ASSERT_TRUE(QDir(pictures).mkdir("sub"));
        // A real picture, so a scan that went into subfolders would find a third input and the
        // counts would no longer match.
        write_file(pictures + "/sub/deeper.png", read_file(png));
    }

    QString pictures;
    QString png;  // "10 产品.png"
    QString jpg;  // "2 产品.jpg"
};

// Every way of naming a local picture gives the same batch: a local line in place of the HEAD
// probe, the picture on the wire as a data URL, the log showing the input as listed and the
// manifest the picture's canonical path.
TEST_F(LocalInputsTest, FieldListFileAndFolderInputsGoAsDataUrlsAndAreLoggedAsGiven)
{
    struct Expected {
        QString listed;
        QString path;  // empty for a remote URL
    };
    // `field` and `inputs` are functions so that a case's work, such as writing its list file,
    // happens in its own turn of the loop. `field` is called first.
    struct Case {
        const char* name;
        std::function<QString()> field;
        std::function<std::vector<Expected>()> inputs;
    };
    // Full encoding turns the blanks and the Chinese into percent escapes, so the input has to be
    // decoded to find the file, while the log is still expected to show the encoded form.
    const auto file_url = [](const QString& path) { return QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded); };
    const Case cases[] = {
        {"the field names a folder: its pictures in natural order",
         [&] { return pictures; },
         [&] { return std::vector<Expected>{{pictures + "/2 产品.jpg", jpg}, {pictures + "/10 产品.png", png}}; }},
        {"the field names one picture",
         [&] { return png; },
         [&] { return std::vector<Expected>{{png, png}}; }},
        {"quoted paths with blanks beside a URL",
         [&] { return "\"" + png + "\" " + sample(0) + " \"" + jpg + "\""; },
         [&] { return std::vector<Expected>{{png, png}, {sample(0), {}}, {jpg, jpg}}; }},
        {"a list file: a relative path, a file:// URL, a folder and a URL",
         [&] {
             // The relative path counts from the list file's own folder, `dir`. Its blanks need no
             // quotes here, since a line is one entry, unlike in the field.
             write_file(dir + "/list.txt", "产品 图片/10 产品.png\n" + file_url(jpg).toStdString() + "\n" +
                                               sample(1).toStdString() + "\n");
             return dir + "/list.txt";
         },
         [&] {
             return std::vector<Expected>{{QStringLiteral("产品 图片/10 产品.png"), png}, {file_url(jpg), jpg},
                                          {sample(1), {}}};
         }},
    };
    std::size_t posts = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new output folder for each case lets manifest row `i` be matched with input `i`.
        const QString outdir = make_temp_dir("out");
        test::find<QLineEdit>(app, "outdir_input")->setText(outdir);
        test::find<QLineEdit>(app, "url_input")->setText(c.field());
        const std::vector<Expected> inputs = c.inputs();
        const int lines_before = log_lines().size();

        start_and_finish();

        const QStringList lines = log_lines().mid(lines_before);
        const auto total = inputs.size();
        // One opening line, two lines for each input and two closing lines: three inputs give 9.
        // Input `i` has its probe line at `1 + 2 * i` and its outcome at `2 + 2 * i`. The check is
        // fatal because the loop below indexes by these numbers.
        ASSERT_EQ(static_cast<std::size_t>(lines.size()), 2 * total + 3) << lines.join('\n').toStdString();
        EXPECT_EQ(lines[0], QStringLiteral("开始任务：%1 个 URL × 每条 1 张，输出目录：%2").arg(total).arg(outdir));
        const auto bodies = service.requests();
        ASSERT_EQ(bodies.size(), posts + total);
        for (std::size_t i = 0; i < total; ++i) {
            SCOPED_TRACE(inputs[i].listed.toStdString());
            const QString where = QStringLiteral("[%1/%2] ").arg(i + 1).arg(total);
            const QString probe = lines[static_cast<qsizetype>(1 + 2 * i)];
            const nlohmann::json& body = bodies[posts + i];
            if (inputs[i].path.isEmpty()) {
                EXPECT_EQ(probe, where + "HEAD 200  |  " + inputs[i].listed);
                EXPECT_EQ(body["image"], inputs[i].listed.toStdString());
            } else {
                const bool is_png = inputs[i].path.endsWith(".png");
                // The prefix and the path are escaped because `[1/2]` would otherwise be read as a
                // character class and the dot in the file name would match any character.
                // Dimensions and file size are matched by shape only.
                const QRegularExpression local(QRegularExpression::escape(where) + (is_png ? "本地 PNG" : "本地 JPEG") +
                                               R"( \d+×\d+ \d+(\.\d)? (B|KB|MB)  \|  )" +
                                               QRegularExpression::escape(inputs[i].listed) + "$");
                EXPECT_TRUE(local.match(probe).hasMatch()) << probe.toStdString();
                EXPECT_EQ(body["image"], data_url_of(inputs[i].path, is_png ? "png" : "jpeg"));
            }
            EXPECT_TRUE(lines[static_cast<qsizetype>(2 + 2 * i)].startsWith("  → " + where + "第1/1张 成功："))
                << lines[static_cast<qsizetype>(2 + 2 * i)].toStdString();
        }
        posts += total;
        const auto rows = manifest_rows(outdir);
        ASSERT_EQ(rows.size(), total);
        for (std::size_t i = 0; i < total; ++i) {
            const QString source =
                inputs[i].path.isEmpty() ? inputs[i].listed : QFileInfo(inputs[i].path).canonicalFilePath();
            EXPECT_EQ(rows[i][3], source.toStdString());
            EXPECT_EQ(rows[i][12], "成功");
        }
        // The data URL goes to the service only, never into the log or the manifest.
        EXPECT_EQ(log_lines().join('\n').indexOf("data:image"), -1);
        EXPECT_EQ(read_file(outdir + "/" + MANIFEST_FILE_NAME).find("data:image"), std::string::npos);
    }
}

TEST_F(LocalInputsTest, AFolderWithoutPicturesAsksForAUrl)
{
    const QString empty = dir + "/空 文件夹";
    ASSERT_TRUE(QDir().mkpath(empty));
    write_file(empty + "/readme.txt", "x");
    test::find<QLineEdit>(app, "url_input")->setText(empty);
    // Called directly, as no batch starts and there is no end to wait for; the message is read
    // from the recorded dialogs.
    app->_on_start();
    ASSERT_EQ(dialogs->boxes.size(), 1u);
    EXPECT_EQ(dialogs->boxes[0].text, QStringLiteral("请提供至少一个图片 URL（或选择 URL TXT）。"));
    EXPECT_EQ(service.posts(), 0);
}

// A picture that fails a check costs no call: its failure line and row, the rest of the batch runs.
TEST_F(LocalInputsTest, APictureTheServiceWouldRefuseIsNotSent)
{
    const QString tiny = dir + "/tiny.png";
    // A PNG header alone: 8 signature bytes and a 25-byte IHDR chunk make 33, with width and
    // height both `0x0e`, or 14, one below the limit of 15. The explicit length is needed because
    // the literal holds zero bytes, and a plain conversion would stop at the first.
    write_file(tiny, std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x0e\0\0\0\x0e\x08\x02\0\0\0\0\0\0\0", 33));
    test::find<QLineEdit>(app, "url_input")->setText("\"" + tiny + "\" \"" + png + "\"");
    start_and_finish();
    const QStringList lines = log_lines();
    // Two inputs give 2 × 2 + 3 lines. The refused picture has its local line at 1 and its failure
    // at 2, so the sent one has its outcome at 4 and the summary is at 5.
    ASSERT_EQ(lines.size(), 7) << lines.join('\n').toStdString();
    EXPECT_TRUE(lines[1].startsWith(QStringLiteral("[1/2] 本地 PNG 14×14 33 B  |  ") + tiny)) << lines[1].toStdString();
    EXPECT_EQ(lines[2], QStringLiteral("  → [1/2] 第1/1张 失败：图片太小（至少 15×15 像素）"));
    EXPECT_TRUE(lines[4].startsWith(QStringLiteral("  → [2/2] 第1/1张 成功：")));
    EXPECT_EQ(lines[5], QStringLiteral("结果：成功 1 张，失败 1 张，跳过 0 张。"));
    EXPECT_EQ(service.posts(), 1);
    const auto rows = manifest_rows(dir + "/out");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][3], tiny.toStdString());
    EXPECT_EQ(rows[0][12], "失败");
    EXPECT_EQ(rows[0][14], "图片太小（至少 15×15 像素）");
}

TEST_F(LocalInputsTest, ALocalMaskGoesAsADataUrlAndAUrlMaskAsTyped)
{
    // `field` is what is typed and `sent` what must reach the service. The mask is a single entry,
    // so a path with blanks works with or without quotes.
    struct Case {
        QString field;
        std::string sent;
    };
    const Case cases[] = {
        {png, data_url_of(png, "png")},
        {"\"" + jpg + "\"", data_url_of(jpg, "jpeg")},
        {QUrl::fromLocalFile(png).toString(), data_url_of(png, "png")},
        {sample(2), sample(2).toStdString()},
    };
    std::size_t posts = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field.toStdString());
        test::find<QLineEdit>(app, "url_input")->setText(sample(0));
        test::find<QLineEdit>(app, "mask_input")->setText(c.field);
        start_and_finish();
        const auto bodies = service.requests();
        ASSERT_EQ(bodies.size(), ++posts);
        EXPECT_EQ(bodies.back()["mask"], c.sent);
        EXPECT_EQ(bodies.back()["image"], sample(0).toStdString());
        // Settings and manifest keep the mask exactly as typed, quotes included, and not the data
        // URL that was sent.
        EXPECT_EQ(settings_json()["mask_url"], c.field.toStdString());
        const auto rows = manifest_rows(dir + "/out");
        // The runs share one output folder, so the current run's row is taken from the end.
        EXPECT_EQ(rows.back()[11], c.field.toStdString());
    }
}

TEST_F(LocalInputsTest, NamesByInputAreSavedAndNeverReplaceAFile)
{
    auto* check = app->findChild<QCheckBox*>("name_by_input_check");
    ASSERT_NE(check, nullptr);
    EXPECT_EQ(check->text(), QStringLiteral("按原图命名"));
    EXPECT_FALSE(check->isChecked());
    check->setChecked(true);
    const QString outdir = dir + "/out";
    ASSERT_TRUE(QDir().mkpath(outdir));
    // Takes the name the first image would get. With a count of 2, the first image moves on to `10
    // 产品_1_2.jpeg` and the second gets `10 产品_2.jpeg`, which is still free.
    write_file(outdir + "/10 产品_1.jpeg", "kept");
    test::find<QLineEdit>(app, "url_input")->setText("\"" + png + "\"");
    test::find<FreeSpinBox>(app, "count_spin")->set_text_value("2");

    start_and_finish();

    QStringList names = QDir(outdir).entryList({"*.jpeg"}, QDir::Files, QDir::Name);
    EXPECT_EQ(names, QStringList({"10 产品_1.jpeg", "10 产品_1_2.jpeg", "10 产品_2.jpeg"}));
    EXPECT_EQ(read_file(outdir + "/10 产品_1.jpeg"), "kept");
    const auto settings = settings_json();
    EXPECT_EQ(settings["name_by_input"], true);
    EXPECT_EQ(settings.items().begin() == settings.items().end(), false);
    std::vector<std::string> keys;
    for (const auto& item : settings.items())
        keys.push_back(item.key());
    // Without two keys, the unsigned `keys.size() - 2` below would wrap round to a huge index.
    ASSERT_GE(keys.size(), 2u);
    EXPECT_EQ(keys[keys.size() - 2], "name_by_input");  // only the window's geometry after it

    // Off again: today's names.
    check->setChecked(false);
    test::find<FreeSpinBox>(app, "count_spin")->set_text_value("1");
    start_and_finish();
    EXPECT_EQ(settings_json()["name_by_input"], false);
    // Exactly one such file also shows that the earlier run, with the box checked, left none under
    // this pattern.
    EXPECT_EQ(QDir(outdir).entryList({"seededit_*.jpeg"}, QDir::Files).size(), 1);
}

TEST_F(LocalInputsTest, ThePickerTakesSeveralPicturesAsQuotedPaths)
{
    // The answer has to be queued before the click that opens the picker. The PNG comes first,
    // against natural order, so the requests below show that the picked order is kept.
    dialogs->files_answers.push_back(QStringList{png, jpg});
    app->findChild<QPushButton*>("choose_url_txt_button")->click();
    const QString expected = "\"" + QDir::toNativeSeparators(png) + "\" \"" + QDir::toNativeSeparators(jpg) + "\"";
    EXPECT_EQ(test::find<QLineEdit>(app, "url_input")->text(), expected);
    EXPECT_EQ(dialogs->files_filters_asked.back(),
              QStringLiteral("图片或文本 (*.txt *.jpg *.jpeg *.png);;文本文件 (*.txt);;所有文件 (*.*)"));

    start_and_finish();
    const auto bodies = service.requests();
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_EQ(bodies[0]["image"], data_url_of(png, "png"));
    EXPECT_EQ(bodies[1]["image"], data_url_of(jpg, "jpeg"));
}

// Files dropped anywhere on the window, an entry included, go into the URL field; a drop of
// plain text is left to the widget under it.
TEST_F(LocalInputsTest, DroppedFilesAndFoldersGoIntoTheUrlField)
{
    struct Case {
        const char* name;
        // For the log this is the viewport, since a scroll area receives its mouse and drag events
        // there and not on its frame.
        QWidget* target;
        QList<QUrl> urls;
        // A lone path goes in bare even with blanks in it, while two are each quoted so that their
        // blanks don't split them.
        QString field;  // afterwards
    };
    const QString before = QStringLiteral("https://pasted.example/a.png");
    const Case cases[] = {
        {"two pictures onto the window", app.get(), {QUrl::fromLocalFile(png), QUrl::fromLocalFile(jpg)},
         "\"" + QDir::toNativeSeparators(png) + "\" \"" + QDir::toNativeSeparators(jpg) + "\""},
        {"a folder onto the prompt entry", test::find<QLineEdit>(app, "prompt_txt_input"), {QUrl::fromLocalFile(pictures)},
         QDir::toNativeSeparators(pictures)},
        {"a picture onto the log", test::find<QPlainTextEdit>(app, "log_view")->viewport(), {QUrl::fromLocalFile(png)}, QDir::toNativeSeparators(png)},
        {"a web link is no file", app.get(), {QUrl("https://example.com/x.png")}, before},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::find<QLineEdit>(app, "url_input")->setText(before);
        const QString prompt_before = test::find<QLineEdit>(app, "prompt_txt_input")->text();
        QMimeData data;
        data.setUrls(c.urls);
        QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(c.target, &enter);
        // A field expected to keep `before` means the drag must be refused, so this one comparison
        // covers both outcomes.
        EXPECT_EQ(enter.isAccepted(), c.field != before);
        QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(c.target, &drop);
        EXPECT_EQ(test::find<QLineEdit>(app, "url_input")->text(), c.field);
        // A line edit can insert dropped content as text by itself; the prompt entry must stay
        // unchanged even when it is the target.
        EXPECT_EQ(test::find<QLineEdit>(app, "prompt_txt_input")->text(), prompt_before);
    }

    // What was dropped starts as a batch.
    test::find<QLineEdit>(app, "url_input")->setText(QDir::toNativeSeparators(pictures));
    start_and_finish();
    EXPECT_EQ(service.posts(), 2);
}

}  // namespace
}  // namespace vellumia::test
