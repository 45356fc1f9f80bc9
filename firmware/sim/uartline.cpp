#include "uartline.h"

#include <cmath>
#include <limits>

namespace ddssim {

namespace {

constexpr int frameBits = 10; // start, 8 data, stop
constexpr double never = std::numeric_limits<double>::infinity();

// Level of bit k of a frame: 0 the start bit, 1..8 the data LSB first, 9 the stop bit.
bool bitLevel(uint8_t byte, int k)
{
    if (k == 0)
        return false;
    if (k == frameBits - 1)
        return true;
    return (byte >> (k - 1)) & 1;
}

} // namespace

void UartLine::send(uint8_t byte, double bitCycles, double now)
{
    const double start = free_ > now ? free_ : now;
    sent_.push_back({start, bitCycles, byte});
    free_ = start + frameBits * bitCycles;
}

void UartLine::clear()
{
    sent_.clear();
    free_ = 0;
    searchFrom_ = idleSince;
}

bool UartLine::level(double t) const
{
    for (const Sent &s : sent_) {
        if (t < s.start)
            break;
        const double bit = (t - s.start) / s.bitCycles;
        if (bit < frameBits)
            return bitLevel(s.byte, int(bit));
    }
    return true; // idle
}

// The first moment at or after from when the line is at the given level.
double UartLine::nextWith(bool high, double from) const
{
    if (level(from) == high)
        return from;
    for (const Sent &s : sent_) {
        const double end = s.start + frameBits * s.bitCycles;
        if (end <= from)
            continue;
        if (high && s.start > from)
            return from; // idle before this frame
        const int first = from > s.start ? int((from - s.start) / s.bitCycles) + 1 : 0;
        for (int k = first; k < frameBits; ++k)
            if (bitLevel(s.byte, k) == high)
                return s.start + k * s.bitCycles;
        // Every frame ends high, so only a low level is looked for further on.
    }
    return high ? from : never;
}

bool UartLine::receive(double bitCycles, double now, UartFrame *frame)
{
    for (;;) {
        // A start bit is a fall from idle (high) to low.
        const double start = nextWith(false, nextWith(true, searchFrom_));
        if (start == never || start + 9.5 * bitCycles > now)
            return false;
        if (level(start + 0.5 * bitCycles)) {
            searchFrom_ = start + 0.5 * bitCycles; // a glitch, not a start bit
            continue;
        }
        uint8_t byte = 0;
        for (int i = 0; i < 8; ++i)
            if (level(start + (1.5 + i) * bitCycles))
                byte |= uint8_t(1u << i);
        frame->byte = byte;
        frame->end = start + 9.5 * bitCycles;
        frame->framingError = !level(frame->end);
        searchFrom_ = frame->end;
        while (!sent_.empty() && sent_.front().start + frameBits * sent_.front().bitCycles <= searchFrom_)
            sent_.pop_front();
        return true;
    }
}

double avrBitCycles(unsigned ubrr, bool u2x)
{
    return (u2x ? 8.0 : 16.0) * (ubrr + 1);
}

} // namespace ddssim
