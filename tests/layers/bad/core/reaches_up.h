#pragma once

#include "core/constants.h"
#include "app/app.h"
#include "batch/worker.h"
