#include "responseanalysis.h"

#include "sinefit.h"

#include "../protocol/ddsprotocol.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace response {

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
// Room left before the next retune: the host stamps a frame when it leaves,
// the generator retunes a frame's time (and a USB poll) later.
constexpr double guardMs = 2.0;
// How far a clock may run off: ceramic resonators are good to 0.5 %.
constexpr double frequencySearch = 0.01;
constexpr double timeSlopeLimit = 1e-3;
// A split at least this clear of the noise is taken as the retune's position.
constexpr double sharpSplit = 20.0;

double omegaOf(double hz, unsigned rate)
{
    return 2 * M_PI * hz / rate;
}

// The first point's start: blocks of about two periods of its tone, the first
// that reaches half the tone's strongest, then the sample where silence turns
// into the tone.
bool findOnset(const float *y, size_t frames, size_t stride, double omega, size_t dwell, size_t searchEnd,
               size_t *onset)
{
    const size_t period = size_t(2 * M_PI / omega) + 1;
    const size_t block = std::clamp<size_t>(2 * period, 32, std::max<size_t>(dwell / 4, 32));
    const size_t hop = std::max<size_t>(block / 4, 1);
    searchEnd = std::min(searchEnd + dwell, frames);
    if (searchEnd < block)
        return false;
    std::vector<double> amplitude;
    for (size_t at = 0; at + block <= searchEnd; at += hop)
        amplitude.push_back(fitSine(y + at * stride, block, stride, omega).amplitude);
    const double peak = *std::max_element(amplitude.begin(), amplitude.end());
    if (!(peak > 0))
        return false;
    size_t first = 0;
    while (amplitude[first] < peak / 2)
        ++first;
    const size_t coarse = first * hop + block / 2;
    const size_t from = coarse > 2 * block ? coarse - 2 * block : 0;
    const size_t to = std::min(coarse + 2 * block, frames);
    const Split split = findSplit(y + from * stride, to - from, stride, 0, omega,
                                  coarse - from > block ? coarse - from - block : 0, coarse - from + block,
                                  std::max<size_t>(period / 8, 1));
    *onset = from + split.at;
    return true;
}

// Where the points fall in the recording: a line through the retunes found in
// the signal, from the first point's onset on, so that a slow clock drift
// moves the prediction along with it.
class Placement
{
public:
    Placement(size_t onset, double framesPerMs)
        : nominal_(framesPerMs)
    {
        add(0, double(onset));
    }
    void add(double ms, double frame)
    {
        ++n_;
        st_ += ms;
        sp_ += frame;
        stt_ += ms * ms;
        stp_ += ms * frame;
        lastMs_ = ms;
    }
    double slope() const
    {
        const double d = n_ * stt_ - st_ * st_;
        if (n_ < 2 || d <= 0)
            return nominal_;
        const double s = (n_ * stp_ - st_ * sp_) / d;
        return std::clamp(s, nominal_ * (1 - timeSlopeLimit), nominal_ * (1 + timeSlopeLimit));
    }
    double at(double ms) const
    {
        const double s = slope();
        return (sp_ - s * st_) / n_ + s * ms;
    }
    double sinceLastMs(double ms) const { return ms - lastMs_; }

private:
    double nominal_;
    double n_ = 0, st_ = 0, sp_ = 0, stt_ = 0, stp_ = 0;
    double lastMs_ = 0;
};

// The generator's tones against the recording's clock, a weighted mean over
// the points whose frequency could be refined.
class FrequencyScale
{
public:
    double value() const { return weight_ > 0 ? sum_ / weight_ : 1.0; }
    void set(double scale) { sum_ = scale * 1e-30, weight_ = 1e-30; }
    void add(const SineFit &fit, double nominalOmega, size_t count)
    {
        const double snr = fit.signalPower / std::max(fit.residualPower, 1e-15);
        if (!fit.valid || snr < 10)
            return;
        const double scale = fit.omega / nominalOmega;
        // Only refinements that stayed within the fit's own resolution.
        if (std::fabs(scale - value()) * nominalOmega * double(count) > M_PI / 2)
            return;
        const double w = snr * std::pow(nominalOmega * double(count), 2) * double(count);
        sum_ += w * scale;
        weight_ += w;
    }

private:
    double sum_ = 1.0, weight_ = 0;
};

double wrapDegrees(double radians)
{
    double deg = std::remainder(radians * 180 / M_PI, 360.0);
    return deg <= -180 ? deg + 360 : deg;
}

bool clipped(const Recording &rec, size_t from, size_t count, int channel)
{
    const float *y = rec.samples.data() + from * size_t(rec.channels) + size_t(channel);
    for (size_t k = 0; k < count; ++k)
        if (std::fabs(y[k * size_t(rec.channels)]) >= rec.clipLevel)
            return true;
    return false;
}

} // namespace

double railLevel(int bits)
{
    return 1 - 2.0 / std::ldexp(1.0, bits);
}

double settleMs(const AnalysisOptions &options, double dwellMs)
{
    return options.settleMs >= 0 ? options.settleMs : dwellMs / 5;
}

bool enoughPeriods(double hz, double dwellMs, double settle)
{
    return hz * (dwellMs - settle - guardMs) / 1000 >= 3;
}

namespace {

// The recording as the steps of the analysis read it: the channel the points
// are found on, and the sweep's times in frames.
struct Signal {
    const Recording &rec;
    const SweepLog &log;
    size_t frames;
    size_t stride;
    const float *align; // the reference channel, else the measured one
    double framesPerMs;
    double settle; // ms skipped after each retune
    size_t dwellFrames;

    double omega(uint32_t tuning) const { return omegaOf(playedHz(tuning), rec.rate); }
};

Signal signalOf(const Recording &rec, const SweepLog &log, const AnalysisOptions &options)
{
    const int alignChannel = options.reference >= 0 ? options.reference : options.measured;
    const double framesPerMs = rec.rate / 1000.0;
    return {rec,
            log,
            rec.frames(),
            size_t(rec.channels),
            rec.samples.data() + alignChannel,
            framesPerMs,
            settleMs(options, log.dwellMs),
            size_t(log.dwellMs * framesPerMs)};
}

// The first point's start. Its tone starts no later than the sweep's length
// before the end; a recording that stopped early is searched whole.
bool findFirstOnset(const Signal &s, size_t *onset)
{
    const double spanMs = s.log.points.back().tMs - s.log.points.front().tMs + s.log.dwellMs;
    const size_t span = size_t(spanMs * s.framesPerMs);
    const size_t searchEnd = s.frames > span ? s.frames - span : s.frames;
    return findOnset(s.align, s.frames, s.stride, s.omega(s.log.points.front().tuning), s.dwellFrames,
                     searchEnd, onset);
}

// The tones' scale against the recording's clock from the first point's tone,
// searched over the clocks' possible error; empty error when found.
std::string firstToneScale(const Signal &s, size_t onset, FrequencyScale *scale)
{
    const size_t from = onset + size_t(s.settle * s.framesPerMs);
    const size_t to = std::min(onset + s.dwellFrames - size_t(guardMs * s.framesPerMs), s.frames);
    if (to <= from + 3)
        return "the recording ends before the first point does";
    const double firstOmega = s.omega(s.log.points.front().tuning);
    const double omega =
        searchFrequency(s.align + from * s.stride, to - from, s.stride, firstOmega * (1 - frequencySearch),
                        firstOmega * (1 + frequencySearch));
    const SineFit fit = fitSineAndFrequency(s.align + from * s.stride, to - from, s.stride, omega);
    if (!fit.valid || fit.signalPower < 2 * fit.residualPower)
        return "no tone in the recording";
    scale->set(fit.omega / firstOmega);
    return {};
}

// Each point's start: predicted, then found in the signal where its retune
// shows; each previous point, once its end is known, refines the scale.
std::vector<double> placePoints(const Signal &s, size_t onset, Placement *placement, FrequencyScale *scale)
{
    const auto &points = s.log.points;
    const double t0 = points.front().tMs;
    std::vector<double> starts(points.size());
    starts[0] = double(onset);
    for (size_t i = 1; i < points.size(); ++i) {
        const auto &prev = points[i - 1], &point = points[i];
        const double ms = point.tMs - t0;
        const double predicted = placement->at(ms);
        starts[i] = predicted;
        const double reach =
            std::min(3.0 + 3e-4 * placement->sinceLastMs(ms), s.log.dwellMs / 4) * s.framesPerMs;
        const double side = s.log.dwellMs / 4 * s.framesPerMs;
        if (predicted - reach - side < 0 || predicted + reach + side >= double(s.frames))
            continue;
        if (prev.tuning == point.tuning)
            continue;
        const size_t from = size_t(predicted - reach - side);
        const size_t count = size_t(2 * (reach + side));
        const double k = scale->value();
        const Split split = findSplit(s.align + from * s.stride, count, s.stride, k * s.omega(prev.tuning),
                                      k * s.omega(point.tuning), size_t(side), size_t(side + 2 * reach),
                                      std::max<size_t>(size_t(s.framesPerMs), 1));
        if (split.sharpness >= sharpSplit) {
            starts[i] = double(from + split.at);
            placement->add(ms, starts[i]);
        }
        const size_t prevFrom = size_t(starts[i - 1] + s.settle * s.framesPerMs);
        const size_t prevTo = size_t(std::max(starts[i] - guardMs * s.framesPerMs, 0.0));
        const double nominal = s.omega(prev.tuning);
        if (prevTo > prevFrom && enoughPeriods(playedHz(prev.tuning), s.log.dwellMs, s.settle))
            scale->add(fitSineAndFrequency(s.align + prevFrom * s.stride, prevTo - prevFrom, s.stride,
                                           scale->value() * nominal, 3),
                       nominal, prevTo - prevFrom);
    }
    return starts;
}

// One point's figures from the frames between from and to, at the scaled tone.
PointResult measurePoint(const Signal &s, const AnalysisOptions &options, const SweepLog::Point &point,
                         double from, double to, double scale)
{
    PointResult r;
    r.hz = point.hz;
    r.tuning = point.tuning;
    r.step = point.step;
    r.gainDb = r.phaseDeg = nan;
    const double hz = playedHz(point.tuning);
    if (!enoughPeriods(hz, s.log.dwellMs, s.settle)) {
        r.status = PointStatus::TooShort;
        return r;
    }
    if (to > double(s.frames) || to <= from) {
        r.status = PointStatus::Missing;
        return r;
    }
    r.windowStart = size_t(from);
    r.windowFrames = size_t(to) - r.windowStart;
    const double omega = scale * omegaOf(hz, s.rec.rate);
    const float *base = s.rec.samples.data() + r.windowStart * s.stride;
    const SineFit m = fitSine(base + options.measured, r.windowFrames, s.stride, omega);
    r.levelDbfs = 20 * std::log10(std::max(m.amplitude, 1e-10));
    r.thdnDb = 10 * std::log10(std::max(m.residualPower, 1e-20) / std::max(m.signalPower, 1e-20));
    r.status = PointStatus::Measured;
    if (options.reference >= 0) {
        const SineFit ref = fitSine(base + options.reference, r.windowFrames, s.stride, omega);
        r.gainDb = 20 * std::log10(std::max(m.amplitude, 1e-10) / std::max(ref.amplitude, 1e-10));
        r.phaseDeg = wrapDegrees(m.phase - ref.phase);
        if (ref.signalPower < 2 * ref.residualPower)
            r.status = PointStatus::NoSignal;
    }
    if (r.status == PointStatus::Measured
        && (clipped(s.rec, r.windowStart, r.windowFrames, options.measured)
            || (options.reference >= 0 && clipped(s.rec, r.windowStart, r.windowFrames, options.reference))))
        r.status = PointStatus::Clipped;
    return r;
}

} // namespace

Analysis analyse(const Recording &rec, const SweepLog &log, const AnalysisOptions &options)
{
    Analysis result;
    if (log.points.empty() || rec.frames() == 0) {
        result.error = "nothing to analyse";
        return result;
    }
    const Signal s = signalOf(rec, log, options);
    if (!findFirstOnset(s, &result.onset)) {
        result.error = "no tone in the recording";
        return result;
    }
    FrequencyScale scale;
    result.error = firstToneScale(s, result.onset, &scale);
    if (!result.error.empty())
        return result;
    Placement placement(result.onset, s.framesPerMs);
    const std::vector<double> starts = placePoints(s, result.onset, &placement, &scale);
    result.timePpm = (placement.slope() / s.framesPerMs - 1) * 1e6;
    result.frequencyPpm = (scale.value() - 1) * 1e6;

    for (size_t i = 0; i < log.points.size(); ++i) {
        const double end =
            i + 1 < log.points.size() ? starts[i + 1] : starts[i] + log.dwellMs * placement.slope();
        const double from = starts[i] + s.settle * placement.slope();
        const double to = end - guardMs * placement.slope();
        result.points.push_back(measurePoint(s, options, log.points[i], from, to, scale.value()));
    }
    return result;
}

} // namespace response
