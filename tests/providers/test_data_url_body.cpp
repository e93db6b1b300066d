// The edit call's body with local pictures as data URLs, produced in pieces: the same bytes as
// the body built whole, for every size around the base64 groups and the read chunks, read in odd
// pieces, after seeks, and sent by libcurl to a local server.
#include "providers/volc_seededit/data_url_body.h"

#include "core/text_util.h"
#include "support/local_server.h"
#include "support/test_support.h"

#include <QByteArray>
#include <QFile>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace vellumia {
namespace {

// libcurl's read and seek callbacks over a body, as the HTTP session wires its body source.
std::size_t curl_read(char* buffer, std::size_t size, std::size_t count, void* body)
{
    // The body reports a failure only through failed(), so this runs read() first and checks after
    // it. Without the check, a read that breaks off with 0 bytes would look to libcurl like the
    // normal end of the body. The abort code turns it into a failed transfer instead.
    auto* self = static_cast<DataUrlBody*>(body);
    const std::size_t n = self->read(buffer, size * count);
    return self->failed() ? CURL_READFUNC_ABORT : n;
}

int curl_seek(void* body, curl_off_t offset, int origin)
{
    // Offsets in a body of known length count from its start, so other origins are declined.
    // CANTSEEK lets libcurl look for another way to rewind, while FAIL ends the transfer.
    if (origin != SEEK_SET)
        return CURL_SEEKFUNC_CANTSEEK;
    // This must come before the cast below: -1 as an unsigned 64-bit number would be a huge
    // offset.
    if (offset < 0)
        return CURL_SEEKFUNC_FAIL;
    return static_cast<DataUrlBody*>(body)->seek(static_cast<std::uint64_t>(offset)) ? CURL_SEEKFUNC_OK
                                                                                     : CURL_SEEKFUNC_FAIL;
}

using Params = DoubaoSeedEditClient::GenerateParams;
using test::data_url;

// The C++ standard fixes the output of mt19937, so a given seed and length give the same bytes in
// every run and a failing size can be repeated. A length of 0 gives an empty string.
std::string random_bytes(std::size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string bytes(n, '\0');
    for (char& c : bytes)
        c = static_cast<char>(gen() & 0xFF);
    return bytes;
}

// Reads from wherever the body stands up to the first read that returns 0, so after a seek the
// result is the tail from that offset. A failed read also ends the loop, so callers that expect a
// failure must ask failed() afterwards.
std::string read_all(DataUrlBody& body, std::size_t piece)
{
    std::string out;
    std::vector<char> buffer(piece);
    for (;;) {
        const std::size_t n = body.read(buffer.data(), buffer.size());
        if (n == 0)
            break;
        EXPECT_LE(n, piece);
        out.append(buffer.data(), n);
        if (out.size() > body.size() + 1)
            break;  // a body that never ends fails below instead of hanging
    }
    return out;
}

// Leaves image_url unset: tests either put a whole data URL there for the expected body or pass a
// picture beside the params. The prompt mixes multi-byte text with quotes, a backslash and a
// slash, so the JSON around the picture has escapes that both ways of building must write alike.
Params full_params()
{
    Params p;
    p.prompt = "换成白色背景，保持产品不变 \"quoted\" \\ /";
    p.strength = 0.35;
    p.watermark = false;
    p.negative_prompt = "模糊，变形";
    p.seed = 2147483647;
    p.mask_url = "https://a.cn/mask.png";
    return p;
}

class DataUrlBodyTest : public ::testing::Test {
protected:
    // The file's extension does not choose the format; each test names a PictureFormat when it
    // builds the body.
    std::string write_picture(const std::string& name, const std::string& bytes)
    {
        const QString path = dir + "/" + qs(name);
        test::write_file(path, bytes);
        return us(path);
    }

    // GoogleTest builds a new fixture object for each test, so this initializer runs once per
    // test.
    QString dir = test::make_temp_dir("data-url");
};

// The reference is built in memory from a data URL, the streamed body from the same params plus
// the file. Any difference in JSON text, padding or chunk joins shows up as unequal strings.
TEST_F(DataUrlBodyTest, StreamEqualsTheWholeBody)
{
    constexpr std::size_t C = DataUrlBody::FILE_CHUNK;
    // Base64 turns 3 bytes into 4 characters, so the small sizes cover an empty file and each
    // remainder: 1 byte ends in "==", 2 bytes in "=", 3 bytes need no padding. The sizes near C
    // put the end of the file just before, on and just after a chunk border.
    const std::size_t sizes[] = {0, 1, 2, 3, 4, 5, C - 1, C, C + 1, C + 2, 2 * C + 1, 1024 * 1024};
    // Odd pieces end inside a group of four characters, so the body has to keep the rest for the
    // next read. The largest piece takes a small body in one read, but a 1 MiB picture becomes
    // 1398104 characters and still needs two.
    const std::size_t pieces[] = {1, 3, 7, 4097, 65537, 1 << 20};
    for (const std::size_t size : sizes) {
        const std::string bytes = random_bytes(size, static_cast<unsigned>(size));
        const std::string path = write_picture("商品 " + std::to_string(size) + ".png", bytes);
        Params params = full_params();
        params.image_url = data_url("png", bytes);
        const std::string expected = build_generate_body(params);
        for (const std::size_t piece : pieces) {
            if (size > 4 * C && piece < 7)
                continue;  // byte-by-byte reading of a megabyte proves nothing more
            // A new body for each piece size, since read_all leaves the previous one at its end.
            DataUrlBody body(full_params(), StreamedPicture{path, PictureFormat::Png});
            EXPECT_EQ(body.size(), expected.size()) << size;
            EXPECT_EQ(read_all(body, piece), expected) << "size " << size << ", pieces of " << piece;
            EXPECT_FALSE(body.failed());
            char more = 0;
            // The end must hold: one more read after the final 0 gives 0 again, not a restart.
            EXPECT_EQ(body.read(&more, 1), 0u);
        }
    }
}

TEST_F(DataUrlBodyTest, ImageAndMaskBothFromFiles)
{
    // 100001 is 3 * 33333 + 2, and the mask's size also leaves 2 over, so both pictures end in a
    // single "=" with more JSON text after it. Different seeds make a mix-up of the two files
    // visible.
    const std::string image = random_bytes(100001, 1);
    const std::string mask = random_bytes(3 * DataUrlBody::FILE_CHUNK + 2, 2);
    const std::string image_path = write_picture("in.jpg", image);
    const std::string mask_path = write_picture("mask.png", mask);
    // full_params() names a mask by URL; the expected body has the mask file's data URL in its
    // place.
    Params expected_params = full_params();
    expected_params.image_url = data_url("jpeg", image);
    expected_params.mask_url = data_url("png", mask);
    const std::string expected = build_generate_body(expected_params);

    DataUrlBody body(full_params(), StreamedPicture{image_path, PictureFormat::Jpeg},
                     StreamedPicture{mask_path, PictureFormat::Png});
    EXPECT_EQ(body.size(), expected.size());
    EXPECT_EQ(read_all(body, 1000), expected);

    // A mask from a file is sent even when the params name none.
    Params no_mask = full_params();
    no_mask.mask_url.reset();
    // The copy is taken before either side gets its image URL, so both get the same one below.
    // With no image file passed, that URL must go into the body as plain text and only the mask is
    // streamed.
    Params expected_no_mask = no_mask;
    expected_no_mask.image_url = "https://a.cn/in.png";
    expected_no_mask.mask_url = data_url("png", mask);
    no_mask.image_url = "https://a.cn/in.png";
    DataUrlBody mask_only(no_mask, std::nullopt, StreamedPicture{mask_path, PictureFormat::Png});
    EXPECT_EQ(read_all(mask_only, 333), build_generate_body(expected_no_mask));
}

TEST_F(DataUrlBodyTest, ExtraKeepsItsPowerOverTheImage)
{
    Params params = full_params();
    params.image_url = "https://a.cn/in.png";
    params.extra = {{"image", "https://b.cn/other.png"}, {"size", "1024x1024"}};
    // The picture is replaced, so the file is never opened: a missing one does not matter.
    DataUrlBody body(params, StreamedPicture{us(dir + "/missing.png"), PictureFormat::Png});
    EXPECT_EQ(read_all(body, 64), build_generate_body(params));

    // An array has no keys to merge into the body, so the constructor must throw rather than build
    // a request.
    params.extra = nlohmann::ordered_json::array();
    EXPECT_THROW(DataUrlBody(params, StreamedPicture{us(dir + "/missing.png"), PictureFormat::Png}), ClientError);
}

TEST_F(DataUrlBodyTest, MissingFileFailsAtConstruction)
{
    // EXPECT_THROW would check only the type; catching by hand lets the test see the message. The
    // comparison stops at the opening bracket, because the words after it are not fixed by this
    // test.
    try {
        DataUrlBody body(full_params(), StreamedPicture{us(dir + "/missing.png"), PictureFormat::Png});
        FAIL() << "no failure";
    } catch (const DataUrlBodyError& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with("无法打开文件：" + us(dir + "/missing.png") + "（")) << e.what();
    }
}

TEST_F(DataUrlBodyTest, UnknownFormatIsRefused)
{
    // The file exists and can be read, so the refusal can only be about the format.
    const std::string path = write_picture("x.gif", "GIF89a");
    EXPECT_THROW(DataUrlBody(full_params(), StreamedPicture{path, PictureFormat::Unknown}), DataUrlBodyError);
}

// The body announces the picture as it was checked: a file of another size when it is opened
// (replaced, grown or cut since) is not sent at all; one of the checked size is.
TEST_F(DataUrlBodyTest, AFileOfAnotherSizeThanItsCheckIsRefused)
{
    const std::string bytes = random_bytes(1000, 5);
    const std::string path = write_picture("checked.png", bytes);
    // One byte less, one byte more, and a size far above the real 1000 bytes. Both directions must
    // fail, so a check for a file that is merely too short would not pass.
    for (const std::uint64_t checked : {std::uint64_t{999}, std::uint64_t{1001}, std::uint64_t{42} << 20}) {
        SCOPED_TRACE(checked);
        try {
            DataUrlBody body(full_params(), StreamedPicture{path, PictureFormat::Png, checked});
            FAIL() << "no failure";
        } catch (const DataUrlBodyError& e) {
            EXPECT_EQ(std::string(e.what()), "文件在检查后已改变：" + path);
        }
    }
    DataUrlBody body(full_params(), StreamedPicture{path, PictureFormat::Png, bytes.size()});
    Params params = full_params();
    params.image_url = data_url("png", bytes);
    EXPECT_EQ(read_all(body, 4096), build_generate_body(params));
}

TEST_F(DataUrlBodyTest, SeekAnywhere)
{
    const std::string bytes = random_bytes(3 * DataUrlBody::FILE_CHUNK + 7, 9);
    const std::string path = write_picture("seek.png", bytes);
    Params params = full_params();
    params.image_url = data_url("png", bytes);
    const std::string expected = build_generate_body(params);
    DataUrlBody body(full_params(), StreamedPicture{path, PictureFormat::Png});
    // Reading to the end first means that even the first seek below starts from a used-up body.
    // Later ones do too, as each pass ends with read_all.
    ASSERT_EQ(read_all(body, 4096), expected);

    // "base64," has 7 characters, so this is the index of the first encoded character.
    const std::size_t data_start = expected.find("base64,") + 7;
    // data_start to data_start + 3 hit each place in a group of four. data_start + 65536 is the
    // start of group 16384, which encodes the file from byte 49152; one further lands on that
    // group's second character, so the group must be encoded again and its first character
    // dropped. expected.size() is a valid offset with an empty tail.
    const std::size_t offsets[] = {0,
                                   1,
                                   data_start - 1,
                                   data_start,
                                   data_start + 1,
                                   data_start + 2,
                                   data_start + 3,
                                   data_start + 65536,
                                   data_start + 65537,
                                   expected.size() - 3,
                                   expected.size() - 1,
                                   expected.size(),
                                   100,
                                   data_start + 100000};
    for (const std::size_t offset : offsets) {
        ASSERT_TRUE(body.seek(offset)) << offset;
        EXPECT_EQ(read_all(body, 777), expected.substr(offset)) << offset;
    }
    // One past the end is refused, but a refused seek is not a read error: failed() stays false.
    EXPECT_FALSE(body.seek(expected.size() + 1));
    EXPECT_FALSE(body.failed());
}

TEST_F(DataUrlBodyTest, FileThatShrinksFailsTheRead)
{
    const std::string bytes = random_bytes(5 * DataUrlBody::FILE_CHUNK, 3);
    const std::string path = write_picture("shrinks.png", bytes);
    DataUrlBody body(full_params(), StreamedPicture{path, PictureFormat::Png});
    std::vector<char> buffer(1000);
    // One read before the file is cut makes this a change in the middle of sending, not one that
    // the constructor could notice.
    ASSERT_GT(body.read(buffer.data(), buffer.size()), 0u);
    {
        QFile file(qs(path));
        // The cut falls 10 bytes past the first chunk, so some data is still there to read before
        // the file runs out.
        ASSERT_TRUE(file.resize(DataUrlBody::FILE_CHUNK + 10));
    }
    // read_all returns normally here, with only the part read before the failure; the checks below
    // tell it from a finished body.
    const std::string rest = read_all(body, 100000);
    EXPECT_TRUE(body.failed());
    EXPECT_EQ(body.error(), "读取文件失败（文件在发送中变短或无法读取）：" + path);
    EXPECT_LT(rest.size(), body.size());
    // The failure lasts: a later call through the libcurl callback still aborts, so the cut body
    // cannot pass for a complete one.
    EXPECT_EQ(curl_read(buffer.data(), 1, buffer.size(), &body), std::size_t{CURL_READFUNC_ABORT});
}

TEST_F(DataUrlBodyTest, FileThatGrowsSendsWhatWasThere)
{
    // 70000 is 3 * 23333 + 1, so the last group holds one byte and "==". If the added bytes were
    // read, that group would change as well as the length.
    const std::string bytes = random_bytes(70000, 4);
    const std::string path = write_picture("grows.png", bytes);
    DataUrlBody body(full_params(), StreamedPicture{path, PictureFormat::Png});
    {
        QFile file(qs(path));
        ASSERT_TRUE(file.open(QIODevice::Append));
        file.write(QByteArray(5000, 'x'));
    }
    Params params = full_params();
    params.image_url = data_url("png", bytes);
    EXPECT_EQ(read_all(body, 4096), build_generate_body(params));
}

// libcurl sends the body with the length announced up front, and rewinds it for a 307.
TEST_F(DataUrlBodyTest, SentByLibcurl)
{
    test::LocalServer server;
    server.post("/first", [](const httplib::Request&, httplib::Response& res) {
        // A 307 keeps the method and the body, so libcurl must send the same bytes again to
        // /second. It has already read from the body by then and needs curl_seek to go back to the
        // start.
        res.status = 307;
        res.set_header("Location", "/second");
    });
    server.post("/second", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("{}", "application/json");
    });
    server.start();

    const std::string bytes = random_bytes(1024 * 1024 + 1, 5);
    const std::string path = write_picture("wire.jpg", bytes);
    Params params = full_params();
    params.image_url = data_url("jpeg", bytes);
    const std::string expected = build_generate_body(params);
    DataUrlBody body(full_params(), StreamedPicture{path, PictureFormat::Jpeg});

    CURL* curl = curl_easy_init();
    ASSERT_NE(curl, nullptr);
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    // A header name with no value removes the header. Otherwise libcurl may announce a large body
    // with "Expect: 100-continue" and wait for an answer before sending it.
    headers = curl_slist_append(headers, "Expect:");
    const std::string url = server.url("/first");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, &curl_read);
    curl_easy_setopt(curl, CURLOPT_READDATA, &body);
    curl_easy_setopt(curl, CURLOPT_SEEKFUNCTION, &curl_seek);
    curl_easy_setopt(curl, CURLOPT_SEEKDATA, &body);
    // With no size set, libcurl would not know the length of a body that comes from a callback and
    // could not send the Content-Length checked below.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    // Proxy settings in the environment must not pull the local request away from the test server.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    // The default would write the answer to stdout. The plus sign turns the lambda into a plain
    // function pointer, which a variadic call such as curl_easy_setopt needs.
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION, +[](char*, std::size_t size, std::size_t count, void*) { return size * count; });
    const CURLcode code = curl_easy_perform(curl);
    // libcurl does not copy the header list, so it may be freed only after the transfer.
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    server.stop();

    // The checks that can leave the test early come after the handle, the list and the server have
    // been dealt with.
    ASSERT_EQ(code, CURLE_OK) << curl_easy_strerror(code);
    const std::vector<test::LocalServer::Seen> seen = server.seen();
    ASSERT_EQ(seen.size(), 2u);
    for (const test::LocalServer::Seen& request : seen) {
        EXPECT_EQ(request.header("Content-Length"), std::to_string(expected.size()));
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing two bodies of over a
        // megabyte; the sizes are enough.
        EXPECT_TRUE(request.body == expected)
            << "a body of " << request.body.size() << " bytes, " << expected.size() << " expected";
    }
}

TEST(Base64, MatchesQt)
{
    // Lengths 0 to 199 go through each remainder of 3 many times. The text already in the string
    // shows that the function appends and does not overwrite.
    for (std::size_t n = 0; n < 200; ++n) {
        const std::string bytes = random_bytes(n, static_cast<unsigned>(n) + 100);
        std::string out = "prefix";
        append_base64(out, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
        EXPECT_EQ(out, "prefix" + QByteArray(bytes.data(), static_cast<qsizetype>(n)).toBase64().toStdString()) << n;
    }
}

}  // namespace
}  // namespace vellumia
