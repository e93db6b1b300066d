// Every input that once made a fuzz target fail, replayed through the target's own checks.
#include "../../fuzz/fuzz_checks.h"

#include "support/test_support.h"

#include <QDir>
#include <QFileInfo>
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>

namespace vellumia {
namespace {

// Kept inputs live in the source tree, tests/data/fuzz/<target>/, one file per input.
QDir kept_inputs()
{
    return QDir(QFileInfo(QString::fromUtf8(__FILE__)).absolutePath() + QStringLiteral("/../data/fuzz"));
}

TEST(FuzzRegressions, EveryKeptInputPassesTheChecksOfItsTarget)
{
    const QDir root = kept_inputs();
    ASSERT_TRUE(root.exists()) << root.absolutePath().toStdString();
    int replayed = 0;
    for (const QString& folder : root.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
        const auto target = std::find_if(std::begin(fuzz::TARGETS), std::end(fuzz::TARGETS),
                                         [&](const fuzz::Target& t) { return folder == QLatin1String(t.name); });
        if (target == std::end(fuzz::TARGETS)) {
            ADD_FAILURE() << "kept inputs of an unknown fuzz target: " << folder.toStdString();
            continue;
        }
        const QDir dir(root.filePath(folder));
        for (const QString& name : dir.entryList(QDir::Files, QDir::Name)) {
            SCOPED_TRACE((folder + QLatin1Char('/') + name).toStdString());
            EXPECT_EQ(fuzz::run_check(target->check, test::read_file(dir.filePath(name))), "");
            ++replayed;
        }
    }
    EXPECT_GT(replayed, 0) << "no kept input found under " << root.absolutePath().toStdString();
}

}  // namespace
}  // namespace vellumia
