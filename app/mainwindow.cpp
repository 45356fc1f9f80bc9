#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "busycursor.h"

#include "../protocol/ddsprotocol.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QMessageBox>
#include <QSerialPort>
#include <QThread>

#include <algorithm>
#include <cmath>
#include <unistd.h>

namespace {

QByteArray fixedFrame(char opcode)
{
    QByteArray frame(1, opcode);
    for (uint8_t b : ddsproto::fixedParam)
        frame.append(char(b));
    return frame;
}

// Pauses and waits the device needs (milliseconds).
constexpr int breakPauseMs = 250;
constexpr int identifyWaitMs = 500;
constexpr int replyWaitMs = 250;
constexpr int replyQuietMs = 30;
constexpr int lineEndQuietMs = 1;
constexpr int writeTimeoutMs = 1000;
// A generator's replies are short lines; more than this in one wait is a
// flooding device (a USB-serial line delivers about 1 MB/s), and what is kept of
// it stays bounded.
constexpr qint64 readBufferBytes = 1024 * 1024;

constexpr double maxFrequency = 50000.0;
constexpr int tableSize = int(ddsproto::arbitraryTableSize);

// A line longer than this holds no number; the rest of it is skipped unread.
constexpr int maxTableLine = 4096;

struct Waveform {
    const char *entry;
    char opcode;
};

// The O in two of the entries is a capital letter, as the device's users know them.
// clang-format off
const Waveform waveforms[] = {
    {"DDS Sin (0-50kHz)",    ddsproto::opSine},
    {"DDS Tri (O-50kHz)",    ddsproto::opTriangle},
    {"DDS RampUp (0-50kHz)", ddsproto::opRampUp},
    {"DDS RampDn (O-50kHz)", ddsproto::opRampDown},
    {"DDS Arb (0-50kHz)",    ddsproto::opArbitrary},
};
// clang-format on

} // namespace

QByteArray myCommand;
const QByteArray myBreakCmd = fixedFrame(ddsproto::opBreak);
const QByteArray myLoadCmd = fixedFrame(ddsproto::opLoad);
QByteArray myTestReadString;
QString portSelected;
QByteArray myByteArray;
QString filename;

const QByteArray identText = QByteArrayLiteral(DDS_IDENT_TEXT);

QByteArray identifyFrame()
{
    return fixedFrame(ddsproto::opIdentify);
}

double limitFrequency(double hz)
{
    if (std::isnan(hz) || hz < 0)
        return 0;
    return hz > maxFrequency ? maxFrequency : hz;
}

quint32 tuningValue(double hz)
{
    return quint32(limitFrequency(hz) * ddsproto::tuningPerHz);
}

QByteArray tuningBytes(double hz)
{
    const quint32 n = tuningValue(hz);
    QByteArray bytes;
    bytes.append(char(n >> 16)).append(char(n >> 8)).append(char(n));
    return bytes;
}

QByteArray waveformFrame(const QByteArray &opcode, double hz)
{
    return opcode.left(1) + tuningBytes(hz);
}

bool isIdentified(const QByteArray &line)
{
    return line.contains(identText);
}

QString cleanReply(const QByteArray &reply)
{
    QByteArray text = reply;
    text.replace(QByteArrayLiteral("\r\n"), QByteArray());
    const int nul = text.indexOf('\0');
    if (nul >= 0)
        text.truncate(nul);
    return QString::fromUtf8(text);
}

namespace {

// Takes what ends a line (LF, CR or CR LF) after c was read.
bool takeLineEnd(QIODevice &file, char c)
{
    if (c == '\r') {
        char next;
        if (file.peek(&next, 1) == 1 && next == '\n')
            file.getChar(&next);
        return true;
    }
    return c == '\n';
}

// Skips to the next line end in blocks, not a byte at a time, without
// holding more than one block.
void skipToLineEnd(QIODevice &file)
{
    char block[16 * 1024];
    qint64 n;
    while ((n = file.peek(block, sizeof block)) > 0) {
        const char *end = std::find_if(block, block + n, [](char b) { return b == '\n' || b == '\r'; });
        file.skip(end - block);
        if (end != block + n)
            return;
    }
}

} // namespace

QByteArray readTableLine(QIODevice &file)
{
    QByteArray line;
    char c;
    while (file.getChar(&c)) {
        if (takeLineEnd(file, c))
            return line;
        if (line.size() == maxTableLine) {
            skipToLineEnd(file);
            if (file.getChar(&c))
                takeLineEnd(file, c);
            return QByteArray(); // no number is this long
        }
        line.append(c);
    }
    return line;
}

char tableByte(const QByteArray &line)
{
    QByteArray text = line;
    const int nul = text.indexOf('\0');
    if (nul >= 0)
        text.truncate(nul);
    const int value = QString::fromUtf8(text).toInt(nullptr, 10);
    return char(qint8(value));
}

void openFile()
{
    filename = QFileDialog::getOpenFileName(nullptr, QObject::tr("Open File"), QStringLiteral("C://test//"),
                                            QStringLiteral("All files(*.*);; Arbitrary Data files (*.csv)"));
}

void readFile()
{
    // Whatever goes wrong, RUN must still have a whole table to send.
    if (myByteArray.size() != tableSize)
        myByteArray = QByteArray(tableSize, '\0');
    if (filename.isEmpty())
        return; // cancelled: keep what was loaded

    QFile file(filename);
    if (!file.open(QIODevice::ReadOnly)) {
        QMessageBox::information(nullptr, QStringLiteral("info"), file.errorString());
        return;
    }
    QByteArray table(tableSize, '\0');
    for (int i = 0; i < tableSize; ++i)
        table[i] = tableByte(readTableLine(file));
    myByteArray = table;
}

MainWindow::MainWindow(QWidget *parent)
    : QMainWindow(parent)
    , ui(new Ui::MainWindow)
    , serial(new QSerialPort(this))
{
    serial->setReadBufferSize(readBufferBytes);
    myCommand = QByteArrayLiteral("S");
    myTestReadString = QByteArrayLiteral("Not Yet Connected");
    portSelected = QStringLiteral(" ");
    ui->setupUi(this);
    for (const Waveform &w : waveforms)
        ui->comboBox->addItem(QString::fromLatin1(w.entry));
}

MainWindow::~MainWindow()
{
    delete ui;
}

void MainWindow::on_getComPortsBtn_clicked()
{
    if (isIdentified(myTestReadString)) {
        ui->comport->clear();
        ui->comport->addItem(portSelected, 0);
        return;
    }
    portList = QSerialPortInfo::availablePorts();
    ui->comport->clear();
    for (int i = 0; i < portList.size(); ++i)
        ui->comport->addItem(portList.at(i).portName(), i);

    // Pseudo-terminals (the emulator, socat, ser2net) are not enumerated by Qt.
    const QString extra = qEnvironmentVariable("QOFONWEX_EXTRA_PORTS");
    for (const QString &path : extra.split(QLatin1Char(':'), Qt::SkipEmptyParts))
        ui->comport->addItem(path, ui->comport->count());
}

void MainWindow::on_comport_activated(int index)
{
    BusyCursor busy;
    Q_UNUSED(index)
    const QString name = ui->comport->currentText();
    serial->close();
    ui->statusLabel->setToolTip(QString());
    // Two passes: a board that resets when the port opens may miss the first.
    identifyPass(name);
    identifyPass(name);
}

void MainWindow::identifyPass(const QString &name)
{
    serial->setPortName(name);
    portSelected = name;
    serial->setBaudRate(ddsproto::baudRate);
    serial->setDataBits(QSerialPort::Data8);
    serial->setParity(QSerialPort::NoParity);
    serial->setStopBits(QSerialPort::OneStop);
    serial->setFlowControl(QSerialPort::NoFlowControl);
    if (!serial->isOpen() && !serial->open(QIODevice::ReadWrite)) {
        myTestReadString.clear();
        showOpenError(name);
        return;
    }
    serial->clearError();
    serial->clear(QSerialPort::Input);
    send(myBreakCmd);
    QThread::msleep(breakPauseMs);
    send(identifyFrame());

    // The reply trickles in a byte at a time: wait for its whole first line.
    QElapsedTimer timer;
    timer.start();
    while (!serial->canReadLine() && timer.elapsed() < identifyWaitMs) {
        if (!serial->waitForReadyRead(int(identifyWaitMs - timer.elapsed()))
            && serial->error() != QSerialPort::TimeoutError)
            break;
    }
    myTestReadString = serial->readLine();
    if (portLost())
        return;

    if (!isIdentified(myTestReadString)) {
        ui->statusLabel->setText(QStringLiteral("Time Out"));
        return;
    }
    ui->statusLabel->setText(QStringLiteral("Fon_Wex_Connected"));
    ui->comport->clear();
    ui->comport->addItem(portSelected, 0);
}

void MainWindow::showOpenError(const QString &name)
{
    const QString error = serial->errorString();
    QString tip = QStringLiteral("Cannot open %1: %2").arg(name, error);
    if (serial->error() == QSerialPort::PermissionError) {
        // Qt reports a port locked by another program as a permission error too.
        const QString path = name.startsWith(QLatin1Char('/')) ? name : QStringLiteral("/dev/") + name;
        const QByteArray device = QFile::encodeName(path);
        if (::access(device.constData(), R_OK | W_OK) == 0)
            tip +=
                QStringLiteral("\nThe port is in use by another program; close it and pick the port again.");
        else
            tip += QStringLiteral("\nYou must be in the group that owns the device (usually dialout):"
                                  " sudo usermod -aG dialout $USER, then log in again.");
    }
    ui->statusLabel->setText(error);
    ui->statusLabel->setToolTip(tip);
}

void MainWindow::on_comboBox_activated(const QString &arg1)
{
    Q_UNUSED(arg1)
    const QString current = ui->comboBox->currentText();
    for (const Waveform &w : waveforms) {
        if (current != QLatin1String(w.entry))
            continue;
        myCommand = QByteArray(1, w.opcode);
        if (w.opcode == ddsproto::opArbitrary) {
            openFile();
            readFile();
        }
        return;
    }
}

void MainWindow::on_pushButtonRun_clicked()
{
    BusyCursor busy;
    const double hz = limitFrequency(ui->setFreq->text().toDouble());
    ui->setFreq->setText(QString::number(hz, 'f', 2));
    if (!serial->isOpen()) {
        ui->statusLabel->setText(QStringLiteral("Port Not Open"));
        return;
    }
    serial->clearError();
    if (myCommand == QByteArrayLiteral("A")) {
        send(myBreakCmd);
        QThread::msleep(breakPauseMs);
        send(myLoadCmd);
        QThread::msleep(breakPauseMs);
        send(myByteArray);
    }
    send(myBreakCmd);
    QThread::msleep(breakPauseMs);
    send(waveformFrame(myCommand, hz));
    const QByteArray reply = readReply();
    if (portLost())
        return;
    ui->statusLabel->setText(cleanReply(reply));
}

bool MainWindow::portLost()
{
    switch (serial->error()) {
    case QSerialPort::ResourceError:
    case QSerialPort::WriteError:
    case QSerialPort::ReadError: break;
    default: return false;
    }
    // The device is gone (unplugged, its program ended): say so, and let the
    // next port list enumerate again.
    ui->statusLabel->setText(QStringLiteral("Disconnected"));
    ui->statusLabel->setToolTip(QStringLiteral("%1: %2").arg(serial->portName(), serial->errorString()));
    serial->close();
    myTestReadString.clear();
    return true;
}

void MainWindow::on_exitButton_clicked()
{
    serial->close();
    QCoreApplication::quit();
}

void MainWindow::send(const QByteArray &bytes)
{
    // Push the bytes out now, so the pauses that follow separate the frames on the wire.
    serial->write(bytes);
    serial->waitForBytesWritten(writeTimeoutMs);
}

QByteArray MainWindow::readReply()
{
    QElapsedTimer timer;
    timer.start();
    QByteArray reply;
    if (serial->waitForReadyRead(replyWaitMs)) {
        // A reply trickles in a byte at a time: collect until the line goes
        // quiet. Right after a line end a next line would already be arriving
        // (a byte takes 0.26 ms), so a short quiet ends the reply there.
        for (;;) {
            reply += serial->read(readBufferBytes - reply.size());
            const qint64 left = replyWaitMs - timer.elapsed();
            if (reply.size() >= readBufferBytes || left <= 0)
                break;
            const int quiet = reply.endsWith('\n') ? lineEndQuietMs : replyQuietMs;
            if (!serial->waitForReadyRead(int(qMin<qint64>(quiet, left))))
                break;
        }
    }
    return reply + serial->read(readBufferBytes - reply.size());
}
