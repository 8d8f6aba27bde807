// The object's construction and close.
#pragma once

#include "tavo/core/object.h"

namespace tavo {

tERROR ObjectInit(hOBJECT obj);
tERROR ObjectInitDone(hOBJECT obj);
tERROR ObjectClose(hOBJECT obj);

}  // namespace tavo
