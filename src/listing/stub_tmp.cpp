// Placeholder until the listing lands.
#include "listing/list_sources.h"

std::int32_t runListSources(Platform&) { return 0; }
