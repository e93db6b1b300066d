/*
 * Shows the rows of a batch as a table, with a bar to narrow, order and count them. Data runs from
 * the model through the filter proxy to the table, so row numbers taken from the table are the
 * proxy's and must be mapped before they mean anything to the model. Changes in the bar go to the
 * proxy, and the count label is worked out again from both row counts. Double clicks and menu
 * actions read a row's texts through the proxy, then emit a signal or write to the clipboard.
 */
#include "app/results_view.h"

#include "app/thumbnail_cache.h"

#include <QAction>
#include <QClipboard>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTableView>
#include <QVBoxLayout>
#include <limits>

namespace vellumia {

ResultsView::ResultsView(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("results_view"));
    // It shares the log's place, whose height the window sets from the log's lines alone.
    setMinimumHeight(1);
    // The model takes the cache and the proxy takes the model, hence this order. With this widget
    // as parent, Qt deletes the three along with it.
    thumbnails_ = new ThumbnailCache(THUMBNAIL_BOX, THUMBNAIL_BYTES, this);
    model_ = new ResultsModel(thumbnails_, this);
    filter_ = new ResultsFilter(this);
    filter_->setSourceModel(model_);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 4, 0, 0);
    auto* bar = new QHBoxLayout();
    bar->setContentsMargins(0, 0, 0, 0);
    show_ = new QComboBox(this);
    show_->setObjectName(QStringLiteral("results_show"));
    // The entries must keep the order of ResultsFilter::Show, because the chosen position is cast
    // to that enum: "失败" is entry 1, which is Failed.
    show_->addItems({QStringLiteral("全部"), QStringLiteral("失败"), QStringLiteral("成功")});
    text_ = new QLineEdit(this);
    text_->setObjectName(QStringLiteral("results_filter"));
    text_->setPlaceholderText(QStringLiteral("按文字筛选"));
    text_->setClearButtonEnabled(true);
    text_->setMaxLength(std::numeric_limits<int>::max());  // a pasted URL list is never cut
    order_ = new QComboBox(this);
    order_->setObjectName(QStringLiteral("results_order"));
    // Likewise in the order of ResultsFilter::Order: entry 1, "按状态排序", is cast to ByStatus.
    order_->addItems({QStringLiteral("按位置排序"), QStringLiteral("按状态排序")});
    count_ = new QLabel(this);
    count_->setObjectName(QStringLiteral("results_count"));
    retry_ = new QPushButton(QStringLiteral("重试失败"), this);
    retry_->setObjectName(QStringLiteral("retry_failed_button"));
    // Off until set_retry_enabled(true) is called; the manifest button starts enabled.
    retry_->setEnabled(false);
    open_manifest_ = new QPushButton(QStringLiteral("打开清单…"), this);
    open_manifest_->setObjectName(QStringLiteral("open_manifest_button"));
    bar->addWidget(show_);
    bar->addWidget(text_, 1);
    bar->addWidget(order_);
    bar->addWidget(count_);
    bar->addSpacing(8);
    bar->addWidget(retry_);
    bar->addWidget(open_manifest_);
    layout->addLayout(bar);

    table_ = new QTableView(this);
    table_->setObjectName(QStringLiteral("results_table"));
    table_->setModel(filter_);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setSelectionMode(QAbstractItemView::SingleSelection);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->setIconSize(THUMBNAIL_BOX);
    table_->setWordWrap(false);
    table_->setTextElideMode(Qt::ElideMiddle);
    table_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    // Under this policy the table ignores the event itself, and Qt passes it up to
    // contextMenuEvent() of this widget.
    table_->setContextMenuPolicy(Qt::DefaultContextMenu);
    // Fixed row heights: the view never measures rows it does not show.
    QHeaderView* rows = table_->verticalHeader();
    rows->setSectionResizeMode(QHeaderView::Fixed);
    // The thumbnail's height and 4 pixels to spare: 40 + 4 = 44 per row.
    rows->setDefaultSectionSize(THUMBNAIL_BOX.height() + 4);
    rows->hide();
    QHeaderView* columns = table_->horizontalHeader();
    columns->setSectionResizeMode(QHeaderView::Interactive);
    columns->setStretchLastSection(true);
    // Widths of the columns Position to Failure, in the order of ResultsModel::Column; the Result
    // column gets 40 + 16 = 56. File comes last and has no width here, since the last section
    // stretches.
    const int widths[] = {130, 260, THUMBNAIL_BOX.width() + 16, 90, 56, 200};
    for (int c = 0; c < static_cast<int>(std::size(widths)); ++c)
        table_->setColumnWidth(c, widths[c]);
    layout->addWidget(table_, 1);

    // Connected after the entries were added, so filling the box does not call this. The filter's
    // own defaults, All and ByPosition, already match entry 0 of the boxes.
    connect(show_, &QComboBox::currentIndexChanged, this, [this](int at) {
        filter_->set_show(static_cast<ResultsFilter::Show>(at));
        update_count();
    });
    connect(text_, &QLineEdit::textChanged, this, [this](const QString& text) {
        filter_->set_text(text);
        update_count();
    });
    // Sorting leaves the number of rows as it was, so the count needs no update.
    connect(order_, &QComboBox::currentIndexChanged, this,
            [this](int at) { filter_->set_order(static_cast<ResultsFilter::Order>(at)); });
    // A thumbnail that came in belongs to a row in view, as only those ask: repainting the view
    // is cheaper than finding its rows among thousands, and Qt folds the repaints together.
    connect(thumbnails_, &ThumbnailCache::ready, table_->viewport(), qOverload<>(&QWidget::update));
    connect(retry_, &QPushButton::clicked, this, &ResultsView::retry_pressed);
    connect(open_manifest_, &QPushButton::clicked, this, &ResultsView::open_manifest_pressed);
    // The proxy hands the role on to the model, so its index serves without mapping. A row with no
    // result has an empty path, and the double click does nothing.
    connect(table_, &QTableView::doubleClicked, this, [this](const QModelIndex& at) {
        const QString path = at.data(ResultsModel::ResultPathRole).toString();
        if (!path.isEmpty())
            emit open_result(path);
    });
    connect(filter_, &QAbstractItemModel::modelReset, this, &ResultsView::update_count);
    connect(filter_, &QAbstractItemModel::layoutChanged, this, &ResultsView::update_count);
    connect(filter_, &QAbstractItemModel::rowsInserted, this, &ResultsView::update_count);
    connect(filter_, &QAbstractItemModel::rowsRemoved, this, &ResultsView::update_count);
    update_count();
}

void ResultsView::set_retry_enabled(bool enabled) { retry_->setEnabled(enabled); }

void ResultsView::set_open_enabled(bool enabled) { open_manifest_->setEnabled(enabled); }

// With 300 rows of which the filter lets 12 through, the label reads "12 / 300 张"; when both
// counts are equal it reads "共 300 张".
void ResultsView::update_count()
{
    const int all = model_->rowCount();
    const int shown = filter_->rowCount();
    count_->setText(shown == all ? QStringLiteral("共 %1 张").arg(all) : QStringLiteral("%1 / %2 张").arg(shown).arg(all));
}

// The texts and the row number are read now and captured by value, so a later re-sort or filter
// change does not alter what an action does. A proxy row out of range gives an empty list.
QList<QAction*> ResultsView::row_actions(int proxy_row, QObject* owner)
{
    QList<QAction*> actions;
    const QModelIndex at = filter_->index(proxy_row, 0);
    if (!at.isValid())
        return actions;
    // show_in_preview() promises a row of the model: with a filter on, row 0 of the table may be
    // row 17 there.
    const int row = filter_->mapToSource(at).row();
    const QString result = at.data(ResultsModel::ResultPathRole).toString();
    const QString input = at.data(ResultsModel::InputTextRole).toString();
    const QString failure = at.data(ResultsModel::FailureTextRole).toString();
    // An action that lacks its text stays in the list but disabled, so the menu keeps the same
    // entries for each row. The view is the connection's context, while `owner` decides how long
    // the action lives.
    const auto add = [&](const QString& text, const char* name, bool enabled, auto then) {
        auto* action = new QAction(text, owner);
        action->setObjectName(QString::fromLatin1(name));
        action->setEnabled(enabled);
        connect(action, &QAction::triggered, this, then);
        actions.append(action);
    };
    add(QStringLiteral("打开输出目录"), "results_open_folder", !model_->shown().outdir.isEmpty(),
        [this] { emit open_folder(); });
    add(QStringLiteral("复制 URL/路径"), "results_copy_input", !input.isEmpty(),
        [input] { QGuiApplication::clipboard()->setText(input); });
    add(QStringLiteral("在预览窗口中显示"), "results_show_preview", !result.isEmpty(),
        [this, result, row] { emit show_in_preview(result, row); });
    add(QStringLiteral("复制失败信息"), "results_copy_failure", !failure.isEmpty(),
        [failure] { QGuiApplication::clipboard()->setText(failure); });
    return actions;
}

void ResultsView::contextMenuEvent(QContextMenuEvent* event)
{
    // The event's position is relative to this widget, but indexAt() expects viewport coordinates,
    // which start below the bar and the column header.
    const QModelIndex at = table_->indexAt(table_->viewport()->mapFrom(this, event->pos()));
    if (!at.isValid())
        return;
    // The menu owns the actions, and exec() returns once it has closed, so they are gone when this
    // function ends.
    QMenu menu(this);
    menu.addActions(row_actions(at.row(), &menu));
    menu.exec(event->globalPos());
}

}  // namespace vellumia
