/*
 * Runs a batch of image edits one after another on the calling thread and reports to the window
 * only through posted actions. For each URL it probes the address, picks the prompt and makes the
 * requested number of images; each image is generated, downloaded and then recorded in the
 * manifest. A failed image is logged and the batch goes on, while a client that cannot be built
 * ends it. The control flags are shared with other threads and are read again between steps: stop
 * and abort end the batch with a status, closing ends it silently.
 */
#include "core/worker.h"

#include "net/head_probe.h"
#include "core/manifest.h"
#include "core/failure_text.h"
#include "core/random_source.h"
#include "core/text_util.h"
#include "providers/volc_seededit/volc_seededit.h"

#include <QDateTime>
#include <QFileInfo>
#include <exception>
#include <string>
#include <utility>
#include <variant>

namespace vellumia {

namespace {

constexpr std::int64_t MAX_SEED = 2147483647;

// Call this only inside a catch block: the bare throw rethrows the exception being handled, and
// without one it would terminate the program. An exception not derived from std::exception gives
// an empty text.
std::string current_error_text()
{
    try {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return {};
    }
}

// The worker's side of the window. Every action copies the hook it calls and the value it shows,
// so that it reads nothing of the worker when the UI thread runs it. Once the window is closing,
// nothing more is posted.
class Poster {
public:
    Poster(const WorkerHooks& hooks, const WorkerControl& control) : hooks_(hooks), closing_(control.closing) {}

    bool closing() const { return closing_ && closing_->load(); }

    void append(std::string line) { post(hooks_.append, std::move(line)); }
    void set_status(std::string status) { post(hooks_.set_status, std::move(status)); }
    void show_image_preview(std::string path) { post(hooks_.show_image_preview, std::move(path)); }

    void tick_progress()
    {
        if (closing() || !hooks_.ui)
            return;
        hooks_.ui([target = hooks_.tick_progress] {
            if (target)
                target();
        });
    }

private:
    void post(const std::function<void(const std::string&)>& target, std::string value)
    {
        // The check is made when posting; an action already queued when the window starts closing
        // is not called back.
        if (closing() || !hooks_.ui)
            return;
        hooks_.ui([target, value = std::move(value)] {
            if (target)
                target(value);
        });
    }

    // Held by reference, so the hooks must outlive the Poster; the posted actions carry copies and
    // do not depend on it.
    const WorkerHooks& hooks_;
    std::shared_ptr<std::atomic<bool>> closing_;
};

std::string position(std::size_t index, std::size_t total)
{
    std::string text = "[";
    text += std::to_string(index);
    text += '/';
    text += std::to_string(total);
    text += ']';
    return text;
}

}  // namespace

std::string choose_prompt(const BatchJob& job, std::size_t index)
{
    // The index counts from 1, so 0 and any index past a short prompts list fall through to the
    // default.
    if (index >= 1 && index <= job.prompts.size()) {
        std::string entry = trim_text(job.prompts[index - 1]);
        if (!entry.empty())
            return entry;
    }
    return job.prompt_default;
}

void run_worker(const BatchJob& job, const WorkerHooks& hooks, const WorkerControl& control)
{
    // Taken once, so every manifest row of this run carries the same batch time, while row.time
    // differs per image.
    const QDateTime batch_start = QDateTime::currentDateTime();
    Poster ui(hooks, control);
    const auto aborted = [&] { return control.abort && control.abort->load(); };
    // An abort counts as a stop too, so the loops end even if only the abort flag was set.
    const auto stopped = [&] { return (control.stop_event && control.stop_event->is_set()) || aborted(); };
    // False when the window closed during the wait: the worker must leave without a word.
    const auto wait_while_paused = [&] {
        if (control.pause_event)
            control.pause_event->wait();
        return !ui.closing();
    };

    if (ui.closing())
        return;
    ui.set_status("运行中");

    // Failure texts can quote what a service, proxy or gateway sent back, and one that echoes the
    // Authorization header would put the key into the log and the manifest.
    std::string secret = trim_text(job.key);
    // Captures `secret` by reference because its value is replaced once the client exists. Like
    // current_error_text, it may be called only from a catch block.
    const auto failure_text = [&secret] { return redact_secret(current_error_text(), secret); };

    std::unique_ptr<DoubaoSeedEditClient> client;
    try {
        client = std::make_unique<DoubaoSeedEditClient>(job.key, control.client_timeout);
        // Both flags are attached before the first request, so that closing the window or a second
        // Stop can cut any transfer of this client.
        client->set_abort_flag(control.closing);
        client->add_abort_flag(control.abort);
        // From here on the texts are masked by the key the client itself holds; the trimmed
        // job.key covers a failure in its constructor.
        secret = client->api_key;
    } catch (...) {
        ui.append("初始化 Provider 失败：" + failure_text());
        ui.set_status("初始化失败");
        return;
    }

    const std::size_t total = job.urls.size();
    for (std::size_t index = 1; index <= total; ++index) {
        if (stopped()) {
            ui.append("任务被停止。");
            break;
        }
        if (!wait_while_paused())
            return;

        const std::string& url = job.urls[index - 1];
        const std::string where = position(index, total);
        // The probe only informs the log: whatever it returns, the images for this URL are still
        // attempted.
        const HeadResult head = head_probe(url, control.head_timeout, {control.closing, control.abort});
        if (ui.closing())
            return;
        if (const auto* answer = std::get_if<HeadAnswer>(&head))
            ui.append(where + " HEAD " + std::to_string(answer->status) + "  |  " + url);
        else
            ui.append(where + " HEAD 检查失败：" +
                      (aborted() ? std::string("已中断") : redact_secret(std::get<HeadFailure>(head).error, secret)));

        const std::string prompt = choose_prompt(job, index);

        for (std::int64_t n = 1; n <= job.count; ++n) {
            if (stopped()) {
                ui.append("任务被停止。");
                // Leaves the inner loop only; the outer loop makes its own check before the next
                // URL.
                break;
            }
            if (!wait_while_paused())
                return;

            const std::string image =
                "  → " + where + " 第" + std::to_string(n) + "/" + std::to_string(job.count) + "张 ";
            // The inputs are filled in before anything can fail, so the row of a failed image
            // still shows what was asked for.
            ManifestRow row;
            row.time = QDateTime::currentDateTime();
            row.batch = batch_start;
            row.index = static_cast<std::int64_t>(index);
            row.url = url;
            row.variant = n;
            row.count = job.count;
            row.prompt = prompt;
            row.negative_prompt = job.neg;
            row.strength = job.strength;
            row.watermark = job.wm;
            row.mask_url = job.mask;
            try {
                // Drawn anew for each image and stored in the row first, so the manifest names the
                // seed that the request carries.
                row.seed = random_int(0, MAX_SEED);
                DoubaoSeedEditClient::GenerateParams params;
                params.image_url = url;
                params.prompt = prompt;
                params.strength = job.strength;
                params.watermark = job.wm;
                params.negative_prompt = job.neg;
                params.mask_url = job.mask;
                params.seed = row.seed;
                const std::string result_url = client->generate(params);
                const std::string path = client->download(result_url, job.outdir);
                // Set only after the download, so an image that was generated but could not be
                // fetched counts as failed.
                row.success = true;
                row.file = us(QFileInfo(qs(path)).fileName());
                if (ui.closing())
                    return;
                ui.append(image + "成功：" + path);
                ui.show_image_preview(path);
            } catch (...) {
                // An aborted transfer is the window closing, not a failed image.
                if (ui.closing())
                    return;
                // Something may have thrown after success and file were set, so both are put back
                // before the row is written.
                row.success = false;
                row.file.clear();
                // A second Stop cut the transfers short: that, not libcurl's word for it, is the reason.
                row.error = aborted() ? std::string("已中断") : failure_text();
                ui.append(image + "失败：" + row.error);
            }

            // A try of its own: a manifest that cannot be written is logged, and the batch carries
            // on with the next image.
            try {
                append_manifest_row(job.outdir, row);
            } catch (...) {
                ui.append("  → 清单写入失败：" + failure_text());
            }
            // One tick per attempted image, failed or not: 5 URLs with a count of 3 give 15 ticks
            // in a full run.
            ui.tick_progress();
        }
    }

    // The flags are read afresh, so a Stop during the last image also ends as stopped. An empty
    // URL list comes straight here.
    if (stopped()) {
        ui.set_status("已停止");
    } else {
        ui.append("全部完成。");
        ui.set_status("已完成");
    }
}

}  // namespace vellumia
