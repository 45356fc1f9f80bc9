// ddsctl as a user runs it: the program against emulated generators on ptys,
// its output, its exit codes and what reaches the wire.
#include "../support/program.h"
#include "options.h"
#include "ptydevice.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <chrono>
#include <csignal>
#include <memory>
#include <thread>

namespace {

// Runs ddsctl with extra ports (colon-separated) and waits for it. Each run
// remembers its generator in a configuration of its own (configHome, else a
// new one), so that a pty number used again by a later test is not taken for
// an earlier test's generator.
Outcome runDdsctl(const QStringList &arguments, const QString &extraPorts = QString(), int timeoutMs = 20000,
                  const QString &configHome = QString())
{
    QTemporaryDir fresh;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QOFONWEX_EXTRA_PORTS"), extraPorts);
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), configHome.isEmpty() ? fresh.path() : configHome);
    env.remove(QStringLiteral("DDS_PORT"));
    return runProgram(QStringLiteral(DDSCTL), arguments, env, timeoutMs);
}

QByteArray wire(const dds::PtyDevice &device)
{
    QByteArray bytes;
    for (const auto &r : device.received())
        bytes.append(char(r.byte));
    return bytes;
}

// The frames on the wire with the time each one's last byte arrived, in ms
// from the first one's.
struct WireFrame {
    QByteArray bytes;
    double ms;
};
QVector<WireFrame> frames(const dds::PtyDevice &device)
{
    const auto received = device.received();
    QVector<WireFrame> result;
    for (size_t i = 3; i < received.size(); i += 4) {
        QByteArray bytes;
        for (size_t j = i - 3; j <= i; ++j)
            bytes.append(char(received[j].byte));
        const double ms = std::chrono::duration<double, std::milli>(received[i].at - received[3].at).count();
        result.append({bytes, ms});
    }
    return result;
}

QByteArray frameHex(char opcode, quint32 n)
{
    return QByteArray(1, opcode).toHex() + QByteArray::number(n, 16).rightJustified(6, '0');
}

QJsonObject jsonLine(const QByteArray &line)
{
    return QJsonDocument::fromJson(line).object();
}

} // namespace

class TestDdsctl : public QObject
{
    Q_OBJECT

private slots:
    void frequencyTexts_data();
    void frequencyTexts();
    void exitCodes_data();
    void exitCodes();
    void identifyAndRun();
    void arbitraryUploadsFirst();
    void loadAndStop();
    void portsProbe();
    void autoPort_data();
    void autoPort();
    void sweepOnTheWire_data();
    void sweepOnTheWire();
    void interruptedSweepStops();
    void deviceLostMidSweep();
    void sweepOnSimulatedBoard();
    void resettingBoardFirstTry_data();
    void resettingBoardFirstTry();
    void sweepRepliesAfterBabble();
};

void TestDdsctl::frequencyTexts_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<double>("hz");

    QTest::newRow("plain") << "1000" << true << 1000.0;
    QTest::newRow("decimal") << "440.5" << true << 440.5;
    QTest::newRow("k") << "1k" << true << 1000.0;
    QTest::newRow("kHz") << "2.5kHz" << true << 2500.0;
    QTest::newRow("Hz") << "20Hz" << true << 20.0;
    QTest::newRow("space before unit") << "0.5 kHz" << true << 500.0;
    QTest::newRow("upper limit") << "50k" << true << 50000.0;
    QTest::newRow("zero") << "0" << true << 0.0;
    QTest::newRow("above the limit") << "50001" << false << 0.0;
    QTest::newRow("negative") << "-1" << false << 0.0;
    QTest::newRow("not a number") << "abc" << false << 0.0;
    QTest::newRow("nan") << "nan" << false << 0.0;
    QTest::newRow("empty") << "" << false << 0.0;
    QTest::newRow("other unit") << "5MHz" << false << 0.0;
    QTest::newRow("comma decimal") << "1000,5" << false << 0.0;
}

void TestDdsctl::frequencyTexts()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QFETCH(double, hz);
    double parsed = -1;
    QString error;
    QCOMPARE(ddsctl::parseFrequency(text, &parsed, &error), valid);
    if (valid)
        QCOMPARE(parsed, hz);
    else
        QVERIFY(!error.isEmpty());
}

void TestDdsctl::exitCodes_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("device"); // good, silent, other, none
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("message");

    QTest::newRow("no command") << QStringList{} << "good" << 2 << "usage";
    QTest::newRow("unknown command") << QStringList{"play"} << "good" << 2 << "unknown command";
    QTest::newRow("bad wave") << QStringList{"run", "square", "1k"} << "good" << 2 << "unknown wave";
    QTest::newRow("bad frequency") << QStringList{"run", "sine", "1x"} << "good" << 2 << "not a frequency";
    QTest::newRow("frequency out of range")
        << QStringList{"run", "sine", "60k"} << "good" << 2 << "out of range";
    QTest::newRow("arb without table") << QStringList{"run", "arb", "1k"} << "good" << 2 << "--table";
    QTest::newRow("table unreadable")
        << QStringList{"load", "/nonexistent/t.txt"} << "good" << 2 << "cannot read";
    QTest::newRow("missing argument") << QStringList{"load"} << "good" << 2 << "usage";
    QTest::newRow("bad --wait") << QStringList{"--wait", "soon", "identify"} << "good" << 2 << "--wait";
    QTest::newRow("port cannot be opened")
        << QStringList{"--port", "/nonexistent/tty", "identify"} << "none" << 3 << "cannot open";
    QTest::newRow("silent device") << QStringList{"identify"} << "silent" << 1 << "no generator answered";
    QTest::newRow("not a generator") << QStringList{"run", "sine", "1k"} << "other" << 1 << "not a generator";
    QTest::newRow("done") << QStringList{"run", "sine", "1k"} << "good" << 0 << "";
}

void TestDdsctl::exitCodes()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, device);
    QFETCH(int, code);
    QFETCH(QString, message);

    dds::DeviceOptions options;
    options.silent = device == QLatin1String("silent");
    options.lowercase = device == QLatin1String("other");
    dds::PtyDevice generator(options);
    QVERIFY(generator.start());
    QStringList all = arguments;
    if (device != QLatin1String("none") && !arguments.contains(QStringLiteral("--port")))
        all.prepend(QString::fromStdString(generator.path())), all.prepend(QStringLiteral("--port"));
    const Outcome outcome = runDdsctl(all << QStringLiteral("--wait") << QStringLiteral("0"));
    QCOMPARE(outcome.code, code);
    if (!message.isEmpty())
        QVERIFY2((outcome.err.contains(message.toUtf8()) && outcome.err.startsWith("ddsctl: "))
                     || (message == QLatin1String("usage") && outcome.err.contains("usage")),
                 outcome.err.constData());
    if (code != 0)
        QVERIFY2(outcome.out.isEmpty(), outcome.out.constData());
    // Nothing but the handshake reaches a device that did not identify.
    if (code == 1)
        QVERIFY(!wire(generator).contains('S'));
}

void TestDdsctl::identifyAndRun()
{
    dds::PtyDevice generator;
    QVERIFY(generator.start());
    const QString port = QString::fromStdString(generator.path());

    Outcome outcome = runDdsctl({"--port", port, "identify"});
    QCOMPARE(outcome.code, 0);
    QCOMPARE(outcome.out, QByteArray("DDS-AUDIO emulator 1.0\n"));

    generator.clearRecords();
    outcome = runDdsctl({"--port", port, "--json", "run", "tri", "1.4k"});
    QCOMPARE(outcome.code, 0);
    const QJsonObject result = jsonLine(outcome.out);
    QCOMPARE(result.value("port").toString(), port);
    QCOMPARE(result.value("wave").toString(), QStringLiteral("triangle"));
    QCOMPARE(result.value("hz").toDouble(), 1400.0);
    QCOMPARE(result.value("tuning").toInt(), 63000);
    QCOMPARE(result.value("reply").toString(), QStringLiteral("Tri 1400.00 Hz"));
    // Handshake (break, identify), then RUN (break, frame).
    QCOMPARE(wire(generator).toHex(), QByteArray("420370dc490370dc420370dc") + frameHex('T', 63000));
    QCOMPARE(generator.output().wave, dds::Wave::Triangle);
}

void TestDdsctl::arbitraryUploadsFirst()
{
    dds::PtyDevice generator;
    QVERIFY(generator.start());
    QTemporaryDir dir;
    QFile file(dir.filePath("ramp.txt"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    for (int i = 0; i < 128; ++i)
        file.write(QByteArray::number(i * 2) + '\n');
    file.close();

    const Outcome outcome = runDdsctl({"--port", QString::fromStdString(generator.path()), "run", "arb",
                                       "100", "--table", file.fileName()});
    QCOMPARE(outcome.code, 0);
    QCOMPARE(outcome.out, QByteArray("Arb 100.00 Hz\n"));
    const dds::Output played = generator.output();
    QCOMPARE(played.wave, dds::Wave::Arbitrary);
    for (int i = 0; i < 128; ++i)
        QCOMPARE(int(played.table[i]), i * 2);
}

void TestDdsctl::loadAndStop()
{
    dds::PtyDevice generator;
    QVERIFY(generator.start());
    const QString port = QString::fromStdString(generator.path());
    QTemporaryDir dir;
    QFile file(dir.filePath("t"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("7\n300\n");
    file.close();

    QVERIFY(runDdsctl({"--port", port, "run", "sine", "1k"}).code == 0);
    generator.clearRecords();
    Outcome outcome = runDdsctl({"--port", port, "load", file.fileName()});
    QCOMPARE(outcome.code, 0);
    const QByteArray sent = wire(generator);
    QCOMPARE(sent.mid(8, 8).toHex(), QByteArray("420370dc4c0370dc"));
    QCOMPARE(sent.mid(16).toHex(), (QByteArray("\x07\x2c") + QByteArray(126, '\0')).toHex());
    QCOMPARE(generator.output().wave, dds::Wave::Off); // loaded, not started

    QVERIFY(runDdsctl({"--port", port, "run", "sine", "1k"}).code == 0);
    outcome = runDdsctl({"--port", port, "stop"});
    QCOMPARE(outcome.code, 0);
    QCOMPARE(generator.output().wave, dds::Wave::Off);
}

void TestDdsctl::portsProbe()
{
    dds::PtyDevice generator;
    dds::DeviceOptions quiet;
    quiet.silent = true;
    dds::PtyDevice silent(quiet);
    QVERIFY(generator.start() && silent.start());
    const QString extra =
        QStringLiteral("%1:%2:/nonexistent/tty")
            .arg(QString::fromStdString(generator.path()), QString::fromStdString(silent.path()));

    Outcome outcome = runDdsctl({"ports"}, extra);
    QCOMPARE(outcome.code, 0);
    QVERIFY(outcome.out.endsWith(extra.toUtf8().replace(':', '\n') + '\n'));

    outcome = runDdsctl({"--json", "ports", "--probe"}, extra);
    QCOMPARE(outcome.code, 0);
    QMap<QString, QJsonObject> byPort;
    for (const QByteArray &line : outcome.out.split('\n'))
        if (!line.isEmpty())
            byPort.insert(jsonLine(line).value("port").toString(), jsonLine(line));
    QCOMPARE(byPort.value(QString::fromStdString(generator.path())).value("ident").toString(),
             QStringLiteral("DDS-AUDIO emulator 1.0"));
    QVERIFY(byPort.value(QString::fromStdString(silent.path())).value("ident").isNull());
    QVERIFY(byPort.value("/nonexistent/tty").contains("error"));
}

void TestDdsctl::autoPort_data()
{
    QTest::addColumn<int>("generators");
    QTest::addColumn<int>("code");
    QTest::newRow("none") << 0 << 1;
    QTest::newRow("one") << 1 << 0;
    QTest::newRow("two") << 2 << 2;
}

void TestDdsctl::autoPort()
{
    QFETCH(int, generators);
    QFETCH(int, code);
    std::vector<std::unique_ptr<dds::PtyDevice>> devices;
    QStringList paths;
    for (int i = 0; i < 4; ++i) {
        dds::DeviceOptions options;
        options.silent = i >= generators;
        devices.push_back(std::make_unique<dds::PtyDevice>(options));
        QVERIFY(devices.back()->start());
        paths << QString::fromStdString(devices.back()->path());
    }
    const Outcome outcome = runDdsctl({"--wait", "0", "identify"}, paths.join(QLatin1Char(':')));
    QCOMPARE(outcome.code, code);
    if (generators == 1)
        QCOMPARE(outcome.out, QByteArray("DDS-AUDIO emulator 1.0\n"));
    else // the message lists what it found
        QVERIFY2(outcome.err.contains(paths.at(generators == 0 ? 3 : 1).toUtf8()), outcome.err.constData());
}

void TestDdsctl::sweepOnTheWire_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QVector<quint32>>("tunings");

    QTest::newRow("linear") << QStringList{"100", "500", "--steps", "5"}
                            << QVector<quint32>{4500, 9000, 13500, 18000, 22500};
    // 100 * 10^(i/4): 100, 177.827.., 316.227.., 562.341.., 1000
    QTest::newRow("log") << QStringList{"100", "1k", "--steps", "5", "--log"}
                         << QVector<quint32>{4500, 8002, 14230, 25305, 45000};
    QTest::newRow("step, up and down") << QStringList{"1k", "1.2k", "--step", "100", "--up-down"}
                                       << QVector<quint32>{45000, 49500, 54000, 49500, 45000};
    QTest::newRow("two passes") << QStringList{"20", "40", "--steps", "2", "--repeat", "2"}
                                << QVector<quint32>{900, 1800, 900, 1800};
}

void TestDdsctl::sweepOnTheWire()
{
    QFETCH(QStringList, arguments);
    QFETCH(QVector<quint32>, tunings);
    dds::PtyDevice generator;
    QVERIFY(generator.start());
    const QString port = QString::fromStdString(generator.path());
    const int dwell = 120;
    QVERIFY(runDdsctl({"--port", port, "identify"}).code == 0);
    generator.clearRecords();

    const Outcome outcome = runDdsctl(QStringList{"--port", port, "--json", "sweep"} + arguments
                                      + QStringList{"--dwell", QString::number(dwell)});
    QCOMPARE(outcome.code, 0);

    // Handshake, then the first point as RUN sets it, then frames alone.
    const QVector<WireFrame> onWire = frames(generator);
    QCOMPARE(onWire.size(), 3 + tunings.size());
    const QByteArray handshake = "420370dc490370dc";
    QCOMPARE(onWire[0].bytes.toHex() + onWire[1].bytes.toHex(), handshake);
    QCOMPARE(onWire[2].bytes.toHex(), QByteArray("420370dc"));
    const double firstMs = onWire[3].ms;
    double worst = 0;
    for (int i = 0; i < tunings.size(); ++i) {
        QCOMPARE(onWire[3 + i].bytes.toHex(), frameHex('S', tunings[i]));
        worst = qMax(worst, qAbs(onWire[3 + i].ms - firstMs - i * dwell));
    }
    qInfo("worst frame %.2f ms off its deadline", worst);
    // Absolute deadlines: no point drifts; the bound leaves room for a busy machine.
    QVERIFY2(worst < 20, qPrintable(QStringLiteral("worst %1 ms off its deadline").arg(worst)));

    // The log: a header, then one line per point with its time and reply.
    const QList<QByteArray> lines = outcome.out.trimmed().split('\n');
    QCOMPARE(lines.size(), 1 + tunings.size());
    QCOMPARE(jsonLine(lines[0]).value("sweep").toObject().value("dwell_ms").toInt(), dwell);
    for (int i = 0; i < tunings.size(); ++i) {
        const QJsonObject point = jsonLine(lines[1 + i]);
        QCOMPARE(point.value("step").toInt(), i);
        QCOMPARE(quint32(point.value("tuning").toInt()), tunings[i]);
        QVERIFY(point.value("reply").toString().startsWith(QLatin1String("Sine ")));
        QVERIFY2(qAbs(point.value("t_ms").toDouble() - i * dwell) < 20, lines[1 + i].constData());
    }
}

void TestDdsctl::interruptedSweepStops()
{
    dds::PtyDevice generator;
    QVERIFY(generator.start());
    QProcess process;
    process.start(QStringLiteral(DDSCTL), {"--port", QString::fromStdString(generator.path()), "sweep", "100",
                                           "10k", "--steps", "1000", "--dwell", "50"});
    QVERIFY(process.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(generator.output().tuning > 4500, 5000); // past the first point
    ::kill(pid_t(process.processId()), SIGINT);
    QVERIFY(process.waitForFinished(3000));
    QCOMPARE(process.exitCode(), 130);
    QCOMPARE(wire(generator).right(4).toHex(), QByteArray("420370dc"));
    QCOMPARE(generator.output().wave, dds::Wave::Off);
}

void TestDdsctl::deviceLostMidSweep()
{
    dds::PtyDevice generator;
    QVERIFY(generator.start());
    QProcess process;
    process.start(QStringLiteral(DDSCTL), {"--port", QString::fromStdString(generator.path()), "sweep", "100",
                                           "10k", "--steps", "1000", "--dwell", "50"});
    QVERIFY(process.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(generator.output().tuning > 4500, 5000);
    generator.hangUp();
    QVERIFY(process.waitForFinished(3000));
    QCOMPARE(process.exitCode(), 3);
    const QByteArray err = process.readAllStandardError();
    QVERIFY2(err.contains("device lost at point "), err.constData());
}

#ifdef DDSSIM
// Starts the simulated board; returns the pty it printed, empty on failure.
QString startBoard(QProcess &sim, const QStringList &options = QStringList())
{
    sim.start(QStringLiteral(DDSSIM), QStringList(QStringLiteral(FIRMWARE_ELF)) + options);
    if (!sim.waitForStarted(5000))
        return QString();
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 5000) {
        sim.waitForReadyRead(100);
        while (sim.canReadLine()) {
            const QString line = QString::fromUtf8(sim.readLine()).trimmed();
            if (line.startsWith(QLatin1String("pty ")))
                return line.mid(4);
        }
    }
    return QString();
}
#endif

// The firmware on the simulated board takes a sweep's retunes as they come.
void TestDdsctl::sweepOnSimulatedBoard()
{
#ifndef DDSSIM
    QSKIP("the firmware and the simulated board are not built");
#else
    QProcess sim;
    const QString pty = startBoard(sim);
    QVERIFY2(!pty.isEmpty(), "the simulated board printed no pty");
    const Outcome outcome = runDdsctl(
        {"--port", pty, "--json", "sweep", "100", "1k", "--steps", "4", "--log", "--dwell", "200", "--stop"});
    sim.terminate();
    sim.waitForFinished(5000);
    QCOMPARE(outcome.code, 0);
    const QList<QByteArray> lines = outcome.out.trimmed().split('\n');
    QCOMPARE(lines.size(), 5);
    // 100 * 10^(i/3) Hz: the tuning values and the board's own replies.
    const QStringList replies{"Sine 100.00 Hz", "Sine 215.42 Hz", "Sine 464.16 Hz", "Sine 1000.00 Hz"};
    const QVector<int> tunings{4500, 9694, 20887, 45000};
    for (int i = 0; i < 4; ++i) {
        const QJsonObject point = jsonLine(lines[1 + i]);
        QCOMPARE(point.value("tuning").toInt(), tunings[i]);
        QCOMPARE(point.value("reply").toString(), replies[i]);
    }
#endif
}

void TestDdsctl::resettingBoardFirstTry_data()
{
    QTest::addColumn<QStringList>("command");
    QTest::newRow("identify") << QStringList{"identify"};
    QTest::newRow("run") << QStringList{"run", "sine", "1k"};
}

// An Uno resets when its port opens and sits in its bootloader for about half a
// second: the default --wait connects on the first try all the same.
void TestDdsctl::resettingBoardFirstTry()
{
#ifndef DDSSIM
    QSKIP("the firmware and the simulated board are not built");
#else
    QFETCH(QStringList, command);
    QProcess sim;
    const QString pty = startBoard(sim, {"--bootloader"});
    QVERIFY2(!pty.isEmpty(), "the simulated board printed no pty");
    QElapsedTimer timer;
    timer.start();
    const Outcome outcome = runDdsctl(QStringList{"--port", pty} + command);
    const qint64 took = timer.elapsed();
    sim.terminate();
    sim.waitForFinished(5000);
    QVERIFY2(outcome.code == 0, outcome.err.constData());
    QVERIFY(
        outcome.out.startsWith(command.first() == QLatin1String("run") ? "Sine 1000.00 Hz" : "DDS-AUDIO"));
    qInfo("answered %lld ms after the start", took);
#endif
}

// A retune's reply is read up to its line end; what a device sends after it
// must be neither part of that point's reply nor taken for the next one's.
void TestDdsctl::sweepRepliesAfterBabble()
{
    dds::DeviceOptions babbling;
    babbling.afterReply = "tail\r\n";
    dds::PtyDevice generator(babbling);
    QVERIFY(generator.start());
    const Outcome outcome = runDdsctl({"--port", QString::fromStdString(generator.path()), "--json", "sweep",
                                       "100", "500", "--steps", "5", "--dwell", "20"});
    QCOMPARE(outcome.code, 0);
    const QList<QByteArray> lines = outcome.out.trimmed().split('\n');
    QCOMPARE(lines.size(), 1 + 5);
    // The first point is read as RUN reads it, the babble with it; the retunes follow.
    for (int i = 1; i < 5; ++i)
        QCOMPARE(jsonLine(lines[1 + i]).value("reply").toString(),
                 QStringLiteral("Sine %1.00 Hz").arg(100 * (i + 1)));
}

QTEST_GUILESS_MAIN(TestDdsctl)
#include "tst_ddsctl.moc"
