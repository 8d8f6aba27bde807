// Creating, attaching, re-mapping and detaching the shared region.
#pragma once

#include <chrono>

#include "tavo/storage/layout.h"

namespace tavo {

// With 'build', the region is made for this object alone, unseen by others
// until PublishMappedFile; made so, it needs no lock, and *busy (may be
// null) says the result's failure means that another live process is
// building the region of that name. With 'published' too, a builder that
// finds the region already live (published by another since this object
// looked) lets its building name go at once and fails with *published
// set: the caller joins the live one instead.
tERROR CreateMappedFile(hOBJECT obj, const DatabaseHeader* templ, bool build = false,
                        bool* busy = nullptr, bool* published = nullptr);
// Makes the region this object built ready and live under its name, under
// the lock. *taken: another region of the name went live first; the object
// keeps its own, which it should let go to join that one.
tERROR PublishMappedFile(hOBJECT obj, bool* taken);
tERROR OpenMappedFile(hOBJECT obj);
// The repair an attach runs on a live region whose header or control block
// it found damaged, under the region lock: with 'clusters' false, on a
// view of every byte views may cover and the shape the attach trusts
// (Data(obj)->Shape), the header and the control block are restored
// ('witness', may be null, is the saved file's header: a third voice);
// with 'clusters' true, once attached, the clusters are checked and
// repaired. Null when sound after it, else why not. The records floor
// provides it (records/check.cpp); without it, damage is refused.
using JoinRepairFn = const char* (*)(hOBJECT obj, const DatabaseHeader* witness, bool clusters);
void SetJoinRepair(JoinRepairFn fn);
// Publishes a Load or an InitNew may lose to another's live region before
// it gives up joining that one.
inline constexpr int kLostPublishes = 3;
// The build of a region unseen, by a Load or an InitNew that found none
// live, and its wait for another live process building the region of the
// same name, a few milliseconds at a time up to the long lock time-out.
class BuilderWait {
 public:
  BuilderWait();
  enum class Step {
    kBuilt,   // CreateMappedFile's result is in *e: the object holds its region, or failed
    kJoin,    // another's region is live, or is being built and was waited for: look again
    kGaveUp,  // the other kept building past the time-out (noted, traced for 'op')
  };
  // One build of 'templ'. A region found live where the build begins is
  // joined instead, once per call; a live region this object could not
  // join is built over then, so its refusal is not met again and again.
  Step Build(hOBJECT obj, const DatabaseHeader* templ, const char* op, tERROR* e);
  // Waits a moment: true. Past the time-out, notes and traces for 'op' that
  // the other kept building: false.
  bool Again(hOBJECT obj, const char* op);

 private:
  std::chrono::steady_clock::time_point deadline_;
  bool joinAgain_ = true;
};
// The object's view at 'newSize'. With 'commit' the pages are taken first
// (a doubling's, which no holder has taken yet); a re-map to the size the
// region's header already has only maps them: the holder that grew the
// region took them, and each is mapped at its first touch. The old view
// is unmapped at once, or, while the object holds its region, when the
// object's last hold ends.
tERROR RemapViewOfFile(hOBJECT obj, uint32_t newSize, bool commit = true);
// Maps a view of 'size' bytes and takes its pages ahead of the re-map to
// that size, which then only swaps it in: for a doubling, made with no
// lock held (the pages beyond the database are nobody's). False when the
// system had no memory for it: the size and the errno stay in the object.
bool PrepareView(hOBJECT obj, uint32_t size);
// Lets a prepared view go, with a failure noted for it.
void DropGrownView(DatabaseObject* d);
tERROR CloseMappedFile(hOBJECT obj);
// Brings dwClients back to the number of live attached objects after a
// holder died without detaching. Caller holds the lock.
void RepairClientCount(hOBJECT obj);
// The objects of all processes attached to the live region of the object's
// file name, without attaching: 0 when none is live. False on failure.
bool CountLiveHolders(hOBJECT obj, uint32_t* holders);

}  // namespace tavo
