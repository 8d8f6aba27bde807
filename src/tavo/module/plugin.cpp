// The module file's body: everything lives in the floors' libraries; this unit only
// makes sure the two exported symbols are pulled into the link.
#include "tavo/module/entry.h"
