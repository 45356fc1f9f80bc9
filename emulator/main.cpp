// dds-emulator: the signal generator on a pseudo-terminal, for using and
// testing the control panel without a board.
#include "ptydevice.h"
#include "ptylink.h"
#include "wavrecorder.h"

#include "../protocol/framemeaning.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Carries a signal from the handler into the event loop: onSignal() writes to end 1, and main()'s
// notifier watches end 0. Global because a signal handler gets no argument of the program's own.
int signalPipe[2];

// A handler may interrupt the program anywhere, even inside malloc or Qt, so it makes one write(),
// which is async-signal-safe, and leaves the quitting to the notifier in main().
void onSignal(int)
{
    const char c = 1;
    (void)!::write(signalPipe[1], &c, 1);
}

// The loaded table on the log line, so a test reads the bytes that arrived.
std::string tableHex(const uint8_t *table)
{
    std::string text;
    // A space, two digits and the terminating zero: exactly four bytes for each table byte.
    char hex[4];
    for (size_t i = 0; i < ddsproto::arbitraryTableSize; ++i) {
        std::snprintf(hex, sizeof hex, " %02X", table[i]);
        text += hex;
    }
    return text;
}

// The text of one log line, without its time. The switch has no default, so a compiler can warn
// when an event is added but not handled; Frame alone breaks out to the hex and meaning at the
// end.
std::string describe(const dds::PtyDevice::Activity &a)
{
    using Event = dds::Generator::Event;
    char hex[16];
    // The first byte shows as a character only when it is printable ASCII, so a control byte
    // cannot upset the terminal or a test reading the log: 41 00 01 FF gives "A 00 01 FF", 07 00
    // 01 FF gives "? 00 01 FF". That is ten characters and the terminator, within the 16.
    std::snprintf(hex, sizeof hex, "%c %02X %02X %02X",
                  a.frame[0] >= 0x20 && a.frame[0] < 0x7F ? a.frame[0] : '?', a.frame[1], a.frame[2],
                  a.frame[3]);
    switch (a.event) {
    case Event::TableLoaded: return "table loaded (128 bytes):" + tableHex(a.table);
    case Event::FrameDropped: return "partial frame dropped (gap > 20 ms)";
    case Event::LoadDropped: return "stalled table upload dropped, old table kept";
    case Event::None: return std::string();
    case Event::Frame: break;
    }
    return std::string(hex) + "  " + ddsproto::frameMeaning(a.frame);
}

} // namespace

// Exits with 2 for a refused option value or link, 1 when the device or the WAV file cannot be
// opened, else with the event loop's code. The device starts before the link and the recorder,
// since they need its path and its start time.
int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("dds-emulator"));
    // The build has to define the macro as a string literal, as QStringLiteral takes nothing else.
    QCoreApplication::setApplicationVersion(QStringLiteral(QOFONWEX_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Emulates the DDS audio signal generator on a pseudo-terminal.\n\n"
                       "Prints the path of the terminal; open it in the control panel (list it with\n"
                       "QOFONWEX_EXTRA_PORTS=PATH) at 38400 baud, 8N1. Frames received are logged with\n"
                       "milliseconds since start and their meaning. Replies leave at the pace of a\n"
                       "38400 baud line (260 us a byte). SIGINT or SIGTERM ends it cleanly."));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption link(QStringLiteral("link"),
                                  QStringLiteral("Make a symlink PATH to the terminal (removed on exit); "
                                                 "replaces only a link to a pty or to nothing."),
                                  QStringLiteral("PATH"));
    const QCommandLineOption wav(QStringLiteral("wav"),
                                 QStringLiteral("Record the generator's output, in real time, to FILE "
                                                "(WAV, the DAC's steps band-limited to the rate)."),
                                 QStringLiteral("FILE"));
    const QCommandLineOption rate(QStringLiteral("rate"),
                                  QStringLiteral("Sample rate of the WAV file (default 48000)."),
                                  QStringLiteral("HZ"), QStringLiteral("48000"));
    const QCommandLineOption bits(QStringLiteral("bits"),
                                  QStringLiteral("Bits per sample of the WAV file, 16 or 8 (default 16)."),
                                  QStringLiteral("BITS"), QStringLiteral("16"));
    const QCommandLineOption channels(
        QStringLiteral("channels"),
        QStringLiteral("Channels of the WAV file, 1 or 2 (default 1); with 2, the output on both, as a "
                       "sound card's measured and reference inputs wired to the generator record it."),
        QStringLiteral("N"), QStringLiteral("1"));
    const QCommandLineOption noPacing(QStringLiteral("no-pacing"),
                                      QStringLiteral("Send replies at once instead of at the line's pace."));
    const QCommandLineOption clockPpm(
        QStringLiteral("clock-ppm"),
        QStringLiteral("The board's crystal runs PPM parts per million fast (negative: slow): the WAV "
                       "plays, and replies leave, with that error (default 0)."),
        QStringLiteral("PPM"), QStringLiteral("0"));
    const QCommandLineOption noCalibration(
        QStringLiteral("no-calibration"),
        QStringLiteral("Behave as a firmware that cannot store a calibration: its frames get no answer."));
    const QCommandLineOption noSweep(
        QStringLiteral("no-sweep"),
        QStringLiteral("Behave as a firmware that cannot sweep by itself: its sweep frames answer ERR."));
    parser.addOptions({link, wav, rate, bits, channels, noPacing, clockPpm, noCalibration, noSweep});
    // Ends the program itself for --help, --version or an unknown option, before any terminal has
    // been opened.
    parser.process(app);

    bool rateOk = false;
    // toUInt() clears the flag for text, a negative number or an empty value, so the range test
    // below sees only a number that was really given.
    const unsigned sampleRate = parser.value(rate).toUInt(&rateOk);
    if (!rateOk || sampleRate < 1000 || sampleRate > 384000) {
        std::fprintf(stderr, "dds-emulator: --rate must be 1000 to 384000 Hz\n");
        return 2;
    }
    const QString sampleBits = parser.value(bits);
    // Compared as text, so that the later toInt() cannot fail; even "016" is refused.
    if (sampleBits != QLatin1String("16") && sampleBits != QLatin1String("8")) {
        std::fprintf(stderr, "dds-emulator: --bits must be 16 or 8\n");
        return 2;
    }

    const QString wavChannels = parser.value(channels);
    if (wavChannels != QLatin1String("1") && wavChannels != QLatin1String("2")) {
        std::fprintf(stderr, "dds-emulator: --channels must be 1 or 2\n");
        return 2;
    }

    bool ppmOk = false;
    const double ppm = parser.value(clockPpm).toDouble(&ppmOk);
    if (!ppmOk || std::fabs(ppm) > 100000) {
        std::fprintf(stderr, "dds-emulator: --clock-ppm must be -100000 to 100000\n");
        return 2;
    }

    dds::PtyDevice::Options options;
    options.paced = !parser.isSet(noPacing);
    // Rounded, not cut off: 0.29 * 100 is 28.999... in a double and must become 29. The limit of
    // 100000 ppm gives 10000000, well within 32 bits.
    options.clockCentiPpm = int32_t(std::lround(ppm * 100));
    options.calibrationFrames = !parser.isSet(noCalibration);
    options.sweepFrames = !parser.isSet(noSweep);
    dds::PtyDevice device(options);
    const auto started = dds::PtyDevice::Clock::now();
    // Set before start(), so that it is in place for the first activity. It holds its own copy of
    // the start time, from which the log's milliseconds count.
    device.onActivity = [started](const dds::PtyDevice::Activity &a) {
        const double ms = std::chrono::duration<double, std::milli>(a.at - started).count();
        std::printf("%10.3f  %s\n", ms, describe(a).c_str());
        // Into a pipe or a file stdout is buffered in blocks; without the flush a test would wait
        // for lines already logged.
        std::fflush(stdout);
    };
    std::string error;
    if (!device.start(&error)) {
        std::fprintf(stderr, "dds-emulator: %s\n", error.c_str());
        return 1;
    }

    const QString linkPath = parser.value(link);
    dds::PtyLink ptyLink;
    if (!linkPath.isEmpty() && !ptyLink.make(linkPath.toStdString(), device.path(), &error)) {
        std::fprintf(stderr, "dds-emulator: %s\n", error.c_str());
        return 2;
    }
    // Printed once the link exists, so whoever waits for this line can open either path. Without
    // --link the last two strings are empty.
    std::printf("DDS emulator on %s%s%s\n", device.path().c_str(), linkPath.isEmpty() ? "" : " linked as ",
                qPrintable(linkPath));
    std::fflush(stdout);

    dds::WavRecorder recorder;
    QTimer wavTimer;
    if (parser.isSet(wav)) {
        // The recorder gets the device's own start time and the same clock error, so that the file
        // and the replies share one time base.
        if (!recorder.open(parser.value(wav).toStdString(), sampleRate, sampleBits.toInt(),
                           device.startedAt(), &error, options.clockCentiPpm, wavChannels.toInt())) {
            std::fprintf(stderr, "dds-emulator: %s\n", error.c_str());
            return 1;
        }
        // The lambda holds references to the recorder and the device; both are declared before the
        // timer and so outlive it. Each call hands over the changes since the one before.
        QObject::connect(&wavTimer, &QTimer::timeout,
                         [&] { recorder.renderUntil(dds::PtyDevice::Clock::now(), device.takeChanges()); });
        // At 48000 Hz each 20 ms round renders about 960 samples.
        wavTimer.start(20);
    }

    ::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe);
    QSocketNotifier notifier(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &app, &QCoreApplication::quit);
    // Installed after the socket pair and its notifier, because the handler writes to the pair at
    // once.
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);

    const int code = app.exec();
    device.stop();
    if (parser.isSet(wav)) {
        // A last round after the loop has ended: up to 20 ms since the timer last fired would
        // otherwise be absent from the file. The device is stopped first, and the file closed only
        // after this.
        recorder.renderUntil(dds::PtyDevice::Clock::now(), device.takeChanges());
        recorder.close();
    }
    return code;
}
