// The module file's body: everything lives in tavo_core; this unit only
// makes sure the two exported symbols are pulled into the link.
#include "tavo/module/entry.h"
