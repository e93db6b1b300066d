// Batch start and run control: the form's request into a BatchJob, the worker thread, and the
// Pause / Resume / Stop buttons.
#include "app/app.h"
#include "app/client_lookup.h"
#include "app/dialogs.h"
#include "app/input_form.h"
#include "app/key_field.h"
#include "app/results_view.h"
#include "batch/batch_runner.h"
#include "core/batch_start.h"
#include "core/settings.h"
#include "core/text_util.h"

#include <exception>
#include <utility>
#include <variant>

namespace vellumia {

namespace {

BatchRetry retry_of(const ResultsModel::RetryPick& pick)
{
    BatchRetry retry;
    for (const ResultsModel::InputEntry& input : pick.inputs) {
        retry.inputs.push_back({input.listed, input.path, input.unreadable});
        retry.prompts.append(input.prompt);
    }
    retry.variants = pick.variants;
    retry.count = pick.count;
    retry.outdir = pick.outdir;
    return retry;
}

}  // namespace

void App::_on_start()
{
    Dialogs& dialogs = *deps_.dialogs;
    // A retry sends the images it chose, into their batch's folder; everything else is the form's.
    const std::optional<ResultsModel::RetryPick> retry = std::exchange(pending_retry_, std::nullopt);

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
        retry_waits_for_key_ = retry;  // the last press is the one that runs
        return;
    }

    SettingsValues beside;  // what the form does not hold
    beside.preview_geometry = _preview_geometry;
    beside.window_geometry = _window_geometry();
    BatchRequest request = form_->request(beside);
    if (retry)
        request.retry = retry_of(*retry);
    BatchStartHooks hooks;
    hooks.note = [this](const QString& line) { _append(line); };
    hooks.save_settings = [this](const SettingsValues& values) {
        save_settings(make_settings_record(values), settings_path());
    };
    std::variant<BatchJob, BatchRefusal> started = start_batch(request, hooks);
    if (const auto* refused = std::get_if<BatchRefusal>(&started)) {
        dialogs.error(this, QStringLiteral("错误"), refused->text);
        return;
    }
    BatchJob& job = std::get<BatchJob>(started);

    stop_event->clear();
    pause_event->set();
    failed_images_ = 0;
    _show_outcome(false);
    _reset_progress(job.image_total());
    _set_status(QStringLiteral("准备中"));
    if (retry) {
        _append(QStringLiteral("重试失败：%1 个 URL 的 %2 张，输出目录：%3")
                    .arg(QString::number(job.urls.size()), QString::number(retry->images), retry->outdir));
    } else {
        _append(QStringLiteral("开始任务：%1 个 URL × 每条 %2 张，输出目录：%3")
                    .arg(QString::number(job.urls.size()), QString::number(job.count), request.values.outdir));
    }

    try {
        _worker(std::move(job));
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
    _results()->model()->expect(job);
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
