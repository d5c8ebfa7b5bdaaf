"""What the benchmark's parts share: the target, the peers' commands, a
subject, and callgrind's totals."""

import os

LINE = b"a b c d e 1.5 x\r\n"
CONVERTED = b"a b c d e 90 x\r\n"
TARGET = "T.TXT"

# The peers, as a user would type them: each a list of commands run in turn.
AWK = [
    ["awk", "-F", "[ ]", "-v", "OFS= ",
     'NR==1{sub(/\\r$/, ""); $6=sprintf("%.0f", $6*60); printf "%s\\r\\n", $0 > "t.new"; exit}',
     TARGET],
    ["mv", "t.new", TARGET],
]
PERL = [
    ["perl", "-e",
     'open F, "<", $ARGV[0] or die; $_ = <F>; close F; s/\\r?\\n$//; '
     '@f = split / /, $_, -1; $f[5] = sprintf "%.0f", $f[5]*60; '
     'open F, ">", $ARGV[0] or die; print F join(" ", @f), "\\r\\n"; close F or die',
     TARGET],
]


class Subject:
    def __init__(self, name, commands, expect, content=LINE):
        self.name = name
        self.commands = commands  # argv lists, run one after the other
        self.expect = expect      # what the target holds after a run
        self.content = content    # what the target holds before it


def callgrind_total(directory):
    """The instructions of every callgrind output file in `directory`."""
    total = 0
    for name in os.listdir(directory):
        with open(os.path.join(directory, name)) as f:
            for line in f:
                if line.startswith("summary:") or line.startswith("totals:"):
                    total += int(line.split()[1])
                    break
    return total


def system_calls(log):
    """The system calls in an strace log (-f), each counted once."""
    n = 0
    with open(log, errors="replace") as f:
        for line in f:
            text = line.split(None, 1)[1] if line[:1].isdigit() else line
            if text.startswith(("+++", "---", "<...")):
                continue
            n += 1
    return n
