// The day clock and the age purge.
#pragma once

#include "tavo/core/object.h"

namespace tavo {

tERROR GetDayNumber(hOBJECT obj, uint32_t* pdwDay);
tERROR CompactDatabase(hOBJECT obj);

// Today's day number for stamping: the last known day when the clock fails.
inline uint32_t Today(hOBJECT obj) {
  uint32_t day = Data(obj)->dwToday;
  GetDayNumber(obj, &day);
  return day;
}

}  // namespace tavo
