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

Q_DECLARE_METATYPE(dds::Wave)

namespace {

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
        const unsigned n = g.feed(uint8_t(c), *clock, reply, &fed.lastEvent);
        fed.reply.append(reply, int(n));
        *clock += stepMs;
    }
    return fed;
}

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
    QTest::addColumn<Wave>("wave");
    QTest::addColumn<uint>("tuning");

    const auto hex = [](const char *h) { return QByteArray::fromHex(h); };
    QTest::newRow("break: silent, output off") << hex("420370DC") << QByteArray() << Wave::Off << 0u;
    QTest::newRow("identify") << hex("490370DC") << QByteArray("DDS-AUDIO 1.0\r\n") << Wave::Off << 0u;
    QTest::newRow("load: silent") << hex("4C0370DC") << QByteArray() << Wave::Off << 0u;
    QTest::newRow("sine 1000 Hz") << hex("5300AFC8") << QByteArray("Sine 1000.00 Hz\r\n") << Wave::Sine
                                  << 45000u;
    QTest::newRow("triangle 1000.5 Hz")
        << hex("5400AFDE") << QByteArray("Tri 1000.49 Hz\r\n") << Wave::Triangle << 45022u;
    QTest::newRow("ramp up 50000 Hz")
        << hex("55225510") << QByteArray("RampUp 50000.00 Hz\r\n") << Wave::RampUp << 2250000u;
    QTest::newRow("ramp down 0 Hz") << hex("44000000") << QByteArray("RampDn 0.00 Hz\r\n") << Wave::RampDown
                                    << 0u;
    QTest::newRow("arbitrary 1 Hz") << hex("4100002D") << QByteArray("Arb 1.00 Hz\r\n") << Wave::Arbitrary
                                    << 45u;
    QTest::newRow("largest tuning value")
        << hex("53FFFFFF") << QByteArray("Sine 372827.00 Hz\r\n") << Wave::Sine << 0xFFFFFFu;
    QTest::newRow("every digit a nine, hundredths rounded up")
        << hex("5344AA1F") << QByteArray("Sine 99999.98 Hz\r\n") << Wave::Sine << 4499999u;
    QTest::newRow("smallest step: leading zero kept")
        << hex("53000001") << QByteArray("Sine 0.02 Hz\r\n") << Wave::Sine << 1u;
    QTest::newRow("unknown opcode") << hex("58010203") << QByteArray("ERR 58\r\n") << Wave::Off << 0u;
    QTest::newRow("lower-case opcode is unknown")
        << hex("7300AFC8") << QByteArray("ERR 73\r\n") << Wave::Off << 0u;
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
    if (wave != Wave::Off)
        QCOMPARE(uint(g.output().tuning), tuning);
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
    QCOMPARE(feed(g, QByteArray::fromHex("49"), &clock).lastEvent, Generator::Event::Frame);
    QCOMPARE(g.output().wave, Wave::Off); // 00 AF C8 49 was carried out as an unknown opcode

    QVERIFY(feed(g, QByteArray::fromHex("00AF"), &clock).reply.isEmpty());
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

    feed(g, QByteArray::fromHex("4C0370DC") + tableBytes(9).left(60), &clock);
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
    for (uint32_t phase : {0u, 0x400000u, 0xFFFFFFu})
        QCOMPARE(int(g.output().sample(phase)), 0x80);
}

void TestGenerator::sineFrequency_data()
{
    QTest::addColumn<double>("hz");
    QTest::addColumn<unsigned>("rate");
    QTest::addColumn<uint32_t>("tuning");
    QTest::newRow("1000 Hz") << 1000.0 << 48000u << 45000u;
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
    const size_t count = hz < 10 ? rate * 5 : rate / 2;
    std::vector<uint8_t> samples(count);
    dds::render(out, rate, 0, samples.data(), count);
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
    out.tuning = uint32_t(std::lround(hz * 45));
    dds::DacModel dac;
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
    const std::vector<uint8_t> samples = play(Wave::Sine, hz, 1 << 17);
    const SineSpectrum s = analyseSine(samples, dds::sampleRate);
    const QString figures = QStringLiteral("SINAD %1 dB (limit %2), spur %3 dBc")
                                .arg(s.sinadDb, 0, 'f', 2)
                                .arg(quantisationLimitDb(127), 0, 'f', 2)
                                .arg(s.spurDbc, 0, 'f', 1);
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
    const size_t period = size_t(dds::sampleRate / hz);
    std::string fault;
    const int full = fullSlopes(play(wave, hz, 3 * period), &fault);
    QVERIFY2(fault.empty(), fault.c_str());
    QVERIFY2(full >= 2, qPrintable(QStringLiteral("%1 slopes from 0 to 255 in three periods").arg(full)));
}

// A sweep of frames without breaks: the output follows the sine whose phase
// runs on at each new frequency, to within the DAC's rounding, and a break
// then a frame starts again from phase 0.
void TestGenerator::sweepKeepsThePhase()
{
    dds::DacModel dac;
    double phase = 0; // in turns
    const auto hzOf = [](int point) { return std::round(1000 * std::pow(20.0, point / 19.0)); };
    dds::Output out;
    out.wave = Wave::Sine;
    for (int point = 0; point < 22; ++point) {
        if (point == 20) { // break, then a frame
            dds::Output off;
            dac.follow(off);
            phase = 0;
        }
        const double hz = hzOf(point % 20);
        out.tuning = uint32_t(hz * 45);
        dac.follow(out);
        std::vector<uint8_t> samples(997);
        dac.render(samples.data(), samples.size());
        for (size_t i = 0; i < samples.size(); ++i) {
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
        const int64_t ns = int64_t(double(k) / dds::sampleRate * 1e9) + 1000; // inside sample k
        QCOMPARE(int(dds::outputAt(out, ns)), int(samples[k]));
    }
}

namespace {

using Eeprom = std::vector<uint8_t>;

Eeprom erasedEeprom()
{
    return Eeprom(dds::calibrationEepromSize, 0xFF);
}

// The EEPROM after these writes.
Eeprom written(Eeprom eeprom, const dds::EepromWrite *writes, int count)
{
    for (int i = 0; i < count; ++i) {
        if (writes[i].address >= eeprom.size())
            qFatal("a calibration write to address %d", writes[i].address);
        eeprom[writes[i].address] = writes[i].value;
    }
    return eeprom;
}

Eeprom stored(Eeprom eeprom, int32_t centiPpm)
{
    dds::EepromWrite writes[dds::maxCalibrationWrites];
    const uint8_t count = dds::calibrationWrites(eeprom.data(), centiPpm, writes);
    return written(std::move(eeprom), writes, count);
}

QString ppmText(int32_t centiPpm)
{
    return centiPpm == ddsproto::noCalibration ? QStringLiteral("none")
                                               : QString::number(centiPpm / 100.0, 'f', 2);
}

} // namespace

// CRC-8/SAE-J1850, as catalogued: the check value of "123456789" is 0x4B.
void TestGenerator::calibrationCrc()
{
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
    const auto image = [](const char *hex) { return QByteArray::fromHex(hex); };
    QTest::newRow("erased") << image("FFFFFFFF FFFFFFFFFF FFFFFFFFFF") << none;
    QTest::newRow("all zero") << image("00000000 0000000000 0000000000") << none;
    QTest::newRow("the single record") << image("000BB816 FFFFFFFFFF FFFFFFFFFF") << 3000;
    QTest::newRow("the single record's check wrong") << image("000BB817 FFFFFFFFFF FFFFFFFFFF") << none;
    QTest::newRow("the single record beyond 5 %") << image("4C4B41E3 FFFFFFFFFF FFFFFFFFFF") << none;
    QTest::newRow("slot 0") << image("FFFFFFFF 00000BB853 FFFFFFFFFF") << 3000;
    QTest::newRow("slot 1") << image("FFFFFFFF FFFFFFFFFF 01FF8AD039") << -30000;
    QTest::newRow("slot 0 at exactly -5 %") << image("FFFFFFFF 00B3B4C02D FFFFFFFFFF") << -5000000;
    QTest::newRow("slot 0 beyond 5 %") << image("FFFFFFFF 004C4B4159 FFFFFFFFFF") << none;
    QTest::newRow("the newer slot beyond 5 %: none, not the older")
        << image("FFFFFFFF 00000BB853 014C4B41C4") << none;
    QTest::newRow("the newer sequence number, not the later slot")
        << image("FFFFFFFF 01000BB8CE 00FF8AD0A4") << 3000;
    QTest::newRow("sequence 0 newer than 254") << image("FFFFFFFF FE000BB868 00FF8AD0A4") << -30000;
    QTest::newRow("a slot's CRC wrong: the other") << image("FFFFFFFF 00000BB853 01FF8AD038") << 3000;
    QTest::newRow("sequence 0xFF: no record, whatever its CRC")
        << image("FFFFFFFF FF000BB8F5 FFFFFFFFFF") << none;
    QTest::newRow("a slot before the single record") << image("FF8AD000 00000BB853 FFFFFFFFFF") << 3000;
    QTest::newRow("no valid slot: the single record") << image("FF8AD000 00000BB854 FFFFFFFFFF") << -30000;
}

// What power-on reads of an image: the newest valid slot, else the single
// record; beyond 5 % is none.
void TestGenerator::calibrationAtPowerOn()
{
    QFETCH(QByteArray, image);
    QFETCH(int, centiPpm);
    QCOMPARE(image.size(), int(dds::calibrationEepromSize));
    QCOMPARE(dds::storedCalibration(reinterpret_cast<const uint8_t *>(image.constData())), int32_t(centiPpm));
}

void TestGenerator::calibrationWriteCut_data()
{
    QTest::addColumn<QByteArray>("image"); // before the corrections below
    QTest::addColumn<QVector<int>>("before");
    QTest::addColumn<int>("next");
    const QByteArray erased(dds::calibrationEepromSize, char(0xFF));
    const int none = ddsproto::noCalibration;
    QTest::newRow("the first correction") << erased << QVector<int>{} << 3000;
    QTest::newRow("+30.00 to +680.96 ppm") << erased << QVector<int>{3000} << 68096;
    QTest::newRow("into a slot that holds an older one") << erased << QVector<int>{3000, 68096} << -30000;
    QTest::newRow("cleared") << erased << QVector<int>{3000, 68096} << none;
    QTest::newRow("the same value again") << erased << QVector<int>{-30000, 3000} << -30000;
    QTest::newRow("over the single record")
        << QByteArray::fromHex("000BB816FFFFFFFFFFFFFFFFFFFF") << QVector<int>{} << 68096;
    QTest::newRow("over the single record, then again")
        << QByteArray::fromHex("000BB816FFFFFFFFFFFFFFFFFFFF") << QVector<int>{68096} << -30000;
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
        QCOMPARE(dds::storedCalibration(eeprom.data()), int32_t(value));
    }
    const int32_t old = dds::storedCalibration(eeprom.data());
    dds::EepromWrite writes[dds::maxCalibrationWrites];
    const int count = dds::calibrationWrites(eeprom.data(), next, writes);
    QVERIFY(count <= dds::maxCalibrationWrites);

    bool newYet = false;
    for (int cut = 0; cut <= count; ++cut) {
        const int32_t read = dds::storedCalibration(written(eeprom, writes, cut).data());
        QVERIFY2(read == (newYet ? next : old) || (!newYet && read == next),
                 qPrintable(QStringLiteral("cut after %1 of %2 bytes: %3, before %4, new %5")
                                .arg(cut)
                                .arg(count)
                                .arg(ppmText(read), ppmText(old), ppmText(next))));
        newYet = read == next;
    }
    QVERIFY(newYet);
    for (int cut = 0; cut < count; ++cut) {
        for (int torn = 0; torn < 256; ++torn) {
            Eeprom e = written(eeprom, writes, cut);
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
    const Eeprom start = stored(stored(erasedEeprom(), 3000), 68096);
    dds::EepromWrite first[dds::maxCalibrationWrites], second[dds::maxCalibrationWrites];
    const int firstCount = dds::calibrationWrites(start.data(), -30000, first);
    for (int reached = 0; reached <= firstCount; ++reached) {
        const Eeprom between = written(start, first, reached);
        const int32_t then = dds::storedCalibration(between.data());
        const int secondCount = dds::calibrationWrites(between.data(), 12345, second);
        for (int cut = 0; cut <= secondCount; ++cut) {
            const int32_t read = dds::storedCalibration(written(between, second, cut).data());
            QVERIFY2(read == then || read == 12345,
                     qPrintable(QStringLiteral("first cut at %1, second at %2: %3")
                                    .arg(reached)
                                    .arg(cut)
                                    .arg(ppmText(read))));
        }
        QCOMPARE(dds::storedCalibration(written(between, second, secondCount).data()), int32_t(12345));
    }
}

QTEST_MAIN(TestGenerator)
#include "tst_generator.moc"
