// Firmware of the DDS audio signal generator: ATmega328P at 16 MHz, UART at
// 38400 8N1, 8-bit R-2R DAC on D2..D9. The frames are handled by the same
// generator core the emulator runs.
#include "generator.h"

#include <avr/io.h>
#include <stdint.h>

extern "C" {
struct DdsLoopState {
    uint32_t phase;
    uint32_t step;
    uint8_t tablePage;
};
void ddsLoop(DdsLoopState *state);
}

namespace {

constexpr uint32_t cpuHz = 16000000UL;
constexpr uint32_t cyclesPerSample = 43; // fixed by ddsloop.S

// The waveform being played, one period, on a 256-byte page so the loop
// indexes it with the phase's top byte alone.
uint8_t wavePage[256] __attribute__((aligned(256)));

dds::Generator generator(DDS_IDENT_TEXT " board 1.0");
DdsLoopState loop;
bool playing = false;

void uartInit()
{
    // U2X with UBRR 51: 16 MHz / (8 * 52) = 38462 baud, 0.16 % off 38400.
    UCSR0A = _BV(U2X0);
    UBRR0H = 0;
    UBRR0L = 51;
    UCSR0B = _BV(RXEN0) | _BV(TXEN0);
    UCSR0C = _BV(UCSZ01) | _BV(UCSZ00); // 8N1
}

void uartSend(const char *bytes, unsigned n)
{
    for (unsigned i = 0; i < n; ++i) {
        while (!(UCSR0A & _BV(UDRE0))) {
        }
        UDR0 = uint8_t(bytes[i]);
    }
}

void dacWrite(uint8_t value)
{
    PORTD = (PORTD & 0x03) | (value & 0xFC);
    PORTB = (PORTB & 0xFC) | (value & 0x03);
}

// Milliseconds from Timer1 (64 us ticks). Kept only while idle: gaps that
// matter (inside a frame, inside a table upload) are never spent playing.
uint32_t nowMs()
{
    static uint16_t lastTick;
    static uint32_t ms;
    static uint16_t remainderUs;
    const uint16_t tick = TCNT1;
    const uint32_t us = uint32_t(uint16_t(tick - lastTick)) * 64 + remainderUs;
    lastTick = tick;
    ms += us / 1000;
    remainderUs = uint16_t(us % 1000);
    return ms;
}

// Phase step for tuning value N: the host's N = f * 45 assumes 2^24 / 45
// updates a second; this loop makes 16 MHz / 43, so scale N, with 8 more
// fraction bits below the 24 that index the tables.
uint32_t stepFor(uint32_t tuning)
{
    const uint64_t denominator = uint64_t(ddsproto::tuningPerHz) * cpuHz;
    const uint64_t numerator = (uint64_t(tuning) << 32) * cyclesPerSample;
    return uint32_t((numerator + denominator / 2) / denominator);
}

void startOutput(const dds::Output &out)
{
    if (out.wave == dds::Wave::Off) {
        playing = false;
        dacWrite(0x80);
        return;
    }
    for (unsigned i = 0; i < 256; ++i)
        wavePage[i] = out.sample(uint32_t(i) << (ddsproto::phaseBits - 8));
    loop.phase = 0;
    loop.step = stepFor(out.tuning);
    loop.tablePage = uint8_t(uintptr_t(wavePage) >> 8);
    playing = true;
}

} // namespace

int main()
{
    DDRD = 0xFC;
    DDRB = 0x03;
    dacWrite(0x80);
    uartInit();
    TCCR1A = 0;
    TCCR1B = _BV(CS12) | _BV(CS10); // clk / 1024

    for (;;) {
        // Play only between frames: a frame's bytes come back to back, and its
        // timing must be measured.
        if (playing && !generator.loading() && generator.pendingFrameBytes() == 0)
            ddsLoop(&loop);
        while (!(UCSR0A & _BV(RXC0)))
            nowMs();
        const uint8_t byte = UDR0;

        char reply[dds::Generator::maxReply];
        dds::Generator::Event event;
        const unsigned n = generator.feed(byte, nowMs(), reply, &event);
        if (event == dds::Generator::Event::Frame) {
            switch (char(generator.lastFrame()[0])) {
            case ddsproto::opBreak:
            case ddsproto::opSine:
            case ddsproto::opTriangle:
            case ddsproto::opRampUp:
            case ddsproto::opRampDown:
            case ddsproto::opArbitrary: startOutput(generator.output()); break;
            default: break; // identify, load and unknown frames leave the output alone
            }
        }
        if (n)
            uartSend(reply, n);
    }
}
