// The web side's one way into the SCPI instrument. Every change the panel
// or the HTTP API asks for is a SCPI message sent through a connection of
// its own, so it takes its turn in the instrument's one order beside the
// raw-socket and VXI-11 clients and shares what they share (the error
// queue too); the state is read from the instrument, never kept beside it.
// Everything that knows the instrument's classes is in this file and its
// source.
#ifndef DDSCTL_WEBINSTRUMENT_H
#define DDSCTL_WEBINSTRUMENT_H

#include <QByteArray>
#include <QByteArrayList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <map>
#include <optional>

namespace ddsctl {

class ScpiConnection;
class ScpiInstrument;

// What the instrument is set to, in the API's own terms.
struct PanelState {
    QString port;
    QByteArray identification;
    bool connected = false;
    QByteArray reply;     // the device's last reply line
    QByteArray function;  // sine, triangle, ramp-up, ramp-down, arb
    double frequency = 0; // what the device plays: tuning / 45 (while sweeping, the point)
    quint32 tuning = 0;
    quint32 setTuning = 0; // the frequency set, to which a sweep returns
    bool output = false;
    bool sweeping = false;
    double sweepStart = 0;
    double sweepStop = 0;
    int sweepPoints = 0;
    bool sweepLog = false;
    double sweepDwellMs = 0;
    bool sweepUpDown = false;
    int sweepCount = 1;           // 0: until stopped
    bool sweepContinuous = false; // the board sweeps by itself, in sweepTimeS
    double sweepTimeS = 1;
    QByteArray table;                  // empty before the first load
    std::optional<double> calibration; // the board's clock correction in ppm, empty for none
    QByteArrayList errors;             // the instrument's queue as SYST:ERR? reads it, oldest first
};

class WebInstrument : public QObject
{
    Q_OBJECT

public:
    explicit WebInstrument(ScpiInstrument *instrument, QObject *parent = nullptr);
    ~WebInstrument() override;

    PanelState state() const;
    // A VXI-11 link holds the instrument's lock: this side's changes are refused.
    bool lockedByAnother() const;

    // Sends message, which ends with one query, as this side's client; done
    // gets that message's own reply (without its LF) once the instrument has
    // carried it out, or an empty one if it gave none or the connection went
    // away first. False at once when every client slot is taken.
    bool submit(const QByteArray &message, std::function<void(const QByteArray &reply)> done);

    // The text an error has in the SCPI error queue: -240,"Hardware error".
    static QByteArray errorText(int code);

signals:
    void changed(); // anything state() returns may differ

private:
    ScpiConnection *connection();
    void answer(quint64 tag, const QByteArray &reply);
    void connectionGone();

    ScpiInstrument *instrument_;
    QPointer<ScpiConnection> connection_;
    quint64 lastTag_ = 0;
    std::map<quint64, std::function<void(const QByteArray &)>> waiting_;
};

} // namespace ddsctl

#endif
