// The day clock and the age purge.
#pragma once

#include "tavo/core/object.h"

namespace tavo {

tERROR GetDayNumber(hOBJECT obj, uint32_t* pdwDay);
tERROR CompactDatabase(hOBJECT obj);
// The stamp of an object whose clock never answered: the newest day of the
// region's records, else the last day the host gave any object; never 0.
// Caller holds the lock over a current view.
uint32_t GuessedDay(hOBJECT obj);
// The purge's walk from cluster 'first' up to 'end' (or the last), inside
// a journaled purge: removes every record older than 'maxAge' days on
// 'today'.
tERROR PurgeClusters(hOBJECT obj, uint32_t first, uint32_t today, uint32_t maxAge,
                     uint32_t end = 0xFFFFFFFFu);
// The day a purge measures ages from; false (traced) when the object has
// no record lifetime or the host never gave it a day, and nothing ages.
bool PurgeDay(hOBJECT obj, uint32_t* today);

// Today's day number for stamping: the last known day when the clock fails,
// a guess from the region when the host never gave this object a day.
inline uint32_t Today(hOBJECT obj) {
  uint32_t day = Data(obj)->dwToday;
  if (GetDayNumber(obj, &day) < 0 && day == 0) day = GuessedDay(obj);
  return day;
}

}  // namespace tavo
