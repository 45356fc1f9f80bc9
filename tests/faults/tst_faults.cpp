// What users' serial lines and table files do to the program: devices that
// vanish, flood or hold the port, files that are not tables. The program must
// not crash, hang past the protocol's pauses, or lose a loaded table.
#include "../support/rig.h"

#include <QFileDialog>
#include <QMessageBox>
#include <QSerialPort>
#include <QTemporaryDir>

#include <atomic>
#include <csignal>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// ASan keeps freed memory in quarantine, so peak memory says nothing there.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool memoryMeasurable = false;
#else
constexpr bool memoryMeasurable = true;
#endif

namespace {

// Hangs the device up after ms, from another thread, while the GUI thread is
// blocked in a handshake or a RUN.
std::thread hangUpAfter(dds::PtyDevice &device, int ms)
{
    return std::thread([&device, ms] {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        device.hangUp();
    });
}

long peakRssKb()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    return -1;
}

} // namespace

class TestFaults : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void deviceVanishes_data();
    void deviceVanishes();
    void flood_data();
    void flood();
    void longLineAfterReply();
    void lateReplyShowsNextTime();
    void busyPort();
    void badTableFiles_data();
    void badTableFiles();
    void endlessSources_data();
    void endlessSources();
    void pathWithSpacesAndAccents();
    void failedLoadKeepsGoodTable();
};

void TestFaults::init()
{
    myByteArray.clear();
    filename.clear();
}

void TestFaults::deviceVanishes_data()
{
    QTest::addColumn<QString>("when");
    QTest::newRow("during the handshake") << "handshake";
    QTest::newRow("during a RUN") << "run";
    QTest::newRow("between them") << "between";
}

void TestFaults::deviceVanishes()
{
    QFETCH(QString, when);
    Rig rig;
    QElapsedTimer timer;
    if (when == "handshake") {
        rig.listPorts();
        std::thread pull = hangUpAfter(rig.device, 100);
        timer.start();
        QVERIFY(Rig::pick(rig.comport(), rig.portName()));
        pull.join();
        QVERIFY2(timer.elapsed() < handshakeMs, qPrintable(QString::number(timer.elapsed())));
        // Lost in the first pass: not reopened, so not an open error either.
        QCOMPARE(rig.status(), QStringLiteral("Disconnected"));
        const QString tip = rig.widget<QLabel>("statusLabel")->toolTip();
        QVERIFY2(tip.contains(QFileInfo(rig.portName()).fileName() + QLatin1String(": ")), qPrintable(tip));
    } else {
        QVERIFY(rig.connectToDevice());
        std::thread pull = hangUpAfter(rig.device, when == "run" ? 100 : 0);
        if (when == "between")
            pull.join();
        timer.start();
        rig.run("1000");
        if (pull.joinable())
            pull.join();
        QVERIFY2(timer.elapsed() < runMs, qPrintable(QString::number(timer.elapsed())));
        // A second RUN must not pretend the generator is still there.
        rig.run("1000");
        QCOMPARE(rig.status(), QStringLiteral("Port Not Open"));
    }
    QVERIFY2(rig.status() != QLatin1String("Sine 1000.00 Hz"), qPrintable(rig.status()));

    // The next port list enumerates again, and a new generator connects.
    dds::PtyDevice second;
    QVERIFY(second.start());
    qputenv("QOFONWEX_EXTRA_PORTS", second.path().c_str());
    rig.listPorts();
    QVERIFY(rig.comportEntries().contains(QString::fromStdString(second.path())));
    QVERIFY(Rig::pick(rig.comport(), QString::fromStdString(second.path())));
    QCOMPARE(rig.status(), QStringLiteral("Fon_Wex_Connected"));
    rig.run("1000");
    QCOMPARE(rig.status(), QStringLiteral("Sine 1000.00 Hz"));
}

void TestFaults::flood_data()
{
    QTest::addColumn<bool>("duringHandshake");
    QTest::newRow("during the handshake") << true;
    QTest::newRow("during a RUN") << false;
}

void TestFaults::flood()
{
    QFETCH(bool, duringHandshake);
    dds::DeviceOptions options;
    Rig rig(options);
    const long before = peakRssKb();
    QElapsedTimer timer;
    if (duringHandshake) {
        // Junk without end and no answer (a device that only streams): an
        // answer in the junk would be found or not depending on how fast the
        // window drains the flood before its 1 MiB read buffer is full.
        options.flood = true;
        options.silent = true;
        rig.device.setOptions(options);
        rig.listPorts();
        timer.start();
        QVERIFY(Rig::pick(rig.comport(), rig.portName()));
        QVERIFY2(timer.elapsed() < handshakeMs, qPrintable(QString::number(timer.elapsed())));
        QCOMPARE(rig.status(), QStringLiteral("Time Out"));
    } else {
        QVERIFY(rig.connectToDevice());
        options.flood = true;
        rig.device.setOptions(options);
        timer.start();
        rig.run("1000");
        QVERIFY2(timer.elapsed() < runMs, qPrintable(QString::number(timer.elapsed())));
        QVERIFY(rig.status().startsWith(QLatin1Char('x')));
    }
    // What is kept of a flood is bounded.
    if (memoryMeasurable)
        QVERIFY2(peakRssKb() - before < 16 * 1024, qPrintable(QString::number(peakRssKb() - before)));
    QVERIFY(rig.status().size() <= 1024 * 1024);
}

void TestFaults::longLineAfterReply()
{
    Rig rig;
    QVERIFY(rig.connectToDevice());
    // From now on every reply runs on into a 100 KB line with no end.
    dds::DeviceOptions options;
    options.paced = false;
    options.afterReply = std::string(100000, 'y');
    rig.device.setOptions(options);
    QElapsedTimer timer;
    timer.start();
    rig.run("1000");
    QVERIFY(timer.elapsed() < runMs);
    QVERIFY2(rig.status().startsWith(QLatin1String("Sine 1000.00 Hzyyy")), qPrintable(rig.status().left(40)));
    QVERIFY(rig.status().size() <= 1024 * 1024);
}

void TestFaults::lateReplyShowsNextTime()
{
    dds::DeviceOptions options;
    Rig rig(options);
    QVERIFY(rig.connectToDevice());
    options.replyDelayMs = 400;
    rig.device.setOptions(options);
    rig.run("1000");
    QCOMPARE(rig.status(), QString()); // nothing within the 250 ms
    QTest::qWait(300);
    options.replyDelayMs = 0;
    rig.device.setOptions(options);
    rig.run("440.5");
    QCOMPARE(rig.status(), QStringLiteral("Sine 1000.00 HzSine 440.49 Hz"));
}

void TestFaults::busyPort()
{
    Rig rig;
    QSerialPort other(rig.portName());
    QVERIFY(other.open(QIODevice::ReadWrite));
    rig.listPorts();
    QElapsedTimer timer;
    timer.start();
    QVERIFY(Rig::pick(rig.comport(), rig.portName()));
    QVERIFY(timer.elapsed() < 100 + slackMs);
    QVERIFY2(rig.status() != QLatin1String("Time Out") && rig.status() != QLatin1String("Fon_Wex_Connected"),
             qPrintable(rig.status()));
    const QString tip = rig.widget<QLabel>("statusLabel")->toolTip();
    QVERIFY2(tip.startsWith(QStringLiteral("Cannot open %1: ").arg(rig.portName())), qPrintable(tip));
    QVERIFY2(tip.contains(QLatin1String("another program")), qPrintable(tip));
    QVERIFY(rig.wire().isEmpty());

    // Once the other program lets go, the port connects.
    other.close();
    QVERIFY(Rig::pick(rig.comport(), rig.portName()));
    QCOMPARE(rig.status(), QStringLiteral("Fon_Wex_Connected"));
}

void TestFaults::badTableFiles_data()
{
    QTest::addColumn<QByteArray>("contents");
    QTest::addColumn<int>("nonZero");
    QByteArray binary;
    for (int i = 0; i < 5000; ++i)
        binary.append(char((i * 7919) >> 3));
    QTest::newRow("binary file") << binary << -1;
    QTest::newRow("not UTF-8") << QByteArray("\xc3\x28\n\xa0\xa1\n\xf0\x28\x8c\x28\n5\n") << 1;
    QTest::newRow("NULs only") << QByteArray(1000, '\0') << 0;
}

void TestFaults::badTableFiles()
{
    QFETCH(QByteArray, contents);
    QFETCH(int, nonZero);
    QTemporaryDir dir;
    QFile file(dir.filePath("table.bin"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(contents);
    file.close();
    Rig rig;
    answerFileDialog(file.fileName());
    QVERIFY(Rig::pick(rig.waveforms(), "DDS Arb (0-50kHz)"));
    QCOMPARE(filename, file.fileName());
    QCOMPARE(myByteArray.size(), 128);
    if (nonZero >= 0)
        QCOMPARE(int(std::count_if(myByteArray.begin(), myByteArray.end(), [](char c) { return c != 0; })),
                 nonZero);
}

void TestFaults::endlessSources_data()
{
    QTest::addColumn<QString>("source");
    QTest::newRow("300 MB of NULs, no line feed") << QStringLiteral("file");
    QTest::newRow("/dev/zero") << QStringLiteral("/dev/zero");
    QTest::newRow("a FIFO that keeps writing") << QStringLiteral("fifo");
}

// A source with no end (or none in sight) is not read to its end: the load
// stops, says why, and the table stays as it was.
void TestFaults::endlessSources()
{
    QFETCH(QString, source);
    QTemporaryDir dir;
    std::atomic<bool> stopWriter{false};
    std::thread writer;
    QString path = source;
    if (source == QLatin1String("file")) {
        QFile file(dir.filePath("huge.bin"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(file.resize(300LL * 1024 * 1024));
        path = file.fileName();
    } else if (source == QLatin1String("fifo")) {
        path = dir.filePath("fifo");
        QVERIFY(::mkfifo(QFile::encodeName(path).constData(), 0600) == 0);
        ::signal(SIGPIPE, SIG_IGN); // the reader closes while the writer writes
        writer = std::thread([path, &stopWriter] {
            const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY);
            const QByteArray block(64 * 1024, 'x');
            while (fd >= 0 && !stopWriter && ::write(fd, block.constData(), size_t(block.size())) > 0) {
            }
            ::close(fd);
        });
    }
    myByteArray = QByteArray(128, '\x11');
    QString shownText;
    whenModal(
        [&](QWidget *modal) {
            if (auto *box = qobject_cast<QMessageBox *>(modal))
                shownText = box->text();
            modal->close();
        },
        20000);
    {
        // What the first message box costs (style, fonts) is not the reader's.
        QMessageBox warmUp(QMessageBox::Information, QStringLiteral("info"), QStringLiteral("warm-up"));
        warmUp.show();
        QCoreApplication::processEvents();
    }
    const long before = peakRssKb();
    filename = path;
    QElapsedTimer timer;
    timer.start();
    readFile();
    stopWriter = true;
    if (writer.joinable())
        writer.join();
    QVERIFY2(timer.elapsed() < 10000, qPrintable(QString::number(timer.elapsed())));
    QVERIFY2(shownText.startsWith(QLatin1String("Not a table file")), qPrintable(shownText));
    QCOMPARE(myByteArray, QByteArray(128, '\x11'));
    if (memoryMeasurable)
        QVERIFY2(peakRssKb() - before < 4 * 1024, qPrintable(QString::number(peakRssKb() - before)));
}

void TestFaults::pathWithSpacesAndAccents()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("mes données/table ünë.txt"));
    QVERIFY(QDir().mkpath(QFileInfo(path).path()));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("42\n43\n");
    file.close();
    Rig rig;
    answerFileDialog(path);
    QVERIFY(Rig::pick(rig.waveforms(), "DDS Arb (0-50kHz)"));
    QCOMPARE(filename, path);
    QCOMPARE(myByteArray.left(2), QByteArray("\x2a\x2b"));
}

void TestFaults::failedLoadKeepsGoodTable()
{
    QTemporaryDir dir;
    QFile good(dir.filePath("good.txt"));
    QVERIFY(good.open(QIODevice::WriteOnly));
    QByteArray table;
    for (int i = 0; i < 128; ++i) {
        good.write(QByteArray::number(i * 2) + "\n");
        table.append(char(i * 2));
    }
    good.close();

    Rig rig;
    QVERIFY(rig.connectToDevice());
    answerFileDialog(good.fileName());
    QVERIFY(Rig::pick(rig.waveforms(), "DDS Arb (0-50kHz)"));
    QCOMPARE(myByteArray, table);

    // A directory typed into the dialog only opens it; readFile on one fails.
    whenModal([](QWidget *modal) { modal->close(); });
    filename = dir.path();
    readFile();
    QCOMPARE(myByteArray, table);
    answerFileDialog(QString()); // cancelled
    QVERIFY(Rig::pick(rig.waveforms(), "DDS Arb (0-50kHz)"));
    QCOMPARE(myByteArray, table);

    rig.device.clearRecords();
    rig.run("10");
    QCOMPARE(rig.wire().mid(8, 128), table);
    QCOMPARE(rig.wire().size(), 4 + 4 + 128 + 4 + 4);
    QCOMPARE(rig.status(), QStringLiteral("Arb 10.00 Hz"));
}

QTEST_MAIN(TestFaults)
#include "tst_faults.moc"
