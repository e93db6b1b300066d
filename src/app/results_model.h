#pragma once

#include "batch/batch_events.h"
#include "core/batch_job.h"
#include "core/manifest_rows.h"

#include <QAbstractTableModel>
#include <QHash>
#include <QSortFilterProxyModel>
#include <QString>
#include <QStringList>
#include <QVector>
#include <cstdint>
#include <map>
#include <unordered_map>
#include <optional>
#include <utility>
#include <vector>

namespace vellumia {

class ThumbnailCache;

// The images of one batch, one row each: where it stands, its input, its result and how it ended.
// A batch the window starts is announced with expect() and gets its rows (未开始) when it begins;
// its images' reports change them in place. A batch read back from a manifest is given whole.
class ResultsModel : public QAbstractTableModel {
    Q_OBJECT

public:
    enum Column { Position, Input, Result, Seed, Status, Failure, File, COLUMN_COUNT };
    enum class State { NotStarted, Success, Failure, Skipped };
    enum Role {
        StateRole = Qt::UserRole + 1,  // State as int
        OrderRole,                     // the row's place in the batch
        SearchRole,                    // the texts a filter looks in
        ResultPathRole,                // the result's full path; empty when there is none
        InputTextRole,                 // the input as listed
        FailureTextRole,               // the whole failure text
    };

    // One input of the batch: as listed, a local picture's path, why it cannot be read, its prompt.
    struct InputEntry {
        std::int64_t index = 0;  // 1-based, in its batch
        std::int64_t total = 0;  // inputs of its batch; 0: the shown batch's
        std::int64_t count = 0;  // variants of its batch; 0: the shown batch's
        QString listed;
        QString path;
        QString unreadable;
        QString prompt;
    };
    struct Row {
        std::size_t input = 0;  // into inputs()
        std::int64_t n = 0;
        State state = State::NotStarted;
        std::int64_t seed = 0;  // 0: none drawn
        QString failure;
        QString file;  // the result's full path
        bool tried_later = false;  // a failure that a later row tried again: not retried from here
    };
    // What a batch shows: its folder, inputs, variants per input and rows.
    struct Shown {
        QString outdir;
        std::int64_t total = 0;  // inputs of the batch
        std::int64_t count = 1;
        std::vector<InputEntry> inputs;
        std::vector<Row> rows;  // in batch order
    };
    // The images to send again: the inputs that have any, and per input the variants.
    struct RetryPick {
        QString outdir;
        std::int64_t count = 1;
        std::vector<InputEntry> inputs;
        std::vector<std::vector<std::int64_t>> variants;
        std::int64_t images = 0;
    };

    // More rows than this are not listed (the batch runs them all the same).
    static constexpr std::int64_t MAX_ROWS = 200000;

    explicit ResultsModel(ThumbnailCache* thumbnails, QObject* parent = nullptr);

    // The batch the window is about to start; its rows appear with batch_started.
    void expect(const BatchJob& job);
    void batch_started(const BatchStart& start);
    void image_finished(const ImageReport& image);
    // Rows read back from elsewhere (a manifest) replace the shown batch.
    void show(Shown shown);
    // The rows of a manifest in `folder`, each as written, and for every batch's input the
    // variants it has no row of (never started). An image that failed and was tried again later
    // is retried by its last row only.
    static Shown shown_of(const ManifestRows& manifest, const QString& folder);
    void clear();

    const Shown& shown() const { return shown_; }
    // The failed and never-started images of the shown batch.
    RetryPick retry_pick() const;
    // "[{index}/{total}] 第{n}/{count}张" of a row.
    QString position_text(int row) const;
    // The row whose result is `path`, when one is.
    std::optional<int> row_of_file(const QString& path) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    static QString state_text(State state);

private:
    using RowAt = std::unordered_map<std::uint64_t, int>;
    // Exact: a count is held below 2^31, and no list holds 2^32 inputs.
    static std::uint64_t place_key(std::int64_t index, std::int64_t n)
    {
        return static_cast<std::uint64_t>(index) << 32 | (static_cast<std::uint64_t>(n) & 0xFFFFFFFFull);
    }
    void reset_lookup();
    const RowAt& row_at() const;
    const QHash<QString, QVector<int>>& rows_of_picture() const;
    std::int64_t input_count(const InputEntry& input) const;

    ThumbnailCache* thumbnails_;
    Shown shown_;
    std::optional<BatchJob> expected_;
    mutable RowAt row_at_;                                  // (1-based index, n): row
    mutable QHash<QString, QVector<int>> rows_of_picture_;  // input or result path: rows
    mutable bool pictures_listed_ = false;
};

// The rows a status choice and a text let through, in position or status order.
class ResultsFilter : public QSortFilterProxyModel {
    Q_OBJECT

public:
    enum class Show { All, Failed, Succeeded };
    enum class Order { ByPosition, ByStatus };

    explicit ResultsFilter(QObject* parent = nullptr);

    void set_show(Show show);
    void set_text(const QString& text);
    void set_order(Order order);

protected:
    bool filterAcceptsRow(int source_row, const QModelIndex& source_parent) const override;
    bool lessThan(const QModelIndex& left, const QModelIndex& right) const override;

private:
    Show show_ = Show::All;
    QString text_;
    Order order_ = Order::ByPosition;
};

}  // namespace vellumia
