#include "providers/volc_seededit/client_module.h"

#include "net/curl_session.h"
#include "providers/volc_seededit/seededit_services.h"

#include <QtGlobal>

#include <exception>
#include <string>

extern "C" Q_DECL_EXPORT bool vellumia_open_client(int version, std::size_t size, vellumia::BatchServices* services,
                                                   std::string* failure)
{
    using namespace vellumia;
    if (version != CLIENT_MODULE_VERSION || size != sizeof(BatchServices)) {
        *failure = "the module belongs to another build of the program (it is version " +
                   std::to_string(CLIENT_MODULE_VERSION) + ", the program asks for " + std::to_string(version) + ")";
        return false;
    }
    try {
        if (const auto init_failure = ensure_curl_global_init()) {
            *failure = *init_failure;
            return false;
        }
        *services = seededit_services();
        return true;
    } catch (const std::exception& e) {
        *failure = e.what();
        return false;
    }
}

// The loader calls the entry through this type; a change of either side fails to compile here.
[[maybe_unused]] static constexpr vellumia::OpenClientEntry checked_entry = &vellumia_open_client;
