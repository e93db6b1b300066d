#pragma once

#include <QCache>
#include <QHash>
#include <QImage>
#include <QObject>
#include <QPixmap>
#include <QSize>
#include <QString>
#include <QThreadPool>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace vellumia {

// Small pictures of files for a list of results. Each is decoded off the GUI thread at its small
// size (a JPEG is never decoded whole) and kept while the cache's bytes stay under its bound, the
// least recently asked for going first. Only what is asked for is decoded, newest request first,
// and requests that have waited behind many newer ones are dropped: a view asks for the rows it
// paints, so rows scrolled past never cost a decode.
class ThumbnailCache : public QObject {
    Q_OBJECT

public:
    ThumbnailCache(QSize box, std::int64_t byte_limit, QObject* parent = nullptr);
    ~ThumbnailCache() override;

    // The thumbnail when it is at hand; else nothing, and its decode is queued. A file that could
    // not be read gives nothing until it is asked for again after forget().
    std::optional<QPixmap> get(const QString& path);
    // Drops every thumbnail and failure, so that files are read again.
    void forget();

    QSize box() const { return box_; }
    std::int64_t byte_limit() const { return byte_limit_; }
    std::int64_t cached_bytes() const { return cache_.totalCost(); }
    int cached_count() const { return cache_.count(); }
    bool decoding() const;  // requests waiting or under way

    // Requests kept waiting at most; older ones are dropped.
    static constexpr std::size_t MAX_WAITING = 96;

signals:
    void ready(const QString& path);  // a thumbnail (or a failure) came in; get() answers now

private:
    struct Shared {
        std::mutex mutex;
        std::deque<QString> waiting;  // newest at the back
        int running = 0;
        bool closed = false;
    };
    void arrived(const QString& path, const QImage& image);
    void pump();

    QSize box_;
    std::int64_t byte_limit_;
    QCache<QString, QPixmap> cache_;
    QHash<QString, bool> failed_;
    int outstanding_ = 0;  // decodes started whose answer has not been taken in
    QHash<QString, bool> asked_;  // queued or decoding, so a repaint does not queue it twice
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
    QThreadPool pool_;
};

}  // namespace vellumia
