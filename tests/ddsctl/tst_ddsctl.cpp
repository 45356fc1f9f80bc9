// ddsctl as a user runs it: the program against emulated generators on ptys,
// its output, its exit codes and what reaches the wire.
#include "../support/daclog.h"
#include "../support/measure.h"
#include "../support/program.h"
#include "options.h"
#include "portchoice.h"
#include "ptydevice.h"
#include "tablefile.h"

#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <memory>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// Runs ddsctl with extra ports (colon-separated) and waits for it. Each run
// remembers its generator in a configuration of its own (configHome, else a
// new one), so that a pty number used again by a later test is not taken for
// an earlier test's generator.
Outcome runDdsctl(const QStringList &arguments, const QString &extraPorts = QString(), int timeoutMs = 20000,
                  const QString &configHome = QString())
{
    // The folder goes when this function returns, after the program has ended, so nothing
    // remembered there outlives the run. It is made even when configHome is given and then stays
    // unused.
    QTemporaryDir fresh;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Set even when extraPorts is empty: the empty value replaces one inherited from the tester's
    // shell, which would otherwise add ports to the run.
    env.insert(QStringLiteral("QOFONWEX_EXTRA_PORTS"), extraPorts);
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), configHome.isEmpty() ? fresh.path() : configHome);
    // Taken out so that a run without --port really has no port named to it; the tests of the
    // automatic choice depend on that.
    env.remove(QStringLiteral("DDS_PORT"));
    return runProgram(QStringLiteral(DDSCTL), arguments, env, timeoutMs);
}

// Joins the recorded bytes in order of arrival, without their times. Frames are four bytes each
// and stand back to back, so a test can compare the whole as hex, skip the handshake with mid(8),
// or take right(4) for the last frame.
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
    // One opcode byte, then a 24-bit value with its high byte first: 53 00 af c8 is 'S' with
    // 45000.
    QByteArray bytes;
    double ms;
};
// Cuts the record into frames by position, not by content. A table's 128 raw bytes would come out
// as 32 frames that were none, so the tests that call this upload no table. One to three bytes
// left at the end are dropped.
QVector<WireFrame> frames(const dds::PtyDevice &device)
{
    const auto received = device.received();
    QVector<WireFrame> result;
    // i is the index of a frame's last byte: 3, 7, 11 and so on. With ten bytes received the
    // frames end at 3 and 7 and the last two bytes are left out; with fewer than four the loop
    // does not run, so received[3] below exists whenever it is read.
    for (size_t i = 3; i < received.size(); i += 4) {
        QByteArray bytes;
        for (size_t j = i - 3; j <= i; ++j)
            bytes.append(char(received[j].byte));
        // Measured from the end of the first frame, so that one has 0 ms and the difference of two
        // frames' values is the time between their last bytes.
        const double ms = std::chrono::duration<double, std::milli>(received[i].at - received[3].at).count();
        result.append({bytes, ms});
    }
    return result;
}

// Builds the text that toHex() gives for a frame, in lower case and padded to six digits: 'S' and
// 45000 make "53" + "00afc8". A value above 24 bits is not cut; it gives a longer text, which then
// equals no frame.
QByteArray frameHex(char opcode, quint32 n)
{
    return QByteArray(1, opcode).toHex() + QByteArray::number(n, 16).rightJustified(6, '0');
}

// A line that does not parse gives an empty object, whose fields read as undefined. Callers
// therefore see broken output as a failed comparison of a field, not as an error here.
QJsonObject jsonLine(const QByteArray &line)
{
    return QJsonDocument::fromJson(line).object();
}

// What ddsctl wrote to a terminal on its stderr, as a shell user sees it.
struct TerminalOutcome {
    // Stays -1 when no pty could be had or the program ran past its time, so a test that expects 0
    // fails in both cases.
    int code = -1;
    QByteArray out;
    // What was read from the pty's master side. The terminal turns line ends into CR LF unless
    // told otherwise, so the tests search in this text and do not compare it whole.
    QByteArray terminal;
};

// Gives the program a pty as its stderr and leaves stdout on QProcess's pipe. Progress and results
// thus arrive apart, as for a user who redirects stdout to a file and watches the terminal.
TerminalOutcome runOnTerminal(const QStringList &arguments, int timeoutMs = 20000)
{
    TerminalOutcome outcome;
    // O_NOCTTY keeps the pty from becoming the test's own controlling terminal, through which its
    // hang-up could reach the test process.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    // The other side can be opened once grantpt and unlockpt have run, so both come before its
    // name is handed to the process below.
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0)
        return outcome;
    ::fcntl(master, F_SETFL, O_NONBLOCK);
    // Declared before the process, so it is destroyed after it: the configuration folder is there
    // as long as the program may write to it.
    QTemporaryDir config;
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), config.path());
    env.insert(QStringLiteral("QOFONWEX_EXTRA_PORTS"), QString());
    process.setProcessEnvironment(env);
    // ptsname gives the path of the pty's other side. With that file as its stderr the program
    // finds a terminal there.
    process.setStandardErrorFile(QString::fromLocal8Bit(::ptsname(master)));
    process.start(QStringLiteral(DDSCTL), arguments);
    QElapsedTimer timer;
    timer.start();
    char buffer[4096];
    // Drained as it comes: a full terminal would hold the program up.
    while (!process.waitForFinished(20) && timer.elapsed() < timeoutMs)
        for (ssize_t n; (n = ::read(master, buffer, sizeof buffer)) > 0;)
            outcome.terminal.append(buffer, int(n));
    // Read once more after the end: what the program wrote between the last read and its exit is
    // still queued in the pty. The master does not block, so the loop ends on an error return once
    // the queue is empty.
    for (ssize_t n; (n = ::read(master, buffer, sizeof buffer)) > 0;)
        outcome.terminal.append(buffer, int(n));
    ::close(master);
    // Still running means that the time was up. The process is killed and waited for, and code
    // stays -1, while the terminal text read so far is kept for the failure message.
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished();
        return outcome;
    }
    outcome.code = process.exitCode();
    // QProcess has collected stdout while the loop waited, so the program could not stall on a
    // full pipe there either.
    outcome.out = process.readAllStandardOutput();
    return outcome;
}

// A port another program holds as Qt and pyserial's exclusive mode do.
struct ExclusiveHold {
    // The descriptor that holds the port, or -1 if the port could not be opened or the exclusive
    // mode not set. A test checks it before it relies on the hold.
    int fd = -1;
    explicit ExclusiveHold(const std::string &path)
    {
        // O_NONBLOCK lets the open return without waiting for a carrier, and O_NOCTTY keeps the
        // port from becoming the test's controlling terminal.
        fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd >= 0 && ::ioctl(fd, TIOCEXCL) != 0) {
            ::close(fd);
            // An open port without the exclusive mode would not be the situation the tests want,
            // so it counts as no hold at all.
            fd = -1;
        }
    }
    // Runs at the end of the test's scope, also when a failed QCOMPARE or QVERIFY returns from the
    // slot early.
    ~ExclusiveHold()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// A lock file naming this process as the holder of a /dev/pts port, as Qt
// writes one: its pid, then its executable's name.
struct LockFile {
    // Empty when no file was made, which tells the test to skip and the destructor to remove
    // nothing.
    QString path;
    explicit LockFile(const std::string &device)
        : path(QStringLiteral("/run/lock/LCK..") + QString::fromStdString(device).mid(5).replace('/', '_'))
    {
        // The name is built from the device path without its "/dev/" and with each slash as an
        // underscore: /dev/pts/7 gives /run/lock/LCK..pts_7.
        QFile file(path);
        // NewOnly makes the open fail if the file exists, so a lock that another program has on
        // the same port is neither overwritten here nor removed at the end.
        if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
            path.clear();
        else
            file.write(QByteArray::number(qint64(::getpid())) + '\n'
                       + QFileInfo(QCoreApplication::applicationFilePath()).fileName().toUtf8() + '\n');
    }
    // Removes the file this object made itself; a left one would name a running process as holder
    // for as long as the test program lives.
    ~LockFile()
    {
        if (!path.isEmpty())
            QFile::remove(path);
    }
};

} // namespace

// Qt Test calls each slot named X_data before X and then runs X once for each row it added. The
// slots build their own emulated generators and temporary folders, so none depends on what an
// earlier one left.
class TestDdsctl : public QObject
{
    Q_OBJECT

private slots:
    void frequencyTexts_data();
    void frequencyTexts();
    void exitCodes_data();
    void exitCodes();
    void permissionDenied_data();
    void permissionDenied();
    void identifyAndRun();
    void rememberedWrittenOnlyWhenChanged();
    void networkLibrariesOnlyWhereServed_data();
    void networkLibrariesOnlyWhereServed();
    void arbitraryUploadsFirst();
    void presetsByName();
    void missingInputs_data();
    void missingInputs();
    void loadAndStop();
    void portsProbe();
    void autoPort_data();
    void autoPort();
    void sweepOnTheWire_data();
    void sweepOnTheWire();
    void interruptedSweepStops_data();
    void interruptedSweepStops();
    void deviceLostMidSweep();
    void boardSweepOnTheWire_data();
    void boardSweepOnTheWire();
    void boardSweepRefusedByAnOlderFirmware();
    void boardSweepInterrupted();
    void sweepOnSimulatedBoard();
    void resettingBoardFirstTry_data();
    void resettingBoardFirstTry();
    void sweepRepliesAfterBabble();
    void commandHelp_data();
    void commandHelp();
    void helpInManPage();
    void argumentForms_data();
    void argumentForms();
    void jsonErrors_data();
    void jsonErrors();
    void verboseHandshake();
    void progressOnTerminal_data();
    void progressOnTerminal();
    void strictTableFiles_data();
    void strictTableFiles();
    void busyPort_data();
    void busyPort();
    void staleLockIsNoHolder_data();
    void staleLockIsNoHolder();
    void autoSkipsBusyPorts();
    void autoOpensRememberedAlone();
    void rememberedAmong_data();
    void rememberedAmong();
    void slowReplies_data();
    void slowReplies();
    void sweepKeepsDwellAfterStall();
    void sweepStopsOnPipeClosed();
    void tableInputWaitEndsOnSignal_data();
    void tableInputWaitEndsOnSignal();
    void serveEndsOnSignal_data();
    void serveEndsOnSignal();
    void runIntoClosedPipeLeavesTone();
    void staleExclusiveIsFree_data();
    void staleExclusiveIsFree();
    void liveExclusiveHolderNamed();
    void staleExclusiveReleasedForAnyUser();
    void fileNamesAsBytes_data();
    void fileNamesAsBytes();
    void calibrateOnTheWire_data();
    void calibrateOnTheWire();
    void calibrateRefused_data();
    void calibrateRefused();
    void calibrateMeasuredOnBoard();
    void writesTimeOut_data();
    void writesTimeOut();
};

// The third column is compared in the valid rows alone; the 0.0 of a refused text is a filler, not
// an expected result.
void TestDdsctl::frequencyTexts_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<double>("hz");

    QTest::newRow("plain") << "1000" << true << 1000.0;
    QTest::newRow("decimal") << "440.5" << true << 440.5;
    QTest::newRow("k") << "1k" << true << 1000.0;
    // The unit multiplies the number before it, decimals included: 2.5 times 1000 is 2500 Hz.
    QTest::newRow("kHz") << "2.5kHz" << true << 2500.0;
    QTest::newRow("Hz") << "20Hz" << true << 20.0;
    QTest::newRow("space before unit") << "0.5 kHz" << true << 500.0;
    // Both ends of the range are part of it: 50k is taken here and 50001 refused below, and 0 is
    // taken as well.
    QTest::newRow("upper limit") << "50k" << true << 50000.0;
    QTest::newRow("zero") << "0" << true << 0.0;
    QTest::newRow("above the limit") << "50001" << false << 0.0;
    QTest::newRow("negative") << "-1" << false << 0.0;
    QTest::newRow("not a number") << "abc" << false << 0.0;
    // The usual number parsers take "nan" as a number, and it compares false with either limit, so
    // a plain range check would let it by.
    QTest::newRow("nan") << "nan" << false << 0.0;
    QTest::newRow("empty") << "" << false << 0.0;
    // Refused as a whole: reading the 5 and ignoring the rest would play 5 Hz.
    QTest::newRow("other unit") << "5MHz" << false << 0.0;
    // Must not be read as 1000 with something after it, which is how a decimal comma would quietly
    // lose its fraction.
    QTest::newRow("comma decimal") << "1000,5" << false << 0.0;
}

// Calls the parser directly, without starting the program. The whole path from a bad text to exit
// code 2 is covered by the rows of exitCodes.
void TestDdsctl::frequencyTexts()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QFETCH(double, hz);
    // Starts at a value outside the valid range, so a parser that reports success without storing
    // a result fails the comparison.
    double parsed = -1;
    QString error;
    QCOMPARE(ddsctl::parseFrequency(text, &parsed, &error), valid);
    if (valid)
        QCOMPARE(parsed, hz);
    else
        QVERIFY(!error.isEmpty());
}

// The rows pin down what the codes stand for: 0 for done, 1 when the device does not answer as a
// generator, 2 when the command itself or one of its inputs is refused, 3 when the port cannot be
// opened.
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
        << QStringList{"load", "/nonexistent/t.txt"} << "good" << 2 << "cannot open /nonexistent/t.txt";
    QTest::newRow("missing argument") << QStringList{"load"} << "good" << 2 << "usage";
    // The run appends a valid "--wait 0" after this one, so the row also shows that a bad value is
    // refused although a good one follows it.
    QTest::newRow("bad --wait") << QStringList{"--wait", "soon", "identify"} << "good" << 2 << "--wait";
    // The row names its own port, and "none" keeps the emulator's from being put in front of it.
    QTest::newRow("port cannot be opened")
        << QStringList{"--port", "/nonexistent/tty", "identify"} << "none" << 3 << "cannot open";
    QTest::newRow("silent device") << QStringList{"identify"} << "silent" << 1 << "no generator answered";
    QTest::newRow("not a generator") << QStringList{"run", "sine", "1k"} << "other" << 1 << "not a generator";
    // 50000 Hz in steps of 1e-9 Hz are 5e13 points, far above the 2147483647 that an int holds.
    // The count has to be checked before it is turned into one.
    QTest::newRow("a step so small that the points overflow an int")
        << QStringList{"sweep", "0", "50k", "--step", "1e-9"} << "good" << 2
        << "a sweep has 1 to 1000000 points";
    QTest::newRow("a board sweep and a stepped one's options")
        << QStringList{"sweep", "20", "20k", "--time", "5", "--dwell", "300"} << "good" << 2
        << "--time and --dwell exclude each other";
    // 0 lies below the shortest time of 0.001 s; the wire test takes exactly that shortest time.
    QTest::newRow("a board sweep of no time") << QStringList{"sweep", "20", "20k", "--time", "0"} << "good"
                                              << 2 << "a sweep's time is 0.001 to 3600 s";
    // A logarithmic sweep multiplies the frequency by a constant ratio, and no ratio leads away
    // from 0.
    QTest::newRow("a logarithmic board sweep from 0 Hz")
        << QStringList{"sweep", "0", "20k", "--time", "5", "--log"} << "good" << 2 << "above 0 Hz";
    QTest::newRow("a board sweep of 3 passes")
        << QStringList{"sweep", "20", "20k", "--time", "5", "--repeat", "3"} << "good" << 2
        << "--repeat with --time is 1, or 0";
    // The empty message turns the check of stderr off; exit code 0 also leaves stdout unchecked,
    // since here it holds the reply.
    QTest::newRow("done") << QStringList{"run", "sine", "1k"} << "good" << 0 << "";
}

// Starts an emulator of the kind the row names and runs one command on it, then checks the exit
// code, the message and that a failed command printed nothing on stdout, where a script would take
// it for a result.
void TestDdsctl::exitCodes()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, device);
    QFETCH(int, code);
    QFETCH(QString, message);

    dds::DeviceOptions options;
    // Both flags stay false for "good" and "none"; "silent" gets no answer at all, while "other"
    // gets an answer that is not a generator's.
    options.silent = device == QLatin1String("silent");
    options.lowercase = device == QLatin1String("other");
    dds::PtyDevice generator(options);
    QVERIFY(generator.start());
    QStringList all = arguments;
    // The path is put in front first and then --port in front of the path, so the list ends up as
    // --port PATH and then the row's arguments. A row with a --port of its own is left as it is.
    if (device != QLatin1String("none") && !arguments.contains(QStringLiteral("--port")))
        all.prepend(QString::fromStdString(generator.path())), all.prepend(QStringLiteral("--port"));
    // With a wait of 0 the rows without a usable device fail at once. It stands behind the
    // command, where global options are accepted too.
    const Outcome outcome = runDdsctl(all << QStringLiteral("--wait") << QStringLiteral("0"));
    QCOMPARE(outcome.code, code);
    // Each message has to begin with the program's name, except that the usage text may be printed
    // without it.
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

// The two rows differ in the file's mode alone. The advice has to follow from it, since joining a
// group helps only where the group may open the port.
void TestDdsctl::permissionDenied_data()
{
    QTest::addColumn<QString>("group");
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("advice");

    // 0660 lets the group read and write, so joining dialout would give access.
    QTest::newRow("a port of dialout: join it")
        << "dialout" << 0660
        << "Permission denied. You must be in the group that owns the device (dialout): sudo usermod -aG "
           "dialout $USER, then log in again.\n";
    // 0600 shuts the group out as well: a user who joined it would still be refused, so the text
    // must not send him there.
    QTest::newRow("a port its group may not open either: no group to join")
        << "dialout" << 0600
        << "Permission denied. Only the device's owner may open it; a udev rule can give its group (usually "
           "dialout) read and write access.\n";
}

// A port the user may not open, as a user outside its group meets it: ddsctl
// run by an unprivileged user (root opens every file), on a file of root's.
void TestDdsctl::permissionDenied()
{
    // The slot needs root twice: to give a file to another group and to start the program as
    // another user. Without that, without setpriv or without a dialout group it is skipped, not
    // failed.
    QFETCH(QString, group);
    QFETCH(int, mode);
    QFETCH(QString, advice);

    const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
    if (::geteuid() != 0 || setpriv.isEmpty())
        QSKIP("a port this user cannot open needs another user: run as root, with setpriv (util-linux)");
    const struct group *owner = ::getgrnam(group.toUtf8().constData());
    if (!owner)
        QSKIP("this machine has no dialout group");
    QTemporaryDir dir;
    // QTemporaryDir makes its folder for the owner alone. Without this the other user could not
    // reach the file at all and the test would meet the folder's permissions instead of the
    // port's.
    QVERIFY(::chmod(QFile::encodeName(dir.path()).constData(), 0755) == 0);
    // An ordinary file with a port's name is enough, since the open is refused before it matters
    // what the file is.
    const QString port = dir.filePath(QStringLiteral("ttyS9"));
    QFile file(port);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    QVERIFY(::chown(QFile::encodeName(port).constData(), 0, owner->gr_gid) == 0);
    // chmod sets the mode exactly, whatever the umask took away when the file was created.
    QVERIFY(::chmod(QFile::encodeName(port).constData(), mode_t(mode)) == 0);

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.path());
    // setpriv changes user and group and then becomes ddsctl, so the exit code and stderr are
    // ddsctl's own. --clear-groups matters: root's additional groups would stay otherwise, and
    // dialout could be one of them.
    const Outcome outcome = runProgram(setpriv,
                                       {"--reuid=nobody", "--regid=nogroup", "--clear-groups", DDSCTL,
                                        "--port", port, "--wait", "0", "identify"},
                                       env, 20000);
    QCOMPARE(outcome.code, 3);
    // The whole of stderr is compared, so a second line or another wording fails; the line end is
    // part of the row's text.
    QCOMPARE(QString::fromUtf8(outcome.err), QStringLiteral("ddsctl: cannot open %1: %2").arg(port, advice));
}

// Follows a plain identify and then a run in JSON through all that can be observed: exit code,
// printed reply, bytes on the wire and what the generator plays in the end.
void TestDdsctl::identifyAndRun()
{
    dds::PtyDevice generator;
    QVERIFY(generator.start());
    const QString port = QString::fromStdString(generator.path());

    Outcome outcome = runDdsctl({"--port", port, "identify"});
    QCOMPARE(outcome.code, 0);
    QCOMPARE(outcome.out, QByteArray("DDS-AUDIO emulator 1.0\n"));

    // Drops the record of the identify command, so that the wire comparison below sees the second
    // command alone, from its first byte.
    generator.clearRecords();
    outcome = runDdsctl({"--port", port, "--json", "run", "tri", "1.4k"});
    QCOMPARE(outcome.code, 0);
    const QJsonObject result = jsonLine(outcome.out);
    QCOMPARE(result.value("port").toString(), port);
    QCOMPARE(result.value("wave").toString(), QStringLiteral("triangle"));
    QCOMPARE(result.value("hz").toDouble(), 1400.0);
    // 45 tuning steps make one hertz: 1400 * 45 = 63000.
    QCOMPARE(result.value("tuning").toInt(), 63000);
    QCOMPARE(result.value("reply").toString(), QStringLiteral("Tri 1400.00 Hz"));
    // Handshake (break, identify), then RUN: the output stopped by the handshake's
    // break, whose pause is over, so the frame alone.
    QCOMPARE(wire(generator).toHex(), QByteArray("420370dc490370dc") + frameHex('T', 63000));
    // Three frames are expected: break, identify and the wave. The first one's time is 0, so the
    // difference below is when the wave frame was complete.
    const QVector<WireFrame> run = frames(generator);
    QVERIFY2(run.last().ms - run.first().ms >= 249, "the frame waits out the break's pause");
    QCOMPARE(generator.output().wave, dds::Wave::Triangle);
}

// Uploads a ramp and compares what the generator plays value by value, so that a missing, doubled
// or shifted byte shows.
void TestDdsctl::arbitraryUploadsFirst()
{
    dds::PtyDevice generator;
    QVERIFY(generator.start());
    QTemporaryDir dir;
    QFile file(dir.filePath("ramp.txt"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    // Values 0, 2, 4 up to 254: no two are the same, so each position in the table can be told
    // from the others.
    for (int i = 0; i < 128; ++i)
        file.write(QByteArray::number(i * 2) + '\n');
    // Closing flushes the buffered text; the program started next would otherwise find the file
    // short or empty.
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

// The presets reach every build by name: `table presets` lists each of
// tablepresets.txt with the file the build made, and preset:NAME uploads
// what that file holds.
void TestDdsctl::presetsByName()
{
    // The list of presets is read from the source file, so a new preset there is covered without a
    // change here. The test does rely on one named heartbeat.
    QFile list(QStringLiteral(PRESETS_FILE));
    QVERIFY(list.open(QIODevice::ReadOnly));
    // A name is what stands before the first colon of a line; blank lines and those starting with
    // # are left out.
    QStringList names;
    for (const QByteArray &line : list.readAll().split('\n'))
        if (!line.isEmpty() && !line.startsWith('#'))
            names.append(QString::fromUtf8(line.left(line.indexOf(':'))));

    const Outcome listed = runDdsctl({"--json", "table", "presets"});
    QCOMPARE(listed.code, 0);
    QStringList found;
    // Filled while the list is read and used below to check the upload. If no heartbeat is listed
    // it stays empty, and reading the table fails with the reader's own message.
    QString heartbeatFile;
    for (const QByteArray &line : listed.out.split('\n')) {
        if (line.isEmpty())
            continue;
        const QJsonObject preset = QJsonDocument::fromJson(line).object();
        found.append(preset.value("name").toString());
        QVERIFY2(QFileInfo(preset.value("file").toString()).isFile(), line.constData());
        QVERIFY2(!preset.value("expression").toString().isEmpty(), line.constData());
        if (found.last() == QLatin1String("heartbeat"))
            heartbeatFile = preset.value("file").toString();
    }
    // Compares order as well as content: the command must list the presets in the order of the
    // file.
    QCOMPARE(found, names);

    QByteArray expected;
    QString error;
    // The file is read with the library's own reader, so the comparison is between what the file
    // holds and what arrived at the generator, not between two copies of the numbers in this test.
    QVERIFY2(ddslink::readTableFile(heartbeatFile, &expected, &error), qPrintable(error));
    dds::PtyDevice generator;
    QVERIFY(generator.start());
    const Outcome outcome = runDdsctl({"--port", QString::fromStdString(generator.path()), "run", "arb",
                                       "1000", "--table", "preset:heartbeat"});
    QCOMPARE(outcome.code, 0);
    const dds::Output played = generator.output();
    QCOMPARE(played.wave, dds::Wave::Arbitrary);
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(played.table), 128), expected);

    // Misspelled on purpose. The error has to quote the name as typed and go on with the presets
    // there are, square being the first.
    const Outcome unknown = runDdsctl({"table", "show", "preset:heartbeet"});
    QCOMPARE(unknown.code, 2);
    QVERIFY2(unknown.err.startsWith("ddsctl: no preset \"heartbeet\"; the presets: square, "), unknown.err);
}

// Every input that is not there is said in one form, whatever reads it.
void TestDdsctl::missingInputs_data()
{
    // The capital words are placeholders that missingInputs replaces: MISSING by a path that does
    // not exist, LOG and WAV by files that do.
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("missing");

    QTest::newRow("load") << QStringList{"load", "MISSING"} << "MISSING";
    QTest::newRow("run arb --table") << QStringList{"run", "arb", "100", "--table", "MISSING"} << "MISSING";
    QTest::newRow("table show") << QStringList{"table", "show", "MISSING"} << "MISSING";
    QTest::newRow("table from-csv") << QStringList{"table", "from-csv", "MISSING"} << "MISSING";
    QTest::newRow("table from-wav (libsndfile's reader)")
        << QStringList{"table", "from-wav", "MISSING"} << "MISSING";
    // Two rows for one command, each with one input missing and the other present, so that each of
    // the two is seen to be reported by its own path.
    QTest::newRow("response analyse: the recording")
        << QStringList{"response", "analyse", "MISSING", "--log", "LOG"} << "MISSING";
    QTest::newRow("response analyse: the log")
        << QStringList{"response", "analyse", "WAV", "--log", "MISSING"} << "MISSING";
}

// Whichever code opens the input, a table reader, a CSV reader, libsndfile or the analysis, the
// user must get the same line with the path and the system's reason.
void TestDdsctl::missingInputs()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, missing);

    // The other inputs are there: a sweep's log, and a file in its place of the recording.
    QTemporaryDir dir;
    const QString wav = dir.filePath("capture.wav"), log = dir.filePath("sweep.jsonl");
    dds::PtyDevice generator;
    QVERIFY(generator.start());
    // A short real sweep supplies the log: two points of 10 ms each, then a stop.
    const Outcome sweep = runDdsctl({"--port", QString::fromStdString(generator.path()), "--json", "sweep",
                                     "100", "200", "--steps", "2", "--dwell", "10", "--stop"});
    QCOMPARE(sweep.code, 0);
    // The same text goes into both files. As a recording it is useless, but it exists, which is
    // all the row with a missing log needs.
    for (const QString &input : {wav, log}) {
        QFile file(input);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(sweep.out);
    }
    // The folder "nowhere" does not exist either; the system's answer is still "No such file or
    // directory".
    const QString path = dir.filePath("nowhere/" + missing.toLower());
    // An argument equal to none of the three placeholders is kept as it is.
    for (QString &argument : arguments)
        argument = argument == missing ? path : argument == "LOG" ? log : argument == "WAV" ? wav : argument;
    // The port cannot be opened either, which by itself gives exit code 3. Getting 2 with the
    // file's message shows that the inputs are read before the port is touched.
    const Outcome outcome = runDdsctl(QStringList{"--port", "/nonexistent/tty"} + arguments);
    QCOMPARE(outcome.code, 2);
    QCOMPARE(QString::fromUtf8(outcome.err),
             QStringLiteral("ddsctl: cannot open %1: No such file or directory\n").arg(path));
}

// Loading a table must silence the generator and leave it silent; stop must do the same to a
// running tone.
void TestDdsctl::loadAndStop()
{
    dds::PtyDevice generator;
    QVERIFY(generator.start());
    const QString port = QString::fromStdString(generator.path());
    QTemporaryDir dir;
    QFile file(dir.filePath("t"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    // Two values for a table of 128. 300 is taken modulo 256, so it becomes 44, or 2c in hex, and
    // the other 126 places are filled with 0.
    file.write("7\n300\n");
    file.close();

    // A tone is started first, so that Wave::Off after the load shows that it was stopped and not
    // that nothing had been playing.
    QVERIFY(runDdsctl({"--port", port, "run", "sine", "1k"}).code == 0);
    generator.clearRecords();
    Outcome outcome = runDdsctl({"--port", port, "load", file.fileName()});
    QCOMPARE(outcome.code, 0);
    const QByteArray sent = wire(generator);
    // The first 8 bytes are the handshake. Then come a break and the load frame, 4c being 'L'.
    QCOMPARE(sent.mid(8, 8).toHex(), QByteArray("420370dc4c0370dc"));
    // After the load frame the table follows raw: 07, 2c and 126 zero bytes, exactly 128 with
    // nothing behind them.
    QCOMPARE(sent.mid(16).toHex(), (QByteArray("\x07\x2c") + QByteArray(126, '\0')).toHex());
    QCOMPARE(generator.output().wave, dds::Wave::Off); // loaded, not started

    // The tone is started again because the load left the output off, and stop needs something to
    // stop.
    QVERIFY(runDdsctl({"--port", port, "run", "sine", "1k"}).code == 0);
    outcome = runDdsctl({"--port", port, "stop"});
    QCOMPARE(outcome.code, 0);
    QCOMPARE(generator.output().wave, dds::Wave::Off);
}

// Lists a generator, a silent device and a path that does not exist, first plainly and then with
// --probe. One bad port must neither end the listing nor change its exit code.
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
    // The extra ports come last and in the given order. endsWith leaves room for the serial ports
    // that the machine itself may have in front of them.
    QVERIFY(outcome.out.endsWith(extra.toUtf8().replace(':', '\n') + '\n'));

    outcome = runDdsctl({"--json", "ports", "--probe"}, extra);
    QCOMPARE(outcome.code, 0);
    // Keyed by port, since the machine's own ports may be among the lines and the test looks at
    // the three it knows.
    QMap<QString, QJsonObject> byPort;
    for (const QByteArray &line : outcome.out.split('\n'))
        if (!line.isEmpty())
            byPort.insert(jsonLine(line).value("port").toString(), jsonLine(line));
    QCOMPARE(byPort.value(QString::fromStdString(generator.path())).value("ident").toString(),
             QStringLiteral("DDS-AUDIO emulator 1.0"));
    // isNull() is true for a JSON null and false for a missing field, so the silent port must be
    // listed and its ident written out as null.
    QVERIFY(byPort.value(QString::fromStdString(silent.path())).value("ident").isNull());
    QVERIFY(byPort.value("/nonexistent/tty").contains("error"));
}

// One generator is the only count that leaves a clear choice. None is reported as a device that
// did not answer, two as a command that has to name its port.
void TestDdsctl::autoPort_data()
{
    QTest::addColumn<int>("generators");
    QTest::addColumn<int>("code");
    QTest::newRow("none") << 0 << 1;
    QTest::newRow("one") << 1 << 0;
    QTest::newRow("two") << 2 << 2;
}

// Four devices run in every row; the first ones, as many as the row says, answer, and the others
// are silent. The choice is thus made among ports that all open.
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
    // All four paths are passed as extra ports, and without --port the program has to probe them
    // itself.
    const Outcome outcome = runDdsctl({"--wait", "0", "identify"}, paths.join(QLatin1Char(':')));
    // With no generator the message must name the last silent port, paths[3], which shows that the
    // whole list was tried. With two it must name the second one, paths[1], so the search may not
    // end at the first hit.
    QCOMPARE(outcome.code, code);
    if (generators == 1)
        QCOMPARE(outcome.out, QByteArray("DDS-AUDIO emulator 1.0\n"));
    else // the message lists what it found
        QVERIFY2(outcome.err.contains(paths.at(generators == 0 ? 3 : 1).toUtf8()), outcome.err.constData());
}

// Each row gives the tuning values in the order played, at 45 steps per hertz, so that spacing,
// direction and repeats can be read from the numbers.
void TestDdsctl::sweepOnTheWire_data()
{
    QTest::addColumn<QStringList>("arguments");
    // The values are cut to whole steps: 177.827 * 45 = 8002.2 is expected as 8002. For the linear
    // row, 5 points over 400 Hz lie 100 Hz or 4500 steps apart.
    QTest::addColumn<QVector<quint32>>("tunings");

    QTest::newRow("linear") << QStringList{"100", "500", "--steps", "5"}
                            << QVector<quint32>{4500, 9000, 13500, 18000, 22500};
    // 100 * 10^(i/4): 100, 177.827.., 316.227.., 562.341.., 1000
    QTest::newRow("log") << QStringList{"100", "1k", "--steps", "5", "--log"}
                         << QVector<quint32>{4500, 8002, 14230, 25305, 45000};
    // The top is played once: 1000, 1100, 1200, 1100, 1000 Hz. Five points, not six.
    QTest::newRow("step, up and down") << QStringList{"1k", "1.2k", "--step", "100", "--up-down"}
                                       << QVector<quint32>{45000, 49500, 54000, 49500, 45000};
    // The second pass starts again from the low end; the points of both passes follow each other
    // without a gap in the count.
    QTest::newRow("two passes") << QStringList{"20", "40", "--steps", "2", "--repeat", "2"}
                                << QVector<quint32>{900, 1800, 900, 1800};
}

// Checks one sweep twice: by the times at which the frames reach the device and by the log that
// the program prints. Both must agree with the same schedule of one point per dwell.
void TestDdsctl::sweepOnTheWire()
{
    QFETCH(QStringList, arguments);
    QFETCH(QVector<quint32>, tunings);
    dds::PtyDevice generator;
    QVERIFY(generator.start());
    const QString port = QString::fromStdString(generator.path());
    const int dwell = 120;
    QVERIFY(runDdsctl({"--port", port, "identify"}).code == 0);
    // What the identify sent is dropped, so frame 0 below is the sweep's own first frame.
    generator.clearRecords();

    const Outcome outcome = runDdsctl(QStringList{"--port", port, "--json", "sweep"} + arguments
                                      + QStringList{"--dwell", QString::number(dwell)});
    QCOMPARE(outcome.code, 0);

    // Handshake, then the first point starts the output it stopped (no
    // second break: its pause is over), then frames alone.
    const QVector<WireFrame> onWire = frames(generator);
    // Two frames of handshake and one for each point. A second break or a frame sent twice would
    // change the count.
    QCOMPARE(onWire.size(), 2 + tunings.size());
    const QByteArray handshake = "420370dc490370dc";
    QCOMPARE(onWire[0].bytes.toHex() + onWire[1].bytes.toHex(), handshake);
    QVERIFY2(onWire[2].ms - onWire[0].ms >= 249, "the first point waits out the break's pause");
    // The schedule counts from the first point, not from the handshake, whose length is not part
    // of it.
    const double firstMs = onWire[2].ms;
    double worst = 0;
    for (int i = 0; i < tunings.size(); ++i) {
        QCOMPARE(onWire[2 + i].bytes.toHex(), frameHex('S', tunings[i]));
        // Point i is due i * 120 ms after the first, so point 3 at 360 ms. The error is taken
        // against that fixed time and not against the previous point, so small delays that add up
        // would show.
        worst = qMax(worst, qAbs(onWire[2 + i].ms - firstMs - i * dwell));
    }
    qInfo("worst frame %.2f ms off its deadline", worst);
    // Absolute deadlines: no point drifts; the bound leaves room for a busy machine.
    QVERIFY2(worst < 20, qPrintable(QStringLiteral("worst %1 ms off its deadline").arg(worst)));

    // The log: a header, then one line per point with its time and reply.
    const QList<QByteArray> lines = outcome.out.trimmed().split('\n');
    // One header and one line a point; trimmed() took the last line end away, which would have
    // given an empty line more.
    QCOMPARE(lines.size(), 1 + tunings.size());
    // The header tells the dwell that was really used, so that a log can be read without the
    // command line that made it.
    QCOMPARE(jsonLine(lines[0]).value("sweep").toObject().value("dwell_ms").toInt(), dwell);
    for (int i = 0; i < tunings.size(); ++i) {
        const QJsonObject point = jsonLine(lines[1 + i]);
        QCOMPARE(point.value("step").toInt(), i);
        QCOMPARE(quint32(point.value("tuning").toInt()), tunings[i]);
        QVERIFY(point.value("reply").toString().startsWith(QLatin1String("Sine ")));
        // t_ms counts from the first point, as the wire check does, and gets the same room of 20
        // ms.
        QVERIFY2(qAbs(point.value("t_ms").toDouble() - i * dwell) < 20, lines[1 + i].constData());
    }
}

void TestDdsctl::interruptedSweepStops_data()
{
    QTest::addColumn<int>("signal");
    // Two rows stop with --stop given and two without: a signal has to silence the generator
    // either way.
    QTest::addColumn<bool>("stopAtEnd");
    QTest::newRow("Ctrl-C") << int(SIGINT) << false;
    QTest::newRow("SIGTERM, as systemd and kill send it") << int(SIGTERM) << true;
    QTest::newRow("SIGHUP: the terminal closed") << int(SIGHUP) << true;
    QTest::newRow("Ctrl-\\ (SIGQUIT): no core dump, the tone stopped") << int(SIGQUIT) << false;
}

// Ends a running sweep with a signal from outside and checks the three things left behind: the
// exit code, a silent generator and a log without a torn line.
void TestDdsctl::interruptedSweepStops()
{
    QFETCH(int, signal);
    QFETCH(bool, stopAtEnd);
    dds::PtyDevice generator;
    QVERIFY(generator.start());
    QProcess process;
    QStringList arguments{"--port",  QString::fromStdString(generator.path()),
                          "--json",  "sweep",
                          "100",     "10k",
                          "--steps", "1000",
                          "--dwell", "50"};
    if (stopAtEnd)
        arguments << "--stop";
    // Started directly, since runDdsctl returns only when the program has ended and this test has
    // to act while it runs.
    process.start(QStringLiteral(DDSCTL), arguments);
    QVERIFY(process.waitForStarted());
    // 4500 is the first point's 100 Hz. A higher value means that the second point plays and the
    // sweep is well under way.
    QTRY_VERIFY_WITH_TIMEOUT(generator.output().tuning > 4500, 5000); // past the first point
    ::kill(pid_t(process.processId()), signal);
    // The sweep would take 1000 * 50 ms = 50 s, so an end within 3 s is due to the signal.
    QVERIFY(process.waitForFinished(3000));
    // A normal exit means that the program caught the signal and left by itself; the code then
    // follows the shell's custom, 130 for SIGINT and 143 for SIGTERM.
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 128 + signal);
    // The last frame on the wire is the break, so no point was sent after it that would have
    // started the tone again.
    QCOMPARE(wire(generator).right(4).toHex(), QByteArray("420370dc"));
    QCOMPARE(generator.output().wave, dds::Wave::Off);
    // What was played is on stdout: the header and whole lines, one a point.
    const QList<QByteArray> lines = process.readAllStandardOutput().split('\n');
    // split leaves an empty last entry when the text ends with a line end, so that entry proves
    // the last line whole. Header, one point and this entry make the three at least.
    QVERIFY(lines.size() >= 3 && lines.last().isEmpty());
    QVERIFY(jsonLine(lines.at(0)).contains("sweep"));
    QCOMPARE(jsonLine(lines.at(1)).value("step").toInt(), 0);
}

// Losing the device is reported as a port failure, code 3, and the message says how far the sweep
// had come.
void TestDdsctl::deviceLostMidSweep()
{
    dds::PtyDevice generator;
    QVERIFY(generator.start());
    QProcess process;
    process.start(QStringLiteral(DDSCTL), {"--port", QString::fromStdString(generator.path()), "sweep", "100",
                                           "10k", "--steps", "1000", "--dwell", "50"});
    QVERIFY(process.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(generator.output().tuning > 4500, 5000);
    // The far side of the pty goes away while a 50 s sweep runs; the program has 3 s to notice and
    // end.
    generator.hangUp();
    QVERIFY(process.waitForFinished(3000));
    QCOMPARE(process.exitCode(), 3);
    const QByteArray err = process.readAllStandardError();
    QVERIFY2(err.contains("device lost at point "), err.constData());
}

// In the first row 000384 is 900, the start of 20 Hz at 45 steps per hertz, 0dbba0 is 900000 for
// 20 kHz, and the last frame ends in 012c, 300 ms. In the second row the start 015f90, 90000, lies
// above the stop 00afc8, 45000.
void TestDdsctl::boardSweepOnTheWire_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("frames"); // after the break, in hex
    QTest::addColumn<QString>("started");
    QTest::addColumn<double>("seconds");
    QTest::newRow("logarithmic, 20 Hz to 20 kHz in 0.3 s")
        << QStringList{"20", "20k", "--time", "0.3", "--log"} << QByteArray("46000384470dbba07340012c")
        << "Sweep Sine 300 ms log" << 0.3;
    QTest::newRow("linear down, a triangle, 1 ms")
        << QStringList{"2k", "1k", "--time", "0.001", "--wave", "tri"}
        << QByteArray("46015f904700afc874000001") << "Sweep Tri 1 ms lin" << 0.001;
}

// `sweep --time`: the break, the three frames of the board's sweep, a line
// when it starts and one when it ends, each with its time.
void TestDdsctl::boardSweepOnTheWire()
{
    // Unlike a stepped sweep, this one is timed by the device. The program sends its few frames,
    // then waits for the device to report the end.
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, frames);
    QFETCH(QString, started);
    QFETCH(double, seconds);
    dds::PtyDevice generator;
    QVERIFY(generator.start());
    const QString port = QString::fromStdString(generator.path());
    QVERIFY(runDdsctl({"--port", port, "identify"}).code == 0);
    generator.clearRecords();

    const Outcome outcome = runDdsctl(QStringList{"--port", port, "--json", "sweep"} + arguments);
    QCOMPARE(outcome.code, 0);
    // A second break stands between the handshake and the sweep's frames. The stepped sweep does
    // without it.
    QCOMPARE(wire(generator).toHex(), QByteArray("420370dc490370dc420370dc") + frames);
    const QList<QByteArray> lines = outcome.out.trimmed().split('\n');
    // The plan, the start and the end. The points in between are not known to the program, so
    // there are no lines for them.
    QCOMPARE(lines.size(), 3);
    const QJsonObject plan = jsonLine(lines[0]).value("sweep").toObject();
    QCOMPARE(plan.value("time_s").toDouble(), seconds);
    QCOMPARE(plan.value("continuous").toBool(), true);
    const QJsonObject start = jsonLine(lines[1]), end = jsonLine(lines[2]);
    QCOMPARE(start.value("event").toString(), QStringLiteral("started"));
    QCOMPARE(start.value("reply").toString(), started);
    QCOMPARE(end.value("event").toString(), QStringLiteral("ended"));
    QCOMPARE(end.value("reply").toString(), QStringLiteral("Sweep end"));
    // Both lines carry a wall clock time with milliseconds. An unreadable one gives an invalid
    // date, which is checked before the two are subtracted.
    const QDateTime from = QDateTime::fromString(start.value("time").toString(), Qt::ISODateWithMs),
                    to = QDateTime::fromString(end.value("time").toString(), Qt::ISODateWithMs);
    QVERIFY(from.isValid() && to.isValid());
    // The emulator's clock times it; the bound leaves room for a busy machine.
    const double took = from.msecsTo(to) / 1000.0;
    // The lower bound allows 20 ms less than asked for, the upper one half a second more, which a
    // busy machine may need to deliver the end report.
    QVERIFY2(took >= seconds - 0.02 && took < seconds + 0.5, qPrintable(QString::number(took)));
    // t_s is the program's own count from the start of the sweep and has to agree with the
    // difference of the two printed times.
    QVERIFY2(qAbs(end.value("t_s").toDouble() - took) < 0.02, lines[2].constData());
    QCOMPARE(generator.output().sweeping, false); // ended, at its stop frequency
}

// A board whose firmware predates the sweep frames answers ERR: ddsctl says
// it cannot sweep by itself and sends nothing more (exit 2).
void TestDdsctl::boardSweepRefusedByAnOlderFirmware()
{
    dds::DeviceOptions options;
    // The emulator then answers the first sweep frame as one it does not know.
    options.sweepFrames = false;
    dds::PtyDevice generator(options);
    QVERIFY(generator.start());
    const QString port = QString::fromStdString(generator.path());
    QVERIFY(runDdsctl({"--port", port, "identify"}).code == 0);
    generator.clearRecords();
    const Outcome outcome = runDdsctl({"--port", port, "sweep", "20", "20k", "--time", "5", "--log"});
    // Code 2, as for a command that cannot be carried out as written: the device is there and
    // works, but this form of the sweep is not for it.
    QCOMPARE(outcome.code, 2);
    QVERIFY2(outcome.err.contains("ddsctl: the board cannot sweep by itself (it answered \"ERR 46\")"),
             outcome.err.constData());
    // No plan line either: a script must not find the header of a sweep that did not take place.
    QVERIFY(outcome.out.isEmpty());
    // Of the three sweep frames only the first is on the wire, 46 with 900 for 20 Hz. The other
    // two are held back once it has been refused.
    QCOMPARE(wire(generator).toHex(), QByteArray("420370dc490370dc420370dc46000384"));
}

// Ctrl-C during an endless board sweep: a break at once, 130.
void TestDdsctl::boardSweepInterrupted()
{
    dds::PtyDevice generator;
    QVERIFY(generator.start());
    QProcess process;
    // --repeat 0 makes the device repeat without end, so this program would not end by itself.
    process.start(QStringLiteral(DDSCTL), {"--port", QString::fromStdString(generator.path()), "--json",
                                           "sweep", "100", "10k", "--time", "2", "--repeat", "0"});
    QVERIFY(process.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(generator.output().sweeping, 5000);
    // 300 ms into a first pass of 2 s, so the signal arrives while the frequency is moving.
    QTest::qWait(300);
    ::kill(pid_t(process.processId()), SIGINT);
    QVERIFY(process.waitForFinished(3000));
    QCOMPARE(process.exitCode(), 128 + SIGINT);
    QCOMPARE(wire(generator).right(4).toHex(), QByteArray("420370dc"));
    QCOMPARE(generator.output().wave, dds::Wave::Off);
    QCOMPARE(generator.output().sweeping, false);
    const QList<QByteArray> lines = process.readAllStandardOutput().trimmed().split('\n');
    // The plan and the start, and no line for the end: the sweep was broken off, so the device
    // reported none.
    QCOMPARE(lines.size(), 2);
    QCOMPARE(jsonLine(lines[1]).value("reply").toString(), QStringLiteral("Sweep Sine 2000 ms lin repeat"));
}

#ifdef DDSSIM
// Starts the simulated board; returns the pty it printed, empty on failure.
QString startBoard(QProcess &sim, const QStringList &options = QStringList())
{
    // The firmware file comes first and the options after it, whatever a test adds.
    sim.start(QStringLiteral(DDSSIM), QStringList(QStringLiteral(FIRMWARE_ELF)) + options);
    if (!sim.waitForStarted(5000))
        return QString();
    QElapsedTimer t;
    t.start();
    // Lines other than the one with the pty are read and dropped. The short wait inside lets the 5
    // s limit be checked about every 100 ms, also when the board prints nothing.
    while (t.elapsed() < 5000) {
        sim.waitForReadyRead(100);
        while (sim.canReadLine()) {
            const QString line = QString::fromUtf8(sim.readLine()).trimmed();
            if (line.startsWith(QLatin1String("pty ")))
                return line.mid(4);
        }
    }
    // The caller checks for the empty text and fails with a message; the QProcess is the caller's,
    // and its destructor ends a board that still runs.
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
    // Here the replies come from the real firmware, so the frequencies they name are what the
    // board itself made of the tuning values.
    const Outcome outcome = runDdsctl(
        {"--port", pty, "--json", "sweep", "100", "1k", "--steps", "4", "--log", "--dwell", "200", "--stop"});
    // The board is ended before the first check, so a failed check does not leave the slot with
    // the board still running.
    sim.terminate();
    sim.waitForFinished(5000);
    QCOMPARE(outcome.code, 0);
    const QList<QByteArray> lines = outcome.out.trimmed().split('\n');
    QCOMPARE(lines.size(), 5);
    // 100 * 10^(i/3) Hz: the tuning values and the board's own replies.
    const QStringList replies{"Sine 100.00 Hz", "Sine 215.42 Hz", "Sine 464.16 Hz", "Sine 1000.00 Hz"};
    // The tuning is cut, not rounded: 215.443 Hz * 45 = 9694.96 gives 9694. The board turns it
    // back into 9694 / 45 = 215.42 Hz, which is why its reply differs from the exact frequency.
    const QVector<int> tunings{4500, 9694, 20887, 45000};
    for (int i = 0; i < 4; ++i) {
        const QJsonObject point = jsonLine(lines[1 + i]);
        QCOMPARE(point.value("tuning").toInt(), tunings[i]);
        QCOMPARE(point.value("reply").toString(), replies[i]);
    }
#endif
}

// identify has to survive the reset with its handshake alone, run has to get a tone out of the
// same first connection.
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
    // With this option the simulated board goes through the bootloader's delay when its port is
    // opened, as the real one does.
    const QString pty = startBoard(sim, {"--bootloader"});
    QVERIFY2(!pty.isEmpty(), "the simulated board printed no pty");
    QElapsedTimer timer;
    timer.start();
    // No --wait is given, since the default is what the test is about.
    const Outcome outcome = runDdsctl(QStringList{"--port", pty} + command);
    // Read before the board is shut down, which may take time of its own.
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
    // The extra text is a complete line. Left in the buffer, it would be read as the next point's
    // reply and each later reply would be one point off.
    babbling.afterReply = "tail\r\n";
    dds::PtyDevice generator(babbling);
    QVERIFY(generator.start());
    // The dwell of 20 ms leaves little time between points, so late bytes of one reply are near
    // the next frame.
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

// The second column lists fragments that must all appear in the command's help. The defaults are
// among them, so a changed default has to be changed here too.
void TestDdsctl::commandHelp_data()
{
    QTest::addColumn<QStringList>("command");
    QTest::addColumn<QStringList>("shows");
    QTest::newRow("top level: serve's transports and the global -v and -q")
        << QStringList{"--help"}
        << QStringList{"--vxi11", "--no-vxi11", "-v, --verbose", "-q, --quiet", "143 SIGTERM"};
    QTest::newRow("run") << QStringList{"run"}
                         << QStringList{"WAVE", "FREQ", "--table FILE", "ddsctl run sine 1k"};
    QTest::newRow("sweep: every option with its default")
        << QStringList{"sweep"} << QStringList{"--steps N",   "(default 50)",
                                               "--step HZ",   "--log",
                                               "--dwell MS",  "(default 500)",
                                               "--wave WAVE", "(default sine)",
                                               "--up-down",   "--repeat N",
                                               "(default 1)", "--stop",
                                               "--time S",    "ddsctl sweep 20 20k --time 5 --log"};
    QTest::newRow("response") << QStringList{"response"}
                              << QStringList{"--capture DEVICE",
                                             "--rate HZ",
                                             "(default 48000)",
                                             "--settle MS",
                                             "(default a fifth of the dwell)",
                                             "--reference N",
                                             "-o, --output FILE.csv",
                                             "--keep-wav FILE.wav"};
    QTest::newRow("response analyse") << QStringList{"response", "analyse"}
                                      << QStringList{"--log SWEEP.jsonl", "--reference N", "--png FILE.png"};
    QTest::newRow("table make") << QStringList{"table", "make"}
                                << QStringList{"EXPR", "-o, --output FILE", "(default -)", "--raw"};
    QTest::newRow("table from-csv") << QStringList{"table", "from-csv"}
                                    << QStringList{"--column N", "(default 1)", "--skip-header"};
    QTest::newRow("table from-wav") << QStringList{"table", "from-wav"}
                                    << QStringList{"--channel N", "--start SECONDS", "(default 0)",
                                                   "--period SECONDS", "(default auto)"};
    QTest::newRow("table show") << QStringList{"table", "show"} << QStringList{"--png OUT", "--svg OUT"};
    QTest::newRow("ports") << QStringList{"ports"} << QStringList{"--probe", "busy"};
    QTest::newRow("calibrate")
        << QStringList{"calibrate"}
        << QStringList{"--at HZ",   "(default 1000)",           "--seconds S", "(default 10)", "--card-ppm P",
                       "--rate HZ", "ddsctl calibrate set -300"};
    QTest::newRow("serve") << QStringList{"serve"}
                           << QStringList{"--listen ADDR:PORT", "--max-clients N", "--vxi11", "--no-vxi11"};
}

// Help is a normal result: exit code 0, the text on stdout where it can be piped into a pager, and
// nothing on stderr.
void TestDdsctl::commandHelp()
{
    QFETCH(QStringList, command);
    QFETCH(QStringList, shows);
    QStringList arguments = command;
    // The top level row already consists of --help; to all others it is added.
    if (arguments.last() != QLatin1String("--help"))
        arguments << QStringLiteral("--help");
    const Outcome outcome = runDdsctl(arguments);
    QCOMPARE(outcome.code, 0);
    QVERIFY2(outcome.err.isEmpty(), outcome.err.constData());
    for (const QString &text : shows)
        QVERIFY2(outcome.out.contains(text.toUtf8()),
                 qPrintable(text + QStringLiteral(" missing in:\n") + QString::fromUtf8(outcome.out)));
}

// Every option a command's --help lists is in the man page; serve's
// transports stand under serve there.
void TestDdsctl::helpInManPage()
{
    QFile file(QStringLiteral(MANPAGE));
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The man page's source writes a hyphen as \-, so the names of options are put back into plain
    // form before they are searched.
    const QString man = QString::fromUtf8(file.readAll()).replace(QLatin1String("\\-"), QLatin1String("-"));
    // The empty list stands for the program without a command, that is for the top level help.
    const QList<QStringList> commands{{},
                                      {"ports"},
                                      {"identify"},
                                      {"run"},
                                      {"load"},
                                      {"stop"},
                                      {"sweep"},
                                      {"table", "make"},
                                      {"table", "from-csv"},
                                      {"table", "from-wav"},
                                      {"table", "show"},
                                      {"response"},
                                      {"response", "analyse"},
                                      {"calibrate"},
                                      {"serve"},
                                      {"discover"}};
    // Finds lines that begin with spaces and an option, with or without a short form such as "-o,
    // " before it, and captures the long name. Options mentioned inside a sentence are not
    // matched.
    const QRegularExpression option(QStringLiteral("^ +(?:-\\w, )?(--[a-z0-9-]+)"),
                                    QRegularExpression::MultilineOption);
    for (const QStringList &command : commands) {
        const Outcome outcome = runDdsctl(command + QStringList{"--help"});
        QCOMPARE(outcome.code, 0);
        // Counted so that the loop cannot pass by finding nothing: if the help's layout changed
        // and the pattern no longer matched, the check after the loop fails.
        int found = 0;
        for (auto m = option.globalMatch(QString::fromUtf8(outcome.out)); m.hasNext(); ++found) {
            const QString name = m.next().captured(1);
            QVERIFY2(name == QLatin1String("--help") || man.contains(name),
                     qPrintable(command.join(' ') + QStringLiteral(": the man page lacks ") + name));
        }
        QVERIFY2(found > 0, qPrintable(command.join(' ')));
    }
    const int serve = man.indexOf(QLatin1String(".B serve"));
    // The entry is taken to reach from its heading to the next section. That way an option
    // described elsewhere in the page does not count as described under serve.
    const int next = man.indexOf(QLatin1String(".SH"), serve);
    QVERIFY(serve > 0);
    const QString serveEntry = man.mid(serve, next - serve);
    QVERIFY(serveEntry.contains(QLatin1String("--vxi11")));
    QVERIFY(serveEntry.contains(QLatin1String("--no-vxi11")));
}

void TestDdsctl::argumentForms_data()
{
    QTest::addColumn<QStringList>("arguments"); // {out}: a file in a scratch folder
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("lines"); // of {out} afterwards, -1: none there
    // A frequency of -5 looks like an option. It has to be read as the number and refused for its
    // range, which is the message that helps.
    QTest::newRow("a negative frequency is out of range, not an option")
        << QStringList{"run", "sine", "-5"} << 2 << "frequency out of range 0..50000 Hz: -5" << -1;
    QTest::newRow("-- takes the expression as it is, -o after it is an option")
        << QStringList{"table", "make", "--", "-sin(x)", "-o", "{out}"} << 0 << "" << 128;
    // After -- the text "-t" is the expression and not an option, yet -o and --json behind it must
    // still work as such.
    QTest::newRow("global options after -- are still taken")
        << QStringList{"table", "make", "--", "-t", "-o", "{out}", "--json"} << 0 << "" << 128;
    // Without -- the same expression is refused, and the error shows the form that works, with the
    // expression quoted for the shell.
    QTest::newRow("an expression starting with - and no --: the hint")
        << QStringList{"table", "make", "-t", "-o", "{out}"} << 2 << "table make -- '-t'" << -1;
}

// Looks at the output file as well as the exit code: a refused command must not leave a file
// behind, not even an empty one.
void TestDdsctl::argumentForms()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, code);
    QFETCH(QString, message);
    QFETCH(int, lines);
    QTemporaryDir dir;
    const QString out = dir.filePath(QStringLiteral("made.table"));
    // Replaces the placeholder wherever it stands. A row without one is not changed, and its
    // output path is then expected not to exist.
    arguments.replaceInStrings(QStringLiteral("{out}"), out);
    const Outcome outcome = runDdsctl(arguments);
    QVERIFY2(outcome.code == code, outcome.err.constData());
    // An empty message is contained in any text, so the rows that succeed pass here without a
    // special case.
    QVERIFY2(outcome.err.contains(message.toUtf8()), outcome.err.constData());
    QFile file(out);
    if (lines < 0) {
        QVERIFY(!file.exists());
    } else {
        QVERIFY(file.open(QIODevice::ReadOnly));
        // A table file has one value a line, so 128 line ends mean a full table.
        QCOMPARE(file.readAll().count('\n'), lines);
    }
}

void TestDdsctl::jsonErrors_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("code");
    QTest::newRow("bad frequency") << QStringList{"--json", "run", "sine", "60k"} << 2;
    QTest::newRow("unknown command") << QStringList{"--json", "play"} << 2;
    // The option before --json is already wrong. The error must still be JSON, so --json has to be
    // noticed even where reading the arguments fails earlier.
    QTest::newRow("bad global option, --json after it")
        << QStringList{"--wait", "soon", "--json", "identify"} << 2;
    // The program's own file serves as input that is certainly there and certainly no table.
    QTest::newRow("a file that is no table") << QStringList{"--json", "table", "show", DDSCTL} << 2;
    QTest::newRow("port cannot be opened")
        << QStringList{"--json", "--port", "/nonexistent/tty", "identify"} << 3;
    // Refused arguments can give a message with quotes and several lines; in JSON both have to be
    // escaped.
    QTest::newRow("a message with quotes and a line end")
        << QStringList{"--json", "run", "square", "1k", "--nonsense"} << 2;
}

// With --json an error is exactly one line on stderr holding an object with the message and the
// exit code, so a script can read it line by line.
void TestDdsctl::jsonErrors()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, code);
    const Outcome outcome = runDdsctl(arguments);
    QCOMPARE(outcome.code, code);
    QVERIFY(outcome.out.isEmpty());
    // The only line end is the last character. One inside the message would have to appear as \n
    // in the JSON text.
    QVERIFY2(outcome.err.endsWith('\n') && outcome.err.count('\n') == 1, outcome.err.constData());
    QJsonParseError parseError;
    const QJsonObject error = QJsonDocument::fromJson(outcome.err, &parseError).object();
    QVERIFY2(parseError.error == QJsonParseError::NoError, outcome.err.constData());
    QVERIFY(!error.value("error").toString().isEmpty());
    // A missing or wrongly typed "exit" reads as -1, which no row expects.
    QCOMPARE(error.value("exit").toInt(-1), code);
}

// -v: every frame and reply, in order, each with its time.
void TestDdsctl::verboseHandshake()
{
    // The trace goes to stderr, so stdout still holds the reply alone and can be used as without
    // -v.
    dds::PtyDevice generator;
    QVERIFY(generator.start());
    const QString port = QString::fromStdString(generator.path());
    const Outcome outcome = runDdsctl({"-v", "--port", port, "run", "sine", "1k"});
    QCOMPARE(outcome.code, 0);
    QCOMPARE(outcome.out, QByteArray("Sine 1000.00 Hz\n"));
    // Three parts: seconds with three decimals, the port, and the text that is compared below. The
    // number may be padded with spaces in front, to keep the columns aligned.
    const QRegularExpression form(QStringLiteral("^ddsctl: +(\\d+\\.\\d{3}) (\\S+) (.*)$"));
    QStringList texts;
    double last = 0;
    for (const QByteArray &line : outcome.err.split('\n')) {
        if (line.isEmpty())
            continue;
        const QRegularExpressionMatch m = form.match(QString::fromUtf8(line));
        QVERIFY2(m.hasMatch(), line.constData());
        QCOMPARE(m.captured(2), port);
        // Equal times are allowed, because two events can fall into the same millisecond.
        QVERIFY(m.captured(1).toDouble() >= last);
        last = m.captured(1).toDouble();
        texts << m.captured(3);
    }
    // The break has no answer of its own, so two frames follow each other directly. 00 AF C8 is
    // 45000, the tuning of 1 kHz.
    QCOMPARE(texts, (QStringList{"> 42 03 70 DC  break", "> 49 03 70 DC  identify",
                                 "< \"DDS-AUDIO emulator 1.0\\r\\n\"", "> 53 00 AF C8  sine 1000.00 Hz",
                                 "< \"Sine 1000.00 Hz\\r\\n\""}));
}

// --json must not silence the progress line, since the two go to different streams; -q and --quiet
// are what turns it off.
void TestDdsctl::progressOnTerminal_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<bool>("shown");
    QTest::newRow("plain lines") << QStringList{} << true;
    QTest::newRow("--json: results on stdout, progress on the terminal") << QStringList{"--json"} << true;
    QTest::newRow("-q") << QStringList{"-q"} << false;
    QTest::newRow("--json --quiet") << QStringList{"--json", "--quiet"} << false;
}

void TestDdsctl::progressOnTerminal()
{
    QFETCH(QStringList, options);
    QFETCH(bool, shown);
    dds::PtyDevice generator;
    QVERIFY(generator.start());
    // A real pty is needed here: a progress line is meant for someone who watches, and the other
    // tests read stderr through a pipe.
    const TerminalOutcome outcome =
        runOnTerminal(options
                      + QStringList{"--port", QString::fromStdString(generator.path()), "sweep", "100", "300",
                                    "--steps", "3", "--dwell", "50"});
    QCOMPARE(outcome.code, 0);
    // Three points give three lines; in JSON the sweep's header is one more.
    QCOMPARE(outcome.out.count('\n'), options.contains("--json") ? 4 : 3);
    // The last point is looked for, since its progress line shows that the display went on to the
    // end.
    QCOMPARE(outcome.terminal.contains("point 3 of 3, 300 Hz"), shown);
    if (!shown)
        QVERIFY2(outcome.terminal.isEmpty(), outcome.terminal.constData());
}

// A table is refused for the first line that is not a number, and the message gives that line.
// Without this, a wrong file name would load some garbage into the generator without a word.
void TestDdsctl::strictTableFiles_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("message");
    QTest::newRow("a text that is no table")
        << QByteArray("root:x:0:0:root:/root:/bin/bash\n") << 2 << "not a table file: line 1 is not a number";
    // The string is split because "\x7fE" would be read as one hex escape, E being a hex digit.
    // The length is given since the content has NUL bytes, where a plain C string would end.
    QTest::newRow("a program") << QByteArray("\x7f"
                                             "ELF\x02\x01\x01\x00\x00\x00",
                                             10)
                               << 2 << "not a table file: line 1 is not a number";
    QTest::newRow("numbers, then a word on line 3")
        << QByteArray("1\n2\nthree\n") << 2 << "not a table file: line 3 is not a number";
    QTest::newRow("a number with a unit") << QByteArray("5 volts\n") << 2 << "line 1 is not a number";
    // The 3 counts the NUL in the middle. A reader that works with C strings would see a plain "7"
    // and accept the line.
    QTest::newRow("a NUL after a number") << QByteArray("7\x00\n", 3) << 2 << "line 1 is not a number";
    QTest::newRow("a line of digits longer than 4 KiB") << QByteArray(5000, '1') + '\n'
                                                        << 2 << "line 1 is not a number";
    // Not a wrong line but an empty table: refused with a message of its own, as loading it would
    // mean 128 zeros.
    QTest::newRow("comments only") << QByteArray("# a pulse\n\n") << 2 << "holds no numbers";
    QTest::newRow("comments, blank lines, CR LF, signs, modulo 256")
        << QByteArray("# pulse\r\n\r\n+10\r\n-1\r\n 300 \r\n") << 0 << "";
}

// Each content goes through two commands, table show without a device and load with one. Both must
// judge it alike, with the same code and message.
void TestDdsctl::strictTableFiles()
{
    QFETCH(QByteArray, content);
    QFETCH(int, code);
    QFETCH(QString, message);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("t.table"));
    QFile file(path);
    // The written length is checked, so contents with NUL bytes are known to have reached the file
    // whole.
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write(content) == content.size());
    file.close();
    const Outcome shown = runDdsctl({"table", "show", path});
    QVERIFY2(shown.code == code, shown.err.constData());
    QVERIFY2(shown.err.contains(message.toUtf8()), shown.err.constData());

    dds::PtyDevice generator;
    QVERIFY(generator.start());
    const Outcome loaded = runDdsctl({"--port", QString::fromStdString(generator.path()), "load", path});
    QVERIFY2(loaded.code == code, loaded.err.constData());
    if (code != 0) {
        QVERIFY(wire(generator).isEmpty()); // refused before the port is opened
        return;
    }
    // 10, -1 as 255 and 300 as 44, as the window takes them; the rest 0.
    QCOMPARE(generator.output().table[0], uint8_t(10));
    QCOMPARE(generator.output().table[1], uint8_t(255));
    QCOMPARE(generator.output().table[2], uint8_t(44));
    QCOMPARE(generator.output().table[3], uint8_t(0));
    // Fewer than 128 values are allowed, but the user is told how many were found.
    QVERIFY2(loaded.err.contains("holds 3 value(s)"), loaded.err.constData());
}

// Two ways to tell that a port is taken, each tested without the other: the kernel's exclusive
// mode and the lock file.
void TestDdsctl::busyPort_data()
{
    QTest::addColumn<QString>("hold");
    QTest::newRow("held exclusively (TIOCEXCL, as Qt and pyserial do)") << "exclusive";
    QTest::newRow("a lock file naming a running program") << "lock";
}

// A port another program holds is named busy and gets no byte: neither a
// named --port nor ports --probe opens it for writing.
void TestDdsctl::busyPort()
{
    QFETCH(QString, hold);
    dds::PtyDevice generator;
    QVERIFY(generator.start());
    // Held through pointers so that the one the row asks for is made and then lives to the end of
    // the slot; a block of its own would release the port before the commands run.
    std::unique_ptr<ExclusiveHold> exclusive;
    std::unique_ptr<LockFile> lock;
    if (hold == QLatin1String("exclusive")) {
        exclusive = std::make_unique<ExclusiveHold>(generator.path());
        // Without a real hold the commands below would succeed and the failure would point the
        // wrong way.
        QVERIFY(exclusive->fd >= 0);
    } else {
        lock = std::make_unique<LockFile>(generator.path());
        if (lock->path.isEmpty())
            QSKIP("/run/lock is not writable here");
    }
    const QString port = QString::fromStdString(generator.path());
    Outcome outcome = runDdsctl({"--port", port, "--wait", "0", "identify"});
    // A busy port counts as one that cannot be opened.
    QCOMPARE(outcome.code, 3);
    QVERIFY2(outcome.err.contains("busy: in use by another program"), outcome.err.constData());
    // For the listing a busy port is a finding, not a failure, so the exit code is 0 and the
    // reason stands behind the port's name.
    outcome = runDdsctl({"ports", "--probe"}, port);
    QCOMPARE(outcome.code, 0);
    QVERIFY2(outcome.out.contains(port.toUtf8() + "\tbusy: in use by another program"),
             outcome.out.constData());
    // Covers both commands, as the record was not cleared between them.
    QVERIFY(generator.received().empty());
}

void TestDdsctl::staleLockIsNoHolder_data()
{
    QTest::addColumn<QString>("left"); // how the lock file was left
    QTest::newRow("by a program that is gone") << "gone";
    QTest::newRow("by a program whose pid now runs another") << "reused";
    QTest::newRow("before the last boot") << "boot";
}

// A lock file a killed program left is taken over, as Qt takes it over: the
// port is not busy.
void TestDdsctl::staleLockIsNoHolder()
{
    QFETCH(QString, left);
    dds::PtyDevice generator;
    QVERIFY(generator.start());
    // The same name that LockFile builds, written out here because this slot needs contents that
    // are out of date.
    const QString path =
        QStringLiteral("/run/lock/LCK..") + QString::fromStdString(generator.path()).mid(5).replace('/', '_');
    // The values a row does not change: a pid that is alive, the name ddsctl and the present boot
    // id. That is already the "reused" case, since this pid belongs to the test program.
    QByteArray pid = QByteArray::number(qint64(::getpid())), program = "ddsctl", boot;
    QFile bootId(QStringLiteral("/proc/sys/kernel/random/boot_id"));
    QVERIFY(bootId.open(QIODevice::ReadOnly));
    boot = bootId.readAll().trimmed();
    // A short process is run to its end to get a pid that was real a moment ago and now belongs to
    // no one.
    if (left == QLatin1String("gone")) {
        QProcess gone;
        gone.start(QStringLiteral("sleep"), {"0.1"});
        QVERIFY(gone.waitForStarted());
        pid = QByteArray::number(gone.processId());
        QVERIFY(gone.waitForFinished());
    } else if (left == QLatin1String("boot")) {
        // Here pid and name fit a running program, so only the boot id can show that the file is
        // from before.
        program = QFileInfo(QCoreApplication::applicationFilePath()).fileName().toUtf8();
        boot = "00000000-0000-0000-0000-000000000000";
    } // reused: this test's pid, which runs no ddsctl
    QFile lock(path);
    if (!lock.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        QSKIP("/run/lock is not writable here");
    // Five lines in the form of Qt's QLockFile: pid, program, host name, machine id and boot id.
    lock.write(pid + '\n' + program + '\n' + QSysInfo::machineHostName().toUtf8() + '\n'
               + QSysInfo::machineUniqueId() + '\n' + boot + '\n');
    lock.close();
    const Outcome outcome =
        runDdsctl({"--port", QString::fromStdString(generator.path()), "--wait", "0", "identify"});
    // Removed before the checks, so that a failed one does not leave the file behind for the next
    // run.
    QFile::remove(path);
    QVERIFY2(outcome.code == 0, outcome.err.constData());
}

void TestDdsctl::autoSkipsBusyPorts()
{
    // Both are working generators. The search must give exit code 0 with the one it can open, and
    // not count the held one as a second.
    dds::PtyDevice busy, free;
    QVERIFY(busy.start() && free.start());
    // Lives to the end of the slot and so spans the whole run of the program.
    const ExclusiveHold hold(busy.path());
    QVERIFY(hold.fd >= 0);
    const Outcome outcome = runDdsctl({"--wait", "0", "identify"},
                                      QStringLiteral("%1:%2").arg(QString::fromStdString(busy.path()),
                                                                  QString::fromStdString(free.path())));
    QVERIFY2(outcome.code == 0, outcome.err.constData());
    QCOMPARE(outcome.out, QByteArray("DDS-AUDIO emulator 1.0\n"));
    // Not one byte may reach the held port: the program using it would find its device answering a
    // question it had not asked.
    QVERIFY(busy.received().empty());
}

// A generator identified once is the one port `auto` opens while it is there;
// gone, the others are probed again.
void TestDdsctl::autoOpensRememberedAlone()
{
    QTemporaryDir dir, config;
    // Three generators that would all answer. Without a remembered one the search would have to
    // refuse the choice, as the last part of the test shows.
    std::vector<std::unique_ptr<dds::PtyDevice>> devices;
    QStringList links;
    for (const char *name : {"a", "b", "c"}) {
        devices.push_back(std::make_unique<dds::PtyDevice>());
        QVERIFY(devices.back()->start());
        // The ports are named by links in a folder of the test's own, so that one of them can be
        // made to disappear while its emulator keeps running.
        links << dir.filePath(QLatin1String(name));
        QVERIFY(QFile::link(QString::fromStdString(devices.back()->path()), links.last()));
    }
    const QString extra = links.join(QLatin1Char(':'));
    // Names the middle port, which is neither the first nor the last of the list, so neither a
    // search from the front nor one from the back picks it by chance.
    Outcome outcome = runDdsctl({"--port", links[1], "identify"}, QString(), 20000, config.path());
    QCOMPARE(outcome.code, 0);
    QFile ini(config.filePath(QStringLiteral("qofonwex/ports.ini")));
    QVERIFY(ini.open(QIODevice::ReadOnly));
    // The path is stored as the user gave it, the link and not the pty behind it.
    QVERIFY(ini.readAll().contains("path=" + links[1].toUtf8()));

    for (auto &d : devices)
        d->clearRecords();
    // The same configuration folder as before; with a new one for each run nothing would be
    // remembered.
    outcome = runDdsctl({"--wait", "0", "identify"}, extra, 20000, config.path());
    QVERIFY2(outcome.code == 0, outcome.err.constData()); // three generators, one opened
    QVERIFY(devices[0]->received().empty());
    QVERIFY(!devices[1]->received().empty());
    QVERIFY(devices[2]->received().empty());

    // The remembered path is gone now, though the device behind it still runs. The program has to
    // notice and go back to probing.
    QVERIFY(QFile::remove(links[1]));
    outcome = runDdsctl({"--wait", "0", "identify"}, extra, 20000, config.path());
    QCOMPARE(outcome.code, 2); // a and c probed: more than one generator
    QVERIFY2(outcome.err.contains(links[0].toUtf8()) && outcome.err.contains(links[2].toUtf8()),
             outcome.err.constData());
}

namespace {

// "path|vendor|product|serial", the ids in hex.
ddslink::PortDescription portFrom(const QString &text)
{
    // value() gives an empty text for a missing part, so "/tmp/ttyDDS0" alone makes a port with
    // vendor and product 0 and no serial number, as a pty has.
    const QStringList f = text.split(QLatin1Char('|'));
    ddslink::PortDescription port;
    port.path = f.value(0);
    port.vendor = quint16(f.value(1).toUInt(nullptr, 16));
    port.product = quint16(f.value(2).toUInt(nullptr, 16));
    port.serialNumber = f.value(3);
    return port;
}

} // namespace

// chosen is the index in candidates, or -1 where none may be taken. Where the remembered device
// has a serial number, vendor, product and serial must agree and the path does not count; without
// one the path decides.
void TestDdsctl::rememberedAmong_data()
{
    QTest::addColumn<QString>("identified"); // the port the generator was identified on
    QTest::addColumn<QStringList>("candidates");
    QTest::addColumn<int>("chosen");
    // The first candidate has the old path and is another device, so a comparison by path would
    // choose wrongly here.
    QTest::newRow("the same board on another socket: by its serial number")
        << "/dev/ttyACM0|2341|0043|7543931323535"
        << QStringList{"/dev/ttyACM0|1a86|7523|", "/dev/ttyACM1|2341|0043|7543931323535"} << 1;
    // Path, vendor and product agree and only the serial number differs, which is enough to refuse
    // it.
    QTest::newRow("another board of the same kind on its old path")
        << "/dev/ttyACM0|2341|0043|7543931323535" << QStringList{"/dev/ttyACM0|2341|0043|95530343834351"}
        << -1;
    QTest::newRow("the serial number under another vendor")
        << "/dev/ttyUSB0|0403|6001|A10K" << QStringList{"/dev/ttyUSB0|10c4|ea60|A10K"} << -1;
    QTest::newRow("a pty by its path")
        << "/tmp/ttyDDS0" << QStringList{"/dev/ttyUSB0|0403|6001|A10K", "/tmp/ttyDDS0"} << 1;
    // The first candidate is the same kind of adapter on another path. Without a serial number
    // nothing but the path can tell the two apart.
    QTest::newRow("an adapter without a serial number, by its path")
        << "/dev/ttyUSB0|1a86|7523|" << QStringList{"/dev/ttyUSB1|1a86|7523|", "/dev/ttyUSB0|1a86|7523|"}
        << 1;
    // The remembered adapter had no serial number. The one now at its path has, so it must be a
    // different device.
    QTest::newRow("its path now holds a device with a serial number")
        << "/dev/ttyUSB0|1a86|7523|" << QStringList{"/dev/ttyUSB0|0403|6001|A10K"} << -1;
}

void TestDdsctl::rememberedAmong()
{
    QFETCH(QString, identified);
    QFETCH(QStringList, candidates);
    QFETCH(int, chosen);
    QVector<ddslink::PortDescription> ports;
    for (const QString &c : candidates)
        ports << portFrom(c);
    QCOMPARE(ddslink::rememberedAmong(ddslink::rememberedFor(portFrom(identified)), ports), chosen);
    // With nothing remembered no candidate may match, whatever the list holds; an empty serial
    // number or path must not count as equal.
    QCOMPARE(ddslink::rememberedAmong(ddslink::RememberedGenerator(), ports), -1);
}

void TestDdsctl::slowReplies_data()
{
    // Microseconds from one byte of a reply to the next, so 10000 is 10 ms.
    QTest::addColumn<int>("byteUs");
    QTest::addColumn<int>("code");
    QTest::addColumn<QByteArray>("out");
    // 17 bytes of "Sine 1000.00 Hz\r\n": 170 ms at 10 ms a byte, 510 ms at 30.
    QTest::newRow("10 ms a byte: the whole line within 250 ms")
        << 10000 << 0 << QByteArray("Sine 1000.00 Hz\n");
    // At 30 ms a byte the line needs 510 ms and is cut off. The empty text in the last column is
    // not used, since such a row is checked by the start of the output.
    QTest::newRow("30 ms a byte: cut short, said so") << 30000 << 1 << QByteArray();
}

// A reply that comes slowly but in time must be whole. One that does not must not pass for whole:
// part of it is shown, with exit code 1 and a note.
void TestDdsctl::slowReplies()
{
    QFETCH(int, byteUs);
    QFETCH(int, code);
    QFETCH(QByteArray, out);
    dds::DeviceOptions slow;
    slow.byteTimeUs = byteUs;
    dds::PtyDevice generator(slow);
    QVERIFY(generator.start());
    const Outcome outcome =
        runDdsctl({"--port", QString::fromStdString(generator.path()), "run", "sine", "1k"});
    QVERIFY2(outcome.code == code, outcome.err.constData());
    if (code == 0) {
        QCOMPARE(outcome.out, out);
        return;
    }
    // What came is shown, and said to be short.
    QVERIFY2(outcome.out.startsWith("Sine") && !outcome.out.startsWith("Sine 1000.00 Hz"),
             outcome.out.constData());
    // The note goes to stderr, so the part that came stands alone on stdout.
    QVERIFY2(outcome.err.contains("incomplete reply"), outcome.err.constData());
}

// One reply 200 ms late: the points after it keep their dwell, the schedule
// moves by the delay, and the progress line says so.
void TestDdsctl::sweepKeepsDwellAfterStall()
{
    dds::DeviceOptions stalling;
    // The reply to point 3, the one at 400 Hz, comes 200 ms late, which is more than three dwells
    // of 60 ms.
    stalling.lateFrame = 3;
    stalling.replyDelayMs = 200;
    dds::PtyDevice generator(stalling);
    QVERIFY(generator.start());
    const int dwell = 60;
    // Run on a terminal because the remark about the delay is part of the progress line.
    const TerminalOutcome outcome =
        runOnTerminal({"--json", "--port", QString::fromStdString(generator.path()), "sweep", "100", "800",
                       "--steps", "8", "--dwell", QString::number(dwell)});
    QVERIFY2(outcome.code == 0, outcome.terminal.constData());
    QVERIFY2(outcome.terminal.contains("late by"), outcome.terminal.constData());
    const QVector<WireFrame> onWire = frames(generator);
    QCOMPARE(onWire.size(), 2 + 8); // the handshake's two, then the points
    // Starts at 3, so the first gap is from point 0 to point 1: frame i ends the time of point i -
    // 3.
    for (int i = 3; i < onWire.size(); ++i) {
        const double gap = onWire[i].ms - onWire[i - 1].ms;
        qInfo("point %d played %.1f ms", i - 3, gap);
        // Back to back (a frame and its reply, ~5 ms) was the fault; 80 % of a dwell leaves room for a busy
        // machine.
        QVERIFY2(gap >= 0.8 * dwell, qPrintable(QStringLiteral("point %1 played %2 ms").arg(i - 3).arg(gap)));
    }
    const QList<QByteArray> lines = outcome.out.trimmed().split('\n');
    // The header and eight points, so lines[4] is point 3 and lines[5] point 4.
    QCOMPARE(lines.size(), 9);
    const double t3 = jsonLine(lines[4]).value("t_ms").toDouble();
    const double t4 = jsonLine(lines[5]).value("t_ms").toDouble();
    // 160 ms at least, far above the dwell of 60 ms, so the log has to carry the real time and not
    // the planned one.
    QVERIFY2(t4 - t3 >= 0.8 * 200, lines[5].constData()); // the log shows the shift
    // The late reply still belongs to its own point and is not taken for the next one's.
    QCOMPARE(jsonLine(lines[4]).value("reply").toString(), QStringLiteral("Sine 400.00 Hz"));
}

// `sweep ... --stop | head -2`: the reader goes, the sweep stops at once with a break.
void TestDdsctl::sweepStopsOnPipeClosed()
{
    dds::PtyDevice generator;
    QVERIFY(generator.start());
    QTemporaryDir config;
    QProcess shell;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), config.path());
    shell.setProcessEnvironment(env);
    // Inside the script $0 is the program and $1 the port, the two arguments after it, so neither
    // needs quoting in the text. PIPESTATUS[0] is the program's exit code; the pipe's own would be
    // that of head.
    shell.start(QStringLiteral("bash"),
                {"-c",
                 "\"$0\" --port \"$1\" sweep 100 10k --steps 1000 --dwell 20 --stop | head -2; "
                 "exit ${PIPESTATUS[0]}",
                 DDSCTL, QString::fromStdString(generator.path())});
    // The whole sweep would last 1000 * 20 ms = 20 s, so an end within 10 s already shows that it
    // did not play on.
    QVERIFY(shell.waitForFinished(10000));
    const QByteArray err = shell.readAllStandardError();
    // 128 + 13 = 141, what a shell reports for a program that died of SIGPIPE. Here the program
    // has to catch the failed write, as it still sends the break and a message.
    QVERIFY2(shell.exitCode() == 128 + SIGPIPE, err.constData());
    QCOMPARE(shell.readAllStandardOutput().count('\n'), 2);
    QVERIFY2(err.contains("stdout closed; output stopped"), err.constData());
    QCOMPARE(wire(generator).right(4).toHex(), QByteArray("420370dc"));
    QCOMPARE(generator.output().wave, dds::Wave::Off);
    QVERIFY(frames(generator).size() < 20); // stopped near where the reader went, not at the end
}

// Input from a pipe may take for ever. Each row waits in one of two places: in reading a pipe that
// stays quiet, or in opening a FIFO that has no writer.
void TestDdsctl::tableInputWaitEndsOnSignal_data()
{
    QTest::addColumn<QStringList>("arguments"); // {fifo}: a FIFO no one writes to
    QTest::addColumn<int>("signal");
    QTest::newRow("from-csv on a quiet pipe, SIGINT")
        << QStringList{"table", "from-csv", "-", "-o", "{out}"} << int(SIGINT);
    QTest::newRow("from-csv on a quiet pipe, SIGTERM")
        << QStringList{"table", "from-csv", "-", "-o", "{out}"} << int(SIGTERM);
    QTest::newRow("from-csv on a FIFO without a writer, SIGINT")
        << QStringList{"table", "from-csv", "{fifo}", "-o", "{out}"} << int(SIGINT);
    QTest::newRow("show on a FIFO without a writer, SIGTERM")
        << QStringList{"table", "show", "{fifo}"} << int(SIGTERM);
    // The port does not exist, so the command would end at once with code 3 if it opened the port
    // before it had read the table. That it waits shows the order.
    QTest::newRow("load from a FIFO without a writer, SIGTERM")
        << QStringList{"--port", "/nonexistent/tty", "load", "{fifo}"} << int(SIGTERM);
    QTest::newRow("from-csv on a quiet pipe, Ctrl-\\ (SIGQUIT)")
        << QStringList{"table", "from-csv", "-", "-o", "{out}"} << int(SIGQUIT);
}

// First makes sure that the program really waits, then sends the signal and expects a prompt end
// with the signal's exit code and no output file.
void TestDdsctl::tableInputWaitEndsOnSignal()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, signal);
    QTemporaryDir dir;
    const QString fifo = dir.filePath(QStringLiteral("fifo"));
    const QString out = dir.filePath(QStringLiteral("x.table"));
    // Opening a FIFO for reading blocks until someone opens it for writing, which nobody does
    // here.
    QVERIFY(::mkfifo(QFile::encodeName(fifo).constData(), 0600) == 0);
    arguments.replaceInStrings(QStringLiteral("{fifo}"), fifo);
    arguments.replaceInStrings(QStringLiteral("{out}"), out);
    QProcess process; // its stdin: a pipe that stays open and quiet
    process.start(QStringLiteral(DDSCTL), arguments);
    QVERIFY(process.waitForStarted());
    // An end within 300 ms would mean that the command failed for some other reason, and the
    // signal below would test nothing.
    QVERIFY(!process.waitForFinished(300)); // waiting on its input
    QElapsedTimer timer;
    timer.start();
    ::kill(pid_t(process.processId()), signal);
    QVERIFY2(process.waitForFinished(3000), "still waiting after the signal");
    qInfo("ended %lld ms after the signal", timer.elapsed());
    QCOMPARE(process.exitCode(), 128 + signal);
    // The output path may not exist, so that an interrupted command does not leave a file that
    // looks like a table.
    QVERIFY(!QFile::exists(out));
}

// For a server each of these signals is the ordinary way to end, so one exit code, 0, holds for
// all the rows.
void TestDdsctl::serveEndsOnSignal_data()
{
    QTest::addColumn<int>("signal");
    QTest::newRow("Ctrl-C") << int(SIGINT);
    QTest::newRow("Ctrl-\\ (SIGQUIT): no core dump") << int(SIGQUIT);
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGHUP: the terminal closed") << int(SIGHUP);
}

// serve ends on each signal as on Ctrl-C: a break, exit 0.
void TestDdsctl::serveEndsOnSignal()
{
    QFETCH(int, signal);
    dds::PtyDevice generator;
    QVERIFY(generator.start());
    QTemporaryDir config;
    QProcess serve;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), config.path());
    serve.setProcessEnvironment(env);
    // Port 0 lets the system choose a free one, so the test does not collide with another server
    // on the machine; VXI-11 and HTTP are switched off.
    serve.start(QStringLiteral(DDSCTL), {"--port", QString::fromStdString(generator.path()), "serve",
                                         "--listen", "127.0.0.1:0", "--no-vxi11", "--http", "off"});
    QVERIFY(serve.waitForStarted());
    // Ends on the first line or on an early exit, so a server that failed to start does not cost
    // the full 10 s.
    QTRY_VERIFY_WITH_TIMEOUT(serve.canReadLine() || serve.state() == QProcess::NotRunning, 10000);
    // The line is printed once the server runs. A signal sent earlier could arrive while it is
    // still starting.
    QVERIFY2(serve.readLine().startsWith("serving "), serve.readAllStandardError().constData());
    // Remembers how much was on the wire, because the handshake already contains a break. Only one
    // that comes after the signal counts.
    const int before = wire(generator).size();
    ::kill(pid_t(serve.processId()), signal);
    QVERIFY(serve.waitForFinished(5000));
    QCOMPARE(serve.exitStatus(), QProcess::NormalExit);
    // Unlike an interrupted sweep, which gives 128 and the signal's number, a server that was told
    // to end has done its work.
    QVERIFY2(serve.exitCode() == 0, serve.readAllStandardError().constData());
    QVERIFY(wire(generator).mid(before).toHex().endsWith("420370dc"));
}

// A run whose reply cannot be written once the device has confirmed the
// tone: the tone is what was asked for, so it plays on, and the exit code
// says that stdout went (as the README says).
void TestDdsctl::runIntoClosedPipeLeavesTone()
{
    // The counterpart to sweepStopsOnPipeClosed: there the lost reader stops the output, here the
    // tone stays, though both report the same exit code.
    dds::PtyDevice generator;
    QVERIFY(generator.start());
    QTemporaryDir config;
    QProcess shell;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), config.path());
    shell.setProcessEnvironment(env);
    // true ends without reading, so by the time the reply is written no one is at the other end of
    // the pipe. The handshake's pause gives it plenty of time to be gone.
    shell.start(QStringLiteral("bash"),
                {"-c", "\"$0\" --port \"$1\" run sine 1k | true; exit ${PIPESTATUS[0]}", DDSCTL,
                 QString::fromStdString(generator.path())});
    QVERIFY(shell.waitForFinished(10000));
    const QByteArray err = shell.readAllStandardError();
    QVERIFY2(shell.exitCode() == 128 + SIGPIPE, err.constData());
    QVERIFY2(err.contains("stdout closed once the device had confirmed: the tone plays on"), err.constData());
    QCOMPARE(generator.output().wave, dds::Wave::Sine);
    QCOMPARE(generator.output().tuning, 45000u);
    // The last frame is the sine itself, 45000 for 1 kHz.
    QCOMPARE(wire(generator).right(4).toHex(), frameHex('S', 45000)); // no break after it
}

// Three ways to reach the same port: by name, by the automatic choice and by the listing. {port}
// is replaced by the pty's path in each column.
void TestDdsctl::staleExclusiveIsFree_data()
{
    QTest::addColumn<QStringList>("command"); // {port}: the emulator's pty
    QTest::addColumn<QString>("extraPorts");
    QTest::addColumn<QByteArray>("out");
    QTest::newRow("named with --port") << QStringList{"--port", "{port}", "--wait", "0", "identify"}
                                       << QString() << QByteArray("DDS-AUDIO emulator 1.0\n");
    QTest::newRow("auto") << QStringList{"--wait", "0", "identify"} << "{port}"
                          << QByteArray("DDS-AUDIO emulator 1.0\n");
    QTest::newRow("ports --probe") << QStringList{"ports", "--probe"} << "{port}"
                                   << QByteArray("{port}\tgenerator: DDS-AUDIO emulator 1.0\n");
}

// A sweep killed mid-way (SIGKILL: no close, no TIOCNXCL) leaves the pty in
// exclusive mode while the emulator keeps its other side open. No process
// has it open any more, so the next command takes it, with a note; the
// emulator's own descriptors (its master and the one pty side it keeps) are
// no holder.
void TestDdsctl::staleExclusiveIsFree()
{
    QFETCH(QStringList, command);
    QFETCH(QString, extraPorts);
    QFETCH(QByteArray, out);
    if (::geteuid() != 0)
        QSKIP("a pty left exclusive opens for root alone (the kernel's rule); this run is not root");
    // A pty whose other side does not clear the flag itself (as socat's or
    // another emulator's): ddsctl's own rule frees it.
    dds::DeviceOptions keeps;
    // Turns off the emulator's own clearing of the flag, which would otherwise free the port
    // before the program's rule is needed.
    keeps.releaseExclusive = false;
    dds::PtyDevice generator(keeps);
    QVERIFY(generator.start());
    const QString port = QString::fromStdString(generator.path());
    QTemporaryDir config;
    QProcess sweep;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), config.path());
    sweep.setProcessEnvironment(env);
    sweep.start(QStringLiteral(DDSCTL),
                {"--port", port, "sweep", "100", "10k", "--steps", "1000", "--dwell", "50"});
    QVERIFY(sweep.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(generator.output().tuning > 4500, 5000);
    // SIGKILL cannot be caught, so the program has no chance to clear the flag or to remove its
    // lock file.
    sweep.kill();
    QVERIFY(sweep.waitForFinished(3000));
    {
        // Root may open the pty in spite of the flag, and TIOCGEXCL asks for it without changing
        // it. The block closes the descriptor again, since an open one here would count as a
        // holder.
        const int fd = ::open(generator.path().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
        int exclusive = 0;
        QVERIFY(fd >= 0 && ::ioctl(fd, TIOCGEXCL, &exclusive) == 0);
        ::close(fd);
        QVERIFY2(exclusive, "the killed sweep did not leave the pty exclusive: nothing to show");
    }
    // Drops what the killed sweep sent, so the last check of the slot sees the bytes of the new
    // command alone.
    generator.clearRecords();
    command.replaceInStrings(QStringLiteral("{port}"), port);
    const Outcome outcome = runDdsctl(command, extraPorts.replace(QStringLiteral("{port}"), port));
    QVERIFY2(outcome.code == 0, outcome.err.constData());
    // endsWith leaves room for ports of the machine itself, which the listing may print first.
    QVERIFY2(outcome.out.endsWith(out.replace("{port}", port.toUtf8())), outcome.out.constData());
    QVERIFY2(
        outcome.err.contains(port.toUtf8()
                             + " was left in exclusive mode by a program that ended; none has it open, so "
                               "it is free"),
        outcome.err.constData());
    // The generator was really spoken to; for the listing this shows that the port was probed and
    // not just called free.
    QVERIFY(!generator.received().empty());
}

// The same killed sweep run by a user who is not root: the kernel lets no
// one but root open the pty while the flag stays, so the emulator clears it
// once no one else has the pty open, and the same user's next command runs.
void TestDdsctl::staleExclusiveReleasedForAnyUser()
{
    const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
    if (::geteuid() != 0 || setpriv.isEmpty())
        QSKIP("another user's commands need root and setpriv (util-linux) to start them");
    // The default options are used, so the emulator does the clearing here that
    // staleExclusiveIsFree turns off.
    dds::PtyDevice generator;
    QVERIFY(generator.start());
    const QString port = QString::fromStdString(generator.path());
    // The pty belongs to root, who started the emulator. Without this the other user would be
    // refused for the mode and the exclusive flag would not matter.
    QVERIFY(::chmod(generator.path().c_str(), 0666) == 0);
    QTemporaryDir config;
    // The program has to store the generator it identifies, and it runs as another user, so the
    // folder is opened to everyone.
    QVERIFY(::chmod(QFile::encodeName(config.path()).constData(), 0777) == 0);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), config.path());
    // The common beginning of both commands, so that the sweep and the identify after it are sure
    // to run as the same user.
    const QStringList asNobody{"--reuid=nobody", "--regid=nogroup", "--clear-groups", DDSCTL, "--port", port};
    QProcess sweep;
    sweep.setProcessEnvironment(env);
    sweep.start(setpriv, asNobody + QStringList{"sweep", "100", "10k", "--steps", "1000", "--dwell", "50"});
    QVERIFY(sweep.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(generator.output().tuning > 4500, 5000);
    sweep.kill();
    QVERIFY(sweep.waitForFinished(3000));
    // Opens the pty anew for each look and closes it at once: the emulator clears the flag when no
    // one else has the pty open, so a descriptor kept here would prevent what the test waits for.
    const auto exclusive = [&] {
        const int fd = ::open(generator.path().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
        int flag = 0;
        const bool read = fd >= 0 && ::ioctl(fd, TIOCGEXCL, &flag) == 0;
        if (fd >= 0)
            ::close(fd);
        return read && flag != 0;
    };
    // Cleared within the emulator's check, once a second.
    QTRY_VERIFY_WITH_TIMEOUT(!exclusive(), 3000);
    // The user may open the port again without help from root, which is what the emulator's
    // clearing is for.
    const Outcome outcome =
        runProgram(setpriv, asNobody + QStringList{"--wait", "0", "identify"}, env, 20000);
    QVERIFY2(outcome.code == 0, outcome.err.constData());
    QCOMPARE(outcome.out, QByteArray("DDS-AUDIO emulator 1.0\n"));
}

// A command that runs holds its port: the next one is told which process
// has it, and sends nothing.
void TestDdsctl::liveExclusiveHolderNamed()
{
    dds::PtyDevice generator;
    QVERIFY(generator.start());
    const QString port = QString::fromStdString(generator.path());
    QTemporaryDir config;
    QProcess sweep;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), config.path());
    sweep.setProcessEnvironment(env);
    // The sweep would run for 50 s, long enough to hold the port through both refused commands.
    sweep.start(QStringLiteral(DDSCTL),
                {"--port", port, "sweep", "100", "10k", "--steps", "1000", "--dwell", "50", "--stop"});
    QVERIFY(sweep.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(generator.output().tuning > 4500, 5000);
    // The text ends right after the pid, without a bracket, because the two cases go on
    // differently.
    const QByteArray holder = "busy: in use by another program (pid " + QByteArray::number(sweep.processId());
    // Qt's lock file names it first; without it, the exclusive open alone must.
    const Outcome locked = runDdsctl({"--port", port, "--wait", "0", "identify"});
    // The path of the lock file is taken from the message itself, so the test does not have to
    // know how it is named.
    const QRegularExpressionMatch lock =
        QRegularExpression(QStringLiteral("lock file (\\S+)\\)")).match(QString::fromUtf8(locked.err));
    // With the lock file gone, the second refusal has to find the holder's pid through the
    // exclusive open.
    const bool removed = lock.hasMatch() && QFile::remove(lock.captured(1));
    const Outcome exclusive = runDdsctl({"--port", port, "--wait", "0", "identify"});
    // Counted while the sweep still runs. Each command that got as far as the handshake would have
    // added an identify frame.
    int identifies = 0;
    for (const WireFrame &frame : frames(generator))
        identifies += frame.bytes.toHex() == "490370dc";
    // The sweep is ended before the results are checked. What they need was collected above, so a
    // failed check cannot skip the orderly end.
    sweep.terminate();
    QVERIFY(sweep.waitForFinished(3000));
    QVERIFY2(locked.code == 3 && locked.err.contains(holder), locked.err.constData());
    QVERIFY2(removed, locked.err.constData());
    QVERIFY2(exclusive.code == 3 && exclusive.err.contains(holder + ", opened exclusively)"),
             exclusive.err.constData());
    QCOMPARE(identifies, 1); // the sweep's own, none of the two refused
}

void TestDdsctl::fileNamesAsBytes_data()
{
    // The table's name is in a shell variable, since it cannot be written as a QString argument
    // without being changed.
    QTest::addColumn<QString>("command"); // bash, $T the table's name
    QTest::newRow("load") << "\"$0\" --port \"$1\" load \"$T\"";
    QTest::newRow("run arb --table") << "\"$0\" --port \"$1\" run arb 100 --table \"$T\"";
}

// A table whose name is not UTF-8 is read by that name.
void TestDdsctl::fileNamesAsBytes()
{
    QFETCH(QString, command);
    dds::PtyDevice generator;
    QVERIFY(generator.start());
    QTemporaryDir dir;
    // The bytes ff and fe occur nowhere in valid UTF-8, so a program that decodes the name and
    // encodes it again ends up with another name and finds no file.
    const QByteArray name = QFile::encodeName(dir.path()) + "/n\xff\xfe.table";
    {
        QByteArray table;
        for (int i = 0; i < 128; ++i)
            table += QByteArray::number(i * 2) + '\n';
        // Plain open and write are used because QFile would turn the name into text first. Some
        // filesystems refuse such names, and the check below says so.
        const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        QVERIFY2(fd >= 0, "this filesystem takes no such name");
        QCOMPARE(::write(fd, table.constData(), size_t(table.size())), ssize_t(table.size()));
        ::close(fd);
    }
    QTemporaryDir config;
    QProcess shell;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), config.path());
    // The name as bytes, through the shell: QProcess would encode it as text.
    env.insert(QStringLiteral("DIR"), dir.path());
    shell.setProcessEnvironment(env);
    // Bash turns \xff and \xfe inside $'...' into single bytes, so T is exactly the name created
    // above. The row's command follows in the same script.
    shell.start(QStringLiteral("bash"), {"-c", "T=\"$DIR\"/$'n\\xff\\xfe.table'; " + command, DDSCTL,
                                         QString::fromStdString(generator.path())});
    QVERIFY(shell.waitForFinished(10000));
    ::unlink(name.constData()); // QTemporaryDir would take it for another name
    QVERIFY2(shell.exitCode() == 0, shell.readAllStandardError().constData());
    // One value near the start and the last one: 1 * 2 = 2 and 127 * 2 = 254, so the table arrived
    // whole and in place.
    QCOMPARE(generator.output().table[1], uint8_t(2));
    QCOMPARE(generator.output().table[127], uint8_t(254));
}

void TestDdsctl::calibrateOnTheWire_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("frames"); // after the handshake
    QTest::addColumn<QByteArray>("out");
    QTest::newRow("show: none stored")
        << QStringList{"calibrate", "show"} << QByteArray("510370dc") << QByteArray("calibration none\n");
    // 80.00 ppm are 8000 hundredths, 1f40 in hex.
    QTest::newRow("set +80 ppm: hundredths, 24 bits")
        << QStringList{"calibrate", "set", "80"} << QByteArray("43001f40")
        << QByteArray("calibration +80.00 ppm\n");
    // -123456 hundredths as 24 bits: 16777216 - 123456 = 16653760, which is fe1dc0.
    QTest::newRow("set -1234.56 ppm: two's complement")
        << QStringList{"calibrate", "set", "-1234.56"} << QByteArray("43fe1dc0")
        << QByteArray("calibration -1234.56 ppm\n");
    // 800000 is the lowest 24-bit value and would be -83886.08 ppm. That lies beyond the 50000 ppm
    // allowed, so it can mean "none" without taking a value from anyone.
    QTest::newRow("clear: 80 00 00") << QStringList{"calibrate", "clear"} << QByteArray("43800000")
                                     << QByteArray("calibration none\n");
    // 2.5 ppm are 250 hundredths, 0000fa. The sign in front of the number is allowed.
    QTest::newRow("json, a value") << QStringList{"--json", "calibrate", "set", "+2.5"}
                                   << QByteArray("430000fa") << QByteArray("{\"ppm\":2.5}\n");
    QTest::newRow("json, none") << QStringList{"--json", "calibrate", "show"} << QByteArray("510370dc")
                                << QByteArray("{\"ppm\":null}\n");
    // Read back first (none stored: 0), then the correction for a tone 300 ppm high.
    QTest::newRow("measured: 1000.3 Hz for 1000 Hz")
        << QStringList{"calibrate", "measured", "1000.3"} << QByteArray("510370dc43007530")
        << QByteArray("calibration +300.00 ppm\n");
    // 249.925 / 250 is 300 ppm low, so -30000 hundredths: 16777216 - 30000 = 16747216, or ff8ad0.
    // Without --at the reading would be taken for a tone of 1000 Hz.
    QTest::newRow("measured --at 250: 249.925 Hz")
        << QStringList{"calibrate", "measured", "249.925", "--at", "250"} << QByteArray("510370dc43ff8ad0")
        << QByteArray("calibration -300.00 ppm\n");
}

// What each mode sends after the handshake, and what it prints.
void TestDdsctl::calibrateOnTheWire()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, frames);
    QFETCH(QByteArray, out);
    dds::PtyDevice generator;
    QVERIFY(generator.start());
    const QString port = QString::fromStdString(generator.path());
    const Outcome outcome = runDdsctl(QStringList{"--port", port} + arguments);
    QVERIFY2(outcome.code == 0, outcome.err.constData());
    QCOMPARE(outcome.out, out);
    // The comparison covers all that was sent, so a second write, or a read that the mode does not
    // need, fails as well.
    QCOMPARE(wire(generator).toHex(), QByteArray("420370dc490370dc") + frames);
}

void TestDdsctl::calibrateRefused_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("calibrationFrames");
    QTest::addColumn<int>("code");
    QTest::addColumn<QByteArray>("message");
    // The limit is 50000 ppm itself, so one hundredth more is already refused.
    QTest::newRow("beyond 5 %") << QStringList{"calibrate", "set", "50000.01"} << true << 2
                                << QByteArray(
                                       "50000.01 ppm is beyond +-50000 ppm (5 %), so it is not a clock "
                                       "error: check the wiring");
    // At two decimals it would read +50000.00, a value the board takes.
    QTest::newRow("beyond 5 % in the third decimal: the value as given")
        << QStringList{"calibrate", "set", "50000.004"} << true << 2
        << QByteArray("ddsctl: 50000.004 ppm is beyond +-50000 ppm");
    QTest::newRow("below -5 %, written as an exponent")
        << QStringList{"calibrate", "set", "-5.1e4"} << true << 2
        << QByteArray("ddsctl: -5.1e4 ppm is beyond +-50000 ppm");
    // 1060 Hz for 1000 Hz are 60000 ppm. The user typed a frequency, so the message gives the
    // value worked out from it.
    QTest::newRow("a reading 6 % off")
        << QStringList{"calibrate", "measured", "1060"} << true << 2
        << QByteArray("+60000.00 ppm is beyond +-50000 ppm (5 %), so it is not a "
                      "clock error: check the wiring");
    // 1050.000004 Hz for 1000 Hz is 50000.004 ppm. With two decimals the message would call
    // +50000.00 beyond 50000, so it has to show a third.
    QTest::newRow("a reading just beyond 5 %: decimals enough to show it")
        << QStringList{"calibrate", "measured", "1050.000004"} << true << 2
        << QByteArray("ddsctl: +50000.004 ppm is beyond +-50000 ppm");
    QTest::newRow("not a number") << QStringList{"calibrate", "set", "fast"} << true << 2
                                  << QByteArray("set takes a correction in ppm");
    QTest::newRow("no mode") << QStringList{"calibrate"} << true << 2
                             << QByteArray("usage: ddsctl calibrate");
    // The arguments are right and the device is the reason for the refusal, so the code is 1 here
    // and 2 in the rows above.
    QTest::newRow("an older firmware: show")
        << QStringList{"calibrate", "show"} << false << 1
        << QByteArray("this generator's firmware cannot store a calibration");
    QTest::newRow("an older firmware: set")
        << QStringList{"calibrate", "set", "80"} << false << 1
        << QByteArray("this generator's firmware cannot store a calibration");
}

void TestDdsctl::calibrateRefused()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, calibrationFrames);
    QFETCH(int, code);
    QFETCH(QByteArray, message);
    dds::PtyDevice::Options options;
    // Switched off, the emulator behaves as firmware that does not know the calibration frames.
    options.calibrationFrames = calibrationFrames;
    dds::PtyDevice generator(options);
    QVERIFY(generator.start());
    const Outcome outcome =
        runDdsctl(QStringList{"--port", QString::fromStdString(generator.path())} + arguments);
    QVERIFY2(outcome.code == code, outcome.err.constData());
    QVERIFY2(outcome.err.contains(message), outcome.err.constData());
    // A refused calibration prints nothing on stdout, where a script would look for the value
    // stored.
    QVERIFY(outcome.out.isEmpty());
}

// A board 300 ppm fast: a counter's reading of its 1 kHz (from the DAC log,
// rising crossings over a second of board time) gives the correction, and
// then 1 kHz plays true.
void TestDdsctl::calibrateMeasuredOnBoard()
{
#ifndef DDSSIM
    QSKIP("the firmware and the simulated board are not built");
#else
    QTemporaryDir dir;
    const QString log = dir.filePath("dac.log");
    QProcess sim;
    // The clock runs 300 ppm fast, and each change of the DAC's output is written to the log, from
    // which the frequency is measured.
    const QString pty = startBoard(sim, {"--no-auto-reset", "--clock-ppm", "300", "--dac", log});
    QVERIFY2(!pty.isEmpty(), "the simulated board printed no pty");
    // A fast clock also takes the samples faster. Using this rate puts the measurement in true
    // seconds, as an outside counter would see it.
    const double boardRate = dds::sampleRate * (1 + 300e-6);
    // Plays 1000 Hz and measures what comes out. It gives 0 if the command fails or the log is too
    // short, a value that fails the checks of both readings.
    const auto counter = [&]() {
        // The log grows over the whole test. Remembering its size now lets the reading skip what
        // was played before.
        const long offset = long(QFileInfo(log).size());
        const Outcome run = runDdsctl({"--port", pty, "run", "sine", "1000"});
        if (run.code != 0)
            return 0.0;
        // Waits for two more seconds of board time, counted in CPU cycles, so a slow simulation
        // gets the time it needs and the 1.3 s used below are sure to be there.
        const uint64_t until = lastLoggedCycle(log.toStdString()) + 2 * dds::cpuHz;
        // The timer is not valid at first, so the first test of the condition starts it and goes
        // on; from then on the limit of 20 s applies. After that the length check below decides.
        for (QElapsedTimer t; t.isValid() ? t.elapsed() < 20000 : (t.start(), true);)
            if (lastLoggedCycle(log.toStdString()) > until)
                break;
        const std::vector<DacChange> changes = readDacLog(log.toStdString(), offset);
        // A second from 0.3 s after the frame: a gate well inside the tone.
        const std::vector<uint8_t> samples = gridSamples(changes, 0, size_t(1.3 * boardRate));
        if (samples.size() < size_t(1.3 * boardRate))
            return 0.0;
        // The first 0.3 s are left out, which keeps one second of samples for the measurement.
        return measureFrequency(std::vector<uint8_t>(samples.begin() + long(0.3 * boardRate), samples.end()),
                                boardRate);
    };
    const double before = counter();
    // About 1000.3 Hz is expected. The room of 2e-6 is 0.002 Hz, small against the 0.3 Hz to be
    // corrected.
    QVERIFY2(std::fabs(before / 1000 - 1 - 300e-6) < 2e-6, qPrintable(QString::number(before, 'f', 5)));
    // Five decimals of 1000 Hz are steps of 0.01 ppm, as fine as the calibration can be stored.
    const Outcome measured =
        runDdsctl({"--port", pty, "--json", "calibrate", "measured", QString::number(before, 'f', 5)});
    QVERIFY2(measured.code == 0, measured.err.constData());
    const double stored = jsonLine(measured.out).value("ppm").toDouble();
    QVERIFY2(std::fabs(stored - 300) < 2, measured.out.constData());
    // The same command again, still asking for 1000 Hz: the correction has to come from the value
    // stored in the board.
    const double after = counter();
    sim.terminate();
    sim.waitForFinished(5000);
    qInfo("counter %.5f Hz before, correction %+.2f ppm, %.5f Hz after", before, stored, after);
    // What is left must be within 2 ppm, where it was 300 before.
    QVERIFY2(std::fabs(after / 1000 - 1) <= 2e-6, qPrintable(QString::number(after, 'f', 5)));
#endif
}

void TestDdsctl::writesTimeOut_data()
{
    // Chosen so that the device stops reading just before the frame the row is about, and the
    // write that follows is the one to time out.
    QTest::addColumn<int>("readFrames");        // the device reads this many frames, then no more
    QTest::addColumn<QStringList>("arguments"); // TABLE: a table file
    QTest::addColumn<QString>("message");       // %1: the port
    const QString lost = QStringLiteral("%1: device lost (write timed out after 1000 ms)");
    // The identification takes two frames (a break, an identify).
    QTest::newRow("run: its frame") << 2 << QStringList{"run", "sine", "1k"} << lost;
    QTest::newRow("run arb: the upload's break")
        << 2 << QStringList{"run", "arb", "200", "--table", "TABLE"} << lost;
    // Two frames of handshake, the upload's break and the load frame make four; the table's raw
    // bytes after them are what is no longer read.
    QTest::newRow("run arb: the table after its load frame")
        << 4 << QStringList{"run", "arb", "200", "--table", "TABLE"} << lost;
    QTest::newRow("load") << 2 << QStringList{"load", "TABLE"} << lost;
    QTest::newRow("stop") << 2 << QStringList{"stop"} << lost;
    // Even a command that mainly reads has to send its request first, and that write must be seen
    // to fail.
    QTest::newRow("calibrate show") << 2 << QStringList{"calibrate", "show"} << lost;
    QTest::newRow("calibrate set") << 2 << QStringList{"calibrate", "set", "12.5"} << lost;
    const QStringList sweep{"sweep", "100", "500", "--steps", "5", "--dwell", "20"};
    // The handshake was read and no point was, so the message says "before the first point" and
    // names no frequency.
    QTest::newRow("sweep: its first point")
        << 2 << sweep << "%1: device lost before the first point (write timed out after 1000 ms)";
    // Points 0 and 1 go out (no break: the handshake's stopped the output).
    QTest::newRow("sweep: a point") << 4 << sweep
                                    << "%1: device lost at point 1 (200 Hz) (write timed out after 1000 ms)";
    // Two frames of handshake and five points are seven, so the sweep is complete and only the
    // closing break fails. That still counts as a loss, because the tone may be playing on.
    QTest::newRow("sweep --stop: the break after the last point")
        << 7 << (sweep + QStringList{"--stop"})
        << "%1: device lost after the last point (write timed out after 1000 ms)";
}

// A device that stops reading: the write times out, and the command says so
// as a lost device (exit 3) instead of calling it done.
void TestDdsctl::writesTimeOut()
{
    QFETCH(int, readFrames);
    QFETCH(QStringList, arguments);
    QFETCH(QString, message);
    QTemporaryDir dir;
    const QString table = dir.filePath("t.table");
    QFile file(table);
    QVERIFY(file.open(QIODevice::WriteOnly));
    for (int i = 0; i < 128; ++i)
        file.write(QByteArray::number(i * 2) + '\n');
    file.close();
    // Rows that use no table have no such argument and stay as they are; the file is made for them
    // all the same.
    arguments.replaceInStrings(QStringLiteral("TABLE"), table);
    dds::DeviceOptions options;
    // The emulator stays connected but takes nothing more after this many frames, so the program
    // gets no hang-up and has to find out by time.
    options.readFrames = readFrames;
    dds::PtyDevice generator(options);
    QVERIFY(generator.start());
    const QString port = QString::fromStdString(generator.path());
    const Outcome outcome = runDdsctl(QStringList{"--port", port} + arguments);
    QVERIFY2(outcome.code == 3, outcome.err.constData());
    // The whole of stderr is compared, so the failure is told once and not followed by a second
    // message.
    QCOMPARE(QString::fromUtf8(outcome.err).trimmed(), QStringLiteral("ddsctl: ") + message.arg(port));
}

// ports.ini is rewritten only when the generator remembered changes: a
// note added by hand (a comment, which a rewrite drops) shows whether it was.
void TestDdsctl::rememberedWrittenOnlyWhenChanged()
{
    // Both run at the same time, so their paths are sure to differ and the second is a different
    // generator to the program.
    dds::PtyDevice first, second;
    QVERIFY(first.start());
    QVERIFY(second.start());
    QTemporaryDir config;
    const QString ini = config.filePath(QStringLiteral("qofonwex/ports.ini"));
    // All the runs share one configuration folder, the file in it being what the test watches.
    const auto identify = [&](const dds::PtyDevice &device) {
        return runDdsctl({"--port", QString::fromStdString(device.path()), "identify"}, QString(), 20000,
                         config.path())
            .code;
    };
    QCOMPARE(identify(first), 0);
    QFile file(ini);
    QVERIFY(file.open(QIODevice::Append));
    // A line starting with ; is a comment in an INI file. QSettings does not keep such lines when
    // it writes, so its presence tells the two cases apart.
    file.write("; kept\n");
    file.close();
    QCOMPARE(identify(first), 0);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY2(file.readAll().contains("; kept"), "rewritten for the same generator");
    file.close();
    // Another generator has to be remembered, and that needs a rewrite.
    QCOMPARE(identify(second), 0);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // Both signs are checked: the comment is gone and the path of the second generator is there.
    const QByteArray now = file.readAll();
    QVERIFY2(!now.contains("; kept") && now.contains(QByteArray::fromStdString(second.path())),
             now.constData());
}

void TestDdsctl::networkLibrariesOnlyWhereServed_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("network");
    // The first three rows are commands that work without a network, and they must not pay for its
    // libraries when they start.
    QTest::newRow("--version") << QStringList{"--version"} << false;
    QTest::newRow("run") << QStringList{"--port", "PORT", "run", "sine", "1k"} << false;
    QTest::newRow("table make") << QStringList{"table", "make", "sin(x)", "-o", "/dev/null"} << false;
    // ddsctl-serve, which ddsctl runs for these, does load them.
    QTest::newRow("serve --help") << QStringList{"serve", "--help"} << true;
    // Showing the help is enough, as the libraries are loaded when the program starts and no
    // server has to run.
    QTest::newRow("discover --help") << QStringList{"discover", "--help"} << true;
}

// The dynamic loader names every library a process maps (LD_DEBUG=files),
// those loaded at run time too: libmicrohttpd, Avahi's, D-Bus and gnutls
// are serve's and discover's alone.
void TestDdsctl::networkLibrariesOnlyWhereServed()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, network);
    dds::PtyDevice generator;
    QVERIFY(generator.start());
    arguments.replaceInStrings(QStringLiteral("PORT"), QString::fromStdString(generator.path()));
    QTemporaryDir config;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The loader's report goes to stderr, and the variable is inherited, so a program that ddsctl
    // starts reports its libraries there too.
    env.insert(QStringLiteral("LD_DEBUG"), QStringLiteral("files"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), config.path());
    env.remove(QStringLiteral("DDS_PORT"));
    const Outcome outcome = runProgram(QStringLiteral(DDSCTL), arguments, env, 20000);
    // The report is long, so only its end is shown on failure, where the program's own message
    // would be.
    QVERIFY2(outcome.code == 0, outcome.err.right(2000).constData());
    QStringList loaded;
    // Captures the library's file name up to the next space or semicolon, for four families of
    // libraries.
    static const QRegularExpression library(
        QStringLiteral("file=(lib(?:microhttpd|avahi|dbus|gnutls)[^ ;]*)"));
    for (auto m = library.globalMatch(QString::fromUtf8(outcome.err)); m.hasNext();)
        loaded << m.next().captured(1);
    // The loader names the same library several times, so the repeats are dropped before the
    // count: the four families need at least four different files.
    loaded.removeDuplicates();
    if (network)
        QVERIFY2(loaded.size() >= 4, qPrintable(loaded.join(QLatin1Char(' '))));
    else
        QVERIFY2(loaded.isEmpty(), qPrintable(loaded.join(QLatin1Char(' '))));
}

// Creates the application object before the slots run. LockFile and staleLockIsNoHolder need it,
// since they ask it for the path of the running program.
QTEST_MAIN(TestDdsctl)
#include "tst_ddsctl.moc"
