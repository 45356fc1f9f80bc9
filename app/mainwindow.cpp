#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "busycursor.h"
#include "frames.h"
#include "generatorlink.h"
#include "portaccess.h"
#include "tablefile.h"

#include "../protocol/ddsprotocol.h"

#include <QCoreApplication>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QMessageBox>
#include <QSerialPort>
#include <QTimer>

using namespace ddslink;

namespace {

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
const QByteArray myBreakCmd = ddslink::breakFrame();
const QByteArray myLoadCmd = ddslink::loadFrame();
QByteArray myTestReadString;
QString portSelected;
QByteArray myByteArray;
QString filename;

namespace {

// On Linux "*.*" matches only names with a dot, and table files are often
// named without one: the all-files filter lists every file.
void listNamesWithoutDot(QFileDialog &dialog)
{
    const auto widen = [&dialog] {
        auto *model = dialog.findChild<QFileSystemModel *>();
        if (model && model->nameFilters() == QStringList(QStringLiteral("*.*")))
            model->setNameFilters(QStringList(QStringLiteral("*")));
    };
    QObject::connect(&dialog, &QFileDialog::filterSelected, &dialog, widen);
    QTimer::singleShot(0, &dialog, widen); // once the dialog has built its view
}

} // namespace

void openFile()
{
    QFileDialog dialog(nullptr, QObject::tr("Open File"), QStringLiteral("C://test//"),
                       QStringLiteral("All files(*.*);; Arbitrary Data files (*.csv)"));
    dialog.setFileMode(QFileDialog::ExistingFile);
    listNamesWithoutDot(dialog);
    filename = dialog.exec() == QDialog::Accepted ? dialog.selectedFiles().value(0) : QString();
}

void readFile()
{
    // Whatever goes wrong, RUN must still have a whole table to send.
    if (myByteArray.size() != tableSize)
        myByteArray = QByteArray(tableSize, '\0');
    if (filename.isEmpty())
        return; // cancelled: keep what was loaded

    QByteArray table;
    QString error;
    if (!readTableFile(filename, &table, &error)) {
        QMessageBox::information(nullptr, QStringLiteral("info"), error);
        return;
    }
    myByteArray = table;
}

MainWindow::MainWindow(QWidget *parent)
    : QMainWindow(parent)
    , ui(new Ui::MainWindow)
    , serial(new QSerialPort(this))
    , link(new GeneratorLink(serial, this))
{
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
    // A device lost in the first pass is not reopened: "Disconnected" stays.
    if (identifyPass(name))
        identifyPass(name);
}

// One pass of the handshake; false when the device was lost during it.
bool MainWindow::identifyPass(const QString &name)
{
    portSelected = name;
    if (!link->open(name)) {
        myTestReadString.clear();
        showOpenError(name);
        return true;
    }
    myTestReadString = link->identifyPass();
    if (portLost())
        return false;

    if (!isIdentified(myTestReadString)) {
        ui->statusLabel->setText(QStringLiteral("Time Out"));
        return true;
    }
    ui->statusLabel->setText(QStringLiteral("Fon_Wex_Connected"));
    ui->comport->clear();
    ui->comport->addItem(portSelected, 0);
    return true;
}

void MainWindow::showOpenError(const QString &name)
{
    const QString error = serial->errorString();
    QString tip = QStringLiteral("Cannot open %1: %2").arg(name, error);
    if (serial->error() == QSerialPort::PermissionError)
        tip += QLatin1Char('\n') + ddslink::permissionAdvice(ddslink::portAccess(name));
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
    if (myCommand == QByteArrayLiteral("A"))
        link->upload(myByteArray);
    const QByteArray reply = link->run(waveformFrame(myCommand, hz));
    if (portLost())
        return;
    ui->statusLabel->setText(cleanReply(reply));
}

bool MainWindow::portLost()
{
    if (!link->lost())
        return false;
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
