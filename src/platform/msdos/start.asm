; The start-up of the MS-DOS program, and the few routines the C++ side
; cannot write itself: the software interrupts with every register set from a
; record, and reads and writes of memory outside the data segment.
;
; Memory (see msdos.ld): one code segment at the load segment, then one data
; segment of at most 64 KB that is DS, ES and SS at once: constants,
; variables, the stack, and last the text store, which takes what DOS granted
; up to the end of the segment. The C++ code is 32-bit code run in real mode:
; near calls push 32-bit return addresses, pointers are 32-bit offsets whose
; high word stays 0, and the code needs a 386 or later.

        cpu     386
        bits    16

        extern  temvaro_main
        extern  msdos_code_paras            ; paragraphs of the code segment
        extern  msdos_bss_start, msdos_bss_low_end
        extern  msdos_text_bss, msdos_bss_end
        extern  msdos_least_end             ; the data segment's least end
        extern  msdos_critical


        global  start
        global  msdos_int21, msdos_int10, msdos_int24
        global  msdos_far_copy, msdos_far_peek16, msdos_far_poke16
        global  msdos_code_copy

        section .text.start progbits alloc exec nowrite align=16

; DOS enters here with DS = ES = the program segment prefix and SS:SP at the
; stack of the EXE header (the data segment's stack).
start:
        mov     dx, es                  ; the PSP's segment
        mov     ax, cs
        add     ax, msdos_code_paras
        mov     ds, ax                  ; the data segment, for the message

        ; A 386 or later? On an 8086 and its kin bits 12-15 of FLAGS are
        ; always set; on a 286 in real mode bits 12-14 always clear. Up to
        ; the 386's own code, only 8086 instructions.
        cpu     8086
        pushf
        pop     bx                      ; FLAGS as found
        mov     ax, bx
        and     ax, 0x0FFF
        push    ax
        popf
        pushf
        pop     ax
        and     ax, 0xF000
        cmp     ax, 0xF000
        je      .not_386
        mov     ax, bx
        or      ax, 0x7000
        push    ax
        popf
        pushf
        pop     ax
        push    bx
        popf                            ; FLAGS back as found
        test    ax, 0x7000
        jnz     .is_386
.not_386:
        mov     dx, msg_not_386
        ; A refusal before anything is changed: the message at DS:DX, then
        ; the end with status 2 (ES is the program segment prefix).
.refuse:
        mov     ah, 0x09
        int     0x21
        mov     ah, 0x30                ; DOS 1 knows no function 4Ch
        int     0x21
        cmp     al, 2
        jb      .old_end
        ; Standard output, which the message went to, is closed before the
        ; end, as the program's own ending closes it (its failure ignored).
        mov     ah, 0x3E
        mov     bx, 1
        int     0x21
        mov     ax, 0x4C02
        int     0x21
.old_end:
        ; INT 20h wants CS at the PSP, whose first bytes hold an INT 20h.
        push    es
        xor     ax, ax
        push    ax
        retf
        cpu     386

.is_386:
        ; The 386 from here on. Only SP is set by DOS; the high words of the
        ; 32-bit registers the code uses as offsets must be 0.
        mov     ax, ds
        mov     es, ax                  ; DS = ES = SS = the data segment
        movzx   esp, sp
        xor     ebp, ebp
        cld

        ; How far the data segment reaches: to the end of the memory DOS
        ; gave the program (PSP:0002h, the segment just past it), at most
        ; 64 KB.
        push    ds
        mov     ds, dx
        mov     cx, [0x0002]
        pop     ds
        sub     cx, ax                  ; paragraphs from the data segment on
        movzx   ecx, cx
        shl     ecx, 4
        cmp     ecx, 0x10000
        jbe     .reach_known
        mov     ecx, 0x10000
.reach_known:
        mov     esi, ecx                ; the data segment's end, in bytes

        ; Less than the header asks for at least (a loader that granted
        ; less, or a header made smaller): refused, nothing touched.
        cmp     esi, msdos_least_end
        jae     .enough
        mov     es, dx
        mov     dx, msg_no_memory
        jmp     .refuse
.enough:

        ; Every variable starts at zero: the variables below the stack, and
        ; those of the text module with the store, as far as memory reaches.
        xor     eax, eax
        mov     edi, msdos_bss_start
        mov     ecx, msdos_bss_low_end
        sub     ecx, edi
        a32 rep stosb
        mov     edi, msdos_text_bss
        mov     ecx, msdos_bss_end
        cmp     ecx, esi
        jbe     .clear_text
        mov     ecx, esi
.clear_text:
        sub     ecx, edi
        jbe     .cleared
        a32 rep stosb
.cleared:

        ; temvaro_main(psp segment, end of the data segment); never returns.
        push    esi
        movzx   edx, dx
        push    edx
        call    dword temvaro_main
        hlt


; The registers of a software interrupt, in and out: ax, bx, cx, dx, si, di,
; es (0: the data segment), and on return the flags. The layout is that of
; struct Registers in platform.cpp.
%define R_AX    0
%define R_BX    2
%define R_CX    4
%define R_DX    6
%define R_SI    8
%define R_DI    10
%define R_ES    12
%define R_FLAGS 14

; void msdos_int21(Registers* r) and void msdos_int10(Registers* r): the
; interrupt with the record's registers; the record gets the answer. DS, ES,
; BP and the 32-bit registers the C++ code keeps are saved, since some DOS
; functions (59h) and video BIOSes (scrolling) do not keep them.
msdos_int21:
        push    ebp
        mov     bp, 0x21
        jmp     interrupt
msdos_int10:
        push    ebp
        mov     bp, 0x10
interrupt:
        push    ebx
        push    esi
        push    edi
        push    ds
        push    es
        mov     ebx, [esp + 24]         ; r (after the 32-bit return address)
        push    dword [program_sp]      ; an outer call's, during a critical error
        push    ebx
        mov     ax, [bx + R_ES]
        test    ax, ax
        jnz     .es_given
        mov     ax, ds
.es_given:
        mov     es, ax
        mov     ax, [bx + R_AX]
        mov     cx, [bx + R_CX]
        mov     dx, [bx + R_DX]
        mov     si, [bx + R_SI]
        mov     di, [bx + R_DI]
        mov     bx, [bx + R_BX]
        mov     [program_sp], esp       ; where a critical error goes on (DS is ours)
        cmp     bp, 0x10
        je      .video
        int     0x21
        jmp     .done
.video:
        int     0x10
.done:
        push    ds
        push    ax
        mov     ax, ss
        mov     ds, ax                  ; the data segment again (SS never moved)
        pop     ax
        pushf
        push    bx
        mov     bx, [esp + 6]           ; r, below the flags, BX and DS
        mov     [bx + R_AX], ax
        pop     ax
        mov     [bx + R_BX], ax
        pop     ax
        mov     [bx + R_FLAGS], ax
        mov     [bx + R_CX], cx
        mov     [bx + R_DX], dx
        mov     [bx + R_SI], si
        mov     [bx + R_DI], di
        add     sp, 2                   ; the DS that the call left
        pop     ebx
        pop     dword [program_sp]
        cld
        pop     es
        pop     ds
        pop     edi
        pop     esi
        pop     ebx
        pop     ebp
        o32 ret

; The INT 24h entry, which the critical-error vector points at while one of
; the program's handlers is installed. DOS enters it from inside the INT 21h
; call that met the error, on DOS's own stack, with the critical-error code in
; the low byte of DI, the error's kind in AH and the failing device's header
; at BP:SI. The entry leaves DOS's stack for the program's own, as it stood at
; that INT 21h call, with interrupts on,
; and calls msdos_critical(di, ax, the header's attribute word), which calls
; the installed handler. A handler that answers (the probe's, or the frame's
; during its own disk reset) comes back here: DOS's stack and registers are
; put back and DOS gets the answer in AL. The frame's handler does not come
; back: it raises the run-time error on the program's stack. The frames above
; that SP stay untouched, and so do the CRITICAL_GAP bytes below it, where DOS
; (and whatever hooks INT 21h before it) keeps the caller's registers for the
; call's return: an answering handler must leave them as they were.
CRITICAL_GAP    equ     256
msdos_int24:
        push    ds
        push    es
        pushad                          ; EAX is at [SP + 28]
        mov     bx, cs
        add     bx, msdos_code_paras
        mov     ds, bx                  ; the data segment
        mov     es, bp
        mov     dx, [es:si + 4]         ; the device header's attribute word
        mov     cx, ss
        mov     si, sp                  ; DOS's stack
        mov     es, bx
        mov     ss, bx
        mov     esp, [program_sp]       ; the instruction after MOV SS: no interrupt between
        sub     esp, CRITICAL_GAP
        push    cx
        push    si
        sti
        cld
        xor     ebp, ebp
        movzx   edx, dx
        push    edx
        movzx   eax, ax
        push    eax
        movzx   edi, di
        push    edi
        call    dword msdos_critical    ; the answer in AL
        add     sp, 12
        cli
        pop     si
        pop     cx
        mov     ss, cx
        mov     sp, si
        mov     [esp + 28], al          ; the answer, into the AL that POPAD gives back
        popad
        pop     es
        pop     ds
        iret

; void msdos_far_copy(uint8_t* to, uint16_t segment, uint16_t offset,
;                     uint16_t count): count bytes from segment:offset into the
; data segment.
msdos_far_copy:
        push    esi
        push    edi
        push    ds
        mov     edi, [esp + 14]         ; to
        movzx   esi, word [esp + 22]    ; offset
        movzx   ecx, word [esp + 26]    ; count
        mov     ds, [esp + 18]          ; segment
        rep     movsb
        pop     ds
        pop     edi
        pop     esi
        o32 ret

; void msdos_code_copy(void* to, const void* from, size_t count): bytes of
; the constants kept in the code segment (src/platform/constants.h).
msdos_code_copy:
        push    esi
        push    edi
        push    ds
        mov     edi, [esp + 14]         ; to
        mov     esi, [esp + 18]         ; from, in the code segment
        mov     ecx, [esp + 22]         ; count
        push    cs
        pop     ds
        rep     movsb
        pop     ds
        pop     edi
        pop     esi
        o32 ret

; uint16_t msdos_far_peek16(uint16_t segment, uint16_t offset)
msdos_far_peek16:
        push    ds
        mov     ds, [esp + 6]
        movzx   ecx, word [esp + 10]
        movzx   eax, word [ecx]
        pop     ds
        o32 ret

; void msdos_far_poke16(uint16_t segment, uint16_t offset, uint16_t value)
msdos_far_poke16:
        push    ds
        push    ebx
        mov     ds, [esp + 10]
        movzx   ebx, word [esp + 14]
        mov     ax, [esp + 18]
        mov     [bx], ax
        pop     ebx
        pop     ds
        o32 ret

        section .bss
        alignb  4
program_sp:
        resd    1                       ; SP at the INT 21h call under way

        section .rodata
msg_not_386:
        db      "Requires a 386 or later", 13, 10, "$"
msg_no_memory:
        db      "Not enough memory", 13, 10, "$"

        section .note.GNU-stack noalloc noexec nowrite progbits
