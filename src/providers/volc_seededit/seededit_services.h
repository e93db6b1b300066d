#pragma once

#include "core/edit_service.h"

namespace vellumia {

// The batch's outside world on the Ark service: one DoubaoSeedEditClient per session, and the
// standalone HEAD probe.
BatchServices seededit_services();

} // namespace vellumia
