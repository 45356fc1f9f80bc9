; The generator's output loop: one DAC sample every 43 cycles, exactly.
;
; void ddsLoop(DdsLoopState *state)
;   state: uint32_t phase; uint32_t step; uint8_t tablePage;
; Adds step to the 32-bit phase, outputs table[phase >> 24] from the 256-byte
; page tablePage, and returns (phase stored back) as soon as the UART has
; received a byte. 16 MHz / 43 = 372,093 samples per second.
;
; DAC bits 2..7 go to PD2..PD7, bits 0..1 to PB0..PB1 (Arduino D2..D9), so
; PD0/PD1 stay with the UART.

#include <avr/io.h>

    .section .text
    .global ddsLoop
    .type ddsLoop, @function
ddsLoop:
    push r16
    push r17
    movw r16, r24          ; the state pointer, for storing the phase back
    movw r26, r24
    ld r18, X+             ; phase, least significant byte first
    ld r19, X+
    ld r20, X+
    ld r21, X+
    ld r22, X+             ; step
    ld r23, X+
    ld r24, X+
    ld r25, X+
    ld r31, X              ; ZH: the table's page
1:                         ; cycles
    add r18, r22           ; 1
    adc r19, r23           ; 1
    adc r20, r24           ; 1
    adc r21, r25           ; 1
    mov r30, r21           ; 1  top 8 phase bits index the table
    ld r0, Z               ; 2
    out _SFR_IO_ADDR(PORTD), r0 ; 1
    mov r26, r0            ; 1
    andi r26, 0x03         ; 1
    out _SFR_IO_ADDR(PORTB), r26 ; 1   (11 so far)
    ldi r27, 8             ; 1
2:  dec r27                ; 8 x 1
    brne 2b                ; 7 x 2 + 1   (35 so far)
    nop                    ; 1
    nop                    ; 1
    lds r26, UCSR0A        ; 2
    sbrc r26, RXC0         ; 2 when no byte (skips)
    rjmp 3f
    rjmp 1b                ; 2   = 43
3:
    movw r26, r16
    st X+, r18
    st X+, r19
    st X+, r20
    st X+, r21
    pop r17
    pop r16
    ret
    .size ddsLoop, .-ddsLoop
