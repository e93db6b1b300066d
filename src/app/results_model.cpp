#include "app/results_model.h"

#include "app/thumbnail_cache.h"
#include "batch/worker.h"
#include "core/text_util.h"

#include <QDir>
#include <QFileInfo>
#include <QPixmap>
#include <algorithm>
#include <map>
#include <set>
#include <tuple>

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

ResultsModel::Shown ResultsModel::shown_of(const ManifestRows& manifest, const QString& folder)
{
    // Never-started variants are listed for counts up to this; a larger count (the spin box stops
    // at 50) would list more rows than the view keeps.
    constexpr std::int64_t MAX_LISTED_COUNT = 1000;
    Shown shown;
    shown.outdir = folder;
    const std::vector<std::size_t> retried = rows_to_retry(manifest.rows);
    std::vector<bool> last_try(manifest.rows.size(), false);
    for (const std::size_t at : retried)
        last_try[at] = true;

    // One input per batch and place in it.
    std::map<std::tuple<std::string, std::int64_t, std::string>, std::size_t> input_of;
    std::map<std::string, std::int64_t> batch_total;  // batch: its largest index seen
    std::vector<std::set<std::int64_t>> seen;          // per input: the variants with a row
    // Images with a row in any batch: one that a later batch ran is no longer never-started.
    std::set<std::tuple<std::string, std::int64_t, std::string>> attempted;
    const QDir dir(folder);
    for (std::size_t i = 0; i < manifest.rows.size(); ++i) {
        const ManifestEntry& entry = manifest.rows[i];
        const auto key = std::make_tuple(entry.batch_text, entry.index, entry.url);
        auto found = input_of.find(key);
        if (found == input_of.end()) {
            InputEntry input;
            input.index = entry.index;
            input.count = std::max<std::int64_t>(1, entry.count);
            input.listed = qs(entry.url);
            // A local picture is written by its absolute path; anything else is sent as a URL.
            const QString url = input.listed;
            if (!url.contains(QStringLiteral("://")) && QFileInfo(url).isAbsolute())
                input.path = QDir::fromNativeSeparators(url);
            input.prompt = qs(entry.prompt);
            found = input_of.emplace(key, shown.inputs.size()).first;
            shown.inputs.push_back(std::move(input));
            seen.emplace_back();
        }
        std::int64_t& total = batch_total[entry.batch_text];
        total = std::max(total, entry.index);
        Row row;
        row.input = found->second;
        row.n = entry.variant;
        row.state = entry.success ? State::Success : State::Failure;
        row.seed = entry.seed;
        row.failure = qs(entry.error);
        if (entry.success && !entry.file.empty())
            row.file = dir.filePath(qs(entry.file));
        row.tried_later = !entry.success && !last_try[i];
        seen[row.input].insert(row.n);
        attempted.emplace(entry.url, entry.variant, entry.prompt);
        if (static_cast<std::int64_t>(shown.rows.size()) < MAX_ROWS)
            shown.rows.push_back(std::move(row));
    }
    std::vector<std::string> batch_of(shown.inputs.size());
    for (const auto& [key, at] : input_of)
        batch_of[at] = std::get<0>(key);
    for (std::size_t at = 0; at < shown.inputs.size(); ++at) {
        InputEntry& input = shown.inputs[at];
        input.total = batch_total[batch_of[at]];
        if (input.count > MAX_LISTED_COUNT)
            continue;
        for (std::int64_t n = 1; n <= input.count && static_cast<std::int64_t>(shown.rows.size()) < MAX_ROWS; ++n) {
            if (seen[at].count(n) == 0 && attempted.count({us(input.listed), n, us(input.prompt)}) == 0) {
                Row row;
                row.input = at;
                row.n = n;
                shown.rows.push_back(row);
            }
        }
    }
    // By input and variant, tries of one image in the order they were written.
    std::stable_sort(shown.rows.begin(), shown.rows.end(),
                     [](const Row& a, const Row& b) { return std::tie(a.input, a.n) < std::tie(b.input, b.n); });
    for (const InputEntry& input : shown.inputs)
        shown.count = std::max(shown.count, input.count);
    shown.total = batch_total.empty() ? 0 : std::max_element(batch_total.begin(), batch_total.end(), [](const auto& a, const auto& b) {
                                                 return a.second < b.second;
                                             })->second;
    return shown;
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
    std::map<std::size_t, std::size_t> picked;  // input: its place in the pick
    pick.count = 1;
    for (const Row& row : shown_.rows) {
        if ((row.state != State::Failure && row.state != State::NotStarted) || row.tried_later)
            continue;
        auto [at, added] = picked.emplace(row.input, pick.inputs.size());
        if (added) {
            pick.inputs.push_back(shown_.inputs[row.input]);
            pick.variants.emplace_back();
        }
        pick.variants[at->second].push_back(row.n);
        pick.count = std::max(pick.count, input_count(shown_.inputs[row.input]));
        ++pick.images;
    }
    return pick;
}

std::int64_t ResultsModel::input_count(const InputEntry& input) const
{
    return input.count > 0 ? input.count : shown_.count;
}

QString ResultsModel::position_text(int r) const
{
    const Row& row = shown_.rows[static_cast<std::size_t>(r)];
    const InputEntry& input = shown_.inputs[row.input];
    return QStringLiteral("[%1/%2] 第%3/%4张")
        .arg(input.index)
        .arg(input.total > 0 ? input.total : shown_.total)
        .arg(row.n)
        .arg(input_count(input));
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
