// The generator through a running `ddsctl serve`: a command that finds its
// port served talks SCPI to the instrument on its local socket instead of
// opening the port. The link's conversations become the instrument's
// commands, each waited for with *OPC? (the device has done it) and followed
// by the instrument's errors:
//   a start      FUNC and FREQ while the output plays (retunes), else with OUTP ON
//                (the instrument sends a break only where the generator needs one)
//   a retune     FREQ (and FUNC when the waveform changes)
//   an upload    DATA, unless the instrument holds that table already; OUTP OFF
//                first while it plays, as an upload stops the output
//   a break      OUTP OFF
//   calibration  CAL:FREQ? and CAL:FREQ
// The device's reply to each frame is the instrument's (DIAG:REPL?). -240
// (the generator did not take it) is the device lost; a socket that closes is
// the instrument gone; another error refuses the command.
#ifndef DDSCTL_SERVEDLINK_H
#define DDSCTL_SERVEDLINK_H

#include "servedport.h"

#include "generatorlink.h"

#include <QByteArray>
#include <QByteArrayList>
#include <QString>

namespace ddsctl {

// How long one message may wait for its reply: the instrument may be
// looking for a lost generator again, or finishing another client's job.
constexpr int servedReplyWaitMs = 30000;

class ServedLink : public ddslink::GeneratorLink
{
public:
    explicit ServedLink(QObject *parent = nullptr);
    ~ServedLink() override;
    Q_DISABLE_COPY_MOVE(ServedLink)

    // Connects to the socket and asks the instrument who its generator is;
    // false with errorString() when it cannot be reached.
    [[nodiscard]] bool connectTo(const ServedPort &served);
    // The generator's identification line as the instrument has it, empty
    // when it has found none.
    const QByteArray &ident() const { return ident_; }
    const ServedPort &served() const { return served_; }

    // The socket closed: serve stopped (or was killed) under the command.
    bool gone() const { return gone_; }
    // An error of the instrument other than -240 ("-222,\"Data out of range\""), empty for none.
    const QByteArray &refusal() const { return refusal_; }

    void close() override;
    bool isOpen() const override { return fd_ >= 0; }
    [[nodiscard]] ddslink::Exchange run(const QByteArray &frame, ddslink::ReplyEnd end) override;
    [[nodiscard]] ddslink::Exchange start(const QByteArray &frame, ddslink::ReplyEnd end) override;
    [[nodiscard]] bool prepareStart() override;
    [[nodiscard]] ddslink::Exchange retune(const QByteArray &frame) override;
    [[nodiscard]] ddslink::CalibrationAnswer calibrationExchange(const QByteArray &frame,
                                                                 std::optional<double> *ppm) override;
    [[nodiscard]] bool upload(const QByteArray &table) override;
    [[nodiscard]] bool stop() override;
    [[nodiscard]] bool send(const QByteArray &bytes) override;
    QByteArray readReply(ddslink::ReplyEnd end) override;
    QByteArray readReplyLine() override;
    void discardInput() override {}
    bool lost() const override { return gone_ || deviceLost_; }
    QString errorString() const override { return error_; }

    // One message and its reply split into its fields (a block whole, with
    // its header); false when the socket failed or closed.
    [[nodiscard]] bool ask(const QByteArray &message, QByteArrayList *fields);

private:
    ddslink::Exchange play(const QByteArray &frame);
    [[nodiscard]] bool askDone(const QByteArray &message, QByteArrayList *fields);
    bool takeErrors(QByteArray error);
    bool readReplyMessage(QByteArray *line);
    void fail(const QString &why);

    int fd_ = -1;
    ServedPort served_;
    QByteArray buffer_;
    QByteArray ident_;
    QByteArray reply_;      // the device's reply to the last frame, for readReply()
    char function_ = 0;     // the waveform the instrument was last told, 0 before
    bool starting_ = false; // prepareStart() came: the next frame starts the output
    bool gone_ = false;
    bool deviceLost_ = false;
    QByteArray refusal_;
    QString error_;
};

// A reply's fields: split at the semicolons outside definite-length blocks.
QByteArrayList replyFields(const QByteArray &reply);
// The bytes a definite-length block (#NLLL...) holds; false for anything else.
bool blockBytes(const QByteArray &field, QByteArray *bytes);
// Where a reply ends in buffer (its LF, outside blocks), -1 while it has not come.
int replyEnd(const QByteArray &buffer);

} // namespace ddsctl

#endif
