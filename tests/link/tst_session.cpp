// Finding, opening and identifying a generator as the library reports it:
// the outcome a front branches on and the words it shows, for each way a
// search ends, against emulated generators on ptys.
#include "portaccess.h"
#include "ptydevice.h"
#include "session.h"

#include <QSerialPort>
#include <QTemporaryDir>
#include <QtTest>

using ddslink::ConnectResult;

namespace {

enum class Device { Generator, Silent, Other, None };

dds::DeviceOptions optionsFor(Device device)
{
    dds::DeviceOptions options;
    options.paced = false;
    options.silent = device == Device::Silent;
    if (device == Device::Other)
        options.identLine = "HELLO 2.0";
    return options;
}

} // namespace

Q_DECLARE_METATYPE(Device)

class tst_Session : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void named_data();
    void named();
    void autoSearch_data();
    void autoSearch();
    void permissionAdvice_data();
    void permissionAdvice();

private:
    std::unique_ptr<QTemporaryDir> config_;
};

void tst_Session::init()
{
    // The generator found is remembered in the config directory: each case its own.
    config_ = std::make_unique<QTemporaryDir>();
    qputenv("XDG_CONFIG_HOME", config_->path().toUtf8());
}

void tst_Session::named_data()
{
    QTest::addColumn<Device>("device");
    QTest::addColumn<bool>("stop");
    QTest::addColumn<int>("outcome");
    QTest::addColumn<QString>("message"); // %1: the port

    QTest::newRow("generator connects") << Device::Generator << false << int(ConnectResult::Connected) << "";
    QTest::newRow("silence is no generator found")
        << Device::Silent << false << int(ConnectResult::NotFound) << "%1: no generator answered";
    QTest::newRow("another device's answer is quoted")
        << Device::Other << false << int(ConnectResult::NotAGenerator)
        << "%1: not a generator: \"HELLO 2.0\"";
    QTest::newRow("a missing port cannot be opened")
        << Device::None << false << int(ConnectResult::PortUnavailable)
        << "cannot open %1: No such file or directory";
    QTest::newRow("a stop ends it, the words left to the front")
        << Device::Generator << true << int(ConnectResult::Interrupted) << "";
}

void tst_Session::named()
{
    QFETCH(Device, device);
    QFETCH(bool, stop);
    QFETCH(int, outcome);
    QFETCH(QString, message);

    dds::PtyDevice board(optionsFor(device));
    QString path = QStringLiteral("/dev/no-such-generator");
    if (device != Device::None) {
        QVERIFY(board.start());
        path = QString::fromStdString(board.path());
    }
    ddslink::ConnectSettings settings;
    settings.port = path;
    settings.waitMs = 0;
    if (stop)
        settings.stop = [] { return true; };

    ddslink::Session session;
    const ConnectResult result = session.connect(settings);
    QCOMPARE(int(result.outcome), outcome);
    QCOMPARE(result.message, message.isEmpty() ? QString() : message.arg(path));
    QCOMPARE(session.port(), path);
    if (result.connected()) {
        QCOMPARE(session.ident(), QByteArray(dds::DeviceOptions().identLine.c_str()));
        QVERIFY(session.serial().isOpen());
    }
    if (stop)
        QVERIFY2(!session.serial().isOpen(), "a stopped identification leaves the port closed");
}

void tst_Session::autoSearch_data()
{
    QTest::addColumn<int>("generators");
    QTest::addColumn<int>("outcome");
    QTest::addColumn<QString>("message"); // %1, %2: the ports

    QTest::newRow("none found names each port and why")
        << 0 << int(ConnectResult::NotFound) << "no generator found among %1 (no answer), %2 (no answer)";
    QTest::newRow("one found connects") << 1 << int(ConnectResult::Connected) << "";
    QTest::newRow("two found is for the user to choose")
        << 2 << int(ConnectResult::Ambiguous)
        << "more than one generator found, name one with --port: %1 (%3), %2 (%3)";
}

void tst_Session::autoSearch()
{
    QFETCH(int, generators);
    QFETCH(int, outcome);
    QFETCH(QString, message);

    dds::PtyDevice first(optionsFor(generators >= 1 ? Device::Generator : Device::Silent));
    dds::PtyDevice second(optionsFor(generators >= 2 ? Device::Generator : Device::Silent));
    QVERIFY(first.start() && second.start());
    const QString a = QString::fromStdString(first.path());
    const QString b = QString::fromStdString(second.path());
    qputenv("QOFONWEX_EXTRA_PORTS", (a + QLatin1Char(':') + b).toUtf8());
    if (!ddslink::allPorts().filter(QRegularExpression(QStringLiteral("ttyUSB|ttyACM"))).isEmpty())
        QSKIP("a USB serial port on this machine would join the search");

    ddslink::ConnectSettings settings;
    settings.waitMs = 0;
    ddslink::Session session;
    const ConnectResult result = session.connect(settings);
    qunsetenv("QOFONWEX_EXTRA_PORTS");
    QCOMPARE(int(result.outcome), outcome);
    const QString ident = QString::fromStdString(dds::DeviceOptions().identLine);
    message.replace(QStringLiteral("%3"), ident);
    QCOMPARE(result.message, message.isEmpty() ? QString() : message.arg(a, b));
    if (result.connected()) {
        QCOMPARE(session.port(), a);
        // The next `auto` opens this one alone while it is there.
        QCOMPARE(ddslink::loadRemembered().path, a);
    } else {
        QVERIFY(ddslink::loadRemembered().isEmpty());
    }
}

// What the window and ddsctl advise after a permission error, from who may
// open the device file.
void tst_Session::permissionAdvice_data()
{
    QTest::addColumn<bool>("userMayOpen");
    QTest::addColumn<QString>("group");
    QTest::addColumn<bool>("groupMayOpen");
    QTest::addColumn<QString>("advice");

    const QString owner =
        QStringLiteral("Only the device's owner may open it; a udev rule can give its group "
                       "(usually dialout) read and write access.");
    QTest::newRow("the user may open it: a lock of another program's")
        << true << "dialout" << true << "The port is in use by another program; close it and try again.";
    QTest::newRow("dialout's port")
        << false << "dialout" << true
        << "You must be in the group that owns the device (dialout): sudo usermod "
           "-aG dialout $USER, then log in again.";
    QTest::newRow("another group's port: that group named")
        << false << "uucp" << true
        << "You must be in the group that owns the device (uucp): sudo usermod -aG uucp $USER, then log in "
           "again.";
    QTest::newRow("a group that may not open it: no group to join") << false << "dialout" << false << owner;
    QTest::newRow("a group with no name") << false << "" << true << owner;
}

void tst_Session::permissionAdvice()
{
    QFETCH(bool, userMayOpen);
    QFETCH(QString, group);
    QFETCH(bool, groupMayOpen);
    QFETCH(QString, advice);
    QCOMPARE(ddslink::permissionAdvice(ddslink::PortAccess{userMayOpen, group, groupMayOpen}), advice);
}

QTEST_GUILESS_MAIN(tst_Session)
#include "tst_session.moc"
