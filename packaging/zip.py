"""Writes a ZIP whose bytes depend only on the files put in it: the entries
in the order given, each dated SOURCE_DATE_EPOCH when it is set, else the
release date given (as debian/changelog writes it), with no owner, no
access or change times and no other extra fields.

    zip.py OUT.zip DATE BASE FILE...

Each FILE is stored under BASE/ and its own name.
"""

import email.utils
import os
import sys
import time
import zipfile


def main(out, date, base, files):
    epoch = os.environ.get("SOURCE_DATE_EPOCH")
    when = int(epoch) if epoch else int(email.utils.parsedate_to_datetime(date).timestamp())
    stamp = time.gmtime(max(when, 315532800))[:6]  # a ZIP date starts in 1980
    with zipfile.ZipFile(out + ".new", "w") as z:
        for path in files:
            info = zipfile.ZipInfo(base + "/" + os.path.basename(path), stamp)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.create_system = 0  # MS-DOS: attributes only
            with open(path, "rb") as f:
                z.writestr(info, f.read(), compresslevel=9)
    os.replace(out + ".new", out)
    return 0


if __name__ == "__main__":
    if len(sys.argv) < 5:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]))
