; TYPE.COM, a typist of one key: "TYPE C" types Ctrl-C, "TYPE B" Ctrl-Break.
; It hooks the timer tick (INT 1Ch) and, about a second later, types the key
; once and takes its hook away again, so that nothing more is typed into the
; session after the run it was meant for. Ctrl-C is the key 2E03h put into
; the BIOS's keyboard buffer; Ctrl-Break is what the BIOS's keyboard
; interrupt does for it: the break bit of 40:71h set, the buffer emptied, the
; key 0000h put in and INT 1Bh called. A DOS may keep that break pending
; after the run it was typed into (DOSBox-X does, and ends the next program
; that reads the console): "TYPE -" takes it, through a Ctrl-C handler of its
; own that lets the call go on, and ends without staying resident.
        cpu     8086
        bits    16
        org     0x100

        jmp     install

old1c:  dd      0
ticks:  db      0
which:  db      'C'

tick:   cmp     byte [cs:ticks], 0xFF
        je      .chain                  ; typed already
        inc     byte [cs:ticks]
        cmp     byte [cs:ticks], 18
        jb      .chain
        mov     byte [cs:ticks], 0xFF
        push    ax
        push    cx
        push    ds
        push    es
        push    bx
        mov     ax, 0x0040
        mov     ds, ax
        cmp     byte [cs:which], 'B'
        je      .break
        mov     ah, 0x05
        mov     cx, 0x2E03              ; Ctrl-C
        int     0x16
        jmp     .unhook
.break: or      byte [0x71], 0x80
        cli
        mov     ax, [0x1A]
        mov     [0x1C], ax              ; the buffer emptied
        sti
        mov     ah, 0x05
        xor     cx, cx                  ; the empty key
        int     0x16
        int     0x1B
.unhook:
        ; The tick's vector back to what it was, where it is still this one.
        xor     ax, ax
        mov     es, ax
        mov     ax, cs
        cmp     word [es:0x1C * 4], tick
        jne     .done
        cmp     [es:0x1C * 4 + 2], ax
        jne     .done
        cli
        mov     ax, [cs:old1c]
        mov     [es:0x1C * 4], ax
        mov     ax, [cs:old1c + 2]
        mov     [es:0x1C * 4 + 2], ax
        sti
.done:  pop     bx
        pop     es
        pop     ds
        pop     cx
        pop     ax
.chain: jmp     far [cs:old1c]

resident_end:

install:
        ; The first letter of the command tail, upper case.
        mov     si, 0x81
.skip:  lodsb
        cmp     al, ' '
        je      .skip
        cmp     al, '-'
        je      take_break
        and     al, 0xDF
        mov     [which], al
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

take_break:
        mov     ax, 0x2523              ; this program's own, until it ends
        mov     dx, go_on
        int     0x21
        mov     ah, 0x0B                ; the console's status, a call that
        int     0x21                    ; takes a pending break
        mov     ax, 0x4C00
        int     0x21

go_on:  iret
