// Firmware of the DDS audio signal generator: ATmega328P at 16 MHz, UART at
// 38400 8N1, 8-bit R-2R DAC on D2..D9. The frames are handled by the same
// generator core the emulator runs; the output loop (ddsloop.S) keeps playing
// while frames arrive and replies go out.
#include "generator.h"
#include "oscillator.h"

#include <avr/io.h>
#include <stddef.h>
#include <stdint.h>

extern "C" {
struct DdsLoopState {
    dds::Oscillator oscillator; // phase, step
    const void *table;          // a WaveTable in flash, or the 128-entry table in RAM
    const uint8_t *txNext;      // next reply byte to send
    uint8_t txEnd;              // low address byte of the end of the reply bytes
    uint8_t exitOnFlags;        // return when any of these Timer1 flags is set
};
void ddsLoopTable(DdsLoopState *state);
void ddsLoopArbitrary(DdsLoopState *state);
}
static_assert(offsetof(DdsLoopState, table) == 8 && offsetof(DdsLoopState, txNext) == 10
                  && offsetof(DdsLoopState, txEnd) == 12 && offsetof(DdsLoopState, exitOnFlags) == 13,
              "ddsloop.S reads the state at these offsets");

namespace {

dds::Generator generator(DDS_IDENT_TEXT " board 1.0");
DdsLoopState loop;
bool playing = false;
bool replyDue = false; // a frame was carried out, its answer not yet formatted

// Reply bytes waiting for the UART. The loop compares only the low address
// byte, so the buffer must not cross a 256-byte page.
constexpr uint8_t txSize = 128;
uint8_t txBuffer[txSize] __attribute__((aligned(256)));

uint8_t txLow(const uint8_t *p)
{
    return uint8_t(uintptr_t(p));
}

void uartInit()
{
    // U2X with UBRR 51: 16 MHz / (8 * 52) = 38462 baud, 0.16 % off 38400.
    UCSR0A = _BV(U2X0);
    UBRR0H = 0;
    UBRR0L = 51;
    UCSR0B = _BV(RXEN0) | _BV(TXEN0);
    UCSR0C = _BV(UCSZ01) | _BV(UCSZ00); // 8N1
}

bool replyPending()
{
    return txLow(loop.txNext) != loop.txEnd;
}

// Sends one waiting reply byte if the UART can take it (the loop does the same
// while it plays).
void sendPending()
{
    if (replyPending() && (UCSR0A & _BV(UDRE0)))
        UDR0 = *loop.txNext++;
}

// Where the next reply goes: behind any still being sent, with room for the
// longest one. Replies are formatted in place, since every copy is time the
// output holds. Only a host that sends frames faster than their replies drain
// fills the buffer; it then waits for them.
char *replySpace()
{
    if (!replyPending() || uint8_t(loop.txEnd - txLow(txBuffer)) + dds::Generator::maxReply > txSize) {
        while (replyPending())
            sendPending();
        loop.txNext = txBuffer;
        loop.txEnd = txLow(txBuffer);
    }
    return reinterpret_cast<char *>(txBuffer + uint8_t(loop.txEnd - txLow(txBuffer)));
}

void dacWrite(uint8_t value)
{
    PORTD = (PORTD & 0x03) | (value & 0xFC);
    PORTB = (PORTB & 0xFC) | (value & 0x03);
}

// The generator's clock in units of 1.024 ms (16 Timer1 ticks of 64 us): it
// only measures gaps against its limits (20 ms in a frame, 1 s in an upload),
// and a shift costs nothing while the output holds. Timer1 wraps every 4.2 s;
// while bytes are pending the loop returns at each wrap so none is missed, and
// when nothing is pending no gap is measured.
uint32_t nowMs()
{
    static uint16_t lastTick;
    static uint32_t ticks;
    TIFR1 = _BV(TOV1);
    const uint16_t tick = TCNT1;
    ticks += uint16_t(tick - lastTick);
    lastTick = tick;
    return ticks >> 4;
}

// Takes on the generator's output after a frame: a retune keeps the phase.
void followOutput(const dds::Output &out)
{
    loop.oscillator.follow(out);
    if (out.wave == dds::Wave::Off) {
        playing = false;
        dacWrite(0x80);
        return;
    }
    loop.table = out.wave == dds::Wave::Arbitrary ? static_cast<const void *>(out.table)
                                                  : static_cast<const void *>(dds::waveTable(out.wave));
    playing = true;
}

// Has the loop return within one Timer1 tick (64 us) to format a reply, so the
// output plays between carrying out a frame and answering it.
void returnSoon()
{
    OCR1B = TCNT1 + 1;
    TIFR1 = _BV(OCF1B);
}

void play()
{
    const bool pending = generator.loading() || generator.pendingFrameBytes() > 0;
    loop.exitOnFlags = uint8_t((pending ? _BV(TOV1) : 0) | (replyDue ? _BV(OCF1B) : 0));
    if (generator.output().wave == dds::Wave::Arbitrary)
        ddsLoopArbitrary(&loop);
    else
        ddsLoopTable(&loop);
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
    loop.txNext = txBuffer;
    loop.txEnd = txLow(txBuffer);

    for (;;) {
        if (playing)
            play(); // until a byte arrives, or a Timer1 flag asked for
        else
            sendPending();
        if (replyDue) {
            char *space = replySpace();
            loop.txEnd += uint8_t(generator.reply(space));
            replyDue = false;
        }
        const uint32_t now = nowMs();
        if (!(UCSR0A & _BV(RXC0)))
            continue;
        if (generator.take(UDR0, now) == dds::Generator::Event::Frame) {
            replyDue = true;
            returnSoon();
            // Identify, load and unknown frames leave the output alone.
            const char opcode = char(generator.lastFrame()[0]);
            if (opcode == ddsproto::opBreak || ddsproto::waveOfOpcode(opcode) != ddsproto::Wave::Off)
                followOutput(generator.output());
        }
    }
}
