/*
 * Decodes pictures to thumbnails on a small thread pool and keeps them within a byte limit. get()
 * answers at once or queues the path, pump() hands queued paths to workers, and each result is
 * posted back to arrived(), which stores it and emits ready(). The queue and the running count are
 * shared with the workers under a mutex; the lookup tables are not locked, so get() and forget()
 * belong on the cache's own thread.
 */
#include "app/thumbnail_cache.h"

#include "preview/picture_decode.h"

#include <QMetaObject>
#include <QRunnable>
#include <algorithm>
#include <limits>

namespace vellumia {

namespace {

constexpr int DECODE_THREADS = 2;

// A 40 x 40 pixmap of depth 32 costs 40 * 40 * 4 = 6400.
qint64 bytes_of(const QPixmap& pixmap)
{
    return std::max<qint64>(1, static_cast<qint64>(pixmap.width()) * pixmap.height() * std::max(1, pixmap.depth() / 8));
}

}  // namespace

ThumbnailCache::ThumbnailCache(QSize box, std::int64_t byte_limit, QObject* parent)
    : QObject(parent), box_(box), byte_limit_(byte_limit)
{
    cache_.setMaxCost(static_cast<qsizetype>(std::min<std::int64_t>(byte_limit, std::numeric_limits<qsizetype>::max())));
    pool_.setMaxThreadCount(DECODE_THREADS);
}

ThumbnailCache::~ThumbnailCache()
{
    {
        // The lock must be released before the wait, as workers need it to finish.
        std::lock_guard lock(shared_->mutex);
        shared_->closed = true;
        shared_->waiting.clear();
    }
    pool_.waitForDone();
}

std::optional<QPixmap> ThumbnailCache::get(const QString& path)
{
    if (path.isEmpty() || failed_.contains(path))
        return std::nullopt;
    if (const QPixmap* found = cache_.object(path))
        return *found;
    if (!asked_.contains(path)) {
        asked_.insert(path, true);
        std::lock_guard lock(shared_->mutex);
        shared_->waiting.push_back(path);
        while (shared_->waiting.size() > MAX_WAITING) {
            // Forgotten here too, so that a later get() can queue the dropped path again.
            asked_.remove(shared_->waiting.front());
            shared_->waiting.pop_front();
        }
    }
    pump();
    return std::nullopt;
}

void ThumbnailCache::forget()
{
    cache_.clear();
    failed_.clear();
}

bool ThumbnailCache::decoding() const
{
    std::lock_guard lock(shared_->mutex);
    return !shared_->waiting.empty() || outstanding_ > 0;
}

void ThumbnailCache::pump()
{
    std::lock_guard lock(shared_->mutex);
    while (shared_->running < DECODE_THREADS && !shared_->waiting.empty()) {
        // Newest first: what was asked for last is likeliest still in view.
        QString path = shared_->waiting.back();
        shared_->waiting.pop_back();
        ++shared_->running;
        // Unlike `running`, this falls only in arrived(), so decoding() stays true while a result
        // is on its way.
        ++outstanding_;
        const QSize box = box_;
        ThumbnailCache* self = this;
        std::shared_ptr<Shared> shared = shared_;
        pool_.start([path, box, self, shared] {
            QImage image = decode_scaled(path, [box](QSize stored) { return fit_within(stored, box); }, nullptr);
            std::lock_guard done(shared->mutex);
            --shared->running;
            // The destructor closes under this lock before it waits for the pool, so an open cache
            // is alive here; Qt drops the queued call if it goes before the call runs.
            if (shared->closed)
                return;
            QMetaObject::invokeMethod(
                self, [self, path, image = std::move(image)] { self->arrived(path, image); }, Qt::QueuedConnection);
        });
    }
}

void ThumbnailCache::arrived(const QString& path, const QImage& image)
{
    --outstanding_;
    asked_.remove(path);
    if (image.isNull()) {
        // Remembered until forget(), or each repaint would decode the file again.
        failed_.insert(path, true);
    } else {
        // Made here because pixmaps belong to the GUI thread; cache_ takes ownership.
        auto* pixmap = new QPixmap(QPixmap::fromImage(image));
        cache_.insert(path, pixmap, static_cast<qsizetype>(bytes_of(*pixmap)));
    }
    pump();
    emit ready(path);
}

}  // namespace vellumia
