#!/bin/sh
# Prints the layout of the MS-DOS program: what the code, the constants, the
# variables and the stack take, and the text store that a full 64 KB data
# segment leaves (less the copy of the environment at run time).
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
echo "TEMVARO.EXE: $(wc -c < "$exe") bytes"
echo "  code segment:             $code bytes"
echo "  data segment:"
echo "    constants, initialised: $image bytes"
echo "    zeroed variables:       $bss_low bytes (and $text_vars of the text module)"
echo "    stack:                  $stack bytes"
echo "    the text store begins at offset $store_start: $room bytes in a full segment"
echo "    (less the environment's copy), against 61194 on a host of its own"
