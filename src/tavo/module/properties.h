// Read and write handlers of the four field-backed properties.
#pragma once

#include "tavo/core/object.h"

namespace tavo {

// Declares property handlers that share one signature, so that the tables in entry.cpp can hold
// them. *size receives a byte count, a null buf asks for that count alone, and bufSize is the
// buffer's length in bytes; the definitions ignore the unnamed parameter.
tERROR GetFlagsProp(hOBJECT obj, uint32_t* size, uint32_t, void* buf, uint32_t bufSize);
tERROR SetFlagsProp(hOBJECT obj, uint32_t* size, uint32_t, void* buf, uint32_t bufSize);
tERROR GetMaxAgeProp(hOBJECT obj, uint32_t* size, uint32_t, void* buf, uint32_t bufSize);
tERROR SetMaxAgeProp(hOBJECT obj, uint32_t* size, uint32_t, void* buf, uint32_t bufSize);
tERROR GetMaxSizeProp(hOBJECT obj, uint32_t* size, uint32_t, void* buf, uint32_t bufSize);
tERROR SetMaxSizeProp(hOBJECT obj, uint32_t* size, uint32_t, void* buf, uint32_t bufSize);
tERROR GetFileNameProp(hOBJECT obj, uint32_t* size, uint32_t, void* buf, uint32_t bufSize);
tERROR SetFileNameProp(hOBJECT obj, uint32_t* size, uint32_t, void* buf, uint32_t bufSize);
tERROR GetLiveHoldersProp(hOBJECT obj, uint32_t* size, uint32_t, void* buf, uint32_t bufSize);
tERROR GetRecordsDiscardedProp(hOBJECT obj, uint32_t* size, uint32_t, void* buf, uint32_t bufSize);
// With a buffer this runs a region check and returns the number of faults.
tERROR GetRegionCheckProp(hOBJECT obj, uint32_t* size, uint32_t, void* buf, uint32_t bufSize);
tERROR GetSharedReadsProp(hOBJECT obj, uint32_t* size, uint32_t, void* buf, uint32_t bufSize);
tERROR SetSharedReadsProp(hOBJECT obj, uint32_t* size, uint32_t, void* buf, uint32_t bufSize);
// Accepts only the value 1, which runs the check with repair.
tERROR SetRegionCheckProp(hOBJECT obj, uint32_t* size, uint32_t, void* buf, uint32_t bufSize);

}  // namespace tavo
