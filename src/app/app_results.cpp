// The main window's side of the tab "结果": the rows follow the batch's events, and its buttons and
// menu reach the desktop, the preview and Start.
#include "app/app.h"

#include "app/dialogs.h"
#include "app/input_form.h"
#include "core/manifest.h"
#include "core/manifest_rows.h"
#include "core/text_util.h"
#include "app/log_view.h"
#include "app/results_view.h"
#include "batch/batch_runner.h"
#include "preview/floating_preview.h"

#include <QDir>
#include <QFileInfo>
#include <QUrl>
#include <QVBoxLayout>

namespace vellumia {

void App::_build_results()
{
    // The tab's page stays empty until the first paint has been flushed, or until something needs
    // it sooner (a Start, a manifest to open): building the table and its bar costs the first paint
    // several milliseconds, and the page is not in view then.
    results_page_ = new QWidget(grp_log);
    auto* layout = new QVBoxLayout(results_page_);
    layout->setContentsMargins(0, 0, 0, 0);
    grp_log->add_tab(results_page_, QStringLiteral("结果"));
}

ResultsView* App::_results()
{
    if (results_)
        return results_;
    results_ = new ResultsView(results_page_);
    results_page_->layout()->addWidget(results_);
    ResultsModel* model = results_->model();
    connect(runner_.get(), &BatchRunner::batch_started, model, &ResultsModel::batch_started);
    connect(runner_.get(), &BatchRunner::image_finished, model, &ResultsModel::image_finished);
    connect(runner_.get(), &BatchRunner::batch_started, this, &App::_update_retry_button);
    connect(runner_.get(), &BatchRunner::batch_ended, this, &App::_update_retry_button);
    connect(results_, &ResultsView::retry_pressed, this, &App::_on_retry_failed);
    connect(results_, &ResultsView::open_manifest_pressed, this, &App::_open_manifest);
    connect(results_, &ResultsView::show_in_preview, this,
            [this](const QString& path, int) { _show_result_in_preview(path); });
    connect(results_, &ResultsView::open_result, this, [this](const QString& path) {
        QString error;
        if (!deps_.dialogs->open_with_viewer(path, &error))
            deps_.dialogs->error(this, QStringLiteral("错误"), QStringLiteral("打开文件失败：") + error);
    });
    connect(results_, &ResultsView::open_folder, this, [this] {
        const QString folder = QFileInfo(results_->model()->shown().outdir).absoluteFilePath();
        QString error;
        if (!QFileInfo(folder).isDir()) {
            deps_.dialogs->error(this, QStringLiteral("错误"), QStringLiteral("输出目录不存在：") + folder);
            return;
        }
        if (!deps_.dialogs->open_folder(folder, &error))
            deps_.dialogs->error(this, QStringLiteral("错误"), QStringLiteral("打开输出目录失败：") + error);
    });
    _update_retry_button();
    return results_;
}

void App::_update_retry_button()
{
    const bool idle = !worker_running();
    if (!results_)
        return;  // nothing shown, nothing to retry
    results_->set_retry_enabled(idle && results_->model()->retry_pick().images > 0);
    // A manifest shown during a batch would take that batch's rows.
    results_->set_open_enabled(idle);
}

void App::_open_manifest()
{
    if (worker_running())
        return;
    const QString outdir = QFileInfo(form_->request(SettingsValues{}).values.outdir).absoluteFilePath();
    const QString beside = QDir(outdir).filePath(QString::fromLatin1(MANIFEST_FILE_NAME));
    const std::optional<QString> path = deps_.dialogs->open_file_at(
        this, QStringLiteral("结果清单 (*.csv);;所有文件 (*.*)"), QFileInfo(beside).isFile() ? beside : outdir);
    if (!path)
        return;
    const ManifestRows read = read_manifest_rows(us(*path));
    if (read.error) {
        deps_.dialogs->error(this, QStringLiteral("错误"), QStringLiteral("读取清单失败：") + qs(*read.error));
        return;
    }
    _results()->model()->show(ResultsModel::shown_of(read, QFileInfo(*path).absolutePath()));
    const std::string left_out = left_out_line(read, us(QDir::toNativeSeparators(*path)));
    if (!left_out.empty())
        _append(qs(left_out));
    grp_log->show_tab(results_page_);
    _update_retry_button();
}

void App::_on_retry_failed()
{
    if (worker_running())
        return;
    ResultsModel::RetryPick pick = _results()->model()->retry_pick();
    if (pick.images == 0)
        return;
    pending_retry_ = std::move(pick);
    _on_start();
    // A Start that refused keeps nothing for the next one.
    pending_retry_.reset();
    _update_retry_button();
}

QString App::_preview_caption(const QString& path) const
{
    if (!results_)
        return {};  // no batch has been shown
    const ResultsModel* model = results_->model();
    const std::optional<int> row = model->row_of_file(path);
    if (!row)
        return {};
    const ResultsModel::Row& found = model->shown().rows[static_cast<std::size_t>(*row)];
    // The input by its file name, so that the preview's narrow bar still shows it; a URL without
    // one is named whole.
    const QString& listed = model->shown().inputs[found.input].listed;
    const QString name = listed.contains(QStringLiteral("://")) ? QUrl(listed).fileName() : QFileInfo(listed).fileName();
    return model->position_text(*row) + QStringLiteral("  ") + (name.isEmpty() ? listed : name);
}

void App::_show_result_in_preview(const QString& path)
{
    _preview_last_path = path;
    if (!preview_win)
        _open_preview();
    else
        preview_win->show_image(path, false, _preview_caption(path));
    if (preview_win)
        preview_win->raise();
}

}  // namespace vellumia
