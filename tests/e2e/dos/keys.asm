; KEYS.COM, the DOS session's typist: it stays resident on the timer tick
; (INT 1Ch) and, about every half second, puts the key "k" into the BIOS's
; keyboard buffer when the buffer is empty, so that a wait for a key ends.
; The session runs it once, for its last run.
        cpu     8086
        bits    16
        org     0x100

        jmp     install

old1c:  dd      0
ticks:  db      0

tick:   inc     byte [cs:ticks]
        cmp     byte [cs:ticks], 9
        jb      .chain
        mov     byte [cs:ticks], 0
        push    ax
        push    cx
        push    ds
        mov     ax, 0x0040
        mov     ds, ax
        mov     ax, [0x1A]
        cmp     ax, [0x1C]              ; the buffer's head and tail
        jne     .full
        mov     ah, 0x05
        mov     cx, 0x256B              ; "k"
        int     0x16
.full:  pop     ds
        pop     cx
        pop     ax
.chain: jmp     far [cs:old1c]

resident_end:

install:
        mov     ax, 0x351C
        int     0x21
        mov     [old1c], bx
        mov     [old1c + 2], es
        mov     ax, 0x251C
        mov     dx, tick
        int     0x21
        mov     dx, (resident_end - $$ + 0x100 + 15) / 16
        mov     ax, 0x3100
        int     0x21
