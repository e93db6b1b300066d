/*
 * Checks how a list file becomes a list of lines and how one field becomes a list of URLs. The
 * read_lines tests write exact bytes into a temporary folder, read them back and compare the whole
 * list, so order and count matter as well as the text. Input that cannot be read is checked by
 * exception type and full message, with a refusal kept apart from other failures. The split_urls
 * test needs no file: it passes UTF-8 fields and compares the URLs found.
 */
#include "core/text_lists.h"

#include "support/test_support.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vellumia {
namespace {

std::vector<std::string> to_std(const QStringList& list)
{
    std::vector<std::string> out;
    for (const QString& item : list)
        out.push_back(item.toStdString());
    return out;
}

// Writes the low byte of each UTF-16 code unit first, so "h" (U+0068) becomes 68 00. Appending
// byte by byte keeps those zero bytes, where a C string would end.
std::string utf16le(const char* utf8, bool with_bom)
{
    std::string out = with_bom ? "\xFF\xFE" : "";
    for (const QChar c : QString::fromUtf8(utf8)) {
        out += static_cast<char>(c.unicode() & 0xFF);
        out += static_cast<char>(c.unicode() >> 8);
    }
    return out;
}

struct LinesCase {
    const char* name;
    std::string bytes;
    std::vector<std::string> items;
};

TEST(TextLists, ReadLines)
{
    // Some literals are split in two because a hex escape takes every hex digit after it: "\x80"
    // directly followed by "c" would be read as one longer number.
    const LinesCase cases[] = {
        {"plain LF", "https://a.cn/1.png\nhttps://a.cn/2.png\n", {"https://a.cn/1.png", "https://a.cn/2.png"}},
        {"no final line break", "a\nb", {"a", "b"}},
        {"byte-order mark dropped", "\xEF\xBB\xBFhttps://a.cn/1.png\r\nb", {"https://a.cn/1.png", "b"}},
        {"only the first mark dropped", "\xEF\xBB\xBF\xEF\xBB\xBFx", {"\xEF\xBB\xBFx"}},
        {"mark inside a line kept", "a\xEF\xBB\xBF\nb", {"a\xEF\xBB\xBF", "b"}},
        {"CR endings", "a\rb\rc\r", {"a", "b", "c"}},
        {"CR LF endings", "a\r\nb\r\n", {"a", "b"}},
        {"mixed endings", "a\r\nb\nc\rd\n\re", {"a", "b", "c", "d", "e"}},
        {"LF CR is two breaks", "a\n\rb", {"a", "b"}},
        {"blank lines dropped, order kept", "\n\n第一\n   \n\t\n第二\r\n\r\n　\n第三", {"第一", "第二", "第三"}},
        {"trimmed of Unicode blanks",
         " \t a b \xC2\xA0\n\xE3\x80\x80"
         "c\xE3\x80\x80\n\xE2\x80\x83"
         "d",
         {"a b", "c", "d"}},
        {"zero-width no-break space is not a blank", "\xEF\xBB\xBF \xEF\xBB\xBF x", {"\xEF\xBB\xBF x"}},
        {"inner commas and semicolons kept", "a, b; c\n", {"a, b; c"}},
        {"only blank lines", " \n\r\n\t\r", {}},
        {"empty file", "", {}},
        {"UTF-8 Chinese", "写实风，保持产品\n替换背景", {"写实风，保持产品", "替换背景"}},
        // GBK written out, since a Qt without ICU (as on Windows) has no GBK encoder to make it.
        {"GBK Chinese",
         "\xD0\xB4\xCA\xB5\xB7\xE7\xA3\xAC\xB1\xA3\xB3\xD6\xB2\xFA\xC6\xB7\r\n  \xCC\xE6\xBB\xBB\xB1\xB3\xBE\xB0  \r\n",
         {"写实风，保持产品", "替换背景"}},
        {"GBK ideographic blank trimmed", "\xA1\xA1\xC9\xCC\xC6\xB7\xCD\xBC\xA1\xA1\n", {"商品图"}},
    };
    const QString dir = test::make_temp_dir("lists");
    int n = 0;
    for (const LinesCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own file, numbered from list1.txt, so none reads bytes left by the
        // one before.
        const QString path = dir + QStringLiteral("/list%1.txt").arg(++n);
        test::write_file(path, c.bytes);
        EXPECT_EQ(to_std(read_lines(path)), c.items);
    }
}

TEST(TextLists, ReadLinesFailsWithOneText)
{
    const QString dir = test::make_temp_dir("lists");
    const std::string truncated_gbk = "\xC9\xCC\xC6\xB7\xC9";  // 商品 in GBK, then a lead byte without its trail
    struct Case {
        const char* name;
        std::optional<std::string> bytes;  // nullopt: nothing is written
        QString path;
    };
    const Case cases[] = {
        {"UTF-16 with a mark", utf16le("https://a.cn/1.png\r\n商品\r\n", true), dir + "/u16bom.txt"},
        {"UTF-16 without a mark", utf16le("https://a.cn/1.png\n", false), dir + "/u16.txt"},
        {"neither UTF-8 nor GBK", truncated_gbk, dir + "/bad.txt"},
        {"a folder", std::nullopt, dir},
        {"a missing file", std::nullopt, dir + "/缺少 的.txt"},
        {"a relative missing file", std::nullopt, "no/such/list.txt"},
        {"an empty path", std::nullopt, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cases without bytes leave the path as it is: the folder exists already, the others name
        // nothing to read.
        if (c.bytes)
            test::write_file(c.path, *c.bytes);
        try {
            read_lines(c.path);
            ADD_FAILURE() << "no failure";
        } catch (const TextListError& e) {
            // One text serves every cause and quotes the path just as it was passed: a relative
            // path stays relative, and an empty one leaves a gap after the colon.
            EXPECT_EQ(QString::fromUtf8(e.what()),
                      QStringLiteral("无法读取文本：%1（已尝试 utf-8 / gbk）").arg(c.path));
        }
    }
}

// Refused before a byte is read, each with its reason: what the path names could block the
// window (a FIFO without a writer) or never end (a device), or is more than a list file holds.
TEST(TextLists, ReadLinesRefusesWhatIsNoListFile)
{
    const QString dir = test::make_temp_dir("lists");
    const QString not_regular = QStringLiteral("不是普通文件");
    const QString too_large = QStringLiteral("文件超过 64 MiB");
    struct Case {
        const char* name;
        std::function<QString()> make;  // the path to read; empty: not available here
        QString reason;
    };
    const Case cases[] = {
        {"FIFO without a writer", [&] { return test::make_fifo(dir + "/fifo.txt") ? dir + "/fifo.txt" : QString(); },
         not_regular},
        {"link to a FIFO",
         [&] {
             // The name differs from fifo.txt, which the case above has already made in this
             // folder. If either step fails, the empty path skips the case.
             if (!test::make_fifo(dir + "/fifo2") || !QFile::link(dir + "/fifo2", dir + "/link.txt"))
                 return QString();
             return dir + "/link.txt";
         },
         not_regular},
        {"endless device", [] { return test::endless_device(); }, not_regular},
        {"one byte over 64 MiB",
         [&] {
             // Just past the limit; a file of exactly the limit is accepted, as the next test
             // shows.
             test::write_sparse_file(dir + "/big.txt", MAX_LIST_FILE_BYTES + 1);
             return dir + "/big.txt";
         },
         too_large},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Made only now, so each FIFO, link or big file appears when its own case comes up.
        const QString path = c.make();
        if (path.isEmpty())
            continue;
        try {
            read_lines(path);
            ADD_FAILURE() << "no failure";
        } catch (const TextListRefused& e) {
            // Landing in this handler is part of the check: a TextListError that is no refusal
            // goes to the one below and fails the case.
            EXPECT_EQ(QString::fromUtf8(e.what()), QStringLiteral("无法读取文件：%1（%2）").arg(path, c.reason));
        } catch (const TextListError& e) {
            ADD_FAILURE() << "not refused: " << e.what();
        }
    }
}

TEST(TextLists, ReadLinesTakesAListOfExactly64MiB)
{
    const QString path = test::make_temp_dir("lists") + "/full.txt";
    constexpr std::size_t LINE = 1024 * 1024;
    std::string line = "https://a.cn/" + std::string(LINE - 14, 'x') + "\n";
    std::string bytes;
    bytes.reserve(MAX_LIST_FILE_BYTES);
    for (int i = 0; i < 64; ++i)
        bytes += line;
    // 64 lines of 1,048,576 bytes make 67,108,864. If the limit changes, the test stops here
    // before it checks some other size.
    ASSERT_EQ(static_cast<qint64>(bytes.size()), MAX_LIST_FILE_BYTES);
    test::write_file(path, bytes);
    const QStringList items = read_lines(path);
    ASSERT_EQ(items.size(), 64);
    // The line break is dropped on reading, so it is put back to compare. The last item shows that
    // the end of the file was not cut off.
    EXPECT_EQ(items.last().toStdString() + "\n", line);
}

TEST(TextLists, SplitUrls)
{
    struct Case {
        const char* field;
        std::vector<std::string> urls;
    };
    const Case cases[] = {
        {"https://a.cn/1.png,http://b.cn/2.png;https://c.cn/3.png",
         {"https://a.cn/1.png", "http://b.cn/2.png", "https://c.cn/3.png"}},
        {" https://a.cn/1.png ,; \n\thttps://b.cn/2.png\r\n;;,https://c.cn/3.png  ",
         {"https://a.cn/1.png", "https://b.cn/2.png", "https://c.cn/3.png"}},
        {"https://a.cn/1.png\xE3\x80\x80https://b.cn/2.png\xC2\xA0https://c.cn/3.png",
         {"https://a.cn/1.png", "https://b.cn/2.png", "https://c.cn/3.png"}},
        {"ftp://a.cn/1.png a.cn/2.png file:///x.png https://c.cn/3.png", {"https://c.cn/3.png"}},
        {"HTTP://A.CN/1.PNG HttpS://b.cn/2.png", {"HTTP://A.CN/1.PNG", "HttpS://b.cn/2.png"}},
        {"https://a.cn/1.png，https://b.cn/2.png", {"https://a.cn/1.png，https://b.cn/2.png"}},
        {"see：https://a.cn/1.png；https://b.cn/2.png", {}},
        {"https://a.cn/1.png；https://b.cn/2.png", {"https://a.cn/1.png；https://b.cn/2.png"}},
        {"http:// https:/a.cn http:/", {"http://"}},
        {"xhttps://a.cn https://a.cn?q=1", {"https://a.cn?q=1"}},
        {"", {}},
        {" ,;\n", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        EXPECT_EQ(to_std(split_urls(QString::fromUtf8(c.field))), c.urls);
    }
}

}  // namespace
}  // namespace vellumia
