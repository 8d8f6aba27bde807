// GetRecord without the lock, for a region created with shared reads
// (PROP_SHARED_READS): the lookup writes nothing shared unless the
// record's day stamp must move to today.
#pragma once

#include "tavo/core/object.h"

namespace tavo {

// GetRecord of an object whose region has shared reads on (d->bSharedReads).
// Same results and traces as the locked lookup; the region's record is
// copied under the fault guard between two reads of its cluster lock's
// sequence word and of the region's shape sequence, and taken again when
// either moved. Goes the locked way (GetRecordLocked) when the record's
// day stamp must change, when retries run out, when the view is not the
// region's current size, when detail traces are wanted, and whenever the
// region needs a holder first (a journal open, a check pending, a suspect
// region, a fault).
tERROR GetRecordShared(hOBJECT obj, const void* pRecordID, void* pRecordData);

}  // namespace tavo
