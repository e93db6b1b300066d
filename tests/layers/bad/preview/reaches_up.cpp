#include "preview/preview_fit.h"
#include <core/constants.h>
#include "app/dialogs.h"
