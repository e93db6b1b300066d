// The client against the stand-in service with folders named in Chinese: results land there under
// their names, and file-system failures name such folders in readable UTF-8.
#include "providers/volc_seededit/volc_seededit.h"
#include "support/client_failure.h"

#include "support/local_server.h"
#include "stand_in/stand_in.h"

#include <QDir>
#include <QFileInfo>
#include <QStringDecoder>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

namespace vellumia {
namespace {

using stand_in::StandIn;
using test::ScopedEnv;
using test::failure_of;

bool is_utf8(const std::string& text)
{
    QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
    (void)decoder.decode(QByteArrayView(text.data(), static_cast<qsizetype>(text.size())));
    return !decoder.hasError();
}

class ClientFaultTest : public ::testing::Test {
protected:
    // The URL of a fresh result of the stand-in.
    std::string edit()
    {
        DoubaoSeedEditClient::GenerateParams params;
        params.image_url = stand_in.sample_urls().at(0);
        params.prompt = "换成海滩背景";
        return client.generate(params);
    }

    StandIn stand_in;
    ScopedEnv base{"ARK_BASE_URL", stand_in.api_base()};
    DoubaoSeedEditClient client{std::string(stand_in::DEMO_API_KEY), 20};
    QString dir = test::make_temp_dir("faults-client");
};

TEST_F(ClientFaultTest, ResultsLandInAFolderNamedInChinese)
{
    // The space in the first folder name and the nesting of two Chinese names are both part of the
    // case. Nothing creates these folders beforehand, so download() has to do it.
    const QString folder = dir + QStringLiteral("/图片 输出/第一批");
    const std::string url = edit();

    // Paths cross the client's interface as UTF-8 in std::string. Both toStdString() and
    // fromStdString() use that encoding, whatever the system's code page.
    const QString path = QString::fromStdString(client.download(url, folder.toStdString()));
    // The same result is fetched a second time with a given stem. The colon in it is the
    // full-width one, which Windows accepts in file names, unlike the ASCII colon.
    const QString named = QString::fromStdString(client.download(url, folder.toStdString(), "结果：一"));

    // The returned path may use the platform's separators, while folder is spelled with slashes.
    // Both must be in one form before the prefixes can be compared.
    EXPECT_TRUE(QDir::fromNativeSeparators(path).startsWith(folder + "/seededit_")) << path.toStdString();
    EXPECT_EQ(QFileInfo(named).fileName(), QStringLiteral("结果：一.jpeg"));
    const std::string served = stand_in.result_bytes(url);
    // Without this stop, two empty files would equal an empty expectation and the comparison in
    // the loop would prove nothing.
    ASSERT_FALSE(served.empty());
    for (const QString& file : {path, named}) {
        SCOPED_TRACE(file.toStdString());
        ASSERT_TRUE(QFileInfo(file).isFile());
        EXPECT_EQ(test::read_file(file), served);
    }
    // Sorting both lists the same way makes the comparison independent of the order in which the
    // folder is listed. Hidden files are listed too, so a leftover with a leading dot would also
    // show.
    QStringList expected = {QFileInfo(path).fileName(), QFileInfo(named).fileName()};
    QStringList present = QDir(folder).entryList(QDir::Files | QDir::Hidden);
    expected.sort();
    present.sort();
    EXPECT_EQ(present, expected) << "nothing else, no temporary file";
}

TEST_F(ClientFaultTest, FileSystemFailuresNameChineseFoldersInUtf8)
{
    // The result is made before the file system is tampered with, so the failures below come from
    // saving it.
    const std::string url = edit();
    test::write_file(dir + QStringLiteral("/普通文件"), "a file, not a folder");
    // A folder where the result's file must go: the finished transfer cannot take its name.
    const QString taken = dir + QStringLiteral("/输出");
    // The folder is given a child, so it is not empty and neither a rename over it nor a plain
    // folder removal can clear it out of the way.
    ASSERT_TRUE(QDir().mkpath(taken + QStringLiteral("/占用.jpeg/内容")));
    const struct {
        const char* name;
        QString save_dir;
        std::optional<std::string> stem;
        QString named;  // what the text must name
    } cases[] = {
        {"folder below a file", dir + QStringLiteral("/普通文件/子目录"), std::nullopt, QStringLiteral("普通文件")},
        {"result name taken by a folder", taken, "占用", QStringLiteral("占用.jpeg")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = failure_of([&] { client.download(url, c.save_dir.toStdString(), c.stem); });
        ASSERT_NE(text, "(no failure)");
        EXPECT_TRUE(is_utf8(text)) << text;
        EXPECT_TRUE(QString::fromStdString(text).contains(c.named)) << text;
    }
    // QDir::Files leaves out the folder that took the name, so an empty list means that no regular
    // file stayed behind.
    EXPECT_EQ(QDir(taken).entryList(QDir::Files | QDir::Hidden), QStringList()) << "the temporary file is gone";
    EXPECT_TRUE(QFileInfo(taken + QStringLiteral("/占用.jpeg/内容")).isDir());
}

}  // namespace
}  // namespace vellumia
