/* The MS-DOS program: an EXE whose header this script writes, one code
   segment, and one data segment of at most 64 KB that is DS, ES and SS.

   The code segment's offsets and the data segment's offsets both start at 0,
   so the sections overlap in their addresses (link with --no-check-sections)
   but not in the file. In the data segment: the constants and initialised
   variables (in the file), then the zeroed variables, the stack, and last
   the text module's variables, whose last one is the text store. The store
   array is declared at its full size, which may pass the end of the segment;
   the start-up gives the store only the room below the segment's end. */

OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(start)

/* The stack: the deepest measured (make STACK_REPORT=1, then
   dos_session.py --stack) is 714 bytes on a run without critical errors and
   1,212 when a critical error on an open meets a second one during the disk
   reset (with the 256-byte gap the INT 24h entry leaves below the INT 21h
   call); 256 bytes more cover the paths not measured, such as a critical
   error while the ending closes a channel after a report. */
MSDOS_STACK = DEFINED(MSDOS_STACK) ? MSDOS_STACK : 1212 + 256;
MSDOS_STORE_SIZE = 61194;       /* text::kStoreSize */
MSDOS_LEAST_STORE = 0x0800;     /* the store DOS must at least grant */

SECTIONS
{
  .header 0 : AT(0)
  {
    SHORT(0x5A4D)                               /* "MZ" */
    SHORT(msdos_file_bytes % 512)               /* bytes in the last page */
    SHORT((msdos_file_bytes + 511) / 512)       /* pages of the file */
    SHORT(0)                                    /* no relocations */
    SHORT(2)                                    /* paragraphs of this header */
    SHORT(msdos_least_paras)                    /* memory needed past the image */
    SHORT(0xFFFF)                               /* and wanted: all there is */
    SHORT(msdos_code_paras)                     /* SS: the data segment */
    SHORT(msdos_stack_top)                      /* SP */
    SHORT(0)                                    /* checksum */
    SHORT(start)                                /* IP */
    SHORT(0)                                    /* CS */
    SHORT(0x1C)                                 /* where relocations would be */
    SHORT(0)                                    /* overlay */
    . = 32;
  }

  .text 0 : AT(32)
  {
    *(.text.start)
    *(.text .text.*)
    *(.code_constants)          /* read through fetch(): src/platform/constants.h */
    . = ALIGN(16);
  }
  msdos_code_bytes = SIZEOF(.text);
  msdos_code_paras = msdos_code_bytes / 16;

  .data 0 : AT(32 + msdos_code_bytes)
  {
    *(.rodata .rodata.*)
    *(.data.rel.ro .data.rel.ro.*)
    *(.data .data.*)
    . = ALIGN(4);
    msdos_init_array_start = .;
    KEEP(*(SORT_BY_INIT_PRIORITY(.init_array.*)))
    KEEP(*(.init_array .ctors))
    msdos_init_array_end = .;
    . = ALIGN(4);
  }
  msdos_image_end = SIZEOF(.data);
  /* The file is padded with zeros to whole 512-byte pages, so that the image
     is the same whether a loader takes the header's last-page count or
     whole pages: the least memory then holds for either. The padding lies
     where the zeroed variables begin, which the start-up clears anyway. */
  msdos_file_bytes = ALIGN(32 + msdos_code_bytes + SIZEOF(.data), 512);
  msdos_loaded_end = msdos_file_bytes - 32 - msdos_code_bytes;

  .bss msdos_image_end (NOLOAD) :
  {
    msdos_bss_start = .;
    EXCLUDE_FILE(*/text.o) *(.bss .bss.* COMMON)
    . = ALIGN(4);
    msdos_bss_low_end = .;
    msdos_stack_bottom = .;
    . += MSDOS_STACK;
    msdos_stack_top = .;
    msdos_text_bss = .;
    */text.o(.bss .bss.* COMMON)
    msdos_bss_end = .;
  }
  msdos_store_start = msdos_bss_end - MSDOS_STORE_SIZE;
  msdos_least_end = msdos_store_start + MSDOS_LEAST_STORE;
  msdos_least_paras = msdos_least_end > msdos_loaded_end
                      ? (msdos_least_end - msdos_loaded_end + 15) / 16 : 0;

  /DISCARD/ : { *(.comment) *(.note .note.*) *(.eh_frame .eh_frame_hdr) *(.got .got.plt .plt) }

  /* Constants, variables and the stack must leave the text store its full
     61,194 bytes in a 64 KB data segment, as on every other host. */
  ASSERT(msdos_store_start <= 0x10000 - MSDOS_STORE_SIZE,
         "constants, variables and the stack pass 4,342 bytes: the text store would not get its 61,194 bytes in a full data segment")
  ASSERT(msdos_code_bytes <= 0x10000, "the code passes one segment")
  ASSERT(msdos_least_end <= 0x10000, "the data passes one segment")
  ASSERT(msdos_init_array_end >= msdos_init_array_start, "init array")
}
