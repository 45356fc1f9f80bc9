/*
 * Plays a device on the master side of a pseudo-terminal, from a thread of its own. The run loop
 * reads what a program wrote, feeds it byte by byte to the generator, and puts the answers in an
 * outbox where each byte carries the time it is due. Later in the same pass it answers a sweep
 * that has ended, writes the bytes that are due and looks for a left-over exclusive flag. One
 * mutex guards the options, generator, records and outbox against callers on other threads, and a
 * pipe wakes the loop early. The thread must be joined before the descriptors it uses are closed.
 */
#include "ptydevice.h"

#include "ptylink.h"
#include "render.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace dds {

namespace {

bool fail(std::string *error, const char *what)
{
    // Takes its text from errno, so it has to be called straight after the call that failed. A
    // null error just drops the text.
    if (error)
        *error = std::string(what) + ": " + std::strerror(errno);
    return false;
}

void closeFd(int &fd)
{
    if (fd >= 0)
        ::close(fd);
    // The -1 makes a second close do nothing, so hangUp() and the destructor can both run on the
    // same descriptor.
    fd = -1;
}

// Whether a descriptor has path open, but for this process's own `mine`,
// as far as /proc lets this user see (other users' processes that it
// cannot read are not counted: they could not have opened this user's pty
// either, root aside).
bool openElsewhere(const std::string &path, int mine)
{
    DIR *proc = ::opendir("/proc");
    if (!proc)
        return true; // no way to tell: leave the flag alone
    const long self = long(::getpid());
    bool found = false;
    while (const dirent *process = ::readdir(proc)) {
        char *end = nullptr;
        const long pid = std::strtol(process->d_name, &end, 10);
        // strtol stops at the first character that is no digit: "1234" is read to its end and
        // kept, "self" or "meminfo" is not and is skipped.
        if (*end != '\0' || pid <= 0)
            continue;
        const std::string fdDir = std::string("/proc/") + process->d_name + "/fd";
        DIR *fds = ::opendir(fdDir.c_str());
        // The process has ended or is not ours to read; either way it counts as not holding the
        // path.
        if (!fds)
            continue;
        while (const dirent *fd = ::readdir(fds)) {
            // Just the one descriptor is left out: a second one on the same path in this process
            // still counts as open elsewhere.
            if (pid == self && std::atoi(fd->d_name) == mine)
                continue;
            char target[256];
            const std::string link = fdDir + '/' + fd->d_name;
            const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
            // readlink adds no terminating zero, so the comparison is given the length it
            // returned.
            if (n > 0 && path.compare(0, std::string::npos, target, size_t(n)) == 0) {
                found = true;
                break;
            }
        }
        ::closedir(fds);
        if (found)
            break;
    }
    ::closedir(proc);
    return found;
}

template <typename T> void keepLast(std::deque<T> &records, size_t limit)
{
    while (records.size() > limit)
        records.pop_front();
}

// Whether the byte just taken changed what the DAC plays: a waveform frame
// (even the same one again starts from phase 0), a break while playing, or a
// new table while the table plays.
bool changesOutput(const Output &before, const Output &after, Generator::Event event, uint8_t opcode)
{
    // Opcodes that set no waveform map to Off, so an identify frame, for one, gets past this test.
    if (event == Generator::Event::Frame && ddsproto::waveOfOpcode(char(opcode)) != Wave::Off)
        return true;
    if (after.sweeping && after.sweepSerial != before.sweepSerial)
        return true; // a sweep started
    // With the output at rest, it is a change only if something played before; a second break in a
    // row is none.
    if (after.wave == Wave::Off)
        return before.wave != Wave::Off;
    return event == Generator::Event::TableLoaded && after.wave == Wave::Arbitrary;
}

} // namespace

// generator_ is handed the address of identLine_, which is declared before it and so already
// zeroed. The text is then filled in place.
PtyDevice::PtyDevice(Options options)
    : options_(std::move(options))
    , generator_(identLine_)
{
    setIdentLine(options_.identLine);
    generator_.setCalibrationFrames(options_.calibrationFrames);
    generator_.setSweepFrames(options_.sweepFrames);
}

void PtyDevice::setIdentLine(const std::string &line)
{
    // Text too long for the buffer is cut, keeping one place for the closing zero.
    const size_t n = std::min(line.size(), sizeof identLine_ - 1);
    std::copy(line.begin(), line.begin() + long(n), identLine_);
    identLine_[n] = '\0';
}

PtyDevice::~PtyDevice()
{
    stop();
    closeFd(slave_);
    closeFd(master_);
}

bool PtyDevice::start(std::string *error)
{
    Pty pty;
    if (!openPty(&pty, error)) {
        closePty(&pty);
        return false;
    }
    // From here the members own both descriptors; if the pipe fails below, they stay open until
    // hangUp() or the destructor closes them.
    master_ = pty.master;
    slave_ = pty.slave;
    path_ = pty.path;
    if (::pipe2(wake_, O_CLOEXEC) != 0)
        return fail(error, "pipe");

    // Set before the thread exists, because it reads them without further ado: started_ is the
    // zero of the device's millisecond clock.
    started_ = Clock::now();
    lineFreeAt_ = started_;
    running_ = true;
    thread_ = std::thread([this] { run(); });
    return true;
}

void PtyDevice::stop()
{
    // The exchange lets one caller through, so a second stop(), or one without a start(), returns
    // at once. It must not be called from onActivity: the thread would be joining itself.
    if (!running_.exchange(false))
        return;
    // Sent after running_ is cleared, so the poll it wakes is followed by a loop test that sees
    // false.
    const char c = 0;
    (void)!::write(wake_[1], &c, 1);
    thread_.join();
    closeFd(wake_[0]);
    closeFd(wake_[1]);
}

void PtyDevice::hangUp()
{
    stop();
    closeFd(slave_);
    closeFd(master_);
}

void PtyDevice::setOptions(const Options &options)
{
    // The counters go back to zero, so identReplies, lateFrame and readFrames count from this
    // call. Bytes already in the outbox keep their due times.
    std::lock_guard<std::mutex> lock(mutex_);
    options_ = options;
    setIdentLine(options.identLine);
    generator_.setCalibrationFrames(options.calibrationFrames);
    generator_.setSweepFrames(options.sweepFrames);
    identifies_ = 0;
    waveformFrames_ = 0;
    frames_ = 0;
}

PtyDevice::Options PtyDevice::options() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return options_;
}

void PtyDevice::inject(const std::string &bytes)
{
    // The bytes go to the back of the outbox, which is sent in order, so they follow any reply
    // bytes still waiting there.
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = Clock::now();
    for (char c : bytes)
        outbox_.push_back({now, c});
    (void)!::write(wake_[1], "", 1);
}

// Takes no lock, because takeInput() calls it with mutex_ held and the mutex is not recursive.
bool PtyDevice::setReading(bool reading)
{
    // The program's side of the pty is held, not ours: its writes are what stop.
    return slave_ >= 0 && ::tcflow(slave_, reading ? TCOON : TCOOFF) == 0;
}

std::vector<PtyDevice::Received> PtyDevice::received() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return {received_.begin(), received_.end()};
}

std::vector<PtyDevice::Received> PtyDevice::sent() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return {sent_.begin(), sent_.end()};
}

std::vector<PtyDevice::Change> PtyDevice::takeChanges()
{
    // Copied and cleared under one lock, so a change added meanwhile is neither lost nor handed
    // out twice.
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Change> taken(changes_.begin(), changes_.end());
    changes_.clear();
    return taken;
}

Output PtyDevice::output() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return generator_.output();
}

void PtyDevice::clearRecords()
{
    std::lock_guard<std::mutex> lock(mutex_);
    received_.clear();
    sent_.clear();
    changes_.clear();
}

void PtyDevice::run()
{
    uint8_t buffer[512];
    while (running_) {
        int timeoutMs = 50;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (options_.flood)
                timeoutMs = 0;
            else if (!outbox_.empty()) {
                const auto wait =
                    std::chrono::duration_cast<std::chrono::microseconds>(outbox_.front().due - Clock::now());
                // Rounded up to whole milliseconds: 260 us gives 1, 1001 us gives 2, and an
                // overdue byte gives 0.
                timeoutMs = int(std::max<int64_t>(0, (wait.count() + 999) / 1000));
                timeoutMs = std::min(timeoutMs, 50);
            }
            // The end of a sweep can only shorten the wait, never stretch it past the next due
            // byte.
            if (sweepEnds_) {
                const auto wait =
                    std::chrono::duration_cast<std::chrono::microseconds>(sweepEndsAt_ - Clock::now());
                timeoutMs = std::min(timeoutMs, int(std::max<int64_t>(0, (wait.count() + 999) / 1000)));
            }
        }
        pollfd fds[2] = {{master_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        // Paced bytes are due every 260 us: sleep finely rather than in whole milliseconds.
        if (timeoutMs <= 1) {
            ::poll(fds, 2, 0);
            // With input waiting, the nap is skipped so that it is read at once.
            if (!(fds[0].revents & POLLIN))
                std::this_thread::sleep_for(std::chrono::microseconds(50));
        } else {
            ::poll(fds, 2, timeoutMs);
        }
        // The pipe blocks when empty, so it is read only when poll reports data. Anything beyond
        // 64 bytes makes the next poll return at once.
        if (fds[1].revents & POLLIN) {
            char drain[64];
            (void)!::read(wake_[0], drain, sizeof drain);
        }
        const auto now = Clock::now();
        if (fds[0].revents & POLLIN) {
            const ssize_t n = ::read(master_, buffer, sizeof buffer);
            if (n > 0)
                takeInput(buffer, size_t(n), now);
        }
        // Runs before sendDue(), so the first byte of a sweep's answer can leave in this same
        // pass. The clock is read anew for each step since takeInput() may have spent time in
        // onActivity.
        endSweepIfDue(Clock::now());
        sendDue(Clock::now());
        releaseStaleExclusive(Clock::now());
    }
}

// A program that opened the port exclusively and was killed (no close, so
// no TIOCNXCL) leaves the flag on this pty, which stays alive because this
// side keeps a descriptor of it; the kernel then lets only root open it. A
// board's port loses the flag with its last close: so does this one, once
// no other descriptor has it open.
void PtyDevice::releaseStaleExclusive(Clock::time_point now)
{
    {
        // Held just for the option: the /proc scan below can be slow and must not keep other
        // threads waiting.
        std::lock_guard<std::mutex> lock(mutex_);
        if (!options_.releaseExclusive)
            return;
    }
    // At most one check a second. exclusiveCheckedAt_ needs no lock, as only the device thread
    // uses it.
    if (now - exclusiveCheckedAt_ < std::chrono::seconds(1) || slave_ < 0)
        return;
    exclusiveCheckedAt_ = now;
    int exclusive = 0;
    if (::ioctl(slave_, TIOCGEXCL, &exclusive) == 0 && exclusive && !openElsewhere(path_, slave_))
        ::ioctl(slave_, TIOCNXCL);
}

// A sweep that ends answers "Sweep end" once its last sample has played.
void PtyDevice::followSweep(const Output &before, Clock::time_point now)
{
    const Output &after = generator_.output();
    if (!after.sweeping) {
        sweepEnds_ = false;
        return;
    }
    // The same sweep going on keeps its deadline; a new one that repeats has no end, so a deadline
    // left by the sweep before it is dropped.
    if (after.sweepSerial == before.sweepSerial || after.sweep.settings().repeat) {
        sweepEnds_ = sweepEnds_ && after.sweepSerial == before.sweepSerial;
        return;
    }
    // A fast crystal plays the same samples sooner: clockCentiPpm 10000 is 100 ppm, so the time is
    // divided by 1.0001.
    const double seconds = after.sweep.samples() / updatesPerSecondAt(options_.clockCentiPpm);
    sweepEnds_ = true;
    sweepEndsAt_ = now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

void PtyDevice::endSweepIfDue(Clock::time_point now)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!sweepEnds_ || now < sweepEndsAt_)
        return;
    sweepEnds_ = false;
    char reply[Generator::maxReply];
    // endSweep() is called even when silent, so the generator leaves the sweep and only the answer
    // is withheld.
    const unsigned length = generator_.format(generator_.endSweep(), reply);
    if (!options_.silent)
        queueReply(reply, length, now);
}

void PtyDevice::queueReply(const char *reply, unsigned length, Clock::time_point due)
{
    double fast = 1 + options_.clockCentiPpm * 1e-8;
    const auto perByte =
        options_.byteTimeUs > 0
            ? std::chrono::duration_cast<Clock::duration>(std::chrono::microseconds(options_.byteTimeUs))
            : std::chrono::duration_cast<Clock::duration>(byteTime / fast);
    // An answer never starts before the previous one has left the line. Paced at 260 us, three
    // bytes due from T go at T, T+260 and T+520, and the line is free at T+780. The caller holds
    // mutex_.
    due = std::max(due, lineFreeAt_);
    for (unsigned i = 0; i < length; ++i) {
        outbox_.push_back({due, reply[i]});
        if (options_.paced || options_.byteTimeUs > 0)
            due += perByte;
    }
    if (length > 0)
        lineFreeAt_ = due;
}

void PtyDevice::takeInput(const uint8_t *bytes, size_t n, Clock::time_point now)
{
    double fast = 1;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        fast += options_.clockCentiPpm * 1e-8;
    }
    // Milliseconds since start() as the device's own crystal counts them: at 100 ppm fast, 10000 s
    // reads as 10001000. The bytes of one read share this time.
    const uint32_t nowMs = uint32_t(std::chrono::duration<double, std::milli>(now - started_).count() * fast);
    const auto byteTimeHere = std::chrono::duration_cast<Clock::duration>(byteTime / fast);
    for (size_t i = 0; i < n; ++i) {
        Activity activity{now, Generator::Event::None, {}, nullptr};
        char reply[Generator::maxReply];
        // Locked anew for each byte, so it can be released around onActivity and other threads get
        // a turn in between.
        std::unique_lock<std::mutex> lock(mutex_);
        received_.push_back({now, bytes[i]});
        keepLast(received_, recordLimit);
        // A copy, because feed() changes the generator's state and the tests below need both sides
        // of the change.
        const Output before = generator_.output();
        unsigned length = generator_.feed(bytes[i], nowMs, reply, &activity.event);
        std::copy(generator_.lastFrame(), generator_.lastFrame() + ddsproto::frameSize, activity.frame);
        const Output &after = generator_.output();
        // activity.table points into this local copy, so it is valid only during the onActivity
        // call; a callback that wants the table later must copy it.
        uint8_t table[ddsproto::arbitraryTableSize];
        if (activity.event == Generator::Event::TableLoaded) {
            std::copy(after.table, after.table + ddsproto::arbitraryTableSize, table);
            activity.table = table;
        }
        if (changesOutput(before, after, activity.event, activity.frame[0])) {
            changes_.push_back({now, after});
            keepLast(changes_, changeLimit);
        }
        followSweep(before, now);

        const bool identify =
            activity.event == Generator::Event::Frame && activity.frame[0] == uint8_t(ddsproto::opIdentify);
        // With identReplies 2 the counter reads 0 and 1 for the answered frames, and the third
        // finds 2 and gets nothing. When negative, the counter is not touched.
        if (identify && options_.identReplies >= 0 && identifies_++ >= options_.identReplies)
            length = 0;
        if (options_.silent)
            length = 0;
        if (options_.lowercase)
            std::transform(reply, reply + length, reply,
                           [](char c) { return char(std::tolower(static_cast<unsigned char>(c))); });
        // From here to the end of the loop body, bytes is the reply and hides the input parameter.
        // afterReply is added after the lowercasing, so it keeps its case, and is left out when
        // the reply was suppressed.
        std::string bytes(reply, length);
        if (length)
            bytes += options_.afterReply;
        const bool waveform = activity.event == Generator::Event::Frame
                              && ddsproto::waveOfOpcode(char(activity.frame[0])) != Wave::Off;
        // Compared before the counter goes up, so lateFrame 0 means the first waveform frame. A
        // negative lateFrame applies the delay to every reply.
        const bool late = options_.lateFrame < 0 || (waveform && waveformFrames_ == options_.lateFrame);
        if (waveform)
            ++waveformFrames_;
        // Held before the reply goes: the program's next write finds the line stopped.
        if (activity.event == Generator::Event::Frame && ++frames_ == options_.readFrames)
            setReading(false);
        // The later of the two wins: with a delay of 200 ms and a line free in 5 ms, the reply
        // starts after 200 ms. Replies behind it then wait for it through lineFreeAt_.
        auto due = std::max(now + std::chrono::milliseconds(late ? options_.replyDelayMs : 0), lineFreeAt_);
        const auto perByte =
            options_.byteTimeUs > 0
                ? std::chrono::duration_cast<Clock::duration>(std::chrono::microseconds(options_.byteTimeUs))
                : byteTimeHere;
        for (char c : bytes) {
            outbox_.push_back({due, c});
            if (options_.paced || options_.byteTimeUs > 0)
                due += perByte;
        }
        // A suppressed reply takes no time on the line.
        if (!bytes.empty())
            lineFreeAt_ = due;
        // Released first, so that the callback may call output() or setOptions(), which take the
        // same mutex.
        lock.unlock();
        if (activity.event != Generator::Event::None && onActivity)
            onActivity(activity);
    }
}

void PtyDevice::sendDue(Clock::time_point now)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (options_.flood) {
        // The master does not block, so a full pty takes part of this or nothing, and the loop
        // comes round again without waiting.
        static const std::string junk(4096, 'x');
        (void)!::write(master_, junk.data(), junk.size());
    }
    size_t n = 0;
    char bytes[256];
    // Stops at the first byte not yet due, which keeps the order even if later ones are due. More
    // than 256 due bytes are spread over several passes.
    while (n < outbox_.size() && n < sizeof bytes && outbox_[n].due <= now) {
        bytes[n] = outbox_[n].byte;
        ++n;
    }
    if (n == 0)
        return;
    const ssize_t written = ::write(master_, bytes, n);
    // The pty took nothing: the bytes stay in the outbox and the next pass tries again.
    if (written <= 0)
        return;
    const auto at = Clock::now();
    for (ssize_t i = 0; i < written; ++i)
        sent_.push_back({at, uint8_t(bytes[i])});
    keepLast(sent_, recordLimit);
    // Removes only what was taken: if 4 of 10 due bytes were written, the other 6 are now at the
    // front.
    outbox_.erase(outbox_.begin(), outbox_.begin() + written);
}

} // namespace dds
