/*
 * Recomputes a board-run sweep from its log: the generator core's Sweep supplies phase steps, a
 * phase accumulator turns them into sine codes, and soxr resamples the scaled codes from
 * dds::sampleRate to the caller's rate. A refused sweep leaves *samples untouched.
 */
#include "chirpreference.h"

#include "clock.h"
#include "generator.h"
#include "sweep.h"

#include <soxr.h>

#include <cmath>

namespace response {

bool playedChirp(const SweepLog &log, unsigned rate, std::vector<float> *samples, QString *error)
{
    dds::SweepSettings settings;
    settings.from = log.startTuning;
    settings.to = log.stopTuning;
    // Rounded, not cut, since decimal seconds times 1000 can land just below the whole
    // millisecond.
    settings.ms = uint32_t(std::lround(log.timeS * 1000));
    settings.log = log.log;
    // A calibrated board plays the nominal steps in true time: that is what
    // its correction is for.
    dds::Sweep sweep;
    if (!sweep.begin(settings, dds::nominalStepPerTuning, ddsproto::noCalibration)) {
        *error = QStringLiteral("the log's sweep (%1 to %2, %3 s) is none a board plays")
                     .arg(log.startTuning)
                     .arg(log.stopTuning)
                     .arg(log.timeS);
        return false;
    }
    dds::Output output;
    output.wave = dds::Wave::Sine;
    std::vector<float> codes;
    codes.reserve(sweep.samples());
    uint32_t phase = 0;
    // Each step is held for length() samples before advance() moves on. The phase carries over
    // between steps, so the wave has no jumps, and its unsigned overflow wraps harmlessly.
    do {
        for (uint16_t i = 0; i < sweep.length(); ++i) {
            phase += sweep.step();
            // Code 128 becomes 0, code 0 becomes -1 and code 255 becomes 0.992.
            codes.push_back((float(output.sample(phase)) - 128.0f) / 128.0f);
        }
    } while (sweep.advance() && !sweep.ended());

    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    quality.passband_end = 0.98; // as the emulator's recorder
    // The extra frame makes room for the fraction the cast drops: 1000.4 frames get 1001. The
    // resize below trims to what soxr made.
    samples->assign(size_t(double(codes.size()) * rate / dds::sampleRate) + 1, 0.0f);
    size_t used = 0, made = 0;
    const soxr_error_t failed = soxr_oneshot(dds::sampleRate, rate, 1, codes.data(), codes.size(), &used,
                                             samples->data(), samples->size(), &made, &io, &quality, nullptr);
    if (failed) {
        *error = QStringLiteral("soxr: %1").arg(QString::fromLatin1(failed));
        return false;
    }
    samples->resize(made);
    return true;
}

} // namespace response
