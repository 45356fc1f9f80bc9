// The bytes the program puts on the wire and the text it makes of replies.
#include "mainwindow.h"

#include <QtTest>

#include <cmath>
#include <limits>

class TestFrames : public QObject
{
    Q_OBJECT

private slots:
    void fixedFrames();
    void waveformFrame_data();
    void waveformFrame();
    void limits_data();
    void limits();
    void identification_data();
    void identification();
    void reply_data();
    void reply();
};

void TestFrames::fixedFrames()
{
    QCOMPARE(myBreakCmd.toHex(' '), QByteArray("42 03 70 dc"));
    QCOMPARE(myLoadCmd.toHex(' '), QByteArray("4c 03 70 dc"));
    QCOMPARE(identifyFrame().toHex(' '), QByteArray("49 03 70 dc"));
    QCOMPARE(identText, QByteArray("DDS-AUDIO"));
}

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

    const QByteArray bytes = ::waveformFrame(opcode, hz);
    QCOMPARE(bytes.size(), 4);
    QCOMPARE(bytes.toHex(' '), frame);
    QCOMPARE(tuningBytes(hz), bytes.mid(1));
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
    QTest::newRow("NaN is 0") << std::numeric_limits<double>::quiet_NaN() << 0.0;
    QTest::newRow("infinity is the limit") << std::numeric_limits<double>::infinity() << 50000.0;
}

void TestFrames::limits()
{
    QFETCH(double, hz);
    QFETCH(double, limited);
    QCOMPARE(limitFrequency(hz), limited);
    QVERIFY(tuningValue(hz) <= 0x225510u);
}

void TestFrames::identification_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<bool>("identified");

    QTest::newRow("exact") << QByteArray("DDS-AUDIO") << true;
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

QTEST_MAIN(TestFrames)
#include "tst_frames.moc"
