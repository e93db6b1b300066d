// The thumbnails of the results list: decoded off the GUI thread at their small size, held under
// a byte bound, and only for what was asked for lately.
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
    QStringList asked;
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
