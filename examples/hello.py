"""Embedding Tavo in Python: open (or create) the database of a file, store
a record under a text key, list every record, save."""
import sys

import tavo

file = sys.argv[1] if len(sys.argv) > 1 else "example.tavo"
name = sys.argv[2] if len(sys.argv) > 2 else "python"

try:
    with tavo.open(file, data_size=16, flags=tavo.CREATE | tavo.CHECKSUM, max_size=4 << 20) as db:
        db[tavo.key_id(name)] = name.encode()[:16].ljust(16, b"\0")
        for record_id, data in db.items():  # ascending ID order
            print(f"0x{record_id:016X} {data.rstrip(bytes(1)).decode()}")
        db.save()
except tavo.Error as e:
    sys.exit(str(e))  # what failed, and why
