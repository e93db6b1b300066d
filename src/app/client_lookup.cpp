/*
 * Loads the image-edit client from a module at run time and gives the program one shared outcome
 * of that attempt. A lookup goes through the candidate paths on its own thread, and load_one()
 * turns each module into either services or an error text. The outcome sits in a process-wide
 * ProgramLookup that is filled once and only read afterwards. looked_up_client_services() wraps it
 * in functions that block until the lookup has ended, so they can be handed out before the module
 * is loaded.
 */
#include "app/client_lookup.h"

#include "providers/volc_seededit/client_module.h"

#include <QCoreApplication>
#include <QDir>
#include <QLibrary>
#include <atomic>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace vellumia {
namespace {

// `started` lets one caller write `result`; other threads may read `result` only after call_once
// has returned to them or after they have seen `begun` set.
struct ProgramLookup {
    std::once_flag started;
    std::shared_future<ClientLookup> result;  // written once, before `begun` is set
    std::atomic<bool> begun{false};
};

ProgramLookup& program_lookup()
{
    static ProgramLookup lookup;
    return lookup;
}

// Every module loaded, kept to the end of the process: the services hold its code, and a QLibrary
// left to itself keeps its module loaded.
void keep(std::unique_ptr<QLibrary> library)
{
    static std::mutex mutex;
    static std::vector<std::unique_ptr<QLibrary>> loaded;
    const std::lock_guard lock(mutex);
    loaded.push_back(std::move(library));
}

ClientLookup load_one(const QString& path)
{
    ClientLookup lookup;
    auto owned = std::make_unique<QLibrary>(path);
    QLibrary* const library = owned.get();
    if (!library->load()) {
        lookup.error = library->errorString();
        return lookup;
    }
    // A missing entry leaves a null pointer here. Its error text is taken at once, before
    // ownership of the library passes to keep(), which also keeps a module without the entry.
    const auto entry = reinterpret_cast<OpenClientEntry>(library->resolve(CLIENT_MODULE_ENTRY));
    const QString resolve_error = entry ? QString() : library->errorString();
    keep(std::move(owned));
    if (!entry) {
        lookup.error = resolve_error;
        return lookup;
    }
    BatchServices services;
    std::string failure;
    bool opened = false;
    try {
        opened = entry(CLIENT_MODULE_VERSION, sizeof(BatchServices), &services, &failure);
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown failure";
    }
    // An entry that reports success still counts as failed unless it filled in both open_session
    // and probe. open_probe_session may stay empty; its wrapper below checks for that.
    if (opened && services.open_session && services.probe)
        lookup.services = std::move(services);
    else
        lookup.error = QString::fromStdString(failure.empty() ? std::string("the module gave no client") : failure);
    return lookup;
}

}  // namespace

ClientLookup load_client_module(const QStringList& paths)
{
    ClientLookup lookup;
    lookup.error = QStringLiteral("no module to load");
    for (const QString& path : paths) {
        lookup = load_one(path);
        if (lookup.services)
            break;
    }
    return lookup;
}

QStringList client_module_paths(const QString& program_dir)
{
    const QDir dir(program_dir);
    return {dir.filePath(QStringLiteral("providers/volc_seededit")), dir.filePath(QStringLiteral("volc_seededit"))};
}

void start_client_lookup()
{
    ProgramLookup& lookup = program_lookup();
    // If std::async cannot start a thread, it throws out of call_once, which then does not count
    // as done: `begun` stays false and the next call tries again.
    std::call_once(lookup.started, [&lookup] {
        const QStringList paths = client_module_paths(QCoreApplication::applicationDirPath());
        lookup.result = std::async(std::launch::async, [paths] { return load_client_module(paths); }).share();
        lookup.begun.store(true, std::memory_order_release);
    });
}

bool wait_for_client_lookup(std::chrono::milliseconds limit)
{
    ProgramLookup& lookup = program_lookup();
    // The acquire load pairs with the release store above, so a true flag makes `result` readable
    // here without going through call_once.
    if (!lookup.begun.load(std::memory_order_acquire))
        return true;
    return lookup.result.wait_for(limit) == std::future_status::ready;
}

const ClientLookup& client_lookup()
{
    start_client_lookup();
    // The reference stays valid after the return because the static ProgramLookup holds the shared
    // state.
    return program_lookup().result.get();
}

BatchServices looked_up_client_services()
{
    BatchServices services;
    services.open_session = [](const SessionOptions& options) -> std::unique_ptr<EditSession> {
        const ClientLookup& lookup = client_lookup();
        if (!lookup.services)
            throw std::runtime_error(lookup.error.toStdString());
        return lookup.services->open_session(options);
    };
    // Without a client this returns the failure as a HeadFailure value, where the two session
    // openers throw.
    services.probe = [](const std::string& url, const SessionOptions& options) -> HeadResult {
        const ClientLookup& lookup = client_lookup();
        if (!lookup.services)
            return HeadFailure{lookup.error.toStdString()};
        return lookup.services->probe(url, options);
    };
    services.open_probe_session = [](const SessionOptions& options) -> std::unique_ptr<ProbeSession> {
        const ClientLookup& lookup = client_lookup();
        if (!lookup.services || !lookup.services->open_probe_session)
            throw std::runtime_error("no probe session");
        return lookup.services->open_probe_session(options);
    };
    return services;
}

}  // namespace vellumia
