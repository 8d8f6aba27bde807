// Save, and the save-on-close step.
#pragma once

#include "tavo/core/object.h"

namespace tavo {

// Holds the database lock only for short holds of its own: a caller that
// holds it already keeps it through the writing.
tERROR Save(hOBJECT obj, const char* fileName);
// The save-on-close step, in two halves around a Save made with no lock
// held: under the lock, whether the closing object saves (it is the last
// attached but for others leaving with a save of their own), counting it
// among those leaving when it does; and, under the lock again before the
// detach, that it has left.
bool SaveOnCloseWanted(hOBJECT obj);
void SaveOnCloseDone(hOBJECT obj);

}  // namespace tavo
