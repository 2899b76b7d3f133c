"""Files a run writes: the results table of a sweep (its columns, its rows
read back and checked, its rewrite and its lock), metric rows as CSV, and
the check that no output is an input or another output."""

import csv
import math
import os

from .. import MAX_HORIZONS
from .scoring import COLUMNS
from .settings import SETTINGS, format_number
from .space import SpaceError


def write_csv(rows, out, columns=COLUMNS):
    """Writes metric rows (dicts) as CSV to a path or a text stream."""
    if isinstance(out, (str, bytes)) or hasattr(out, "__fspath__"):
        with open(out, "w", newline="") as f:
            return write_csv(rows, f, columns)
    writer = csv.writer(out, lineterminator="\n")
    writer.writerow(columns)
    for row in rows:
        writer.writerow([format_number(row[c]) for c in columns])


def _file_keys(path):
    """What names one file: its real path, and its device and inode when it
    exists (which hard links share)."""
    try:
        st = os.stat(path)
        inode = (st.st_dev, st.st_ino)
    except OSError:
        inode = None
    return os.path.realpath(path), inode


def refuse_aliases(writes, reads=()):
    """Raises ValueError when a file a run writes is, through any link, a file
    it reads or another file it writes, or lies in a directory that does not
    exist (said before anything runs, and of the file given, not of a lock or
    a temporary file beside it). writes, reads: (what, path) pairs."""
    known = [("%s %s" % (what, path), _file_keys(path)) for what, path in reads]
    for what, path in writes:
        directory = os.path.dirname(os.fspath(path)) or os.curdir
        if not os.path.isdir(directory):
            raise ValueError("%s %s: the directory %s does not exist" % (what, path, directory))
        real, inode = _file_keys(path)
        for other, (other_real, other_inode) in known:
            if real == other_real or (inode is not None and inode == other_inode):
                raise ValueError("%s %s is the same file as %s: give another file"
                                 % (what, path, other))
        known.append(("%s %s" % (what, path), (real, inode)))


def result_columns():
    return ("series",) + tuple(SETTINGS) + ("window",) + COLUMNS


def _row_texts(name, settings, metrics):
    return [name] + [format_number(settings[k]) for k in SETTINGS] + \
        [format_number(metrics["window"])] + [format_number(metrics[c]) for c in COLUMNS]


def _expected_horizons(settings):
    return min(MAX_HORIZONS, max(1, settings["horizon_count"]))


def _is_number(text):
    try:
        return math.isfinite(float(text))
    except ValueError:
        return False


def null_columns():
    """The surrogates' table: the space's seed and the draw, then a results row."""
    return ("seed", "draw") + result_columns()


def read_results(path, check=None, columns=None):
    """The rows of a results CSV as lists of texts (the header checked against
    columns, default result_columns()). check: a function(row, where) that
    raises SpaceError for a row the space cannot have; where names the file
    and line."""
    columns = columns or result_columns()
    with open(path, "rb") as f:
        data = f.read()
    try:
        if b"\x00" in data:
            raise UnicodeDecodeError("utf-8", data, 0, 1, "NUL byte")
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        raise SpaceError("%s is not a results table (it is not text): give another --out"
                         % path) from None
    if text and not text.endswith("\n"):
        text = text[:text.rfind("\n") + 1]  # a row cut short by a kill
    rows = list(csv.reader(text.splitlines()))
    if not rows:
        return []
    if tuple(rows[0]) != columns:
        raise SpaceError("%s is not a results table of this version (its columns differ); "
                         "give another --out" % path)
    width = len(columns)
    for number, row in enumerate(rows[1:], 2):
        where = "%s: line %d" % (path, number)
        if len(row) != width:
            raise SpaceError("%s: %d fields, a results row has %d; give another --out or "
                             "mend the line" % (where, len(row), width))
        if check is not None:
            check(row, where)
    return rows[1:]


def _row_checker(order, expected, folds):
    """Checks a recorded row against the space: a task of the space, a window
    and a horizon it has, a number (or nothing) in every metric column."""
    key_width = 1 + len(SETTINGS)
    window_at = key_width
    horizon_at = key_width + 1
    metric_names = result_columns()[key_width + 2:]

    def check(row, where):
        key = tuple(row[:key_width])
        if key not in order:
            raise SpaceError("%s holds results of another space (series %s with other "
                             "settings); give another --out" % (where, row[0]))
        window, horizon = row[window_at], row[horizon_at]
        last = folds + 1 if folds else 0  # 0: the whole scored part; 1..K+1: the folds'
        if not (window.isdigit() and int(window) <= last):
            raise SpaceError("%s: window %r: the space has windows 0 to %d; give another "
                             "--out" % (where, window, last))
        if not (horizon.isdigit() and 1 <= int(horizon) <= expected[key]):
            raise SpaceError("%s: horizon %r: the space has horizons 1 to %d; give another "
                             "--out" % (where, horizon, expected[key]))
        for name, text in zip(metric_names, row[key_width + 2:]):
            if text and not _is_number(text):
                raise SpaceError("%s: column %s: %r is not a number; give another --out"
                                 % (where, name, text))

    return check


def _write_table(path, rows, lock, columns=None):
    """Writes header (columns, default result_columns()) and rows to path
    through a temporary file and a rename; the new file is held by the
    sweep's lock before it takes the table's place."""
    temp = "%s.tmp.%d" % (path, os.getpid())
    with open(temp, "w", newline="") as f:
        writer = csv.writer(f, lineterminator="\n")
        writer.writerow(columns or result_columns())
        writer.writerows(rows)
        f.flush()
        os.fsync(f.fileno())
        lock.hold(f.fileno())
    os.replace(temp, path)


class _TableLock(object):
    """An exclusive lock on a results table for one sweep. A lock file beside
    the table's real path (kept, so that a second sweep on the same table, or
    on a symbolic link to it, refuses at once), and a lock on every file that
    has been the table during the run, so that a sweep on a hard link to it
    refuses too. `table` is the real path, which the sweep writes, so a
    symbolic link stays one."""

    def __init__(self, path):
        self.table = os.path.realpath(path)
        self.path = self.table + ".lock"
        self.file = None
        self.held = []

    def __enter__(self):
        self.file = open(self.path, "a+")
        try:
            try:
                import fcntl

                # A POSIX record lock belongs to this process: the worker
                # processes it forks do not hold it after it ends.
                fcntl.lockf(self.file.fileno(), fcntl.LOCK_EX | fcntl.LOCK_NB)
            except ImportError:
                import msvcrt

                msvcrt.locking(self.file.fileno(), msvcrt.LK_NBLCK, 1)
        except OSError:
            self.__exit__()
            raise self.busy() from None
        try:
            table = open(self.table, "rb") if os.path.exists(self.table) else None
        except OSError:
            self.__exit__()
            raise
        if table is not None:
            with table:
                try:
                    self.hold(table.fileno())
                except OSError:
                    self.__exit__()
                    raise self.busy() from None
        return self

    def busy(self):
        return SpaceError("another sweep is writing %s (it holds %s, or the table under "
                          "another name): wait for it to end, or give another --out"
                          % (self.table, self.path))

    def hold(self, fd):
        """Locks the file open at fd until the sweep ends. A record lock would
        go with any other descriptor of the file this process closes (each
        read of the table), so this is a lock of the open file, on a
        duplicate of fd; where there is none (Windows), the lock file alone
        guards the table."""
        try:
            import fcntl
        except ImportError:
            return
        held = os.dup(fd)
        try:
            fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            os.close(held)
            raise
        self.held.append(held)

    def __exit__(self, *_):
        for fd in self.held:
            os.close(fd)
        self.held = []
        if self.file is not None:
            self.file.close()  # closing releases the lock


def _float(text):
    return float(text) if text not in ("", None) else None


# The metric columns that count, written and read back as whole numbers.
COUNTS = ("horizon", "samples", "resolved", "calls")


def typed_row(texts):
    """A row of the table (texts in result_columns' order) as the API gives
    it: the series, each setting in its type, the window and the counts as
    whole numbers, the other metrics as floats, None where a metric is empty."""
    row = dict(zip(result_columns(), texts))
    for name, default in SETTINGS.items():
        kind = type(default)
        text = row[name]
        row[name] = (text == "1") if kind is bool else text if kind is str else kind(float(text)) \
            if kind is int else float(text)
    row.update(_numbers(row))
    return row


def _numbers(row):
    """A recorded row (texts by column) with its metrics as numbers, the
    counts as whole numbers (so that what is written from it reads as it
    did when it was computed)."""
    out = {c: (int(row[c]) if c in COUNTS else _float(row[c])) for c in COLUMNS}
    out["window"] = int(row["window"])
    return out
