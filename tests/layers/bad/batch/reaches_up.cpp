#include "batch/worker.h"
#include "core/edit_service.h"
#include "net/head_probe.h"
