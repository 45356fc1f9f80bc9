#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "busycursor.h"
#include "frames.h"
#include "generatorlink.h"
#include "portaccess.h"
#include "tablefile.h"

#include "../protocol/ddsprotocol.h"
#include "../protocol/waveforms.h"

#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QMessageBox>
#include <QProxyStyle>
#include <QSerialPort>
#include <QStyleOptionComboBox>
#include <QTimer>

using namespace ddslink;

namespace {

// A path too wide for the room with its middle left out: the start of its
// folders and, where that much fits, the device's name whole.
QString elidedPath(const QString &path, const QFontMetrics &metrics, int room)
{
    if (metrics.horizontalAdvance(path) <= room)
        return path;
    const QString ellipsis(QChar(0x2026));
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    const QString name = path.mid(slash);
    if (slash <= 0 || metrics.horizontalAdvance(ellipsis + name) > room)
        return metrics.elidedText(path, Qt::ElideMiddle, room);
    QString folders = path.left(slash);
    while (!folders.isEmpty() && metrics.horizontalAdvance(folders + ellipsis + name) > room)
        folders.chop(1);
    return folders + ellipsis + name;
}

// The port list's box draws a long path (a pseudo-terminal's link,
// /home/.../build/ttyDDS0) shortened; the entry keeps the whole path, which
// is what is opened.
class ElidedPathLabel : public QProxyStyle
{
public:
    using QProxyStyle::QProxyStyle;

    void drawControl(ControlElement element, const QStyleOption *option, QPainter *painter,
                     const QWidget *widget) const override
    {
        const auto *box = qstyleoption_cast<const QStyleOptionComboBox *>(option);
        if (element != CE_ComboBoxLabel || !box) {
            QProxyStyle::drawControl(element, option, painter, widget);
            return;
        }
        QStyleOptionComboBox shown(*box);
        // The label is drawn one pixel inside the edit field on either side.
        const int room = subControlRect(CC_ComboBox, box, SC_ComboBoxEditField, widget).width() - 2;
        shown.currentText = elidedPath(box->currentText, box->fontMetrics, room);
        QProxyStyle::drawControl(element, &shown, painter, widget);
    }
};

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
    for (const ddsproto::WaveformNames &w : ddsproto::waveforms)
        ui->comboBox->addItem(QString::fromLatin1(w.entry));
    showWholePortNames();
}

MainWindow::~MainWindow()
{
    delete ui;
}

// A path too long for the box is shortened where the box draws it (its open
// list is as wide as its entries) and shown whole as the tooltip.
void MainWindow::showWholePortNames()
{
    QComboBox *box = ui->comport;
    auto *style = new ElidedPathLabel(QApplication::style()->objectName());
    style->setParent(box);
    box->setStyle(style);
    connect(box, QOverload<int>::of(&QComboBox::currentIndexChanged), box,
            [box] { box->setToolTip(box->currentText()); });
}

void MainWindow::addPort(const QString &name, int index)
{
    ui->comport->addItem(name, index);
    ui->comport->setItemData(ui->comport->count() - 1, name, Qt::ToolTipRole);
}

void MainWindow::on_getComPortsBtn_clicked()
{
    if (isIdentified(myTestReadString)) {
        ui->comport->clear();
        addPort(portSelected, 0);
        return;
    }
    portList = QSerialPortInfo::availablePorts();
    ui->comport->clear();
    for (int i = 0; i < portList.size(); ++i)
        addPort(portList.at(i).portName(), i);

    // Pseudo-terminals (the emulator, socat, ser2net) are not enumerated by Qt.
    const QString extra = qEnvironmentVariable("QOFONWEX_EXTRA_PORTS");
    for (const QString &path : extra.split(QLatin1Char(':'), Qt::SkipEmptyParts))
        addPort(path, ui->comport->count());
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
    addPort(portSelected, 0);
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
    for (const ddsproto::WaveformNames &w : ddsproto::waveforms) {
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
    // The window shows RUN's reply and nothing else: an upload or a RUN whose
    // write failed shows as the reply that did not come.
    if (myCommand == QByteArrayLiteral("A"))
        (void)link->upload(myByteArray);
    const QByteArray reply = link->run(waveformFrame(myCommand, hz)).reply;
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
