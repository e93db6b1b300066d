// The thumbnails of the results list: decoded off the GUI thread at their small size, held under
// a byte bound, and only for what was asked for lately.
#include "app/results_model.h"
#include "app/thumbnail_cache.h"
#include "support/gui_support.h"

#include <QDir>
#include <QImage>
#include <QSignalSpy>
#include <QThread>
#include <gtest/gtest.h>
#include <set>

namespace vellumia::test {
namespace {

class ThumbnailCacheTest : public ::testing::Test {
protected:
    void SetUp() override { dir = make_temp_dir("thumbs"); }

    // `n` pictures of 300 x 200, each its own colour.
    QStringList pictures(int n, const char* format = "PNG")
    {
        QStringList paths;
        for (int i = 0; i < n; ++i) {
            QImage image(300, 200, QImage::Format_RGB32);
            image.fill(QColor::fromHsv((i * 37) % 360, 200, 200));
            const QString path = QDir(dir).filePath(QStringLiteral("p%1.%2").arg(i).arg(QString::fromLatin1(format).toLower()));
            EXPECT_TRUE(image.save(path, format));
            paths.append(path);
        }
        return paths;
    }

    // Asks for each path in turn and waits for its answer, as a view painting one row at a time.
    std::optional<QPixmap> fetch(ThumbnailCache& cache, const QString& path)
    {
        if (auto at_hand = cache.get(path))
            return at_hand;
        EXPECT_TRUE(wait_until([&] { return !cache.decoding(); }));
        return cache.get(path);
    }

    QString dir;
};

TEST_F(ThumbnailCacheTest, DecodesAtThumbnailSizeOffTheGuiThread)
{
    for (const char* format : {"PNG", "JPG"}) {
        SCOPED_TRACE(format);
        ThumbnailCache cache(QSize(48, 48), 1 << 20);
        const QString path = pictures(1, format).front();
        QSignalSpy ready(&cache, &ThumbnailCache::ready);
        EXPECT_FALSE(cache.get(path).has_value());  // never decoded on the asking thread
        ASSERT_TRUE(wait_until([&] { return ready.count() == 1; }));
        const std::optional<QPixmap> thumbnail = cache.get(path);
        ASSERT_TRUE(thumbnail.has_value());
        EXPECT_EQ(thumbnail->size(), QSize(48, 32));
        EXPECT_EQ(cache.cached_bytes(), 48 * 32 * (thumbnail->depth() / 8));
    }
}

TEST_F(ThumbnailCacheTest, StaysUnderItsByteBoundDroppingTheLeastRecentlyAsked)
{
    const std::int64_t one = 48 * 32 * 4;
    ThumbnailCache cache(QSize(48, 48), 5 * one);
    const QStringList paths = pictures(12);
    for (const QString& path : paths) {
        ASSERT_TRUE(fetch(cache, path).has_value()) << path.toStdString();
        EXPECT_LE(cache.cached_bytes(), cache.byte_limit());
    }
    EXPECT_EQ(cache.cached_count(), 5);
    std::set<int> at_hand;
    for (int i = 0; i < paths.size(); ++i) {
        if (cache.get(paths[i]))
            at_hand.insert(i);
    }
    // Asking again for an evicted one queues it; the five asked for last were still there.
    EXPECT_EQ(at_hand, std::set<int>({7, 8, 9, 10, 11}));
}

// A view scrolled fast asks for far more rows than it keeps in view: only the newest requests are
// decoded, and a file that cannot be read answers once, not at every repaint.
TEST_F(ThumbnailCacheTest, DecodesOnlyTheNewestRequestsAndEachFailureOnce)
{
    ThumbnailCache cache(QSize(48, 48), 64 << 20);
    const QString broken = QDir(dir).filePath("broken.png");
    write_file(broken, "not a picture");
    const QStringList paths = pictures(4);
    // The first two requests hold both decoding threads with a large PNG (which has no reduced
    // decode), so that every later one waits in the queue until the asking is over.
    QStringList asked;
    QImage large(3000, 3000, QImage::Format_RGB32);
    large.fill(Qt::gray);
    for (const char* name : {"large1.png", "large2.png"}) {
        asked.append(QDir(dir).filePath(QString::fromLatin1(name)));
        ASSERT_TRUE(large.save(asked.back(), "PNG", 100));
    }
    // Far more requests than are kept waiting; the real files come last.
    for (int i = 0; i < 3 * static_cast<int>(ThumbnailCache::MAX_WAITING); ++i)
        asked.append(QDir(dir).filePath(QStringLiteral("missing%1.png").arg(i)));
    asked.append(broken);
    asked.append(paths);
    QSignalSpy ready(&cache, &ThumbnailCache::ready);
    for (const QString& path : asked)
        cache.get(path);
    ASSERT_TRUE(wait_until([&] { return !cache.decoding(); }));
    QCoreApplication::processEvents();
    EXPECT_LE(ready.count(), static_cast<int>(ThumbnailCache::MAX_WAITING) + 2);
    for (const QString& path : paths)
        EXPECT_TRUE(cache.get(path).has_value()) << path.toStdString();
    const int answers = ready.count();
    EXPECT_FALSE(cache.get(broken).has_value());
    EXPECT_FALSE(cache.decoding());
    EXPECT_EQ(ready.count(), answers);
}

}  // namespace
}  // namespace vellumia::test

namespace vellumia::test {
namespace {

// The list's thumbnails: a local input and a saved result show theirs once decoded; a URL input
// and a failed row show none.
TEST(ResultsModelThumbnails, LocalInputsAndSavedResultsShowTheirs)
{
    const QString dir = make_temp_dir("model_thumbs");
    QImage picture(300, 200, QImage::Format_RGB32);
    picture.fill(Qt::darkGreen);
    const QString input_path = QDir(dir).filePath("in.png");
    const QString result_path = QDir(dir).filePath("out.png");
    ASSERT_TRUE(picture.save(input_path) && picture.save(result_path));

    ThumbnailCache cache(QSize(40, 40), 1 << 20);
    ResultsModel model(&cache);
    ResultsModel::Shown shown;
    shown.total = 2;
    shown.count = 1;
    shown.inputs = {{1, 0, 0, input_path, input_path, {}, {}}, {2, 0, 0, "https://h/a.png", {}, {}, {}}};
    ResultsModel::Row saved;
    saved.input = 0;
    saved.n = 1;
    saved.state = ResultsModel::State::Success;
    saved.file = result_path;
    ResultsModel::Row failed;
    failed.input = 1;
    failed.n = 1;
    failed.state = ResultsModel::State::Failure;
    failed.file = result_path;  // a failure's file is never shown
    shown.rows = {saved, failed};
    model.show(shown);

    const auto thumbnail = [&](int row, ResultsModel::Column column) {
        return model.index(row, column).data(Qt::DecorationRole).value<QPixmap>();
    };
    // As a paint asks: every cell in view, then the answers come in.
    for (int row = 0; row < 2; ++row) {
        for (const ResultsModel::Column column : {ResultsModel::Input, ResultsModel::Result})
            EXPECT_TRUE(thumbnail(row, column).isNull());
    }
    ASSERT_TRUE(wait_until([&] { return !cache.decoding(); }));
    const struct {
        int row;
        ResultsModel::Column column;
        bool shown;
    } cases[] = {
        {0, ResultsModel::Input, true}, {0, ResultsModel::Result, true},
        {1, ResultsModel::Input, false}, {1, ResultsModel::Result, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.row) + " " + std::to_string(c.column));
        const QPixmap got = thumbnail(c.row, c.column);
        EXPECT_EQ(!got.isNull(), c.shown);
        if (c.shown) {
            EXPECT_EQ(got.width(), 40);
            EXPECT_NEAR(got.height(), 27, 1);  // 300 x 200 kept in shape
        }
    }
}

}  // namespace
}  // namespace vellumia::test
