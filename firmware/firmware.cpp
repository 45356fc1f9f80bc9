// Firmware of the DDS audio signal generator: ATmega328P at 16 MHz, UART at
// 38400 8N1, 8-bit R-2R DAC on D2..D9. The frames are handled by the same
// generator core the emulator runs. The DAC is written by a timer interrupt
// (ddsloop.S) every 101 cycles, whatever this loop is doing: taking bytes,
// carrying out frames, sending replies, copying a table or writing the
// calibration to the EEPROM.
#include "calibrationrecord.h"
#include "generator.h"
#include "oscillator.h"
#include "sweep.h"
#include "wavetables.h"

#include <avr/interrupt.h>
#include <avr/io.h>
#include <stddef.h>
#include <stdint.h>

// Shared with the sample interrupt. The flags (ddsChange, ddsEepromAt,
// ddsRxHead) are volatile; what they hand over is not, so a compiler barrier
// sits between the two at every hand-over (handOver() below).
extern "C" {
// A change for the interrupt to take on: 1 the step and waveform below, 2 the
// same with the phase back to 0 (a break, whose step is 0), 0x81 the same as 1
// at the first sample after Timer1's compare match A; it writes 0 once it has.
volatile uint8_t ddsChange;
uint8_t ddsNextStep[4]; // little-endian
uint8_t ddsNextWave;    // a flash table's first page, or 0x80 | the RAM page of a table
uint8_t ddsWave;        // the waveform playing, as ddsNextWave
// A byte for the EEPROM: 0x80 | its address, for the interrupt to write (and
// set to 0) when the EEPROM is free.
volatile uint8_t ddsEepromAt;
uint8_t ddsEepromData;
// Received bytes: the interrupt writes at ddsRxHead (128..191, the ring's
// offset in its page), this loop reads behind it. 64 bytes are 16 ms of the
// line, far more than any step of this loop takes.
volatile uint8_t ddsRxHead = 128;
// Two RAM pages: the arbitrary table plays from the start of either (one
// plays while the other is filled), the received bytes' ring sits in the
// first's upper half. The rest holds the reply being sent and the
// calibration's bytes, as the RAM is short.
struct SamplePages {
    uint8_t table0[128];
    uint8_t rxRing[64];
    char line[dds::Generator::maxReply];
    uint8_t unused0[64 - dds::Generator::maxReply];
    uint8_t table1[128];
    uint8_t stored[dds::calibrationEepromSize]; // what the EEPROM holds, or will once written
    dds::EepromWrite writes[dds::maxCalibrationWrites];
    uint8_t unused1[128 - dds::calibrationEepromSize - sizeof(dds::EepromWrite) * dds::maxCalibrationWrites];
};
SamplePages ddsPages __attribute__((aligned(256)));
void ddsSampleStart();
}
static_assert(offsetof(SamplePages, rxRing) == 128 && offsetof(SamplePages, table1) == 256,
              "ddsloop.S finds the ring and the tables at these offsets");

namespace {

dds::Generator generator(DDS_IDENT_TEXT " board 1.0");

// The compiler may move plain loads and stores across a volatile access: this
// keeps those before it before and those after it after, so the interrupt
// never sees a flag before its data, nor this loop data before its flag. (The
// AVR itself runs them in order.)
inline void handOver()
{
    asm volatile("" ::: "memory");
}

uint8_t pageOf(const void *p)
{
    return uint8_t(uintptr_t(p) >> 8);
}

// --- The sample interrupt's side ------------------------------------------

uint8_t tableInUse = 0; // the page the latest table was copied to (0 or 1)

uint8_t *tableBuffer(uint8_t which)
{
    return which ? ddsPages.table1 : ddsPages.table0;
}

uint8_t waveByte(const dds::Output &out)
{
    if (out.wave == dds::Wave::Arbitrary)
        return uint8_t(0x80 | pageOf(tableBuffer(tableInUse)));
    // Off plays the sine table at phase 0, step 0: mid-scale.
    const dds::WaveTable *table = dds::waveTable(out.wave == dds::Wave::Off ? dds::Wave::Sine : out.wave);
    return pageOf(table);
}

constexpr uint8_t changeNow = 1, changeFromPhaseZero = 2, changeAtMatch = 0x81;

// Posts a change once the interrupt has taken on the one before: within two
// samples for one to take at once, by its match for a timed one.
void post(uint32_t step, uint8_t wave, uint8_t change)
{
    while (ddsChange)
        ;
    handOver();
    ddsNextStep[0] = uint8_t(step);
    ddsNextStep[1] = uint8_t(step >> 8);
    ddsNextStep[2] = uint8_t(step >> 16);
    ddsNextStep[3] = uint8_t(step >> 24);
    ddsNextWave = wave;
    handOver();
    ddsChange = change;
}

// --- The sweep ----------------------------------------------------------------

// The sweep plays one segment's step after the other, each posted as a timed
// change while the segment before plays: Timer1 counts cycles, and each
// compare match is set a whole segment's samples after the one before, so
// the interrupt changes the step exactly on the segments' boundaries,
// whatever this loop was doing when it posted.
dds::Sweep &sweep = generator.playingSweep();
bool sweeping = false;
bool lastPosted = false; // the step waiting is the stop tuning's: the sweep's end

// The first step comes this long after the sweep is posted, far more than
// this loop takes to post it.
constexpr uint16_t sweepLeadCycles = 64 * dds::cyclesPerSample;

// Timer1 runs only while a sweep does, so that no match is left standing for
// the interrupt to find otherwise.
void stopTimer()
{
    TCCR1B = 0;
    TIFR1 = _BV(OCF1A); // a one clears it
}

// A timed change still waiting belongs to a sweep that is being stopped: it
// is dropped (the interrupt takes a change whole or not at all, and this
// loop never runs in the middle of it).
void stopSweep()
{
    if (!sweeping)
        return;
    sweeping = false;
    ddsChange = 0;
    handOver();
    stopTimer();
}

void startSweep(const dds::Output &out)
{
    stopSweep();
    while (ddsChange)
        ;
    handOver();
    lastPosted = false;
    TCCR1B = _BV(CS10); // clk / 1: the matches to the cycle
    OCR1A = uint16_t(TCNT1 + sweepLeadCycles);
    TIFR1 = _BV(OCF1A);
    post(sweep.step(), waveByte(out), changeAtMatch);
    sweeping = true;
}

void queueReply(const dds::ReplyNote &note);

// Once the interrupt has taken a segment's step, posts the next one for the
// match a segment later; after the stop tuning's step, the end is answered.
void sweepStep()
{
    if (!sweeping || ddsChange)
        return;
    handOver();
    if (lastPosted) {
        sweeping = false;
        stopTimer();
        queueReply(generator.endSweep());
        return;
    }
    OCR1A = uint16_t(OCR1A + sweep.length() * dds::cyclesPerSample);
    lastPosted = !sweep.advance();
    post(sweep.step(), waveByte(generator.output()), changeAtMatch);
}

// What the DAC plays from the next sample on: a retune or a new table keeps
// the phase, a break rests and the next waveform starts from phase 0; a
// sweep starts at its first match.
void follow(const dds::Output &out)
{
    if (out.sweeping) {
        startSweep(out);
        return;
    }
    // The new step first, while a sweep plays on and takes its next step on
    // time: once it is stopped, its step holds until this one is posted.
    dds::Oscillator oscillator;
    oscillator.follow(out);
    const uint8_t wave = waveByte(out);
    stopSweep();
    post(oscillator.step, wave, out.wave == dds::Wave::Off ? changeFromPhaseZero : changeNow);
}

// A new table into the page not playing, then, if the table plays, the
// switch to it: it takes effect whole, between two samples.
void takeTable(const dds::Output &out)
{
    while (ddsChange)
        ; // a switch just posted still reads the other page
    handOver();
    tableInUse ^= 1;
    uint8_t *to = tableBuffer(tableInUse);
    for (uint8_t i = 0; i < ddsproto::arbitraryTableSize; ++i)
        to[i] = out.table[i];
    // A sweep's next step brings the new page with it.
    if (out.wave == dds::Wave::Arbitrary && !sweeping)
        follow(out);
}

// --- Replies ----------------------------------------------------------------

// Notes of the replies still to send, formatted one at a time as the line
// frees: 128 replies wait in 512 bytes, where their text would take 2.4 KB.
// A host that leaves more unread loses the replies beyond (the frames are
// still carried out).
constexpr uint8_t noteCount = 128;
dds::ReplyNote notes[noteCount];
uint8_t notesHead = 0, notesTail = 0;
char *const line = ddsPages.line;
uint8_t lineLength = 0, lineSent = 0;

void queueReply(const dds::ReplyNote &note)
{
    const uint8_t next = uint8_t((notesHead + 1) & (noteCount - 1));
    if (note.kind == dds::ReplyNote::silent || next == notesTail)
        return;
    notes[notesHead] = note;
    notesHead = next;
}

void sendReplies()
{
    if (lineSent == lineLength && notesTail != notesHead) {
        lineLength = uint8_t(generator.format(notes[notesTail], line));
        lineSent = 0;
        notesTail = uint8_t((notesTail + 1) & (noteCount - 1));
    }
    if (lineSent < lineLength && (UCSR0A & _BV(UDRE0)))
        UDR0 = uint8_t(line[lineSent++]);
}

// --- The calibration in the EEPROM --------------------------------------------

// Two slots and the single record of earlier firmware (device/calibrationrecord.h),
// written so that power lost at any byte leaves the old correction or the new.
uint8_t *const stored = ddsPages.stored;
dds::EepromWrite *const writes = ddsPages.writes;
uint8_t writeCount = 0, writeNext = 0;

// Before the sample interrupt starts: a read halts the CPU for four cycles,
// which would delay a sample.
int32_t readCalibration()
{
    for (uint8_t i = 0; i < dds::calibrationEepromSize; ++i) {
        EEAR = i;
        EECR = _BV(EERE);
        stored[i] = EEDR;
    }
    return dds::storedCalibration(stored);
}

// Planned over what the EEPROM will hold once the writes already handed to
// the interrupt are done: a correction that arrives while another is written
// goes on from there, into the slot that is not in force.
void storeCalibration(int32_t centiPpm)
{
    writeCount = dds::calibrationWrites(stored, centiPpm, writes);
    writeNext = 0;
}

// One byte at a time, in order, whenever the EEPROM is free (3.4 ms a byte):
// the loop goes on meanwhile. The sample interrupt writes it: EEPE must follow
// EEMPE within four cycles, which the interrupt itself would break here, and
// turning interrupts off would delay a sample.
void writeCalibrationStep()
{
    if (writeNext >= writeCount || ddsEepromAt)
        return;
    handOver();
    const dds::EepromWrite &write = writes[writeNext++];
    ddsEepromData = write.value;
    stored[write.address] = write.value;
    handOver();
    ddsEepromAt = uint8_t(0x80 | write.address);
}

// --- The line -------------------------------------------------------------

void uartInit()
{
    // U2X with UBRR 51: 16 MHz / (8 * 52) = 38462 baud, 0.16 % off 38400.
    UCSR0A = _BV(U2X0);
    UBRR0H = 0;
    UBRR0L = 51;
    UCSR0B = _BV(RXEN0) | _BV(TXEN0);
    UCSR0C = _BV(UCSZ01) | _BV(UCSZ00); // 8N1
}

// The generator's clock in units of 1.024 ms (16 Timer2 ticks of 64 us): it
// only measures gaps against its limits (20 ms in a frame, 1 s in an upload).
// Timer2 wraps every 16.4 ms; this loop counts its ticks on every pass, and
// none of its steps takes that long (working out a sweep, the longest, takes
// a few).
uint32_t ticks;

void countTicks()
{
    static uint8_t lastTick;
    const uint8_t tick = TCNT2;
    ticks += uint8_t(tick - lastTick);
    lastTick = tick;
}

uint32_t nowMs()
{
    countTicks();
    return ticks >> 4;
}

uint8_t rxTail = 128;

// Carries out one received byte: the frame's reply queued, the output
// followed, a new calibration kept.
void take(uint8_t byte)
{
    const int32_t calibration = generator.calibration();
    const dds::Generator::Event event = generator.take(byte, nowMs());
    if (event == dds::Generator::Event::TableLoaded) {
        takeTable(generator.output());
        return;
    }
    if (event != dds::Generator::Event::Frame)
        return;
    queueReply(generator.replyNote());
    const char opcode = char(generator.lastFrame()[0]);
    const bool refused = generator.replyNote().kind == dds::ReplyNote::error;
    // Identify, load, a calibration query, the sweep's settings and unknown
    // frames leave the output alone.
    if (opcode == ddsproto::opBreak || ddsproto::waveOfOpcode(opcode) != ddsproto::Wave::Off
        || (ddsproto::waveOfSweepOpcode(opcode) != ddsproto::Wave::Off && !refused)) {
        follow(generator.output());
    } else if (generator.calibration() != calibration) {
        storeCalibration(generator.calibration());
        // The new step, the phase kept; a sweep keeps the steps it started with.
        if (generator.output().wave != dds::Wave::Off && !sweeping)
            follow(generator.output());
    }
}

} // namespace

int main()
{
    DDRD = 0xFC;
    DDRB = 0x03;
    PORTD = 0x80; // mid-scale until the first sample
    uartInit();
    TCCR1A = 0; // Timer1 counts cycles for the sweep's matches (above), stopped until one starts
    TCCR2A = 0;
    TCCR2B = _BV(CS22) | _BV(CS21) | _BV(CS20); // clk / 1024: the millisecond clock
    generator.setCalibration(readCalibration());
    EEARH = 0;
    ddsWave = waveByte(generator.output());
    ddsSampleStart();
    sei();

    for (;;) {
        if (rxTail != ddsRxHead) {
            handOver();
            take(ddsPages.rxRing[rxTail - 128]);
            rxTail = uint8_t((rxTail + 1) & 0xBF);
        }
        sweepStep();
        sendReplies();
        writeCalibrationStep();
        countTicks();
    }
}
