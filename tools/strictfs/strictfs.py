#!/usr/bin/env python3
"""strictfs: a pass-through FUSE file system that keeps a model of what a
power cut would leave, under the strictest rules a file system may follow:

  - a file's data is on the disk only as of the last fsync of that file;
  - a folder's entries (creates, renames, links, removes in it) are on the
    disk only as of the last fsync of that folder (FAT32, exFAT, some network
    shares, disks that ignore flush requests behave like this).

Every operation is passed through to the backing folder as it is asked for;
the model is kept beside it. Creating the file "/.strictfs-cut" in the mount
is the power cut: from then on every operation fails with EIO, and when the
mount is taken down (fusermount -u) the backing folder is rewritten to hold
only what the model has on the disk: the durable tree from the root down,
each file with its last flushed data (empty when never flushed), a folder
whose entry in its parent was never flushed gone with all it holds.

  strictfs.py BACKING MOUNTPOINT      (runs in the foreground until unmounted)

Used by scripts/campaigns/powercut.py. Files are held whole in memory at
their flushes: meant for small files (INP sales, their records).
"""

import errno
import os
import shutil
import sys
import threading

try:
    from fusepy import FUSE, FuseOSError, Operations
except ImportError:  # a Python of its own (pyenv, venv) beside Debian's python3-fusepy
    sys.path.append("/usr/lib/python3/dist-packages")
    from fusepy import FUSE, FuseOSError, Operations

CUT_NAME = "/.strictfs-cut"


class StrictFs(Operations):
    def __init__(self, backing):
        self.root = os.path.realpath(backing)
        self.mu = threading.RLock()
        self.cut = False
        self.next_id = 1
        self.ids = {"/": 0}      # path in the mount -> node id
        self.kind = {0: "d"}     # node id -> "d" or "f"
        self.data = {}           # file id -> bytes on the disk
        self.entries = {}        # folder id -> {name: id} on the disk
        self._snapshot("/")

    # ------------------------------------------------------------- the model
    def _new(self, path, kind):
        node = self.next_id
        self.next_id += 1
        self.ids[path] = node
        self.kind[node] = kind
        return node

    def _snapshot(self, path):
        """At the mount, everything there counts as on the disk."""
        node = self.ids[path]
        names = {}
        for name in os.listdir(self._real(path)):
            child = os.path.join(path, name)
            real = self._real(child)
            if os.path.isdir(real) and not os.path.islink(real):
                names[name] = self._new(child, "d")
                self._snapshot(child)
            else:
                names[name] = self._new(child, "f")
                with open(real, "rb") as f:
                    self.data[names[name]] = f.read()
        self.entries[node] = names

    def _real(self, path):
        return os.path.join(self.root, path.lstrip("/"))

    def _check(self):
        if self.cut:
            raise FuseOSError(errno.EIO)

    def _moved(self, old, new):
        """Ids follow a rename, a folder's with everything under it."""
        if new in self.ids:
            self._forget(new)
        prefix = old.rstrip("/") + "/"
        for p in [p for p in self.ids if p == old or p.startswith(prefix)]:
            self.ids[new + p[len(old):]] = self.ids.pop(p)

    def _forget(self, path):
        prefix = path.rstrip("/") + "/"
        for p in [p for p in self.ids if p == path or p.startswith(prefix)]:
            del self.ids[p]

    def _flush_folder(self, path):
        node = self.ids.get(path)
        if node is None:
            return
        prefix = "/" if path == "/" else path + "/"
        names = {}
        for p, child in self.ids.items():
            if p != path and p.startswith(prefix) and "/" not in p[len(prefix):]:
                names[p[len(prefix):]] = child
        self.entries[node] = names

    def _flush_file(self, path, fh):
        node = self.ids.get(path)
        if node is None:
            return
        os.fsync(fh)
        with open(self._real(path), "rb") as f:  # `fh` may be open for writing only
            self.data[node] = f.read()

    def write_out(self):
        """Rewrites the backing folder to what the model has on the disk."""
        fresh = self.root + ".strictfs-new"
        if os.path.exists(fresh):
            shutil.rmtree(fresh)
        os.mkdir(fresh)
        seen = set()

        def build(node, at):
            seen.add(node)
            for name, child in self.entries.get(node, {}).items():
                target = os.path.join(at, name)
                if self.kind.get(child) == "d":
                    if child in seen:
                        continue
                    os.mkdir(target)
                    build(child, target)
                else:
                    with open(target, "wb") as f:
                        f.write(self.data.get(child, b""))

        build(0, fresh)
        old = self.root + ".strictfs-old"
        if os.path.exists(old):
            shutil.rmtree(old)
        os.rename(self.root, old)
        os.rename(fresh, self.root)
        shutil.rmtree(old)

    # ------------------------------------------------------------ operations
    def getattr(self, path, fh=None):
        self._check()
        try:
            st = os.lstat(self._real(path))
        except OSError as e:
            raise FuseOSError(e.errno)
        return {k: getattr(st, k) for k in ("st_atime", "st_ctime", "st_gid", "st_mode",
                                            "st_mtime", "st_nlink", "st_size", "st_uid")}

    def access(self, path, mode):
        self._check()
        if not os.access(self._real(path), mode):
            raise FuseOSError(errno.EACCES)

    def readdir(self, path, fh):
        self._check()
        return [".", ".."] + os.listdir(self._real(path))

    def statfs(self, path):
        st = os.statvfs(self._real(path))
        return {k: getattr(st, k) for k in ("f_bavail", "f_bfree", "f_blocks", "f_bsize",
                                            "f_favail", "f_ffree", "f_files", "f_flag",
                                            "f_frsize", "f_namemax")}

    def chmod(self, path, mode):
        self._check()
        os.chmod(self._real(path), mode)

    def chown(self, path, uid, gid):
        self._check()
        os.chown(self._real(path), uid, gid)

    def utimens(self, path, times=None):
        self._check()
        os.utime(self._real(path), times)

    def mkdir(self, path, mode):
        with self.mu:
            self._check()
            os.mkdir(self._real(path), mode)
            self._new(path, "d")

    def rmdir(self, path):
        with self.mu:
            self._check()
            os.rmdir(self._real(path))
            self._forget(path)

    def unlink(self, path):
        with self.mu:
            self._check()
            os.unlink(self._real(path))
            self._forget(path)

    def rename(self, old, new):
        with self.mu:
            self._check()
            os.rename(self._real(old), self._real(new))
            self._moved(old, new)

    def link(self, target, source):
        with self.mu:
            self._check()
            os.link(self._real(source), self._real(target))
            self.ids[target] = self.ids[source]

    def open(self, path, flags):
        with self.mu:
            self._check()
            return os.open(self._real(path), flags)

    def create(self, path, mode, fi=None):
        with self.mu:
            if path == CUT_NAME:
                self.cut = True
            self._check()
            fd = os.open(self._real(path), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode)
            if path not in self.ids:
                self._new(path, "f")
            return fd

    def read(self, path, length, offset, fh):
        self._check()
        return os.pread(fh, length, offset)

    def write(self, path, buf, offset, fh):
        with self.mu:
            self._check()
            return os.pwrite(fh, buf, offset)

    def truncate(self, path, length, fh=None):
        with self.mu:
            self._check()
            with open(self._real(path), "r+b") as f:
                f.truncate(length)

    def flush(self, path, fh):
        self._check()

    def release(self, path, fh):
        os.close(fh)

    def fsync(self, path, datasync, fh):
        with self.mu:
            self._check()
            self._flush_file(path, fh)

    def opendir(self, path):
        self._check()
        return 0

    def fsyncdir(self, path, datasync, fh):
        with self.mu:
            self._check()
            self._flush_folder(path)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    backing, mountpoint = sys.argv[1], sys.argv[2]
    fs = StrictFs(backing)
    FUSE(fs, mountpoint, foreground=True, nothreads=False, default_permissions=True)
    if fs.cut:
        fs.write_out()


if __name__ == "__main__":
    main()
