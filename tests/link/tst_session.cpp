// Finding, opening and identifying a generator as the library reports it:
// the outcome a front branches on and the words it shows, for each way a
// search ends, against emulated generators on ptys; what the link says
// when the device stops reading; and what sysfs says of one port, in a tree
// laid out as the kernel lays out USB serial adapters.
#include "frames.h"
#include "portaccess.h"
#include "ptydevice.h"
#include "session.h"
#include "sweep.h"
#include "tablefile.h"
#include "ttyfacts.h"

#include <QSerialPort>
#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

using ddslink::ConnectResult;

namespace {

// The kinds of device a test can put behind the port. None has no pty started for it: named()
// keeps a path that does not exist.
enum class Device { Generator, Silent, Other, None };

// What the link is asked to do once the device has stopped reading.
enum class Operation { Stop, Upload, Run, Retune, Calibration, Sweep };

// Runs one operation and reduces its own kind of result to one answer: whether the link says it
// was sent or done. writeTimesOut expects false from each of them.
bool perform(ddslink::GeneratorLink &link, Operation operation)
{
    const QByteArray sine = ddslink::waveformFrame(ddsproto::opSine, ddslink::tuningValue(1000));
    // An output that calibrationExchange needs; its value is not looked at, since the test asks
    // whether the frame went out.
    std::optional<double> ppm;
    // Three steps of 20 ms are 60 ms of dwell, little against a write timeout of a second, so the
    // time measured in writeTimesOut comes from the write and not from the sweep.
    ddslink::SweepPlan plan;
    plan.startHz = 100;
    plan.stopHz = 300;
    plan.steps = 3;
    plan.dwellMs = 20;
    QString error;
    switch (operation) {
    case Operation::Stop: return link.stop();
    case Operation::Upload: return link.upload(QByteArray(ddslink::tableSize, '\x55'));
    case Operation::Run: return link.run(sine).sent;
    case Operation::Retune: return link.retune(sine).sent;
    case Operation::Calibration:
        // Every answer but NotSent counts as sent, including one that says the firmware has no
        // calibration. A timed-out write must therefore be told apart from such a firmware.
        return link.calibrationExchange(ddslink::readCalibrationFrame(), &ppm)
               != ddslink::CalibrationAnswer::NotSent;
    case Operation::Sweep: return ddslink::playSweep(link, plan, ddslink::sweepFrequencies(plan, &error), {});
    }
    // An Operation added without a case ends up here, and the true makes writeTimesOut fail, which
    // is how the omission shows.
    return true;
}

// Options for the emulated device. Generator keeps the default identification line, which named()
// and autoSearch() later compare with; None gets the same options, but its board is not started.
dds::DeviceOptions optionsFor(Device device)
{
    dds::DeviceOptions options;
    options.paced = false;
    options.silent = device == Device::Silent;
    // An answer that does come but is not a generator's; named() expects it quoted in the message
    // word for word.
    if (device == Device::Other)
        options.identLine = "HELLO 2.0";
    return options;
}

// A file of the tree, with its text; false when it could not be written.
bool put(const QString &path, const QByteArray &text = QByteArray())
{
    // The result of mkpath is not checked here because a missing directory makes the open below
    // fail.
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    // The count written is compared with the size asked for, so a short write is a failure. With
    // no text, 0 equals 0 and an empty file is left, which is enough for the /dev entries.
    return file.open(QIODevice::WriteOnly) && file.write(text) == text.size();
}

// The target is stored as given and the system resolves it from the link's own directory, as with
// sysfs's relative links. It need not exist yet, but an existing entry at the path makes this
// false.
bool symlinkAt(const QString &path, const QString &target)
{
    QDir().mkpath(QFileInfo(path).path());
    return ::symlink(target.toLocal8Bit().constData(), path.toLocal8Bit().constData()) == 0;
}

// A tty in the tree: its class entry, and its `device` link when it has one.
bool tty(const QString &root, const QString &ttyDir, const QString &device)
{
    // The tty's name is the last part of its directory: pnp0/00:00/tty/ttyS0 gives ttyS0, used for
    // both the class entry and the file under /dev.
    const QString name = QFileInfo(ttyDir).fileName();
    QDir().mkpath(root + QStringLiteral("/sys/devices/") + ttyDir);
    // From sys/class/tty, ../../devices/ leads to sys/devices, so the class entry resolves to the
    // directory made above. An empty device leaves out the device link, as for a virtual tty.
    return symlinkAt(root + QStringLiteral("/sys/class/tty/") + name,
                     QStringLiteral("../../devices/") + ttyDir)
           && (device.isEmpty()
               || symlinkAt(root + QStringLiteral("/sys/devices/") + ttyDir + QStringLiteral("/device"),
                            device))
           && put(root + QStringLiteral("/dev/") + name);
}

// Three adapters on a root hub that has a serial number of its own (as
// every root hub has: its controller's address), an on-board UART, a
// virtual tty, and a pseudo-terminal behind a link, as the emulator makes.
bool makeTree(const QString &root)
{
    // The root hub is the ancestor of the three adapters, so a search that climbs past an adapter
    // reaches the hub's idVendor and serial files.
    const QString hub = QStringLiteral("pci0000:00/0000:00:14.0/usb1");
    const QString devices = root + QStringLiteral("/sys/devices/");
    // The chain stops at the first entry that fails, and the caller's QVERIFY reports it. The
    // device links are relative to the tty's directory: for ttyUSB0 three steps up is the
    // interface 1-1:1.0, and ttyUSB0 below it is the port; for ttyACM0 three steps up is 1-2, and
    // 1-2:1.0 below it is the interface. The USB device is thus two levels above the link's target
    // in the first case and one in the second.
    return put(devices + hub + QStringLiteral("/idVendor"), "1d6b\n")
           && put(devices + hub + QStringLiteral("/serial"), "0000:00:14.0\n")
           // An FTDI adapter: usb-serial's port between the interface and the tty.
           && put(devices + hub + QStringLiteral("/1-1/idVendor"), "0403\n")
           && put(devices + hub + QStringLiteral("/1-1/serial"), "A10KZP3B\n")
           && put(devices + hub + QStringLiteral("/1-1/idProduct"), "6001\n")
           && tty(root, hub + QStringLiteral("/1-1/1-1:1.0/ttyUSB0/tty/ttyUSB0"),
                  QStringLiteral("../../../ttyUSB0"))
           && symlinkAt(root + QStringLiteral("/dev/serial/by-id/usb-FTDI_FT232R_A10KZP3B-if00-port0"),
                        QStringLiteral("../../ttyUSB0"))
           // A board's own CDC ACM interface: the tty hangs off the interface.
           && put(devices + hub + QStringLiteral("/1-2/idVendor"), "2341\n")
           && put(devices + hub + QStringLiteral("/1-2/serial"), "75833353035351F0A1C1\n")
           && put(devices + hub + QStringLiteral("/1-2/idProduct"), "0043\n")
           && tty(root, hub + QStringLiteral("/1-2/1-2:1.0/tty/ttyACM0"), QStringLiteral("../../../1-2:1.0"))
           // A CH340 without a serial number.
           && put(devices + hub + QStringLiteral("/1-3/idVendor"), "1a86\n")
           && put(devices + hub + QStringLiteral("/1-3/idProduct"), "7523\n")
           && tty(root, hub + QStringLiteral("/1-3/1-3:1.0/ttyUSB1/tty/ttyUSB1"),
                  QStringLiteral("../../../ttyUSB1"))
           && tty(root, QStringLiteral("pnp0/00:00/tty/ttyS0"), QStringLiteral("../../../00:00"))
           && tty(root, QStringLiteral("virtual/tty/tty"), QString())
           && put(root + QStringLiteral("/dev/pts/3"))
           && symlinkAt(root + QStringLiteral("/tmp/ttyDDS0"), QStringLiteral("../dev/pts/3"));
}

} // namespace

// The enums serve as column types, so they need a metatype, declared at global scope and before
// the first use. Outcomes travel as int instead and need none.
Q_DECLARE_METATYPE(Device)
Q_DECLARE_METATYPE(Operation)

class tst_Session : public QObject
{
    Q_OBJECT

private slots:
    // QTest calls init() by name before every row of every test, not once per function.
    void init();
    void named_data();
    void named();
    void autoSearch_data();
    void autoSearch();
    void writeTimesOut_data();
    void writeTimesOut();
    void ttyFacts_data();
    void ttyFacts();
    void permissionAdvice_data();
    void permissionAdvice();

private:
    // Owns the current case's config directory. Assigning the next one deletes it with its
    // contents.
    std::unique_ptr<QTemporaryDir> config_;
};

void tst_Session::init()
{
    // The generator found is remembered in the config directory: each case its own.
    config_ = std::make_unique<QTemporaryDir>();
    // This has to be set before a session connects. autoSearch() depends on the directory being
    // empty: nothing remembered from an earlier row may steer its search or its last check.
    qputenv("XDG_CONFIG_HOME", config_->path().toUtf8());
}

// The rows pair an outcome with the exact words shown for it. An empty message means that the
// result carries none, which holds for a connection and for a stop.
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
    // The device is a working generator, the same as in the first row, so the stop alone makes the
    // difference in outcome.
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
    // The path stays as it is for Device::None, and the row's message then expects the system's
    // text for a missing file.
    QString path = QStringLiteral("/dev/no-such-generator");
    if (device != Device::None) {
        QVERIFY(board.start());
        path = QString::fromStdString(board.path());
    }
    ddslink::ConnectSettings settings;
    settings.port = path;
    settings.waitMs = 0;
    // The callback says stop from its first call on. In the other rows it stays unset, so nothing
    // interrupts the search.
    if (stop)
        settings.stop = [] { return true; };

    ddslink::Session session;
    const ConnectResult result = session.connect(settings);
    QCOMPARE(int(result.outcome), outcome);
    // The empty message is kept away from arg(), which warns when a string has no place marker to
    // fill.
    QCOMPARE(result.message, message.isEmpty() ? QString() : message.arg(path));
    // The session names the port it was asked for even when the connection failed, so a front can
    // still say which port it was.
    QCOMPARE(session.port(), path);
    if (result.connected()) {
        // One row connects, the Generator's, and it runs with the default options, so a fresh
        // DeviceOptions holds the line to expect.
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
    // Both markers %3 stand for the identification line, which is the same for the two devices. It
    // is filled in by the test, because the row does not know it.
    QTest::newRow("two found is for the user to choose")
        << 2 << int(ConnectResult::Ambiguous)
        << "more than one generator found, name one with --port: %1 (%3), %2 (%3)";
}

void tst_Session::autoSearch()
{
    QFETCH(int, generators);
    QFETCH(int, outcome);
    QFETCH(QString, message);

    // The count fills from the first device on: 0 makes both silent, 1 makes the first a
    // generator, 2 makes both. With one generator, the port found must therefore be the first.
    dds::PtyDevice first(optionsFor(generators >= 1 ? Device::Generator : Device::Silent));
    dds::PtyDevice second(optionsFor(generators >= 2 ? Device::Generator : Device::Silent));
    QVERIFY(first.start() && second.start());
    const QString a = QString::fromStdString(first.path());
    const QString b = QString::fromStdString(second.path());
    // The two pty paths are handed to the search through the environment, separated by a colon, in
    // the order in which the messages name them.
    qputenv("QOFONWEX_EXTRA_PORTS", (a + QLatin1Char(':') + b).toUtf8());
    // The messages list the exact ports searched, so a real adapter would change the text and
    // could itself answer as a generator.
    if (!ddslink::allPorts().filter(QRegularExpression(QStringLiteral("ttyUSB|ttyACM"))).isEmpty())
        QSKIP("a USB serial port on this machine would join the search");

    // No port is named in the settings, which is what makes the connection a search here, unlike
    // in named().
    ddslink::ConnectSettings settings;
    settings.waitMs = 0;
    ddslink::Session session;
    const ConnectResult result = session.connect(settings);
    // The variable belongs to the whole process. It is cleared before the checks, because a
    // failing QCOMPARE returns at once and would leave it set for later tests.
    qunsetenv("QOFONWEX_EXTRA_PORTS");
    QCOMPARE(int(result.outcome), outcome);
    const QString ident = QString::fromStdString(dds::DeviceOptions().identLine);
    // arg(a, b) below fills two markers and would leave %3 in the text, so the identification line
    // goes in first. In a row without %3 this changes nothing.
    message.replace(QStringLiteral("%3"), ident);
    QCOMPARE(result.message, message.isEmpty() ? QString() : message.arg(a, b));
    if (result.connected()) {
        QCOMPARE(session.port(), a);
        // The next `auto` opens this one alone while it is there.
        QCOMPARE(ddslink::loadRemembered().path, a);
    } else {
        // Neither a failed search nor an ambiguous one may leave a choice behind, or a later
        // search would start from a port that the user never picked.
        QVERIFY(ddslink::loadRemembered().isEmpty());
    }
}

// Each row is one way to write to the device. The upload, RUN and the sweep consist of several
// writes, so they also show whether an operation goes on after its first one failed.
void tst_Session::writeTimesOut_data()
{
    QTest::addColumn<Operation>("operation");
    QTest::newRow("a break") << Operation::Stop;
    QTest::newRow("an upload stops at its break") << Operation::Upload;
    QTest::newRow("RUN stops at its break") << Operation::Run;
    QTest::newRow("a retune") << Operation::Retune;
    QTest::newRow("a calibration frame is not sent, not a firmware without one") << Operation::Calibration;
    QTest::newRow("a sweep ends at its break") << Operation::Sweep;
}

// A device that stops reading: the write times out, the caller is told so
// and why, and the bytes Qt still held never reach the device afterwards.
void tst_Session::writeTimesOut()
{
    QFETCH(Operation, operation);
    dds::PtyDevice board(optionsFor(Device::Generator));
    QVERIFY(board.start());
    ddslink::ConnectSettings settings;
    settings.port = QString::fromStdString(board.path());
    settings.waitMs = 0;
    ddslink::Session session;
    // Connecting needs a device that reads and answers, so the board goes deaf after this and not
    // before.
    QVERIFY(session.connect(settings).connected());
    ddslink::GeneratorLink &link = session.link();

    QVERIFY(board.setReading(false));
    // The bytes of the identification are dropped here, after reading has stopped, so that what
    // received() holds later came after this point.
    board.clearRecords();
    QElapsedTimer timer;
    timer.start();
    QVERIFY2(!perform(link, operation), "a write that timed out was reported as done");
    // The time is taken right after the operation, so the checks below do not count towards it.
    const qint64 took = timer.elapsed();
    qInfo("failed after %lld ms", took);
    // The limit is spelled out in this text while the bound below uses writeTimeoutMs, so a
    // changed timeout has to be changed here as well.
    QCOMPARE(link.errorString(), QStringLiteral("write timed out after 1000 ms"));
    QVERIFY2(!link.lost(), "a device that stops reading is not a port that vanished");
    // What follows a failed write is not tried: one timeout, not one per frame.
    QVERIFY2(took < 2 * ddslink::writeTimeoutMs, qPrintable(QString::number(took)));

    // Reading again, the device gets the next frame alone: nothing held back
    // from the failed one comes out with it.
    QVERIFY(board.setReading(true));
    // A stop serves as the next frame because what it puts on the wire is known: the break frame
    // compared below.
    QVERIFY(link.stop());
    // QTRY_VERIFY keeps the event loop running while it polls. The test is for at least four
    // bytes, not exactly four, so surplus bytes get through to the comparison and fail there with
    // their content shown.
    QTRY_VERIFY(board.received().size() >= 4);
    QTest::qWait(200); // nothing more comes
    QByteArray wire;
    for (const auto &r : board.received())
        wire.append(char(r.byte));
    // Compared as hex so that a failure prints the bytes in readable form. Leftovers of the failed
    // frame would show up before or after the break.
    QCOMPARE(wire.toHex(), ddslink::breakFrame().toHex());
    QCOMPARE(link.errorString(), session.serial().errorString()); // a write that went out clears it
}

// The ports are paths inside the tree from makeTree(). An empty name means that the port has no
// entry under sys/class/tty; an empty serial or usb column means that nothing was found there.
void tst_Session::ttyFacts_data()
{
    QTest::addColumn<QString>("port"); // in the tree
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("serial");
    QTest::addColumn<QString>("usb"); // vendor:product, empty when not USB

    QTest::newRow("an FTDI adapter's serial number") << "dev/ttyUSB0"
                                                     << "ttyUSB0"
                                                     << "A10KZP3B"
                                                     << "0403:6001";
    // The link resolves to dev/ttyUSB0, so the facts must equal those of the row above and not
    // carry the link's long name.
    QTest::newRow("through /dev/serial/by-id: the tty's own name")
        << "dev/serial/by-id/usb-FTDI_FT232R_A10KZP3B-if00-port0"
        << "ttyUSB0"
        << "A10KZP3B"
        << "0403:6001";
    QTest::newRow("a CDC ACM board: the device above its interface") << "dev/ttyACM0"
                                                                     << "ttyACM0"
                                                                     << "75833353035351F0A1C1"
                                                                     << "2341:0043";
    // Device 1-3 has an idVendor but no serial file. The search has to end there with an empty
    // serial number; climbing on would return the hub's 0000:00:14.0.
    QTest::newRow("an adapter without one: none, not the hub's") << "dev/ttyUSB1"
                                                                 << "ttyUSB1"
                                                                 << ""
                                                                 << "1a86:7523";
    QTest::newRow("an on-board UART is not USB") << "dev/ttyS0"
                                                 << "ttyS0"
                                                 << ""
                                                 << "";
    QTest::newRow("a virtual tty has no device") << "dev/tty"
                                                 << "tty"
                                                 << ""
                                                 << "";
    // The link resolves to dev/pts/3, for which the tree has no class entry, so the name is empty
    // too and not ttyDDS0.
    QTest::newRow("a pseudo-terminal behind a link is not in sysfs") << "tmp/ttyDDS0"
                                                                     << ""
                                                                     << ""
                                                                     << "";
    QTest::newRow("a missing port") << "dev/ttyUSB7"
                                    << ""
                                    << ""
                                    << "";
}

void tst_Session::ttyFacts()
{
    QFETCH(QString, port);
    QFETCH(QString, name);
    QFETCH(QString, serial);
    QFETCH(QString, usb);
    QTemporaryDir root;
    QVERIFY(makeTree(root.path()));
    // The second argument puts the tree's sys directory in place of the system's, so the result
    // does not depend on the adapters of the machine that runs the test.
    const ddslink::TtyFacts facts =
        ddslink::ttyFacts(root.filePath(port), root.filePath(QStringLiteral("sys")));
    QCOMPARE(facts.name, name);
    QCOMPARE(facts.usbSerial, serial);
    // The ids are padded to four hexadecimal digits as in the idVendor and idProduct files: 0x2341
    // and 0x43 give 2341:0043. A vendor of 0 stands for a port that is not USB and gives an empty
    // string.
    const QString ids = facts.vendor ? QStringLiteral("%1:%2")
                                           .arg(facts.vendor, 4, 16, QLatin1Char('0'))
                                           .arg(facts.product, 4, 16, QLatin1Char('0'))
                                     : QString();
    QCOMPARE(ids, usb);
}

// What the window and ddsctl advise after a permission error, from who may
// open the device file.
void tst_Session::permissionAdvice_data()
{
    QTest::addColumn<bool>("userMayOpen");
    QTest::addColumn<QString>("group");
    QTest::addColumn<bool>("groupMayOpen");
    QTest::addColumn<QString>("advice");

    // The advice for two rows below: joining a group helps neither when the group itself may not
    // open the file nor when there is no group name to give to usermod.
    const QString owner =
        QStringLiteral("Only the device's owner may open it; a udev rule can give its group "
                       "(usually dialout) read and write access.");
    // If the file's permissions let the user in, they cannot be the reason for the error, so the
    // advice speaks of another program and the group columns do not matter.
    QTest::newRow("the user may open it: a lock of another program's")
        << true << "dialout" << true << "The port is in use by another program; close it and try again.";
    QTest::newRow("dialout's port")
        << false << "dialout" << true
        << "You must be in the group that owns the device (dialout): sudo usermod "
           "-aG dialout $USER, then log in again.";
    // The group's name appears twice, in the explanation and in the command, and both must follow
    // the device. A fixed dialout would pass the row above but not this one.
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
    // The access facts are built by hand in the struct's member order, so no device file with
    // special permissions and no particular user are needed.
    QCOMPARE(ddslink::permissionAdvice(ddslink::PortAccess{userMayOpen, group, groupMayOpen}), advice);
}

// As the ptys and the file tree need no window system, a QCoreApplication is enough and the test
// runs without a display.
QTEST_GUILESS_MAIN(tst_Session)
#include "tst_session.moc"
