"""Tavo record databases from Python: the flat C API (libtavo_db) through
ctypes, so installing needs no compiler.

    import tavo
    with tavo.open("cache.tavo", data_size=16, flags=tavo.CREATE | tavo.CHECKSUM) as db:
        db[tavo.key_id("alice")] = b"sixteen bytes..."
        for record_id, data in db.items():
            print(hex(record_id), data)
        db.save()

A database is shared: every process (and every handle) that opens the same
file works on one live database and sees every change at once. A handle
belongs to one thread at a time; open one per thread for parallel work.
Iteration is in ascending ID order and is not a snapshot: records that
others add or delete meanwhile may or may not be seen, none is seen twice.

A database is a full mutable mapping of int IDs to bytes (pop, update,
setdefault, ...). One that is full at its max_size evicts records to make
room for a new one; every put that does so warns (EvictionWarning) by
default, or raises EvictedError or stays silent (open(on_evict=...)).
"""

import collections.abc
import ctypes
import os
import warnings
from typing import Iterator, NamedTuple, Optional, Tuple, Union

__all__ = [
    "open", "key_id", "Database", "Info",
    "Error", "NotFoundError", "NotOpenError", "BadArgumentError", "FileFormatError",
    "ShapeError", "FullError", "LockTimeoutError", "ModuleError", "DatabaseError",
    "EvictedError", "EvictionWarning",
    "CHECKSUM", "SCRAMBLE", "COMPACT_ON_SAVE", "SAVE_ON_CLOSE", "CREATE", "SHARED_READS",
]

# Flags of open(): what a save writes and when, and how the database is found.
CHECKSUM = 0x01         # saved files carry an MD5 digest, checked on load
SCRAMBLE = 0x02         # saved files have a scrambled body (not encryption)
COMPACT_ON_SAVE = 0x04  # a save first drops records older than max_age_days
SAVE_ON_CLOSE = 0x10    # closing the last handle saves the database
CREATE = 0x100          # make a new database when neither a live one nor the file exists
# Shared reads: a database this open creates or loads is read without the
# lock by every handle of every process (a handle joining a live database
# follows its setting); its records' access counts then count only the
# lookups that took the lock (a lower bound). info().flags shows it.
SHARED_READS = 0x200

_UPDATED = 0x1E296001
_EVICTED = 0x1E296002  # TAVO_DB_EVICTED: stored, after evicting others
_BAD_PARAMETER = -0x7FFFFFBA  # errDV_BAD_PARAMETER, 0x80000046 as a signed value
_ERRORS_NOT_FOUND = -0x7FFFFFB4  # errNOT_FOUND, 0x8000004C as a signed value


def _code(v: int) -> int:
    return v - (1 << 32) if v >= 1 << 31 else v


class Error(Exception):
    """A failed call: .code (the result value), .name (e.g. "errNOT_FOUND")
    and .message (what failed, in plain words)."""

    def __init__(self, code: int, name: str, message: str):
        super().__init__(message)
        self.code = code
        self.name = name
        self.message = message

    def __str__(self) -> str:
        return self.message


class NotFoundError(Error, KeyError):
    """No record with that ID."""


class NotOpenError(Error):
    """The database is closed (or was never opened)."""


class BadArgumentError(Error, ValueError):
    """An argument does not fit the database (a data size, an option)."""


class FileFormatError(Error):
    """The file is not a Tavo database, or of a version this library cannot read."""


class ShapeError(Error):
    """A live database of that file exists with another record size."""


class FullError(Error):
    """The database cannot grow to hold what was asked."""


class LockTimeoutError(Error, TimeoutError):
    """Another process held the database's lock for too long."""


class ModuleError(Error):
    """The Tavo module could not be found or loaded."""


class DatabaseError(Error):
    """Any other failure: a missing or damaged file, a failed read or write."""


class EvictedError(Error):
    """A put stored its record but, the database being full at its
    max_size, evicted .evicted other records to make room (raised only with
    open(on_evict="raise"); the record is stored all the same)."""

    def __init__(self, code: int, name: str, message: str, evicted: int):
        super().__init__(code, name, message)
        self.evicted = evicted


class EvictionWarning(UserWarning):
    """A put evicted records to make room (open(on_evict="warn"), the
    default). Its text names the database only, so Python's default filter
    shows it once per line of the program that puts, not once per put;
    .record_id and .evicted tell this put's record and losses, and the
    database's .evictions counts them all."""

    def __init__(self, message: str, record_id: int = 0, evicted: int = 0):
        super().__init__(message)
        self.record_id = record_id
        self.evicted = evicted


_ERRORS = {
    _code(0x8000004C): NotFoundError,
    _code(0x800000C2): NotOpenError,
    _code(0x80000046): BadArgumentError,
    _code(0x8000004A): FileFormatError,
    _code(0x80000042): FileFormatError,
    _code(0x800000D1): ShapeError,
    _code(0x80000062): FullError,
    _code(0x80000065): LockTimeoutError,
    _code(0x80000071): ModuleError,
}


class _Options(ctypes.Structure):
    _fields_ = [
        ("struct_size", ctypes.c_uint32),
        ("data_size", ctypes.c_uint32),
        ("flags", ctypes.c_uint32),
        ("max_size", ctypes.c_uint32),
        ("max_age_days", ctypes.c_uint32),
        ("initial_size", ctypes.c_uint32),
        ("database_id", ctypes.c_uint32),
        ("module_path", ctypes.c_char_p),
    ]


class _Info(ctypes.Structure):
    _fields_ = [
        ("database_id", ctypes.c_uint32),
        ("id_size", ctypes.c_uint32),
        ("data_size", ctypes.c_uint32),
        ("flags", ctypes.c_uint32),
        ("records", ctypes.c_uint64),
    ]


class Info(NamedTuple):
    """The shape and fill of a database."""
    database_id: int
    id_size: int
    data_size: int
    flags: int
    records: int


def _library_path() -> str:
    env = os.environ.get("TAVO_DB_LIBRARY")
    if env:
        return env
    try:
        from . import _location  # written by the install, relative to this package
        return os.path.normpath(os.path.join(os.path.dirname(__file__), _location.LIBRARY))
    except ImportError:
        return "libtavo_db.so.1"  # the loader's search path


def _load():
    lib = ctypes.CDLL(_library_path())
    db_p = ctypes.c_void_p
    u64 = ctypes.c_uint64
    sig = {
        "tavo_db_open": (ctypes.c_int32, [ctypes.c_char_p, ctypes.POINTER(_Options), ctypes.POINTER(db_p)]),
        "tavo_db_close": (ctypes.c_int32, [db_p]),
        "tavo_db_free": (None, [db_p]),
        "tavo_db_get": (ctypes.c_int32, [db_p, u64, ctypes.c_void_p, ctypes.c_size_t]),
        "tavo_db_put": (ctypes.c_int32, [db_p, u64, ctypes.c_char_p, ctypes.c_size_t]),
        "tavo_db_evictions": (ctypes.c_int32, [db_p, ctypes.POINTER(ctypes.c_uint32),
                                               ctypes.POINTER(u64)]),
        "tavo_db_delete": (ctypes.c_int32, [db_p, u64]),
        "tavo_db_contains": (ctypes.c_int32, [db_p, u64]),
        "tavo_db_next": (ctypes.c_int32, [db_p, u64, ctypes.POINTER(u64), ctypes.c_void_p, ctypes.c_size_t]),
        "tavo_db_info_get": (ctypes.c_int32, [db_p, ctypes.POINTER(_Info)]),
        "tavo_db_save": (ctypes.c_int32, [db_p, ctypes.c_char_p]),
        "tavo_db_clear": (ctypes.c_int32, [db_p]),
        "tavo_db_last_error": (ctypes.c_char_p, [db_p]),
        "tavo_db_status_name": (ctypes.c_char_p, [ctypes.c_int32]),
        "tavo_key_id": (u64, [ctypes.c_char_p, ctypes.c_size_t]),
    }
    for name, (res, args) in sig.items():
        fn = getattr(lib, name)
        fn.restype = res
        fn.argtypes = args
    return lib


_lib = None


def _c():
    global _lib
    if _lib is None:
        _lib = _load()
    return _lib


def _raise(code: int, handle) -> None:
    lib = _c()
    message = (lib.tavo_db_last_error(handle) or b"").decode("utf-8", "replace")
    name = lib.tavo_db_status_name(code).decode()
    raise _ERRORS.get(code, DatabaseError)(code, name, message or name)


def _check(code: int, handle) -> int:
    if code < 0:
        _raise(code, handle)
    return code


def _path_bytes(path) -> bytes:
    return os.fsencode(path)


def _id(record_id) -> int:
    if isinstance(record_id, bool) or not isinstance(record_id, int):
        raise TypeError(f"a record ID is an int, not {type(record_id).__name__}")
    if not 0 <= record_id < 1 << 64:
        raise OverflowError(f"record ID {record_id} is not an unsigned 64-bit number")
    return record_id


def key_id(text: Union[str, bytes]) -> int:
    """The record ID of a text key: the first 8 bytes of the MD5 of its
    UTF-8 bytes, read little-endian (the tool's --key does the same)."""
    data = text.encode("utf-8") if isinstance(text, str) else bytes(text)
    return _c().tavo_key_id(data, len(data))


_ON_EVICT = ("warn", "raise", "ignore")


def _u32(name: str, value) -> int:
    """A size or number for one of the module's 32-bit fields: refused, not
    wrapped, when it does not fit."""
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{name} is an int, not {type(value).__name__}")
    if not 0 <= value <= 0xFFFFFFFF:
        raise BadArgumentError(
            _BAD_PARAMETER, "errDV_BAD_PARAMETER",
            f"{name}={value} does not fit the module's 32-bit field (0 to 4294967295)")
    return value


class Database(collections.abc.MutableMapping):
    """An open database; see open(). A mutable mapping of int IDs to bytes
    of data_size, and a context manager that closes it."""

    def __init__(self, handle: int, path: str, on_evict: str = "warn"):
        self._h = ctypes.c_void_p(handle)
        self.path = path
        self.on_evict = on_evict
        info = self.info()
        self.data_size = info.data_size

    def __del__(self):
        h = getattr(self, "_h", None)
        if h is not None and h.value and _lib is not None:
            _lib.tavo_db_free(h)
            self._h = None

    def __enter__(self) -> "Database":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def close(self) -> None:
        """Closes the database (saving it when SAVE_ON_CLOSE asks and this
        is the last handle attached). Later calls raise NotOpenError."""
        _check(_c().tavo_db_close(self._h), self._h)

    def __getitem__(self, record_id: int) -> bytes:
        buf = ctypes.create_string_buffer(self.data_size)
        _check(_c().tavo_db_get(self._h, _id(record_id), buf, self.data_size), self._h)
        return buf.raw

    def get(self, record_id: int, default=None):
        try:
            return self[record_id]
        except NotFoundError:
            return default

    def __setitem__(self, record_id: int, data) -> None:
        self._put(record_id, data)

    # MutableMapping gives pop, popitem, update and setdefault from these.

    def put(self, record_id: int, data) -> bool:
        """Adds or overwrites a record; True when it overwrote. The data is
        bytes-like (bytes, bytearray, memoryview, ...) of exactly data_size
        bytes. A put into a full cluster of a database at its max_size
        evicts up to 10 other records first; what then happens is open()'s
        on_evict: a warning, EvictedError, or nothing."""
        return self._put(record_id, data)

    def _put(self, record_id: int, data) -> bool:
        if isinstance(data, (str, int)):
            raise TypeError(f"record data is bytes-like, not {type(data).__name__}")
        raw = memoryview(data).tobytes()
        record_id = _id(record_id)
        code = _check(_c().tavo_db_put(self._h, record_id, raw, len(raw)), self._h)
        if code == _EVICTED and self.on_evict != "ignore":
            lost = self.last_evicted
            message = (f"record 0x{record_id:016X} stored, {lost} "
                       f"record{'s' if lost != 1 else ''} evicted to make room: "
                       f"{self.path} is full at its max_size")
            if self.on_evict == "raise":
                raise EvictedError(code, "warnRECORDS_EVICTED", message, lost)
            warning = EvictionWarning(
                f"{self.path}: records evicted to make room, the database is full at its "
                f"max_size (db.evictions counts them; open(on_evict=...) chooses what a put "
                f"that evicts does)", record_id, lost)
            warnings.warn(warning, stacklevel=3)  # the caller's line
        return code == _UPDATED

    def _evictions(self) -> Tuple[int, int]:
        last, total = ctypes.c_uint32(), ctypes.c_uint64()
        _check(_c().tavo_db_evictions(self._h, ctypes.byref(last), ctypes.byref(total)), self._h)
        return last.value, total.value

    @property
    def last_evicted(self) -> int:
        """Records the last put of this handle evicted (0: none)."""
        return self._evictions()[0]

    @property
    def evictions(self) -> int:
        """Records the puts of this handle have evicted since it was opened."""
        return self._evictions()[1]

    def __delitem__(self, record_id: int) -> None:
        _check(_c().tavo_db_delete(self._h, _id(record_id)), self._h)

    def __contains__(self, record_id) -> bool:
        if isinstance(record_id, bool) or not isinstance(record_id, int) or not 0 <= record_id < 1 << 64:
            return False
        return _check(_c().tavo_db_contains(self._h, record_id), self._h) == 1

    def __len__(self) -> int:
        return self.info().records

    def _walk(self, with_data: bool) -> Iterator[Tuple[int, Optional[bytes]]]:
        lib = _c()
        found = ctypes.c_uint64()
        size = self.data_size if with_data else 0
        buf = ctypes.create_string_buffer(size) if with_data else None
        start = 0
        while True:
            code = lib.tavo_db_next(self._h, start, ctypes.byref(found), buf, size)
            if code == _ERRORS_NOT_FOUND:
                return
            _check(code, self._h)
            yield found.value, (buf.raw if with_data else None)
            if found.value == (1 << 64) - 1:
                return
            start = found.value + 1

    def __iter__(self) -> Iterator[int]:
        """Record IDs in ascending order."""
        return (record_id for record_id, _ in self._walk(False))

    def items(self) -> "_ItemsView":
        """(ID, data) pairs in ascending ID order, each walk one pass that
        reads the data with the IDs (reading is not an access)."""
        return _ItemsView(self)

    def values(self) -> "_ValuesView":
        return _ValuesView(self)

    def info(self) -> Info:
        out = _Info()
        _check(_c().tavo_db_info_get(self._h, ctypes.byref(out)), self._h)
        return Info(out.database_id, out.id_size, out.data_size, out.flags, out.records)

    def save(self, path=None) -> None:
        """Saves to 'path', or to the file the database was opened from.
        The file is replaced only by a complete new one."""
        _check(_c().tavo_db_save(self._h, None if path is None else _path_bytes(path)), self._h)

    def clear(self) -> None:
        """Empties the database, for every process at once."""
        _check(_c().tavo_db_clear(self._h), self._h)

    def __repr__(self) -> str:
        return f"<tavo.Database {self.path!r}>"

    # A database is a handle, equal only to itself (not a value compared
    # record by record, as Mapping would make it).
    __eq__ = object.__eq__
    __hash__ = object.__hash__


class _ItemsView(collections.abc.ItemsView):
    def __iter__(self):
        return self._mapping._walk(True)


class _ValuesView(collections.abc.ValuesView):
    def __iter__(self):
        return (data for _, data in self._mapping._walk(True))


def open(path, data_size: int = 0, flags: int = 0, max_size: int = 0, max_age_days: int = 0,
         initial_size: int = 0, database_id: int = 0, module: Optional[str] = None,
         on_evict: str = "warn") -> Database:
    """Opens the database of 'path': joins the live database of that file if
    some process has one, else loads the file, else (with CREATE) makes a new
    one of data_size-byte records. A zero size or age takes the default:
    max_size the limit kept with the file (its user.tavo.max_size extended
    attribute), else 1 MiB; max_age_days 180; initial_size 64 KiB (the
    tool's create starts at 1 MiB). A max_size given is kept with the file
    by the handle's saves. A nonzero data_size must match an existing
    database's. Sizes, days, flags and database_id are 32-bit: a larger
    value raises BadArgumentError. 'module' names the module file (default:
    $TAVO_MODULE, else the one installed with the library). 'on_evict' says
    what a put that evicted records does: "warn" (EvictionWarning), "raise"
    (EvictedError, the record stored all the same) or "ignore"."""
    if on_evict not in _ON_EVICT:
        raise ValueError(f"on_evict is one of {', '.join(map(repr, _ON_EVICT))}, not {on_evict!r}")
    opts = _Options()
    opts.struct_size = ctypes.sizeof(_Options)
    opts.data_size = _u32("data_size", data_size)
    opts.flags = _u32("flags", flags)
    opts.max_size = _u32("max_size", max_size)
    opts.max_age_days = _u32("max_age_days", max_age_days)
    opts.initial_size = _u32("initial_size", initial_size)
    opts.database_id = _u32("database_id", database_id)
    opts.module_path = None if module is None else _path_bytes(module)
    handle = ctypes.c_void_p()
    code = _c().tavo_db_open(_path_bytes(path), ctypes.byref(opts), ctypes.byref(handle))
    if code < 0:
        _raise(code, None)
    return Database(handle.value, os.fspath(path), on_evict)
