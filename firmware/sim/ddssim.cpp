// ddssim: the generator's firmware on a simulated ATmega328P (simavr), its
// UART bridged to a pseudo-terminal of its own, paced to real time, with every
// change of the DAC logged with its cycle time.
#include "ptylink.h"

#include <avr_extint.h>
#include <avr_ioport.h>
#include <avr_uart.h>
#include <sim_avr.h>
#include <sim_elf.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

constexpr uint32_t cpuHz = 16000000;
// One byte on the line at the firmware's 38462 baud, 10 bits a byte.
constexpr avr_cycle_count_t byteCycles = 4160;
// ATmega328P data-space addresses.
constexpr unsigned portB = 0x25, portD = 0x2B, ucsr0a = 0xC0, ubrr0l = 0xC4, ubrr0h = 0xC5;

std::atomic<bool> stopRequested{false};

struct Bridge {
    avr_t *avr = nullptr;
    int master = -1;
    std::FILE *dacLog = nullptr;
    int lastDac = -1;
    avr_cycle_count_t pendingCycle = 0; // a PORTD change waiting for its PORTB half
    int pendingValue = 0;
    bool inputFull = false;
};

void onSignal(int)
{
    stopRequested = true;
}

void onUartOutput(avr_irq_t *, uint32_t value, void *param)
{
    auto *bridge = static_cast<Bridge *>(param);
    const uint8_t byte = uint8_t(value);
    (void)!::write(bridge->master, &byte, 1);
}

void onInputFull(avr_irq_t *, uint32_t, void *param)
{
    static_cast<Bridge *>(param)->inputFull = true;
}

void onInputFree(avr_irq_t *, uint32_t, void *param)
{
    static_cast<Bridge *>(param)->inputFull = false;
}

// The DAC's bits sit on two ports, written one after the other: PORTD, then
// PORTB three cycles later in the output loop. simavr reports a port only when
// its value changes, so a change of PORTD alone is held back briefly: if PORTB
// follows, the two are one change, logged at the PORTB write.
constexpr avr_cycle_count_t portGap = 3, samePairWithin = 16;

void logDac(Bridge &bridge, avr_cycle_count_t cycle, int dac)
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

void onPortD(avr_irq_t *, uint32_t value, void *param)
{
    auto *bridge = static_cast<Bridge *>(param);
    flushPending(*bridge);
    bridge->pendingCycle = bridge->avr->cycle + portGap;
    bridge->pendingValue = (int(value) & 0xFC) | (bridge->avr->data[portB] & 0x03);
}

void onPortB(avr_irq_t *, uint32_t value, void *param)
{
    auto *bridge = static_cast<Bridge *>(param);
    const avr_cycle_count_t now = bridge->avr->cycle;
    if (bridge->pendingCycle && now + portGap - bridge->pendingCycle > samePairWithin)
        flushPending(*bridge);
    bridge->pendingCycle = 0;
    logDac(*bridge, now, (bridge->avr->data[portD] & 0xFC) | (int(value) & 0x03));
}

void usage()
{
    std::fprintf(stderr, "usage: ddssim FIRMWARE.elf [--dac FILE] [--link PATH] [--fast]\n"
                         "Runs the generator firmware on a simulated ATmega328P at 16 MHz.\n"
                         "  --dac FILE   log every DAC change as 'CYCLE VALUE' lines\n"
                         "  --link PATH  make a symlink PATH to the pty (removed on exit)\n"
                         "  --fast       run as fast as possible instead of in real time\n");
}

} // namespace

int main(int argc, char *argv[])
{
    const char *elfPath = nullptr, *dacPath = nullptr, *linkPath = nullptr;
    bool fast = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--dac" && i + 1 < argc)
            dacPath = argv[++i];
        else if (arg == "--link" && i + 1 < argc)
            linkPath = argv[++i];
        else if (arg == "--fast")
            fast = true;
        else if (arg[0] != '-' && !elfPath)
            elfPath = argv[i];
        else {
            usage();
            return 2;
        }
    }
    if (!elfPath) {
        usage();
        return 2;
    }

    elf_firmware_t firmware{};
    if (elf_read_firmware(elfPath, &firmware) != 0) {
        std::fprintf(stderr, "ddssim: cannot read %s\n", elfPath);
        return 1;
    }
    avr_t *avr = avr_make_mcu_by_name("atmega328p");
    if (!avr || avr_init(avr) != 0) {
        std::fprintf(stderr, "ddssim: no atmega328p in simavr\n");
        return 1;
    }
    avr->frequency = cpuHz;
    avr_load_firmware(avr, &firmware);
    avr->frequency = cpuHz;
    avr->log = 0;

    // Without these the simulation runs slower than real time.
    avr_extint_set_strict_lvl_trig(avr, 0, 0);
    avr_extint_set_strict_lvl_trig(avr, 1, 0);
    uint32_t flags = 0;
    avr_ioctl(avr, AVR_IOCTL_UART_GET_FLAGS('0'), &flags);
    flags &= ~uint32_t(AVR_UART_FLAG_POLL_SLEEP | AVR_UART_FLAG_STDIO);
    avr_ioctl(avr, AVR_IOCTL_UART_SET_FLAGS('0'), &flags);

    Bridge bridge;
    bridge.avr = avr;
    dds::Pty pty;
    std::string error;
    if (!dds::openPty(&pty, &error)) {
        std::fprintf(stderr, "ddssim: cannot open a pty: %s\n", error.c_str());
        return 1;
    }
    bridge.master = pty.master;
    const std::string &path = pty.path;
    dds::PtyLink link;
    if (linkPath && !link.make(linkPath, path, &error)) {
        std::fprintf(stderr, "ddssim: %s\n", error.c_str());
        return 2;
    }
    if (dacPath && !(bridge.dacLog = std::fopen(dacPath, "w"))) {
        std::fprintf(stderr, "ddssim: %s: %s\n", dacPath, std::strerror(errno));
        return 1;
    }

    avr_irq_t *uart = avr_io_getirq(avr, AVR_IOCTL_UART_GETIRQ('0'), 0);
    avr_irq_register_notify(uart + UART_IRQ_OUTPUT, onUartOutput, &bridge);
    avr_irq_register_notify(uart + UART_IRQ_OUT_XOFF, onInputFull, &bridge);
    avr_irq_register_notify(uart + UART_IRQ_OUT_XON, onInputFree, &bridge);
    avr_irq_register_notify(avr_io_getirq(avr, AVR_IOCTL_IOPORT_GETIRQ('D'), IOPORT_IRQ_REG_PORT), onPortD,
                            &bridge);
    avr_irq_register_notify(avr_io_getirq(avr, AVR_IOCTL_IOPORT_GETIRQ('B'), IOPORT_IRQ_REG_PORT), onPortB,
                            &bridge);

    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    std::printf("pty %s\n", path.c_str());
    std::fflush(stdout);

    std::deque<uint8_t> input;
    avr_cycle_count_t nextInput = 0, nextCheck = 0, nextPace = 0;
    bool uartReported = false;
    const auto started = std::chrono::steady_clock::now();
    int state = cpu_Running;
    while (!stopRequested && state != cpu_Done && state != cpu_Crashed) {
        state = avr_run(avr);
        if (avr->cycle < nextCheck)
            continue;
        nextCheck = avr->cycle + 800; // every 50 us of simulated time

        uint8_t buffer[256];
        const ssize_t n = ::read(bridge.master, buffer, sizeof buffer);
        for (ssize_t i = 0; i < n; ++i)
            input.push_back(buffer[i]);
        // Bytes reach the chip at the line's pace, as a real UART receives them.
        if (!input.empty() && !bridge.inputFull && avr->cycle >= nextInput) {
            avr_raise_irq(uart + UART_IRQ_INPUT, input.front());
            input.pop_front();
            nextInput = avr->cycle + byteCycles;
        }
        if (!uartReported && avr->cycle > cpuHz / 100) {
            // simavr ignores the baud rate, so say what the firmware set.
            const unsigned ubrr = avr->data[ubrr0l] | avr->data[ubrr0h] << 8;
            std::printf("uart UBRR0=%u U2X0=%d\n", ubrr, (avr->data[ucsr0a] >> 1) & 1);
            std::fflush(stdout);
            uartReported = true;
        }
        if (avr->cycle >= nextPace) { // once a simulated millisecond
            nextPace = avr->cycle + cpuHz / 1000;
            if (bridge.pendingCycle && avr->cycle > bridge.pendingCycle + samePairWithin)
                flushPending(bridge);
            if (bridge.dacLog)
                std::fflush(bridge.dacLog);
            if (!fast) {
                const auto simulated = std::chrono::nanoseconds(avr->cycle * 1000 / (cpuHz / 1000000));
                const auto ahead = simulated - (std::chrono::steady_clock::now() - started);
                if (ahead > std::chrono::microseconds(500))
                    std::this_thread::sleep_for(ahead);
            }
        }
    }
    flushPending(bridge);
    if (bridge.dacLog)
        std::fclose(bridge.dacLog);
    link.remove();
    if (state == cpu_Crashed) {
        std::fprintf(stderr, "ddssim: the firmware crashed at cycle %llu\n", (unsigned long long)avr->cycle);
        return 1;
    }
    return 0;
}
