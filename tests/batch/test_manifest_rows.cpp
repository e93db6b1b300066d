/*
 * Checks that a CSV manifest of generated images reads back as it was written, and that the right
 * failed images are chosen for another try. Most tests start from one baseline row, change a field
 * or two, turn it into CSV bytes with the writer's own functions, and parse those bytes from
 * memory; others append to a manifest on disk and read that file. Two kinds of trouble are kept
 * apart: a bad row is counted and skipped while reading goes on, but a wrong header or an exceeded
 * limit sets an error and leaves no rows. The retry tests pass the parsed rows on to
 * rows_to_retry.
 */
#include "core/fs_text.h"
#include "core/text_util.h"
#include "core/manifest.h"
#include "core/manifest_rows.h"
#include "support/manifest_row.h"
#include "support/test_support.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vellumia::test {
namespace {

const std::string BOM = "\xEF\xBB\xBF";
// The comma in the query means this field has to be quoted, while URL_B can stand bare, so rows of
// both shapes get read.
const std::string URL_A = "https://example.com/mug.jpg?a=1,2";
const std::string URL_B = "https://example.com/cup.png";
// Quotes, commas and a line break: each needs the field quoted.
const std::string PROMPT = "写实写真风，\"保持\"产品不变, 背景\r\n第二行";

// Google Test builds a new fixture and runs SetUp for every test, so a manifest appended by one
// test doesn't show up through another's outdir member. The static helpers need no directory,
// which lets tests build bytes without touching the disk.
class ManifestRowsTest : public ::testing::Test {
protected:
    void SetUp() override { outdir = us(make_temp_dir("rows")); }

    std::string manifest() const { return join_path(outdir, MANIFEST_FILE_NAME); }

    // Baseline that the tests vary. Everything but url, variant and the outcome is fixed, so two
    // rows differ only where a test makes them differ. The batch time lies 515 ms before the row's
    // time (01.997 against 02.512), so a reader that swapped the two columns would be caught. The
    // outcome sets file and error in opposition: a success has a file and no error, a failure the
    // reverse.
    static ManifestRow row(const std::string& url, std::int64_t variant, bool success)
    {
        ManifestRow r;
        r.time = QDateTime::fromString("2026-12-18T17:40:02.512+08:00", Qt::ISODateWithMs);
        r.batch = QDateTime::fromString("2026-12-18T17:40:01.997+08:00", Qt::ISODateWithMs);
        r.index = 3;
        r.url = url;
        r.variant = variant;
        r.count = 2;
        // The largest signed 32-bit value, so a reader that narrowed or rounded the seed would be
        // noticed here.
        r.seed = 2147483647;
        r.prompt = PROMPT;
        r.negative_prompt = "模糊, 低清晰度";
        r.strength = 0.35;
        r.success = success;
        r.file = success ? "seededit_1797586802_k3q9za.jpeg" : "";
        r.error = success ? "" : "HTTP 500: 服务繁忙, 请稍后";
        return r;
    }

    // One row as CSV bytes, ending in CR LF. The tests that cut or patch a record rely on that
    // two-byte ending.
    static std::string record(const ManifestRow& r) { return csv_record(manifest_fields(r)); }

    std::string outdir;
};

// Records as numbered by a spreadsheet, and the prompt of each, which shows that the fields were split right.
std::vector<std::size_t> records_of(const ManifestRows& read)
{
    std::vector<std::size_t> out;
    for (const ManifestEntry& e : read.rows)
        out.push_back(e.record);
    return out;
}

TEST_F(ManifestRowsTest, EveryColumnReadsBackAsTheWriterWroteIt)
{
    // The two rows are opposites: one failed with its optional fields mostly at the baseline, the
    // other saved with watermark and mask set, no negative prompt, and seed and strength at the
    // values 0 and 1.
    ManifestRow failed = row(URL_A, 1, false);
    ManifestRow saved = row(URL_B, 2, true);
    saved.watermark = true;
    saved.mask_url = "https://example.com/mask.png";
    saved.negative_prompt.reset();
    saved.strength = 1.0;
    saved.seed = 0;
    // Moves the row to another offset as well as another time: 17:40:02.512+08:00 becomes
    // 09:41:32.512 in UTC. Its batch stays at +08:00, so the two columns of one row must each keep
    // their own offset.
    saved.time = saved.time.addSecs(90).toUTC();
    append_manifest_row(outdir, failed);
    append_manifest_row(outdir, saved);

    const ManifestRows read = read_manifest_rows(manifest());
    ASSERT_EQ(read.error, std::nullopt);
    EXPECT_EQ(read.left_out, 0u);
    EXPECT_FALSE(read.last_cut);
    // Has to be an ASSERT, since the loop below indexes both rows and would run past the end if
    // one were lost.
    ASSERT_EQ(read.rows.size(), 2u);
    const std::vector<std::string> written[] = {manifest_fields(failed), manifest_fields(saved)};
    const ManifestRow* sources[] = {&failed, &saved};
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const ManifestEntry& e = read.rows[i];
        const ManifestRow& r = *sources[i];
        // Records are counted from 1 and the header is the first, so the row at position 0 is
        // record 2.
        EXPECT_EQ(e.record, i + 2);
        EXPECT_EQ(e.time_text, written[i][0]);
        EXPECT_EQ(e.time, r.time);
        // Needed beside the comparison above, because QDateTime's == compares instants: the same
        // moment written with another offset would still be equal.
        EXPECT_EQ(e.time.offsetFromUtc(), r.time.offsetFromUtc());
        EXPECT_EQ(e.batch, r.batch);
        EXPECT_EQ(e.batch_text, written[i][1]);
        EXPECT_EQ(e.index, r.index);
        EXPECT_EQ(e.url, r.url);
        EXPECT_EQ(e.variant, r.variant);
        EXPECT_EQ(e.count, r.count);
        EXPECT_EQ(e.seed, r.seed);
        EXPECT_EQ(e.prompt, r.prompt);
        // The CSV has no mark for an absent value, so an unset optional reads back as an empty
        // string; the same goes for mask_url.
        EXPECT_EQ(e.negative_prompt, r.negative_prompt.value_or(""));
        EXPECT_EQ(e.strength, r.strength);
        // The text is checked beside the number, so the entry must keep the strength as the writer
        // spelled it, whatever the parsed double prints as.
        EXPECT_EQ(e.strength_text, written[i][9]);
        EXPECT_EQ(e.watermark, r.watermark);
        EXPECT_EQ(e.mask_url, r.mask_url.value_or(""));
        EXPECT_EQ(e.success, r.success);
        EXPECT_EQ(e.file, r.file);
        EXPECT_EQ(e.error, r.error);
    }
}

TEST_F(ManifestRowsTest, TakesWhatParsesAndCountsWhatDoesNot)
{
    const std::string header = csv_record(manifest_header());
    const std::string a = record(row(URL_A, 1, false));
    const std::string b = record(row(URL_B, 1, true));
    const auto lf = [](std::string text) {
        // Only the record's own line end: the prompt's CR LF lies inside its quotes.
        text.replace(text.size() - 2, 2, "\n");
        return text;
    };
    // `a` with one column's text replaced.
    const auto a_with = [&](std::size_t column, const std::string& text) {
        std::vector<std::string> fields = manifest_fields(row(URL_A, 1, false));
        fields[column] = text;
        return csv_record(fields);
    };
    // Expected record numbers count bad and blank records too, so they show where reading resumed.
    // With "a,b,c" as record 2, the good row after it is 3, and left_out is 1. A blank line also
    // takes a number but isn't counted as left out. A final row without its complete CR LF is
    // dropped even when all its fields are there, since a half-written row can't be told from a
    // whole one; that sets last_cut and counts as 1.
    const struct {
        const char* name;
        std::string bytes;
        std::vector<std::size_t> records;
        std::size_t left_out;
        bool last_cut;
    } cases[] = {
        {"both rows", BOM + header + a + b, {2, 3}, 0, false},
        {"no byte-order mark", header + a + b, {2, 3}, 0, false},
        {"saved again with LF line ends", BOM + lf(header) + lf(a) + lf(b), {2, 3}, 0, false},
        {"only the header", BOM + header, {}, 0, false},
        {"only the byte-order mark", BOM, {}, 0, false},
        {"nothing", "", {}, 0, false},
        {"the last row cut before its line end", BOM + header + a + b.substr(0, b.size() - 2), {2}, 1, true},
        {"the last row cut between CR and LF", BOM + header + a + b.substr(0, b.size() - 1), {2}, 1, true},
        {"the last row cut inside its quoted prompt", BOM + header + a + b.substr(0, b.find("第二行")), {2}, 1, true},
        // The reader goes on at the next line end, which lies inside b's quoted prompt: b's rest is a
        // record of its own, and bad too.
        {"a stray quotation mark", BOM + header + "x\"y," + b + a, {4}, 2, false},
        {"a bare CR", BOM + header + "a\rb\r\n" + b, {3}, 1, false},
        {"too few fields", BOM + header + "a,b,c\r\n" + b, {3}, 1, false},
        {"blank lines", BOM + header + "\r\n" + a + "\n\r\n", {3}, 0, false},
        {"index 0", BOM + header + a_with(2, "0") + b, {3}, 1, false},
        {"a variant that is no number", BOM + header + a_with(4, "x") + b, {3}, 1, false},
        {"a negative count", BOM + header + a_with(5, "-2") + b, {3}, 1, false},
        {"a seed with a fraction", BOM + header + a_with(6, "1.5") + b, {3}, 1, false},
        {"a strength above 1", BOM + header + a_with(9, "1.5") + b, {3}, 1, false},
        {"a strength that is no number", BOM + header + a_with(9, "nan") + b, {3}, 1, false},
        {"a watermark that is neither", BOM + header + a_with(10, "yes") + b, {3}, 1, false},
        {"a status the writer never writes", BOM + header + a_with(12, "跳过") + b, {3}, 1, false},
        {"a negative seed and whole strength", BOM + header + a_with(6, "-7") + a_with(9, "1") , {2, 3}, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ManifestRows read = parse_manifest_rows(c.bytes, "清单.csv");
        // Skipped rows aren't an error of the file: each case here, even empty input, must leave
        // error unset.
        ASSERT_EQ(read.error, std::nullopt);
        EXPECT_EQ(records_of(read), c.records);
        EXPECT_EQ(read.left_out, c.left_out);
        EXPECT_EQ(read.last_cut, c.last_cut);
        for (const ManifestEntry& e : read.rows)
            EXPECT_EQ(e.prompt, PROMPT);
    }
}

// The writer's form is read by hand for speed; it must agree with Qt's reading of ISO 8601, and
// every other form goes to Qt.
TEST_F(ManifestRowsTest, TimesReadAsQtReadsThem)
{
    // No expected values are listed, as Qt supplies them below. The first two texts name the same
    // instant with different offsets, so comparing the epoch alone wouldn't tell them apart. The
    // others probe the edges of dates, hours, minutes and offsets, and forms that differ from the
    // writer's.
    const char* texts[] = {
        "2026-12-18T17:40:02.512+08:00",
        "2026-12-18T09:40:02.512+00:00",
        "2026-12-18T09:40:02.512-05:30",
        "2026-01-01T00:00:00.000+14:00",
        "2024-02-29T23:59:59.999-12:00",
        "2026-02-29T10:00:00.000+08:00",  // no such day
        "2026-12-18T24:00:00.000+08:00",
        "2026-12-18T17:60:02.512+08:00",
        "2026-12-18T17:40:02.512+08:60",
        "2026-12-18T17:40:02.512+15:00",
        "2026-12-18T17:40:02.512-14:00",
        "2026-12-18T17:40:02.512+99:00",
        "2026-12-18T17:40:02.512Z",
        "2026-12-18T17:40:02+08:00",
        "2026-12-18 17:40:02.512+08:00",
        "yesterday",
        "",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        std::vector<std::string> fields = manifest_fields(row(URL_A, 1, false));
        fields[0] = text;
        fields[1] = text;
        const ManifestRows read = parse_manifest_rows(csv_record(manifest_header()) + csv_record(fields), manifest());
        // Holds for "yesterday" and the empty text too: an unreadable time leaves an invalid
        // QDateTime in the entry but doesn't cost the row.
        ASSERT_EQ(read.rows.size(), 1u);
        const QDateTime qt = QDateTime::fromString(QString::fromUtf8(text), Qt::ISODateWithMs);
        for (const QDateTime& got : {read.rows[0].time, read.rows[0].batch}) {
            EXPECT_EQ(got.isValid(), qt.isValid());
            if (qt.isValid()) {
                EXPECT_EQ(got.toMSecsSinceEpoch(), qt.toMSecsSinceEpoch());
                EXPECT_EQ(got.offsetFromUtc(), qt.offsetFromUtc());
            }
        }
    }
}

TEST_F(ManifestRowsTest, RefusesWhatIsNoManifestOfOurs)
{
    const std::string a = record(row(URL_A, 1, false));
    std::vector<std::string> reordered = manifest_header();
    std::swap(reordered[0], reordered[1]);
    std::vector<std::string> longer = manifest_header();
    longer.push_back("extra");
    // The header must match exactly and come first. In turn: two columns swapped, one too many, no
    // header at all, a blank line ahead of it, a second byte-order mark, a quote that is never
    // closed, and a header that stops after two columns.
    const std::string foreign[] = {
        BOM + csv_record(reordered) + a,
        BOM + csv_record(longer) + a,
        BOM + a,
        BOM + "\r\n" + csv_record(manifest_header()) + a,
        BOM + BOM + csv_record(manifest_header()) + a,
        "\"time,batch\r\n",
        "time,batch",
    };
    for (const std::string& bytes : foreign) {
        SCOPED_TRACE(bytes.substr(0, 40));
        const ManifestRows read = parse_manifest_rows(bytes, manifest());
        EXPECT_EQ(read.error, "清单表头不符：" + manifest());
        EXPECT_TRUE(read.rows.empty());
    }

    {
        SCOPED_TRACE("missing");
        // Must run before the append below. Until then manifest() has only been handed to the
        // parser along with bytes in memory, so no file exists at that path.
        EXPECT_EQ(read_manifest_rows(manifest()).error, "找不到清单：" + manifest());
    }
    append_manifest_row(outdir, row(URL_A, 1, false));
    // Taken while the file holds one row, and used as the exact boundary: size - 1 refuses the
    // file and size accepts it. It isn't updated after the second append further down.
    const auto size = static_cast<std::int64_t>(QFile(qs(manifest())).size());
    {
        SCOPED_TRACE("over the limit");
        const ManifestRows read = read_manifest_rows(manifest(), size - 1);
        EXPECT_EQ(read.error, "清单过大（超过 " + std::to_string(size - 1) + " 字节）：" + manifest());
        EXPECT_TRUE(read.rows.empty());
        EXPECT_EQ(read_manifest_rows(manifest(), size).rows.size(), 1u);
    }
    {
        // Rows are held at ten times their bytes, so their number is bounded too; blank lines and
        // rows left out do not count.
        SCOPED_TRACE("over the row limit");
        const std::string header = csv_record(manifest_header());
        // Two good rows, one blank line and one bad row "x" pass a limit of 2; adding one more
        // good row makes three and is refused outright, with no partial result.
        const std::string two = header + a + "\r\n" + "x\r\n" + record(row(URL_B, 2, true));
        EXPECT_EQ(parse_manifest_rows(two, manifest(), 2).rows.size(), 2u);
        const ManifestRows read = parse_manifest_rows(two + a, manifest(), 2);
        EXPECT_EQ(read.error, "清单行数过多（超过 2 行）：" + manifest());
        EXPECT_TRUE(read.rows.empty());
        EXPECT_EQ(read_manifest_rows(manifest(), size, 1).rows.size(), 1u);
        append_manifest_row(outdir, row(URL_B, 1, false));
        // Two rows share one header, so the file is smaller than size * 2. The byte limit
        // therefore passes and the row limit is what refuses it.
        EXPECT_EQ(read_manifest_rows(manifest(), size * 2, 1).error, "清单行数过多（超过 1 行）：" + manifest());
        EXPECT_EQ(read_manifest_rows(manifest()).rows.size(), 2u);
    }
    {
        SCOPED_TRACE("a folder in its place");
        const std::string folder = join_path(outdir, "folder.csv");
        ASSERT_TRUE(QDir(qs(outdir)).mkdir("folder.csv"));
        EXPECT_EQ(read_manifest_rows(folder).error, "清单不是普通文件：" + folder);
    }
}

TEST_F(ManifestRowsTest, RetriesTheImagesWhoseLastWordIsAFailure)
{
    // Rows named by a letter for the image and F/S for failure or success.
    const auto image = [](char name) {
        ManifestRow r = row(URL_A, 1, false);
        switch (name) {
        case 'a': break;
        case 'b': r.variant = 2; break;
        case 'c': r.url = URL_B; break;
        case 'd': r.prompt += "。"; break;
        case 'e': r.negative_prompt.reset(); break;
        case 'f': r.strength = 0.5; break;
        case 'g': r.watermark = true; break;
        case 'h': r.mask_url = "https://example.com/m.png"; break;
        }
        return r;
    };
    // An image is picked when its last row is a failure, and at the position of that row, once. So
    // "aFaF" gives 1 and not 0, "aSaF" gives 1 despite the earlier success, and "aFbFaS" gives
    // only b's row at 1.
    const struct {
        const char* rows;
        std::vector<std::size_t> picked;  // positions in `rows`, counted in pairs of letters
    } cases[] = {
        {"aF", {0}},
        {"aS", {}},
        {"aFaS", {}},
        {"aSaF", {1}},
        {"aFaF", {1}},
        {"aFbS", {0}},
        {"aFbFaS", {1}},
        // Any other request field makes another image, so a's success settles none of them.
        {"aFbFcFdFeFfFgFhFaS", {1, 2, 3, 4, 5, 6, 7}},
        {"bFaFhFhS", {0, 1}},
        {"", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rows);
        std::string bytes = csv_record(manifest_header());
        // Steps over a letter pair at a time, so each string needs an even length; with an odd one
        // the step would jump past the terminating zero.
        for (const char* at = c.rows; *at; at += 2) {
            ManifestRow r = image(at[0]);
            r.success = at[1] == 'S';
            r.file = r.success ? "seededit_1797586802_k3q9za.jpeg" : "";
            bytes += record(r);
        }
        const ManifestRows read = parse_manifest_rows(bytes, manifest());
        // rows_to_retry answers with positions in read.rows. They match the positions in the
        // string only if no row was left out.
        ASSERT_EQ(read.rows.size(), std::char_traits<char>::length(c.rows) / 2);
        EXPECT_EQ(rows_to_retry(read.rows), c.picked);
    }
}

TEST_F(ManifestRowsTest, ALocalPictureIsOneImageHoweverItsPathWasWritten)
{
    const QString pics = QDir(qs(outdir)).filePath("pics");
    ASSERT_TRUE(QDir().mkpath(pics));
    write_file(QDir(pics).filePath("p.jpg"), "\xFF\xD8\xFF\xE0");
    ManifestRow failed = row(us(QDir(pics).filePath("p.jpg")), 1, false);
    // QDir::filePath joins without tidying, so the ".." survives into the row and the two url
    // fields differ as text while naming one file.
    ManifestRow saved = row(us(QDir(qs(outdir)).filePath("pics/../pics/p.jpg")), 1, true);
    const ManifestRows read =
        parse_manifest_rows(csv_record(manifest_header()) + record(failed) + record(saved), manifest());
    // Makes sure the empty answer below comes from the success settling the failure, not from rows
    // that were lost in parsing.
    ASSERT_EQ(read.rows.size(), 2u);
    EXPECT_EQ(rows_to_retry(read.rows), std::vector<std::size_t>{});
}

}  // namespace
}  // namespace vellumia::test
