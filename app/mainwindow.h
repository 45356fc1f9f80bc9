#ifndef MAINWINDOW_H
#define MAINWINDOW_H

#include <QByteArray>
#include <QList>
#include <QMainWindow>
#include <QSerialPortInfo>
#include <QString>

class QIODevice;
class QSerialPort;

namespace Ui {
class MainWindow;
}

// Values the window's features share; they live for the whole process.
extern QByteArray myCommand;        // opcode letter of the waveform the next RUN starts
extern const QByteArray myBreakCmd; // break frame
extern const QByteArray myLoadCmd;  // load frame, announces the 128-byte table
extern QByteArray myTestReadString; // last identification reply line
extern QString portSelected;        // name of the port last tried
extern QByteArray myByteArray;      // the arbitrary table, 128 bytes once loaded
extern QString filename;            // table file last chosen

// The text a generator's identify reply contains.
extern const QByteArray identText;

// Byte-level helpers of the wire protocol and of the table file.
QByteArray identifyFrame();
double limitFrequency(double hz);  // 0..50000, anything else (NaN too) pulled in
quint32 tuningValue(double hz);    // N = hz * 45, truncated
QByteArray tuningBytes(double hz); // N as three bytes, most significant first
QByteArray waveformFrame(const QByteArray &opcode, double hz);
bool isIdentified(const QByteArray &line); // the connected state
QString cleanReply(const QByteArray &reply);
QByteArray readTableLine(QIODevice &file); // one line without its CR/LF/CR LF end
char tableByte(const QByteArray &line);    // a line's value, low 8 bits

void openFile();
void readFile();

class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow() override;

private slots:
    void on_getComPortsBtn_clicked();
    void on_comport_activated(int index);
    void on_comboBox_activated(const QString &arg1);
    void on_pushButtonRun_clicked();
    void on_exitButton_clicked();

private:
    void identifyPass(const QString &name);
    void showOpenError(const QString &name);
    bool portLost();
    void send(const QByteArray &bytes);
    QByteArray readReply();

    Ui::MainWindow *ui;
    QList<QSerialPortInfo> portList;
    QSerialPort *serial;
};

#endif // MAINWINDOW_H
