// The generator core: what each frame does, how input falls back into step,
// table uploads, and the DDS output it drives; the calibration's record in the
// board's EEPROM.
#include "calibrationrecord.h"
#include "generator.h"
#include "render.h"
#include "wavetables.h"

#include "../support/measure.h"
#include "../support/sineanalysis.h"

#include <QtTest>

#include <cmath>
#include <vector>

using dds::Generator;
using dds::Wave;

// Runs the generator core on the host, with the time passed in as a number, so that timeouts are
// tested without waiting. Bytes go through feed() into a Generator, whose replies, events and
// output() are compared with the expected ones; that output is then turned into samples by
// dds::render() or a DacModel and measured. Sweeps are followed segment by segment against their
// formula. The calibration tests work on a copy of the EEPROM in a vector: calibrationWrites()
// plans the byte writes, written() carries out as many as a test allows, and storedCalibration()
// tells what power-on would read.
Q_DECLARE_METATYPE(dds::Wave)

namespace {

// Packs the value as three bytes, high byte first, behind the opcode: frame('S', 45000) is 53 00
// AF C8, the 1000 Hz sine.
QByteArray frame(char opcode, quint32 value)
{
    uint8_t bytes[3];
    ddsproto::packTuning(value, bytes);
    return QByteArray(1, opcode) + QByteArray(reinterpret_cast<const char *>(bytes), 3);
}

// A sweep's three frames: from, to, and the start with its waveform.
QByteArray sweepBytes(quint32 from, quint32 to, char wave, quint32 ms, bool log = false, bool repeat = false)
{
    // A start frame is the waveform's letter in lower case, so 'S' becomes 's', 0x73. Its value
    // holds the milliseconds with the flags in the bits above: 5000 ms with sweepLog is 0x401388.
    // The longest sweep allowed, 3600000 or 0x36EE80, still lies below the logarithmic bit.
    return frame(ddsproto::opSweepFrom, from) + frame(ddsproto::opSweepTo, to)
           + frame(char(wave - 'A' + 'a'),
                   ms | (log ? ddsproto::sweepLog : 0) | (repeat ? ddsproto::sweepRepeat : 0));
}

// The replies of a whole run of bytes joined together, and the event as it stood after the last
// byte. Tests that look at the event therefore end their input on the byte that completes
// something.
struct Fed {
    QByteArray reply;
    Generator::Event lastEvent = Generator::Event::None;
};

// Feeds bytes one at a time, stepMs apart, starting at *clock.
Fed feed(Generator &g, const QByteArray &bytes, uint32_t *clock, uint32_t stepMs = 0)
{
    Fed fed;
    for (char c : bytes) {
        char reply[Generator::maxReply];
        // The reply is taken by the length returned, so nothing here depends on a terminating NUL.
        const unsigned n = g.feed(uint8_t(c), *clock, reply, &fed.lastEvent);
        fed.reply.append(reply, int(n));
        *clock += stepMs;
    }
    return fed;
}

// Makes 128 different bytes, as steps of 7 repeat only after 256. Another seed gives another
// table: seed 1 starts 1, 8, 15 and seed 9 starts 9, 16, 23, so a mix of two uploads would show.
QByteArray tableBytes(int seed)
{
    QByteArray t;
    for (int i = 0; i < 128; ++i)
        t.append(char((i * 7 + seed) & 0xFF));
    return t;
}

} // namespace

class TestGenerator : public QObject
{
    Q_OBJECT

private slots:
    void frames_data();
    void frames();
    void splitFrames_data();
    void splitFrames();
    void resyncAfterLostByte();
    void tableUpload();
    void stalledUploadKeepsOldTable();
    void breakDuringOutput();

    void sineFrequency_data();
    void sineFrequency();
    void zeroHertzRests();
    void arbitraryTableReproduced();
    void sinePoints();
    void sineAtTheDacLimit_data();
    void sineAtTheDacLimit();
    void everyCodeInOrder_data();
    void everyCodeInOrder();
    void sweepKeepsThePhase();
    void longRenderDoesNotDrift();

    void sweepFrames_data();
    void sweepFrames();
    void sweepFollowsTheCurve_data();
    void sweepFollowsTheCurve();
    void sweepEndsAndStops();
    void sweepArithmetic();

    void calibrationCrc();
    void calibrationAtPowerOn_data();
    void calibrationAtPowerOn();
    void calibrationWriteCut_data();
    void calibrationWriteCut();
    void calibrationWriteCutByAnother();
};

void TestGenerator::frames_data()
{
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<QByteArray>("reply");
    // Wave can be a column type because it is declared to Qt's meta-type system at the top.
    QTest::addColumn<Wave>("wave");
    QTest::addColumn<uint>("tuning");

    const auto hex = [](const char *h) { return QByteArray::fromHex(h); };
    QTest::newRow("break: silent, output off") << hex("420370DC") << QByteArray() << Wave::Off << 0u;
    QTest::newRow("identify") << hex("490370DC") << QByteArray("DDS-AUDIO 1.0\r\n") << Wave::Off << 0u;
    QTest::newRow("load: silent") << hex("4C0370DC") << QByteArray() << Wave::Off << 0u;
    QTest::newRow("sine 1000 Hz") << hex("5300AFC8") << QByteArray("Sine 1000.00 Hz\r\n") << Wave::Sine
                                  << 45000u;
    // The reply tells the frequency that is played, not the one asked for: 45022 / 45 is
    // 1000.488..., shown as 1000.49.
    QTest::newRow("triangle 1000.5 Hz")
        << hex("5400AFDE") << QByteArray("Tri 1000.49 Hz\r\n") << Wave::Triangle << 45022u;
    QTest::newRow("ramp up 50000 Hz")
        << hex("55225510") << QByteArray("RampUp 50000.00 Hz\r\n") << Wave::RampUp << 2250000u;
    QTest::newRow("ramp down 0 Hz") << hex("44000000") << QByteArray("RampDn 0.00 Hz\r\n") << Wave::RampDown
                                    << 0u;
    QTest::newRow("arbitrary 1 Hz") << hex("4100002D") << QByteArray("Arb 1.00 Hz\r\n") << Wave::Arbitrary
                                    << 45u;
    // A waveform frame is not held to 50 kHz here: 0xFFFFFF / 45 is exactly 372827 Hz. The sweep
    // limits are stricter, as the last row shows.
    QTest::newRow("largest tuning value")
        << hex("53FFFFFF") << QByteArray("Sine 372827.00 Hz\r\n") << Wave::Sine << 0xFFFFFFu;
    QTest::newRow("every digit a nine, hundredths rounded up")
        << hex("5344AA1F") << QByteArray("Sine 99999.98 Hz\r\n") << Wave::Sine << 4499999u;
    QTest::newRow("smallest step: leading zero kept")
        << hex("53000001") << QByteArray("Sine 0.02 Hz\r\n") << Wave::Sine << 1u;
    QTest::newRow("unknown opcode") << hex("58010203") << QByteArray("ERR 58\r\n") << Wave::Off << 0u;
    // The five waveforms' letters in lower case start sweeps (below); no
    // other letter is taken for its capital.
    QTest::newRow("lower-case break is unknown")
        << hex("620370DC") << QByteArray("ERR 62\r\n") << Wave::Off << 0u;
    QTest::newRow("lower-case identify is unknown")
        << hex("690370DC") << QByteArray("ERR 69\r\n") << Wave::Off << 0u;
    QTest::newRow("sweep from: the output unchanged")
        << hex("46000384") << QByteArray("From 20.00 Hz\r\n") << Wave::Off << 0u;
    QTest::newRow("sweep to: the output unchanged")
        << hex("470DBBA0") << QByteArray("To 20000.00 Hz\r\n") << Wave::Off << 0u;
    // 0x225511 is 2250001, one step above 50000 * 45, so this is the smallest value to be refused.
    QTest::newRow("sweep from above 50 kHz: refused")
        << hex("46225511") << QByteArray("ERR 46\r\n") << Wave::Off << 0u;
}

void TestGenerator::frames()
{
    QFETCH(QByteArray, frame);
    QFETCH(QByteArray, reply);
    QFETCH(Wave, wave);
    QFETCH(uint, tuning);

    Generator g;
    uint32_t clock = 100;
    const Fed fed = feed(g, frame, &clock);
    QCOMPARE(fed.reply, reply);
    QCOMPARE(fed.lastEvent, Generator::Event::Frame);
    QCOMPARE(g.output().wave, wave);
    // With the output off the tuning value has no effect, so it is left unchecked and the table's
    // 0 is a filler.
    if (wave != Wave::Off)
        QCOMPARE(uint(g.output().tuning), tuning);
    // The limit counts the line end: "RampUp 50000.00 Hz" and its CR LF make exactly 20 bytes.
    QVERIFY(fed.reply.size() <= 20); // shows in a small label
}

void TestGenerator::splitFrames_data()
{
    QTest::addColumn<int>("split");
    for (int split = 1; split < 4; ++split)
        QTest::newRow(qPrintable(QStringLiteral("after byte %1").arg(split))) << split;
}

void TestGenerator::splitFrames()
{
    QFETCH(int, split);
    Generator g;
    uint32_t clock = 0;
    // A whole break frame comes first, so the split falls into the second frame: with split 2, six
    // bytes are fed and 53 00 is left pending.
    const QByteArray frames = QByteArray::fromHex("420370DC5300AFC8");
    // Each prefix of a frame stays pending and answers nothing.
    QVERIFY(feed(g, frames.left(4 + split), &clock, 1).reply.isEmpty());
    QCOMPARE(g.pendingFrameBytes(), unsigned(split));
    QCOMPARE(feed(g, frames.mid(4 + split), &clock, 1).reply, QByteArray("Sine 1000.00 Hz\r\n"));
    QCOMPARE(g.pendingFrameBytes(), 0u);
}

void TestGenerator::resyncAfterLostByte()
{
    Generator g;
    uint32_t clock = 0;
    // The frame lost its first byte: three bytes arrive, then silence.
    QVERIFY(feed(g, QByteArray::fromHex("00AFC8"), &clock).reply.isEmpty());
    clock += 19; // a gap within the limit still belongs to the frame
    // The stray 49 completes the broken frame instead of starting a new one, since 19 ms is not
    // yet a gap that ends a frame.
    QCOMPARE(feed(g, QByteArray::fromHex("49"), &clock).lastEvent, Generator::Event::Frame);
    QCOMPARE(g.output().wave, Wave::Off); // 00 AF C8 49 was carried out as an unknown opcode

    QVERIFY(feed(g, QByteArray::fromHex("00AF"), &clock).reply.isEmpty());
    // Past the limit the two pending bytes are dropped and the next byte starts a frame. Were they
    // kept, 00 AF 49 03 would be taken as a frame and the identify would go unanswered.
    clock += 21;
    const Fed fed = feed(g, QByteArray::fromHex("490370DC"), &clock);
    QCOMPARE(fed.reply, QByteArray("DDS-AUDIO 1.0\r\n"));
}

void TestGenerator::tableUpload()
{
    Generator g;
    uint32_t clock = 0;
    const QByteArray table = tableBytes(3);
    QVERIFY(feed(g, QByteArray::fromHex("420370DC4C0370DC"), &clock).reply.isEmpty());
    QVERIFY(g.loading());
    // A pause between the load frame and the table must not end the upload; 250 ms is well within
    // the time that stalledUploadKeepsOldTable() exceeds.
    clock += 250;
    // Table bytes look like frames ('A', 'I', ...) but are taken raw and answer nothing.
    const QByteArray tricky = QByteArray("I\x03\x70\xdc", 4) + table.mid(4);
    const Fed fed = feed(g, tricky, &clock);
    QVERIFY(fed.reply.isEmpty());
    QCOMPARE(fed.lastEvent, Generator::Event::TableLoaded);
    QVERIFY(!g.loading());
    QCOMPARE(feed(g, QByteArray::fromHex("4100002D"), &clock).reply, QByteArray("Arb 1.00 Hz\r\n"));
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(g.output().table), 128), tricky);
}

void TestGenerator::stalledUploadKeepsOldTable()
{
    Generator g;
    uint32_t clock = 0;
    const QByteArray first = tableBytes(1);
    feed(g, QByteArray::fromHex("4C0370DC") + first, &clock);

    // Only 60 of the 128 bytes arrive. They must not reach the table in use, which is compared
    // with the first upload at the end.
    feed(g, QByteArray::fromHex("4C0370DC") + tableBytes(9).left(60), &clock);
    // One millisecond more than a second of silence, after which the upload is given up.
    clock += 1001;
    // After the stall the device is back to frames: this one identifies.
    const Fed fed = feed(g, QByteArray::fromHex("490370DC"), &clock);
    QCOMPARE(fed.reply, QByteArray("DDS-AUDIO 1.0\r\n"));
    QVERIFY(!g.loading());
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(g.output().table), 128), first);
}

void TestGenerator::breakDuringOutput()
{
    Generator g;
    uint32_t clock = 0;
    feed(g, QByteArray::fromHex("5300AFC8"), &clock);
    QCOMPARE(g.output().wave, Wave::Sine);
    QVERIFY(feed(g, QByteArray::fromHex("420370DC"), &clock).reply.isEmpty());
    QCOMPARE(g.output().wave, Wave::Off);
    // With the output off the sample is 0x80, the middle of the 8-bit range, whatever the phase.
    for (uint32_t phase : {0u, 0x400000u, 0xFFFFFFu})
        QCOMPARE(int(g.output().sample(phase)), 0x80);
}

void TestGenerator::sineFrequency_data()
{
    QTest::addColumn<double>("hz");
    QTest::addColumn<unsigned>("rate");
    QTest::addColumn<uint32_t>("tuning");
    QTest::newRow("1000 Hz") << 1000.0 << 48000u << 45000u;
    // 440.5 * 45 is 19822.5; the row passes 19822, so about 440.489 Hz is played.
    QTest::newRow("440.5 Hz") << 440.5 << 48000u << 19822u;
    QTest::newRow("1 Hz") << 1.0 << 8000u << 45u;
    QTest::newRow("50000 Hz") << 50000.0 << 2000000u << 2250000u;
}

void TestGenerator::sineFrequency()
{
    QFETCH(double, hz);
    QFETCH(unsigned, rate);
    QFETCH(uint32_t, tuning);
    dds::Output out;
    out.wave = Wave::Sine;
    out.tuning = tuning;
    // A slow wave needs more time to be measured: 1 Hz gets five seconds, or five periods, while
    // the others get half a second, which at 1000 Hz is 500 periods.
    const size_t count = hz < 10 ? rate * 5 : rate / 2;
    std::vector<uint8_t> samples(count);
    dds::render(out, rate, 0, samples.data(), count);
    // Worked out from the tuning value and not from hz, so the fraction cut off in 440.5 Hz is not
    // counted as an error of the output.
    const double expected = out.tuning / 45.0;
    QVERIFY2(std::abs(measureFrequency(samples, rate) - expected) <= expected * 0.0005,
             qPrintable(QString::number(measureFrequency(samples, rate), 'f', 4)));
}

void TestGenerator::zeroHertzRests()
{
    dds::Output out;
    out.wave = Wave::Sine;
    out.tuning = 0;
    std::vector<uint8_t> samples(48000);
    dds::render(out, 48000, 0, samples.data(), samples.size());
    // A step of 0 leaves the phase at 0, where the sine is at its middle value, 128.
    QVERIFY(std::all_of(samples.begin(), samples.end(), [](uint8_t s) { return s == 128; }));
}

void TestGenerator::arbitraryTableReproduced()
{
    dds::Output out;
    out.wave = Wave::Arbitrary;
    out.tuning = 45; // 1 Hz: each of the 128 entries lasts 375 samples at 48 kHz
    for (int i = 0; i < 128; ++i)
        out.table[i] = uint8_t(i % 2 ? 255 - i : i); // neighbours always differ
    std::vector<uint8_t> samples(48000);
    dds::render(out, 48000, 0, samples.data(), samples.size());
    // Joins equal samples in a row into one value. The second of output holds one period, so 128
    // values must be left, in the order of the table.
    std::vector<uint8_t> runs{samples[0]};
    for (uint8_t s : samples)
        if (s != runs.back())
            runs.push_back(s);
    QCOMPARE(runs.size(), size_t(128));
    QVERIFY(std::equal(runs.begin(), runs.end(), out.table));
}

// The sine's 256 points against the sine itself: each within rounding of
// 256 * (128 + 127 sin) + 128.
void TestGenerator::sinePoints()
{
    const dds::tables::Points &points = dds::tables::sinePoints;
    for (unsigned i = 0; i < 256; ++i) {
        // The points are in 256ths of an output step. The 128 added is half a step, so that
        // dropping the low byte rounds: point 0 is 32896, giving 128, and point 64 is 65408,
        // giving 255.
        const double exact = 256 * (128 + 127 * std::sin(2 * M_PI * i / 256)) + 128;
        if (std::abs(points.v[i] - exact) > 0.5)
            QFAIL(qPrintable(QStringLiteral("point %1 is %2, not %3").arg(i).arg(points.v[i]).arg(exact)));
    }
}

namespace {

// count samples of a waveform as the board's DAC plays them after a break.
std::vector<uint8_t> play(Wave wave, double hz, size_t count)
{
    dds::Output out;
    out.wave = wave;
    // Rounded here, unlike in the frames the program sends: 440.5 Hz becomes 19823. The error of
    // half a step, 0.011 Hz, is within the 0.01 % that sineAtTheDacLimit() allows.
    out.tuning = uint32_t(std::lround(hz * 45));
    dds::DacModel dac;
    // A new DacModel that is given its first output starts the wave at phase 0.
    dac.follow(out);
    std::vector<uint8_t> samples(count);
    dac.render(samples.data(), count);
    return samples;
}

} // namespace

void TestGenerator::sineAtTheDacLimit_data()
{
    QTest::addColumn<double>("hz");
    for (double hz : {100.0, 440.5, 1000.0, 10000.0, 20000.0})
        QTest::newRow(qPrintable(QStringLiteral("%1 Hz").arg(hz))) << hz;
}

// An ideal 8-bit DAC playing 128 + 127 sin reaches 49.9 dB: only its rounding
// is left. Phase truncated to 8 bits would cost 7 dB and bring -48 dBc spurs.
void TestGenerator::sineAtTheDacLimit()
{
    QFETCH(double, hz);
    // 131072 samples, about 0.83 s at the board's 16e6 / 101 samples a second.
    const std::vector<uint8_t> samples = play(Wave::Sine, hz, 1 << 17);
    const SineSpectrum s = analyseSine(samples, dds::sampleRate);
    const QString figures = QStringLiteral("SINAD %1 dB (limit %2), spur %3 dBc")
                                .arg(s.sinadDb, 0, 'f', 2)
                                .arg(quantisationLimitDb(127), 0, 'f', 2)
                                .arg(s.spurDbc, 0, 'f', 1);
    // Printed for passing rows too, so that a slow loss of quality can be seen before it reaches a
    // limit.
    qInfo("%s", qPrintable(figures));
    QVERIFY2(s.sinadDb >= 49.5, qPrintable(figures));
    QVERIFY2(s.spurDbc <= -60, qPrintable(figures));

    // Frequency over a whole second of crossings.
    const std::vector<uint8_t> second = play(Wave::Sine, hz, size_t(dds::sampleRate));
    const double measured = measureFrequency(second, dds::sampleRate);
    QVERIFY2(std::abs(measured - hz) <= hz * 1e-4, qPrintable(QString::number(measured, 'f', 5)));
}

void TestGenerator::everyCodeInOrder_data()
{
    QTest::addColumn<Wave>("wave");
    QTest::addColumn<double>("hz");
    QTest::newRow("ramp up, 100 Hz") << Wave::RampUp << 100.0;
    // A ramp has 256 codes in a period, so each lasts at least one sample up to 158416 / 256,
    // about 618 Hz. A triangle passes them twice, which halves that to about 309 Hz; hence 600 and
    // 300 Hz as the upper rows.
    QTest::newRow("ramp up, 600 Hz") << Wave::RampUp << 600.0;
    QTest::newRow("ramp down, 100 Hz") << Wave::RampDown << 100.0;
    QTest::newRow("ramp down, 600 Hz") << Wave::RampDown << 600.0;
    QTest::newRow("triangle, 100 Hz") << Wave::Triangle << 100.0;
    QTest::newRow("triangle, 300 Hz") << Wave::Triangle << 300.0;
}

// Below the rate where a code would last less than a sample, each slope of a
// ramp or triangle passes through every code 0..255 in order, none skipped.
void TestGenerator::everyCodeInOrder()
{
    QFETCH(Wave, wave);
    QFETCH(double, hz);
    // Cut to whole samples: 1584 at 100 Hz, for a period of 1584.16.
    const size_t period = size_t(dds::sampleRate / hz);
    std::string fault;
    const int full = fullSlopes(play(wave, hz, 3 * period), &fault);
    QVERIFY2(fault.empty(), fault.c_str());
    // Two full slopes are enough, because three periods cut to whole samples can end just before
    // the last slope is complete.
    QVERIFY2(full >= 2, qPrintable(QStringLiteral("%1 slopes from 0 to 255 in three periods").arg(full)));
}

// A sweep of frames without breaks: the output follows the sine whose phase
// runs on at each new frequency, to within the DAC's rounding, and a break
// then a frame starts again from phase 0.
void TestGenerator::sweepKeepsThePhase()
{
    dds::DacModel dac;
    double phase = 0; // in turns
    // Twenty points in equal ratios from 1000 to 20000 Hz, rounded to whole hertz so that the
    // tuning value hz * 45 is exact and the reference phase does not part from the output's.
    const auto hzOf = [](int point) { return std::round(1000 * std::pow(20.0, point / 19.0)); };
    dds::Output out;
    out.wave = Wave::Sine;
    // Points 0 to 19 are the sweep. Point 20 follows a break and plays 1000 Hz again from phase 0,
    // and point 21 goes on from there without a break.
    for (int point = 0; point < 22; ++point) {
        if (point == 20) { // break, then a frame
            dds::Output off;
            dac.follow(off);
            phase = 0;
        }
        const double hz = hzOf(point % 20);
        out.tuning = uint32_t(hz * 45);
        dac.follow(out);
        // At 1000 Hz 997 samples are about 6.3 periods, so the change comes in the middle of a
        // wave, where a restarted phase would be seen.
        std::vector<uint8_t> samples(997);
        dac.render(samples.data(), samples.size());
        for (size_t i = 0; i < samples.size(); ++i) {
            // Advanced before the comparison: the first sample after a start is already one step
            // on from phase 0.
            phase += hz / dds::sampleRate;
            const double expected = 128 + 127 * std::sin(2 * M_PI * phase);
            if (std::abs(samples[i] - expected) > 1)
                QFAIL(qPrintable(QStringLiteral("point %1 (%2 Hz), sample %3: %4 for %5")
                                     .arg(point)
                                     .arg(hz)
                                     .arg(i)
                                     .arg(samples[i])
                                     .arg(expected, 0, 'f', 2)));
        }
    }
}

void TestGenerator::longRenderDoesNotDrift()
{
    // An hour is 3600 * 16e6 / 101 = 570,297,029.7 sample periods: counted
    // exactly, whatever the time of the question.
    const int64_t hourNs = 3600LL * 1000000000LL;
    // The extra 1 is the sample put out at time 0, as the answer for 0 shows. One nanosecond less
    // gives the same count, because the hour ends 0.7 of the way through a sample.
    QCOMPARE(dds::samplesAfter(hourNs), uint64_t(570297029 + 1));
    QCOMPARE(dds::samplesAfter(hourNs - 1), uint64_t(570297029 + 1));
    QCOMPARE(dds::samplesAfter(0), uint64_t(1));
    // The stateless and the sample-by-sample model agree far into a render.
    dds::Output out;
    out.wave = Wave::Sine;
    out.tuning = 45000;
    dds::DacModel dac;
    dac.follow(out);
    std::vector<uint8_t> samples(300000);
    dac.render(samples.data(), samples.size());
    for (size_t k : {size_t(0), size_t(12345), samples.size() - 1}) {
        // A sample lasts 6312.5 ns. Asking 1000 ns after its start keeps the question clear of the
        // edge, where rounding in the double could pick the neighbour.
        const int64_t ns = int64_t(double(k) / dds::sampleRate * 1e9) + 1000; // inside sample k
        // outputAt() is asked for a single moment, while the model got there through the samples
        // before it; the last of them lies nearly two seconds in.
        QCOMPARE(int(dds::outputAt(out, ns)), int(samples[k]));
    }
}

namespace {

using Eeprom = std::vector<uint8_t>;

// An erased EEPROM byte reads 0xFF, so this is the state of a board that was never calibrated.
Eeprom erasedEeprom()
{
    return Eeprom(dds::calibrationEepromSize, 0xFF);
}

// The EEPROM after these writes.
Eeprom written(Eeprom eeprom, const dds::EepromWrite *writes, int count)
{
    for (int i = 0; i < count; ++i) {
        // Checked because an index past the end of a vector is undefined. The helper has no test
        // function to fail in, so qFatal() ends the program.
        if (writes[i].address >= eeprom.size())
            qFatal("a calibration write to address %d", writes[i].address);
        eeprom[writes[i].address] = writes[i].value;
    }
    return eeprom;
}

// Stores one correction completely. The writes are planned from the image's present contents, so
// the calls must follow the order in which the corrections were made.
Eeprom stored(Eeprom eeprom, int32_t centiPpm)
{
    dds::EepromWrite writes[dds::maxCalibrationWrites];
    const uint8_t count = dds::calibrationWrites(eeprom.data(), centiPpm, writes);
    return written(std::move(eeprom), writes, count);
}

QString ppmText(int32_t centiPpm)
{
    // noCalibration is a marker among the possible values, so it is shown as a word and not
    // divided into a ppm figure.
    return centiPpm == ddsproto::noCalibration ? QStringLiteral("none")
                                               : QString::number(centiPpm / 100.0, 'f', 2);
}

} // namespace

// CRC-8/SAE-J1850, as catalogued: the check value of "123456789" is 0x4B.
void TestGenerator::sweepFrames_data()
{
    QTest::addColumn<QByteArray>("frames");
    QTest::addColumn<bool>("oldFirmware");
    QTest::addColumn<QByteArray>("replies");
    QTest::addColumn<Wave>("wave"); // what plays after the frames
    QTest::addColumn<bool>("sweeping");
    // 900 and 900000 are tuning values, 20 and 20000 Hz times 45.
    QTest::newRow("logarithmic, sine")
        << sweepBytes(900, 900000, 'S', 5000, true) << false
        << QByteArray("From 20.00 Hz\r\nTo 20000.00 Hz\r\nSweep Sine 5000 ms log\r\n") << Wave::Sine << true;
    QTest::newRow("linear, repeated, ramp down, an hour")
        << sweepBytes(45000, 0, 'D', 3600000, false, true) << false
        << QByteArray("From 1000.00 Hz\r\nTo 0.00 Hz\r\nSweep RampDn 3600000 ms lin repeat\r\n")
        << Wave::RampDown << true;
    QTest::newRow("table, 1 ms") << sweepBytes(45, 2250000, 'A', 1) << false
                                 << QByteArray("From 1.00 Hz\r\nTo 50000.00 Hz\r\nSweep Arb 1 ms lin\r\n")
                                 << Wave::Arbitrary << true;
    // Only the start frame is refused. The limits before it are taken and answered, and the tone
    // set earlier goes on.
    QTest::newRow("0 ms: refused, the tone plays on")
        << frame('S', 45000) + sweepBytes(900, 900000, 'S', 0) << false
        << QByteArray("Sine 1000.00 Hz\r\nFrom 20.00 Hz\r\nTo 20000.00 Hz\r\nERR 73\r\n") << Wave::Sine
        << false;
    // One millisecond above 3600000, the longest duration, which the ramp row above uses.
    QTest::newRow("over an hour: refused")
        << sweepBytes(900, 900000, 'T', 3600001) << false
        << QByteArray("From 20.00 Hz\r\nTo 20000.00 Hz\r\nERR 74\r\n") << Wave::Off << false;
    // A logarithmic sweep works with the ratio of its ends, and 0 Hz has none. A linear one may
    // touch 0 Hz, as the ramp row does.
    QTest::newRow("logarithmic from 0 Hz: refused")
        << sweepBytes(0, 900000, 'S', 1000, true) << false
        << QByteArray("From 0.00 Hz\r\nTo 20000.00 Hz\r\nERR 73\r\n") << Wave::Off << false;
    QTest::newRow("a firmware before sweeps: ERR to each")
        << sweepBytes(900, 900000, 'S', 1000, true) << true << QByteArray("ERR 46\r\nERR 47\r\nERR 73\r\n")
        << Wave::Off << false;
    QTest::newRow("a break stops it")
        << sweepBytes(900, 900000, 'S', 1000) + QByteArray::fromHex("420370DC") << false
        << QByteArray("From 20.00 Hz\r\nTo 20000.00 Hz\r\nSweep Sine 1000 ms lin\r\n") << Wave::Off << false;
    QTest::newRow("a waveform frame stops it")
        << sweepBytes(900, 900000, 'S', 1000) + frame('U', 45000) << false
        << QByteArray("From 20.00 Hz\r\nTo 20000.00 Hz\r\nSweep Sine 1000 ms lin\r\nRampUp 1000.00 Hz\r\n")
        << Wave::RampUp << false;
    // Frames that ask for something must not disturb the output; those that set a waveform or
    // break end the sweep in the two rows above.
    QTest::newRow("identify and a calibration query leave it playing")
        << sweepBytes(900, 900000, 'S', 1000) + QByteArray::fromHex("490370DC510370DC") << false
        << QByteArray(
               "From 20.00 Hz\r\nTo 20000.00 Hz\r\nSweep Sine 1000 ms lin\r\nDDS-AUDIO 1.0\r\nCAL none\r\n")
        << Wave::Sine << true;
}

// The sweep frames' answers, what an older firmware says to them, and what
// plays after them.
void TestGenerator::sweepFrames()
{
    QFETCH(QByteArray, frames);
    QFETCH(bool, oldFirmware);
    QFETCH(QByteArray, replies);
    QFETCH(Wave, wave);
    QFETCH(bool, sweeping);
    Generator g;
    // With sweep frames switched off the generator answers them like unknown opcodes, which is how
    // the row for a firmware before sweeps gets its three ERR lines.
    g.setSweepFrames(!oldFirmware);
    uint32_t clock = 0;
    QCOMPARE(feed(g, frames, &clock).reply, replies);
    QCOMPARE(g.output().wave, wave);
    QCOMPARE(g.output().sweeping, sweeping);
}

void TestGenerator::sweepFollowsTheCurve_data()
{
    QTest::addColumn<double>("fromHz");
    QTest::addColumn<double>("toHz");
    QTest::addColumn<int>("ms");
    QTest::addColumn<bool>("log");
    QTest::addColumn<double>("clockPpm"); // the board's, corrected by its calibration
    QTest::newRow("log 20 Hz to 20 kHz, 5 s") << 20.0 << 20000.0 << 5000 << true << 0.0;
    QTest::newRow("log down 20 kHz to 20 Hz, 1 s") << 20000.0 << 20.0 << 1000 << true << 0.0;
    QTest::newRow("log 1 Hz to 50 kHz, 1 ms") << 1.0 << 50000.0 << 1 << true << 0.0;
    QTest::newRow("log 1 Hz to 50 kHz, an hour") << 1.0 << 50000.0 << 3600000 << true << 0.0;
    // The ends are just 45 tuning steps apart, 45000 and 45045, so over an hour the sweep has to
    // move in steps far finer than a tuning value.
    QTest::newRow("log 1000 to 1001 Hz, an hour") << 1000.0 << 1001.0 << 3600000 << true << 0.0;
    QTest::newRow("linear 1 to 10 kHz, 200 ms") << 1000.0 << 10000.0 << 200 << false << 0.0;
    QTest::newRow("linear down to 0 Hz, 3 s") << 20000.0 << 0.0 << 3000 << false << 0.0;
    QTest::newRow("linear 0 Hz to 50 kHz, 1 ms") << 0.0 << 50000.0 << 1 << false << 0.0;
    QTest::newRow("log, a clock 3000 ppm fast") << 100.0 << 10000.0 << 2000 << true << 3000.0;
    // -50000 ppm is -5000000 in hundredths, the largest correction that calibrationAtPowerOn()
    // still accepts on that side.
    QTest::newRow("linear, a clock 5 % slow") << 100.0 << 10000.0 << 2000 << false << -50000.0;
    QTest::newRow("the same frequency throughout") << 440.0 << 440.0 << 100 << true << 0.0;
}

// Every segment of a sweep against the ideal curve, worked out here from its
// formula: its frequency within 0.05 % (or one tuning step) of the curve's at
// the segment's middle, no segment longer than 0.5 ms, the whole as long as
// asked to the sample in the board's corrected clock, then the stop tuning.
void TestGenerator::sweepFollowsTheCurve()
{
    QFETCH(double, fromHz);
    QFETCH(double, toHz);
    QFETCH(int, ms);
    QFETCH(bool, log);
    QFETCH(double, clockPpm);
    const int32_t centiPpm = int32_t(std::lround(clockPpm * 100));
    // Rows with an exact clock pass the "none" marker and not a correction of zero, so the path of
    // an uncalibrated board is covered as well.
    const uint32_t stepPerTuning =
        dds::calibratedStepPerTuning(clockPpm == 0 ? ddsproto::noCalibration : centiPpm);
    dds::SweepSettings settings;
    settings.from = uint32_t(std::lround(fromHz * 45));
    settings.to = uint32_t(std::lround(toHz * 45));
    settings.ms = uint32_t(ms);
    settings.log = log;
    dds::Sweep sweep;
    QVERIFY(sweep.begin(settings, stepPerTuning, clockPpm == 0 ? ddsproto::noCalibration : centiPpm));

    // The board's samples a second in true time, and what a step plays there.
    const long double rate = (long double)dds::cpuHz / dds::cyclesPerSample * (1 + clockPpm * 1e-6L);
    // The length asked for, in samples of the real clock, rounded to the nearest: 1 ms is 158.4
    // and so 158, and 5000 ms are 792079.
    const long double samples = std::llround((long double)ms * 1e-3L * rate);
    const double f1 = settings.from / 45.0, f2 = settings.to / 45.0;
    uint64_t at = 0, segments = 0;
    double worst = 0;
    do {
        const unsigned length = sweep.length();
        // Half a millisecond is 8000 cycles of the 16 MHz clock, so at 101 cycles a sample a
        // segment may have 79 samples at most; it must also have at least 16.
        QVERIFY2(length >= 16 && length * dds::cyclesPerSample <= 0.0005 * dds::cpuHz,
                 qPrintable(QStringLiteral("segment %1: %2 samples").arg(segments).arg(length)));
        // The segment's middle as a fraction of the whole sweep, so that a constant frequency is
        // compared with the curve where the two should meet.
        const long double t = (at + length / 2.0L) / samples; // of the whole
        // On the logarithmic curve equal times give equal ratios: halfway from 20 Hz to 20 kHz it
        // stands at 20 * sqrt(1000), about 632 Hz. A linear sweep would be at 10010 Hz.
        const double ideal = double(log && f1 != f2 ? f1 * std::pow(f2 / f1, t) : f1 + (f2 - f1) * t);
        // A step is the part of a turn made in one sample, in units of 2^-32, so times the sample
        // rate it gives hertz. The true rate is used, which shows whether the correction makes up
        // for the clock's error.
        const double played = double(sweep.step() * rate / 4294967296.0L);
        const double off = std::abs(played - ideal);
        worst = std::max(worst, off / std::max(ideal, 1e-9));
        // One tuning step, 0.022 Hz, is the wider limit below about 44 Hz. Without it the
        // tolerance would shrink to nothing as a sweep nears 0 Hz.
        if (off > std::max(5e-4 * ideal, 1 / 45.0))
            QFAIL(qPrintable(QStringLiteral("segment %1 at %2 s plays %3 Hz, the curve %4 Hz")
                                 .arg(segments)
                                 .arg(double(t) * ms / 1000, 0, 'f', 6)
                                 .arg(played, 0, 'f', 4)
                                 .arg(ideal, 0, 'f', 4)));
        at += length;
        ++segments;
    } while (sweep.advance());
    // Compared as doubles, which QCOMPARE treats as equal within a tiny relative error. One sample
    // too many in the longest row, 570 million samples, is still far above that.
    QCOMPARE(double(at), double(samples));
    QCOMPARE(uint64_t(sweep.samples()), at);
    // After the last segment the step is that of the end frequency itself, which goes on playing.
    QCOMPARE(sweep.step(), dds::stepFor(settings.to, stepPerTuning));
    QVERIFY(sweep.ended());
    qInfo("%llu segments, the farthest %.2g of the curve's frequency", (unsigned long long)segments, worst);
}

// A sweep that ends plays on at its stop tuning and says so once; a repeated
// one never ends by itself; a second sweep starts over.
void TestGenerator::sweepEndsAndStops()
{
    Generator g;
    uint32_t clock = 0;
    feed(g, sweepBytes(900, 900000, 'T', 1000, true), &clock);
    const uint8_t first = g.output().sweepSerial;
    char line[Generator::maxReply];
    // endSweep() hands back a note of what to say, and format() turns it into the line and returns
    // its length.
    QCOMPARE(QByteArray(line, int(g.format(g.endSweep(), line))), QByteArray("Sweep end\r\n"));
    QCOMPARE(g.output().sweeping, false);
    QCOMPARE(g.output().wave, Wave::Triangle);
    QCOMPARE(g.output().tuning, 900000u);
    QCOMPARE(g.endSweep().kind, dds::ReplyNote::silent); // once

    feed(g, sweepBytes(900, 900000, 'T', 1000, true, true), &clock);
    // The serial number goes up with every accepted start, which lets a player tell a new sweep
    // from the one it is playing. The cast matters: first + 1 is an int and would not wrap from
    // 255 to 0 as the byte does.
    QCOMPARE(g.output().sweepSerial, uint8_t(first + 1));
    // For a repeated sweep the call says nothing and leaves it running.
    QCOMPARE(g.endSweep().kind, dds::ReplyNote::silent);
    QVERIFY(g.output().sweeping);

    // The emulator's model plays the same sweep pass after pass, the phase carried on.
    dds::DacModel dac;
    dac.follow(g.output());
    // Three passes, to take the model over the seam between one pass and the next twice.
    std::vector<uint8_t> samples(3 * g.output().sweep.samples());
    dac.render(samples.data(), samples.size());
    QVERIFY(dac.sweeping());
    QCOMPARE(dac.sweepSamples(), uint64_t(samples.size()));
}

// The integer arithmetic the sweep is worked out in, against the C library's
// and 128-bit products: the logarithm and exponential to 1e-13 and 1e-12,
// far below what a sweep's frequency needs over an hour (1e-7).
void TestGenerator::sweepArithmetic()
{
    using namespace dds::sweepmath;
    // Reads a Wide, two 32-bit halves, as a fixed-point number with 56 bits after the point:
    // 72057594037927936 is 2^56, so 1.0 has 0x1000000 in its high half.
    const auto value = [](const dds::Wide &w) {
        return (w.hi * 4294967296.0L + w.lo) / 72057594037927936.0L;
    };
    // The reference leaves out the product of the two low halves before it shifts, and the
    // comparison is exact. Both multiplications must therefore drop that same small part, and
    // neither may round in its own way.
    const auto exact = [](const dds::Wide &a, const dds::Wide &b) {
        using u128 = unsigned __int128;
        const u128 x = u128(a.hi) << 32 | a.lo, y = u128(b.hi) << 32 | b.lo;
        return uint64_t((x * y - u128(a.lo) * b.lo) >> 56);
    };
    // A fixed start value gives the same numbers in each run, so a failure can be repeated.
    uint64_t seed = 12345;
    const auto next = [&seed] {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        return uint32_t(seed >> 32);
    };
    for (int i = 0; i < 20000; ++i) {
        // The shifts vary the sizes of the numbers. The second factor loses at least 8 of its 64
        // bits, so it stays below 2^56 and the product, shifted down by 56, still fits in 64 bits.
        const dds::Wide a{next() >> (i % 9), next()}, b{next() >> (8 + i % 24), next()};
        const dds::Wide fast = multiplyQ56(a, b), lean = multiplyQ56Lean(a, b);
        const uint64_t want = exact(a, b);
        QCOMPARE((uint64_t(fast.hi) << 32) | fast.lo, want);
        QCOMPARE((uint64_t(lean.hi) << 32) | lean.lo, want);
        const dds::Wide p = multiply(a.lo, b.lo);
        QCOMPARE((uint64_t(p.hi) << 32) | p.lo, uint64_t(a.lo) * b.lo);
    }
    // Paired in both directions and with themselves: this covers ratios from 1 to 2250000, a
    // logarithm of exactly 0, and the close pair 45000 and 45045.
    const uint32_t tunings[] = {1, 45, 900, 45000, 45045, 449999, 900000, 2250000};
    for (uint32_t from : tunings) {
        for (uint32_t to : tunings) {
            // A Wide has no sign, so the sign comes apart from the size: from 900 to 45 the result
            // is ln 20 with this flag set.
            bool negative = false;
            const long double got = value(logRatio(from, to, &negative)) * (negative ? -1 : 1);
            QVERIFY2(std::abs(got - std::log((long double)to / from)) < 1e-13L,
                     qPrintable(QStringLiteral("ln(%1 / %2)").arg(to).arg(from)));
        }
    }
    const double exponents[] = {1e-12, 3e-7, 0.001, 0.25, 1, 3.2, 4.9};
    for (double x : exponents) {
        for (bool negative : {false, true}) {
            // Splits x into the two halves: the high one counts 2^-24, the low one holds the rest
            // in 2^-56. 0.25 gives 4194304 and 0.
            const dds::Wide w{uint32_t(x * 16777216.0),
                              uint32_t(std::fmod(x * 72057594037927936.0, 4294967296.0))};
            bool resultNegative = false;
            const long double got =
                value(expMinusOne(w, negative, &resultNegative)) * (resultNegative ? -1 : 1);
            // Taken of the number as it was stored and not of x, so the loss in the conversion is
            // not charged to expMinusOne(). For 1e-12, expm1 keeps digits that exp(x) - 1 would
            // lose.
            const long double want = std::expm1((negative ? -1 : 1) * value(w));
            // An absolute limit for results up to 1 and a relative one above: for e^4.9 - 1, about
            // 133, it is 1.3e-10.
            QVERIFY2(std::abs(got - want) <= 1e-12L * std::max<long double>(1, std::abs(want)),
                     qPrintable(QStringLiteral("e^%1%2 - 1: %3 for %4")
                                    .arg(negative ? "-" : "")
                                    .arg(x)
                                    .arg(double(got), 0, 'g', 17)
                                    .arg(double(want), 0, 'g', 17)));
        }
    }
}

void TestGenerator::calibrationCrc()
{
    // Written as single characters because a string literal would bring its terminating NUL into
    // sizeof, and the CRC would run over ten bytes.
    const uint8_t text[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    QCOMPARE(int(dds::crc8(text, sizeof text)), 0x4B);
}

void TestGenerator::calibrationAtPowerOn_data()
{
    // Images as firmware/README.md lays them out: bytes 0..3 the single record
    // (the value, 0xA5 xor the three), 4..8 and 9..13 the slots (sequence
    // number, the value, CRC-8 of the four). +30.00 ppm is 000BB8, -300.00 ppm
    // FF8AD0, +50000.01 ppm (beyond 5 %) 4C4B41.
    QTest::addColumn<QByteArray>("image");
    QTest::addColumn<int>("centiPpm");
    const int none = ddsproto::noCalibration;
    // fromHex() skips the blanks that set the three records apart.
    const auto image = [](const char *hex) { return QByteArray::fromHex(hex); };
    QTest::newRow("erased") << image("FFFFFFFF FFFFFFFFFF FFFFFFFFFF") << none;
    QTest::newRow("all zero") << image("00000000 0000000000 0000000000") << none;
    // Traced: 0xA5 xor 00 xor 0B xor B8 is 0x16, the record's last byte, so the value 000BB8
    // counts.
    QTest::newRow("the single record") << image("000BB816 FFFFFFFFFF FFFFFFFFFF") << 3000;
    QTest::newRow("the single record's check wrong") << image("000BB817 FFFFFFFFFF FFFFFFFFFF") << none;
    // The check byte E3 is right for 4C4B41, so the record is turned down for its value and not
    // for damage.
    QTest::newRow("the single record beyond 5 %") << image("4C4B41E3 FFFFFFFFFF FFFFFFFFFF") << none;
    QTest::newRow("slot 0") << image("FFFFFFFF 00000BB853 FFFFFFFFFF") << 3000;
    QTest::newRow("slot 1") << image("FFFFFFFF FFFFFFFFFF 01FF8AD039") << -30000;
    QTest::newRow("slot 0 at exactly -5 %") << image("FFFFFFFF 00B3B4C02D FFFFFFFFFF") << -5000000;
    QTest::newRow("slot 0 beyond 5 %") << image("FFFFFFFF 004C4B4159 FFFFFFFFFF") << none;
    // The range is looked at after the newest record is chosen; an out-of-range value does not
    // bring the older correction back.
    QTest::newRow("the newer slot beyond 5 %: none, not the older")
        << image("FFFFFFFF 00000BB853 014C4B41C4") << none;
    QTest::newRow("the newer sequence number, not the later slot")
        << image("FFFFFFFF 01000BB8CE 00FF8AD0A4") << 3000;
    // 0xFF marks an empty slot and is left out of the count, so 0 follows 254 and the second slot
    // is the newer one here.
    QTest::newRow("sequence 0 newer than 254") << image("FFFFFFFF FE000BB868 00FF8AD0A4") << -30000;
    QTest::newRow("a slot's CRC wrong: the other") << image("FFFFFFFF 00000BB853 01FF8AD038") << 3000;
    QTest::newRow("sequence 0xFF: no record, whatever its CRC")
        << image("FFFFFFFF FF000BB8F5 FFFFFFFFFF") << none;
    // The single record is valid too, FF8AD0 with the check 00, yet a valid slot goes before it.
    // The next row spoils the slot's CRC, and the single record is used.
    QTest::newRow("a slot before the single record") << image("FF8AD000 00000BB853 FFFFFFFFFF") << 3000;
    QTest::newRow("no valid slot: the single record") << image("FF8AD000 00000BB854 FFFFFFFFFF") << -30000;
}

// What power-on reads of an image: the newest valid slot, else the single
// record; beyond 5 % is none.
void TestGenerator::calibrationAtPowerOn()
{
    QFETCH(QByteArray, image);
    QFETCH(int, centiPpm);
    // Guards the table: a row with a digit too few would have storedCalibration() read past the
    // end of the image.
    QCOMPARE(image.size(), int(dds::calibrationEepromSize));
    QCOMPARE(dds::storedCalibration(reinterpret_cast<const uint8_t *>(image.constData())), int32_t(centiPpm));
}

void TestGenerator::calibrationWriteCut_data()
{
    QTest::addColumn<QByteArray>("image"); // before the corrections below
    // Corrections stored completely, one after another, before the one whose writing is cut.
    QTest::addColumn<QVector<int>>("before");
    QTest::addColumn<int>("next");
    const QByteArray erased(dds::calibrationEepromSize, char(0xFF));
    const int none = ddsproto::noCalibration;
    QTest::newRow("the first correction") << erased << QVector<int>{} << 3000;
    QTest::newRow("+30.00 to +680.96 ppm") << erased << QVector<int>{3000} << 68096;
    // Two corrections before it have filled both slots, so the new record overwrites old bytes and
    // not erased ones.
    QTest::newRow("into a slot that holds an older one") << erased << QVector<int>{3000, 68096} << -30000;
    QTest::newRow("cleared") << erased << QVector<int>{3000, 68096} << none;
    // The older slot already holds this very value, so the new reading may appear before the last
    // byte is written.
    QTest::newRow("the same value again") << erased << QVector<int>{-30000, 3000} << -30000;
    QTest::newRow("over the single record")
        << QByteArray::fromHex("000BB816FFFFFFFFFFFFFFFFFFFF") << QVector<int>{} << 68096;
    QTest::newRow("over the single record, then again")
        << QByteArray::fromHex("000BB816FFFFFFFFFFFFFFFFFFFF") << QVector<int>{68096} << -30000;
    // The slots have 255 sequence numbers, 0 to 254, so 300 corrections pass the wrap. The values
    // run from -1500 to +1490 ppm, well inside the 5 % beyond which a record would read as none.
    QVector<int> many;
    for (int i = 0; i < 300; ++i)
        many.append(i * 1000 - 150000);
    QTest::newRow("after 300 corrections: the sequence numbers wrap") << erased << many << 4242;
}

// Power lost after any byte of a write, or during one (that byte left at any
// value): power-on reads the correction in force before or the new one. Cut
// after whole bytes it is the old one up to a point and the new one after.
void TestGenerator::calibrationWriteCut()
{
    QFETCH(QByteArray, image);
    QFETCH(QVector<int>, before);
    QFETCH(int, next);
    Eeprom eeprom(image.begin(), image.end());
    for (int value : before) {
        eeprom = stored(eeprom, value);
        // Each earlier correction must read back at once, which also tests the step over the wrap
        // in the row with 300.
        QCOMPARE(dds::storedCalibration(eeprom.data()), int32_t(value));
    }
    const int32_t old = dds::storedCalibration(eeprom.data());
    dds::EepromWrite writes[dds::maxCalibrationWrites];
    const int count = dds::calibrationWrites(eeprom.data(), next, writes);
    QVERIFY(count <= dds::maxCalibrationWrites);

    bool newYet = false;
    // From no byte written, which must read the old value, to all of them, which must read the
    // new.
    for (int cut = 0; cut <= count; ++cut) {
        const int32_t read = dds::storedCalibration(written(eeprom, writes, cut).data());
        // While the old value is in force either may be read, as this may be the cut at which it
        // changes. Once the new one has been read, going back to the old one is an error.
        QVERIFY2(read == (newYet ? next : old) || (!newYet && read == next),
                 qPrintable(QStringLiteral("cut after %1 of %2 bytes: %3, before %4, new %5")
                                .arg(cut)
                                .arg(count)
                                .arg(ppmText(read), ppmText(old), ppmText(next))));
        newYet = read == next;
    }
    // The last round had all bytes written, so this says that the finished write is in force.
    QVERIFY(newYet);
    for (int cut = 0; cut < count; ++cut) {
        for (int torn = 0; torn < 256; ++torn) {
            Eeprom e = written(eeprom, writes, cut);
            // The byte being written when power fails is tried at all 256 values, with those
            // before it complete and those after it untouched.
            e[writes[cut].address] = uint8_t(torn);
            const int32_t read = dds::storedCalibration(e.data());
            if (read != old && read != next)
                QFAIL(qPrintable(QStringLiteral("byte %1 of %2 torn to 0x%3: %4, before %5, new %6")
                                     .arg(cut + 1)
                                     .arg(count)
                                     .arg(torn, 2, 16, QLatin1Char('0'))
                                     .arg(ppmText(read), ppmText(old), ppmText(next))));
        }
    }
}

// A correction that arrives while the one before is written is planned over
// the bytes written so far (as the firmware does): power lost in its writes
// reads what the first had reached, or the second.
void TestGenerator::calibrationWriteCutByAnother()
{
    // Both slots are in use at the start, so the two corrections that follow must each overwrite a
    // record.
    const Eeprom start = stored(stored(erasedEeprom(), 3000), 68096);
    dds::EepromWrite first[dds::maxCalibrationWrites], second[dds::maxCalibrationWrites];
    const int firstCount = dds::calibrationWrites(start.data(), -30000, first);
    for (int reached = 0; reached <= firstCount; ++reached) {
        const Eeprom between = written(start, first, reached);
        // What power-on would read when the second correction arrives: still 68096, or -30000 if
        // the first had got far enough. This, and not the starting value, is what the second write
        // may fall back to.
        const int32_t then = dds::storedCalibration(between.data());
        // Planned from the half-written image. A plan made from the starting image could overwrite
        // the one record that is still good.
        const int secondCount = dds::calibrationWrites(between.data(), 12345, second);
        for (int cut = 0; cut <= secondCount; ++cut) {
            const int32_t read = dds::storedCalibration(written(between, second, cut).data());
            QVERIFY2(read == then || read == 12345,
                     qPrintable(QStringLiteral("first cut at %1, second at %2: %3")
                                    .arg(reached)
                                    .arg(cut)
                                    .arg(ppmText(read))));
        }
        // However far the first write had come, the completed second one is what counts.
        QCOMPARE(dds::storedCalibration(written(between, second, secondCount).data()), int32_t(12345));
    }
}

QTEST_MAIN(TestGenerator)
#include "tst_generator.moc"
