"""The DOS program on a full FAT disk, for tests/e2e/dos_session.py.

Each run mounts a floppy image of its own as drive A: (a FAT12 disk of
512-byte clusters made with mkfs.fat, DATA.TXT copied on and the rest of the
disk filled with mtools), converts A:\\DATA.TXT there, and leaves the image
for the host to read back with mtools. A line that grows past the file's
last cluster finds no free cluster: "Disk full", status 2, and the file and
the disk are as they were. A line that grows within its last cluster
converts on the full disk, and the old lines after it are cut away (DOSBox's
own FAT image driver ignores the write of zero bytes that cuts a file, so
there only the new line is checked; on drive C: it cuts).
"""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

import harness

# A first line whose sixth field, 45, becomes 2700: two bytes more.
FIELD_LINE = b"a b c d e 45 "
DISK_FULL = re.compile(rb"\r\nDisk full in module TEMVARO  at address 1000:00F0\r\n\Z")
TOOLS = ("mkfs.fat", "mcopy", "mdir", "mtype")
# Set by dos_session.py: why the DOS keeps the bytes after a cut on an image
# (None: it cuts).
CUT_IGNORED = None


def first_line(length):
    return FIELD_LINE + b"z" * (length - len(FIELD_LINE))


def full_disk(path, data):
    """A 1.44 MB FAT12 floppy image holding DATA.TXT and a file that takes
    every cluster left."""
    subprocess.run(["mkfs.fat", "-C", path, "1440"], check=True, stdout=subprocess.DEVNULL)
    with tempfile.TemporaryDirectory() as tmp:
        for name, contents in (("DATA.TXT", data), ("FILL.BIN", None)):
            if contents is None:
                listing = subprocess.run(["mdir", "-i", path, "::"], check=True,
                                         capture_output=True, text=True).stdout
                free = int(re.search(r"([\d ]+) bytes free", listing)[1].replace(" ", ""))
                contents = bytes(free)
            p = os.path.join(tmp, name)
            with open(p, "wb") as f:
                f.write(contents)
            subprocess.run(["mcopy", "-i", path, p, "::" + name], check=True)


class FullDiskRun:
    """One run of the program on A:\\DATA.TXT of a full floppy image."""

    def __init__(self, key, data):
        self.key = key
        self.data = data
        self.name = None
        self.result = None      # (status, out, DATA.TXT afterwards, the image unchanged)
        self.hung = False
        self.image = None

    def batch_lines(self, ladder, home):
        image = os.path.join(home, "FULL.IMG")
        full_disk(image, self.data)
        with open(image, "rb") as f:
            self.image = f.read()
        return (["@ECHO OFF", f"IMGMOUNT A C:\\{self.name}\\FULL.IMG -t floppy >NUL", "A:",
                 f"C:\\TEMVARO.EXE DATA.TXT <NUL >C:\\OUT\\{self.name}.OUT"]
                + ladder(f"C:\\OUT\\{self.name}.ST") + ["C:", "IMGMOUNT -u A >NUL"])

    def collect(self, drive):
        image = os.path.join(drive, self.name, "FULL.IMG")
        try:
            with open(os.path.join(drive, "OUT", self.name + ".ST"), "rb") as f:
                marks = [m for m in f.read().split(b"\r\n") if m.startswith(b"S")]
            with open(os.path.join(drive, "OUT", self.name + ".OUT"), "rb") as f:
                out = f.read()
            with open(image, "rb") as f:
                after = f.read()
        except OSError:
            return
        data = subprocess.run(["mtype", "-i", image, "::DATA.TXT"], capture_output=True).stdout
        if marks:
            self.result = (int(marks[-1][1:]), out, data, after == self.image)


# 510 bytes and CR LF fill the file's one cluster exactly; the new line needs
# a second. 600 bytes leave room in the second cluster for two more.
GROWS_PAST = first_line(510) + b"\r\n"
GROWS_WITHIN = first_line(600) + b"\r\n" + b"second line\r\n"
RUNS = ({"past": FullDiskRun("a full disk, the line grows past its cluster", GROWS_PAST),
         "within": FullDiskRun("a full disk, the line grows within its cluster",
                               GROWS_WITHIN)}
        if all(shutil.which(t) for t in TOOLS) else {})


@unittest.skipUnless(RUNS, "needs " + ", ".join(TOOLS) + " (dosfstools, mtools)")
class DosFullDisk(unittest.TestCase):
    def outcome(self, key):
        return harness.dos_result(self, RUNS[key])

    def test_a_line_that_needs_a_cluster_more_leaves_the_file_whole(self):
        status, out, data, unchanged = self.outcome("past")
        self.assertEqual(status, 2)
        self.assertRegex(out, DISK_FULL)
        self.assertEqual(data, GROWS_PAST)
        self.assertTrue(unchanged, "the disk image changed")

    def test_a_line_that_fits_its_last_cluster_converts(self):
        status, out, data, _ = self.outcome("within")
        self.assertEqual((status, out), (0, b""))
        new = first_line(600).replace(b" 45 ", b" 2700 ") + b"\r\n"
        if CUT_IGNORED:
            self.assertEqual(data[:len(new)], new)
            self.skipTest("the old bytes after the new line stay: " + CUT_IGNORED)
        self.assertEqual(data, new)


def suite():
    return unittest.TestLoader().loadTestsFromTestCase(DosFullDisk)
