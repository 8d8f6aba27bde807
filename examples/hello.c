/* Embedding Tavo in C through the flat API: open (or create) the database
 * of a file, store a record under a text key, list every record, save. */
#include <stdio.h>
#include <string.h>

#include <tavo/tavo_db.h>

int main(int argc, char** argv) {
  const char* file = argc > 1 ? argv[1] : "example.tavo";
  const char* name = argc > 2 ? argv[2] : "c";

  tavo_db_options options = {0};
  options.struct_size = sizeof options;
  options.data_size = 16;
  options.flags = TAVO_DB_CREATE | TAVO_DB_CHECKSUM;
  options.max_size = 4 << 20;
  tavo_db* db = NULL;
  if (tavo_db_open(file, &options, &db) < 0) {
    fprintf(stderr, "%s\n", tavo_db_last_error(NULL));
    return 1;
  }

  char data[16] = {0};
  memcpy(data, name, strlen(name) < 16 ? strlen(name) : 16);
  tavo_status s = tavo_db_put(db, tavo_key_id(name, strlen(name)), data, sizeof data);
  if (s == TAVO_DB_EVICTED) { /* full at its max_size: older records made room */
    uint32_t lost = 0;
    tavo_db_evictions(db, &lost, NULL);
    fprintf(stderr, "%u records evicted\n", (unsigned)lost);
  }

  /* Every record, in ascending ID order. */
  uint64_t id = 0, from = 0;
  while (s >= 0 && (s = tavo_db_next(db, from, &id, data, sizeof data)) >= 0) {
    printf("0x%016llX %.16s\n", (unsigned long long)id, data);
    if (id == UINT64_MAX) break;
    from = id + 1;
  }
  if (s == TAVO_DB_ERR_NOT_FOUND) s = tavo_db_save(db, NULL); /* the walk's normal end */
  if (s < 0) fprintf(stderr, "%s\n", tavo_db_last_error(db));
  tavo_db_free(db);
  return s < 0;
}
