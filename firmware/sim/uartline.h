// One direction of a serial line between two UARTs that may disagree on their
// speed: the sender's bytes become a waveform (start bit, 8 data bits, stop
// bit), and the receiver samples it in the middle of its own bit times, as an
// AVR's or a USB bridge's UART does. Equal speeds (within a few per cent) give
// the bytes back; others give what a real receiver makes of them: wrong bits
// and framing errors (a low stop bit).
//
// Times are in CPU cycles of the simulated chip. Plain C++, no I/O.
#ifndef DDSSIM_UARTLINE_H
#define DDSSIM_UARTLINE_H

#include <cstdint>
#include <deque>

namespace ddssim {

struct UartFrame {
    uint8_t byte = 0;
    bool framingError = false;
    double end = 0; // when the receiver sampled the stop bit
};

class UartLine
{
public:
    // Queues a byte from the sender, whose bit lasts bitCycles; it goes out as
    // soon as the line is free, and not before now.
    void send(uint8_t byte, double bitCycles, double now);

    // The next frame a receiver with bit time bitCycles has finished by now;
    // false when there is none (yet).
    bool receive(double bitCycles, double now, UartFrame *frame);

    // Drops everything on the line (the chip went into reset).
    void clear();

    bool idle() const { return sent_.empty(); }

    // When the sender's last frame has left.
    double freeAt() const { return free_; }

private:
    struct Sent {
        double start;
        double bitCycles;
        uint8_t byte;
    };
    bool level(double t) const;
    double nextWith(bool high, double from) const;

    std::deque<Sent> sent_;
    double free_ = 0;
    double searchFrom_ = idleSince;
    // Before every frame: a fall at time 0 is a start bit too.
    static constexpr double idleSince = -1;
};

// Bit time in cycles of the ATmega's UART for its UBRR and U2X settings.
double avrBitCycles(unsigned ubrr, bool u2x);

} // namespace ddssim

#endif
