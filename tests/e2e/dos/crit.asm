; CRIT.COM, the DOS session's stand-in for the critical errors that DOSBox
; never raises. It stays resident and hooks INT 21h; run again, it sees itself
; there and just ends. An open (3Dh) of a file whose name (after its
; directory) begins "CRIT" then meets a critical error as DOS would raise one:
; on a stack of its own, INT 24h with the code in DI, the kind in AH, the
; drive in AL and a device header at BP:SI. The fifth letter of the name:
;   P  every open: 02h (not ready) on a disk; then the open fails (53h)
;   N  an open for reading (AL = 00h, the probe's is 40h): 02h on a disk
;   C  the same on a character device (AH bit 7, attribute bit 7)
;   A  AH bit 7 but attribute bit 7 clear: a disk, as the program reads it
;   W  an open for reading: 00h (write-protected) on a disk; the disk reset
;      (0Dh) that the handler asks for meanwhile meets 02h in its turn and
;      must be answered with ignore
;   X  no error at the opens; the handle an open for writing (AL = 01h)
;      gives is noted, and the second write of data through it meets 02h
;      (not ready) on a disk, after the first went through whole
; When the handler answers, the open (or the write) fails with 05h (access
; denied).
;
; From the moment it raises a critical error until the next end of a process
; (4Ch), it records the AX of every INT 21h call (at most 128): what the
; program asks of DOS after a handler that does not come back. `CRIT.COM D`
; writes that record to standard output, one call a line in four hex digits,
; and empties it.
        cpu     8086
        bits    16
        org     0x100

        jmp     install

old21:  dd      0
x_handle: dw    0xFFFF                  ; the handle an X open for writing gave
x_writes: dw    0
armed:  db      0                       ; a write-protect error is under way
kind:   db      0
saved_ss: dw    0
saved_sp: dw    0
header: dw      0xFFFF, 0xFFFF
attr:   dw      0                       ; the device header's attribute word

logging: db     0                       ; a critical error was raised: record
count:  dw      0
LOG_MAX equ     128
log:    times   LOG_MAX dw 0

hook:   cmp     ax, 0xC7C7
        jne     .not_asked
        mov     ax, 0x7C7C
        push    cs
        pop     es                      ; where the record is
        iret
.not_asked:
        cmp     byte [cs:logging], 0
        je      .not_logging
        push    bx
        mov     bx, [cs:count]
        cmp     bx, LOG_MAX
        jae     .log_full
        shl     bx, 1
        mov     [cs:log + bx], ax
        inc     word [cs:count]
.log_full:
        pop     bx
        cmp     ah, 0x4C
        jne     .not_logging
        mov     byte [cs:logging], 0
.not_logging:
        cmp     ah, 0x4C
        jne     .not_end
        mov     word [cs:x_handle], 0xFFFF   ; noted for one process only
.not_end:
        cmp     ah, 0x40
        jne     .not_write
        cmp     bx, [cs:x_handle]
        jne     .chain
        jcxz    .to_chain
        inc     word [cs:x_writes]
        cmp     word [cs:x_writes], 2
        jne     .chain
        push    ax
        push    di
        mov     word [cs:attr], 0
        mov     ax, 0x0102              ; AH: disk, write; AL: drive C
        mov     di, 0x0002
        call    raise1
        pop     di
        pop     ax
        mov     ax, 0x05
        jmp     .fail
.to_chain:
        jmp     .chain
.not_write:
        cmp     ah, 0x0D
        jne     .not_reset
        cmp     byte [cs:armed], 0
        je      .chain
        push    ax
        mov     ax, 0x0002              ; AH: disk, read; AL: drive C
        push    di
        mov     di, 0x0002
        call    raise2
        pop     di
        pop     ax
        jmp     .chain
.not_reset:
        cmp     ah, 0x3D
        jne     .chain
        call    which                   ; the fifth letter into [kind], 0 if none
        mov     ah, [cs:kind]
        test    ah, ah
        jz      .chain_open
        cmp     ah, 'X'
        jne     .not_x
        cmp     al, 0x01
        jne     .chain_open
        ; The open for writing made, its handle noted, its flags given back.
        mov     ah, 0x3D
        pushf
        call    far [cs:old21]
        jc      .x_done
        mov     [cs:x_handle], ax
        mov     word [cs:x_writes], 0
.x_done:
        retf    2
.not_x:
        cmp     ah, 'P'
        je      .raise
        test    al, al                  ; the probe opens with 40h
        jnz     .chain_open
.raise: mov     word [cs:attr], 0
        mov     ah, 0x00
        mov     di, 0x0002
        cmp     byte [cs:kind], 'W'
        jne     .not_w
        mov     di, 0x0000
        mov     byte [cs:armed], 1
.not_w: cmp     byte [cs:kind], 'C'
        jne     .not_c
        mov     ah, 0x80
        mov     word [cs:attr], 0x8080
.not_c: cmp     byte [cs:kind], 'A'
        jne     .not_a
        mov     ah, 0x80
        mov     word [cs:attr], 0x8000
.not_a: mov     al, 2
        push    di
        call    raise1
        pop     di
        mov     byte [cs:armed], 0
        ; the handler answered: the open fails
        mov     ax, 0x05
        cmp     byte [cs:kind], 'P'
        jne     .fail
        mov     ax, 0x53
.fail:  push    bp
        mov     bp, sp
        or      byte [bp + 6], 1        ; carry in the caller's flags
        pop     bp
        iret
.chain_open:
        mov     ah, 0x3D
.chain: jmp     far [cs:old21]

; INT 24h on the first stack (raise1) or the second (raise2), as DOS's own
; stacks are not the caller's; BP:SI at the header.
raise1: push    bx
        mov     word [cs:count], 0
        mov     byte [cs:logging], 1
        mov     [cs:saved_ss], ss
        mov     [cs:saved_sp], sp
        mov     bx, cs
        mov     ss, bx
        mov     sp, stack1
        jmp     raise
raise2: push    word [cs:saved_ss]
        push    word [cs:saved_sp]
        call    .inner
        pop     word [cs:saved_sp]
        pop     word [cs:saved_ss]
        ret
.inner: push    bx
        mov     [cs:saved_ss], ss
        mov     [cs:saved_sp], sp
        mov     bx, cs
        mov     ss, bx
        mov     sp, stack2
raise:  push    bp
        push    si
        mov     bp, cs
        mov     si, header
        int     0x24
        pop     si
        pop     bp
        mov     ss, [cs:saved_ss]
        mov     sp, [cs:saved_sp]
        pop     bx
        ret

; The fifth letter of the name at DS:DX after its last "\" or ":", when the
; name begins "CRIT"; else 0.
which:  push    si
        push    bx
        mov     byte [cs:kind], 0
        mov     si, dx
        mov     bx, dx
.scan:  mov     ah, [si]
        inc     si
        test    ah, ah
        jz      .found
        cmp     ah, '\'
        je      .mark
        cmp     ah, ':'
        jne     .scan
.mark:  mov     bx, si
        jmp     .scan
.found: cmp     word [bx], 'CR'
        jne     .none
        cmp     word [bx + 2], 'IT'
        jne     .none
        mov     ah, [bx + 4]
        mov     [cs:kind], ah
.none:  pop     bx
        pop     si
        ret

        times   256 db 0
stack1:
        times   256 db 0
stack2:
resident_end:

install:
        mov     ax, 0xC7C7
        int     0x21
        cmp     ax, 0x7C7C
        je      .there
        mov     ax, 0x3521
        int     0x21
        mov     [old21], bx
        mov     [old21 + 2], es
        mov     ax, 0x2521
        mov     dx, hook
        int     0x21
        mov     dx, (resident_end - $$ + 0x100 + 15) / 16
        mov     ax, 0x3100
        int     0x21
.there: cmp     byte [0x80], 0          ; a tail: "D", the record
        je      .done
        mov     cx, [es:count]
        xor     si, si
.line:  jcxz    .emptied
        mov     ax, [es:log + si]
        mov     di, text
        mov     bx, 4
.digit: push    cx
        mov     cl, 4
        rol     ax, cl
        pop     cx
        mov     dl, al
        and     dl, 0x0F
        add     dl, '0'
        cmp     dl, '9'
        jbe     .put
        add     dl, 'A' - '9' - 1
.put:   mov     [di], dl
        inc     di
        dec     bx
        jnz     .digit
        push    cx
        mov     ah, 0x40
        mov     bx, 1
        mov     cx, 6
        mov     dx, text
        int     0x21
        pop     cx
        add     si, 2
        dec     cx
        jmp     .line
.emptied:
        mov     word [es:count], 0
        ; Standard output closed before the end: DOSBox-X's WebAssembly
        ; build breaks when a process ends with a file it wrote still open.
        mov     ah, 0x3E
        mov     bx, 1
        int     0x21
.done:  mov     ax, 0x4C00
        int     0x21

text:   db      "0000", 13, 10
