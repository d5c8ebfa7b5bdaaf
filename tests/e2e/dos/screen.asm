; SCREEN.COM, the DOS session's helper for the cases drawn on the screen.
; The first letter of its command tail says what it does:
;   T  clears the screen with attribute 1Fh and puts the cursor at the top
;   L  the same, then writes "LAST ROW" on the last row and leaves the cursor
;      at that row's start
;   P  the same as T, then writes "prompt> " and leaves the cursor after it
;   F  the same as T, then writes four lines ("one" to "four") and leaves the
;      cursor at the start of the row below them
;   D  writes SCREEN.DMP in the current directory: the text page as the
;      video memory of the active page holds it (rows x columns cells of
;      character and attribute), then the cursor's row and column
; The clearing attribute differs from the program's 07h, so that a dump shows
; which cells the program drew or scrolled in.
        cpu     8086
        bits    16
        org     0x100

        mov     ax, 0x0040
        mov     es, ax                  ; the BIOS data area
        mov     si, 0x81
.skip:  lodsb
        cmp     al, ' '
        je      .skip
        and     al, 0xDF                ; upper case
        cmp     al, 'D'
        je      dump
        cmp     al, 'T'
        je      top
        cmp     al, 'L'
        je      last
        cmp     al, 'P'
        je      prompt
        cmp     al, 'F'
        je      four
        mov     ax, 0x4C02
        int     0x21

clear:  ; the whole screen blank with attribute 1Fh; the cursor at row 0
        mov     ax, 0x0600
        mov     bh, 0x1F
        xor     cx, cx
        mov     dh, [es:0x84]           ; the last row
        test    dh, dh
        jnz     .rows
        mov     dh, 24
.rows:  mov     dl, [es:0x4A]
        dec     dl                      ; the last column
        int     0x10
        xor     dx, dx
cursor: ; the cursor to DH, DL on the active page
        mov     ah, 0x02
        mov     bh, [es:0x62]
        int     0x10
        ret

say:    ; the NUL-ended text at SI through the BIOS at the cursor
        lodsb
        test    al, al
        jz      .done
        mov     ah, 0x0E
        mov     bh, [es:0x62]
        int     0x10
        jmp     say
.done:  ret

top:    call    clear
        jmp     done

prompt: call    clear
        mov     si, text_prompt
        call    say
        jmp     done

four:   call    clear
        mov     si, text_four
        call    say
        jmp     done

last:   call    clear
        mov     dh, [es:0x84]
        test    dh, dh
        jnz     .row
        mov     dh, 24
.row:   push    dx
        xor     dl, dl
        call    cursor
        mov     si, text_last
        call    say
        pop     dx
        xor     dl, dl
        call    cursor
        jmp     done

dump:   mov     ah, 0x03
        mov     bh, [es:0x62]
        int     0x10
        mov     [where], dh
        mov     [where + 1], dl
        mov     al, [es:0x84]
        test    al, al
        jnz     .rows
        mov     al, 24
.rows:  inc     al
        mul     byte [es:0x4A]          ; the cells
        shl     ax, 1
        mov     [bytes], ax
        mov     ah, 0x3C
        xor     cx, cx
        mov     dx, name
        int     0x21
        jc      fail
        mov     bx, ax
        mov     cx, [bytes]
        mov     dx, [es:0x4E]           ; the active page's offset
        mov     ax, 0xB800
        cmp     byte [es:0x49], 7       ; a monochrome mode
        jne     .colour
        mov     ax, 0xB000
.colour:
        push    ds
        mov     ds, ax
        mov     ah, 0x40
        int     0x21
        pop     ds
        jc      fail
        mov     ah, 0x40
        mov     cx, 2
        mov     dx, where
        int     0x21
        jc      fail
        mov     ah, 0x3E
        int     0x21
done:   mov     ax, 0x4C00
        int     0x21
fail:   mov     ax, 0x4C01
        int     0x21

name:        db "SCREEN.DMP", 0
text_prompt: db "prompt> ", 0
text_last:   db "LAST ROW", 0
text_four:   db "one", 13, 10, "two", 13, 10, "three", 13, 10, "four", 13, 10, 0
where:       db 0, 0
bytes:       dw 0
