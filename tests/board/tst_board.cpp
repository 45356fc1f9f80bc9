// The whole chain on a simulated board: the real window, the serial line, the
// firmware on a simulated ATmega328P, and what its DAC puts out.
#include "../support/rig.h"

#include <QFile>
#include <QFileDialog>
#include <QProcess>
#include <QTemporaryDir>

#include <cmath>
#include <vector>

Q_DECLARE_METATYPE(dds::Wave)

namespace {

struct DacChange {
    quint64 cycle;
    int value;
};

constexpr double cpuHz = 16e6;
constexpr quint64 cyclesPerSample = 43;

// The phase step the firmware must use for tuning value n: it makes
// 16 MHz / 43 samples a second where the protocol's N = f * 45 assumes 2^24 / 45.
quint32 expectedStep(quint32 n)
{
    const double step = double(n) * 4294967296.0 * cyclesPerSample / (45.0 * cpuHz);
    return quint32(step + 0.5);
}

// Run-length view of a sampled signal: the values in order, and how many
// samples each lasted.
struct Runs {
    std::vector<int> values;
    std::vector<quint64> lengths;
};

Runs modelRuns(const dds::Output &out, quint32 step, quint64 samples)
{
    Runs runs;
    quint32 phase = 0;
    for (quint64 i = 0; i < samples; ++i) {
        phase += step;
        const int v = out.sample(phase >> 8);
        if (runs.values.empty() || runs.values.back() != v) {
            runs.values.push_back(v);
            runs.lengths.push_back(0);
        }
        ++runs.lengths.back();
    }
    return runs;
}

} // namespace

class TestBoard : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void connects();
    void sineFrequency_data();
    void sineFrequency();
    void waveformsMatchModel_data();
    void waveformsMatchModel();
    void arbitraryTable();
    void breakStopsAndIdentifyAnswers();

private:
    std::vector<DacChange> dacSince(qint64 offset);
    qint64 dacSize() const { return QFileInfo(dacPath).size(); }
    void connectWindow();
    void runAndWait(const QString &hz, int ms);
    std::vector<DacChange> segment(const QString &hz, int ms);

    QTemporaryDir dir;
    QString dacPath;
    QProcess sim;
    QString pty;
    QString uartLine;
    std::unique_ptr<MainWindow> window;
};

void TestBoard::initTestCase()
{
    QVERIFY(QFileInfo::exists(QStringLiteral(FIRMWARE_ELF)));
}

void TestBoard::init()
{
    dacPath = dir.filePath(QStringLiteral("dac-%1.log").arg(QTest::currentTestFunction()));
    sim.setProcessChannelMode(QProcess::SeparateChannels);
    // A board with its auto-reset cut: these tests are about the firmware, not the reset.
    sim.start(QStringLiteral(DDSSIM), {QStringLiteral(FIRMWARE_ELF), "--no-auto-reset", "--dac", dacPath});
    QVERIFY(sim.waitForStarted(5000));
    QElapsedTimer t;
    t.start();
    pty.clear();
    uartLine.clear();
    while ((pty.isEmpty() || uartLine.isEmpty()) && t.elapsed() < 5000) {
        sim.waitForReadyRead(100);
        while (sim.canReadLine()) {
            const QString line = QString::fromUtf8(sim.readLine()).trimmed();
            if (line.startsWith("pty "))
                pty = line.mid(4);
            else if (line.startsWith("uart "))
                uartLine = line;
        }
    }
    QVERIFY2(!pty.isEmpty(), "the simulated board printed no pty");
    qputenv("QOFONWEX_EXTRA_PORTS", pty.toUtf8());
    window.reset(new MainWindow);
    window->show();
}

void TestBoard::cleanup()
{
    window.reset();
    sim.terminate();
    if (!sim.waitForFinished(5000))
        sim.kill();
}

std::vector<DacChange> TestBoard::dacSince(qint64 offset)
{
    std::vector<DacChange> changes;
    QFile file(dacPath);
    if (!file.open(QIODevice::ReadOnly) || !file.seek(offset))
        return changes;
    // The board keeps playing while we read: stop at what was there.
    const qint64 end = file.size();
    while (file.pos() < end) {
        const QByteArray line = file.readLine();
        if (!line.endsWith('\n'))
            break; // still being written
        const QList<QByteArray> parts = line.trimmed().split(' ');
        if (parts.size() == 2)
            changes.push_back({parts[0].toULongLong(), parts[1].toInt()});
    }
    return changes;
}

void TestBoard::connectWindow()
{
    QTest::mouseClick(window->findChild<QPushButton *>("getComPortsBtn"), Qt::LeftButton);
    QVERIFY(Rig::pick(window->findChild<QComboBox *>("comport"), pty));
    QCOMPARE(window->findChild<QLabel *>("statusLabel")->text(), QStringLiteral("Fon_Wex_Connected"));
}

void TestBoard::runAndWait(const QString &hz, int ms)
{
    window->findChild<QLineEdit *>("setFreq")->setText(hz);
    QTest::mouseClick(window->findChild<QPushButton *>("pushButtonRun"), Qt::LeftButton);
    QTest::qWait(ms);
}

// The DAC changes of one RUN: from after its break frame on.
std::vector<DacChange> TestBoard::segment(const QString &hz, int ms)
{
    const qint64 offset = dacSize();
    runAndWait(hz, ms);
    std::vector<DacChange> changes = dacSince(offset);
    // The break rests the DAC at mid-scale: drop that change.
    if (!changes.empty() && changes.front().value == 0x80)
        changes.erase(changes.begin());
    return changes;
}

void TestBoard::connects()
{
    QCOMPARE(uartLine, QStringLiteral("uart UBRR0=51 U2X0=1")); // 38400 baud at 16 MHz
    connectWindow();
    QCOMPARE(window->findChild<QComboBox *>("comport")->currentText(), pty);
}

void TestBoard::sineFrequency_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<int>("waitMs");
    QTest::newRow("1 Hz") << "1" << 2300;
    QTest::newRow("440.5 Hz") << "440.5" << 700;
    QTest::newRow("1000 Hz") << "1000" << 700;
    QTest::newRow("10000 Hz") << "10000" << 700;
    QTest::newRow("50000 Hz") << "50000" << 700;
}

void TestBoard::sineFrequency()
{
    QFETCH(QString, typed);
    QFETCH(int, waitMs);
    connectWindow();
    const std::vector<DacChange> changes = segment(typed, waitMs);
    QCOMPARE(window->findChild<QLabel *>("statusLabel")->text().left(5), QStringLiteral("Sine "));
    QVERIFY(changes.size() > 2);

    // Every DAC change falls on the 43-cycle sample grid.
    for (const DacChange &c : changes)
        if ((c.cycle - changes.front().cycle) % cyclesPerSample != 0)
            QFAIL(qPrintable(QStringLiteral("change off the sample grid at cycle %1").arg(c.cycle)));

    // Each period crosses mid-scale upward once, at the same phase.
    std::vector<quint64> rising;
    for (size_t i = 1; i < changes.size(); ++i)
        if (changes[i - 1].value < 128 && changes[i].value >= 128)
            rising.push_back(changes[i].cycle);
    QVERIFY2(rising.size() >= 2, qPrintable(QString::number(rising.size())));
    const double measured = (rising.size() - 1) * cpuHz / double(rising.back() - rising.front());
    const double asked = std::trunc(typed.toDouble() * 45) / 45;
    QVERIFY2(qAbs(measured - asked) <= asked * 1e-4,
             qPrintable(QStringLiteral("%1 Hz for %2 Hz").arg(measured, 0, 'f', 5).arg(asked, 0, 'f', 5)));
}

void TestBoard::waveformsMatchModel_data()
{
    QTest::addColumn<QString>("entry");
    QTest::addColumn<dds::Wave>("wave");
    QTest::newRow("sine") << "DDS Sin (0-50kHz)" << dds::Wave::Sine;
    QTest::newRow("triangle") << "DDS Tri (O-50kHz)" << dds::Wave::Triangle;
    QTest::newRow("ramp up") << "DDS RampUp (0-50kHz)" << dds::Wave::RampUp;
    QTest::newRow("ramp down") << "DDS RampDn (O-50kHz)" << dds::Wave::RampDown;
}

void TestBoard::waveformsMatchModel()
{
    QFETCH(QString, entry);
    QFETCH(dds::Wave, wave);
    connectWindow();
    QVERIFY(Rig::pick(window->findChild<QComboBox *>("comboBox"), entry));
    const std::vector<DacChange> changes = segment("100", 400);

    // The model played from phase 0 with the board's step, one and a half periods.
    dds::Output out;
    out.wave = wave;
    const Runs model = modelRuns(out, expectedStep(4500), 372093 / 100 * 3 / 2);
    Runs board;
    for (size_t i = 0; i < changes.size(); ++i) {
        board.values.push_back(changes[i].value);
        if (i > 0)
            board.lengths.push_back((changes[i].cycle - changes[i - 1].cycle) / cyclesPerSample);
    }
    // The board's first run may have merged with the rest level after the break.
    const size_t skip = model.values.front() == 0x80 ? 1 : 0;
    const size_t n = model.values.size() - 2 - skip;
    QVERIFY2(board.values.size() > n, qPrintable(QString::number(board.values.size())));
    for (size_t i = 0; i < n; ++i) {
        QCOMPARE(board.values[i], model.values[i + skip]);
        if (i + 1 < n)
            QCOMPARE(board.lengths[i], model.lengths[i + skip]);
    }
}

void TestBoard::arbitraryTable()
{
    QByteArray contents, table;
    for (int i = 0; i < 128; ++i) {
        const int v = i % 2 ? 200 - i : 10 + i; // neighbours always differ
        contents += QByteArray::number(v) + "\n";
        table.append(char(v));
    }
    QFile file(dir.filePath("table.txt"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(contents);
    file.close();

    connectWindow();
    answerFileDialog(file.fileName());
    QVERIFY(Rig::pick(window->findChild<QComboBox *>("comboBox"), "DDS Arb (0-50kHz)"));
    QCOMPARE(myByteArray, table);

    const std::vector<DacChange> changes = segment("10", 300);
    QCOMPARE(window->findChild<QLabel *>("statusLabel")->text(), QStringLiteral("Arb 10.00 Hz"));
    QVERIFY(changes.size() >= 128);
    for (int i = 0; i < 128; ++i)
        QCOMPARE(changes[size_t(i)].value, int(uchar(table[i])));
}

void TestBoard::breakStopsAndIdentifyAnswers()
{
    connectWindow();
    runAndWait("1000", 200);
    QVERIFY(dacSince(0).size() > 100);
    // Picking the port again sends a break, then identify, while the tone plays.
    QElapsedTimer t;
    t.start();
    QVERIFY(Rig::pick(window->findChild<QComboBox *>("comport"), pty));
    QCOMPARE(window->findChild<QLabel *>("statusLabel")->text(), QStringLiteral("Fon_Wex_Connected"));
    QVERIFY2(t.elapsed() < 1000, "both passes answered at once");
    const qint64 offset = dacSize();
    QTest::qWait(100);
    QVERIFY(dacSince(offset).empty()); // stopped
    const std::vector<DacChange> all = dacSince(0);
    QCOMPARE(all.back().value, 0x80); // resting at mid-scale
}

QTEST_MAIN(TestBoard)
#include "tst_board.moc"
