; The generator's output loop: one DAC sample every 59 cycles, exactly, while
; it also sends the reply bytes; it returns as soon as a byte is received.
;
; void ddsLoopTable(DdsLoopState *state)      fixed waveforms, from flash
; void ddsLoopArbitrary(DdsLoopState *state)  the 128-entry table, from RAM
;   state: uint32_t phase; uint32_t step; const void *table;
;          uint8_t *txNext; uint8_t txEnd; uint8_t exitOnFlags;
;
; Each sample adds step to the 32-bit phase and plays:
; - a fixed waveform: the table's points i = phase[31:24] and i + 1 (8.8 fixed
;   point, low bytes on the table's page, high bytes on the next) interpolated
;   with f = phase[23:16]: point(i) + floor((point(i+1) - point(i)) * f / 256),
;   in 16 bits, the DAC getting the high byte;
; - the arbitrary table: entry phase[31:25], as it is.
; Device/generator.cpp computes the same samples for the emulator.
;
; Reply bytes go out from txNext up to the byte at low address txEnd (the
; buffer lies within one 256-byte page), one whenever the UART can take it.
; It also returns when one of the Timer1 flags (TIFR1) in exitOnFlags is set:
; TOV1 so that the millisecond clock keeps count while a frame is pending,
; OCF1B when the firmware asked to format a reply soon.
;
; DAC bits 2..7 go to PD2..PD7, bits 0..1 to PB0..PB1 (Arduino D2..D9); the
; other bits of both ports keep the values they had at entry (PD0/PD1 are the
; UART's pins). PORTB is written 3 cycles after PORTD, always.

#include <avr/io.h>

; Registers while looping
; r18..r21 phase   r22..r25 step    X (r26, r27) next reply byte
; r2, r3 point(i)  r4, r16 point(i + 1) - point(i)   r5 scratch
; r6 zero          r7 PORTD's other bits   r8 PORTB's other bits
; r9, r13 table address (high, low)   r10 txEnd   r11 exitOnFlags   r12 scratch
; r14, r15 state pointer   r17, r28, r29 scratch

    .macro ENTER
    push r2
    push r3
    push r4
    push r5
    push r6
    push r7
    push r8
    push r9
    push r10
    push r11
    push r12
    push r13
    push r14
    push r15
    push r16
    push r17
    push r28
    push r29
    movw r14, r24
    movw r30, r24
    ldd r18, Z+0
    ldd r19, Z+1
    ldd r20, Z+2
    ldd r21, Z+3
    ldd r22, Z+4
    ldd r23, Z+5
    ldd r24, Z+6
    ldd r25, Z+7
    ldd r13, Z+8
    ldd r9, Z+9
    ldd r26, Z+10
    ldd r27, Z+11
    ldd r10, Z+12
    ldd r11, Z+13
    clr r6
    in r17, _SFR_IO_ADDR(PORTD)
    andi r17, 0x03
    mov r7, r17
    in r17, _SFR_IO_ADDR(PORTB)
    andi r17, 0xFC
    mov r8, r17
    .endm

; Stores the phase and the reply position back and returns.
    .macro LEAVE
    movw r30, r14
    std Z+0, r18
    std Z+1, r19
    std Z+2, r20
    std Z+3, r21
    std Z+10, r26
    std Z+11, r27
    clr r1
    pop r29
    pop r28
    pop r17
    pop r16
    pop r15
    pop r14
    pop r13
    pop r12
    pop r11
    pop r10
    pop r9
    pop r8
    pop r7
    pop r6
    pop r5
    pop r4
    pop r3
    pop r2
    ret
    .endm

; From cycle 32 of a sample, the code in r1: DAC, receive check, one reply
; byte; 27 cycles whichever way it goes, back to \head at cycle 59.
    .macro TAIL head, leave
    mov r17, r1                     ; 33
    andi r17, 0xFC                  ; 34
    or r17, r7                      ; 35
    mov r28, r1                     ; 36
    andi r28, 0x03                  ; 37
    or r28, r8                      ; 38
    out _SFR_IO_ADDR(PORTD), r17    ; 39  the sample
    lds r29, UCSR0A                 ; 41
    out _SFR_IO_ADDR(PORTB), r28    ; 42
    sbrc r29, RXC0                  ; 44 when nothing was received (skips)
    rjmp \leave
    in r12, _SFR_IO_ADDR(TIFR1)     ; 45
    and r12, r11                    ; 46
    brne \leave                     ; 47
    sbrs r29, UDRE0                 ; UDRE set: 49 (skips)   clear: 48
    rjmp 2f                         ;                               50
    cp r26, r10                     ; 50
    breq 3f                         ; nothing to send: 52
    ld r17, X+                      ; 53
    sts UDR0, r17                   ; 55
    rjmp 4f                         ; 57
2:  nop                             ;                               51
    nop                             ;                               52
3:  rjmp .+0                        ; 54
    rjmp .+0                        ; 56
    nop                             ; 57
4:  rjmp \head                      ; 59
    .endm

    .section .text
    .global ddsLoopArbitrary
    .type ddsLoopArbitrary, @function
ddsLoopArbitrary:
    ENTER
.Larbitrary:                        ; cycles
    add r18, r22                    ; 1
    adc r19, r23                    ; 2
    adc r20, r24                    ; 3
    adc r21, r25                    ; 4
    mov r30, r21                    ; 5
    lsr r30                         ; 6   entry phase >> 25
    add r30, r13                    ; 7
    mov r31, r9                     ; 8
    adc r31, r6                     ; 9
    ld r1, Z                        ; 11
    ldi r17, 7                      ; 12
1:  dec r17
    brne 1b                         ; 32
    TAIL .Larbitrary, .LleaveArbitrary
.LleaveArbitrary:
    LEAVE
    .size ddsLoopArbitrary, .-ddsLoopArbitrary


    .global ddsLoopTable
    .type ddsLoopTable, @function
ddsLoopTable:
    ENTER
.Ltable:                            ; cycles
    add r18, r22                    ; 1
    adc r19, r23                    ; 2
    adc r20, r24                    ; 3
    adc r21, r25                    ; 4
    mov r30, r21                    ; 5   i
    mov r31, r9                     ; 6   the low bytes' page
    lpm r2, Z                       ; 9
    inc r30                         ; 10  i + 1, wrapping within the page
    lpm r4, Z                       ; 13
    inc r31                         ; 14  the high bytes' page
    lpm r16, Z                      ; 17
    dec r30                         ; 18
    lpm r3, Z                       ; 21
    sub r4, r2                      ; 22  slope = point(i + 1) - point(i)
    sbc r16, r3                     ; 23
    mul r4, r20                     ; 25  slope * f, rounded down, / 256:
    mov r5, r1                      ; 26  (low * f) >> 8
    mulsu r16, r20                  ; 28  + signed high * f
    add r0, r5                      ; 29
    adc r1, r6                      ; 30
    add r0, r2                      ; 31  + point(i)
    adc r1, r3                      ; 32
    TAIL .Ltable, .LleaveTable
.LleaveTable:
    LEAVE
    .size ddsLoopTable, .-ddsLoopTable
