"""The texts beside the Windows and MS-DOS programs, with CR LF line ends:
README.TXT, written for a user of that system, with the messages, the report
addresses and the exit statuses taken from the manual page
(doc/temvaro.1.in), the one reference for them; and LICENSE.TXT.

    texts.py readme windows|dos VERSION OUT [ENCODING]
    texts.py licence OUT [ENCODING]

ENCODING is Python's name for it (the default: ascii; cp437 for DOS).
"""

import os
import re
import shlex
import sys
import textwrap

TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
WIDTH = 76


def unescape(text):
    """A line of the page as plain text: its escapes and fonts undone."""
    for roff, plain in ((r"\(dq", '"'), (r"\-", "-"), (r"\e", "\\"), (r"\0", " "),
                        (r"\&", ""), (r"\fB", ""), (r"\fI", ""), (r"\fR", ""),
                        (r"\fP", "")):
        text = text.replace(roff, plain)
    return text


def plain(line):
    """One line of the page's source as text: a font macro's words joined
    as the page shows them, other text as it stands."""
    if not line.startswith("."):
        return unescape(line)
    name, _, rest = line[1:].partition(" ")
    words = shlex.split(rest.replace("\\", "\\\\"), posix=True) if rest else []
    if name in ("B", "I"):
        return unescape(" ".join(words))
    if name in ("BR", "RB", "IR", "RI", "BI", "IB"):
        return unescape("".join(words))
    return None


def sections(page):
    """{(section, subsection): [lines]} of the page's source."""
    found = {}
    key = ("", "")
    for line in page.splitlines():
        if line.startswith(".SH "):
            key = (line[4:].strip('"'), "")
        elif line.startswith(".SS "):
            key = (key[0], line[4:].strip('"'))
        else:
            found.setdefault(key, []).append(line)
    return found


def entries(lines):
    """The .TP entries of a section: [(tag, text)]."""
    out = []
    i = 0
    while i < len(lines):
        if lines[i] == ".TP" and i + 1 < len(lines):
            tag = plain(lines[i + 1])
            body = []
            i += 2
            while i < len(lines) and lines[i] not in (".TP", ".PP") and not lines[i].startswith(".S"):
                text = plain(lines[i])
                if text is not None:
                    body.append(text)
                i += 1
            out.append((tag, " ".join(body)))
        else:
            i += 1
    return out


def glue(words):
    """Words of the page joined, without a blank before the punctuation that
    a font macro had set apart."""
    return re.sub(r" ([,.;:)])", r"\1", words)


def block(tag, text, indent=4):
    return "\n".join([tag] + textwrap.wrap(glue(text), WIDTH, break_on_hyphens=False,
                                           initial_indent=" " * indent,
                                           subsequent_indent=" " * indent))


def from_page():
    with open(os.path.join(TOP, "doc", "temvaro.1.in"), encoding="utf-8") as f:
        page = sections(f.read())
    messages = "\n".join(block(tag, text) for tag, text in entries(page[("DIAGNOSTICS", "Messages")]))
    table = page[("DIAGNOSTICS", "Addresses")]
    rows = [ln.split("\t") for ln in table[table.index(".TS") + 2:table.index(".TE")]]
    addresses = "\n".join("    %-16s %s" % (a, b) for a, b in rows)
    statuses = "\n".join(block(tag, text) for tag, text in entries(page[("EXIT STATUS", "")])
                         if tag.isdigit())
    return messages, addresses, statuses


def readme(host, version):
    with open(os.path.join(TOP, "packaging", "README.TXT.in"), encoding="utf-8") as f:
        template = f.read()
    kept = []
    skipping = False
    for line in template.splitlines():
        if line.startswith("#if "):
            skipping = line[4:].strip() != host
        elif line == "#endif":
            skipping = False
        elif not skipping:
            kept.append(line)
    messages, addresses, statuses = from_page()
    text = "\n".join(kept) + "\n"
    for name, value in (("VERSION", version), ("MESSAGES", messages), ("ADDRESSES", addresses),
                        ("STATUSES", statuses)):
        text = text.replace("@%s@" % name, value)
    return text


def write(out, text, encoding):
    data = text.replace("\r\n", "\n").replace("\n", "\r\n").encode(encoding)
    with open(out + ".new", "wb") as f:
        f.write(data)
    os.replace(out + ".new", out)


def main(argv):
    if len(argv) in (5, 6) and argv[1] == "readme" and argv[2] in ("windows", "dos"):
        write(argv[4], readme(argv[2], argv[3]), argv[5] if len(argv) == 6 else "ascii")
        return 0
    if len(argv) in (3, 4) and argv[1] == "licence":
        with open(os.path.join(TOP, "LICENSE"), encoding="utf-8") as f:
            write(argv[2], f.read(), argv[3] if len(argv) == 4 else "ascii")
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
