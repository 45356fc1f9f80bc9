; The generator's output: a Timer0 compare interrupt every 101 cycles, exactly,
; that writes the DAC, takes a received byte off the UART and advances the
; phase; the main loop does everything else (frames, replies, the EEPROM) in
; the cycles left over, and nothing it does can hold the DAC.
;
; Every DAC write ends 29 cycles after the compare match (PORTB 3 cycles
; after PORTD, always): the interrupt's entry varies with the instruction it
; interrupts, and the handler reads TCNT0 to make up the difference. The
; value written is the one worked out by the previous interrupt, so what
; comes after the write may take any path.
;
; Each sample adds the step to the 32-bit phase and looks up the next code:
; - a fixed waveform: its 4096-entry table in flash (device/wavetables.h),
;   entry phase[31:20], stored so that phase[31:24] is the address's low byte
;   and phase[23:20] is added to the table's first page;
; - the arbitrary table: entry phase[31:25] of 128 bytes at the start of a
;   RAM page.
; Off is the sine table at phase 0 with step 0: mid-scale (0x80) every sample.
; Device/generator.cpp computes the same samples for the emulator.
;
; The handler owns r2..r13, which the rest of the firmware is compiled
; without (-ffixed-r2 ... -ffixed-r13; r14 and up may carry arguments); firmware/check-registers.sh proves
; from the ELF that nothing else touches them. r0, r1 and r15..r31 it leaves
; as it found them.

#include <avr/io.h>

; Registers the handler keeps
; r2..r5 phase   r6..r9 step   r10 the next sample (a received byte while the
; sample is written)   r11 SREG   r12, r13 Z
; and in RAM ddsWave: a flash table's first page, or 0x80 | the RAM page of
; the arbitrary table

; TCNT0 as read with the least latency (entry 7 cycles after the match, the
; counter read 3 cycles later): the simulated ATmega328P's Timer0 shows 9.
#define TCNT0_EARLIEST 9

    .section .text
    .global TIMER0_COMPA_vect
    .type TIMER0_COMPA_vect, @function
TIMER0_COMPA_vect:                  ; cycles after the compare match, e the
                                    ; entry's latency beyond 4 (0..7)
    in r11, _SFR_IO_ADDR(SREG)      ; 8 + e
    movw r12, r30                   ; 9 + e
    in r30, _SFR_IO_ADDR(TCNT0)     ; 10 + e  TCNT0_EARLIEST + e
    subi r30, TCNT0_EARLIEST        ; 11 + e  e
    sbrs r30, 0                     ; bit 0 clear: 1 cycle more
    rjmp .+0
    sbrc r30, 1                     ; bit 1 clear: 2 more
    rjmp 1f
    nop
    rjmp .+0
1:  sbrc r30, 2                     ; bit 2 clear: 4 more
    rjmp 2f
    rjmp .+0
    rjmp .+0
    nop
2:  mov r30, r10                    ; 27  11 + e + (15 - e) + 1, whatever e was
    andi r30, 0xFC                  ; 28
    out _SFR_IO_ADDR(PORTD), r30    ; 29  the sample: DAC bits 2..7
    mov r30, r10                    ; 30
    andi r30, 0x03                  ; 31
    out _SFR_IO_ADDR(PORTB), r30    ; 32  DAC bits 0..1, PORTD + 3

    ; A received byte into the ring (head runs 128..191 at the ring's page);
    ; a change waits for the next sample then. A timed change due does not:
    ; the byte waits in the UART instead (it holds two, and the next takes
    ; 41 samples to arrive), so that a sweep's steps keep their samples.
    lds r30, UCSR0A                 ; 34
    sbrs r30, RXC0                  ; 35 nothing received    36 a byte
    rjmp .Lchange                   ; 37
    sbic _SFR_IO_ADDR(TIFR1), OCF1A ;                        38 no match   37 a match
    rjmp .Ldue                      ;                                      39
.Lbyte:
    lds r10, UDR0                   ;                        40 | d + 2
    lds r30, ddsRxHead              ;                        42
    ldi r31, hi8(ddsPages)          ;                        43
    st Z, r10                       ;                        45
    inc r30                         ;                        46
    andi r30, 0xBF                  ;                        47
    sts ddsRxHead, r30              ;                        49
    rjmp .Lstep                     ;                        51 | d + 13

    ; A match with a byte waiting: the timed change, if one waits, else the byte.
.Ldue:
    lds r30, ddsChange              ; 41
    sbrs r30, 7                     ; 42 none timed (d = 42)  43 timed
    rjmp .Lbyte                     ; 44: the byte at 57
    rjmp .Ltake                     ;                         45: the change at 64

    ; A change the main loop posted: the step and the waveform, and with
    ; bit 1 the phase back to 0 (a break), or with bit 7 the same at the
    ; first sample after Timer1's compare match A (a sweep's next step, on
    ; time to the sample). Else a byte for the EEPROM.
.Lchange:
    lds r30, ddsChange              ; 39
    tst r30                         ; 40
    brne .Lapply                    ; 41 none              42 a change
    lds r30, ddsEepromAt            ; 43
    sbrs r30, 7                     ; 44 no byte           45 a byte
    rjmp .Lstep                     ; 46
    rjmp .Leeprom                   ;                      47
.Lapply:
    brmi .Ltimed                    ;                      43 now   44 timed
    lds r6, ddsNextStep             ;                      45
    lds r7, ddsNextStep + 1         ;                      47
    lds r8, ddsNextStep + 2         ;                      49
    lds r9, ddsNextStep + 3         ;                      51
    sbrs r30, 1                     ; keep 52, phase 0 53
    rjmp 3f                         ;      54
    movw r2, r6                     ;                  54  a break's step is 0:
    movw r4, r8                     ;                  55  the phase from it
3:  lds r30, ddsNextWave            ;      56          57
    sts ddsWave, r30                ;      58          59
    clr r30                         ;      59          60
    sts ddsChange, r30              ;      61          62
    rjmp .Lstep                     ;      63          64

    ; A timed change waits for its match (the flag stays set until cleared
    ; here, so one seen late is still taken); every match lies a whole
    ; number of samples after the one before, so each is taken the same
    ; number of cycles after it.
.Ltimed:
    sbis _SFR_IO_ADDR(TIFR1), OCF1A ; 45 not yet            46 due (t = 46)
    rjmp .Lstep                     ; 47
.Ltake:
    sbi _SFR_IO_ADDR(TIFR1), OCF1A  ;                      t + 2 (a one clears it)
    lds r6, ddsNextStep             ;                      t + 4
    lds r7, ddsNextStep + 1         ;                      t + 6
    lds r8, ddsNextStep + 2         ;                      t + 8
    lds r9, ddsNextStep + 3         ;                      t + 10
    lds r30, ddsNextWave            ;                      t + 12
    sts ddsWave, r30                ;                      t + 14
    clr r30                         ;                      t + 15
    sts ddsChange, r30              ;                      t + 17
    rjmp .Lstep                     ;                      t + 19: 65, or 64 from .Ldue

    ; The EEPROM's write sequence, EEPE within four cycles of EEMPE, is
    ; safe here, where nothing interrupts it; the CPU halt that follows
    ; delays only the rest of this handler.
.Leeprom:
    sbic _SFR_IO_ADDR(EECR), EEPE   ; 48 busy (skips)      49 free
    rjmp .Lstep                     ; 50: the next sample tries again
    andi r30, 0x7F                  ;                      50
    out _SFR_IO_ADDR(EEARL), r30    ;                      51
    lds r31, ddsEepromData          ;                      53
    out _SFR_IO_ADDR(EEDR), r31     ;                      54
    sbi _SFR_IO_ADDR(EECR), EEMPE   ;                      56
    sbi _SFR_IO_ADDR(EECR), EEPE    ;                      58, + 2 halted: 60
    clr r30                         ;                      61
    sts ddsEepromAt, r30            ;                      63

; At .Lstep by now: 46 (nothing), 47 (a timed change not due), 50 (EEPROM
; busy), 51 (a byte), 57 (a byte at a match with no timed change waiting), 63
; (a change, an EEPROM write), 64 (a break, a timed change with a byte
; waiting), 65 (a timed change).
.Lstep:                             ; from s, at most 65
    add r2, r6                      ; s + 1
    adc r3, r7                      ; s + 2
    adc r4, r8                      ; s + 3
    adc r5, r9                      ; s + 4
    lds r31, ddsWave                ; s + 6
    sbrc r31, 7                     ; s + 8 flash     s + 7 RAM
    rjmp .Larbitrary                ;                 s + 9
    mov r30, r4                     ; s + 9
    swap r30                        ; s + 10
    andi r30, 0x0F                  ; s + 11  phase[23:20]
    add r31, r30                    ; s + 12  the table's page for it
    mov r30, r5                     ; s + 13  phase[31:24]
    lpm r10, Z                      ; s + 16
    rjmp .Lleave                    ; s + 18
.Larbitrary:
    mov r30, r5                     ;                 s + 10
    lsr r30                         ;                 s + 11  phase[31:25]
    andi r31, 0x7F                  ;                 s + 12
    ld r10, Z                       ;                 s + 14
.Lleave:
    movw r30, r12                   ; s + 19 | s + 15
    out _SFR_IO_ADDR(SREG), r11     ; s + 20 | s + 16
    reti                            ; s + 24 | s + 20: at most 89, so the main loop
                                    ; has 12 cycles or more of every 101
    .size TIMER0_COMPA_vect, .-TIMER0_COMPA_vect

; void ddsSampleStart(void): phase and step 0, mid-scale first (ddsWave set
; by the caller); then Timer0 in CTC mode at clk / 1 with its compare
; interrupt. Called once, with interrupts still off.
    .global ddsSampleStart
    .type ddsSampleStart, @function
ddsSampleStart:
    clr r2
    clr r3
    clr r4
    clr r5
    clr r6
    clr r7
    clr r8
    clr r9
    ldi r30, 0x80
    mov r10, r30
    ldi r30, 100                    ; the match at TCNT0 = 100: a period of 101 cycles
    out _SFR_IO_ADDR(OCR0A), r30
    ldi r30, _BV(WGM01)
    out _SFR_IO_ADDR(TCCR0A), r30
    ldi r30, _BV(OCIE0A)
    sts TIMSK0, r30
    ldi r30, _BV(CS00)
    out _SFR_IO_ADDR(TCCR0B), r30
    ret
    .size ddsSampleStart, .-ddsSampleStart
