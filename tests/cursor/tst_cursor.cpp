// The busy cursor while the window blocks on the device: shown for the whole
// handshake and RUN, and gone again however they end. The window cannot be
// asked while it blocks, so the emulated device looks at the cursor as each
// frame reaches it.
#include "../support/rig.h"

#include <QCursor>
#include <QGuiApplication>
#include <QTemporaryDir>

#include <mutex>
#include <thread>
#include <vector>

namespace {

// The cursor shape the application shows over its windows (-1: its own, none set).
int shownCursor()
{
    const QCursor *cursor = QGuiApplication::overrideCursor();
    return cursor ? int(cursor->shape()) : -1;
}

// What the cursor was as each frame or table reached the device.
class CursorLog
{
public:
    explicit CursorLog(dds::PtyDevice &device)
    {
        device.onActivity = [this](const dds::PtyDevice::Activity &activity) {
            if (activity.event != dds::Generator::Event::Frame
                && activity.event != dds::Generator::Event::TableLoaded)
                return;
            std::lock_guard<std::mutex> lock(mutex_);
            seen_.push_back(shownCursor());
        };
    }
    std::vector<int> seen() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        seen_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<int> seen_;
};

std::thread hangUpAfter(dds::PtyDevice &device, int ms)
{
    return std::thread([&device, ms] {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        device.hangUp();
    });
}

} // namespace

class TestCursor : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void handshake_data();
    void handshake();
    void openError();
    void run_data();
    void run();

private:
    void verifyRestored();
};

// A cursor set before the slot runs must be the one shown after it: a slot
// that forgets to restore, or restores twice, leaves another.
void TestCursor::init()
{
    QVERIFY(!QGuiApplication::overrideCursor());
    QGuiApplication::setOverrideCursor(Qt::CrossCursor);
}

void TestCursor::cleanup()
{
    while (QGuiApplication::overrideCursor())
        QGuiApplication::restoreOverrideCursor();
}

void TestCursor::verifyRestored()
{
    QCOMPARE(shownCursor(), int(Qt::CrossCursor));
    QGuiApplication::restoreOverrideCursor();
    QCOMPARE(QGuiApplication::overrideCursor(), nullptr);
}

void TestCursor::handshake_data()
{
    QTest::addColumn<QString>("end");
    QTest::addColumn<QString>("status"); // empty: any but connected
    QTest::newRow("connected") << "connected"
                               << "Fon_Wex_Connected";
    QTest::newRow("device silent: Time Out") << "silent"
                                             << "Time Out";
    QTest::newRow("device lost during it") << "lost"
                                           << "";
}

void TestCursor::handshake()
{
    QFETCH(QString, end);
    QFETCH(QString, status);
    dds::DeviceOptions options; // paced as a real line
    options.silent = end == "silent";
    Rig rig(options);
    QVERIFY(rig.started);
    CursorLog log(rig.device);

    rig.listPorts();
    std::thread pull;
    if (end == "lost")
        pull = hangUpAfter(rig.device, 100); // inside the first pause
    QVERIFY(Rig::pick(rig.comport(), rig.portName()));
    if (pull.joinable())
        pull.join();
    if (status.isEmpty())
        QVERIFY(rig.status() != QLatin1String("Fon_Wex_Connected"));
    else
        QCOMPARE(rig.status(), status);

    const std::vector<int> seen = log.seen();
    // Two passes of break and identify; the lost device saw the first break only.
    QCOMPARE(seen.size(), size_t(end == "lost" ? 1 : 4));
    for (int shape : seen)
        QCOMPARE(shape, int(Qt::WaitCursor));
    verifyRestored();
}

void TestCursor::openError()
{
    QTemporaryDir dir;
    const QString missing = dir.filePath("no-such-tty");
    qputenv("QOFONWEX_EXTRA_PORTS", missing.toUtf8());
    MainWindow window;
    window.show();
    QTest::mouseClick(window.findChild<QPushButton *>("getComPortsBtn"), Qt::LeftButton);
    QVERIFY(Rig::pick(window.findChild<QComboBox *>("comport"), missing));
    QCOMPARE(window.findChild<QLabel *>("statusLabel")->text(), QStringLiteral("No such file or directory"));
    verifyRestored();
}

void TestCursor::run_data()
{
    QTest::addColumn<QString>("end");
    QTest::addColumn<QString>("status");
    QTest::addColumn<int>("frames"); // frames and tables the device sees
    QTest::newRow("reply shown") << "sine"
                                 << "Sine 1000.00 Hz" << 2;
    QTest::newRow("table uploaded first") << "arbitrary"
                                          << "Arb 1000.00 Hz" << 5;
    QTest::newRow("device lost during it") << "lost"
                                           << "Disconnected" << 1;
    QTest::newRow("no port open") << "closed"
                                  << "Port Not Open" << 0;
}

void TestCursor::run()
{
    QFETCH(QString, end);
    QFETCH(QString, status);
    QFETCH(int, frames);
    Rig rig;
    QVERIFY(rig.started);
    CursorLog log(rig.device);
    if (end != "closed")
        QVERIFY(rig.connectToDevice());
    QGuiApplication::restoreOverrideCursor(); // the handshake's own check is above
    QGuiApplication::setOverrideCursor(Qt::CrossCursor);
    log.clear();

    if (end == "arbitrary") {
        myByteArray = QByteArray(128, '\x80');
        myCommand = "A";
    }
    std::thread pull;
    if (end == "lost")
        pull = hangUpAfter(rig.device, 100); // inside the pause after the break
    rig.run("1000");
    if (pull.joinable())
        pull.join();
    myCommand = "S";
    QCOMPARE(rig.status(), status);

    const std::vector<int> seen = log.seen();
    QCOMPARE(int(seen.size()), frames);
    for (int shape : seen)
        QCOMPARE(shape, int(Qt::WaitCursor));
    verifyRestored();
}

QTEST_MAIN(TestCursor)
#include "tst_cursor.moc"
