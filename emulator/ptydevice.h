// The emulated generator on a pseudo-terminal: a thread that reads the bytes a
// program writes to the pty, feeds them to the generator core and sends the
// replies back at the pace of a 38400 baud line.
#ifndef DDS_PTYDEVICE_H
#define DDS_PTYDEVICE_H

#include "generator.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace dds {

// Behaviour of the device on the line, faults included (for tests).
struct DeviceOptions {
    std::string identLine = DDS_IDENT_TEXT " emulator 1.0";
    bool paced = true;      // one byte per 260 us, as a real UART sends them
    int replyDelayMs = 0;   // answer late
    int lateFrame = -1;     // with replyDelayMs: only the reply to this waveform frame (from 0) is late
    int byteTimeUs = 0;     // above 0: a reply byte takes this long (a slow device), paced or not
    bool silent = false;    // never answer
    bool lowercase = false; // answer in other letter case
    int identReplies = -1;  // answer only this many identify frames (-1: all)
    std::string afterReply; // sent after every reply (babble, an endless line)
    bool flood = false;     // send bytes without pause, as fast as the pty takes them
    // The board's crystal this many hundredths of a ppm fast: its DAC, its
    // line's pace and its millisecond clock run that much fast.
    int32_t clockCentiPpm = 0;
    bool calibrationFrames = true; // false: a firmware that cannot store a calibration
    bool sweepFrames = true;       // false: a firmware that cannot sweep by itself
    // Stops reading after this many frames (-1: never), as setReading(false) does.
    int readFrames = -1;
    // Clears an exclusive mode that a killed program left once no one else
    // has the pty open, as a board's port loses it with its last close.
    bool releaseExclusive = true;
};

class PtyDevice
{
public:
    using Clock = std::chrono::steady_clock;

    using Options = DeviceOptions;

    struct Received {
        Clock::time_point at;
        uint8_t byte;
    };

    // The output from a moment on, as the generator state was then (see
    // DacModel for how the phase goes on).
    struct Change {
        Clock::time_point at;
        Output output;
    };

    // A finished frame or table, for logs.
    struct Activity {
        Clock::time_point at;
        Generator::Event event;
        uint8_t frame[ddsproto::frameSize];
        const uint8_t *table; // TableLoaded: the 128 bytes now loaded
    };

    explicit PtyDevice(Options options = Options());
    ~PtyDevice();
    PtyDevice(const PtyDevice &) = delete;
    PtyDevice &operator=(const PtyDevice &) = delete;

    // Opens the pty and starts the device thread; false with *error on failure.
    bool start(std::string *error = nullptr);
    void stop();
    // Closes the device side for good, as if the cable were pulled.
    void hangUp();

    const std::string &path() const { return path_; }
    Clock::time_point startedAt() const { return started_; }

    void setOptions(const Options &options);
    Options options() const;
    // Bytes sent to the program at once, unpaced, outside any exchange.
    void inject(const std::string &bytes);
    // A device that stops reading: the line takes no more of the program's
    // bytes (the pty's output is suspended, as tcflow TCOOFF does), so its
    // writes wait and time out; the device's replies still come. true: it
    // takes them again. False when the pty is not open.
    bool setReading(bool reading);

    // The records are bounded, so a device left running for days keeps its
    // size: the last recordLimit bytes each way, the last changeLimit changes.
    static constexpr size_t recordLimit = 65536;
    static constexpr size_t changeLimit = 4096;

    // The bytes received from the program, stamped when read from the pty.
    std::vector<Received> received() const;
    // The bytes sent to the program, stamped when written to the pty.
    std::vector<Received> sent() const;
    // The output changes since the previous call, oldest first (for one
    // consumer, the WAV recorder, which takes them faster than they come).
    std::vector<Change> takeChanges();
    Output output() const;
    void clearRecords();

    // Called on the device thread for every frame, table and dropped input.
    std::function<void(const Activity &)> onActivity;

    // Time one byte takes on the line at 38400 baud, 10 bits a byte.
    static constexpr std::chrono::microseconds byteTime{260};

private:
    struct Pending {
        Clock::time_point due;
        char byte;
    };
    void run();
    void takeInput(const uint8_t *bytes, size_t n, Clock::time_point now);
    void sendDue(Clock::time_point now);
    void releaseStaleExclusive(Clock::time_point now);
    void followSweep(const Output &before, Clock::time_point now);
    void endSweepIfDue(Clock::time_point now);
    void queueReply(const char *reply, unsigned length, Clock::time_point due);
    void setIdentLine(const std::string &line);

    Options options_;
    // The generator keeps a pointer to it, so it stays put when options change.
    char identLine_[Generator::maxReply - 1] = {};
    Generator generator_;
    int master_ = -1;
    int slave_ = -1;
    int wake_[2] = {-1, -1};
    std::string path_;
    Clock::time_point started_;
    std::thread thread_;
    std::atomic<bool> running_{false};
    mutable std::mutex mutex_;
    std::deque<Received> received_;
    std::deque<Received> sent_;
    std::deque<Change> changes_;
    std::vector<Pending> outbox_;
    Clock::time_point lineFreeAt_;
    Clock::time_point exclusiveCheckedAt_;
    // When the sweep playing has run its course (its last sample, as the
    // DAC's clock counts them); none while no sweep that ends plays.
    bool sweepEnds_ = false;
    Clock::time_point sweepEndsAt_;
    int identifies_ = 0;
    int waveformFrames_ = 0;
    int frames_ = 0;
};

} // namespace dds

#endif
