// The record floor as the module's entry sees it: the day clock, the purge
// and the record methods, each declared by the header of its own file.
#pragma once

#include "tavo/records/clear.h"
#include "tavo/records/day_clock.h"
#include "tavo/records/enum.h"
#include "tavo/records/feed_ops.h"
#include "tavo/records/info.h"
#include "tavo/records/lookup.h"
#include "tavo/records/remove.h"
#include "tavo/records/update.h"
