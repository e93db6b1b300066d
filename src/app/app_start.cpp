// Batch start and run control: turning the form into a BatchJob, the worker thread, and the
// Pause / Resume / Stop buttons.
#include "app/app.h"
#include "app/client_lookup.h"
#include "app/key_field.h"
#include "app/dialogs.h"
#include "core/batch_start.h"
#include "core/manifest.h"
#include "app/free_spin_box.h"
#include "core/negative_prompt_templates.h"
#include "core/settings.h"
#include "core/text_lists.h"
#include "core/local_inputs.h"
#include "batch/worker.h"
#include "batch/batch_runner.h"
#include "core/file_access.h"
#include "core/fs_text.h"
#include "core/text_util.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextDocument>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <limits>
#include <system_error>
#include <thread>

namespace vellumia {

namespace {

// The text area's text with its own line breaks as "\n". toPlainText() would also turn no-break
// spaces into plain ones; the raw text keeps every character as typed.
QString typed_text(const QPlainTextEdit& area)
{
    QString text = area.document()->toRawText();
    text.replace(QChar::ParagraphSeparator, u'\n');  // between blocks
    text.replace(QChar::LineSeparator, u'\n');       // Shift+Enter
    return text;
}


// The first piece of the URL field that reads as a path on the disk and names nothing there: a
// file:// URL, an absolute path, one that starts with ./ or ../, holds a backslash or a folder
// whose name is no host name, or a bare file name with a picture or text extension. A URL without
// its scheme ("example.com/a.jpg", "127.0.0.1:8080/a.png") does not. The whole field counts as one
// piece first, since a path with blanks may have been typed without quotes.
std::optional<QString> missing_local_path(const QString& field)
{
    const auto looks_local = [](const QString& piece) {
        if (piece.startsWith(QStringLiteral("file://"), Qt::CaseInsensitive))
            return true;
        static const QRegularExpression drive(QStringLiteral("^[A-Za-z]:[\\\\/]"));
        if (drive.match(piece).hasMatch() || piece.startsWith(u'/') || piece.startsWith(u'\\'))
            return true;
        if (piece.contains(u':'))
            return false;
        if (piece.startsWith(QStringLiteral("./")) || piece.startsWith(QStringLiteral("../")) || piece.contains(u'\\'))
            return true;
        static const QRegularExpression extension(QStringLiteral("\\.(jpe?g|png|txt)$"),
                                                  QRegularExpression::CaseInsensitiveOption);
        const qsizetype slash = piece.indexOf(u'/');
        if (slash < 0)
            return extension.match(piece).hasMatch();
        return !piece.left(slash).contains(u'.');
    };
    const auto exists = [](const QString& piece) {
        const std::optional<QString> from_url = path_from_file_url(piece);
        return QFileInfo::exists(from_url ? *from_url : piece);
    };
    if (exists(field))
        return std::nullopt;  // it names something, only nothing to send
    QStringList pieces{field};
    pieces.append(split_input_field(field));
    for (QString piece : pieces) {
        if (piece.size() >= 2 && piece.startsWith(u'"') && piece.endsWith(u'"'))
            piece = piece.mid(1, piece.size() - 2);
        piece = trim_text(piece);
        if (!piece.isEmpty() && looks_local(piece) && !exists(piece))
            return piece;
    }
    return std::nullopt;
}

}  // namespace

void App::_on_start()
{
    Dialogs& dialogs = *deps_.dialogs;

    // Two workers would share the flags and the progress, and a new Start clears the stop flag,
    // so an old batch that was being stopped would run on.
    if (worker_running()) {
        dialogs.information(this, QStringLiteral("提示"),
                            QStringLiteral("上一个任务仍在进行（或正在停止），请等待其结束后再开始。"));
        return;
    }

    // Waits for the lookup that the first paint started, when it is still loading.
    const ClientLookup* client = deps_.client_available ? &client_lookup() : nullptr;
    if (!client || !client->services) {
        dialogs.error(this, QStringLiteral("错误"),
                      QStringLiteral("未能导入 volc_seededit Provider：") +
                          (client ? client->error : deps_.provider_import_error) +
                          QStringLiteral("\n请确认 providers/volc_seededit 或同目录 volc_seededit 存在。"));
        return;
    }

    // The stored key comes in after the first paint; a Start pressed before it has, with nothing
    // typed, runs again when it does (_on_stored_key_read).
    if (!key_field_->answered() && key_field_->entry_empty()) {
        _start_waits_for_key = true;
        return;
    }

    const QString key = _get_effective_key();
    if (!key_long_enough(key)) {
        dialogs.error(this, QStringLiteral("错误"), QStringLiteral("请先保存或输入 Ark API Key。"));
        return;
    }

    const QString url_field = trim_text(var_url_input->text());
    const QString prompt_field = trim_text(var_prompt_txt->text());
    const QString mask = trim_text(var_mask->text());
    QString prompt_default = trim_text(typed_text(*txt_prompt_def));
    if (prompt_default.isEmpty())
        prompt_default = var_prompt_default;
    const QString neg = trim_text(var_neg->text());
    QString neg_template = trim_text(cbo_neg_tpl->currentText());
    if (neg_template.isEmpty())
        neg_template = default_template_name();
    const double strength = parse_strength(var_strength->text_value());
    const bool wm = var_wm->isChecked();
    QString outdir = trim_text(var_outdir->text());
    if (outdir.isEmpty())
        outdir = default_outdir();
    const std::optional<std::int64_t> count = parse_count(var_count->text_value());
    if (!count) {
        dialogs.error(this, QStringLiteral("错误"), QStringLiteral("每条生成数量必须是整数。"));
        return;
    }
    // Read like the count; a number outside the spin box's range is held at its nearer end.
    const std::optional<int> concurrency = parse_concurrency(var_concurrency->text_value());
    if (!concurrency) {
        dialogs.error(this, QStringLiteral("错误"), QStringLiteral("并发数必须是整数。"));
        return;
    }
    const std::optional<int> retries = parse_retries(var_retries->text_value());
    if (!retries) {
        dialogs.error(this, QStringLiteral("错误"), QStringLiteral("失败重试次数必须是整数。"));
        return;
    }
    const bool skip_done = var_skip_done->isChecked();
    const bool auto_preview = var_auto_preview->isChecked();

    InputsRead read = read_inputs(url_field);
    if (read.refusal) {
        dialogs.error(this, QStringLiteral("错误"), *read.refusal);
        return;
    }
    const std::vector<InputItem> inputs = std::move(read.items);
    if (inputs.empty()) {
        // A mistyped or moved path is told as such, not as a missing URL.
        if (const std::optional<QString> missing = missing_local_path(url_field)) {
            dialogs.error(this, QStringLiteral("错误"), QStringLiteral("找不到文件或文件夹：") + *missing);
            return;
        }
        dialogs.error(this, QStringLiteral("错误"), QStringLiteral("请提供至少一个图片 URL（或选择 URL TXT）。"));
        return;
    }

    QStringList prompts;
    if (!prompt_field.isEmpty() && QFileInfo::exists(prompt_field)) {
        PromptsRead prompts_read = read_prompts(prompt_field);
        if (prompts_read.refusal) {
            dialogs.error(this, QStringLiteral("错误"), *prompts_read.refusal);
            return;
        }
        if (prompts_read.note)
            _append(*prompts_read.note);
        prompts = std::move(prompts_read.prompts);
    }

    SettingsValues values;
    values.url_input = url_field;
    values.prompt_txt = prompt_field;
    values.mask_url = mask;
    values.prompt_default = prompt_default;
    values.neg = neg;
    values.neg_template = neg_template;
    values.strength = strength;
    values.watermark = wm;
    values.outdir = outdir;
    values.count = *count;
    values.auto_preview = auto_preview;
    values.preview_geometry = _preview_geometry;
    values.concurrency = *concurrency;
    values.retries = *retries;
    values.skip_done = skip_done;
    values.name_by_input = var_name_by_input->isChecked();
    values.window_geometry = _window_geometry();
    try {
        save_settings(make_settings_record(values), settings_path());
    } catch (const std::exception& e) {
        dialogs.error(this, QStringLiteral("错误"), QStringLiteral("保存设置失败：") + qs(e.what()));
        return;
    }

    if (const std::optional<QString> refused = output_refusal(outdir, skip_done)) {
        dialogs.error(this, QStringLiteral("错误"), *refused);
        return;
    }

    stop_event->clear();
    pause_event->set();
    failed_images_ = 0;
    _show_outcome(false);
    _reset_progress(task_total(static_cast<std::int64_t>(inputs.size()), *count));
    _set_status(QStringLiteral("准备中"));
    _append(QStringLiteral("开始任务：%1 个 URL × 每条 %2 张，输出目录：%3")
                .arg(QString::number(inputs.size()), QString::number(*count), outdir));

    try {
        _worker(batch_job_of(values, key, inputs, prompts));
    } catch (const std::exception& e) {
        dialogs.error(this, QStringLiteral("错误"), QStringLiteral("无法启动任务：") + qs(e.what()));
        _set_status(QStringLiteral("就绪"));
    }
}

void App::_worker(BatchJob job)
{
    BatchRunner::Timeouts timeouts;
    timeouts.head = deps_.head_timeout;
    timeouts.client = deps_.client_timeout;
    // Throws when no thread can be started; Start says so.
    runner_->start(std::move(job), timeouts);
}

void App::_on_pause()
{
    pause_event->clear();
    _append(QStringLiteral("已暂停。"));
    _show_run_state();
    _follow_run_control();
}

void App::_on_resume()
{
    pause_event->set();
    _append(QStringLiteral("已继续。"));
    // Only a batch runs on; an idle window keeps what its status said.
    if (worker_running() && !stop_event->is_set())
        _set_status(QStringLiteral("运行中"));
    _follow_run_control();
}

void App::_on_stop()
{
    // The first press lets the image in flight finish, since the service may already have made
    // (and billed) it. A second one while the batch still runs cuts its transfers short.
    const bool again = runner_->stop();
    _append(QStringLiteral("已停止。"));
    _show_run_state();
    _follow_run_control();
    if (!again)
        return;
    // An aborted transfer ends within a tenth of a second. Waiting that long here, and showing
    // what the worker posted on its way out, lets the next Start go at once and keeps the ended
    // batch's lines before the new one's. A worker held up longer (a stalled disk) is left to
    // end on its own; Start says so until it has.
    constexpr int ABORT_WAIT_MS = 1000;
    if (wait_for_workers(ABORT_WAIT_MS))
        runner_->deliver();
}

void App::_show_run_state()
{
    // An idle window has nothing to stop or hold, and its status stays; the batch's own end
    // ("已停止", "已完成") comes from the worker.
    if (!worker_running())
        return;
    // The count the worker has now: a delivery may still be on its way.
    const std::int64_t in_flight = runner_->in_flight();
    if (stop_event->is_set()) {
        _set_status(QStringLiteral("正在停止（%1 张处理中）").arg(in_flight));
    } else if (!pause_event->is_set()) {
        _set_status(in_flight > 0 ? QStringLiteral("正在暂停（%1 张处理中）").arg(in_flight)
                                  : QStringLiteral("已暂停"));
    }
}

bool App::worker_running() const { return runner_->running(); }

bool App::wait_for_workers(int ms) const { return runner_->wait(ms); }

}  // namespace vellumia
