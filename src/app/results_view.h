#pragma once

#include "app/results_model.h"

#include <QList>
#include <QWidget>

class QAction;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableView;

namespace vellumia {

class ThumbnailCache;

// The tab "结果": the images of the shown batch as a table, filtered by status and text and
// ordered by position or status, with the buttons to retry its failures and to open a manifest.
// What it cannot do itself (open files, show a result in the preview) it asks for by signals.
class ResultsView : public QWidget {
    Q_OBJECT

public:
    // Thumbnails are this size; the cache holds at most THUMBNAIL_BYTES of them.
    static constexpr QSize THUMBNAIL_BOX{40, 40};
    static constexpr std::int64_t THUMBNAIL_BYTES = 24 * 1024 * 1024;

    explicit ResultsView(QWidget* parent);

    ResultsModel* model() const { return model_; }
    ResultsFilter* filter() const { return filter_; }
    ThumbnailCache* thumbnails() const { return thumbnails_; }
    QTableView* table() const { return table_; }
    void set_retry_enabled(bool enabled);
    void set_open_enabled(bool enabled);  // 打开清单…

    // The context menu's actions for the row at `proxy_row` of the table, parented to `owner`.
    QList<QAction*> row_actions(int proxy_row, QObject* owner);

signals:
    void retry_pressed();
    void open_manifest_pressed();
    void open_result(const QString& path);             // with the system's viewer
    void open_folder();                                // the shown batch's output folder
    void show_in_preview(const QString& path, int row);  // `row` of the model

protected:
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    void update_count();

    ThumbnailCache* thumbnails_ = nullptr;
    ResultsModel* model_ = nullptr;
    ResultsFilter* filter_ = nullptr;
    QComboBox* show_ = nullptr;
    QLineEdit* text_ = nullptr;
    QComboBox* order_ = nullptr;
    QLabel* count_ = nullptr;
    QPushButton* retry_ = nullptr;
    QPushButton* open_manifest_ = nullptr;
    QTableView* table_ = nullptr;
};

}  // namespace vellumia
