// The generator's side of the wire protocol: device state and replies.
//
// Plain C++17 with no heap, no exceptions and no I/O, so the board's firmware
// compiles the same file: the caller feeds each received byte with the time it
// arrived and sends whatever reply bytes come back.
#ifndef DDS_GENERATOR_H
#define DDS_GENERATOR_H

#include "../protocol/ddsprotocol.h"
#include "clock.h"
#include "sweep.h"

#include <stdint.h>

namespace dds {

using ddsproto::Wave;

struct WaveTable;

// What the DAC plays: a waveform at a tuning value (f = tuning / 45 Hz), with
// the step the board's calibration makes of it.
struct Output {
    Wave wave = Wave::Off;
    uint32_t tuning = 0;
    uint32_t stepPerTuning = nominalStepPerTuning; // 16.16, the clock's correction in it
    uint8_t table[ddsproto::arbitraryTableSize] = {};
    // A sweep the board runs: while sweeping, the step is the sweep's, from its
    // first segment on (tuning is the sweep's start); each sweep started gets
    // the next serial number, so that a table loaded meanwhile is told apart
    // from a new sweep.
    bool sweeping = false;
    uint8_t sweepSerial = 0;
    Sweep sweep;

    // The DAC code at a 32-bit phase (a full turn is 2^32): the fixed waveforms
    // play their 4096-entry table at the top 12 bits; the arbitrary table its
    // entry number phase >> 25, as it is. Off rests at mid-scale.
    uint8_t sample(uint32_t phase) const;
};

// What a reply will say, small enough to queue: the board formats it only when
// the line is free for it, so that a burst of frames costs four bytes a reply.
struct ReplyNote {
    // The frame's opcode (a waveform, identify, a calibration answer, a
    // sweep's), silent for none, error with the opcode refused in bytes[0],
    // or the end of a sweep.
    uint8_t kind = silent;
    uint8_t bytes[3] = {}; // the tuning value, the correction in force, a sweep's duration
    static constexpr uint8_t silent = 0, error = 1, sweepEnd = 2;
};

// The 256-point table a fixed waveform plays, nullptr for Arbitrary and Off.
const WaveTable *waveTable(Wave wave);

class Generator
{
public:
    // Long enough for any reply, line end included.
    static constexpr unsigned maxReply = 40;
    // A partial frame is dropped after this silence, so a lost byte costs one frame.
    static constexpr uint32_t frameGapMs = 20;
    // A table upload that stalls this long is dropped and the old table kept.
    static constexpr uint32_t loadGapMs = 1000;

    enum class Event : uint8_t {
        None,         // byte taken, nothing finished
        Frame,        // a 4-byte frame was carried out (see lastFrame())
        TableLoaded,  // the 128th table byte arrived
        FrameDropped, // a partial frame timed out before this byte
        LoadDropped,  // a stalled upload was dropped before this byte
    };

    // identLine: the identify reply without its line end; it must contain
    // DDS_IDENT_TEXT. The pointer is kept, not copied.
    explicit Generator(const char *identLine = DDS_IDENT_TEXT " 1.0");

    // Takes one byte received at nowMs (any wrapping millisecond clock).
    // Writes the reply, if any, to reply (maxReply bytes) and returns its length;
    // the most important event of this byte goes to *event when given.
    unsigned feed(uint8_t byte, uint32_t nowMs, char *reply, Event *event = nullptr);

    // feed() in three steps: take() carries out the byte and returns its event;
    // replyNote() says what the answer to the frame last carried out is, and
    // format() writes it (maxReply bytes), returning its length: 0 for a break
    // or a load. reply() is the last two at once.
    Event take(uint8_t byte, uint32_t nowMs);
    ReplyNote replyNote() const { return note_; }
    unsigned format(const ReplyNote &note, char *out) const;
    unsigned reply(char *out) const { return format(note_, out); }

    const Output &output() const { return output_; }
    // The sweep playing, for the board to move on as its samples play (the
    // emulator's model moves a copy of its own); the RAM has room for one.
    Sweep &playingSweep() { return output_.sweep; }
    const uint8_t *lastFrame() const { return lastFrame_; }
    bool loading() const { return loadCount_ >= 0; }
    unsigned pendingFrameBytes() const { return have_; }

    // The clock correction in hundredths of a ppm, ddsproto::noCalibration
    // when none is stored; setting it (as the board does at power-on from its
    // EEPROM) changes the step of what plays, the phase kept.
    int32_t calibration() const { return calibration_; }
    void setCalibration(int32_t centiPpm);
    // A generator whose firmware predates calibration: its frames are dropped
    // unanswered.
    void setCalibrationFrames(bool accepted) { calibrationFrames_ = accepted; }
    // A generator whose firmware predates sweeps: their frames answer ERR.
    void setSweepFrames(bool accepted) { sweepFrames_ = accepted; }

    // The sweep the output plays has run its course (its last sample played,
    // as the caller counts them): the output plays on at the stop tuning.
    // Returns the note of the line that says so; silent when no sweep that
    // ends was running.
    ReplyNote endSweep();

private:
    // False for a frame refused (it answers ERR).
    bool carryOut();
    ReplyNote noteFor(const uint8_t *frame) const;

    const char *identLine_;
    Output output_;
    ReplyNote note_;
    int32_t calibration_ = ddsproto::noCalibration;
    bool calibrationFrames_ = true;
    bool sweepFrames_ = true;
    SweepSettings sweepSettings_; // what the next sweep frame starts
    bool sweepToWorkOut_ = false;
    uint8_t frame_[ddsproto::frameSize] = {};
    uint8_t lastFrame_[ddsproto::frameSize] = {};
    uint8_t have_ = 0;
    int16_t loadCount_ = -1; // table bytes received so far, -1 when not loading
    uint8_t upload_[ddsproto::arbitraryTableSize] = {};
    uint32_t lastByteMs_ = 0;
};

// Name of a waveform in replies and logs ("Sine", "Tri", ...).
const char *waveName(Wave wave);

// Writes "Name 1000.00 Hz" for a tuning value into out; returns its length.
unsigned formatFrequencyLine(Wave wave, uint32_t tuning, char *out);
// The same with another word before the frequency ("From 20.00 Hz").
unsigned formatTuningLine(const char *word, uint32_t tuning, char *out);

// Writes "CAL +1234.56 ppm" or "CAL none" into out; returns its length.
unsigned formatCalibrationLine(int32_t centiPpm, char *out);

} // namespace dds

#endif
