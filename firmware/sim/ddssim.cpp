// ddssim: the generator's firmware on a simulated ATmega328P (simavr), its
// UART bridged to a pseudo-terminal of its own at the speeds both sides set,
// paced to real time, with every change of the DAC logged with its cycle time.
// With a bootloader it is an Arduino Uno: the chip starts in Optiboot, a
// program opening the pty resets it, and avrdude can flash it.
#include "hostport.h"
#include "ptylink.h"
#include "uartline.h"
#include "uno.h"

#include <avr_eeprom.h>
#include <avr_extint.h>
#include <avr_ioport.h>
#include <avr_uart.h>
#include <avr_watchdog.h>
#include <sim_avr.h>
#include <sim_elf.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr uint32_t nominalHz = 16000000;
constexpr unsigned eepromSize = 1024;
// ATmega328P data-space addresses and bits.
constexpr unsigned ddrB = 0x24, portB = 0x25, ddrD = 0x2A, portD = 0x2B, eecr = 0x3F, mcusr = 0x54,
                   wdtcsr = 0x60, ucsr0a = 0xC0, ucsr0b = 0xC1, ubrr0l = 0xC4, ubrr0h = 0xC5, udr0 = 0xC6;
constexpr uint8_t porf = 0x01, extrf = 0x02, wdrf = 0x08, rxen0 = 0x10, u2x0 = 0x02, wde = 0x08,
                  wdpMask = 0x27, eepe = 0x02, eempe = 0x04;
// The receive buffer holds two bytes and the shift register a third; a fourth
// start bit overruns and loses a byte, as on the chip.
constexpr int rxCapacity = 3;

std::atomic<bool> stopRequested{false};

struct Bridge {
    avr_t *avr = nullptr;
    int master = -1;
    avr_irq_t *uart = nullptr;
    std::FILE *dacLog = nullptr;
    int lastDac = -1;
    uint64_t pendingCycle = 0; // a PORTD change waiting for its PORTB half
    int pendingValue = 0;

    // Board time: simavr restarts its cycle count at a reset, the board's clock does not.
    uint64_t offset = 0;
    uint8_t watchdogSetting = 0;
    uint64_t heldUntil = 0; // in reset until then
    uint64_t now() const { return offset + avr->cycle; }

    // The crystal's frequency: a real one is off by its tolerance, and the
    // host's clock (the pty's baud rate, real time) is not.
    double clockHz = nominalHz;

    ddssim::OpenWatch *openWatch = nullptr; // none with the auto-reset cut
    bool applicationReported = false;       // since the last reset

    ddssim::UartLine toChip, toHost;
    int inChip = 0; // bytes given to the chip's UART, not yet read from UDR0
    avr_io_read_t udrRead = nullptr;
    void *udrParam = nullptr;

    // EEPROM byte writes the chip started, and the one after which the power
    // fails (0: never).
    unsigned eepromWrites = 0, powerCutAfter = 0;
    bool powerCutDue = false;
    avr_io_write_t eecrWrite = nullptr;
    void *eecrParam = nullptr;
};

void onSignal(int)
{
    stopRequested = true;
}

void event(const char *what, const Bridge &bridge)
{
    std::printf("%s %.3f\n", what, double(bridge.now()) * 1000.0 / bridge.clockHz);
    std::fflush(stdout);
}

double chipBitCycles(const avr_t *avr)
{
    const unsigned ubrr = avr->data[ubrr0l] | (avr->data[ubrr0h] & 0x0F) << 8;
    return ddssim::avrBitCycles(ubrr, avr->data[ucsr0a] & u2x0);
}

double hostBitCycles(const Bridge &bridge)
{
    const unsigned baud = ddssim::hostBaud(bridge.master);
    return bridge.clockHz / (baud ? baud : 38400);
}

void onUartOutput(avr_irq_t *, uint32_t value, void *param)
{
    auto *bridge = static_cast<Bridge *>(param);
    bridge->toHost.send(uint8_t(value), chipBitCycles(bridge->avr), double(bridge->now()));
}

// Counts the chip's reads of UDR0, then lets simavr's UART answer them.
uint8_t onUdrRead(avr_t *avr, avr_io_addr_t addr, void *param)
{
    auto *bridge = static_cast<Bridge *>(param);
    if (bridge->inChip > 0)
        --bridge->inChip;
    return bridge->udrRead(avr, addr, bridge->udrParam);
}

// Counts the chip's EEPROM byte writes (EEPE set within EEMPE's four cycles),
// then lets simavr's EEPROM carry them out: it stores the byte at once.
void onEecrWrite(avr_t *avr, avr_io_addr_t addr, uint8_t value, void *param)
{
    auto *bridge = static_cast<Bridge *>(param);
    const bool writes = (value & eepe) && (avr->data[eecr] & eempe);
    bridge->eecrWrite(avr, addr, value, bridge->eecrParam);
    if (writes && ++bridge->eepromWrites == bridge->powerCutAfter)
        bridge->powerCutDue = true;
}

// The DAC's bits sit on two ports, written one after the other: PORTD, then
// PORTB three cycles later in the output loop. simavr reports a port only when
// its value changes, so a change of PORTD alone is held back briefly: if PORTB
// follows, the two are one change, logged at the PORTB write.
constexpr uint64_t portGap = 3, samePairWithin = 16;

void logDac(Bridge &bridge, uint64_t cycle, int dac)
{
    if (dac == bridge.lastDac || !bridge.dacLog)
        return;
    bridge.lastDac = dac;
    std::fprintf(bridge.dacLog, "%llu %d\n", (unsigned long long)cycle, dac);
}

void flushPending(Bridge &bridge)
{
    if (bridge.pendingCycle) {
        logDac(bridge, bridge.pendingCycle, bridge.pendingValue);
        bridge.pendingCycle = 0;
    }
}

// The ladder's inputs: a pin that is not an output (after a reset) does not
// drive its resistor, which the ladder's termination then pulls to ground.
int dacValue(const avr_t *avr, unsigned portDValue, unsigned portBValue)
{
    return int((portDValue & avr->data[ddrD] & 0xFC) | (portBValue & avr->data[ddrB] & 0x03));
}

void onPortD(avr_irq_t *, uint32_t value, void *param)
{
    auto *bridge = static_cast<Bridge *>(param);
    flushPending(*bridge);
    bridge->pendingCycle = bridge->now() + portGap;
    bridge->pendingValue = dacValue(bridge->avr, value, bridge->avr->data[portB]);
}

void onPortB(avr_irq_t *, uint32_t value, void *param)
{
    auto *bridge = static_cast<Bridge *>(param);
    const uint64_t now = bridge->now();
    if (bridge->pendingCycle && now + portGap - bridge->pendingCycle > samePairWithin)
        flushPending(*bridge);
    bridge->pendingCycle = 0;
    logDac(*bridge, now, dacValue(bridge->avr, bridge->avr->data[portD], value));
}

// Without these the simulation runs slower than real time; simavr's reset
// brings the UART's defaults back.
void keepSimulationFast(avr_t *avr)
{
    avr_extint_set_strict_lvl_trig(avr, 0, 0);
    avr_extint_set_strict_lvl_trig(avr, 1, 0);
    uint32_t flags = 0;
    avr_ioctl(avr, AVR_IOCTL_UART_GET_FLAGS('0'), &flags);
    flags &= ~uint32_t(AVR_UART_FLAG_POLL_SLEEP | AVR_UART_FLAG_STDIO);
    avr_ioctl(avr, AVR_IOCTL_UART_SET_FLAGS('0'), &flags);
}

// What a reset clears outside simavr's chip: a byte half sent, the receive buffer.
void afterReset(Bridge &bridge)
{
    keepSimulationFast(bridge.avr);
    bridge.toHost.clear();
    bridge.inChip = 0;
    bridge.pendingCycle = 0;
    bridge.watchdogSetting = 0;
    logDac(bridge, bridge.now(), 0); // every pin an input now
}

// simavr keeps the watchdog's old deadline when its timeout is changed while
// it runs; the chip's counter goes on and resets at the new, shorter timeout
// (how Optiboot leaves: 16 ms). Restarting the count at the change comes close.
void followWatchdog(Bridge &bridge)
{
    const uint8_t setting = bridge.avr->data[wdtcsr] & (wde | wdpMask);
    if (setting == bridge.watchdogSetting)
        return;
    if ((setting & wde) && (bridge.watchdogSetting & wde))
        avr_ioctl(bridge.avr, AVR_IOCTL_WATCHDOG_RESET, nullptr);
    bridge.watchdogSetting = setting;
}

// A reset: the chip starts over at its reset vector with the flag of the
// cause set, after the start-up delay. (simavr does the watchdog's resets itself.)
void resetChip(Bridge &bridge, uint8_t cause)
{
    avr_t *avr = bridge.avr;
    const uint64_t before = avr->cycle;
    avr_reset(avr);
    bridge.offset += before - avr->cycle;
    avr->data[mcusr] |= cause;
    bridge.heldUntil = bridge.now() + ddssim::resetDelayCycles;
    afterReset(bridge);
}

// A program opened the port: DTR rose, and the Uno's capacitor pulled RESET
// low for a moment.
void followPortOpen(Bridge &bridge)
{
    if (!bridge.openWatch || !bridge.openWatch->portOpened())
        return;
    event("reset port-opened", bridge);
    resetChip(bridge, extrf);
    bridge.applicationReported = false;
}

void readHost(Bridge &bridge)
{
    uint8_t buffer[256];
    const ssize_t n = ::read(bridge.master, buffer, sizeof buffer);
    if (n <= 0)
        return;
    followPortOpen(bridge); // a program that opens the port and writes at once: DTR rose first
    const double bit = hostBitCycles(bridge);
    for (ssize_t i = 0; i < n; ++i)
        bridge.toChip.send(buffer[i], bit, double(bridge.now()));
}

// What the chip's UART has made of the host's bytes by now. simavr raises RXC
// a byte time after a byte is handed over, so each is handed over that early.
void deliverToChip(Bridge &bridge)
{
    avr_t *avr = bridge.avr;
    const double bit = chipBitCycles(avr);
    ddssim::UartFrame frame;
    while (bridge.toChip.receive(bit, double(bridge.now()) + 10 * bit, &frame)) {
        const bool enabled = bridge.now() >= bridge.heldUntil && (avr->data[ucsr0b] & rxen0);
        if (!enabled || bridge.inChip >= rxCapacity)
            continue; // lost, as in a chip in reset or an overrun
        ++bridge.inChip;
        avr_raise_irq(bridge.uart + UART_IRQ_INPUT, frame.byte | (frame.framingError ? UART_INPUT_FE : 0));
    }
}

void deliverToHost(Bridge &bridge)
{
    if (bridge.toHost.idle())
        return;
    const double bit = hostBitCycles(bridge);
    ddssim::UartFrame frame;
    while (bridge.toHost.receive(bit, double(bridge.now()), &frame))
        (void)!::write(bridge.master, &frame.byte, 1);
}

void reportUart(const avr_t *avr, unsigned *reported)
{
    const unsigned setting =
        (avr->data[ubrr0l] | avr->data[ubrr0h] << 8) << 1 | ((avr->data[ucsr0a] >> 1) & 1);
    if (setting == *reported)
        return;
    *reported = setting;
    // The speed the chip set, for the tests and for people reading along.
    std::printf("uart UBRR0=%u U2X0=%u\n", setting >> 1, setting & 1);
    std::fflush(stdout);
}

void usage()
{
    std::fprintf(
        stderr, "usage: ddssim FIRMWARE.elf [--bootloader [HEX]] [--no-auto-reset] [--dac FILE] [--link PATH]"
                " [--fast]\n"
                "              [--clock-ppm PPM] [--eeprom FILE] [--power-cut-after N]\n"
                "       ddssim --empty [--bootloader HEX] [...]\n"
                "Runs the generator firmware on a simulated ATmega328P at 16 MHz.\n"
                "  --bootloader [HEX] an Uno: the bootloader (default: Optiboot) in the 512-byte boot\n"
                "                     section, the Uno's fuses, the chip starting in the bootloader\n"
                "  --empty            an Uno with only its bootloader, to be flashed with avrdude\n"
                "  --no-auto-reset    opening the port does not reset the chip (auto-reset cut)\n"
                "  --dac FILE         log every DAC change as 'CYCLE VALUE' lines\n"
                "  --link PATH        make a symlink PATH to the pty (removed on exit)\n"
                "  --fast             run as fast as possible instead of in real time\n"
                "  --clock-ppm PPM    the crystal runs at 16 MHz * (1 + PPM / 10^6); the DAC log\n"
                "                     still counts the chip's cycles\n"
                "  --eeprom FILE      keep the chip's EEPROM in FILE across runs (1024 bytes, created\n"
                "                     erased when missing)\n"
                "  --power-cut-after N\n"
                "                     for tests: the power fails right after the chip's Nth EEPROM\n"
                "                     byte write since the start ('power-cut MS' on stdout); the\n"
                "                     EEPROM keeps what was written, the chip starts from power-on\n");
}

struct Options {
    const char *elfPath = nullptr, *dacPath = nullptr, *linkPath = nullptr, *eepromPath = nullptr;
    double clockPpm = 0;
    unsigned powerCutAfter = 0;
    std::string bootloader; // empty: a bare chip started at 0
    bool empty = false, autoReset = true, fast = false;
};

bool endsWith(const std::string &s, const char *tail)
{
    const size_t n = std::strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

bool parseCount(const char *text, unsigned *count)
{
    char *end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(text, &end, 10);
    *count = unsigned(value);
    return end != text && *end == '\0' && errno == 0 && text[0] != '-' && value >= 1 && value <= 1000000;
}

// A crystal's error, within what a ceramic resonator is ever off by and more.
bool parsePpm(const char *text, double *ppm)
{
    char *end = nullptr;
    *ppm = std::strtod(text, &end);
    return end != text && *end == '\0' && std::fabs(*ppm) <= 100000;
}

bool parse(int argc, char *argv[], Options *o)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--dac" && i + 1 < argc)
            o->dacPath = argv[++i];
        else if (arg == "--link" && i + 1 < argc)
            o->linkPath = argv[++i];
        else if (arg == "--fast")
            o->fast = true;
        else if (arg == "--eeprom" && i + 1 < argc)
            o->eepromPath = argv[++i];
        else if (arg == "--clock-ppm" && i + 1 < argc) {
            if (!parsePpm(argv[++i], &o->clockPpm))
                return false;
        } else if (arg == "--power-cut-after" && i + 1 < argc) {
            if (!parseCount(argv[++i], &o->powerCutAfter))
                return false;
        } else if (arg == "--bootloader")
            o->bootloader = i + 1 < argc && endsWith(argv[i + 1], ".hex") ? argv[++i] : ddssim::unoBootloader;
        else if (arg.rfind("--bootloader=", 0) == 0)
            o->bootloader = arg.substr(13);
        else if (arg == "--empty")
            o->empty = true;
        else if (arg == "--no-auto-reset")
            o->autoReset = false;
        else if (arg[0] != '-' && !o->elfPath)
            o->elfPath = argv[i];
        else
            return false;
    }
    if (o->empty && o->bootloader.empty())
        o->bootloader = ddssim::unoBootloader;
    return o->empty != (o->elfPath != nullptr);
}

// The flash as the chip has it: the firmware, the bootloader, erased (0xFF) elsewhere.
bool loadChip(avr_t *avr, const Options &o)
{
    std::memset(avr->flash, 0xFF, avr->flashend + 1);
    if (o.elfPath) {
        elf_firmware_t firmware{};
        if (elf_read_firmware(o.elfPath, &firmware) != 0) {
            std::fprintf(stderr, "ddssim: cannot read %s\n", o.elfPath);
            return false;
        }
        avr_load_firmware(avr, &firmware);
        std::free(firmware.flash); // copied into the chip
        std::free(firmware.eeprom);
    }
    avr->frequency = uint32_t(std::lround(nominalHz * (1 + o.clockPpm * 1e-6)));
    avr->codeend = avr->flashend;
    if (!o.bootloader.empty()) {
        std::string error;
        const uint32_t boot = ddssim::resetAddress(ddssim::unoHighFuse);
        if (!ddssim::loadHex(avr, o.bootloader, boot, &error)) {
            std::fprintf(stderr, "ddssim: %s\n", error.c_str());
            return false;
        }
        avr->fuse[AVR_FUSE_LOW] = ddssim::unoLowFuse;
        avr->fuse[AVR_FUSE_HIGH] = ddssim::unoHighFuse;
        avr->fuse[AVR_FUSE_EXT] = ddssim::unoExtendedFuse;
        avr->reset_pc = boot;
    }
    return true;
}

// The chip's EEPROM kept in a file: read at power-on (erased, all 0xFF, when
// the file is missing), written back whenever the chip changed it, through a
// temporary file, so that a killed run leaves the old contents or the new.
class EepromFile
{
public:
    // An image of any other size is refused: the ATmega328P has 1024 bytes,
    // and an image cut short or padded is not one of its EEPROM.
    bool load(avr_t *avr, const char *path, std::string *error)
    {
        path_ = path;
        std::memset(contents_, 0xFF, sizeof contents_);
        struct stat info = {};
        const bool exists = ::stat(path, &info) == 0;
        if (exists && !read(info, error))
            return false;
        avr_eeprom_desc_t desc{contents_, 0, eepromSize};
        avr_ioctl(avr, AVR_IOCTL_EEPROM_SET, &desc);
        return exists ? true : save(error);
    }

    // True when the file holds what the chip holds (after writing it if not).
    bool follow(avr_t *avr, std::string *error)
    {
        if (path_.empty())
            return true;
        uint8_t now[eepromSize];
        avr_eeprom_desc_t desc{now, 0, eepromSize};
        // simavr answers -1 to both EEPROM requests, done or not.
        avr_ioctl(avr, AVR_IOCTL_EEPROM_GET, &desc);
        if (std::memcmp(now, contents_, eepromSize) == 0)
            return true;
        std::memcpy(contents_, now, eepromSize);
        return save(error);
    }

private:
    bool read(const struct stat &info, std::string *error)
    {
        std::string what;
        if (!S_ISREG(info.st_mode))
            what = "not a file";
        else if (info.st_size != off_t(eepromSize))
            what = std::to_string(info.st_size) + " bytes";
        if (what.empty()) {
            std::ifstream in(path_, std::ios::binary);
            in.read(reinterpret_cast<char *>(contents_), sizeof contents_);
            if (in.gcount() == std::streamsize(sizeof contents_))
                return true;
            what = std::strerror(errno);
        }
        *error = path_ + ": " + what + ", not a " + std::to_string(eepromSize)
                 + "-byte EEPROM image (the ATmega328P's EEPROM)";
        return false;
    }

    bool save(std::string *error)
    {
        const std::string temporary = path_ + ".new";
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(contents_), sizeof contents_);
        out.close();
        if (!out || std::rename(temporary.c_str(), path_.c_str()) != 0) {
            *error = path_ + ": " + std::strerror(errno);
            return false;
        }
        return true;
    }

    std::string path_;
    uint8_t contents_[eepromSize];
};

// The power fails right after an EEPROM byte was written, and comes back:
// the EEPROM keeps what was written by then (simavr's reset leaves it, as
// the chip's does), the rest of the chip starts over from power-on.
void cutPower(Bridge &bridge, EepromFile &eeprom)
{
    bridge.powerCutDue = false;
    std::string error;
    if (!eeprom.follow(bridge.avr, &error))
        std::fprintf(stderr, "ddssim: %s\n", error.c_str());
    event("power-cut", bridge);
    resetChip(bridge, porf);
    bridge.applicationReported = false;
}

} // namespace

int main(int argc, char *argv[])
{
    Options options;
    if (!parse(argc, argv, &options)) {
        usage();
        return 2;
    }
    avr_t *avr = avr_make_mcu_by_name("atmega328p");
    if (!avr || avr_init(avr) != 0) {
        std::fprintf(stderr, "ddssim: no atmega328p in simavr\n");
        return 1;
    }
    if (!loadChip(avr, options))
        return 1;
    avr->log = 0;

    Bridge bridge;
    bridge.avr = avr;
    bridge.clockHz = nominalHz * (1 + options.clockPpm * 1e-6);
    EepromFile eeprom;
    std::string eepromError;
    if (options.eepromPath && !eeprom.load(avr, options.eepromPath, &eepromError)) {
        std::fprintf(stderr, "ddssim: %s\n", eepromError.c_str());
        return 1;
    }
    dds::Pty pty;
    std::string error;
    if (!dds::openPty(&pty, &error)) {
        std::fprintf(stderr, "ddssim: cannot open a pty: %s\n", error.c_str());
        return 1;
    }
    bridge.master = pty.master;
    const std::string &path = pty.path;
    dds::PtyLink link;
    if (options.linkPath && !link.make(options.linkPath, path, &error)) {
        std::fprintf(stderr, "ddssim: %s\n", error.c_str());
        return 2;
    }
    ddssim::OpenWatch openWatch;
    if (options.autoReset) {
        if (!openWatch.start(path)) {
            std::fprintf(stderr, "ddssim: cannot watch %s for opens: %s\n", path.c_str(),
                         std::strerror(errno));
            return 1;
        }
        bridge.openWatch = &openWatch;
    }
    if (options.dacPath && !(bridge.dacLog = std::fopen(options.dacPath, "w"))) {
        std::fprintf(stderr, "ddssim: %s: %s\n", options.dacPath, std::strerror(errno));
        return 1;
    }

    bridge.uart = avr_io_getirq(avr, AVR_IOCTL_UART_GETIRQ('0'), 0);
    avr_irq_register_notify(bridge.uart + UART_IRQ_OUTPUT, onUartOutput, &bridge);
    auto &udr = avr->io[AVR_DATA_TO_IO(udr0)].r;
    bridge.udrRead = udr.c;
    bridge.udrParam = udr.param;
    udr.c = onUdrRead;
    udr.param = &bridge;
    auto &eecrIo = avr->io[AVR_DATA_TO_IO(eecr)].w;
    bridge.eecrWrite = eecrIo.c;
    bridge.eecrParam = eecrIo.param;
    eecrIo.c = onEecrWrite;
    eecrIo.param = &bridge;
    bridge.powerCutAfter = options.powerCutAfter;
    avr_irq_register_notify(avr_io_getirq(avr, AVR_IOCTL_IOPORT_GETIRQ('D'), IOPORT_IRQ_REG_PORT), onPortD,
                            &bridge);
    avr_irq_register_notify(avr_io_getirq(avr, AVR_IOCTL_IOPORT_GETIRQ('B'), IOPORT_IRQ_REG_PORT), onPortB,
                            &bridge);

    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    std::printf("pty %s\n", path.c_str());
    std::fflush(stdout);

    // Power on; its start-up delay is over long before a program opens the port.
    resetChip(bridge, porf);
    bridge.heldUntil = 0;
    unsigned uartReported = ~0u;
    uint64_t nextCheck = 0, nextPace = 0;
    const auto started = std::chrono::steady_clock::now();
    int state = cpu_Running;
    while (!stopRequested && state != cpu_Done && state != cpu_Crashed) {
        if (bridge.now() < bridge.heldUntil) {
            bridge.offset += 800;
        } else {
            const bool resetBefore = avr->pc == avr->reset_pc;
            state = avr_run(avr);
            // simavr's watchdog reset the chip (a run through erased flash also
            // arrives at the bootloader, but without the flag)
            if (avr->pc == avr->reset_pc && !resetBefore && (avr->data[mcusr] & wdrf)) {
                afterReset(bridge);
                bridge.heldUntil = bridge.now() + ddssim::resetDelayCycles;
                bridge.applicationReported = false;
                event("reset watchdog", bridge);
            }
            followWatchdog(bridge);
            if (bridge.powerCutDue)
                cutPower(bridge, eeprom);
            if (avr->pc == 0 && !bridge.applicationReported) {
                bridge.applicationReported = true;
                event("application", bridge);
            }
            if (bridge.now() < nextCheck)
                continue;
        }
        const uint64_t now = bridge.now();
        nextCheck = now + 800; // every 50 us of simulated time

        readHost(bridge);
        deliverToChip(bridge);
        deliverToHost(bridge);
        if (now > nominalHz / 100)
            reportUart(avr, &uartReported);
        if (now >= nextPace) { // once a simulated millisecond
            nextPace = now + nominalHz / 1000;
            if (!eeprom.follow(avr, &eepromError)) {
                std::fprintf(stderr, "ddssim: %s\n", eepromError.c_str());
                eepromError.clear();
            }
            followPortOpen(bridge);
            if (bridge.pendingCycle && now > bridge.pendingCycle + samePairWithin)
                flushPending(bridge);
            if (bridge.dacLog)
                std::fflush(bridge.dacLog);
            if (!options.fast) {
                const auto simulated = std::chrono::nanoseconds(int64_t(double(now) * 1e9 / bridge.clockHz));
                const auto ahead = simulated - (std::chrono::steady_clock::now() - started);
                if (ahead > std::chrono::microseconds(500))
                    std::this_thread::sleep_for(ahead);
            }
        }
    }
    flushPending(bridge);
    if (!eeprom.follow(avr, &eepromError))
        std::fprintf(stderr, "ddssim: %s\n", eepromError.c_str());
    if (bridge.dacLog)
        std::fclose(bridge.dacLog);
    link.remove();
    if (state == cpu_Crashed)
        std::fprintf(stderr, "ddssim: the firmware crashed at cycle %llu\n",
                     (unsigned long long)bridge.now());
    avr_terminate(avr);
    std::free(avr);
    return state == cpu_Crashed ? 1 : 0;
}
