// Reading a file only when it is a regular file within a size limit, and probing a folder for
// whether it takes a new file, against real files, a FIFO, a device and a read-only folder.
#include "core/file_access.h"
#include "support/test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <functional>
#include <gtest/gtest.h>
#include <iostream>

namespace vellumia::test {
namespace {

// The limit is inclusive: 1000 bytes are read and 1001 are refused.
constexpr qint64 LIMIT = 1000;

TEST(ReadRegularFile, TakesRegularFilesWithinTheLimitOnly)
{
    const QString dir = make_temp_dir("file-access");
    struct Case {
        const char* name;
        // The file is made when its case runs, so building the table touches no disk, and the loop
        // skips a case that gives an empty path.
        std::function<QString()> make;  // the path to read; empty: case not available here
        FileReadStatus status;
        qsizetype size;  // of the bytes when read
    };
    // A pipe or device must be recognised without reading from it: a FIFO with no writer would
    // block the test, and an endless device would never reach its end. Size 0 in the refused cases
    // means that no partial bytes are handed back.
    const Case cases[] = {
        {"empty file",
         [&] {
             write_file(dir + "/empty", "");
             return dir + "/empty";
         },
         FileReadStatus::ok, 0},
        {"small file",
         [&] {
             write_file(dir + "/small", "abc\n");
             return dir + "/small";
         },
         FileReadStatus::ok, 4},
        {"exactly the limit",
         [&] {
             write_file(dir + "/limit", std::string(LIMIT, 'x'));
             return dir + "/limit";
         },
         FileReadStatus::ok, LIMIT},
        {"one byte over the limit",
         [&] {
             write_file(dir + "/over", std::string(LIMIT + 1, 'x'));
             return dir + "/over";
         },
         FileReadStatus::too_large, 0},
        {"sparse file far over the limit",
         [&] {
             // 1 << 30 is 1,073,741,824 bytes, so a reader that loaded the file before checking
             // its size would take a gigabyte.
             write_sparse_file(dir + "/sparse", qint64(1) << 30);
             return dir + "/sparse";
         },
         FileReadStatus::too_large, 0},
        {"missing file", [&] { return dir + "/missing"; }, FileReadStatus::unreadable, 0},
        {"folder",
         [&] {
             QDir(dir).mkpath("sub");
             return dir + "/sub";
         },
         FileReadStatus::unreadable, 0},
        {"FIFO without a writer", [&] { return make_fifo(dir + "/fifo") ? dir + "/fifo" : QString(); },
         FileReadStatus::not_regular, 0},
        {"link to a FIFO",
         [&] {
             // QFile::link takes the target first and the new link's name second. The status
             // expected is that of the target, not of the link.
             if (!make_fifo(dir + "/fifo2") || !QFile::link(dir + "/fifo2", dir + "/fifo-link"))
                 return QString();
             return dir + "/fifo-link";
         },
         FileReadStatus::not_regular, 0},
        {"endless device", [] { return endless_device(); }, FileReadStatus::not_regular, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = c.make();
        if (path.isEmpty())
            continue;
        const FileBytes got = read_regular_file(path, LIMIT);
        EXPECT_EQ(got.status, c.status);
        EXPECT_EQ(got.bytes.size(), c.size);
    }
}

TEST(ProbeNewFile, WritableFolderPassesAndKeepsNothing)
{
    const QString dir = make_temp_dir("probe");
    // The folder starts with one file, so a probe that left its own behind or replaced this one
    // would show.
    write_file(dir + "/result.png", "kept");
    EXPECT_EQ(probe_new_file(dir), std::nullopt);
    // Hidden and system entries are listed too, so a leftover of either kind is found.
    EXPECT_EQ(QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
              QStringList{"result.png"});
    EXPECT_EQ(read_file(dir + "/result.png"), "kept");
}

TEST(ProbeNewFile, FolderThatTakesNoFileIsNamedWithTheReason)
{
    const QString base = make_temp_dir("probe");
    write_file(base + "/plain", "a file, not a folder");
    QDir(base).mkpath("ro");
    // The folder has to exist before it can be made read-only. If that does not take effect,
    // ready() is false and only this case is left out.
    const ReadOnlyFolder read_only(base + "/ro");
    struct Case {
        const char* name;
        QString dir;
        bool available;
    };
    const Case cases[] = {
        {"missing folder", base + "/missing", true},
        {"a file in the folder's place", base + "/plain", true},
        {"read-only folder", base + "/ro", read_only.ready()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.available) {
            std::cout << "[ SKIPPED  ] " << c.name << ": " << read_only.why_not().toStdString() << '\n';
            continue;
        }
        const std::optional<QString> reason = probe_new_file(c.dir);
        ASSERT_TRUE(reason.has_value());
        // The message shows the folder with the platform's own separators, so the expected text is
        // converted the same way.
        const QString prefix = QStringLiteral("无法在 %1 中新建文件（").arg(QDir::toNativeSeparators(c.dir));
        EXPECT_TRUE(reason->startsWith(prefix)) << reason->toStdString();
        EXPECT_TRUE(reason->endsWith(QStringLiteral("）"))) << reason->toStdString();
        // The closing parenthesis takes one character, so the size must exceed the prefix by at
        // least two for the reason not to be empty.
        EXPECT_GT(reason->size(), prefix.size() + 1) << "the system's words follow";
    }
    // A failed probe must neither create the folder it was asked about nor touch the file found in
    // its place.
    EXPECT_FALSE(QFileInfo::exists(base + "/missing"));
    EXPECT_EQ(read_file(base + "/plain"), "a file, not a folder");
}

}  // namespace
}  // namespace vellumia::test
