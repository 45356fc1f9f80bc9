/*
 * Fits sines to strided float samples by least squares, at a known frequency, at a refined one, or
 * on either side of a change of tone. The fits gather sums over the samples, with cosine and sine
 * taken from a rotating oscillator, and solve the small linear system these make. Frequency
 * refinement repeats the fixed-frequency fit, so it needs a start close to the true tone, which
 * the grid search can supply. The split finder instead keeps running sums, so that each candidate
 * position costs only a few subtractions. Nothing is shared between calls.
 */
#include "sinefit.h"

#include <algorithm>
#include <cmath>
#include <complex>

namespace response {

namespace {

// cos(omega k), sin(omega k) for k = 0, 1, ... by rotation, re-seeded now and
// then so that long stretches keep full precision.
class Oscillator
{
public:
    explicit Oscillator(double omega)
        : omega_(omega)
        , step_(std::cos(omega), std::sin(omega))
    {}
    double c() const { return z_.real(); }
    double s() const { return z_.imag(); }
    void next()
    {
        // Each multiplication adds a little rounding error to angle and length; every 1024th step
        // drops it by computing the value afresh from k.
        if ((++k_ & 1023) == 0)
            z_ = std::polar(1.0, omega_ * double(k_));
        else
            z_ *= step_;
    }

private:
    double omega_;
    std::complex<double> step_;
    // The value for k = 0, so loops read c() and s() before they call next().
    std::complex<double> z_{1.0, 0.0};
    size_t k_ = 0;
};

// Solves m x = b in place (n up to 4) by elimination with partial pivoting.
bool solve(double m[4][4], double b[4], int n)
{
    for (int col = 0; col < n; ++col) {
        int pivot = col;
        for (int r = col + 1; r < n; ++r)
            if (std::fabs(m[r][col]) > std::fabs(m[pivot][col]))
                pivot = r;
        // No usable pivot is left: the system is singular, and m and b stay half reduced. On
        // success b holds the solution and m is destroyed.
        if (std::fabs(m[pivot][col]) < 1e-300)
            return false;
        std::swap(m[col], m[pivot]);
        std::swap(b[col], b[pivot]);
        for (int r = col + 1; r < n; ++r) {
            const double f = m[r][col] / m[col][col];
            for (int c = col; c < n; ++c)
                m[r][c] -= f * m[col][c];
            b[r] -= f * b[col];
        }
    }
    for (int r = n - 1; r >= 0; --r) {
        for (int c = r + 1; c < n; ++c)
            b[r] -= m[r][c] * b[c];
        b[r] /= m[r][r];
    }
    return true;
}

SineFit fromCoefficients(double a, double b, double dc, double omega, double sumSquares, double explained,
                         size_t count)
{
    SineFit fit;
    fit.amplitude = std::hypot(a, b);
    // The minus sign follows from A cos(wk + p) = A cos p cos wk - A sin p sin wk. With a = 0 and
    // b = 1, a pure sine, this gives amplitude 1 and phase -90 degrees.
    fit.phase = std::atan2(-b, a);
    fit.dc = dc;
    fit.omega = omega;
    fit.signalPower = fit.amplitude * fit.amplitude / 2;
    // Rounding can push the explained energy just above the total when the fit is nearly perfect,
    // hence the floor at 0.
    fit.residualPower = std::max(0.0, (sumSquares - explained) / double(count));
    fit.valid = true;
    return fit;
}

} // namespace

SineFit fitSine(const float *y, size_t count, size_t stride, double omega)
{
    // Three unknowns need three samples; the negated comparison turns away a NaN omega too. The
    // result then has valid false.
    if (count < 3 || !(omega > 0))
        return SineFit();
    double m[4][4] = {}, r[4] = {}, sumSquares = 0;
    Oscillator osc(omega);
    for (size_t k = 0; k < count; ++k, osc.next()) {
        const double v = y[k * stride], c = osc.c(), s = osc.s();
        m[0][0] += c * c;
        m[0][1] += c * s;
        m[0][2] += c;
        m[1][1] += s * s;
        m[1][2] += s;
        r[0] += v * c;
        r[1] += v * s;
        r[2] += v;
        sumSquares += v * v;
    }
    m[1][0] = m[0][1];
    m[2][0] = m[0][2];
    m[2][1] = m[1][2];
    m[2][2] = double(count);
    // solve() overwrites r with the coefficients, but the explained energy is their dot product
    // with the original right-hand side.
    const double rhs[3] = {r[0], r[1], r[2]};
    if (!solve(m, r, 3))
        return SineFit();
    const double explained = r[0] * rhs[0] + r[1] * rhs[1] + r[2] * rhs[2];
    return fromCoefficients(r[0], r[1], r[2], omega, sumSquares, explained, count);
}

SineFit fitSineAndFrequency(const float *y, size_t count, size_t stride, double omega, int iterations)
{
    SineFit fit = fitSine(y, count, stride, omega);
    const double mid = (double(count) - 1) / 2;
    for (int i = 0; i < iterations && fit.valid; ++i) {
        // Undoes fromCoefficients(): back from amplitude and phase to the cos and sin
        // coefficients.
        const double a = fit.amplitude * std::cos(fit.phase), b = -fit.amplitude * std::sin(fit.phase);
        // The fourth column is the model's derivative in omega, taken about the
        // middle of the stretch so that it stays apart from the sine itself.
        double m[4][4] = {}, r[4] = {};
        Oscillator osc(fit.omega);
        for (size_t k = 0; k < count; ++k, osc.next()) {
            const double v = y[k * stride], c = osc.c(), s = osc.s();
            const double g = (double(k) - mid) * (b * c - a * s);
            const double basis[4] = {c, s, 1.0, g};
            for (int p = 0; p < 4; ++p) {
                r[p] += v * basis[p];
                for (int q = p; q < 4; ++q)
                    m[p][q] += basis[p] * basis[q];
            }
        }
        for (int p = 0; p < 4; ++p)
            for (int q = 0; q < p; ++q)
                m[p][q] = m[q][p];
        // A zero amplitude makes the fourth column all zeros and ends up here; the last plain fit
        // is kept.
        if (!solve(m, r, 4))
            break;
        // At most half the stretch's resolution of 2 pi / count per round, as the linearised model
        // holds only near the current omega: 1000 samples allow about 0.00314 radians per sample.
        const double step = std::clamp(r[3], -M_PI / double(count), M_PI / double(count));
        const double next = fit.omega + step;
        if (!(next > 0) || next >= M_PI)
            break;
        // Only the frequency step is taken from the four-column solution; amplitude, phase and dc
        // are fitted again at the new omega.
        fit = fitSine(y, count, stride, next);
        if (std::fabs(step) < 1e-12 * next)
            break;
    }
    return fit;
}

double searchFrequency(const float *y, size_t count, size_t stride, double omegaLow, double omegaHigh)
{
    // A quarter of the stretch's resolution: the peak is never missed between
    // two grid points, and the refinement starts inside its main lobe.
    const double step = M_PI / (2.0 * double(std::max<size_t>(count, 1)));
    // Below any power, so that the first grid point is taken even in pure silence.
    double best = omegaLow, bestPower = -1;
    for (double omega = omegaLow; omega <= omegaHigh; omega += step) {
        std::complex<double> sum = 0;
        Oscillator osc(omega);
        for (size_t k = 0; k < count; ++k, osc.next())
            sum += double(y[k * stride]) * std::complex<double>(osc.c(), -osc.s());
        if (std::norm(sum) > bestPower) {
            bestPower = std::norm(sum);
            best = omega;
        }
    }
    return best;
}

namespace {

// Running sums for the two-parameter projection of y on one sine.
struct Projection {
    // Entry k sums the samples before k, so a range [from, to) is one difference and the vectors
    // hold count + 1 entries.
    std::vector<double> yc, ys, cc, ss, cs;

    Projection(const float *y, size_t count, size_t stride, double omega)
        : yc(count + 1)
        , ys(count + 1)
        , cc(count + 1)
        , ss(count + 1)
        , cs(count + 1)
    {
        Oscillator osc(omega);
        for (size_t k = 0; k < count; ++k, osc.next()) {
            const double v = y[k * stride], c = osc.c(), s = osc.s();
            yc[k + 1] = yc[k] + v * c;
            ys[k + 1] = ys[k] + v * s;
            cc[k + 1] = cc[k] + c * c;
            ss[k + 1] = ss[k] + s * s;
            cs[k + 1] = cs[k] + c * s;
        }
    }
    // The energy of [from, to) that the best sine there explains.
    double explained(size_t from, size_t to) const
    {
        const double a = cc[to] - cc[from], b = cs[to] - cs[from], d = ss[to] - ss[from];
        const double u = yc[to] - yc[from], v = ys[to] - ys[from];
        const double det = a * d - b * b;
        // One sample, or none, cannot fix two coefficients; explaining nothing leaves its energy
        // in the residual.
        if (det <= 1e-9)
            return 0;
        // The right-hand side times the inverse of the 2x2 matrix times the right-hand side. For a
        // unit cosine over whole periods in 1000 samples, a = d = u = 500 and b = v = 0, giving
        // 500, the cosine's full energy.
        return (d * u * u - 2 * b * u * v + a * v * v) / det;
    }
};

} // namespace

Split findSplit(const float *y, size_t count, size_t stride, double omegaBefore, double omegaAfter,
                size_t from, size_t to, size_t probe)
{
    Split split;
    to = std::min(to, count);
    if (from >= to)
        return split;
    std::vector<double> squares(count + 1);
    for (size_t k = 0; k < count; ++k)
        squares[k + 1] = squares[k] + double(y[k * stride]) * double(y[k * stride]);
    const bool fromSilence = !(omegaBefore > 0);
    const Projection after(y, count, stride, omegaAfter);
    // From silence, no sine is fitted before the split: the sums stay empty, the 1.0 has no
    // effect, and all energy ahead of the split counts as residual.
    const Projection before(y, fromSilence ? 0 : count, stride, fromSilence ? 1.0 : omegaBefore);
    const auto residual = [&](size_t k) {
        const double head = fromSilence ? 0 : before.explained(0, k);
        return squares[count] - head - after.explained(k, count);
    };
    double best = 0;
    for (size_t k = from; k < to; ++k) {
        const double r = residual(k);
        if (k == from || r < best) {
            best = r;
            split.at = k;
        }
    }
    // The floor keeps the division below finite when both sines fit exactly.
    const double noise = std::max(best / double(count), 1e-12);
    // Probes may lie outside [from, to) but are held within the stretch. A best split at 0 is thus
    // compared with itself and gets sharpness 0.
    const double left = split.at >= probe ? residual(split.at - probe) : residual(0);
    const double right = residual(std::min(split.at + probe, count - 1));
    // The smaller rise counts, so both sides must be worse. With probe 48, noise 1e-4 and rises of
    // 0.24 and 0.48, this is 0.24 / 0.0048 = 50. probe must not be 0.
    split.sharpness = (std::min(left, right) - best) / (double(probe) * noise);
    return split;
}

} // namespace response
