#pragma once

#include "core/edit_service.h"

#include <QString>
#include <QStringList>
#include <chrono>
#include <optional>

namespace vellumia {

// The image-edit client comes from the module "volc_seededit" (libcurl and the libraries it
// brings with it), loaded once the window is on screen rather than before its first paint.

struct ClientLookup {
    std::optional<BatchServices> services;  // absent: no attempt loaded the client
    QString error;                          // then the failure of the last attempt
};

// Tries each module path in turn (without the platform's suffix) until one loads. A loaded module
// stays loaded for the rest of the process.
ClientLookup load_client_module(const QStringList& paths);

// Where the program looks, in order: "providers/volc_seededit" in its own folder, then
// "volc_seededit" beside it.
QStringList client_module_paths(const QString& program_dir);

// The program's lookup, once per process on a thread of its own: start_client_lookup() begins it
// (the window does so after its first paint), client_lookup() begins it if need be and waits.
void start_client_lookup();
const ClientLookup& client_lookup();
// Waits up to `limit` for a begun lookup to end (true when none runs), so that the process does not
// tear down Qt and the kept modules under a thread still loading one.
bool wait_for_client_lookup(std::chrono::milliseconds limit);

// A batch's services that wait for the program's lookup on first use and then go to the client
// it loaded; open_session throws the lookup's failure when there is none.
BatchServices looked_up_client_services();

}  // namespace vellumia
