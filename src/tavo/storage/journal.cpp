// Names of the journaled changes, for the recovery's traces.
#include "tavo/storage/journal.h"

namespace tavo {

// Turns a journal's op word into a fixed string for traces; kJournalIdle and any number outside
// the enum share the default, so even a damaged word yields printable text.
const char* JournalOpName(uint32_t op) {
  switch (op) {
    case kJournalInsert:
      return "insert";
    case kJournalOverwrite:
      return "overwrite";
    case kJournalDelete:
      return "delete";
    case kJournalEvict:
      return "eviction";
    case kJournalPurge:
      return "purge";
    case kJournalClear:
      return "clear";
    case kJournalGrow:
      return "growth";
    case kJournalSave:
      return "save";
    case kJournalRepair:
      return "repair";
    default:
      return "unknown change";
  }
}

}  // namespace tavo
