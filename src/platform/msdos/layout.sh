#!/bin/sh
# Prints the layout of the MS-DOS program: what the code, the constants, the
# variables and the stack take, where the text store begins, and the memory
# the program needs: to load at all (with the least store) and for the store
# at its full size. With a third argument (docs/ports.md), fails when the
# least memory passes the figure that page states.
set -eu
elf=$1
exe=$2
doc=${3:-}
sym() { nm "$elf" | awk -v s="$1" '$3 == s {print $1}'; }
hex() { printf '%d' "0x$(sym "$1")"; }
# A little-endian word of the EXE header, at a byte offset.
word() { od -An -tu2 -j "$1" -N2 "$exe" | tr -d ' '; }
code=$(hex msdos_code_bytes)
image=$(hex msdos_image_end)
bss_low=$(( $(hex msdos_bss_low_end) - $(hex msdos_bss_start) ))
stack=$(( $(hex msdos_stack_top) - $(hex msdos_stack_bottom) ))
text_vars=$(( $(hex msdos_store_start) - $(hex msdos_text_bss) ))
store_start=$(hex msdos_store_start)
room=$(( 65536 - store_start ))
full=$(( store_start + 61194 ))
# What DOS's loader allocates, from the header: the load image (the pages,
# less what the last one lacks, less the header), in paragraphs, the
# paragraphs the header asks for at least past it, and the program segment
# prefix. For the full store, up to its end.
last=$(word 2)
pages=$(word 4)
header=$(word 8)
min=$(word 10)
loaded=$(( pages * 512 - (last > 0 ? 512 - last : 0) - header * 16 ))
least=$(( 256 + (loaded + 15) / 16 * 16 + min * 16 ))
whole=$(( (16 + code / 16 + (full + 15) / 16) * 16 ))
echo "TEMVARO.EXE: $(wc -c < "$exe") bytes"
echo "  code segment:             $code bytes"
echo "  data segment:"
echo "    constants, initialised: $image bytes"
echo "    zeroed variables:       $bss_low bytes (and $text_vars of the text module)"
echo "    stack:                  $stack bytes"
echo "    the text store begins at offset $store_start (at most 4342): $room bytes in a"
echo "    full segment, of which the store takes 61194"
echo "  memory: $least bytes to load (the program segment prefix, the image of"
echo "    $pages pages and $min paragraphs past it: the data with a store of 2048"
echo "    bytes), $whole for the full store"
if [ -n "$doc" ]; then
  # "The program needs 35,296 bytes of memory to load"
  stated=$(tr '\n' ' ' < "$doc" | sed -n 's/.*The program needs \([0-9,]*\) bytes of memory to load.*/\1/p' | tr -d ,)
  if [ -z "$stated" ]; then
    echo "$doc states no least memory (\"The program needs N bytes of memory to load\")" >&2
    exit 1
  fi
  if [ "$least" -gt "$stated" ]; then
    echo "the least memory, $least bytes, passes the $stated bytes that $doc states (state the new figure there when the growth is meant)" >&2
    exit 1
  fi
fi
