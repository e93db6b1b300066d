/*
 * Keeps the table of a batch's images, one row per image or try, and the proxy that filters and
 * orders it. For a run, expect() stores the job and batch_started() lists its images; for a saved
 * manifest, shown_of() builds the same Shown structure. show() swaps such a structure in under a
 * model reset. Each image_finished() then finds its row by index and variant and updates it in
 * place. The two lookups hold row numbers, are built on first use and are dropped at every reset.
 * ResultsFilter reads rows through the roles of data(), and retry_pick() gathers what failed or
 * has not run.
 */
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
#include <unordered_map>
#include <unordered_set>

namespace vellumia {

namespace {

// A failure's text in its column: its first line, cut where the column would only clip it.
constexpr int SHORT_FAILURE = 60;

// The limit counts UTF-16 units after trimming: 60 stay whole, 61 become the first 60 and an
// ellipsis. When unit 60 is the first half of a surrogate pair, 59 are kept, so no character is
// split.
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

// The state is checked as well as the path, because image_finished() copies the report's path
// whatever the outcome was. Display, tooltip, thumbnail and ResultPathRole all rely on this test.
bool has_result(const ResultsModel::Row& row)
{
    return (row.state == ResultsModel::State::Success || row.state == ResultsModel::State::Skipped) &&
           !row.file.isEmpty();
}

}  // namespace

// The cache may be null; data() then gives no pictures.
ResultsModel::ResultsModel(ThumbnailCache* thumbnails, QObject* parent)
    : QAbstractTableModel(parent), thumbnails_(thumbnails)
{
}

// The switch has no default label, so a compiler can warn when a new state is left out; NotStarted
// shares the final return.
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

// Held until the next batch_started(), which uses it up; a second call before that replaces the
// first job.
void ResultsModel::expect(const BatchJob& job) { expected_ = job; }

void ResultsModel::batch_started(const BatchStart& start)
{
    if (!expected_)
        return;  // a batch the window did not announce has nothing to list
    const BatchJob job = std::move(*expected_);
    // Moving the job out leaves the optional engaged, so it is emptied here; otherwise a later
    // unannounced start would pass the check above with a moved-from job.
    expected_.reset();
    Shown shown;
    shown.outdir = qs(job.outdir);
    shown.count = std::max<std::int64_t>(1, start.count);
    shown.total = static_cast<std::int64_t>(job.urls.size());
    shown.inputs.reserve(job.urls.size());
    for (std::size_t i = 0; i < job.urls.size(); ++i) {
        InputEntry input;
        // Counted from 1, because image_finished() looks rows up by this index. choose_prompt()
        // below gets the same 1-based number, while local_path() and local_refusal() take the
        // 0-based one.
        input.index = static_cast<std::int64_t>(i) + 1;
        input.listed = qs(job.urls[i]);
        input.path = qs(job.local_path(i));
        input.unreadable = qs(job.local_refusal(i));
        input.prompt = qs(choose_prompt(job, i + 1));
        shown.inputs.push_back(std::move(input));
    }
    for (std::size_t i = 0; i < job.urls.size() && static_cast<std::int64_t>(shown.rows.size()) < MAX_ROWS; ++i) {
        // Adds one variant of input i and returns false once MAX_ROWS is reached, which ends the
        // loops that call it. The inputs themselves are not capped, since they were all listed
        // above.
        const auto add = [&](std::int64_t n) {
            Row row;
            row.input = i;
            row.n = n;
            shown.rows.push_back(row);
            return static_cast<std::int64_t>(shown.rows.size()) < MAX_ROWS;
        };
        // An input with chosen variants lists just those: {2, 4} gives two rows with n 2 and 4.
        // Without a choice, a count of 3 gives n 1, 2 and 3.
        if (const auto chosen = job.chosen_variants(i)) {
            for (const std::int64_t n : *chosen) {
                if (!add(n))
                    break;
            }
        } else {
            // The body is empty because add() does its work in the condition; the bound is tested
            // first, so no row beyond the count is added.
            for (std::int64_t n = 1; n <= shown.count && add(n); ++n) {
            }
        }
    }
    show(std::move(shown));
}

// The lookups store row numbers, so they must go together with the rows they point into, and
// inside the reset, before views read the new content.
void ResultsModel::show(Shown shown)
{
    beginResetModel();
    shown_ = std::move(shown);
    reset_lookup();
    endResetModel();
}

void ResultsModel::clear() { show({}); }

// The picture lookup needs its own flag, because a table without any paths gives an empty map that
// would look unbuilt. The row lookup has an entry whenever there are rows, so its emptiness is
// enough.
void ResultsModel::reset_lookup()
{
    row_at_.clear();
    rows_of_picture_.clear();
    pictures_listed_ = false;
}

const ResultsModel::RowAt& ResultsModel::row_at() const
{
    // Made when the first report comes: a manifest shown has none, and keeps its opening quick.
    if (row_at_.empty() && !shown_.rows.empty()) {
        row_at_.reserve(shown_.rows.size());
        for (int r = 0; r < static_cast<int>(shown_.rows.size()); ++r) {
            const Row& row = shown_.rows[static_cast<std::size_t>(r)];
            row_at_[place_key(shown_.inputs[row.input].index, row.n)] = r;
        }
    }
    return row_at_;
}

// Maps a path to the rows that use it either as input or as result, so a local input with four
// variants leads to four rows.
const QHash<QString, QVector<int>>& ResultsModel::rows_of_picture() const
{
    // Made when the first thumbnail or preview asks, not when the rows are shown.
    if (!pictures_listed_) {
        pictures_listed_ = true;
        rows_of_picture_.reserve(static_cast<qsizetype>(shown_.rows.size()));
        for (int r = 0; r < static_cast<int>(shown_.rows.size()); ++r) {
            const Row& row = shown_.rows[static_cast<std::size_t>(r)];
            const QString& input_path = shown_.inputs[row.input].path;
            if (!input_path.isEmpty())
                rows_of_picture_[input_path].append(r);
            if (!row.file.isEmpty())
                rows_of_picture_[row.file].append(r);
        }
    }
    return rows_of_picture_;
}

void ResultsModel::image_finished(const ImageReport& image)
{
    const RowAt& rows = row_at();
    const auto found = rows.find(place_key(image.index, image.variant));
    // A report without a row is dropped, for instance one for an image left out by the MAX_ROWS
    // cap.
    if (found == rows.end())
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
    // Only a lookup that is already built needs the new path; one built later reads it from the
    // row.
    if (!row.file.isEmpty() && pictures_listed_)
        rows_of_picture_[row.file].append(r);
    emit dataChanged(index(r, 0), index(r, COLUMN_COUNT - 1));
}

// Works in passes: group the manifest's entries into inputs and make their rows, add rows for
// variants that no batch tried, sort, then take the largest count and total. It changes no model
// state; the result is a Shown that show() can take.
ResultsModel::Shown ResultsModel::shown_of(const ManifestRows& manifest, const QString& folder)
{
    // Never-started variants are listed for counts up to this; a larger count (the spin box stops
    // at 50) would list more rows than the view keeps.
    constexpr std::int64_t MAX_LISTED_COUNT = 1000;
    Shown shown;
    shown.outdir = folder;
    const QString prefix = folder.endsWith(u'/') ? folder : folder + u'/';
    std::vector<bool> last_try(manifest.rows.size(), false);
    for (const std::size_t at : rows_to_retry(manifest.rows))
        last_try[at] = true;

    // One input per batch and place in it; a batch's rows mostly come an input at a time, so the
    // previous row's input is tried first.
    std::unordered_map<std::string, std::size_t> input_of;
    std::unordered_map<std::string, std::int64_t> batch_total;  // batch: its largest index seen
    std::vector<std::vector<std::int64_t>> seen;                  // per input: the variants with a row
    // Grows in step with shown.inputs and seen, so one position serves all three. The pointers
    // refer to the manifest's own strings, which stay unchanged during the call.
    std::vector<const std::string*> batch_of;
    std::optional<std::size_t> previous;
    shown.rows.reserve(std::min<std::size_t>(manifest.rows.size(), static_cast<std::size_t>(MAX_ROWS)));
    for (std::size_t i = 0; i < manifest.rows.size(); ++i) {
        const ManifestEntry& entry = manifest.rows[i];
        const ManifestEntry* before = previous ? &manifest.rows[i - 1] : nullptr;
        std::size_t input = 0;
        if (before && before->index == entry.index && before->batch_text == entry.batch_text && before->url == entry.url) {
            input = *previous;
        } else {
            // The separators keep the parts apart: batch "1" with index 12 and batch "11" with
            // index 2 would otherwise both begin "112".
            std::string key = entry.batch_text;
            key += '\x1f';
            key += std::to_string(entry.index);
            key += '\x1f';
            key += entry.url;
            // The value offered is the position a new input would take; a key already present
            // keeps its old one.
            const auto [found, added] = input_of.try_emplace(std::move(key), shown.inputs.size());
            input = found->second;
            if (added) {
                InputEntry made;
                made.index = entry.index;
                made.count = std::max<std::int64_t>(1, entry.count);
                made.listed = qs(entry.url);
                // A local picture is written by its absolute path; anything else is sent as a URL.
                if (!made.listed.contains(QStringLiteral("://")) && QDir::isAbsolutePath(made.listed))
                    made.path = QDir::fromNativeSeparators(made.listed);
                made.prompt = qs(entry.prompt);
                shown.inputs.push_back(std::move(made));
                seen.emplace_back();
                batch_of.push_back(&entry.batch_text);
            }
        }
        previous = input;
        std::int64_t& total = batch_total[entry.batch_text];
        // The total is taken from the indexes met: entries at 1, 3 and 7 give 7.
        total = std::max(total, entry.index);
        seen[input].push_back(entry.variant);
        // Past the cap just the row is left out; the entry has already counted towards its input,
        // its batch's total and the variants seen.
        if (static_cast<std::int64_t>(shown.rows.size()) >= MAX_ROWS)
            continue;
        Row row;
        row.input = input;
        row.n = entry.variant;
        row.state = entry.success ? State::Success : State::Failure;
        row.seed = entry.seed;
        if (!entry.error.empty())
            row.failure = qs(entry.error);
        // Only a name in the folder: the view opens and decodes what a row names.
        if (entry.success && manifest_detail::saved_result_name(entry.file))
            row.file = prefix + qs(entry.file);
        // A failed entry that rows_to_retry() did not name is marked here, and retry_pick() passes
        // over it.
        row.tried_later = !entry.success && !last_try[i];
        shown.rows.push_back(std::move(row));
    }

    // Images with a row in any batch: one that a later batch ran is no longer never-started.
    // Only built when some input lacks a variant.
    std::optional<std::unordered_set<std::string>> attempted;
    // The batch is left out on purpose: the same URL, variant and prompt count as one image across
    // batches.
    const auto image_key = [](const std::string& url, std::int64_t n, const std::string& prompt) {
        return url + '\x1f' + std::to_string(n) + '\x1f' + prompt;
    };
    for (std::size_t at = 0; at < shown.inputs.size(); ++at) {
        InputEntry& input = shown.inputs[at];
        input.total = batch_total[*batch_of[at]];
        std::vector<std::int64_t>& have = seen[at];
        std::sort(have.begin(), have.end());
        // Repeated tries must count once. With a count of 3 and tries {1, 1, 2}, the size would be
        // 3 and variant 3 would look done; after this it is 2. The sorted order also serves
        // binary_search below.
        have.erase(std::unique(have.begin(), have.end()), have.end());
        if (input.count > MAX_LISTED_COUNT || static_cast<std::int64_t>(have.size()) >= input.count)
            continue;
        if (!attempted) {
            attempted.emplace();
            for (const ManifestEntry& entry : manifest.rows)
                attempted->insert(image_key(entry.url, entry.variant, entry.prompt));
        }
        const std::string url = us(input.listed);
        const std::string prompt = us(input.prompt);
        for (std::int64_t n = 1; n <= input.count && static_cast<std::int64_t>(shown.rows.size()) < MAX_ROWS; ++n) {
            // With a count of 4 and variants {1, 3} present, 2 and 4 are candidates; if another
            // batch tried 4 with the same URL and prompt, just 2 gets a row.
            if (!std::binary_search(have.begin(), have.end(), n) && attempted->count(image_key(url, n, prompt)) == 0) {
                Row row;
                row.input = at;
                row.n = n;
                shown.rows.push_back(row);
            }
        }
    }
    // By input and variant, tries of one image in the order they were written.
    const auto by_place = [](const Row& a, const Row& b) { return std::tie(a.input, a.n) < std::tie(b.input, b.n); };
    // The never-started rows were appended after the manifest's, so they usually have to move up
    // to their inputs. The comparison ignores everything but input and variant, which leaves equal
    // places to the stable sort.
    if (!std::is_sorted(shown.rows.begin(), shown.rows.end(), by_place))
        std::stable_sort(shown.rows.begin(), shown.rows.end(), by_place);
    for (const InputEntry& input : shown.inputs)
        shown.count = std::max(shown.count, input.count);
    for (const auto& [batch, total] : batch_total)
        shown.total = std::max(shown.total, total);
    return shown;
}

// The lookup also lists rows that have the path as their input, so each candidate's own file is
// compared; the first match in the list wins.
std::optional<int> ResultsModel::row_of_file(const QString& path) const
{
    const auto found = rows_of_picture().constFind(path);
    if (found == rows_of_picture().cend())
        return std::nullopt;
    for (const int r : *found) {
        if (shown_.rows[static_cast<std::size_t>(r)].file == path)
            return r;
    }
    return std::nullopt;
}

// Groups the open images by input, with variants[k] belonging to inputs[k]. If input 0 failed at
// variant 2 and input 2 never started variant 1, the pick holds inputs 0 and 2, variants {2} and
// {1}, and images is 2.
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
        // The full count of the input, not the number picked: a lone failure at variant 4 of 4
        // gives 4.
        pick.count = std::max(pick.count, input_count(shown_.inputs[row.input]));
        ++pick.images;
    }
    return pick;
}

// shown_of() gives each input its own count, as batches in a manifest may differ; batch_started()
// sets none, so the shared count applies.
std::int64_t ResultsModel::input_count(const InputEntry& input) const
{
    return input.count > 0 ? input.count : shown_.count;
}

// Input 2 of 5 at variant 3 of 4 reads "[2/5] 第3/4张". The input's own total comes first, then the
// shared one.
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

// A valid parent is a cell, and cells of a table have no children.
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

// The custom roles are answered before the column is looked at, so ResultsFilter can ask column 0
// for them. Display, tooltip and decoration depend on the column.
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
        // Holds the full failure text, so a search also finds words the column cuts off. The line
        // breaks keep a match from running across two neighbouring fields.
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
            // A seed of 0 is shown as an empty cell.
            return row.seed != 0 ? QString::number(row.seed) : QString();
        case Status:
            return state_text(row.state);
        case Failure:
            return short_failure(row.failure);
        case File:
            return has_result(row) ? QFileInfo(row.file).fileName() : QString();
        // The Result column ends here without text; its content is the thumbnail given for
        // DecorationRole.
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

ResultsFilter::ResultsFilter(QObject* parent) : QSortFilterProxyModel(parent)
{
    // In position order the source's own order is kept, so that a batch of thousands is not sorted
    // each time it is shown.
    setDynamicSortFilter(true);
}

// Changing what is shown alters only which rows pass, so the filter alone is run again.
void ResultsFilter::set_show(Show show)
{
    show_ = show;
    invalidateFilter();
}

void ResultsFilter::set_text(const QString& text)
{
    // Text of nothing but spaces becomes empty and filters nothing.
    text_ = text.trimmed();
    invalidateFilter();
}

void ResultsFilter::set_order(Order order)
{
    order_ = order;
    // Column -1 returns the proxy to the source's order without calling lessThan(). Column 0 turns
    // sorting on; the column itself does not matter, because lessThan() reads roles.
    if (order_ == Order::ByPosition)
        sort(-1);
    else
        sort(0);
    invalidate();
}

// State and text must both pass. A row that has not started is hidden under Failed and under
// Succeeded, whatever the text.
bool ResultsFilter::filterAcceptsRow(int source_row, const QModelIndex& source_parent) const
{
    if (show_ == Show::All && text_.isEmpty())
        return true;
    const QModelIndex at = sourceModel()->index(source_row, 0, source_parent);
    const auto state = static_cast<ResultsModel::State>(at.data(ResultsModel::StateRole).toInt());
    if (show_ == Show::Failed && state != ResultsModel::State::Failure)
        return false;
    // A skipped image is a result made before: it is judged with the successes.
    if (show_ == Show::Succeeded && state != ResultsModel::State::Success && state != ResultsModel::State::Skipped)
        return false;
    return text_.isEmpty() || at.data(ResultsModel::SearchRole).toString().contains(text_, Qt::CaseInsensitive);
}

// By status, equal ranks fall back to the source order: a skipped row 0 and failures at rows 5 and
// 2 come out as 2, 5, 0.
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
