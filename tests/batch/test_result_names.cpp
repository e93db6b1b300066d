// Result names taken from the input: the input's name, made safe for Windows, and the collision
// rule that never replaces a file, with a real folder and a real no-replace rename.
#include "core/result_names.h"
#include "core/fs_text.h"

#include "core/text_util.h"
#include "support/test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>

#include <set>
#include <string>

namespace vellumia {
namespace {

// Query and fragment are cut off first, then the last path segment is taken, and only then is it
// decoded. The order matters: an encoded slash does not split the name, so ..%2F..%2Fx.sh comes
// out as ../../x.sh, and a slash inside a query is not taken for a path.
TEST(ResultNames, InputNameOfUrl)
{
    struct Case {
        const char* url;
        const char* name;
    };
    // Decoding applies to the whole name or not at all. An incomplete escape, bytes that are not
    // UTF-8 or an encoded zero byte leave the name as it was written. A URL without a file name
    // gives an empty string, which safe_input_stem later replaces.
    const Case cases[] = {
        {"https://a.cn/out/photo.JPEG?sig=abc", "photo.JPEG"},
        {"https://a.cn/out/photo.png#frag", "photo.png"},
        {"https://a.cn/out/photo.png?x=1#frag", "photo.png"},
        {"https://a.cn/out/a%20b.png", "a b.png"},
        {"https://a.cn/%E5%95%86%E5%93%81.jpg", "商品.jpg"},
        {"https://a.cn/%FF%FE.jpg", "%FF%FE.jpg"},  // not UTF-8: left encoded
        {"https://a.cn/a%00b.jpg", "a%00b.jpg"},
        {"https://a.cn/..%2F..%2Fx.sh", "../../x.sh"},  // decoded; safe_input_stem makes it harmless
        {"https://a.cn/bad%2", "bad%2"},
        {"https://a.cn/dir/", ""},
        {"https://a.cn", ""},
        {"https://a.cn?x=/y.png", ""},
        {"https://a.cn/a\\b.webp", "b.webp"},
        {"HTTPS://A.CN/X.PNG", "X.PNG"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(input_name_of_url(c.url), c.name) << c.url;
    EXPECT_EQ(input_name_of_path("/home/a b/商品.jpg"), "商品.jpg");
    // Backslashes separate folders here on every platform, so a Windows path gives the same name
    // wherever the test runs.
    EXPECT_EQ(input_name_of_path("C:\\照片\\x.png"), "x.png");
    EXPECT_EQ(input_name_of_path("x.png"), "x.png");
}

// The last extension goes first, then forbidden characters become underscores, and dots and blanks
// are trimmed at the ends. ../../x.sh turns into ../../x, then .._.._x, then _.._x.
TEST(ResultNames, SafeStem)
{
    struct Case {
        std::string input;
        std::string stem;
    };
    // 120 characters of three bytes each make 360 bytes, over both the limit in characters and the
    // one in bytes. The loop is needed because the fill constructor of std::string repeats only a
    // single char.
    const std::string hundred_han = [] {
        std::string s;
        for (int i = 0; i < 120; ++i)
            s += "图";
        return s;
    }();
    // Reserved device names are compared without regard to case and only up to the first dot,
    // ignoring blanks before it, so Nul.tar and "aux .txt" get an underscore while COM10 and prn_1
    // do not. A stem keeps at most 100 characters and 200 bytes: 66 Han characters take 198 bytes
    // and a 67th would make 201. The emoji counts as one character, the hundredth after 99
    // letters.
    const Case cases[] = {
        {"photo.jpg", "photo"},
        {"archive.tar.gz", "archive.tar"},
        {"noext", "noext"},
        {".png", "png"},  // a leading dot starts no extension, and leading dots go
        {"a..png", "a"},
        {"file.", "file"},
        {"商品 白底.jpg", "商品 白底"},
        {"a<b>c:d\"e/f\\g|h?i*j.png", "a_b_c_d_e_f_g_h_i_j"},
        {"tab\there\x01\x1F\x7F.png", "tab_here___"},
        {"../../x.sh", "_.._x"},
        {"  spaced  .jpg", "spaced"},
        {"\xE3\x80\x80全角空格\xE3\x80\x80.jpg", "全角空格"},
        {"dots...jpg", "dots"},
        {"CON.jpg", "_CON"},
        {"con", "_con"},
        {"Nul.tar.gz", "_Nul.tar"},
        {"aux .txt.png", "_aux .txt"},
        {"COM1.png", "_COM1"},
        {"lpt9.png", "_lpt9"},
        {"COM0.png", "_COM0"},
        {"COM\xC2\xB9.png", "_COM\xC2\xB9"},
        {"CONIN$.png", "_CONIN$"},
        {"COM10.png", "COM10"},
        {"CONSOLE.png", "CONSOLE"},
        {"prn_1.png", "prn_1"},
        {"", "image"},
        {"....", "image"},
        {"?.png", "_"},
        {"   .png", "image"},
        {std::string(150, 'a') + ".png", std::string(100, 'a')},
        {hundred_han + ".png", hundred_han.substr(0, 66 * 3)},    // 66 characters stay within 200 bytes
        {std::string(99, 'a') + " b.png", std::string(99, 'a')},  // the cut leaves no trailing blank
        {std::string(99, 'a') + "\xF0\x9F\x98\x80" + "b.png", std::string(99, 'a') + "\xF0\x9F\x98\x80"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(safe_input_stem(c.input), c.stem) << c.input;
    // The second argument replaces the default word image when nothing usable is left of the name.
    EXPECT_EQ(safe_input_stem("", "seededit_1_abcdef"), "seededit_1_abcdef");

    EXPECT_EQ(result_name_by_input("商品.jpg", 1, ".png"), "商品_1.png");
    // The stem is made safe before the number is added, so the underscore in front of CON stays
    // even though the finished name is longer.
    EXPECT_EQ(result_name_by_input(input_name_of_url("https://a.cn/CON.jpg?x=1"), 3, ".jpeg"), "_CON_3.jpeg");
    EXPECT_EQ(result_name_by_input(input_name_of_url("https://a.cn/"), 2, ".png"), "image_2.png");
}

// The plain name is tried first and the numbering then starts at 2. A gap is used as soon as it is
// found, so a taken a_1_2.png has no effect while a_1.png is free.
TEST(ResultNames, FirstFreeName)
{
    const auto taken_of = [](std::set<std::string> taken) {
        // The set is moved into the returned callable, which therefore stays valid after taken_of
        // has returned.
        return [taken = std::move(taken)](const std::string& name) { return taken.count(name) > 0; };
    };
    EXPECT_EQ(first_free_name("a_1", ".png", taken_of({})), "a_1.png");
    EXPECT_EQ(first_free_name("a_1", ".png", taken_of({"a_1.png"})), "a_1_2.png");
    EXPECT_EQ(first_free_name("a_1", ".png", taken_of({"a_1.png", "a_1_2.png", "a_1_3.png"})), "a_1_4.png");
    EXPECT_EQ(first_free_name("a_1", ".png", taken_of({"a_1_2.png"})), "a_1.png");
    EXPECT_EQ(first_free_name("a", "", taken_of({"a"})), "a_2");
    // When every name is reported as taken, the search gives up with an exception and does not run
    // forever.
    EXPECT_THROW(first_free_name("a", ".png", [](const std::string&) { return true; }), std::runtime_error);
}

class ResultFiles : public ::testing::Test {
protected:
    // Writes a file into the test folder and returns its path as std::string, the form the
    // functions under test accept.
    std::string make(const std::string& name, const std::string& bytes)
    {
        const std::string path = us(dir) + "/" + name;
        test::write_file(qs(path), bytes);
        return path;
    }
    QString dir = QDir::cleanPath(test::make_temp_dir("names") + QStringLiteral("/输出 目录"));
    // The member dir only holds the path. The folder itself must exist before make() or a move can
    // use it.
    void SetUp() override { ASSERT_TRUE(QDir().mkpath(dir)); }
};

TEST_F(ResultFiles, FreeNameInFolder)
{
    EXPECT_EQ(first_free_name_in(us(dir), "商品_1", ".png"), "商品_1.png");
    make("商品_1.png", "old");
    make("商品_1_2.png", "old");
    EXPECT_EQ(first_free_name_in(us(dir), "商品_1", ".png"), "商品_1_3.png");
    ASSERT_TRUE(QDir().mkpath(dir + QStringLiteral("/商品_1_3.png")));  // a folder takes the name too
    EXPECT_EQ(first_free_name_in(us(dir), "商品_1", ".png"), "商品_1_4.png");
}

// On Windows the same, through MoveFileExW without MOVEFILE_REPLACE_EXISTING, and the returned
// path joined with a backslash.
TEST_F(ResultFiles, MoveNeverReplaces)
{
    const std::string first = make("a.part", "first");
    EXPECT_EQ(move_into_free_name(first, us(dir), "商品_1", ".png"), join_path(us(dir), "商品_1.png"));
    const std::string second = make("b.part", "second");
    // The second move meets the file left by the first and goes on to the next number. Both
    // contents are read afterwards to show that neither file was overwritten.
    EXPECT_EQ(move_into_free_name(second, us(dir), "商品_1", ".png"), join_path(us(dir), "商品_1_2.png"));
    EXPECT_EQ(test::read_file(dir + QStringLiteral("/商品_1.png")), "first");
    EXPECT_EQ(test::read_file(dir + QStringLiteral("/商品_1_2.png")), "second");
    EXPECT_FALSE(QFileInfo::exists(qs(first)));
    EXPECT_FALSE(QFileInfo::exists(qs(second)));

    // Taken between the look and the move: the rename itself refuses, the file stays.
    const std::string third = make("c.part", "third");
    make("x.png", "someone else's");
    // Tells a taken target apart from other failures. A collision sets this and leaves error
    // empty.
    bool exists = false;
    std::string error;
    EXPECT_FALSE(rename_no_replace(third, us(dir) + "/x.png", exists, error));
    EXPECT_TRUE(exists);
    EXPECT_EQ(error, "");
    EXPECT_EQ(test::read_file(dir + "/x.png"), "someone else's");
    EXPECT_TRUE(QFileInfo::exists(qs(third)));

    // A missing source is a failure with the file system's text, not a collision.
    EXPECT_FALSE(rename_no_replace(us(dir) + "/gone.part", us(dir) + "/y.png", exists, error));
    // The flag was still true from the collision above, so this also shows that a call resets it.
    EXPECT_FALSE(exists);
    EXPECT_NE(error, "");
    // Only a collision leads on to another name. Any other failure ends the move with an
    // exception, since a new name would not bring the source back.
    EXPECT_THROW(move_into_free_name(us(dir) + "/gone.part", us(dir), "y", ".png"), std::runtime_error);
}

}  // namespace
}  // namespace vellumia
