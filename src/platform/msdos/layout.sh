#!/bin/sh
# Prints the layout of the MS-DOS program: what the code, the constants, the
# variables and the stack take, where the text store begins, and the memory
# the program needs: to load at all (with the least store) and for the store
# at its full size.
set -eu
elf=$1
exe=$2
sym() { nm "$elf" | awk -v s="$1" '$3 == s {print $1}'; }
hex() { printf '%d' "0x$(sym "$1")"; }
code=$(hex msdos_code_bytes)
image=$(hex msdos_image_end)
bss_low=$(( $(hex msdos_bss_low_end) - $(hex msdos_bss_start) ))
stack=$(( $(hex msdos_stack_top) - $(hex msdos_stack_bottom) ))
text_vars=$(( $(hex msdos_store_start) - $(hex msdos_text_bss) ))
store_start=$(hex msdos_store_start)
room=$(( 65536 - store_start ))
full=$(( store_start + 61194 ))
# What DOS allocates, in paragraphs: the program segment prefix, the image
# (the code and the data in the file), and the paragraphs past it that the
# EXE header asks for at least; or, for the full store, up to its end.
least=$(( (16 + (code + image + 15) / 16 + $(hex msdos_least_paras)) * 16 ))
whole=$(( (16 + code / 16 + (full + 15) / 16) * 16 ))
echo "TEMVARO.EXE: $(wc -c < "$exe") bytes"
echo "  code segment:             $code bytes"
echo "  data segment:"
echo "    constants, initialised: $image bytes"
echo "    zeroed variables:       $bss_low bytes (and $text_vars of the text module)"
echo "    stack:                  $stack bytes"
echo "    the text store begins at offset $store_start (at most 4342): $room bytes in a"
echo "    full segment, of which the store takes 61194"
echo "  memory: $least bytes to load (the program segment prefix, the code, and the"
echo "    data with a store of 2048 bytes), $whole for the full store"
