"""A reader of database files written from docs/FORMAT.md alone, run over
files the module saves with every combination of the checksum and scramble
flags: the page must be enough to read every byte back."""
import hashlib
import struct

import pytest

import tavo

HEADER = struct.Struct("<4sI16s14I")
FIELDS = ("dwIndexBits dwIndexMask dwClusters dwHeaderSize dwDatabaseSize dwClusterSize "
          "dwCountSize dwDatabaseId dwRecordIDSize dwRecordDataSize dwRecordSize "
          "RecordsPerCluster dwClients dwFlags").split()
MASK = 0xFFFFFFFF


def step(x, v):
    return ((x + v) & MASK) ^ v


def unscramble(block: bytes, s: int) -> bytes:
    out = bytearray(block)
    t = s
    for i in range(0, len(block) - len(block) % 4, 4):
        c = struct.unpack_from("<I", block, i)[0]
        struct.pack_into("<I", out, i, c ^ t)
        t = step(t, c)
    return bytes(out)


def read(data: bytes):
    """(header fields, [(id, data, day)]) of a file, or an AssertionError."""
    sig, version, checksum, *rest = HEADER.unpack_from(data, 0)
    h = dict(zip(FIELDS, rest))
    assert sig == b"TAVO" and version == 0x00010000
    b, C, P, H = h["dwIndexBits"], h["dwClusters"], h["dwClusterSize"], h["dwHeaderSize"]
    assert C == 1 << b and h["dwIndexMask"] == (0 if b == 0 else ~((1 << (32 - b)) - 1) & MASK)
    assert H == -(-80 // P) * P and h["dwRecordSize"] == h["dwRecordIDSize"] + h["dwRecordDataSize"] + 8
    assert h["RecordsPerCluster"] == (P - 4) // h["dwRecordSize"]
    assert h["dwDatabaseSize"] >= H + C * P
    L = h["dwRecordSize"] - 4
    s = struct.unpack_from("<I", checksum)[0]
    scramble, digest = h["dwFlags"] & 2, h["dwFlags"] & 1
    md5 = hashlib.md5()
    head = bytearray(data[:80])
    head[8:24] = bytes(16)
    struct.pack_into("<I", head, 0x48, 0)
    md5.update(bytes(head) + bytes(H - 80))

    def block(at, n):
        nonlocal s
        raw = data[at:at + n]
        assert len(raw) == n, "the file ends early"
        plain = unscramble(raw, s) if scramble else raw
        if n >= 4:
            s = step(s, struct.unpack_from("<I", plain)[0])
        return plain

    records, at, previous = [], 80, None
    for i in range(C):
        (n,) = struct.unpack("<I", block(at, 4))
        at += 4
        assert n <= h["RecordsPerCluster"]
        for _ in range(n):
            rec = block(at, L)
            at += L
            md5.update(rec)
            (rid,) = struct.unpack_from("<Q", rec)
            assert (rid >> (64 - b) if b else 0) == i and (previous is None or rid > previous)
            previous = rid
            records.append((rid, rec[8:L - 4], struct.unpack_from("<I", rec, L - 4)[0]))
    assert at == len(data), "bytes after the last cluster"
    if digest:
        assert md5.digest() == checksum
    else:
        assert checksum == bytes(16)
    return h, records


@pytest.mark.parametrize("flags", [0, tavo.CHECKSUM, tavo.SCRAMBLE, tavo.CHECKSUM | tavo.SCRAMBLE])
@pytest.mark.parametrize("data_size", [5, 16])  # 5: saved records of 17 bytes, one plain trailing byte
def test_reader_from_the_page_reads_what_the_module_saves(tmp_path, flags, data_size):
    path = str(tmp_path / "f.tavo")
    # Enough records to grow past one cluster, so IDs spread over several.
    ids = [(k * 0x9E3779B97F4A7C15) & (2**64 - 1) for k in range(1, 400)] + [0, 2**64 - 1]
    with tavo.open(path, data_size=data_size, flags=tavo.CREATE | flags, initial_size=4096,
                   max_size=1 << 20, database_id=77) as db:
        for rid in ids:
            db[rid] = (rid % 251).to_bytes(1, "little") * data_size
        expected = dict(db.items())
        db.save()
    h, records = read(open(path, "rb").read())
    assert h["dwFlags"] & 3 == flags and h["dwDatabaseId"] == 77 and h["dwClusters"] > 1
    assert [r[0] for r in records] == sorted(ids)
    assert {rid: data for rid, data, _ in records} == expected
    assert len({day for *_, day in records}) == 1 and records[0][2] > 19000  # days since 1970


def test_reader_refuses_a_flipped_byte(tmp_path):
    path = str(tmp_path / "f.tavo")
    with tavo.open(path, data_size=8, flags=tavo.CREATE | tavo.CHECKSUM | tavo.SCRAMBLE) as db:
        db[1] = b"12345678"
        db.save()
    data = bytearray(open(path, "rb").read())
    data[-6] ^= 0x40
    with pytest.raises(AssertionError):
        read(bytes(data))
    with open(path, "wb") as f:
        f.write(data)
    with pytest.raises(tavo.DatabaseError) as e:  # the module agrees
        tavo.open(path)
    assert path in str(e.value)
