// The module-wide handles every floor reads: the root object and the two
// imported date functions. The entry fills them at load and clears the
// root at unload.
#include "tavo/core/object.h"

namespace tavo {

hOBJECT g_root = nullptr;
DvNowFn g_Now = nullptr;
DvDTIntervalGetFn g_DTIntervalGet = nullptr;

}  // namespace tavo
