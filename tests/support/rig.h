// The real window wired to an emulated generator on a pty, driven as a user
// drives it: buttons clicked, list entries picked from the popup, modal
// dialogs answered.
#ifndef TEST_RIG_H
#define TEST_RIG_H

#include "frames.h"
#include "mainwindow.h"
#include "ptydevice.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

#include <chrono>
#include <functional>
#include <memory>

// Time limits of the tests: the protocol's pauses plus room for a busy machine
// (more under the sanitizers, which slow the program several times).
#if defined(__SANITIZE_ADDRESS__)
constexpr int slackMs = 600;
#else
constexpr int slackMs = 200;
#endif
constexpr int handshakeMs = 1500 + slackMs; // two passes of 250 ms pause and 500 ms wait
constexpr int runMs = 800 + slackMs;        // with upload: three pauses and the reply wait

// Runs `answer` on the next modal widget that opens (a dialog or message box),
// from inside its event loop; gives up after timeoutMs. Anything modal still
// open then is closed so a failing test cannot hang.
inline void whenModal(std::function<void(QWidget *)> answer, int timeoutMs = 5000)
{
    auto *timer = new QTimer(qApp);
    auto started = std::make_shared<QElapsedTimer>();
    started->start();
    QObject::connect(timer, &QTimer::timeout, timer, [timer, started, answer, timeoutMs] {
        if (QWidget *modal = QApplication::activeModalWidget()) {
            timer->deleteLater();
            timer->stop();
            answer(modal);
            return;
        }
        if (started->elapsed() > timeoutMs) {
            timer->stop();
            timer->deleteLater();
        }
    });
    timer->start(20);
}

// The device stamps a byte when its thread reads it, which a loaded machine can
// delay by a few milliseconds: a 250 ms pause shows as at least 240 ms.
#define VERIFY_PAUSE(rig, from, to)                                                                          \
    do {                                                                                                     \
        const double pause_ = (rig).gapMs(from, to);                                                         \
        QVERIFY2(pause_ >= 240 && pause_ < 400, qPrintable(QStringLiteral("pause %1 ms").arg(pause_)));      \
    } while (0)

// Answers the next open-file dialog by typing path into its name field, as a
// user does (selectFile() on a shown dialog does nothing); an empty path cancels.
inline void answerFileDialog(const QString &path)
{
    whenModal([path](QWidget *modal) {
        auto *dialog = qobject_cast<QFileDialog *>(modal);
        if (!dialog) {
            modal->close();
            return;
        }
        auto *name = dialog->findChild<QLineEdit *>("fileNameEdit");
        if (path.isEmpty() || !name) {
            dialog->reject();
            return;
        }
        name->setText(path);
        QTest::keyClick(name, Qt::Key_Return);
        if (dialog->isVisible())
            dialog->reject(); // the dialog did not take the path
    });
}

class Rig
{
public:
    explicit Rig(const dds::DeviceOptions &options = dds::DeviceOptions())
        : device(options)
    {
        std::string error;
        started = device.start(&error);
        qputenv("QOFONWEX_EXTRA_PORTS", device.path().c_str());
        window.show();
    }

    template <typename T = QWidget> T *widget(const char *name) { return window.findChild<T *>(name); }
    QComboBox *comport() { return widget<QComboBox>("comport"); }
    QComboBox *waveforms() { return widget<QComboBox>("comboBox"); }
    QString status() { return widget<QLabel>("statusLabel")->text(); }
    QString portName() const { return QString::fromStdString(device.path()); }

    void click(const char *button) { QTest::mouseClick(widget<QPushButton>(button), Qt::LeftButton); }
    void listPorts() { click("getComPortsBtn"); }
    void run(const QString &hz)
    {
        widget<QLineEdit>("setFreq")->setText(hz);
        click("pushButtonRun");
    }

    // Picks an entry the way a user does, through the popup, so that activated fires.
    static bool pick(QComboBox *box, const QString &text)
    {
        const int row = box->findText(text);
        if (row < 0)
            return false;
        QSignalSpy activated(box, QOverload<int>::of(&QComboBox::activated));
        box->showPopup();
        QAbstractItemView *view = box->view();
        view->setCurrentIndex(box->model()->index(row, box->modelColumn()));
        QTest::keyClick(view, Qt::Key_Return);
        return activated.count() == 1 && activated.at(0).at(0).toInt() == row;
    }

    bool connectToDevice()
    {
        listPorts();
        return pick(comport(), portName()) && status() == QLatin1String("Fon_Wex_Connected");
    }

    QStringList comportEntries()
    {
        QStringList entries;
        for (int i = 0; i < comport()->count(); ++i)
            entries << comport()->itemText(i);
        return entries;
    }

    // Everything the device received, and when.
    QByteArray wire() const
    {
        QByteArray bytes;
        for (const auto &r : device.received())
            bytes.append(char(r.byte));
        return bytes;
    }

    // Milliseconds from received byte `from` to byte `to`.
    double gapMs(int from, int to) const
    {
        const auto r = device.received();
        if (from < 0 || to >= int(r.size()))
            return -1;
        return std::chrono::duration<double, std::milli>(r[size_t(to)].at - r[size_t(from)].at).count();
    }

    dds::PtyDevice device;
    MainWindow window;
    bool started = false;
};

#endif
