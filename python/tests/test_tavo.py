"""The Python package against the real library and module: the mapping
protocol, iteration in ID order, errors with their classes and messages,
and two processes sharing one live database."""
import collections.abc
import os
import subprocess
import sys
import textwrap
import warnings

import pytest

import tavo


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "db.tavo")


def record(n: int) -> bytes:
    return n.to_bytes(8, "little")


def test_mapping_protocol_save_and_load_back(path):
    ids = [2**64 - 1, 0, 42, 2**63, 7]
    with tavo.open(path, data_size=8, flags=tavo.CREATE | tavo.CHECKSUM | tavo.SCRAMBLE) as db:
        for i in ids:
            db[i] = record(i)
        assert db.put(42, record(43)) is True
        assert db.put(8, bytearray(record(8))) is False
        del db[8]
        assert 42 in db and 8 not in db and "42" not in db and -1 not in db
        assert len(db) == 5
        assert db.info() == tavo.Info(0, 8, 8, tavo.CHECKSUM | tavo.SCRAMBLE, 5)
        db.save()
    with tavo.open(path) as db:  # the file: no live database is left
        assert list(db) == sorted(ids)
        assert dict(db.items()) == {i: record(43 if i == 42 else i) for i in ids}
        assert db[2**63] == record(2**63)
        assert db.get(9, b"none") == b"none"
        db.clear()
        assert list(db.values()) == []


def test_errors_carry_class_code_and_message(path, tmp_path):
    missing = str(tmp_path / "missing.tavo")
    with pytest.raises(tavo.DatabaseError) as e:
        tavo.open(missing)
    assert missing in e.value.message and "No such file or directory" in str(e.value)
    assert e.value.name == "errFAILURE"

    junk = tmp_path / "junk.tavo"
    junk.write_bytes(b"x" * 200)
    with pytest.raises(tavo.FileFormatError) as e:
        tavo.open(str(junk))
    assert e.value.name == "errBAD_SIGNATURE" and str(junk) in e.value.message

    with tavo.open(path, data_size=4, flags=tavo.CREATE) as db:
        with pytest.raises(tavo.NotFoundError) as e:
            db[5]
        assert isinstance(e.value, KeyError)
        assert "0x0000000000000005" in str(e.value)
        with pytest.raises(tavo.BadArgumentError) as e:
            db[5] = b"abc"
        assert "a buffer of 3 bytes for records of 4" in str(e.value)
        with pytest.raises(tavo.ShapeError):
            tavo.open(path, data_size=16, flags=tavo.CREATE)
        with pytest.raises(TypeError):
            db["5"] = b"abcd"
        with pytest.raises(OverflowError):
            db[2**64] = b"abcd"
    # Every call on a closed database.
    for call in (lambda: db[1], lambda: db.__setitem__(1, b"abcd"), lambda: db.__delitem__(1),
                 lambda: 1 in db, lambda: len(db), lambda: list(db), db.info, db.save, db.clear):
        with pytest.raises(tavo.NotOpenError) as e:
            call()
        assert "not open" in str(e.value) and e.value.name == "errNOT_INITIALIZED"
    db.close()  # again: harmless

    with pytest.raises(tavo.ModuleError) as e:
        tavo.open(path, data_size=4, flags=tavo.CREATE, module="/nonexistent/libtavo.so")
    assert "/nonexistent/libtavo.so" in str(e.value)


def test_key_id_is_the_md5_rule():
    assert tavo.key_id("abc") == 0xB04FD23C98500190
    assert tavo.key_id(b"abc") == tavo.key_id("abc")
    assert tavo.key_id("") == 0x04B2008FD98C1DD4


# The child joins the parent's live database (there is no file), answers,
# then waits for a line and reports what it sees after the parent's change.
CHILD = textwrap.dedent("""
    import sys, tavo
    with tavo.open(sys.argv[1]) as db:
        db[2] = b"child..."
        print(db[1].decode(), len(db), flush=True)
        sys.stdin.readline()
        print(1 in db, db.get(3), flush=True)
""")


def test_two_processes_share_one_live_database(path):
    with tavo.open(path, data_size=8, flags=tavo.CREATE) as db:
        db[1] = b"parent.."
        child = subprocess.Popen([sys.executable, "-c", CHILD, path], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, text=True, env=os.environ.copy())
        try:
            assert child.stdout.readline().split() == ["parent..", "2"]
            assert db[2] == b"child..."
            del db[1]
            db[3] = b"three..."
            child.stdin.write("go\n")
            child.stdin.flush()
            assert child.stdout.readline().strip() == "False b'three...'"
        finally:
            child.stdin.close()
            assert child.wait(timeout=30) == 0
        assert sorted(db) == [2, 3]
    assert not os.path.exists(path)  # nothing asked for a save


SHARED_CHILD = textwrap.dedent("""
    import sys, tavo
    with tavo.open(sys.argv[1]) as db:  # asks for nothing: follows the live database
        print(bool(db.info().flags & tavo.SHARED_READS), db[1], flush=True)
        db[2] = b"child..."
""")


@pytest.mark.parametrize("asked", [0, tavo.SHARED_READS])
def test_shared_reads_are_the_databases_for_every_handle(path, asked):
    with tavo.open(path, data_size=8, flags=tavo.CREATE | asked) as db:
        assert db.info().flags & tavo.SHARED_READS == asked
        db[1] = b"parent.."
        out = subprocess.run([sys.executable, "-c", SHARED_CHILD, path], capture_output=True,
                             text=True, env=os.environ.copy(), timeout=30)
        assert out.returncode == 0, out.stderr
        assert out.stdout.split() == [str(bool(asked)), "b'parent..'"]
        assert db[2] == b"child..."


def fill_small(db, puts=10000):
    """Puts 'puts' new, well-spread IDs; returns the records evicted as the
    EvictionWarnings or EvictedErrors told them."""
    told = 0
    for i in range(puts):
        try:
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                db[tavo.key_id(str(i))] = record(i)
        except tavo.EvictedError as e:
            assert e.evicted == db.last_evicted >= 1 and e.name == "warnRECORDS_EVICTED"
            assert "evicted to make room" in str(e)
            told += e.evicted
            continue
        for w in caught:
            assert issubclass(w.category, tavo.EvictionWarning)
            assert w.filename == __file__  # points at the caller's line
            assert w.message.evicted == db.last_evicted >= 1
            assert w.message.record_id == tavo.key_id(str(i))
            assert "records evicted to make room" in str(w.message)
            told += w.message.evicted
    return told


@pytest.mark.parametrize("on_evict", ["warn", "raise", "ignore"])
def test_every_eviction_is_told_and_counted(path, on_evict):
    with tavo.open(path, data_size=8, flags=tavo.CREATE, max_size=64 << 10,
                   on_evict=on_evict) as db:
        told = fill_small(db)
        # Every ID was new: what is not there was evicted.
        lost = 10000 - len(db)
        assert lost > 0 and db.evictions == lost
        assert told == (0 if on_evict == "ignore" else lost)
        # The record of a put that raised EvictedError was stored all the same.
        assert db[tavo.key_id("9999")] == record(9999)
    with pytest.raises(ValueError):
        tavo.open(path, data_size=8, flags=tavo.CREATE, on_evict="complain")


@pytest.mark.parametrize("arg, value", [
    ("max_size", (4 << 30) + 8192),  # would wrap to 8 KiB
    ("max_size", 8 << 30),           # would wrap to 0, the default
    ("max_size", -1),
    ("initial_size", 1 << 32),
    ("data_size", (1 << 32) + 8),
    ("max_age_days", 1 << 40),
    ("database_id", 1 << 32),
    ("flags", 1 << 32 | tavo.CREATE),
])
def test_sizes_beyond_32_bits_are_refused(path, arg, value):
    args = dict(data_size=8, flags=tavo.CREATE)
    args[arg] = value
    with pytest.raises(tavo.BadArgumentError) as e:
        tavo.open(path, **args)
    assert f"{arg}={value} does not fit" in str(e.value)
    assert not os.path.exists(path)
    with pytest.raises(TypeError):
        tavo.open(path, data_size=8, flags=tavo.CREATE, max_size=1.5)


def test_a_full_mutable_mapping(path):
    assert issubclass(tavo.Database, collections.abc.MutableMapping)
    with tavo.open(path, data_size=8, flags=tavo.CREATE) as db:
        db.update({1: record(1), 2: record(2)}, **{})
        db.update([(3, record(3))])
        assert db.setdefault(3, record(0)) == record(3)
        assert db.setdefault(4, record(4)) == record(4)
        assert db.pop(1) == record(1) and 1 not in db
        assert db.pop(1, None) is None
        with pytest.raises(KeyError):
            db.pop(1)
        assert db.popitem() == (2, record(2))
        assert list(db.keys()) == [3, 4] and len(db.keys()) == 2
        assert list(db.items()) == [(3, record(3)), (4, record(4))]
        assert (3, record(3)) in db.items()
        assert list(db.values()) == [record(3), record(4)]
        assert db == db and db != {3: record(3), 4: record(4)}  # a handle, not a value
        assert len({db}) == 1
        # Data is bytes-like; an int would be bytes(16), sixteen zeros.
        for bad in (16, 8, "eight...", None):
            with pytest.raises(TypeError):
                db.put(5, bad)
            with pytest.raises(TypeError):
                db[5] = bad
        assert 5 not in db
        db.put(5, memoryview(record(5)))
        assert db[5] == record(5)


def test_the_default_filter_warns_once_per_line(path):
    script = textwrap.dedent("""
        import sys, tavo
        with tavo.open(sys.argv[1], data_size=8, flags=tavo.CREATE, max_size=64 << 10) as db:
            for i in range(10000):
                db[tavo.key_id(str(i))] = bytes(8)
            print(db.evictions)
    """)
    env = {k: v for k, v in os.environ.items() if k != "PYTHONWARNINGS"}
    r = subprocess.run([sys.executable, "-c", script, path], capture_output=True, text=True,
                       env=env, timeout=60)
    assert r.returncode == 0, r.stderr
    assert int(r.stdout) > 0
    assert r.stderr.count("EvictionWarning") == 1, r.stderr


def test_the_size_limit_stays_with_the_file(path):
    with tavo.open(path, data_size=8, flags=tavo.CREATE, max_size=64 << 10) as db:
        db.save()
    assert os.getxattr(path, "user.tavo.max_size") == b"65536"
    # An open without max_size takes the kept 64 KiB: 10 000 records do not fit.
    with tavo.open(path, on_evict="ignore") as db:
        fill_small(db)
        assert db.evictions > 0
    # A resize kept by the save; the next open without max_size fits them all.
    with tavo.open(path, max_size=4 << 20) as db:
        db.save()
    assert os.getxattr(path, "user.tavo.max_size") == b"4194304"
    with tavo.open(path, on_evict="raise") as db:
        fill_small(db)
        assert db.evictions == 0
