#include "app/results_model.h"

#include "app/thumbnail_cache.h"
#include "batch/worker.h"
#include "core/text_util.h"

#include <QFileInfo>
#include <QPixmap>
#include <algorithm>

namespace vellumia {

namespace {

// A failure's text in its column: its first line, cut where the column would only clip it.
constexpr int SHORT_FAILURE = 60;

QString short_failure(const QString& text)
{
    QString first = text.section(u'\n', 0, 0).trimmed();
    if (first.size() > SHORT_FAILURE) {
        qsizetype keep = SHORT_FAILURE;
        if (first.at(keep - 1).isHighSurrogate())
            --keep;
        first = first.left(keep) + QStringLiteral("…");
    }
    return first;
}

bool has_result(const ResultsModel::Row& row)
{
    return (row.state == ResultsModel::State::Success || row.state == ResultsModel::State::Skipped) &&
           !row.file.isEmpty();
}

}  // namespace

ResultsModel::ResultsModel(ThumbnailCache* thumbnails, QObject* parent)
    : QAbstractTableModel(parent), thumbnails_(thumbnails)
{
    if (thumbnails_)
        connect(thumbnails_, &ThumbnailCache::ready, this, &ResultsModel::thumbnail_ready);
}

QString ResultsModel::state_text(State state)
{
    switch (state) {
    case State::Success:
        return QStringLiteral("成功");
    case State::Failure:
        return QStringLiteral("失败");
    case State::Skipped:
        return QStringLiteral("跳过");
    case State::NotStarted:
        break;
    }
    return QStringLiteral("未开始");
}

void ResultsModel::expect(const BatchJob& job) { expected_ = job; }

void ResultsModel::batch_started(const BatchStart& start)
{
    if (!expected_)
        return;  // a batch the window did not announce has nothing to list
    const BatchJob job = std::move(*expected_);
    expected_.reset();
    Shown shown;
    shown.outdir = qs(job.outdir);
    shown.count = std::max<std::int64_t>(1, start.count);
    shown.total = static_cast<std::int64_t>(job.urls.size());
    shown.inputs.reserve(job.urls.size());
    for (std::size_t i = 0; i < job.urls.size(); ++i) {
        InputEntry input;
        input.index = static_cast<std::int64_t>(i) + 1;
        input.listed = qs(job.urls[i]);
        input.path = qs(job.local_path(i));
        input.unreadable = qs(job.local_refusal(i));
        input.prompt = qs(choose_prompt(job, i + 1));
        shown.inputs.push_back(std::move(input));
    }
    for (std::size_t i = 0; i < job.urls.size() && static_cast<std::int64_t>(shown.rows.size()) < MAX_ROWS; ++i) {
        const auto add = [&](std::int64_t n) {
            Row row;
            row.input = i;
            row.n = n;
            shown.rows.push_back(row);
            return static_cast<std::int64_t>(shown.rows.size()) < MAX_ROWS;
        };
        if (const auto chosen = job.chosen_variants(i)) {
            for (const std::int64_t n : *chosen) {
                if (!add(n))
                    break;
            }
        } else {
            for (std::int64_t n = 1; n <= shown.count && add(n); ++n) {
            }
        }
    }
    show(std::move(shown));
}

void ResultsModel::show(Shown shown)
{
    beginResetModel();
    shown_ = std::move(shown);
    reset_lookup();
    endResetModel();
}

void ResultsModel::clear() { show({}); }

void ResultsModel::reset_lookup()
{
    row_at_.clear();
    rows_of_picture_.clear();
    for (int r = 0; r < static_cast<int>(shown_.rows.size()); ++r) {
        const Row& row = shown_.rows[static_cast<std::size_t>(r)];
        row_at_[{shown_.inputs[row.input].index, row.n}] = r;
        const QString& input_path = shown_.inputs[row.input].path;
        if (!input_path.isEmpty())
            rows_of_picture_[input_path].append(r);
        if (!row.file.isEmpty())
            rows_of_picture_[row.file].append(r);
    }
}

void ResultsModel::image_finished(const ImageReport& image)
{
    const auto found = row_at_.find({image.index, image.variant});
    if (found == row_at_.end())
        return;
    const int r = found->second;
    Row& row = shown_.rows[static_cast<std::size_t>(r)];
    switch (image.outcome) {
    case ImageReport::Outcome::Success:
        row.state = State::Success;
        break;
    case ImageReport::Outcome::Failure:
        row.state = State::Failure;
        break;
    case ImageReport::Outcome::Skipped:
        row.state = State::Skipped;
        break;
    }
    row.seed = image.seed;
    row.failure = qs(image.error);
    row.file = qs(image.path);
    if (!row.file.isEmpty())
        rows_of_picture_[row.file].append(r);
    emit dataChanged(index(r, 0), index(r, COLUMN_COUNT - 1));
}

std::optional<int> ResultsModel::row_of_file(const QString& path) const
{
    const auto found = rows_of_picture_.constFind(path);
    if (found == rows_of_picture_.cend())
        return std::nullopt;
    for (const int r : *found) {
        if (shown_.rows[static_cast<std::size_t>(r)].file == path)
            return r;
    }
    return std::nullopt;
}

ResultsModel::RetryPick ResultsModel::retry_pick() const
{
    RetryPick pick;
    pick.outdir = shown_.outdir;
    pick.count = shown_.count;
    std::optional<std::size_t> last_input;
    for (const Row& row : shown_.rows) {
        if (row.state != State::Failure && row.state != State::NotStarted)
            continue;
        if (last_input != row.input) {
            pick.inputs.push_back(shown_.inputs[row.input]);
            pick.variants.emplace_back();
            last_input = row.input;
        }
        pick.variants.back().push_back(row.n);
        ++pick.images;
    }
    return pick;
}

QString ResultsModel::position_text(int r) const
{
    const Row& row = shown_.rows[static_cast<std::size_t>(r)];
    return QStringLiteral("[%1/%2] 第%3/%4张")
        .arg(shown_.inputs[row.input].index)
        .arg(shown_.total)
        .arg(row.n)
        .arg(shown_.count);
}

int ResultsModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(shown_.rows.size());
}

int ResultsModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : COLUMN_COUNT; }

QVariant ResultsModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    switch (section) {
    case Position:
        return QStringLiteral("位置");
    case Input:
        return QStringLiteral("输入");
    case Result:
        return QStringLiteral("结果");
    case Seed:
        return QStringLiteral("种子");
    case Status:
        return QStringLiteral("状态");
    case Failure:
        return QStringLiteral("失败原因");
    case File:
        return QStringLiteral("文件名");
    default:
        return {};
    }
}

QVariant ResultsModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    const Row& row = shown_.rows[static_cast<std::size_t>(index.row())];
    const InputEntry& input = shown_.inputs[row.input];
    switch (role) {
    case StateRole:
        return static_cast<int>(row.state);
    case OrderRole:
        return index.row();
    case SearchRole:
        return QStringList{position_text(index.row()), input.listed, QFileInfo(row.file).fileName(), row.failure,
                           state_text(row.state)}
            .join(u'\n');
    case ResultPathRole:
        return has_result(row) ? row.file : QString();
    case InputTextRole:
        return input.listed;
    case FailureTextRole:
        return row.failure;
    default:
        break;
    }
    const int column = index.column();
    if (role == Qt::DisplayRole) {
        switch (column) {
        case Position:
            return position_text(index.row());
        case Input:
            return input.listed;
        case Seed:
            return row.seed != 0 ? QString::number(row.seed) : QString();
        case Status:
            return state_text(row.state);
        case Failure:
            return short_failure(row.failure);
        case File:
            return has_result(row) ? QFileInfo(row.file).fileName() : QString();
        default:
            return {};
        }
    }
    if (role == Qt::ToolTipRole) {
        if (column == Input)
            return input.listed;
        if (column == Failure && !row.failure.isEmpty())
            return row.failure;
        if (column == File && has_result(row))
            return row.file;
        return {};
    }
    if (role == Qt::DecorationRole && thumbnails_) {
        // Asked only for painted cells, so only the rows in view are decoded.
        const QString path = column == Input ? input.path : column == Result && has_result(row) ? row.file : QString();
        if (path.isEmpty())
            return {};
        if (const std::optional<QPixmap> thumbnail = thumbnails_->get(path))
            return *thumbnail;
        return {};
    }
    return {};
}

void ResultsModel::thumbnail_ready(const QString& path)
{
    const auto found = rows_of_picture_.constFind(path);
    if (found == rows_of_picture_.cend())
        return;
    for (const int r : *found)
        emit dataChanged(index(r, Input), index(r, Result), {Qt::DecorationRole});
}

ResultsFilter::ResultsFilter(QObject* parent) : QSortFilterProxyModel(parent)
{
    setDynamicSortFilter(true);
    sort(0);
}

void ResultsFilter::set_show(Show show)
{
    show_ = show;
    invalidateFilter();
}

void ResultsFilter::set_text(const QString& text)
{
    text_ = text.trimmed();
    invalidateFilter();
}

void ResultsFilter::set_order(Order order)
{
    order_ = order;
    invalidate();
}

bool ResultsFilter::filterAcceptsRow(int source_row, const QModelIndex& source_parent) const
{
    const QModelIndex at = sourceModel()->index(source_row, 0, source_parent);
    const auto state = static_cast<ResultsModel::State>(at.data(ResultsModel::StateRole).toInt());
    if (show_ == Show::Failed && state != ResultsModel::State::Failure)
        return false;
    // A skipped image is a result made before: it is judged with the successes.
    if (show_ == Show::Succeeded && state != ResultsModel::State::Success && state != ResultsModel::State::Skipped)
        return false;
    return text_.isEmpty() || at.data(ResultsModel::SearchRole).toString().contains(text_, Qt::CaseInsensitive);
}

bool ResultsFilter::lessThan(const QModelIndex& left, const QModelIndex& right) const
{
    const int left_order = left.data(ResultsModel::OrderRole).toInt();
    const int right_order = right.data(ResultsModel::OrderRole).toInt();
    if (order_ == Order::ByStatus) {
        // Failures first, since they are what is looked for; then what has not run, then the rest.
        const auto rank = [](const QModelIndex& at) {
            switch (static_cast<ResultsModel::State>(at.data(ResultsModel::StateRole).toInt())) {
            case ResultsModel::State::Failure:
                return 0;
            case ResultsModel::State::NotStarted:
                return 1;
            case ResultsModel::State::Success:
                return 2;
            case ResultsModel::State::Skipped:
                return 3;
            }
            return 4;
        };
        const int l = rank(left);
        const int r = rank(right);
        if (l != r)
            return l < r;
    }
    return left_order < right_order;
}

}  // namespace vellumia
