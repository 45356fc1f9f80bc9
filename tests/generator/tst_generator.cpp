// The generator core: what each frame does, how input falls back into step,
// table uploads, and the DDS output it drives.
#include "generator.h"
#include "render.h"
#include "wavetables.h"

#include "../support/measure.h"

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
    void fixedWaveShapes();
    void longRenderDoesNotDrift();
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
    QTest::newRow("1000 Hz") << 1000.0 << 48000u;
    QTest::newRow("440.5 Hz") << 440.5 << 48000u;
    QTest::newRow("1 Hz") << 1.0 << 8000u;
    QTest::newRow("50000 Hz") << 50000.0 << 2000000u;
}

void TestGenerator::sineFrequency()
{
    QFETCH(double, hz);
    QFETCH(unsigned, rate);
    dds::Output out;
    out.wave = Wave::Sine;
    out.tuning = uint32_t(hz * 45);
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

void TestGenerator::fixedWaveShapes()
{
    dds::Output out;
    const auto at = [&out](Wave w, uint32_t index) {
        out.wave = w;
        return int(out.sample(index << 16));
    };
    QCOMPARE(at(Wave::Sine, 0), 128);
    QCOMPARE(at(Wave::Sine, 64), 255);
    QCOMPARE(at(Wave::Sine, 192), 1);
    QCOMPARE(at(Wave::Triangle, 0), 0);
    QCOMPARE(at(Wave::Triangle, 127), 254);
    QCOMPARE(at(Wave::Triangle, 128), 255);
    QCOMPARE(at(Wave::Triangle, 255), 1);
    QCOMPARE(at(Wave::RampUp, 200), 200);
    QCOMPARE(at(Wave::RampDown, 200), 55);
}

void TestGenerator::longRenderDoesNotDrift()
{
    // An hour of 1000 Hz is 3,600,000 whole periods: exactly back at phase 0,
    // and half a period later exactly half way, to within one update.
    const int64_t hourNs = 3600LL * 1000000000LL;
    QCOMPARE(dds::phaseAfter(45000, hourNs), 0u);
    const uint32_t half = dds::phaseAfter(45000, hourNs + 500000);
    QVERIFY2(half > 0x800000 - 45000 && half <= 0x800000, qPrintable(QString::number(half, 16)));
}

QTEST_MAIN(TestGenerator)
#include "tst_generator.moc"
