"""Every state a crash can leave on disk, from a recorded run.

A run is recorded with strace (`record`): the system calls that touch files,
with every byte written. `Trace` turns the calls that change something below
the run's directory into events: directory operations (a file made, renamed,
removed), a file's data (the 4,096-byte blocks a write or a cut changes), its
size, its owner, mode and extended attributes, and the flushes. Two models
then build every state the disk may hold after a crash at each point of the
run (before the first event, between two events, after the last):

strict
    Events persist in their order; a crash cuts the sequence anywhere, and the
    write it cuts may persist as any subset of its blocks (the file then grows
    only as far as the blocks that persisted).

weak
    What ext4 (data=ordered and data=writeback), XFS and btrfs allow. Data
    and directory operations persist independently of each other. Directory
    operations persist in their order (a prefix of them), and a flush of a
    directory makes its entries durable. A file's unflushed blocks may each be
    lost: a block holds any one of the contents it had since the file's last
    flush. A file's size changes persist in their order, independently of its
    blocks (a size that persisted without its data shows zeros, or stale
    bytes, beyond what did); so do its owner, mode and attribute changes.
    fsync makes a file's data, size, owner, mode and attributes durable;
    fdatasync its data and size.

`check` then judges each state as a user would: the named file holds exactly
its old bytes or exactly the new ones, with the owner, mode and attributes it
had; every other name is as it was (a hard link of the file still the same
file as the named one); nothing new is there but one private file.

Only what the explorer models may touch the directory: a call it does not know
that succeeds on a file or directory below it is an error, never skipped.
"""

import itertools
import os
import re
import stat
import subprocess

from harness import strace

BLOCK = 4096
PRIVATE = ".temvaro-rewrite-"

# Calls that change nothing on disk (or nothing below the run's directory).
HARMLESS = frozenset("""
    access faccessat faccessat2 chdir fchdir close execve exit_group fcntl fcntl64 flistxattr
    fgetxattr fstat fstatfs fstatfs64 getcwd getdents getdents64 getxattr lgetxattr listxattr
    llistxattr lstat newfstatat poll ppoll pread64 preadv read readlink readlinkat readv
    select pselect6 stat statfs statx flock""".split())


class Unmodelled(Exception):
    """A call that may change a file in a way the explorer does not model."""


# --- strace's lines ---------------------------------------------------------

LINE = re.compile(r"^(\w+)\((.*)\)\s+=\s+(-?\d+|\?)(?:\s+(\w+).*)?$")


def split_args(text):
    """The top-level arguments of a call, as strace wrote them."""
    args, depth, start, i, quoted = [], 0, 0, 0, False
    while i < len(text):
        c = text[i]
        if quoted:
            if c == "\\":
                i += 1
            elif c == '"':
                quoted = False
        elif c == '"':
            quoted = True
        elif c in "{[(":
            depth += 1
        elif c in "}])":
            depth -= 1
        elif c == "," and depth == 0:
            args.append(text[start:i].strip())
            start = i + 1
        i += 1
    if text[start:].strip():
        args.append(text[start:].strip())
    return args


ESCAPES = {"n": 10, "t": 9, "r": 13, "v": 11, "f": 12, "\\": 92, '"': 34}


def string_arg(arg):
    """The bytes of a quoted argument (strace -x escapes)."""
    if not arg.startswith('"'):
        raise Unmodelled("not a string: %s" % arg)
    body = arg[1:arg.rindex('"')]
    out = bytearray()
    i = 0
    while i < len(body):
        c = body[i]
        if c != "\\":
            out.append(ord(c))
            i += 1
        elif body[i + 1] == "x":
            out.append(int(body[i + 2:i + 4], 16))
            i += 4
        elif body[i + 1] in ESCAPES:
            out.append(ESCAPES[body[i + 1]])
            i += 2
        else:
            m = re.match(r"[0-7]{1,3}", body[i + 1:])
            out.append(int(m.group(0), 8))
            i += 1 + len(m.group(0))
    return bytes(out)


class Call:
    def __init__(self, number, text):
        m = LINE.match(text)
        self.number, self.text = number, text
        self.ok = bool(m) and m.group(3) != "?" and int(m.group(3)) >= 0
        self.name = m.group(1) if m else None
        self.args = split_args(m.group(2)) if m else []
        self.result = int(m.group(3)) if m and m.group(3) != "?" else None


def record(command, log, cwd, env=None, timeout=30, options=()):
    """Runs `command` under strace (with further `options`, such as an
    injected failure), writing its calls on files to `log`; the exit
    status."""
    p = subprocess.run(list(strace("-x", "-s", "1000000", "-e", "trace=file,desc", *options,
                               log=log)) + list(command),
                       cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, timeout=timeout)
    return p.returncode


def program_calls(lines, program):
    """The calls from the last successful start of `program` on (a wrapper
    such as setpriv runs first)."""
    calls = [Call(i, l) for i, l in enumerate(lines, 1)]
    starts = [k for k, c in enumerate(calls) if c.name == "execve" and c.ok
              and string_arg(c.args[0]) == os.fsencode(program)]
    if not starts:
        raise Unmodelled("the trace never starts %s" % program)
    return calls[starts[-1]:]


# --- the files before the run -----------------------------------------------

class View:
    """What a user sees of a file: bytes, owner, mode, attributes."""

    def __init__(self, data, uid, gid, mode, xattrs):
        self.data, self.uid, self.gid, self.mode, self.xattrs = data, uid, gid, mode, xattrs

    def key(self):
        return (self.data, self.uid, self.gid, self.mode, tuple(sorted(self.xattrs.items())))


class Snapshot:
    """The names below `root` and the files they name, as the disk holds
    them: `names` maps a path to an inode number (a symbolic link to its
    text), `files` an inode number to its View."""

    def __init__(self, root):
        self.root = os.path.realpath(root)
        self.names, self.files, self.dirs = {}, {}, {self.root}
        for top, dirs, files in os.walk(self.root):
            for d in dirs:
                p = os.path.join(top, d)
                if os.path.islink(p):
                    self.names[p] = ("link", os.readlink(p))
                else:
                    self.dirs.add(p)
            for n in files:
                p = os.path.join(top, n)
                st = os.lstat(p)
                if stat.S_ISLNK(st.st_mode):
                    self.names[p] = ("link", os.readlink(p))
                    continue
                self.names[p] = st.st_ino
                if st.st_ino not in self.files:
                    with open(p, "rb") as f:
                        data = f.read()
                    xattrs = {k: os.getxattr(p, k, follow_symlinks=False)
                              for k in os.listxattr(p, follow_symlinks=False)}
                    self.files[st.st_ino] = View(data, st.st_uid, st.st_gid,
                                                 stat.S_IMODE(st.st_mode), xattrs)


# --- events -----------------------------------------------------------------

class Event:
    """One change, made by the call `call`:
    dir    ('create', path, ino) | ('rename', old, new) | ('unlink', path)
    size   ino, new size
    attr   ino, field ('owner', 'mode', 'xattr', 'unxattr'), value
    data   ino, offset, bytes (a write); grow, the size it gives when it
           makes the file longer (else None)
    flush  ino or a directory's path, 'all' or 'data'
    A cut or a write also lists, in `blocks`, the contents its file's blocks
    have after it ({block: bytes})."""

    def __init__(self, call, kind, **fields):
        self.call, self.kind, self.blocks = call, kind, {}
        self.__dict__.update(fields)


class Trace:
    """The events of a recorded run, on the files of `snapshot`.

    `uid`, `gid` and `umask` are the run's, for the files it makes."""

    def __init__(self, lines, program, snapshot, cwd, uid=0, gid=0, umask=0o022):
        self.snapshot, self.events = snapshot, []
        self.uid, self.gid, self.umask = uid, gid, umask
        self.calls = program_calls(lines, program)
        # What the run sees while it runs: names, file contents and sizes.
        self.names = dict(snapshot.names)
        self.data = {ino: bytearray(v.data) for ino, v in snapshot.files.items()}
        self.made = {}  # inode (ours) -> View when made
        self.fds = {}  # fd -> [('file', ino) | ('dir', path) | None, position]
        self.cwd = os.path.realpath(cwd)
        self.next_ino = -1
        for c in self.calls:
            if c.ok:
                self.take(c)

    # names

    def inside(self, path):
        root = self.snapshot.root
        return path == root or path.startswith(root + "/")

    def path_of(self, dirfd, name):
        name = os.fsdecode(name)
        if name.startswith("/"):
            return os.path.normpath(name)
        if dirfd == "AT_FDCWD":
            base = self.cwd
        else:
            what = self.fds.get(int(dirfd), [None])[0]
            if what is None or what[0] != "dir":
                return None
            base = what[1]
        return os.path.normpath(os.path.join(base, name))

    def resolve(self, path, follow=True):
        for _ in range(40):
            entry = self.names.get(path)
            if not (follow and isinstance(entry, tuple)):
                return path
            path = os.path.normpath(os.path.join(os.path.dirname(path), entry[1]))
        raise Unmodelled("a loop of links at %s" % path)

    def target(self, fd):
        return self.fds.get(fd, [None])[0]

    # events

    def add(self, call, kind, **fields):
        e = Event(call, kind, **fields)
        self.events.append(e)
        return e

    def blocks_after(self, e, ino, lo, hi):
        data = self.data[ino]
        for b in range(lo // BLOCK, -(-hi // BLOCK)):
            e.blocks[b] = bytes(data[b * BLOCK:(b + 1) * BLOCK]).ljust(BLOCK, b"\0")

    def cut(self, call, ino, size):
        data = self.data[ino]
        old = len(data)
        if size < old:
            del data[size:]
        else:
            data.extend(b"\0" * (size - old))
        e = self.add(call, "size", ino=ino, size=size)
        self.blocks_after(e, ino, min(old, size), max(old, size))

    def write(self, call, ino, offset, data):
        buf = self.data[ino]
        old = len(buf)
        if offset > old:
            buf.extend(b"\0" * (offset - old))
        buf[offset:offset + len(data)] = data
        e = self.add(call, "data", ino=ino, offset=offset, bytes=data,
                     grow=len(buf) if len(buf) > old else None)
        self.blocks_after(e, ino, min(old, offset), offset + len(data))

    def take(self, c):
        name, a = c.name, c.args
        if name in ("open", "openat", "creat"):
            self.open(c)
        elif name in ("write", "pwrite64"):
            what = self.target(int(a[0]))
            if what is None:
                return
            if what[0] != "file":
                raise Unmodelled(c.text)
            data = string_arg(a[1])[:c.result]
            if len(data) != c.result:
                raise Unmodelled("the bytes written are not all in the trace: " + c.text)
            at = self.fds[int(a[0])][1] if name == "write" else int(a[3])
            self.write(c, what[1], at, data)
            if name == "write":
                self.fds[int(a[0])][1] = at + c.result
        elif name == "lseek":
            if int(a[0]) in self.fds:
                self.fds[int(a[0])][1] = c.result
        elif name == "ftruncate":
            what = self.target(int(a[0]))
            if what is not None:
                self.cut(c, what[1], int(a[1]))
        elif name in ("fchown", "fchmod", "fsetxattr", "fremovexattr"):
            what = self.target(int(a[0]))
            if what is None:
                return
            if what[0] != "file":
                raise Unmodelled(c.text)
            if name == "fchown":
                self.add(c, "attr", ino=what[1], field="owner", value=(int(a[1]), int(a[2])))
            elif name == "fchmod":
                self.add(c, "attr", ino=what[1], field="mode", value=int(a[1], 8))
            elif name == "fsetxattr":
                value = string_arg(a[2])[:int(a[3])]
                self.add(c, "attr", ino=what[1], field="xattr",
                         value=(os.fsdecode(string_arg(a[1])), value))
            else:
                self.add(c, "attr", ino=what[1], field="unxattr",
                         value=os.fsdecode(string_arg(a[1])))
        elif name in ("fsync", "fdatasync"):
            what = self.target(int(a[0]))
            if what is not None:
                self.add(c, "flush", what=what, how="all" if name == "fsync" else "data")
        elif name in ("rename", "renameat", "renameat2"):
            if name == "rename":
                old, new = self.path_of("AT_FDCWD", string_arg(a[0])), \
                    self.path_of("AT_FDCWD", string_arg(a[1]))
            else:
                old, new = self.path_of(a[0], string_arg(a[1])), \
                    self.path_of(a[2], string_arg(a[3]))
                if name == "renameat2" and a[4] not in ("0", "RENAME_EXCHANGE"):
                    raise Unmodelled(c.text)
            if old is None or new is None:
                raise Unmodelled(c.text)
            if name == "renameat2" and a[4] == "RENAME_EXCHANGE":
                if c.result != 0:
                    return
                if self.inside(old) or self.inside(new):
                    self.names[old], self.names[new] = self.names[new], self.names[old]
                    self.add(c, "dir", op=("exchange", old, new))
            elif self.inside(old) or self.inside(new):
                self.names[new] = self.names.pop(old)
                self.add(c, "dir", op=("rename", old, new))
        elif name == "linkat" and a[4] == "AT_EMPTY_PATH" and not string_arg(a[1]):
            # A name given to an open file (one made without a name).
            what = self.target(int(a[0]))
            path = self.path_of(a[2], string_arg(a[3]))
            if what is None or path is None or what[0] != "file":
                raise Unmodelled(c.text)
            if c.result != 0:
                return
            if self.inside(path):
                self.names[path] = what[1]
                self.add(c, "dir", op=("create", path, what[1]))
        elif name in ("unlink", "unlinkat"):
            path = self.path_of("AT_FDCWD", string_arg(a[0])) if name == "unlink" else \
                self.path_of(a[0], string_arg(a[1]))
            if path is None or (name == "unlinkat" and a[2] != "0"):
                raise Unmodelled(c.text)
            if self.inside(path):
                del self.names[path]
                self.add(c, "dir", op=("unlink", path))
        elif name in ("dup", "dup2", "dup3") or (name == "fcntl" and "F_DUPFD" in a[1]):
            if int(a[0]) in self.fds:
                self.fds[c.result] = self.fds[int(a[0])]
        elif name == "close":
            self.fds.pop(int(a[0]), None)
        elif name == "ioctl" and ("GETFLAGS" in a[1] or "FSGETXATTR" in a[1]):
            pass  # reads the inode flags, or the project ID
        elif name == "fallocate" and a[1] == "FALLOC_FL_KEEP_SIZE":
            pass  # reserves blocks: neither a byte nor the size changes
        elif name == "ioctl" and "SETFLAGS" in a[1] and self.target(int(a[0])) is not None:
            # Inode flags: kept in their order with the owner and mode, not
            # checked.
            self.add(c, "attr", ino=self.target(int(a[0]))[1], field="flags", value=a[2])
        elif name == "ioctl" and "FSSETXATTR" in a[1] and self.target(int(a[0])) is not None:
            self.add(c, "attr", ino=self.target(int(a[0]))[1], field="project", value=a[2])
        elif name not in HARMLESS and self.touches(c):
            raise Unmodelled("the explorer does not know what %s does: %s" % (name, c.text))

    def touches(self, c):
        """Whether an argument of `c` names a file or directory below the
        run's directory: a descriptor (the first argument, or mmap's fifth),
        or a path."""
        fds = [c.args[0]] if c.args else []
        if c.name == "mmap" and len(c.args) > 4:
            fds.append(c.args[4])
        for fd in fds:
            if re.fullmatch(r"\d+", fd) and self.target(int(fd)) is not None:
                return True
        for arg in c.args:
            if arg.startswith('"'):
                path = self.path_of("AT_FDCWD", string_arg(arg))
                if path is not None and self.inside(path):
                    return True
        return False

    def open(self, c):
        a = c.args
        if c.name == "creat":
            dirfd, path, flags = "AT_FDCWD", string_arg(a[0]), "O_WRONLY|O_CREAT|O_TRUNC"
        elif c.name == "open":
            dirfd, path, flags = "AT_FDCWD", string_arg(a[0]), a[1]
        else:
            dirfd, path, flags = a[0], string_arg(a[1]), a[2]
        mode = int(a[-1], 8) if "O_CREAT" in flags or "O_TMPFILE" in flags else 0
        full = self.path_of(dirfd, path)
        if full is None:
            raise Unmodelled(c.text)
        full = self.resolve(full, follow="O_NOFOLLOW" not in flags)
        if not self.inside(full):
            self.fds[c.result] = [None, 0]
            return
        if "O_TMPFILE" in flags:
            # A file without a name in that directory, until linkat gives it
            # one.
            if c.result < 0:
                return
            ino = self.next_ino
            self.next_ino -= 1
            self.data[ino] = bytearray()
            self.made[ino] = View(b"", self.uid, self.gid, mode & ~self.umask & 0o7777, {})
            self.fds[c.result] = [("file", ino), 0]
            return
        if full in self.snapshot.dirs:
            self.fds[c.result] = [("dir", full), 0]
            return
        if full not in self.names:
            if "O_CREAT" not in flags:
                raise Unmodelled("an open of a file the explorer does not know: " + c.text)
            ino = self.next_ino
            self.next_ino -= 1
            self.names[full] = ino
            self.data[ino] = bytearray()
            self.made[ino] = View(b"", self.uid, self.gid, mode & ~self.umask & 0o7777, {})
            self.add(c, "dir", op=("create", full, ino))
        ino = self.names[full]
        self.fds[c.result] = [("file", ino), 0]
        if "O_TRUNC" in flags and ("O_WRONLY" in flags or "O_RDWR" in flags):
            self.cut(c, ino, 0)
        if "O_APPEND" in flags:
            raise Unmodelled(c.text)


# --- the states -------------------------------------------------------------

class Disk:
    """One state of the disk: names (path -> inode, or a link) and files
    (inode -> View)."""

    def __init__(self, names, files):
        self.names, self.files = names, files

    def key(self):
        return (tuple(sorted((p, str(i)) for p, i in self.names.items())),
                tuple(sorted((str(i), v.key()) for i, v in self.files.items())))


def apply_dir(names, op):
    names = dict(names)
    if op[0] == "create":
        names[op[1]] = op[2]
    elif op[0] == "rename":
        names[op[2]] = names.pop(op[1])
    elif op[0] == "exchange":
        names[op[1]], names[op[2]] = names[op[2]], names[op[1]]
    else:
        del names[op[1]]
    return names


def apply_attr(view_fields, e):
    uid, gid, mode, xattrs = view_fields
    if e.field == "owner":
        uid = e.value[0] if e.value[0] != -1 else uid
        gid = e.value[1] if e.value[1] != -1 else gid
    elif e.field == "flags":
        pass
    elif e.field == "mode":
        mode = e.value & 0o7777
    elif e.field == "xattr":
        xattrs = dict(xattrs)
        xattrs[e.value[0]] = e.value[1]
    else:
        xattrs = dict(xattrs)
        xattrs.pop(e.value, None)
    return (uid, gid, mode, xattrs)


def first_view(trace, ino):
    return trace.snapshot.files.get(ino) or trace.made[ino]


def content(blocks, size):
    out = b"".join(blocks.get(b, bytes(BLOCK)) for b in range(-(-size // BLOCK)))
    return out[:size]


def initial_blocks(data):
    return {b: data[b * BLOCK:(b + 1) * BLOCK].ljust(BLOCK, b"\0")
            for b in range(-(-len(data) // BLOCK))}


def strict_states(trace):
    """(crash point, Disk) for every state of the strict model; the point is
    the number of events that persisted whole."""
    names = dict(trace.snapshot.names)
    files = {}  # ino -> [blocks, size, (uid, gid, mode, xattrs)]

    def file(ino):
        if ino not in files:
            v = first_view(trace, ino)
            files[ino] = [initial_blocks(v.data), len(v.data), (v.uid, v.gid, v.mode, v.xattrs)]
        return files[ino]

    def disk(extra=None):
        views = {}
        for ino in set(i for i in names.values() if not isinstance(i, tuple)):
            blocks, size, (uid, gid, mode, xattrs) = file(ino)
            if extra and extra[0] == ino:
                blocks = dict(blocks)
                blocks.update(extra[1])
                size = max(size, extra[2])
            views[ino] = View(content(blocks, size), uid, gid, mode, xattrs)
        return Disk(dict(names), views)

    for k, e in enumerate(trace.events):
        yield k, disk()
        if e.kind == "data" and len(e.blocks) > 1:
            # A torn write: any proper, non-empty subset of its blocks.
            end = e.offset + len(e.bytes)
            keys = sorted(e.blocks)
            for n in range(1, len(keys)):
                for subset in itertools.combinations(keys, n):
                    grown = min(end, (max(subset) + 1) * BLOCK)
                    yield k, disk((e.ino, {b: e.blocks[b] for b in subset}, grown))
        if e.kind == "dir":
            names = apply_dir(names, e.op)
            if e.op[0] == "create":
                file(e.op[2])
        elif e.kind in ("size", "data"):
            f = file(e.ino)
            f[0] = dict(f[0])
            f[0].update(e.blocks)
            if e.kind == "size":
                f[1] = e.size
            elif e.grow is not None:
                f[1] = e.grow
        elif e.kind == "attr":
            f = file(e.ino)
            f[2] = apply_attr(f[2], e)
    yield len(trace.events), disk()


def weak_states(trace):
    """(crash point, Disk) for every state of the weak model; the point is
    the number of events made before the crash."""
    events = trace.events
    for k in range(len(events) + 1):
        made = events[:k]
        # Directory operations: a prefix, as long as every flushed directory
        # needs.
        ops = [e for e in made if e.kind == "dir"]
        least = 0
        for i, e in enumerate(made):
            if e.kind == "flush" and e.what[0] == "dir":
                d = e.what[1]
                for j, o in enumerate(ops):
                    if events.index(o) < i and d in (os.path.dirname(p) for p in o.op[1:]
                                                      if isinstance(p, str)):
                        least = max(least, j + 1)
        prefixes = []
        names = dict(trace.snapshot.names)
        for j in range(len(ops) + 1):
            if j > 0:
                names = apply_dir(names, ops[j - 1].op)
            if j >= least:
                prefixes.append(names)
        inos = set()
        for names in prefixes:
            inos.update(i for i in names.values() if not isinstance(i, tuple))
        options = {ino: file_options(trace, made, ino) for ino in inos}
        for names in prefixes:
            named = sorted(set(i for i in names.values() if not isinstance(i, tuple)), key=str)
            for views in itertools.product(*(options[i] for i in named)):
                yield k, Disk(dict(names), dict(zip(named, views)))


def file_options(trace, made, ino):
    """Every View the file `ino` may have on disk after the events `made`."""
    v = first_view(trace, ino)
    mine = [(i, e) for i, e in enumerate(made) if getattr(e, "ino", None) == ino
            or (e.kind == "flush" and e.what == ("file", ino))]
    flushed_all = max((i for i, e in mine if e.kind == "flush" and e.how == "all"), default=-1)
    flushed_data = max((i for i, e in mine if e.kind == "flush"), default=-1)
    sizes = [(i, e.size) for i, e in mine if e.kind == "size"]
    sizes += [(i, e.grow) for i, e in mine if e.kind == "data" and e.grow is not None]
    sizes.sort()
    attrs = [(i, e) for i, e in mine if e.kind == "attr"]
    size_options = [len(v.data)] + [s for _, s in sizes]
    least_size = sum(1 for i, _ in sizes if i < flushed_data)
    fields = [(v.uid, v.gid, v.mode, v.xattrs)]
    for _, e in attrs:
        fields.append(apply_attr(fields[-1], e))
    least_attr = sum(1 for i, _ in attrs if i < flushed_all)
    # Each block: the content it had at the last flush, or any it had since.
    versions = {b: [(-1, data)] for b, data in initial_blocks(v.data).items()}
    for i, e in mine:
        for b, data in e.blocks.items():
            versions.setdefault(b, [(-1, bytes(BLOCK))]).append((i, data))
    block_options = {}
    for b, vs in versions.items():
        durable = [d for i, d in vs if i <= flushed_data][-1:]
        block_options[b] = list(dict.fromkeys(durable + [d for i, d in vs if i > flushed_data]))
    keys = sorted(block_options)
    out = {}
    for size in dict.fromkeys(size_options[least_size:]):
        for f in fields[least_attr:]:
            for chosen in itertools.product(*(block_options[b] for b in keys)):
                view = View(content(dict(zip(keys, chosen)), size), *f)
                out.setdefault(view.key(), view)
    return list(out.values())


# --- the checks -------------------------------------------------------------

def check(snapshot, disk, named, new):
    """What is wrong with `disk` (an empty list when nothing): the file named
    `named` must hold exactly its old bytes or exactly `new`, with its owner,
    mode and attributes; every other name as it was; nothing new but one
    private file."""
    wrong = []

    def real(path):
        for _ in range(40):
            entry = disk.names.get(path)
            if not isinstance(entry, tuple):
                return path
            path = os.path.normpath(os.path.join(os.path.dirname(path), entry[1]))
        return path

    target = real(named)
    was = snapshot.files[snapshot.names[os.path.realpath(named)]]
    ino = disk.names.get(target)
    if ino is None:
        wrong.append("%s is missing" % os.path.basename(target))
    else:
        v = disk.files[ino]
        if v.data not in (was.data, new):
            wrong.append("%s holds %d bytes, neither the old nor the new ones%s" % (
                os.path.basename(target), len(v.data), describe(v.data, was.data, new)))
        if (v.uid, v.gid) != (was.uid, was.gid):
            wrong.append("owner %d:%d" % (v.uid, v.gid))
        if v.mode != was.mode:
            wrong.append("mode %04o" % v.mode)
        if v.xattrs != was.xattrs:
            wrong.append("attributes %s" % sorted(v.xattrs))
    old_ino = snapshot.names[os.path.realpath(named)]
    for path, entry in snapshot.names.items():
        if path == target:
            continue
        now = disk.names.get(path)
        if now is None:
            wrong.append("%s is missing" % os.path.relpath(path, snapshot.root))
        elif entry == old_ino:
            if now != ino:
                wrong.append("%s is no longer a link of %s" % (
                    os.path.relpath(path, snapshot.root), os.path.basename(target)))
        elif isinstance(entry, tuple):
            if now != entry:
                wrong.append("%s changed" % os.path.relpath(path, snapshot.root))
        elif now != entry or disk.files[now].key() != snapshot.files[entry].key():
            wrong.append("%s changed" % os.path.relpath(path, snapshot.root))
    extra = [p for p in disk.names if p not in snapshot.names]
    if any(not os.path.basename(p).startswith(PRIVATE) for p in extra) or len(extra) > 1:
        wrong.append("left beside it: %s" % sorted(os.path.basename(p) for p in extra))
    return wrong


def describe(data, old, new):
    if data == b"":
        return " (empty)"
    if data.startswith(new):
        return " (the new line, then %d bytes more)" % (len(data) - len(new))
    if new.startswith(data):
        return " (the first %d bytes of the new line)" % len(data)
    if old.startswith(data):
        return " (the first %d of the old bytes)" % len(data)
    if data.strip(b"\0") == b"":
        return " (all zeros)"
    return ""


class Result:
    """The states of one model: the crash points, how many states were
    built, the distinct ones, and the damaged ones among them, each as
    (the first crash point it arises at, what is wrong, the Disk)."""

    def __init__(self):
        self.points = 0
        self.built = 0
        self.distinct = set()
        self.damaged = []
        self.final = []


def explore(trace, named, new, model):
    """Builds and checks every state of `model` ("strict" or "weak")."""
    states = strict_states(trace) if model == "strict" else weak_states(trace)
    r = Result()
    r.points = len(trace.events) + 1
    for k, disk in states:
        r.built += 1
        if k == len(trace.events):
            r.final.append(disk)
        key = disk.key()
        if key in r.distinct:
            continue
        r.distinct.add(key)
        wrong = check(trace.snapshot, disk, named, new)
        if wrong:
            r.damaged.append((k, "; ".join(wrong), disk))
    return r


def point(trace, k):
    """The crash point k in words: after which call."""
    if k == 0:
        return "before %s" % short(trace.events[0].call.text) if trace.events else "at the start"
    return "after %s" % short(trace.events[k - 1].call.text)


def short(text):
    text = re.sub(r'"([^"]{24})[^"]*"', r'"\1..."', text)
    return text if len(text) < 90 else text[:87] + "..."
