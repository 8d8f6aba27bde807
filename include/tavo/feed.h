/* The change feed of a live database: how a replication agent (`tavo sync`)
 * learns which records the processes of this machine changed, applies the
 * changes of other machines, and shows its state to `tavo info`.
 *
 * The feed is off until an agent claims it (PROP_FEED_AGENT). From then on,
 * for the life of the live region, every insert, overwrite and explicit
 * delete made by any object (the agent's own excepted) notes the record's ID
 * with the data it stored, in a log of the object's own; evictions, age
 * purges, clears and loads note nothing. The agent drains the logs
 * (PROP_FEED_CHANGES) without taking the database's lock, which gives each
 * noted ID once, with its last change, and applies other machines' changes
 * with PROP_FEED_APPLY, which leaves alone an ID that has a local change not
 * yet drained (that change is newer and will be published). A change whose
 * log was full between two drains makes its bucket of IDs yield its whole
 * range instead (TAVO_FEED_OP_RANGE).
 *
 * All properties work on an attached object of the live database; all
 * integers are in the machine's byte order. */
#ifndef TAVO_FEED_H
#define TAVO_FEED_H

#include <stdint.h>

#include <dovral/dovral.h>

/* Read: a TavoFeedStatus of the database's agent (errNOT_FOUND when no agent
 * ever claimed the live region's feed). Write: a TavoFeedClaim; the object
 * becomes the database's agent: the feed is turned on, the object's own
 * changes are no longer noted, the logs' undrained entries are handed out
 * again. Refused with errOBJECT_ALREADY_EXISTS when the status names another
 * agent than the claim's dwReplacePid. */
#define PROP_FEED_AGENT 0x30402040u
/* Write, the agent only: a TavoFeedStatus it keeps for others to read (its
 * position, connection, counters); dwPid and szFleet stay the claim's. */
#define PROP_FEED_STATUS 0x30402041u
/* Read, the agent only: drains the logs into the buffer (a TavoFeedBatch,
 * then its changes), at most as many changes as fit; takes no lock. Write a uint32: 1
 * commits what the reads since the last commit handed out, 0 hands it out
 * again at the next read. */
#define PROP_FEED_CHANGES 0x30402042u
/* Write, the agent only: a TavoFeedChange with its data, applied to the
 * database unless a change of that ID made here waits in the feed. The
 * result is 0 (applied), TAVO_FEED_SKIPPED, errNOT_FOUND for a delete of an
 * absent ID, or the error of the update. */
#define PROP_FEED_APPLY 0x30402043u

/* Read/write, the agent only: at most TAVO_FEED_CURSOR_BYTES bytes of the
 * agent's own, kept in the live feed for its next run (where it stands in
 * the fleet's streams). A read gives the bytes stored (its size their
 * length, 0 when none; errBUFFER_SMALL when they do not fit); a write
 * stores the buffer whole (errDV_BAD_PARAMETER when it is longer). A claim
 * for another fleet empties it. */
#define PROP_FEED_CURSOR 0x30402044u
#define TAVO_FEED_CURSOR_BYTES 1024

/* A success of PROP_FEED_APPLY: a local change of the ID is newer. */
#define TAVO_FEED_SKIPPED ((tERROR)0x1E296002)

#define TAVO_FEED_OP_PUT 1u    /* the record holds the change's data */
#define TAVO_FEED_OP_DELETE 2u /* the record was deleted (and is absent) */
/* A log had no room for a change of an ID range: every record of [qwId, qwLast] may
 * have changed; the data is absent. */
#define TAVO_FEED_OP_RANGE 3u
/* The change of qwId may be older than one already handed out (writers of
 * two objects changed it between two drains): the record as it is now is
 * to be published; qwLast is the op noted (a delete when the record is
 * absent, nothing for an absent record whose change was a put: evicted). */
#define TAVO_FEED_OP_RECHECK 4u

#define TAVO_FEED_FLEET_CHARS 64
#define TAVO_FEED_POSITION_CHARS 48

typedef struct TavoFeedClaim {
  uint32_t dwSize; /* sizeof(TavoFeedClaim) */
  uint32_t dwPid;  /* the agent's process */
  /* The agent the claimant found dead (0: none was named): the claim
   * replaces it only if it is still the one in the status. */
  uint32_t dwReplacePid;
  uint32_t dwReserved;
  uint64_t qwStartTime; /* the agent process's start, to tell reused pids */
  char szFleet[TAVO_FEED_FLEET_CHARS];
} TavoFeedClaim;

typedef struct TavoFeedStatus {
  uint32_t dwSize; /* sizeof(TavoFeedStatus) */
  uint32_t dwPid;  /* the agent's process; 0 after a clean stop */
  uint64_t qwStartTime;
  char szFleet[TAVO_FEED_FLEET_CHARS];
  uint32_t bConnected;
  uint32_t dwLagMs;        /* age of the last entry applied when it was applied */
  uint64_t qwSinceMs;      /* wall clock (ms since 1970) of the last connect or loss */
  uint64_t qwHeartbeatMs;  /* wall clock of the agent's last status write */
  uint64_t qwSent;         /* local changes published */
  uint64_t qwApplied;      /* fleet entries applied */
  uint64_t qwSkipped;      /* fleet entries refused (bad form, wrong size) */
  uint64_t qwResyncs;
  /* Where the agent stands in the fleet's stream: the ID of the last entry
   * applied, its sequence number, and the epoch of the stream. */
  char szPosition[TAVO_FEED_POSITION_CHARS];
  uint64_t qwSequence;
  char szEpoch[TAVO_FEED_POSITION_CHARS];
} TavoFeedStatus;

typedef struct TavoFeedBatch {
  uint32_t dwCount; /* changes that follow */
  uint32_t dwBytes; /* bytes of the batch, this header included */
} TavoFeedBatch;

/* One change; dwSize bytes of data follow, then padding to 8 bytes. */
typedef struct TavoFeedChange {
  uint64_t qwId;
  uint64_t qwLast; /* TAVO_FEED_OP_RANGE: the range's last ID */
  uint32_t dwOp;   /* TAVO_FEED_OP_* */
  uint32_t dwSize; /* data bytes that follow (the record's data size, or 0) */
} TavoFeedChange;

#endif
