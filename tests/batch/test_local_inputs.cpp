// Local files and folders among the batch's inputs: file:// URLs, natural order, the field's
// quoted paths, list lines relative to their list, and what the URL field names as a whole.
#include "core/local_inputs.h"

#include "core/batch_job.h"
#include "core/text_lists.h"
#include "support/test_support.h"

#include <QDir>
#include <QFile>
#include <QUrl>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace vellumia {
namespace {

// The length is given because the bytes contain NULs, at which a plain literal would end: 8 bytes
// of signature, 4 of chunk length, 4 of chunk type and 4 each for width and height make 24.
const std::string PNG_BYTES = std::string("\x89PNG\r\n\x1A\n\0\0\0\x0DIHDR\0\0\0\x20\0\0\0\x20", 24);
const std::string JPEG_BYTES = "\xFF\xD8\xFF\xE0";

void write(const QString& path, const std::string& bytes)
{
    // Creates the parent folders first, so tests can name files in folders that do not exist yet.
    QDir().mkpath(QFileInfo(path).absolutePath());
    test::write_file(path, bytes);
}

// As UTF-8, so a failure prints readable texts.
using Pairs = std::vector<std::pair<std::string, std::string>>;
Pairs pairs(const std::vector<InputItem>& items)
{
    // Leaves out the item's "unreadable" text, so comparisons through this helper say nothing
    // about it. An empty path stands for a URL or for an entry that leads to no file.
    Pairs out;
    for (const InputItem& item : items)
        out.emplace_back(item.listed.toStdString(), item.path.toStdString());
    return out;
}
Pairs expected_pairs(const std::vector<std::pair<QString, QString>>& items)
{
    Pairs out;
    for (const auto& [listed, path] : items)
        out.emplace_back(listed.toStdString(), path.toStdString());
    return out;
}

TEST(LocalInputs, PathFromFileUrl)
{
    struct Case {
        const char* url;
        std::optional<QString> path;
    };
    // A localhost host is dropped in any letter case, while another host becomes the start of a
    // //server/share path. The slash before a drive goes away and c| becomes c:. Escapes are
    // decoded but dot segments are not resolved, so %2e%2E comes out as "..". Broken escapes,
    // bytes that are no UTF-8 and an encoded NUL refuse the whole URL.
    const Case cases[] = {
        {"file:///home/a%20b/x.jpg", "/home/a b/x.jpg"},
        {"FILE:///tmp/x.png", "/tmp/x.png"},
        {"file:/tmp/x.png", "/tmp/x.png"},
        {"file://localhost/etc/x.jpg", "/etc/x.jpg"},
        {"file://LocalHost/etc/x.jpg", "/etc/x.jpg"},
        {"file:///C:/Users/x.jpg", "C:/Users/x.jpg"},
        {"file:///c|/x.jpg", "c:/x.jpg"},
        {"file:///D:", "D:"},
        {"file://server/share/x.jpg", "//server/share/x.jpg"},
        {"file:///%E5%95%86%E5%93%81%201.jpg", QStringLiteral("/商品 1.jpg")},
        {"file:///商品.jpg", QStringLiteral("/商品.jpg")},
        {"file:///tmp/x.jpg?size=1#top", "/tmp/x.jpg"},
        {"file:///tmp/%2e%2E/x", "/tmp/../x"},
        {"file:///C:x.jpg", "/C:x.jpg"},  // not a drive form: the slash stays
        {"file:///tmp/%ZZ.jpg", std::nullopt},
        {"file:///tmp/%4", std::nullopt},
        {"file:///%FF%FE.jpg", std::nullopt},  // not UTF-8
        {"file:///a%00b.jpg", std::nullopt},
        {"file:", std::nullopt},
        {"file://", std::nullopt},
        {"file:///", "/"},
        {"file://server", std::nullopt},
        {"file:x.jpg", std::nullopt},
        {"https://a.cn/x.jpg", std::nullopt},
        {"/tmp/x.jpg", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(path_from_file_url(QString::fromUtf8(c.url)), c.path) << c.url;
}

TEST(LocalInputs, NaturalOrder)
{
    struct Case {
        const char* a;
        const char* b;
        // Compared for equality, so natural_compare has to return exactly -1, 0 or 1 and not just
        // a value of the right sign.
        int sign;
    };
    // Runs of digits compare by value and the rest by text: in a10b2 and a10b10 the runs 10 and 10
    // tie, b ties, and 2 comes before 10. Leading zeros and letter case matter only once
    // everything else is equal.
    const Case cases[] = {
        {"2.jpg", "10.jpg", -1},
        {"img9.png", "img10.png", -1},
        {"img10.png", "img9.png", 1},
        {"a.png", "B.png", -1},
        {"B.png", "c.png", -1},
        {"a10b2", "a10b10", -1},
        {"99999999999999999999.jpg", "100000000000000000000.jpg", -1},  // longer than any integer type
        {"100000000000000000000.jpg", "100000000000000000001.jpg", -1},
        {"img2.jpg", "img02.jpg", -1},  // same value: fewer leading zeros first, never equal
        {"img02.jpg", "img2.jpg", 1},
        {"img0.jpg", "img00.jpg", -1},
        {"A.jpg", "a.jpg", -1},  // same letters: the raw text decides, never equal
        {"a.jpg", "A.jpg", 1},
        {"abc", "abcd", -1},
        {"", "a", -1},
        {"x", "x", 0},
        {"9", "a", -1},  // digits before letters
        {"商品2.jpg", "商品10.jpg", -1},
        {"商品.jpg", "货品.jpg", -1},  // code point order for CJK
        {"photo 2.jpg", "photo 10.jpg", -1},
        {"file-1.jpg", "file_1.jpg", -1},
    };
    for (const Case& c : cases) {
        const QString a = QString::fromUtf8(c.a);
        const QString b = QString::fromUtf8(c.b);
        EXPECT_EQ(natural_compare(a, b), c.sign) << c.a << " vs " << c.b;
        // Swapping the arguments must flip the sign, since an order that contradicts itself would
        // give std::sort undefined behaviour.
        EXPECT_EQ(natural_compare(b, a), -c.sign) << c.b << " vs " << c.a;
    }

    // std::sort does not keep equal elements in place, so this single expected result depends on
    // different names never comparing equal, such as 2.jpg and 02.jpg.
    QStringList names = {"10.jpg", "b.png", "2.jpg", "A.png", "1.png", "02.jpg", "a.png", "img12.jpg", "img1.jpg"};
    std::sort(names.begin(), names.end(), natural_less);
    EXPECT_EQ(names,
              QStringList({"1.png", "2.jpg", "02.jpg", "10.jpg", "A.png", "a.png", "b.png", "img1.jpg", "img12.jpg"}));
}

TEST(LocalInputs, SplitInputField)
{
    struct Case {
        const char* field;
        QStringList pieces;
    };
    // Commas, semicolons and white space separate, including the ideographic space, but a
    // full-width comma stays part of its piece. A quotation mark groups only at the start of a
    // piece and only if another closes it; elsewhere it is an ordinary character. After a closing
    // quote a new piece may begin without a separator, and empty quotes yield nothing.
    const Case cases[] = {
        {"https://a/1.png, https://a/2.png;https://a/3.png \t https://a/4.png",
         {"https://a/1.png", "https://a/2.png", "https://a/3.png", "https://a/4.png"}},
        {R"("/a b/x.jpg" "/c/y.png")", {"/a b/x.jpg", "/c/y.png"}},
        {R"("C:\My Photos\x.jpg")", {R"(C:\My Photos\x.jpg)"}},
        {R"("/a,b;c/x.jpg")", {"/a,b;c/x.jpg"}},
        {R"("/a"https://b)", {"/a", "https://b"}},
        {R"("/a""/b")", {"/a", "/b"}},
        {R"("" https://a)", {"https://a"}},
        {R"("/a b/x.jpg)", {"\"/a", "b/x.jpg"}},  // never closed: an ordinary character
        {R"(https://a/x"y https://b)", {"https://a/x\"y", "https://b"}},
        {"https://a/1\xE3\x80\x80https://a/2", {"https://a/1", "https://a/2"}},
        {"https://a/1\xEF\xBC\x8Chttps://a/2", {"https://a/1\xEF\xBC\x8Chttps://a/2"}},
        {R"( "/商品 图/1.jpg" , https://a )", {QStringLiteral("/商品 图/1.jpg"), "https://a"}},
        {"", {}},
        {" ,; ", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(split_input_field(QString::fromUtf8(c.field)), c.pieces) << c.field;
}

TEST(LocalInputs, FieldWithoutLocalEntriesKeepsTheUrlSplit)
{
    // Near misses and odd spellings of URLs. No results are written out here: split_urls supplies
    // the expected list, so both routes have to agree on what counts as a URL.
    const char* fields[] = {
        "https://a/1.png, https://a/2.png;https://a/3.png",
        "HTTP://A/1.PNG ftp://b/2.png  noscheme.png\nhttps://c/3.png",
        "https://a/x\"y;\"https://b\" https://c/\xEF\xBC\x8C",
        "httpſ://a/1.png https:/a/2.png https:// http://",
        "\"unclosed https://a/1.png",
    };
    for (const char* field : fields) {
        const QString text = QString::fromUtf8(field);
        QStringList listed;
        for (const InputItem& item : resolve_field_items(split_input_field(text))) {
            EXPECT_FALSE(item.is_local()) << field;
            listed.append(item.listed);
        }
        QStringList expected = split_urls(text);
        // A quoted URL was dropped before; now its quotes come off and it counts.
        if (text.contains(u"\"https://b\""))
            expected.insert(1, "https://b");
        EXPECT_EQ(listed, expected) << field;
    }
}

TEST(LocalInputs, QuotedPathsRoundTrip)
{
    const QStringList paths = {QStringLiteral("/照片/商品 1.jpg"), "/a,b;c/x y.png", "/plain.png"};
    const QString field = quote_paths(paths);
    // The field holds native separators, so on Windows the pieces come back with backslashes.
    // Elsewhere the conversion changes nothing.
    QStringList native;
    for (const QString& p : paths)
        native.append(QDir::toNativeSeparators(p));
    EXPECT_EQ(split_input_field(field), native);
    // Even a path without spaces gets quotes, and a single space joins the entries.
    EXPECT_EQ(quote_paths({"/a b.jpg", "/c.png"}), QDir::toNativeSeparators("\"/a b.jpg\" \"/c.png\""));
}

TEST(LocalInputs, PictureSignature)
{
    struct Case {
        std::string bytes;
        bool picture;
    };
    // A JPEG needs its first three bytes and a PNG its full eight. Seven of them, or the right
    // ones with CR and LF swapped, are not enough.
    const Case cases[] = {
        {PNG_BYTES, true},   {JPEG_BYTES, true},          {"\xFF\xD8\xFF", true},
        {"\xFF\xD8", false}, {"\x89PNG\r\n\x1A", false},  {"\x89PNG\n\r\x1A\n", false},
        {"GIF89a", false},   {"RIFF\0\0\0\0WEBP", false}, {"https://a/1.png\n", false},
        {"", false},
    };
    const QString dir = test::make_temp_dir("sig");
    int n = 0;
    for (const Case& c : cases) {
        EXPECT_EQ(has_picture_signature(QByteArrayView(c.bytes.data(), static_cast<qsizetype>(c.bytes.size()))),
                  c.picture)
            << n;
        // The files get no extension, so the answer can come only from their content, and it must
        // agree with the check of the same bytes in memory.
        const QString path = dir + "/f" + QString::number(n++);
        write(path, c.bytes);
        EXPECT_EQ(file_has_picture_signature(path), c.picture) << n;
    }
    // A folder or a missing file gives a plain false and no error.
    EXPECT_FALSE(file_has_picture_signature(dir));
    EXPECT_FALSE(file_has_picture_signature(dir + "/missing"));
}

class LocalInputFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Expected paths are built by appending to this text and compared character by character,
        // so it has to be absolute and free of dot segments.
        root = QDir::cleanPath(QFileInfo(test::make_temp_dir("local")).absoluteFilePath());
        // A folder with mixed files: only .jpg/.jpeg/.png directly inside count, by name.
        for (const char* name : {"10.jpg", "2.JPG", "1.png", "a.jpeg", "商品 3.png", "b.txt", "c.gif", "x.jpg.txt",
                                 "noext", ".hidden.jpg", "jpg", "sub/inner.jpg"})
            write(pics() + "/" + QString::fromUtf8(name), PNG_BYTES);
        // A folder with a picture's name, which must not be listed as a picture.
        QDir().mkpath(pics() + "/folder.jpg");
        write(root + "/one.jpg", JPEG_BYTES);
        write(root + QStringLiteral("/图 片/商品 2.png"), PNG_BYTES);
    }

    QString pics() const { return root + QStringLiteral("/图库"); }
    // Each file in the folder has PNG content, even b.txt, so a folder's pictures are chosen by
    // extension, here in either letter case. The hidden file, the subfolder's picture and the name
    // "jpg" without a dot stay out.
    QStringList expected_pictures() const
    {
        return {pics() + "/1.png", pics() + "/2.JPG", pics() + "/10.jpg", pics() + "/a.jpeg",
                pics() + QStringLiteral("/商品 3.png")};
    }

    QString root;
};

TEST_F(LocalInputFiles, FolderHoldsItsPicturesInNaturalOrder)
{
    EXPECT_EQ(pictures_in_folder(pics()), expected_pictures());
    // A folder that is not there gives an empty list, the same as one without pictures.
    EXPECT_EQ(pictures_in_folder(root + "/missing"), QStringList());
}

TEST_F(LocalInputFiles, ListLinesResolveAgainstTheirList)
{
    const QString chinese = root + QStringLiteral("/图 片/商品 2.png");
    const QString file_url = QUrl::fromLocalFile(chinese).toString(QUrl::FullyEncoded);
    // Makes sure the URL really carries an escape; otherwise the test would not show that it gets
    // decoded.
    ASSERT_TRUE(file_url.contains("%20"));
    const QStringList lines = {
        "https://a.cn/1.png",
        QStringLiteral("图库"),
        "one.jpg",
        QStringLiteral("./图库/../one.jpg"),
        root + "/one.jpg",
        file_url,
        QStringLiteral("图 片/商品 2.png"),
        "missing.jpg",
        "not a url",
        "file:///nowhere/x.jpg",
    };
    // Follows the order of the lines. The folder line is replaced on the spot by its pictures,
    // each listed as the line's own text, a slash and the file name.
    std::vector<std::pair<QString, QString>> expected = {{"https://a.cn/1.png", ""}};
    for (const QString& picture : expected_pictures())
        expected.emplace_back(QStringLiteral("图库/") + QFileInfo(picture).fileName(), picture);
    // The listed text stays as written while the path is absolute and cleaned, so ./图库/../one.jpg
    // leads to one.jpg under the root. Lines that lead nowhere are kept with an empty path and not
    // dropped.
    expected.insert(expected.end(), {
                                        {"one.jpg", root + "/one.jpg"},
                                        {QStringLiteral("./图库/../one.jpg"), root + "/one.jpg"},
                                        {root + "/one.jpg", root + "/one.jpg"},
                                        {file_url, chinese},
                                        {QStringLiteral("图 片/商品 2.png"), chinese},
                                        {"missing.jpg", ""},
                                        {"not a url", ""},
                                        {"file:///nowhere/x.jpg", ""},
                                    });
    EXPECT_EQ(pairs(resolve_list_items(lines, root)), expected_pairs(expected));
}

TEST_F(LocalInputFiles, FieldPiecesTakeAbsolutePathsAndFileUrlsOnly)
{
    const QString chinese = root + QStringLiteral("/图 片/商品 2.png");
    const QString file_url = QUrl::fromLocalFile(pics()).toString(QUrl::FullyEncoded);
    // Unlike lines of a list, pieces that cannot be used disappear: the relative one.jpg, the ftp
    // address and the missing file have no counterpart in the expected items.
    const QStringList pieces = {"one.jpg",       root + "/one.jpg",    chinese, "https://a.cn/1.png", file_url,
                                "ftp://a/1.png", root + "/missing.jpg"};
    std::vector<std::pair<QString, QString>> expected = {
        {root + "/one.jpg", root + "/one.jpg"}, {chinese, chinese}, {"https://a.cn/1.png", ""}};
    // The file name is added to the folder's URL as it is, without escapes, so the listed text of
    // 商品 3.png mixes an encoded folder with a plain name.
    for (const QString& picture : expected_pictures())
        expected.emplace_back(file_url + "/" + QFileInfo(picture).fileName(), picture);
    EXPECT_EQ(pairs(resolve_field_items(pieces)), expected_pairs(expected));
}

// A picture whose name is no UTF-8, which Qt's listing leaves out without a word, still stands
// in its folder's place, as an input that says why it cannot be read.
TEST_F(LocalInputFiles, APictureNamedInNoUtf8StaysAnInput)
{
#ifdef _WIN32
    GTEST_SKIP() << "Windows names are UTF-16";
#else
    const QString folder = root + "/mixed";
    write(folder + "/1.png", PNG_BYTES);
    write(folder + "/3.jpg", JPEG_BYTES);
    // Written through std::ofstream because these name bytes are no valid UTF-8 and would not
    // survive the way through a QString.
    std::ofstream(folder.toStdString() + "/2 caf\xE9\xFF.jpg", std::ios::binary) << JPEG_BYTES;
    // Has an unreadable name too but no picture extension, so it must not become a fourth item.
    std::ofstream(folder.toStdString() + "/notes \xE9.txt", std::ios::binary) << "x";
    const std::vector<InputItem> items = resolve_url_field(folder);
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0], (InputItem{folder + "/1.png", folder + "/1.png", {}}));
    // Each bad byte is spelled out as a backslash, an x and two hex digits, which makes the name
    // printable. The path stays empty because that spelling would not open the file, and the
    // reason goes into the third member.
    EXPECT_EQ(items[1], (InputItem{folder + "/2 caf\\xE9\\xFF.jpg", {},
                                   QStringLiteral("文件名不是有效的 UTF-8：") + folder + "/2 caf\\xE9\\xFF.jpg"}));
    // An empty path alone does not make an item a URL; this one still counts as local.
    EXPECT_TRUE(items[1].is_local());
    EXPECT_EQ(items[2], (InputItem{folder + "/3.jpg", folder + "/3.jpg", {}}));

    BatchJob job;
    // The job looks up paths and refusals by position in its urls. The unreadable picture keeps
    // index 1, so the one after it is still found at index 2.
    append_inputs(job, items);
    EXPECT_EQ(job.urls.size(), 3u);
    EXPECT_EQ(job.local_path(1), "");
    EXPECT_EQ(job.local_refusal(1), items[1].unreadable.toStdString());
    EXPECT_EQ(job.local_path(2), (folder + "/3.jpg").toStdString());
    EXPECT_EQ(job.local_refusal(2), "");
#endif
}

TEST_F(LocalInputFiles, UrlFieldAsAWhole)
{
    // Recognised by content: a picture named .txt is a picture, a list named .png is a list.
    const QString picture = root + "/photo.txt";
    write(picture, PNG_BYTES);
    const QString list = root + QStringLiteral("/列表/urls.png");
    // The relative lines start from the list's own folder, one level below the root, so ../one.jpg
    // leads to the file in the root.
    write(list, "https://a.cn/1.png\n../one.jpg\n../图库\n");
    const QString utf16 = root + "/utf16.txt";
    // The explicit length keeps the NUL bytes: two bytes of UTF-16 byte-order mark and two
    // characters of two bytes each.
    write(utf16, std::string("\xFF\xFEh\0t\0", 6));

    // An empty field and a URL name nothing on disk, so they are handled as text to be split.
    EXPECT_EQ(classify_url_field(""), UrlFieldKind::Text);
    EXPECT_EQ(classify_url_field("https://a.cn/1.png"), UrlFieldKind::Text);
    EXPECT_EQ(classify_url_field(picture), UrlFieldKind::Picture);
    EXPECT_EQ(classify_url_field(list), UrlFieldKind::ListFile);
    EXPECT_EQ(classify_url_field(pics()), UrlFieldKind::Folder);

    EXPECT_EQ(pairs(resolve_url_field(picture)), expected_pairs({{picture, picture}}));

    std::vector<std::pair<QString, QString>> from_list = {{"https://a.cn/1.png", ""},
                                                          {"../one.jpg", root + "/one.jpg"}};
    for (const QString& p : expected_pictures())
        from_list.emplace_back(QStringLiteral("../图库/") + QFileInfo(p).fileName(), p);
    EXPECT_EQ(pairs(resolve_url_field(list)), expected_pairs(from_list));

    // With a folder as the whole field, the listed text is the full path, where a list line gives
    // the relative spelling it contained.
    std::vector<std::pair<QString, QString>> from_folder;
    for (const QString& p : expected_pictures())
        from_folder.emplace_back(pics() + "/" + QFileInfo(p).fileName(), p);
    EXPECT_EQ(pairs(resolve_url_field(pics())), expected_pairs(from_folder));
    EXPECT_EQ(pairs(resolve_url_field(pics() + "/")), expected_pairs(from_folder));  // the separator is not doubled

    const QString chinese = root + QStringLiteral("/图 片/商品 2.png");
    // Several entries together are not the path of one file, so the field is split. The listed
    // text keeps the native separators from quoting, while the path uses forward slashes.
    EXPECT_EQ(pairs(resolve_url_field(quote_paths({chinese, root + "/one.jpg"}) + " https://a.cn/2.png")),
              expected_pairs({{QDir::toNativeSeparators(chinese), chinese},
                              {QDir::toNativeSeparators(root + "/one.jpg"), root + "/one.jpg"},
                              {"https://a.cn/2.png", ""}}));
    // A list in an encoding that is not accepted throws and does not come back as an empty result.
    EXPECT_THROW(resolve_url_field(utf16), TextListError);
}

TEST_F(LocalInputFiles, EmptyFolderStandsForNothing)
{
    const QString empty = root + "/empty";
    QDir().mkpath(empty);
    // The folder does hold a file, just no picture, so it is the absence of pictures that counts.
    write(empty + "/notes.txt", "x");
    EXPECT_TRUE(resolve_url_field(empty).empty());
    // The line vanishes from the result, whereas a line naming something missing would stay with
    // an empty path.
    EXPECT_TRUE(resolve_list_items({"empty"}, root).empty());
}

}  // namespace
}  // namespace vellumia
