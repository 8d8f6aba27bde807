// Property handlers of the change feed (include/tavo/feed.h).
#pragma once

#include <tavo/feed.h>

#include "tavo/core/object.h"

namespace tavo {

// Every handler has the same signature, so one function pointer type fits them all; setters too
// take size by pointer and buf as non-const, so the type doesn't mark either as read-only. Status
// and apply have a setter only, the others both directions.
tERROR GetFeedAgentProp(hOBJECT obj, uint32_t* size, uint32_t, void* buf, uint32_t bufSize);
tERROR SetFeedAgentProp(hOBJECT obj, uint32_t* size, uint32_t, void* buf, uint32_t bufSize);
tERROR SetFeedStatusProp(hOBJECT obj, uint32_t* size, uint32_t, void* buf, uint32_t bufSize);
tERROR GetFeedChangesProp(hOBJECT obj, uint32_t* size, uint32_t, void* buf, uint32_t bufSize);
tERROR SetFeedChangesProp(hOBJECT obj, uint32_t* size, uint32_t, void* buf, uint32_t bufSize);
tERROR GetFeedCursorProp(hOBJECT obj, uint32_t* size, uint32_t, void* buf, uint32_t bufSize);
tERROR SetFeedCursorProp(hOBJECT obj, uint32_t* size, uint32_t, void* buf, uint32_t bufSize);
tERROR SetFeedApplyProp(hOBJECT obj, uint32_t* size, uint32_t, void* buf, uint32_t bufSize);

}  // namespace tavo
