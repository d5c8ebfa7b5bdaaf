"""Real file systems, made here as root: a tmpfs with a size, ext4 and XFS on
loop files. A full disk ends the run with "Disk full", status 2 and the file
whole, through a private file and in place, on Linux and on Windows under
wine; a device that fails leaves what the status says; XFS keeps a file's
project ID across the rename. Each case is skipped, with the reason, where
its file system cannot be made."""

import fcntl
import os
import struct
import subprocess
import unittest

from harness import HOST, LINUX, NEW, OLD, WINDOWS, Case, have, hosts, report

# struct fsxattr: xflags, extsize, nextents, projid, cowextsize, 8 bytes pad.
FSXATTR = "<IIIII8x"
FS_IOC_FSGETXATTR = 0x801C581F
FS_IOC_FSSETXATTR = 0x401C5820


def project_of(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        got = fcntl.ioctl(fd, FS_IOC_FSGETXATTR, bytes(struct.calcsize(FSXATTR)))
    finally:
        os.close(fd)
    return struct.unpack(FSXATTR, got)[3]


def set_project(path, project):
    fd = os.open(path, os.O_RDONLY)
    try:
        got = fcntl.ioctl(fd, FS_IOC_FSGETXATTR, bytes(struct.calcsize(FSXATTR)))
        fields = list(struct.unpack(FSXATTR, got))
        fields[3] = project
        fcntl.ioctl(fd, FS_IOC_FSSETXATTR, struct.pack(FSXATTR, *fields))
    finally:
        os.close(fd)


# How each file system is made: its tool, and the commands that make it on
# the loop file (None: a tmpfs of that many bytes).
KINDS = {
    "tmpfs": (None, 256 * 1024),
    "ext4": ("mkfs.ext4", ["mkfs.ext4", "-q", "-F", "-b", "4096", "-O", "^has_journal"], 16 << 20),
    "xfs": ("mkfs.xfs", ["mkfs.xfs", "-q", "-f"], 300 << 20),
}


@unittest.skipUnless(os.geteuid() == 0, "needs root to mount")
class FileSystem(Case):
    def mount(self, kind, name=""):
        """Makes a file system of `kind` and mounts it; its mount point."""
        tool, how, size = KINDS[kind][0], KINDS[kind][1], KINDS[kind][-1]
        mnt = self.path("mnt-" + kind + name)
        os.mkdir(mnt)
        if tool is None:
            command = ["mount", "-t", "tmpfs", "-o", "size=%d" % size, "temvaro-full", mnt]
        else:
            if not have(tool):
                self.skipTest("no %s here" % tool)
            image = mnt + ".img"
            with open(image, "wb") as f:
                f.truncate(size)
            made = subprocess.run(how + [image], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            if made.returncode != 0:
                self.skipTest("cannot make %s: %s" % (kind, made.stdout.decode(errors="replace")))
            command = ["mount", "-o", "loop", image, mnt]
        p = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if p.returncode != 0:
            self.skipTest("cannot mount %s here: %s" % (kind, p.stdout.decode(errors="replace")))
        self.addCleanup(subprocess.run, ["umount", "-l", mnt], stderr=subprocess.DEVNULL)
        return mnt

    def fill(self, mnt):
        """Fills the file system to its last block: one large write, then the
        same file grown a block, and then 512 bytes, at a time (a full XFS
        can make no new file, yet still grows one)."""
        subprocess.run(["dd", "if=/dev/zero", "of=%s/filler" % mnt, "bs=1M"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(os.path.join(mnt, "filler"), "ab", buffering=0) as f:
            for piece in (4096, 512):
                try:
                    for _ in range(1 << 16):
                        f.write(bytes(piece))
                        os.fsync(f.fileno())
                except OSError:
                    pass
        os.sync()

    @hosts(LINUX, WINDOWS)
    def test_a_full_disk_leaves_the_file_whole(self):
        # The old file fills its 4096-byte block exactly and the new line
        # needs one more: on a full disk the room for it is refused before
        # its first byte, through a private file and in place alike (on
        # Windows under wine, whose drive Z: reaches the mount).
        old = b"A B C D E 2 " + b"y" * 4082 + b"\r\n"
        for kind in KINDS:
            for in_place in (False, True):
                with self.subTest(kind=kind, in_place=in_place):
                    if HOST == WINDOWS and kind == "xfs":
                        # A full XFS still counts free blocks it keeps for
                        # itself, and Windows can only look at the free space.
                        self.skipTest("XFS under wine: the free space cannot tell")
                    mnt = self.mount(kind, "-in-place" if in_place else "")
                    p = os.path.join(mnt, "data.txt")
                    with open(p, "wb") as f:
                        f.write(old)
                    if in_place:
                        os.link(p, os.path.join(mnt, "link.txt"))
                    self.fill(mnt)
                    before = sorted(os.listdir(mnt))
                    r = self.run_tool("data.txt", cwd=mnt)
                    self.assertEqual(r.status, 2, r.out)
                    self.assertRegex(r.out, report(b"Disk full"))
                    with open(p, "rb") as f:
                        self.assertEqual(f.read(), old)
                    self.assertEqual(sorted(os.listdir(mnt)), before)

    def test_a_failing_device_leaves_what_the_status_says(self):
        # ext4 on a loop device whose store (a small tmpfs) has run out: the
        # device's writes fail (EIO), the journal aborts. Once the store has
        # room again and the file system is mounted anew, the file is what
        # the status said: 2 the old bytes, 0 the new line, 3 either (a
        # private file may be left then), or in place anything (the new
        # line over a part of the old bytes); nothing else.
        if not have("mkfs.ext4"):
            self.skipTest("no mkfs.ext4 here")
        for in_place in (False, True):
            with self.subTest(in_place=in_place):
                store = self.path("store-%d" % in_place)
                mnt = self.path("disk-%d" % in_place)
                os.mkdir(store)
                os.mkdir(mnt)
                p = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=6m", "temvaro-store", store],
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
                if p.returncode != 0:
                    self.skipTest("cannot mount a tmpfs here: " + p.stdout.decode(errors="replace"))
                self.addCleanup(subprocess.run, ["umount", "-l", store], stderr=subprocess.DEVNULL)
                image = os.path.join(store, "disk.img")
                with open(image, "wb") as f:
                    f.truncate(32 << 20)
                subprocess.run(["mkfs.ext4", "-q", "-F", "-b", "4096", "-E",
                                "lazy_itable_init=1,lazy_journal_init=1", image], check=True)
                mount = ["mount", "-o", "loop,errors=continue", image, mnt]
                p = subprocess.run(mount, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
                if p.returncode != 0:
                    self.skipTest("cannot mount a loop device here: "
                                  + p.stdout.decode(errors="replace"))
                self.addCleanup(subprocess.run, ["umount", "-l", mnt], stderr=subprocess.DEVNULL)
                data = os.path.join(mnt, "data.txt")
                with open(data, "wb") as f:
                    f.write(OLD)
                if in_place:
                    os.link(data, os.path.join(mnt, "link.txt"))
                os.sync()
                subprocess.run(["dd", "if=/dev/zero", "of=" + os.path.join(store, "filler"),
                                "bs=4k"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                r = self.run_tool("data.txt", cwd=mnt)
                subprocess.run(["umount", mnt], stderr=subprocess.DEVNULL)
                os.remove(os.path.join(store, "filler"))
                subprocess.run(mount, check=True, stdout=subprocess.DEVNULL)
                with open(data, "rb") as f:
                    got = f.read()
                left = [n for n in os.listdir(mnt) if n.startswith(".temvaro-rewrite-")]
                allowed = {0: (NEW,), 2: (OLD,), 3: (OLD, NEW)}.get(r.status, ())
                if not (in_place and r.status == 3):
                    self.assertIn(got, allowed, (r.status, r.out))
                if r.status != 3:
                    self.assertEqual(left, [], (r.status, r.out))
                subprocess.run(["umount", mnt], stderr=subprocess.DEVNULL)

    def test_a_project_id_survives_the_rename(self):
        mnt = self.mount("xfs")
        p = os.path.join(mnt, "data.txt")
        with open(p, "wb") as f:
            f.write(b"A B C D E 2 F\r\n")
        set_project(p, 42)
        ino = os.stat(p).st_ino
        r = self.run_tool("data.txt", cwd=mnt)
        self.assertEqual(r.status, 0, r.out)
        with open(p, "rb") as f:
            self.assertEqual(f.read(), b"A B C D E 120 F\r\n")
        self.assertNotEqual(os.stat(p).st_ino, ino, "renamed, not written in place")
        self.assertEqual(project_of(p), 42)


if __name__ == "__main__":
    unittest.main()
