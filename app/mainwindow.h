#ifndef MAINWINDOW_H
#define MAINWINDOW_H

#include <QByteArray>
#include <QList>
#include <QMainWindow>
#include <QSerialPortInfo>
#include <QString>

class QSerialPort;

namespace ddslink {
class GeneratorLink;
}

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
    void showWholePortNames();
    void addPort(const QString &name, int index);
    bool identifyPass(const QString &name);
    void showOpenError(const QString &name);
    bool portLost();

    Ui::MainWindow *ui;
    QList<QSerialPortInfo> portList;
    QSerialPort *serial;
    ddslink::GeneratorLink *link;
};

#endif // MAINWINDOW_H
