/*
 * Replaces dialogs and the credential store with objects that a test scripts beforehand and
 * inspects afterwards. Each dialog call records what it was asked, and those that need an answer
 * take the next one from a queue, so nothing blocks on a user. The key store answers from a map,
 * at once or when the test releases the held reads. The remaining helpers find the open preview,
 * click buttons and build the window's dependencies.
 */
#include "support/gui_support.h"

#include <QPointer>
#include <QPushButton>
#include <stdexcept>

namespace vellumia::test {

std::optional<QString> FakeDialogs::open_file(QWidget*, const QString& filter)
{
    // Recorded before the queue is checked, so a call without a scripted answer, which counts as
    // cancelled, still leaves its trace.
    file_filters_asked.push_back(filter);
    if (file_answers.empty())
        return std::nullopt;
    auto answer = file_answers.front();
    file_answers.pop_front();
    return answer;
}

std::optional<QStringList> FakeDialogs::open_files(QWidget*, const QString& filter)
{
    files_filters_asked.push_back(filter);
    if (files_answers.empty())
        return std::nullopt;
    auto answer = files_answers.front();
    files_answers.pop_front();
    return answer;
}

std::optional<QString> FakeDialogs::choose_dir(QWidget*, const QString& start_dir)
{
    dir_starts_asked.push_back(start_dir);
    if (dir_answers.empty())
        return std::nullopt;
    auto answer = dir_answers.front();
    dir_answers.pop_front();
    return answer;
}

void FakeDialogs::information(QWidget*, const QString& title, const QString& text)
{
    boxes.push_back({"information", title, text});
}

void FakeDialogs::warning(QWidget*, const QString& title, const QString& text)
{
    boxes.push_back({"warning", title, text});
}

void FakeDialogs::error(QWidget*, const QString& title, const QString& text)
{
    boxes.push_back({"error", title, text});
}

bool FakeDialogs::question(QWidget*, const QString& title, const QString& text)
{
    boxes.push_back({"question", title, text});
    if (question_answers.empty())
        return false;
    const bool answer = question_answers.front();
    question_answers.pop_front();
    return answer;
}

bool FakeDialogs::open_folder(const QString& path, QString* error)
{
    // A failing call is not added to opened_folders, and the message is written only if the caller
    // passed a place for it.
    if (open_folder_fails) {
        if (error)
            *error = open_folder_error;
        return false;
    }
    opened_folders.push_back(path);
    return true;
}

std::optional<QString> FakeDialogs::open_file_at(QWidget* parent, const QString& filter, const QString& start)
{
    // Goes on through open_file(), so the filter is recorded too and both calls draw on the same
    // queue in call order.
    file_starts_asked.push_back(start);
    return open_file(parent, filter);
}

bool FakeDialogs::open_with_viewer(const QString& path, QString*)
{
    viewed_files.push_back(path);
    return true;
}

std::optional<QString> MemoryKeyStore::read(const QString& service, const QString& user)
{
    // Counted before the failure check, so reads that throw are included.
    ++reads;
    if (fail_reads)
        throw std::runtime_error(failure_text.toStdString());
    auto it = entries.find({service, user});
    if (it == entries.end())
        return std::nullopt;
    return it->second;
}

void MemoryKeyStore::write(const QString& service, const QString& user, const QString& secret)
{
    if (fail_writes)
        throw std::runtime_error(failure_text.toStdString());
    entries[{service, user}] = secret;
}

void MemoryKeyStore::read_later(const QString& service, const QString& user, QObject* context,
                                std::function<void(KeyReadResult)> done)
{
    ++reads_asked;
    // The count rises only after done has returned, so a test that sees it change knows the
    // callback has run.
    auto answer = [this, done = std::move(done)](KeyReadResult result) {
        done(std::move(result));
        ++answers;
    };
    if (!hold_reads) {
        KeyStore::read_later(service, user, context, std::move(answer));
        return;
    }
    // The lookup is deferred along with the answer, so an entry changed meanwhile is seen.
    // QPointer turns null when the context is destroyed, and the answer is then dropped without
    // being counted.
    held_.push_back([this, service, user, target = QPointer<QObject>(context), answer = std::move(answer)] {
        if (target)
            answer(read_result(service, user));
    });
}

bool MemoryKeyStore::answer_reads()
{
    // The list is moved out first because a callback may call read_later() again and append to
    // held_ during the loop. Such new reads wait for the next call.
    auto held = std::move(held_);
    held_.clear();
    for (auto& answer : held)
        answer();
    // True even if the contexts of the held reads were gone and no answer was delivered.
    return !held.empty();
}

FloatingPreview* open_preview(const QWidget& window)
{
    // A new one shows on the next turn of the event loop; a closed one hides at once and goes
    // later.
    for (FloatingPreview* preview : window.findChildren<FloatingPreview*>(Qt::FindDirectChildrenOnly)) {
        // Both tests are needed: a new preview is hidden too but has not yet been explicitly shown
        // or hidden, while a closed one has both marks and is skipped.
        if (!(preview->testAttribute(Qt::WA_WState_ExplicitShowHide) && preview->isHidden()))
            return preview;
    }
    return nullptr;
}

// As with a real click, a disabled button does nothing and raises no error here.
void press(const QObject& root, const QString& name) { find<QPushButton>(root, name)->click(); }

App::Deps window_deps(const QString& settings_path, std::shared_ptr<Dialogs> dialogs, bool key_store)
{
    App::Deps deps;
    if (key_store)
        deps.key_store = std::make_shared<MemoryKeyStore>();
    deps.dialogs = std::move(dialogs);
    deps.settings_path = settings_path;
    return deps;
}

}  // namespace vellumia::test
