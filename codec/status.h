// The status codes, under the name hosts built against version 1 include. They belong to the
// host contract and live in host/status.h.
#pragma once

#include "host/status.h"
