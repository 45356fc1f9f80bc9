/*
 * Shows, sets, clears or works out the frequency correction that the generator board stores.
 * calibrateCommand checks the words and options before it opens a session, hands capture to
 * captureMode and finishes the other modes itself. Both ways of measuring first read the stored
 * correction, since the tone is played with it applied, and clockErrorPpm combines it with the
 * measured error into a new total. store refuses a total beyond the limit and otherwise passes it
 * to exchange, which brings back the correction the board reports. That answer, not the value
 * sent, is what gets printed.
 */
#include "calibratecommand.h"

#include "alsacapture.h"
#include "commandline.h"
#include "devicesession.h"
#include "sinefit.h"

#include "frames.h"

#include <QElapsedTimer>
#include <QJsonValue>
#include <QThread>

#include <algorithm>
#include <cmath>
#include <vector>

namespace ddsctl {

namespace {

// What the board answers when it cannot keep a correction (an older firmware:
// silence, or ERR for the unknown opcode).
const QString noCalibration = QStringLiteral("this generator's firmware cannot store a calibration");

// A negative number brings its own minus sign, so only the others are given a plus: 300 reads
// +300.00.
QString ppmText(double ppm)
{
    return QStringLiteral("%1%2").arg(ppm < 0 ? QString() : QStringLiteral("+")).arg(ppm, 0, 'f', 2);
}

// Null keeps "no correction stored" apart from a stored correction of 0.
QJsonValue ppmJson(const std::optional<double> &ppm)
{
    return ppm ? QJsonValue(*ppm) : QJsonValue(QJsonValue::Null);
}

QString calibrationText(const std::optional<double> &ppm)
{
    return ppm ? QStringLiteral("calibration %1 ppm").arg(ppmText(*ppm)) : QStringLiteral("calibration none");
}

// Sends a calibration frame and reads the correction the board then holds.
int exchange(Session &session, const QByteArray &frame, const Console &console, std::optional<double> *ppm)
{
    const ddslink::CalibrationAnswer answer = session.link().calibrationExchange(frame, ppm);
    // A lost link is checked before a missing answer, so a board unplugged during the exchange is
    // reported as lost and not as one whose firmware lacks calibration.
    if (answer == ddslink::CalibrationAnswer::NotSent || session.link().lost())
        return session.lostExit(console);
    if (answer == ddslink::CalibrationAnswer::Missing)
        return console.fail(ExitDevice, noCalibration);
    return ExitOk;
}

// A correction beyond the limit, in as many decimals as show it beyond: at two,
// 50000.004 would read +50000.00, a value the board takes.
QString beyondLimitText(double ppm)
{
    QString text;
    for (int decimals = 2; decimals <= 9; ++decimals) {
        text = QString::number(ppm, 'f', decimals);
        // Compares the text read back as a number, since that is what the user sees. 50000.004
        // gives 50000.00 at two decimals, which is not beyond the limit, then 50000.004 at three,
        // which is. If no text shows it, the one with nine decimals stays.
        if (std::fabs(text.toDouble()) > calibrationLimitPpm)
            break;
    }
    return ppm < 0 ? text : QStringLiteral("+") + text;
}

// Why a correction is refused, with the value as the user gave it (or as it
// was worked out).
QString beyondLimit(const QString &ppm)
{
    return QStringLiteral("%1 ppm is beyond +-%2 ppm (5 %), so it is not a clock error: check the wiring")
        .arg(ppm)
        .arg(calibrationLimitPpm);
}

int store(Session &session, double ppm, const Console &console, std::optional<double> *stored)
{
    // Written as a negated "within the limit" so that a NaN, for which every comparison is false,
    // is refused too. For a measured correction this is the only limit check; set has already been
    // checked by calibrateCommand.
    if (!(std::fabs(ppm) <= calibrationLimitPpm))
        return console.fail(ExitUsage, beyondLimit(beyondLimitText(ppm)));
    return exchange(session, ddslink::setCalibrationFrame(ddslink::calibrationCentiPpm(ppm)), console,
                    stored);
}

// Reads any finite number; captureMode also uses it for --seconds and --card-ppm. On failure *ppm
// is still overwritten, so a caller must look at the return value first.
bool parsePpm(const QString &text, double *ppm)
{
    bool ok = false;
    *ppm = text.toDouble(&ok);
    return ok && std::isfinite(*ppm);
}

// --at: the tone the correction is measured with, as the board plays it.
bool playedAt(const ParsedArguments &parsed, double *hz, QString *error)
{
    // The result is the frequency of the tuning value, not the one asked for. Comparing a
    // measurement with the asked frequency would count the rounding to a tuning step as clock
    // error.
    double asked = 1000;
    if (!parseFrequency(parsed.value(QStringLiteral("at")), &asked, error))
        return false;
    // Also refuses a NaN. The tone is a divisor when the error is worked out, so zero cannot be
    // let through.
    if (!(asked > 0)) {
        *error = QStringLiteral("--at needs a tone above 0 Hz");
        return false;
    }
    *hz = ddslink::playedFrequency(ddslink::tuningValue(asked));
    return true;
}

// While tone is false the two numbers mean nothing. hz does not yet allow for the card's own clock
// error; captureMode applies that.
struct Capture {
    double hz = 0;          // against the card's clock
    double uncertainty = 0; // one standard deviation, same unit
    bool tone = false;
};

// Where the tone is there: the first 10 ms block at half the level of the
// recording's second half, and 50 ms more (a card's buffer may hold what came
// before the tone started).
size_t toneStart(const response::Recording &recording)
{
    // 10 ms is 480 frames at 48 kHz; the minimum of one frame keeps the division below from being
    // by zero. Only the first channel is measured, by stepping a whole frame at a time.
    const size_t block = std::max<size_t>(1, recording.rate / 100), stride = size_t(recording.channels);
    const size_t blocks = recording.frames() / block;
    std::vector<double> power(blocks);
    for (size_t b = 0; b < blocks; ++b)
        for (size_t k = b * block; k < (b + 1) * block; ++k)
            power[b] += double(recording.samples[k * stride]) * recording.samples[k * stride];
    // The second half stands for the settled tone, as its start lies in the first. It is empty
    // only when the recording is shorter than one block.
    std::vector<double> late(power.begin() + long(blocks / 2), power.end());
    if (late.empty())
        return 0;
    // The median block power, found without a full sort; a few loud clicks or short gaps in the
    // second half hardly move it.
    std::nth_element(late.begin(), late.begin() + long(late.size() / 2), late.end());
    const double half = late[late.size() / 2] / 4; // half the level is a quarter of the power
    size_t b = 0;
    while (b < blocks && power[b] < half)
        ++b;
    // With 480-frame blocks and the tone first seen in block 20, this gives frame 25 * 480 =
    // 12000, or 0.25 s. The cap at the recording's length keeps the subtraction in fitTone from
    // wrapping round.
    return std::min(recording.frames(), (b + 5) * block);
}

// The tone's frequency in a recording: found on a quarter second, refined on
// all of it from where the tone starts. The uncertainty is the least-squares
// bound for a sine in the noise the fit leaves.
Capture fitTone(const response::Recording &recording, double nearHz)
{
    Capture capture;
    const size_t start = toneStart(recording);
    const size_t frames = recording.frames() - start;
    const size_t first = std::min<size_t>(frames, recording.rate / 4);
    // With fewer than 64 frames after the start there is too little to fit, and the result goes
    // back with tone still false.
    if (first < 64)
        return capture;
    // Radians per sample for 1 Hz: multiplying by it turns Hz into the fit's unit, dividing turns
    // it back. 1000 Hz at 48 kHz is about 0.131.
    const double perSample = 2 * M_PI / recording.rate;
    const size_t stride = size_t(recording.channels);
    const float *y = recording.samples.data() + start * stride;
    // Searches 6 % to either side, 940 to 1060 Hz for a 1000 Hz tone. That is wider than the 5 %
    // limit, so a clock slightly beyond it is still measured and then refused with its value.
    const double omega =
        response::searchFrequency(y, first, stride, nearHz * 0.94 * perSample, nearHz * 1.06 * perSample);
    // The short stretch comes first because a small frequency error adds up over a long one: 0.1
    // Hz off is a whole cycle after 10 s but only a fortieth of one after a quarter second. Its
    // result is close enough to start the fit on all frames.
    response::SineFit fit = response::fitSineAndFrequency(y, first, stride, omega);
    fit = response::fitSineAndFrequency(y, frames, stride, fit.omega, 12);
    // A tone above what else was recorded (10 dB: a card's input is rarely that
    // noisy, and a DAC's images may fold into it), or nothing there to measure.
    if (!fit.valid || fit.signalPower < 10 * fit.residualPower)
        return capture;
    const double n = double(frames);
    // The uncertainty falls with the frames to the power of 1.5, so recording four times as long
    // makes it eight times smaller.
    const double omegaSigma = std::sqrt(12 * fit.residualPower / (fit.amplitude * fit.amplitude * n * n * n));
    capture.hz = fit.omega / perSample;
    capture.uncertainty = omegaSigma / perSample;
    capture.tone = true;
    return capture;
}

// The usage text here is also what calibrateCommand prints for an unknown mode or a wrong number
// of words, so a new mode has to be named in it as well as in the checks there.
const CommandSpec calibrateSpec{
    QStringLiteral("calibrate"),
    QStringLiteral("show | set PPM | clear | measured HZ [--at HZ] | capture --capture DEVICE [--at HZ] "
                   "[--seconds S] [--card-ppm P] [--rate HZ]"),
    QStringLiteral("The board's frequency correction, kept in its EEPROM and applied to every tone:\n"
                   "show prints it, set stores PPM (the clock's error, positive: it runs fast), clear\n"
                   "removes it, measured works it out from a counter's reading HZ of the tone --at,\n"
                   "capture from a sound card's recording of it. Every mode prints the correction\n"
                   "then in force; beyond +-5 % is refused."),
    {{QStringLiteral("MODE"), QStringLiteral("show, set, clear, measured or capture")},
     {QStringLiteral("PPM"), QStringLiteral("for set: the correction in ppm, -50000..50000 (negative too)")},
     {QStringLiteral("HZ"), QStringLiteral("for measured: what the counter read")}},
    {{{QStringLiteral("at")},
      QStringLiteral("HZ"),
      QStringLiteral("the tone measured (measured, capture)"),
      QStringLiteral("1000")},
     {{QStringLiteral("capture")},
      QStringLiteral("DEVICE"),
      QStringLiteral("the ALSA capture device (capture): default, hw:1 ..."),
      QString()},
     {{QStringLiteral("seconds")},
      QStringLiteral("S"),
      QStringLiteral("how long to record (capture), 0.5 to 3600"),
      QStringLiteral("10")},
     {{QStringLiteral("card-ppm")},
      QStringLiteral("P"),
      QStringLiteral("the sound card's own clock error, when known (capture)"),
      QStringLiteral("0")},
     {{QStringLiteral("rate")},
      QStringLiteral("HZ"),
      QStringLiteral("the capture's sample rate (capture)"),
      QStringLiteral("48000")}},
    {QStringLiteral("ddsctl calibrate measured 1000.0803"), QStringLiteral("ddsctl calibrate set -300"),
     QStringLiteral("ddsctl calibrate capture --capture hw:1")},
    1,
    2};

// Records the tone through a sound card, then corrects the board by what it finds. All options are
// checked first, then the card is opened and last the board, so a mistake in the earlier steps
// ends the command before anything is sent to the generator.
int captureMode(const GlobalOptions &global, const Console &console, const ParsedArguments &p)
{
    if (!p.isSet(QStringLiteral("capture")))
        return console.fail(ExitUsage,
                            QStringLiteral("capture needs --capture DEVICE (an ALSA device: default, "
                                           "hw:1, ...)"));
    double atHz = 0, seconds = 10, cardPpm = 0;
    int rate = 48000;
    QString error;
    if (!playedAt(p, &atHz, &error))
        return console.fail(ExitUsage, error);
    const QString secondsText = p.value(QStringLiteral("seconds"));
    const QString cardText = p.value(QStringLiteral("card-ppm"));
    const QString rateText = p.value(QStringLiteral("rate"));
    if (!parsePpm(secondsText, &seconds) || seconds < 0.5 || seconds > 3600)
        return console.fail(ExitUsage, QStringLiteral("--seconds takes 0.5 to 3600: %1").arg(secondsText));
    if (!parsePpm(cardText, &cardPpm) || std::fabs(cardPpm) > 10000)
        return console.fail(ExitUsage, QStringLiteral("--card-ppm takes -10000 to 10000: %1").arg(cardText));
    if (!parseInt(rateText, 8000, 768000, &rate))
        return console.fail(ExitUsage, QStringLiteral("--rate takes 8000 to 768000 Hz: %1").arg(rateText));
    // A tone at or above half the sample rate would be recorded as a different, lower one. At
    // 48000 Hz, 24000 is refused and 23999 passes.
    if (atHz * 2 >= rate)
        return console.fail(ExitUsage,
                            QStringLiteral("--at %1 Hz lies above half the card's rate").arg(atHz));

    response::AlsaCapture capture;
    if (!capture.open(p.value(QStringLiteral("capture")), unsigned(rate), 1, seconds + 30, &error))
        return console.fail(ExitPort, error);
    Session session;
    int code = session.connect(global, console);
    if (code != ExitOk)
        return code;
    std::optional<double> stored;
    // The stored correction has to be known before the result can be worked out. Reading it now
    // also ends the command before the recording when the firmware has no calibration.
    if ((code = exchange(session, ddslink::readCalibrationFrame(), console, &stored)) != ExitOk)
        return code;
    if (!session.link().start(ddslink::waveformFrame(ddsproto::opSine, ddslink::tuningValue(atHz))).sent
        || session.link().lost())
        return session.lostExit(console);
    // The recording begins only after the tone has been started; toneStart skips whatever the card
    // still delivers from before.
    capture.start();
    QElapsedTimer timer;
    timer.start();
    // Ends when the time is up, on an interrupt or when the capture fails. The checks after the
    // loop tell which it was.
    while (timer.elapsed() < qint64(seconds * 1000) && !interrupted() && capture.failure().isEmpty()) {
        console.progress(
            QStringLiteral("%1 s of %2 recorded").arg(capture.seconds(), 0, 'f', 1).arg(seconds));
        QThread::msleep(50);
    }
    capture.stop();
    console.endProgress();
    if (interrupted())
        return session.interruptExit(console);
    // The tone is stopped before a capture failure is reported, so a failed recording does not
    // leave the generator playing.
    if (!session.link().stop())
        return session.lostExit(console);
    if (!capture.failure().isEmpty())
        return console.fail(ExitPort, capture.failure());

    const Capture tone = fitTone(capture.recording(), atHz);
    if (!tone.tone)
        return console.fail(ExitUsage, QStringLiteral("no tone near %1 Hz in the recording (is the capture "
                                                      "input wired to the device?)")
                                           .arg(atHz));
    // A card whose clock runs fast takes more samples per second, so the tone looks too low and is
    // scaled up. With --card-ppm 100, a reading of 999.9 Hz becomes 1000 Hz.
    const double trueHz = tone.hz * (1 + cardPpm * 1e-6);
    // This is the error left with the stored correction in force; clock below is the whole error,
    // which replaces the stored value. With 200 ppm stored and a tone still 50 ppm high, about 250
    // ppm is stored next.
    const double errorPpm = (trueHz / atHz - 1) * 1e6;
    const double uncertaintyPpm = tone.uncertainty / atHz * 1e6;
    const double clock = clockErrorPpm(trueHz, atHz, stored.value_or(0));
    std::optional<double> now;
    if ((code = store(session, clock, console, &now)) != ExitOk)
        return code;
    console.result(QStringLiteral("%1 (the tone measured %2 ppm off, +- %3 ppm)")
                       .arg(calibrationText(now), ppmText(errorPpm))
                       .arg(uncertaintyPpm, 0, 'f', 2),
                   QJsonObject{{QStringLiteral("ppm"), ppmJson(now)},
                               {QStringLiteral("measured_ppm"), errorPpm},
                               {QStringLiteral("uncertainty_ppm"), uncertaintyPpm},
                               {QStringLiteral("hz"), trueHz}});
    return ExitOk;
}

} // namespace

// Without a stored correction, 1000.0803 Hz measured for 1000 Hz played gives +80.3 ppm. playedHz
// must not be zero.
double clockErrorPpm(double measuredHz, double playedHz, double storedPpm)
{
    // The board corrects by 1 / (1 + stored): it played measured for played,
    // so its clock runs (measured / played) * (1 + stored) fast.
    return ((measuredHz / playedHz) * (1 + storedPpm * 1e-6) - 1) * 1e6;
}

int calibrateCommand(const GlobalOptions &options, const Console &console, const QStringList &arguments)
{
    ParsedArguments parsed;
    int code = ExitOk;
    if (!beginCommand(calibrateSpec, arguments, console, &parsed, &code))
        return code;
    const QStringList words = parsed.positional();
    // value() gives an empty string when there is no word at all, which then counts as an unknown
    // mode.
    const QString mode = words.value(0);
    // Only set and measured take a number after the mode, and the count must match exactly, so
    // "show 5" is refused as well.
    const int count = mode == QLatin1String("set") || mode == QLatin1String("measured") ? 2 : 1;
    const bool known = mode == QLatin1String("show") || mode == QLatin1String("set")
                       || mode == QLatin1String("clear") || mode == QLatin1String("measured")
                       || mode == QLatin1String("capture");
    if (!known || words.size() != count)
        return console.fail(ExitUsage, QStringLiteral("usage: ddsctl calibrate ") + calibrateSpec.usage);
    // An option that the chosen mode would ignore is an error, so the user does not believe it had
    // an effect.
    if (mode != QLatin1String("capture")
        && (parsed.isSet(QStringLiteral("capture")) || parsed.isSet(QStringLiteral("seconds"))
            || parsed.isSet(QStringLiteral("card-ppm")) || parsed.isSet(QStringLiteral("rate"))))
        return console.fail(ExitUsage,
                            QStringLiteral("--capture, --seconds, --card-ppm and --rate go with capture"));
    if (mode != QLatin1String("capture") && mode != QLatin1String("measured")
        && parsed.isSet(QStringLiteral("at")))
        return console.fail(ExitUsage, QStringLiteral("--at goes with measured and capture"));
    if (mode == QLatin1String("capture"))
        return captureMode(options, console, parsed);

    double ppm = 0, measuredHz = 0, atHz = 0;
    QString error;
    if (mode == QLatin1String("set") && !parsePpm(words.at(1), &ppm))
        return console.fail(ExitUsage, QStringLiteral("set takes a correction in ppm: %1").arg(words.at(1)));
    // Checked here as well as in store, so that a bad value is refused before connecting and the
    // message quotes it as it was typed.
    if (mode == QLatin1String("set") && std::fabs(ppm) > calibrationLimitPpm)
        return console.fail(ExitUsage, beyondLimit(words.at(1).trimmed()));
    // playedAt runs only if the reading was parsed, so error holds the message of the first one
    // that failed.
    if (mode == QLatin1String("measured")
        && (!parseFrequency(words.at(1), &measuredHz, &error) || !playedAt(parsed, &atHz, &error)))
        return console.fail(ExitUsage, error);

    Session session;
    if ((code = session.connect(options, console)) != ExitOk)
        return code;
    std::optional<double> now;
    if (mode == QLatin1String("show")) {
        code = exchange(session, ddslink::readCalibrationFrame(), console, &now);
    } else if (mode == QLatin1String("clear")) {
        // Clearing sends a value reserved for "no calibration", not a correction of 0 ppm.
        code = exchange(session, ddslink::setCalibrationFrame(ddsproto::noCalibration), console, &now);
    } else if (mode == QLatin1String("set")) {
        code = store(session, ppm, console, &now);
    } else {
        // The counter's reading was taken with the stored correction applied, so it is read first
        // and included; a board without one counts as 0.
        std::optional<double> stored;
        if ((code = exchange(session, ddslink::readCalibrationFrame(), console, &stored)) == ExitOk)
            code = store(session, clockErrorPpm(measuredHz, atHz, stored.value_or(0)), console, &now);
    }
    if (code != ExitOk)
        return code;
    console.result(calibrationText(now), QJsonObject{{QStringLiteral("ppm"), ppmJson(now)}});
    return ExitOk;
}

} // namespace ddsctl
