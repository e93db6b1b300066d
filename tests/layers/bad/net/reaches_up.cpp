#include "net/curl_session.h"
#include "providers/volc_seededit/volc_seededit.h"
