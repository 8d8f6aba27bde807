// The persistence floor as the module's entry sees it: Save and Load, each
// declared by the header of its own file.
#pragma once

#include "tavo/persistence/load.h"
#include "tavo/persistence/save.h"
