// The bytes the program puts on the wire and the text it makes of replies.
#include "frames.h"
#include "mainwindow.h"

#include <QtTest>

#include <cmath>
#include <limits>

using namespace ddslink;

// Checks the conversions between what the user types, the four-byte frames and the replies, by
// calling the ddslink functions directly, without a window or a port. A frequency goes from text
// to double, is held to 0..50000 Hz, becomes the whole number hz * 45 and is packed behind an
// opcode; the tests take these steps one at a time and together. The other direction covers
// recognising the device's line, cleaning a reply for display and describing a frame in words.
class TestFrames : public QObject
{
    Q_OBJECT

private slots:
    void fixedFrames();
    void waveformFrame_data();
    void waveformFrame();
    void typedTuning_data();
    void typedTuning();
    void everyTwoDecimalText();
    void limits_data();
    void limits();
    void identification_data();
    void identification();
    void reply_data();
    void reply();
    void meaning_data();
    void meaning();
};

// The three command frames differ in the opcode alone, the letters B, L and I, and share the bytes
// 03 70 dc.
void TestFrames::fixedFrames()
{
    QCOMPARE(myBreakCmd.toHex(' '), QByteArray("42 03 70 dc"));
    QCOMPARE(myLoadCmd.toHex(' '), QByteArray("4c 03 70 dc"));
    QCOMPARE(identifyFrame().toHex(' '), QByteArray("49 03 70 dc"));
    QCOMPARE(identText, QByteArray("DDS-AUDIO"));
}

// The expected bytes are the opcode and then hz * 45, cut to a whole number, high byte first:
// 1000.5 Hz gives 45022.5, so 45022, which is 00 af de. Rounding would give df.
void TestFrames::waveformFrame_data()
{
    QTest::addColumn<QByteArray>("opcode");
    QTest::addColumn<double>("hz");
    QTest::addColumn<QByteArray>("frame");

    QTest::newRow("0 Hz keeps its zero bytes") << QByteArray("S") << 0.0 << QByteArray("53 00 00 00");
    QTest::newRow("1000 Hz") << QByteArray("S") << 1000.0 << QByteArray("53 00 af c8");
    QTest::newRow("1000.5 Hz") << QByteArray("S") << 1000.5 << QByteArray("53 00 af de");
    QTest::newRow("50000 Hz") << QByteArray("S") << 50000.0 << QByteArray("53 22 55 10");
    QTest::newRow("N truncated, not rounded") << QByteArray("S") << 1000.0249 << QByteArray("53 00 af c9");
    QTest::newRow("arbitrary opcode") << QByteArray("A") << 1.0 << QByteArray("41 00 00 2d");
    QTest::newRow("256 Hz, low byte 00") << QByteArray("T") << 256.0 << QByteArray("54 00 2d 00");
}

void TestFrames::waveformFrame()
{
    QFETCH(QByteArray, opcode);
    QFETCH(double, hz);
    QFETCH(QByteArray, frame);

    // Qualified because the test function of the same name hides the one under test.
    const QByteArray bytes = ddslink::waveformFrame(opcode, hz);
    // Catches a frame cut short at a zero byte, as would happen if it passed through a C string:
    // at 0 Hz three of the four bytes are zero.
    QCOMPARE(bytes.size(), 4);
    QCOMPARE(bytes.toHex(' '), frame);
    QCOMPARE(tuningBytes(hz), bytes.mid(1));
}

// The first rows have whole products that binary fractions miss. The double nearest 1.4 lies just
// under it and times 45 comes out just below 63, so plain truncation would give 62. The rows for
// 1.4000001 and 1.3999999 keep a correction for this from reaching too far: 62.9999955 must stay
// 62.
void TestFrames::typedTuning_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<quint32>("tuning"); // the decimal text times 45, truncated

    QTest::newRow("1.4") << QStringLiteral("1.4") << 63u;
    QTest::newRow("10.2") << QStringLiteral("10.2") << 459u;
    QTest::newRow("4.60") << QStringLiteral("4.60") << 207u;
    QTest::newRow("46603.20") << QStringLiteral("46603.20") << 2097144u;
    QTest::newRow("1000.5 truncates") << QStringLiteral("1000.5") << 45022u;
    QTest::newRow("1000.0249 truncates") << QStringLiteral("1000.0249") << 45001u;
    QTest::newRow("1.4000001 just above") << QStringLiteral("1.4000001") << 63u;
    QTest::newRow("1.3999999 just below") << QStringLiteral("1.3999999") << 62u;
    QTest::newRow("0.02 is below one step") << QStringLiteral("0.02") << 0u;
    QTest::newRow("50000") << QStringLiteral("50000") << 2250000u;
}

void TestFrames::typedTuning()
{
    QFETCH(QString, typed);
    QFETCH(quint32, tuning);
    QCOMPARE(tuningValue(typed.toDouble()), tuning);
}

// Every text the window shows back (two decimals, 0..50000) against the
// decimal value's own product, in integers: hundredths * 45 / 100.
void TestFrames::everyTwoDecimalText()
{
    int wrong = 0;
    QString first;
    // Runs to 5000000 hundredths, which is 50000.00 Hz, the upper limit itself included.
    for (qint64 hundredths = 0; hundredths <= 5000000; ++hundredths) {
        // The fraction is padded to two digits: 5 hundredths become "0.05", not "0.5".
        const QString text =
            QStringLiteral("%1.%2").arg(hundredths / 100).arg(hundredths % 100, 2, 10, QLatin1Char('0'));
        // The reference has no rounding error: for 1.40 it is 140 * 45 / 100 = 63. The counter
        // goes up on a mismatch alone, and its old value 0 marks the first text to report.
        if (tuningValue(text.toDouble()) != quint32(hundredths * 45 / 100) && wrong++ == 0)
            first = text;
    }
    QVERIFY2(wrong == 0, qPrintable(QStringLiteral("%1 texts wrong, first %2").arg(wrong).arg(first)));
}

void TestFrames::limits_data()
{
    QTest::addColumn<double>("hz");
    QTest::addColumn<double>("limited");

    QTest::newRow("in range") << 440.5 << 440.5;
    QTest::newRow("upper limit kept") << 50000.0 << 50000.0;
    QTest::newRow("above limit is the limit") << 50000.01 << 50000.0;
    QTest::newRow("far above") << 1e12 << 50000.0;
    QTest::newRow("negative is 0") << -5.0 << 0.0;
    // NaN compares false with everything, so a limit made of two plain comparisons would let it
    // through.
    QTest::newRow("NaN is 0") << std::numeric_limits<double>::quiet_NaN() << 0.0;
    QTest::newRow("infinity is the limit") << std::numeric_limits<double>::infinity() << 50000.0;
}

void TestFrames::limits()
{
    QFETCH(double, hz);
    QFETCH(double, limited);
    QCOMPARE(limitFrequency(hz), limited);
    // 0x225510 is 50000 * 45 = 2250000. The unlimited value is passed on purpose: tuningValue()
    // has to hold the bound by itself, for NaN and infinity as well.
    QVERIFY(tuningValue(hz) <= 0x225510u);
}

void TestFrames::identification_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<bool>("identified");

    QTest::newRow("exact") << QByteArray("DDS-AUDIO") << true;
    // The name may stand anywhere in the line, but whole and in capitals, as the rows below show.
    QTest::newRow("text around it") << QByteArray("xx DDS-AUDIO emulator 1.0\r\n") << true;
    QTest::newRow("other letter case") << QByteArray("dds-audio\r\n") << false;
    QTest::newRow("fragment") << QByteArray("DDS-AUD") << false;
    QTest::newRow("start-up text") << QByteArray("Not Yet Connected") << false;
}

void TestFrames::identification()
{
    QFETCH(QByteArray, line);
    QFETCH(bool, identified);
    QCOMPARE(isIdentified(line), identified);
}

void TestFrames::reply_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("shown");

    QTest::newRow("line end removed") << QByteArray("Sine 1000.00 Hz\r\n") << "Sine 1000.00 Hz";
    QTest::newRow("inner CR LF removed") << QByteArray("a\r\nb\r\n") << "ab";
    QTest::newRow("lone CR and LF kept") << QByteArray("a\rb\nc") << "a\rb\nc";
    QTest::newRow("LF CR is no pair") << QByteArray("a\n\rb") << "a\n\rb";
    // The length is given because the literal holds a NUL, at which the one-argument constructor
    // would stop and leave nothing to cut.
    QTest::newRow("cut at NUL") << QByteArray("ok\0junk", 7) << "ok";
    QTest::newRow("UTF-8 decoded") << QByteArray("50 \xc2\xb5s") << QString::fromUtf8("50 \xc2\xb5s");
    QTest::newRow("nothing") << QByteArray() << "";
}

void TestFrames::reply()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, shown);
    QCOMPARE(cleanReply(bytes), shown);
}

void TestFrames::meaning_data()
{
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<QString>("meaning");
    QTest::newRow("break") << QByteArray::fromHex("420370DC") << "break";
    QTest::newRow("a waveform") << QByteArray::fromHex("5400AFC8") << "triangle 1000.00 Hz";
    // The three bytes are hundredths of a ppm: 0x00049A is 1178, so +11.78.
    QTest::newRow("set calibration") << QByteArray::fromHex("4300049A") << "set calibration +11.78 ppm";
    // Negative values are 24-bit two's complement: 0xFFFFFB is -5, so -0.05 ppm.
    QTest::newRow("set calibration, slow") << QByteArray::fromHex("43FFFFFB") << "set calibration -0.05 ppm";
    QTest::newRow("clear calibration") << QByteArray::fromHex("43800000") << "clear calibration";
    QTest::newRow("read calibration") << QByteArray::fromHex("51000000") << "read calibration";
    QTest::newRow("sweep from") << QByteArray::fromHex("46000384") << "sweep from 20.00 Hz";
    // The low part 0x1388 is 5000 ms and the bit 0x400000 above it selects the logarithmic curve;
    // the lower-case opcode s marks a sweep with the waveform of S.
    QTest::newRow("a board's sweep") << QByteArray::fromHex("73401388") << "sweep sine 5000 ms log";
    QTest::newRow("unknown opcode") << QByteArray::fromHex("58010203") << "unknown opcode";
    // Three bytes are no frame, and the answer is an empty text rather than a guess.
    QTest::newRow("not a frame") << QByteArray::fromHex("5300AF") << "";
}

// What ddsctl -v and the emulator's log say of each frame.
void TestFrames::meaning()
{
    QFETCH(QByteArray, frame);
    QFETCH(QString, meaning);
    QCOMPARE(frameMeaning(frame), meaning);
}

QTEST_MAIN(TestFrames)
#include "tst_frames.moc"
