/*
 * Checks how the manifest left in a results folder decides which requested images are already made
 * and need no new run. A typical test writes a ManifestRow and its result file into a fresh
 * folder, loads a DoneSet on that folder and claims a DoneImage, where a path means done and
 * nullopt means run it. Loading or parsing has to come before claiming, and a claim uses up the
 * file it returns, so claims on one DoneSet affect each other. Later tests feed it damaged rows,
 * foreign headers, unreadable manifests and claims from several threads.
 */
#include "core/done_set.h"
#include "core/fs_text.h"
#include "core/manifest.h"
#include "support/manifest_row.h"
#include "core/text_util.h"
#include "support/test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace vellumia::test {
namespace {

// The escaped slash matters: one case below asks for the same address with a plain slash and must
// not match, so URLs are compared as text and not after decoding.
const std::string URL_A = "https://example.com/mug.jpg?sig=a%2Fb";
const std::string URL_B = "https://example.com/cup.png";
// Holds quotation marks and a CR LF, so its CSV field has to be quoted and one row spans two lines
// of the file. A reader that splits the manifest by lines would fail these tests.
const std::string PROMPT = "写实写真风，替换人物为亚洲女性，\"保持\"手里的产品不变\r\n第二行";
const std::string NEG = "模糊, 低清晰度, 水印";
// Kept apart from the header text so that the parsing tests can leave it out or put it twice.
const std::string BOM = "\xEF\xBB\xBF";

class DoneSetTest : public ::testing::Test {
protected:
    // Tests that loop over cases call this again and rely on getting an empty folder. Otherwise
    // the file saved for one case would still be there when the next expects it to be gone.
    void SetUp() override { outdir = us(make_temp_dir("done")); }

    // A file of the folder as the skip list hands it out: joined with a backslash on Windows.
    std::string path_of(const std::string& name) const { return join_path(outdir, name); }
    std::string manifest() const { return path_of(MANIFEST_FILE_NAME); }

    // A row as the worker writes it for the base request: URL_A, variant n, count 2, PROMPT, NEG,
    // strength 0.35, no watermark, no mask.
    static ManifestRow row(std::int64_t n, const std::string& file)
    {
        // The file name decides the outcome: an empty one gives a failed row with an error text,
        // any other a successful row without one. The file itself is not created here.
        ManifestRow r;
        r.time = QDateTime::currentDateTime();
        r.batch = r.time;
        r.index = 1;
        r.url = URL_A;
        r.variant = n;
        r.count = 2;
        r.seed = 1820496112;
        r.prompt = PROMPT;
        r.negative_prompt = NEG;
        r.strength = 0.35;
        r.watermark = false;
        r.success = !file.empty();
        r.file = file;
        r.error = file.empty() ? "HTTP 500: 服务繁忙" : "";
        return r;
    }

    static DoneImage image(std::int64_t n)
    {
        // These values must stay equal to those in row(), or claims that should succeed find
        // nothing. Seed, count and list position are not set because they play no part in the
        // match.
        DoneImage i;
        i.url = URL_A;
        i.variant = n;
        i.prompt = PROMPT;
        i.negative_prompt = NEG;
        i.strength = 0.35;
        i.watermark = false;
        return i;
    }

    std::vector<std::string> fields(const ManifestRow& r) const { return manifest_fields(r); }
    void append(const ManifestRow& r) { append_manifest_row(outdir, r); }
    // The bytes begin like a JPEG whatever the name says. A .png saved this way is still expected
    // to be claimed below, so the match does not rest on the content.
    void save(const std::string& name) { write_file(qs(path_of(name)), "\xFF\xD8\xFF\xE0 result"); }
    void append_saved(ManifestRow r)
    {
        save(r.file);
        append(r);
    }

    std::string outdir;
};

TEST_F(DoneSetTest, WhichRowsCountAsDone)
{
    // A case starts from a row and an image that match and changes one side, both or neither. An
    // empty function leaves its side as it is.
    const struct {
        const char* name;
        std::function<void(ManifestRow&)> change_row;  // the one row in the manifest
        std::function<void(DoneImage&)> change_image;  // the image asked about
        bool keep_file;
        // Strengths must match exactly: nextafter(0.35, 1.0) is the very next double and does not
        // count, and 0.1 + 0.2 is 0.30000000000000004, not 0.3. The manifest therefore has to
        // write enough digits to give the same double back.
        bool done;
    } cases[] = {
        {"the same request", {}, {}, true, true},
        {"its file is gone", {}, {}, false, false},
        {"the row failed", [](ManifestRow& r) { r.success = false; }, {}, true, false},
        {"another prompt", {}, [](DoneImage& i) { i.prompt += "。"; }, true, false},
        {"another URL", {}, [](DoneImage& i) { i.url = URL_B; }, true, false},
        {"the URL escaped differently", {}, [](DoneImage& i) { i.url = "https://example.com/mug.jpg?sig=a/b"; }, true,
         false},
        {"another variant", {}, [](DoneImage& i) { i.variant = 2; }, true, false},
        {"another strength", {}, [](DoneImage& i) { i.strength = 0.36; }, true, false},
        {"a strength one step away", {}, [](DoneImage& i) { i.strength = std::nextafter(0.35, 1.0); }, true, false},
        {"the watermark on", {}, [](DoneImage& i) { i.watermark = true; }, true, false},
        {"another negative prompt", {}, [](DoneImage& i) { i.negative_prompt = "模糊"; }, true, false},
        {"no negative prompt", {}, [](DoneImage& i) { i.negative_prompt.reset(); }, true, false},
        {"a mask now", {}, [](DoneImage& i) { i.mask_url = "https://example.com/mask.png"; }, true, false},
        {"the same mask", [](ManifestRow& r) { r.mask_url = "https://example.com/mask.png"; },
         [](DoneImage& i) { i.mask_url = "https://example.com/mask.png"; }, true, true},
        {"another mask", [](ManifestRow& r) { r.mask_url = "https://example.com/mask.png"; },
         [](DoneImage& i) { i.mask_url = "https://example.com/mask2.png"; }, true, false},
        // The manifest writes an absent text as an empty field.
        {"absent and empty negative prompts", [](ManifestRow& r) { r.negative_prompt.reset(); },
         [](DoneImage& i) { i.negative_prompt = ""; }, true, true},
        {"strength 1 as the manifest writes it", [](ManifestRow& r) { r.strength = 1.0; },
         [](DoneImage& i) { i.strength = 1; }, true, true},
        {"strength 0.1 + 0.2", [](ManifestRow& r) { r.strength = 0.1 + 0.2; },
         [](DoneImage& i) { i.strength = 0.3; }, true, false},
        {"another place in the list and another count", [](ManifestRow& r) { r.index = 7; r.count = 9; }, {}, true,
         true},
        {"another seed", [](ManifestRow& r) { r.seed = 5; }, {}, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        ManifestRow r = row(1, "seededit_1797586802_k3q9za.jpeg");
        // Calling an empty std::function throws std::bad_function_call, hence the test before the
        // call.
        if (c.change_row)
            c.change_row(r);
        // The failed row keeps its file name and its file is saved, so its status alone has to
        // rule it out.
        if (!r.success)
            r.error = "HTTP 500";
        append(r);
        if (c.keep_file)
            save(r.file);
        DoneImage i = image(1);
        if (c.change_image)
            c.change_image(i);

        DoneSet done(outdir);
        ASSERT_EQ(done.load(), std::nullopt);
        const auto path = done.claim(i);
        EXPECT_EQ(path.has_value(), c.done);
        // When a claim fails that should have succeeded, the check above has already reported it,
        // and this one must not dereference an empty optional.
        if (path && c.done) {
            EXPECT_EQ(*path, path_of(r.file));
        }
    }
}

TEST_F(DoneSetTest, AHigherCountRunsOnlyTheNewVariantsAndFailedOnesAgain)
{
    // The rows carry count 2 while three variants are asked for below. A row is matched by its
    // variant number, so raising the count does not undo earlier results.
    append_saved(row(1, "seededit_1_aaaaaa.jpeg"));
    append(row(2, ""));  // failed
    append_saved(row(2, "seededit_2_bbbbbb.png"));  // the next batch made it
    ManifestRow other = row(1, "seededit_3_cccccc.jpeg");
    other.url = URL_B;
    append(other);  // its file never got saved

    DoneSet done(outdir);
    ASSERT_EQ(done.load(), std::nullopt);
    // Of the four rows the failed one is left out. The row for URL_B counts although its file is
    // missing, so the size says how many rows are candidates, not how many claims will succeed.
    EXPECT_EQ(done.size(), 3u);
    std::vector<std::string> runs;
    for (const std::string& url : {URL_A, URL_B}) {
        for (std::int64_t n = 1; n <= 3; ++n) {
            DoneImage i = image(n);
            i.url = url;
            if (!done.claim(i))
                runs.push_back(url + " #" + std::to_string(n));
        }
    }
    // URL_A #2 is absent from the runs because the later successful row makes up for the failed
    // one. URL_B #1 has a successful row but no file, so it runs again.
    EXPECT_EQ(runs, (std::vector<std::string>{URL_A + " #3", URL_B + " #1", URL_B + " #2", URL_B + " #3"}));
}

TEST_F(DoneSetTest, EachRowsFileIsHandedOutOnce)
{
    // A URL listed twice with the same prompt asks for two results.
    append_saved(row(1, "seededit_1_aaaaaa.jpeg"));
    // The same request as the row before, so the two rows offer two files for it, one for each
    // claim.
    append_saved(row(1, "seededit_2_bbbbbb.jpeg"));
    append(row(1, "seededit_1_aaaaaa.jpeg"));  // a second row naming the same file
    save("seededit_3_gone00.jpeg");
    append(row(1, "seededit_3_gone00.jpeg"));
    QFile::remove(qs(path_of("seededit_3_gone00.jpeg")));

    DoneSet done(outdir);
    ASSERT_EQ(done.load(), std::nullopt);
    // Files are handed out in the order of their rows.
    EXPECT_EQ(done.claim(image(1)), path_of("seededit_1_aaaaaa.jpeg"));
    EXPECT_EQ(done.claim(image(1)), path_of("seededit_2_bbbbbb.jpeg"));
    // Two rows are left, one naming a file already handed out and one whose file was removed, so
    // neither can serve a third claim.
    EXPECT_EQ(done.claim(image(1)), std::nullopt);
}

TEST_F(DoneSetTest, ARowNamesAFileInsideTheFolderOnly)
{
    const std::string parent = us(QDir(qs(outdir)).absoluteFilePath(".."));
    // This file really exists, so the refusal has to come from the name in the row and not from a
    // missing file.
    write_file(qs(parent + "/outside.jpeg"), "\xFF\xD8\xFF");
    QDir(qs(outdir)).mkdir("sub");
    save("sub/inner.jpeg");
    const std::vector<std::string> names = {
        "../outside.jpeg", parent + "/outside.jpeg", "sub/inner.jpeg", "sub\\inner.jpeg", "C:outside.jpeg",
        ".", "..", "sub",
    };
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        // Makes the row appended next the sole one in the manifest. In the first round there is
        // nothing to remove, and the false result is ignored.
        QFile::remove(qs(manifest()));
        append(row(1, name));
        DoneSet done(outdir);
        // A row with an unacceptable name is passed over; it does not turn the whole manifest into
        // a failure.
        ASSERT_EQ(done.load(), std::nullopt);
        EXPECT_EQ(done.claim(image(1)), std::nullopt);
    }
}

bool make_link(const std::string& target, const std::string& link)
{
    // With an error_code argument the call reports failure there instead of throwing, so the
    // caller can decide whether a missing link matters on its platform.
    std::error_code error;
    std::filesystem::create_symlink(path_from_utf8(target), path_from_utf8(link), error);
    return !error;
}

// A row counts only for a file that the batch could have saved there: a regular file under a
// name the program gives its results, never a link (which could make any file pass for one),
// a part file or the manifest itself.
TEST_F(DoneSetTest, OnlyAPlainFileOfOurNamingCountsAsDone)
{
    const struct {
        const char* name;
        std::string file;
        // The lambdas that write a file end in the comma operator and so return true; a false can
        // come only from making a link or a folder.
        std::function<bool(const std::string& path)> make;  // false: cannot be made here
        bool done;
    } cases[] = {
        {"a saved result", "seededit_1797586802_k3q9za.jpeg",
         [&](const std::string& path) { return write_file(qs(path), "\xFF\xD8\xFF"), true; }, true},
        {"named after its input", "商品 图_2_3.png",
         [&](const std::string& path) { return write_file(qs(path), "\x89PNG"), true; }, true},
        {"a link to a file in the folder", "link.jpeg",
         [&](const std::string& path) {
             // The target is itself an acceptable result in the same folder, so following the link
             // would find nothing wrong. The entry has to be examined as a link.
             save("target.jpeg");
             return make_link(path_of("target.jpeg"), path);
         },
         false},
        {"a link to a file elsewhere", "far.jpeg",
         [&](const std::string& path) {
             const QString elsewhere = make_temp_dir("elsewhere") + "/secret.jpeg";
             write_file(elsewhere, "\xFF\xD8\xFF");
             return make_link(us(elsewhere), path);
         },
         false},
        {"the manifest itself", MANIFEST_FILE_NAME, [](const std::string&) { return true; }, false},
        {"a part file", "seededit_1_aaaaaa.k3q9za.part",
         [&](const std::string& path) { return write_file(qs(path), "\xFF\xD8\xFF"), true; }, false},
        {"not an image name", "notes.txt", [&](const std::string& path) { return write_file(qs(path), "x"), true; },
         false},
        {"an extension we never write in capitals", "photo.JPG",
         [&](const std::string& path) { return write_file(qs(path), "\xFF\xD8\xFF"), true; }, false},
        {"a device name", "CON.png", [&](const std::string& path) { return write_file(qs(path), "x"), true; },
         false},
        {"a folder", "folder.jpeg", [&](const std::string& path) { return QDir().mkdir(qs(path)); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // The row goes in before the file is made. For the case of the manifest itself, this
        // append is what creates the file that the row names.
        append(row(1, c.file));
        if (!c.make(path_of(c.file))) {
            // Windows gives symbolic links only to accounts that may make them.
#ifndef _WIN32
            ADD_FAILURE() << "cannot make " << c.file;
#endif
            continue;
        }
        DoneSet done(outdir);
        ASSERT_EQ(done.load(), std::nullopt);
        EXPECT_EQ(done.claim(image(1)).has_value(), c.done);
    }
}

// A local picture is asked about by its canonical path. Rows that earlier versions wrote with
// the picture's path as listed count where that is an absolute path leading to the same file.
TEST_F(DoneSetTest, ALocalPictureIsKnownByItsCanonicalPath)
{
    const QString pictures = make_temp_dir("pictures");
    const QString picture = pictures + "/product.jpg";
    write_file(picture, "\xFF\xD8\xFF");
    write_file(pictures + "/other.jpg", "\xFF\xD8\xFF");
    // canonicalFilePath returns an empty string for a file that does not exist, so the picture has
    // to be written first.
    const std::string canonical = us(QFileInfo(picture).canonicalFilePath());
    const QString linked = make_temp_dir("linked") + "/shop";
    std::error_code link_error;
    std::filesystem::create_directory_symlink(path_from_utf8(us(pictures)), path_from_utf8(us(linked)), link_error);
    const bool have_link = !link_error;
    struct Case {
        std::string name;
        std::string url;
        bool done;
    };
    // The dot segments lead out of the folder and back in: for a folder /t/p the row holds
    // /t/p/./../p/product.jpg, which has to be resolved before it equals the canonical path.
    std::vector<Case> cases = {
        {"the canonical path", canonical, true},
        {"an absolute path with dot segments", us(pictures) + "/./../" + us(QFileInfo(pictures).fileName()) +
                                                   "/product.jpg",
         true},
        {"a relative path as listed", "pics/product.jpg", false},
        {"the bare name", "product.jpg", false},
        {"a file:// URL", us(QUrl::fromLocalFile(picture).toString()), false},
        {"another picture of the folder", us(pictures) + "/other.jpg", false},
        {"a picture that is gone", us(pictures) + "/gone.jpg", false},
    };
    if (have_link)
        cases.push_back({"an absolute path through a link", us(linked) + "/product.jpg", true});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        ManifestRow r = row(1, "seededit_1797586802_k3q9za.jpeg");
        r.url = c.url;
        append_saved(r);
        DoneImage wanted = image(1);
        // The question stays the same in each case; what varies is how the row spells the picture.
        wanted.url = canonical;
        DoneSet done(outdir);
        ASSERT_EQ(done.load(), std::nullopt);
        EXPECT_EQ(done.claim(wanted).has_value(), c.done);
    }
#ifndef _WIN32
    // Checked after the loop, so that a failed link does not keep the other spellings from being
    // tested.
    EXPECT_TRUE(have_link) << link_error.message();
#endif
}

TEST_F(DoneSetTest, ReadsWhatTheFileHoldsAndSkipsWhatDoesNotParse)
{
    // The manifest bytes go straight to parse() and are never written to disk, but the results
    // they name must exist or no claim would succeed.
    save("one.jpeg");
    save("two.jpeg");
    const std::string one = csv_record(fields(row(1, "one.jpeg")));
    const std::string two = csv_record(fields(row(2, "two.jpeg")));
    const std::string header = csv_record(manifest_header());
    // Erasing the CR leaves "at" on the LF, so the next search moves on. The cases apply this to
    // the header alone: on a row it would also change the CR LF inside the prompt, which would
    // then no longer match.
    const auto lf = [](std::string text) {
        for (std::size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at))
            text.erase(at, 1);
        return text;
    };
    const struct {
        const char* name;
        std::string bytes;
        // The variants expected to be claimed, in ascending order. A last row without its full
        // line end is dropped even if its fields look complete, and damage in front of a row costs
        // that row but not the ones after it.
        std::vector<std::int64_t> done;
    } cases[] = {
        {"both rows", BOM + header + one + two, {1, 2}},
        {"no byte-order mark", header + one + two, {1, 2}},
        // The prompt's own CR LF inside its quotes survives; the line ends become LF.
        {"saved again with LF line ends", BOM + lf(header) + one.substr(0, one.size() - 2) + "\n" +
                                              two.substr(0, two.size() - 2) + "\n",
         {1, 2}},
        {"the last row cut before its line end", BOM + header + one + two.substr(0, two.size() - 2), {1}},
        {"the last row cut between CR and LF", BOM + header + one + two.substr(0, two.size() - 1), {1}},
        {"the last row cut inside its quoted prompt", BOM + header + one + two.substr(0, two.find("第二行")), {1}},
        {"the last row cut after its status", BOM + header + one + two.substr(0, two.find("two.jpeg")), {1}},
        {"a half row glued to the next", BOM + header + one.substr(0, 40) + two + one, {1}},
        {"a stray quotation mark", BOM + header + "x\"y," + two + one, {1}},
        {"a bare CR", BOM + header + "a\rb\r\n" + two, {2}},
        {"a quoted field followed by text", BOM + header + "\"a\"b,\r\n" + one, {1}},
        {"too few fields", BOM + header + "a,b,c\r\n" + two, {2}},
        {"an empty line", BOM + header + "\r\n" + one, {1}},
        {"a variant that is no number", BOM + header + [&] {
             std::string text = one;
             // Turns variant 1 followed by count 2 into a variant "x". Should the columns ever
             // move apart, find() gives npos and replace() throws std::out_of_range, so the case
             // cannot pass unnoticed.
             text.replace(text.find(",1,2,"), 5, ",x,2,");
             return text;
         }() + two,
         {2}},
        {"only the header", BOM + header, {}},
        {"only the byte-order mark", BOM, {}},
        {"nothing", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new set for each case, because claims in one case would use up the files for the next.
        DoneSet done(outdir);
        // Damaged rows are skipped without a message; even empty input is no failure.
        ASSERT_EQ(done.parse(c.bytes), std::nullopt);
        std::vector<std::int64_t> found;
        for (std::int64_t n = 1; n <= 2; ++n) {
            if (done.claim(image(n)))
                found.push_back(n);
        }
        EXPECT_EQ(found, c.done);
    }
}

TEST_F(DoneSetTest, AManifestOfAnotherShapeIsAFailure)
{
    // The file exists, so the empty claims below come from the refused header and not from a
    // missing result.
    save("one.jpeg");
    const std::string one = csv_record(fields(row(1, "one.jpeg")));
    std::vector<std::string> reordered = manifest_header();
    std::swap(reordered[0], reordered[1]);
    std::vector<std::string> longer = manifest_header();
    longer.push_back("extra");
    // Beyond changed columns, the header must be the very first record: a missing header, an empty
    // line before it, a second byte-order mark and a quote that never closes are all refused.
    const std::string cases[] = {
        BOM + csv_record(reordered) + one,
        BOM + csv_record(longer) + one,
        BOM + one,
        BOM + "\r\n" + csv_record(manifest_header()) + one,
        BOM + BOM + csv_record(manifest_header()) + one,
        "\"time,batch\r\n",
    };
    for (const std::string& bytes : cases) {
        SCOPED_TRACE(bytes.substr(0, 40));
        DoneSet done(outdir);
        EXPECT_EQ(done.parse(bytes), "清单表头不符：" + manifest());
        EXPECT_EQ(done.claim(image(1)), std::nullopt);
        EXPECT_EQ(done.size(), 0u);
    }
}

TEST_F(DoneSetTest, AFolderWithoutAManifestHasNothingDone)
{
    // The folder itself does not exist either, which still counts as a successful load with
    // nothing done.
    DoneSet done(outdir + "/never-made");
    EXPECT_EQ(done.load(), std::nullopt);
    EXPECT_EQ(done.size(), 0u);
}

TEST_F(DoneSetTest, AManifestThatCannotBeReadIsAFailureAndNothingCountsAsDone)
{
    append_saved(row(1, "one.jpeg"));
    const std::string bytes = read_file(qs(manifest()));

    {
        SCOPED_TRACE("over the limit");
        DoneSet done(outdir);
        // Loads successfully first, so the failing load that follows has something to clear: the
        // size must drop from 1 to 0.
        ASSERT_EQ(done.load(), std::nullopt);
        ASSERT_EQ(done.size(), 1u);
        EXPECT_EQ(done.load(static_cast<std::int64_t>(bytes.size()) - 1),
                  "清单过大（超过 " + std::to_string(bytes.size() - 1) + " 字节）：" + manifest());
        EXPECT_EQ(done.size(), 0u);
        EXPECT_EQ(done.claim(image(1)), std::nullopt);
        // The limit is inclusive: a manifest of exactly that many bytes is read, one byte less
        // allowed and it is refused. The same object can load again after a failure.
        EXPECT_EQ(done.load(static_cast<std::int64_t>(bytes.size())), std::nullopt);
        EXPECT_EQ(done.size(), 1u);
    }
    {
        SCOPED_TRACE("the default limit");
        EXPECT_EQ(MANIFEST_READ_LIMIT, 256 * 1024 * 1024);
        QFile file(qs(manifest()));
        // ReadWrite keeps the existing content, while WriteOnly alone would truncate the file on
        // opening.
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(file.resize(MANIFEST_READ_LIMIT + 1));  // sparse: costs no disk
        file.close();
        DoneSet done(outdir);
        EXPECT_EQ(done.load(), "清单过大（超过 256 MiB）：" + manifest());
        // The blocks share one folder, so each clears the manifest's name for whatever the next
        // puts there.
        QFile::remove(qs(manifest()));
    }
    {
        SCOPED_TRACE("a folder in its place");
        ASSERT_TRUE(QDir(qs(outdir)).mkdir(MANIFEST_FILE_NAME));
        DoneSet done(outdir);
        EXPECT_EQ(done.load(), "清单不是普通文件：" + manifest());
        QDir(qs(outdir)).rmdir(MANIFEST_FILE_NAME);
    }
#ifndef _WIN32
    {
        SCOPED_TRACE("a FIFO in its place");
        // Opening a FIFO for reading normally waits for a writer, and none comes here, so load()
        // has to turn it down without such an open.
        ASSERT_EQ(::mkfifo(manifest().c_str(), 0600), 0);
        DoneSet done(outdir);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(done.load(), "清单不是普通文件：" + manifest());
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        QFile::remove(qs(manifest()));
    }
    {
        SCOPED_TRACE("no permission to read");
        write_file(qs(manifest()), bytes);
        ASSERT_EQ(::chmod(manifest().c_str(), 0), 0);
        DoneSet done(outdir);
        const auto error = done.load();
        if (::geteuid() == 0) {
            EXPECT_EQ(error, std::nullopt);  // permissions do not bind root
        } else {
            ASSERT_TRUE(error);
            // The text in the brackets is left open and only the beginning is compared: rfind with
            // position 0 finds a match at the start or not at all.
            EXPECT_EQ(error->rfind("无法读取文件：" + manifest() + "（", 0), 0u) << *error;
            EXPECT_EQ(done.claim(image(1)), std::nullopt);
        }
        ::chmod(manifest().c_str(), 0600);
    }
#endif
}

TEST_F(DoneSetTest, ClaimsFromSeveralThreadsHandOutEachFileOnce)
{
    constexpr int FILES = 200;
    std::string bytes = BOM + csv_record(manifest_header());
    for (int i = 0; i < FILES; ++i) {
        const std::string name = "r" + std::to_string(i) + ".jpeg";
        save(name);
        // Each row answers the same request, so the threads compete for one supply of 200 files.
        bytes += csv_record(fields(row(1, name)));
    }
    write_file(qs(manifest()), bytes);
    DoneSet done(outdir);
    ASSERT_EQ(done.load(), std::nullopt);
    // Sized before the threads start, because each thread keeps a reference to its own element and
    // growing the vector could move them. That leaves the DoneSet as the one object the threads
    // share.
    std::vector<std::vector<std::string>> got(8);
    std::vector<std::thread> threads;
    for (auto& mine : got) {
        threads.emplace_back([&done, &mine] {
            while (auto path = done.claim(image(1)))
                mine.push_back(*path);
        });
    }
    for (auto& thread : threads)
        thread.join();
    std::set<std::string> all;
    std::size_t total = 0;
    for (const auto& mine : got) {
        all.insert(mine.begin(), mine.end());
        total += mine.size();
    }
    // Both counts are needed: if one file came out twice and another never, the total would still
    // be 200 but the set would hold 199.
    EXPECT_EQ(total, static_cast<std::size_t>(FILES));
    EXPECT_EQ(all.size(), static_cast<std::size_t>(FILES));
}

}  // namespace
}  // namespace vellumia::test
