/*
 * Drives a signal generator through a running ddsctl serve process, turning the binary frames of
 * the link interface into SCPI messages over a Unix socket. A frame goes through play, which
 * writes FUNC, FREQ and OUTP commands; askDone adds an error query, ask sends the line and splits
 * the answer, and takeErrors judges it. connectTo must succeed before the other calls can reach
 * the instrument, and run, start or prepareStart must come before a frame that is to switch the
 * output on. A broken or silent socket is closed at once, and later calls then fail with the error
 * already recorded.
 */
#include "servedlink.h"

#include "wirelog.h"

#include "frames.h"

#include "../protocol/waveforms.h"

#include <QElapsedTimer>
#include <QFile>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace ddsctl {

namespace {

// Replies are short but for a table's block; anything past this is no reply of ours.
constexpr int replyLimit = 1024 * 1024;
// The error queue holds 20: more reads than that mean it keeps filling.
constexpr int errorReads = 25;

// A waveform's SCPI choice in its short form: "NRAM" of "NRAMp".
QByteArray choiceOf(const ddsproto::WaveformNames &names)
{
    QByteArray form;
    // The short form ends at the first character that is not a capital letter, so a lower-case
    // tail or a digit is cut off.
    for (const char *c = names.scpi; *c >= 'A' && *c <= 'Z'; ++c)
        form += *c;
    return form;
}

char opcodeOfChoice(const QByteArray &choice)
{
    // The instrument answers FUNC? in the short form, so that is what is compared; a choice
    // outside the table gives 0.
    for (const ddsproto::WaveformNames &w : ddsproto::waveforms)
        if (choice.trimmed() == choiceOf(w))
            return w.opcode;
    return 0;
}

QByteArray block(const QByteArray &bytes)
{
    // The header is '#', one digit for the length of the length, then the length: 4096 bytes start
    // with "#44096".
    const QByteArray length = QByteArray::number(bytes.size());
    return '#' + QByteArray::number(length.size()) + length + bytes;
}

// FREQ for a tuning value: the instrument takes N = hz * 45 truncated, so the
// value sent lies half a step above N / 45 (never above the range's top).
QByteArray frequencyText(quint32 tuning)
{
    // Six decimals alone could fall below the wanted step: 45001 / 45 prints as 1000.022222, and
    // times 45 that truncates to 45000. With the half step, 45001 is sent as 1000.033333, which
    // gives 45001.499985 and truncates to 45001.
    const double hz = std::min((tuning + 0.5) / 45.0, ddslink::maxFrequency);
    return QByteArray::number(hz, 'f', 6);
}

// How many bytes the block at buffer[at] ('#') takes, -1 while incomplete,
// 1 when it is no definite-length block (the '#' is then a byte like others).
int blockLength(const QByteArray &buffer, int at)
{
    // In "#15hello" the digit 1 says that one length digit follows, and 5 is the length, so the
    // block takes 2 + 1 + 5 = 8 bytes. Each size is checked before the bytes are read, because the
    // buffer may end anywhere while a reply is still arriving.
    if (at + 1 >= buffer.size())
        return -1;
    const int digits = buffer.at(at + 1) - '0';
    // "#0" and '#' before a non-digit count as ordinary text. With nine digits at most, the length
    // still fits an int.
    if (digits < 1 || digits > 9)
        return 1;
    if (at + 2 + digits > buffer.size())
        return -1;
    bool ok = false;
    const int length = buffer.mid(at + 2, digits).toInt(&ok);
    if (!ok || length < 0)
        return 1;
    return at + 2 + digits + length > buffer.size() ? -1 : 2 + digits + length;
}

} // namespace

// Gives the index of the newline that ends the first reply, or -1 while more bytes are needed.
// Blocks are stepped over whole, since their binary content may hold newlines and semicolons of
// its own.
int replyEnd(const QByteArray &buffer)
{
    bool fieldStart = true;
    for (int i = 0; i < buffer.size();) {
        const char c = buffer.at(i);
        // A '#' opens a block only at the start of a field, that is at the beginning of the reply
        // or right after ';'. Elsewhere it is text, and reading a length from it could skip the
        // real end of the line.
        if (c == '#' && fieldStart) {
            const int length = blockLength(buffer, i);
            if (length < 0)
                return -1;
            i += length;
            fieldStart = false;
            continue;
        }
        if (c == '\n')
            return i;
        fieldStart = c == ';';
        ++i;
    }
    return -1;
}

// Splits at ';' outside blocks, so a reply of 1;#13a;b gives "1" and "#13a;b". An empty reply
// still gives one empty field, which is why callers may take the last field without checking the
// count.
QByteArrayList replyFields(const QByteArray &reply)
{
    QByteArrayList fields;
    QByteArray field;
    for (int i = 0; i < reply.size();) {
        const char c = reply.at(i);
        if (c == '#' && field.isEmpty()) {
            const int length = blockLength(reply, i);
            // A block that claims more bytes than the reply holds takes all that is left.
            const int take = length < 0 ? int(reply.size()) - i : length;
            field += reply.mid(i, take);
            i += take;
            continue;
        }
        if (c == ';') {
            fields << field;
            field.clear();
        } else {
            field += c;
        }
        ++i;
    }
    fields << field;
    return fields;
}

bool blockBytes(const QByteArray &field, QByteArray *bytes)
{
    if (!field.startsWith('#'))
        return false;
    // The block must fill the field exactly; with trailing bytes or a short block the result is
    // false and the output stays untouched.
    const int length = blockLength(field, 0);
    if (length != field.size())
        return false;
    const int digits = field.at(1) - '0';
    *bytes = field.mid(2 + digits);
    return true;
}

ServedLink::ServedLink(QObject *parent)
    : GeneratorLink(parent)
{}

ServedLink::~ServedLink()
{
    close();
}

bool ServedLink::connectTo(const ServedPort &served)
{
    served_ = served;
    const QByteArray path = QFile::encodeName(served.socket);
    sockaddr_un address = {};
    // A path that exactly fills sun_path is refused too: the copy below adds no terminator and
    // relies on one zero byte being left over from the cleared struct.
    if (path.size() >= int(sizeof address.sun_path)) {
        error_ = QStringLiteral("%1: the path is too long for a socket").arg(served.socket);
        return false;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        // The text is built before close(), which could overwrite errno.
        error_ = QStringLiteral("cannot reach ddsctl serve on %1: %2")
                     .arg(served.socket, QString::fromLocal8Bit(std::strerror(errno)));
        close();
        return false;
    }
    QByteArrayList fields;
    if (!ask(QByteArrayLiteral("*IDN?"), &fields))
        return false;
    // Manufacturer, model, the adapter's serial number, the generator's line ("0": none found).
    const QByteArrayList idn = fields.value(0).split(',');
    // The generator's line may contain commas itself, so everything from the fourth field on is
    // joined again.
    ident_ = idn.size() >= 4 ? idn.mid(3).join(',') : QByteArray();
    if (ident_ == "0")
        ident_.clear();
    return true;
}

void ServedLink::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    // Resetting the descriptor makes a second close harmless, as when the destructor runs after
    // fail(), and it is also what ask() tests.
    fd_ = -1;
}

void ServedLink::fail(const QString &why)
{
    gone_ = true;
    error_ = why;
    close();
}

bool ServedLink::ask(const QByteArray &message, QByteArrayList *fields)
{
    if (fd_ < 0) {
        // An earlier failure explains more than "not connected", so its text is kept.
        if (error_.isEmpty())
            error_ = QStringLiteral("not connected to ddsctl serve");
        return false;
    }
    logServed(served_.socket, true, message);
    const QByteArray line = message + '\n';
    // A stream socket may accept part of the line, which matters for a table's block, so the rest
    // is sent in further turns. MSG_NOSIGNAL turns a closed peer into an error return instead of a
    // SIGPIPE that would end the process.
    for (qsizetype sent = 0; sent < line.size();) {
        const ssize_t n = ::send(fd_, line.constData() + sent, size_t(line.size() - sent), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            fail(QStringLiteral("ddsctl serve, pid %1, closed its socket").arg(served_.pid));
            return false;
        }
        sent += n;
    }
    QByteArray reply;
    if (!readReplyMessage(&reply))
        return false;
    logServed(served_.socket, false, reply);
    *fields = replyFields(reply);
    return true;
}

bool ServedLink::readReplyMessage(QByteArray *line)
{
    // One timer covers the whole reply, so a peer that trickles bytes cannot extend the wait.
    // Running out of time closes the socket, which also keeps a late answer from being taken as
    // the reply to the next message.
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        const int end = replyEnd(buffer_);
        if (end >= 0) {
            *line = buffer_.left(end);
            // Bytes after the newline stay in the buffer for the next call.
            buffer_.remove(0, end + 1);
            if (line->endsWith('\r'))
                line->chop(1);
            return true;
        }
        if (buffer_.size() > replyLimit) {
            fail(QStringLiteral("ddsctl serve (pid %1) sent more than a reply").arg(served_.pid));
            return false;
        }
        const qint64 left = servedReplyWaitMs - timer.elapsed();
        if (left <= 0) {
            fail(QStringLiteral("ddsctl serve (pid %1) did not answer within %2 s")
                     .arg(served_.pid)
                     .arg(servedReplyWaitMs / 1000));
            return false;
        }
        pollfd wait = {fd_, POLLIN, 0};
        // A signal wakes the poll; the command looks at it once the reply it waits for is in.
        if (::poll(&wait, 1, int(qMin<qint64>(left, 100))) <= 0)
            continue;
        char chunk[65536];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0) {
            fail(QStringLiteral("ddsctl serve, pid %1, closed its socket").arg(served_.pid));
            return false;
        }
        buffer_.append(chunk, int(n));
    }
}

// A message whose last field is the first error SYST:ERR? reads; the rest
// of the errors are read after it.
bool ServedLink::askDone(const QByteArray &message, QByteArrayList *fields)
{
    if (!ask(message + QByteArrayLiteral(";:SYST:ERR?"), fields))
        return false;
    // The error field is removed here, so callers see just the answers to their own queries.
    return takeErrors(fields->takeLast());
}

// -240 is the generator that did not take the job: lost, as a port that
// fails is. Any other error refuses the command.
bool ServedLink::takeErrors(QByteArray error)
{
    bool ok = true;
    for (int read = 0; read < errorReads; ++read) {
        // The code is the number before the comma, so "-241,..." gives -241. Text that is no
        // number reads as 0 and ends the loop like an empty queue.
        const int code = error.left(error.indexOf(',')).toInt();
        if (code == 0)
            break;
        ok = false;
        if (code == -240) {
            deviceLost_ = true;
            error_ =
                QStringLiteral("ddsctl serve, pid %1: %2").arg(served_.pid).arg(QString::fromUtf8(error));
        } else if (refusal_.isEmpty()) {
            // The first refusal is kept as the cause; the loop goes on reading so that old errors
            // do not show up in the answer to a later command.
            refusal_ = error;
            error_ =
                QStringLiteral("ddsctl serve, pid %1: %2").arg(served_.pid).arg(QString::fromUtf8(error));
        }
        QByteArrayList next;
        if (!ask(QByteArrayLiteral("SYST:ERR?"), &next))
            return false;
        error = next.value(0);
    }
    return ok;
}

ddslink::Exchange ServedLink::play(const QByteArray &frame)
{
    const char opcode = frame.isEmpty() ? char(0) : frame.at(0);
    const ddsproto::WaveformNames *names = ddsproto::waveformOfOpcode(opcode);
    if (frame.size() != int(ddsproto::frameSize) || !names) {
        error_ = QStringLiteral("not a waveform frame");
        return ddslink::Exchange();
    }
    // The three bytes after the opcode are the tuning value, high byte first: 00 AF C8 is 45000,
    // or 1000 Hz.
    const quint32 tuning =
        quint32(uchar(frame.at(1))) << 16 | quint32(uchar(frame.at(2))) << 8 | uchar(frame.at(3));
    // Without a pending start the output is taken to be on, so a plain retune does not send OUTP
    // ON, even after stop() or an upload that switched it off.
    bool on = true;
    bool sameTuning = false;
    if (starting_) {
        QByteArrayList state;
        if (!ask(QByteArrayLiteral("OUTP?;:FUNC?;:FREQ?"), &state))
            return ddslink::Exchange();
        on = state.value(0) == "1";
        function_ = opcodeOfChoice(state.value(1));
        sameTuning = std::lround(state.value(2).toDouble() * 45) == tuning;
        // Cleared only once the state has been read, so after a failed query the next frame still
        // counts as a start.
        starting_ = false;
    }
    // Playing, the frame is a retune (FUNC alone when the frequency stays);
    // stopped, OUTP ON starts it.
    QByteArray message;
    if (function_ != opcode)
        message += "FUNC " + choiceOf(*names);
    // FREQ is left out only when the function changes while the output is on at the same tuning.
    // With the function unchanged it is sent even for an equal tuning, so the message always
    // carries a command.
    if (function_ == opcode || !sameTuning || !on)
        message += (message.isEmpty() ? "" : ";:") + QByteArrayLiteral("FREQ ") + frequencyText(tuning);
    if (!on)
        message += ";:OUTP ON";
    // The setting commands answer nothing, so field 0 is the reply to *OPC? and field 1 the block
    // with the generator's reply.
    message += ";*OPC?;:DIAG:REPL?";
    QByteArrayList fields;
    // Cleared first, so a failed command does not leave the previous reply for readReply().
    reply_.clear();
    if (!askDone(message, &fields))
        return ddslink::Exchange();
    function_ = opcode;
    (void)blockBytes(fields.value(1), &reply_);
    return ddslink::Exchange{true, reply_};
}

ddslink::Exchange ServedLink::run(const QByteArray &frame, ddslink::ReplyEnd)
{
    starting_ = true;
    return play(frame);
}

ddslink::Exchange ServedLink::start(const QByteArray &frame, ddslink::ReplyEnd)
{
    starting_ = true;
    return play(frame);
}

bool ServedLink::prepareStart()
{
    // Nothing is sent yet; the next frame, for instance one given to send(), reads the
    // instrument's state and switches the output on if needed.
    starting_ = true;
    return isOpen();
}

ddslink::Exchange ServedLink::retune(const QByteArray &frame)
{
    return play(frame);
}

bool ServedLink::upload(const QByteArray &table)
{
    QByteArrayList state;
    if (!ask(QByteArrayLiteral("OUTP?;:DATA?"), &state))
        return false;
    QByteArray loaded;
    if (blockBytes(state.value(1), &loaded) && loaded == table)
        return true; // the instrument holds it: nothing to send
    // A playing output is switched off in the same message before the new table, and it stays off
    // until the next start.
    const QByteArray off = state.value(0) == "1" ? QByteArrayLiteral("OUTP OFF;:") : QByteArray();
    QByteArrayList fields;
    return askDone(off + "DATA VOLATILE," + block(table) + ";*OPC?", &fields);
}

bool ServedLink::stop()
{
    QByteArrayList fields;
    return askDone(QByteArrayLiteral("OUTP OFF;*OPC?"), &fields);
}

bool ServedLink::send(const QByteArray &bytes)
{
    if (bytes == ddslink::breakFrame())
        return stop();
    const ddslink::Exchange exchange = play(bytes);
    return exchange.sent;
}

QByteArray ServedLink::readReply(ddslink::ReplyEnd)
{
    // The reply already came with the frame in play(), so there is nothing to wait for and a
    // repeated call returns the same bytes.
    return reply_;
}

QByteArray ServedLink::readReplyLine()
{
    return reply_;
}

ddslink::CalibrationAnswer ServedLink::calibrationExchange(const QByteArray &frame,
                                                           std::optional<double> *ppm)
{
    QByteArray message;
    if (frame == ddslink::readCalibrationFrame()) {
        message = QByteArrayLiteral("CAL:FREQ?");
    } else if (frame.size() == int(ddsproto::frameSize) && frame.at(0) == ddsproto::opSetCalibration) {
        // The three bytes decode to hundredths of a ppm, so -125 is sent as "CAL:FREQ -1.25"; the
        // value that stands for no calibration is sent as DEF. The query at the end reads back
        // what the instrument now holds.
        const qint32 centiPpm =
            ddsproto::calibrationOf(uchar(frame.at(1)), uchar(frame.at(2)), uchar(frame.at(3)));
        message =
            (centiPpm == ddsproto::noCalibration ? QByteArrayLiteral("CAL:FREQ DEF")
                                                 : "CAL:FREQ " + QByteArray::number(centiPpm / 100.0, 'f', 2))
            + ";*OPC?;:CAL:FREQ?";
    } else {
        error_ = QStringLiteral("not a calibration frame");
        return ddslink::CalibrationAnswer::NotSent;
    }
    QByteArrayList fields;
    const bool ok = askDone(message, &fields);
    // A lost connection or generator comes first, so that it is not reported as a board without
    // calibration storage.
    if (gone_ || deviceLost_)
        return ddslink::CalibrationAnswer::NotSent;
    // -241: the board cannot keep one (the firmware answered nothing or ERR).
    if (!ok && refusal_.startsWith("-241")) {
        // This refusal is an expected answer, and is dropped so that it does not hide the next one
        // in takeErrors().
        refusal_.clear();
        return ddslink::CalibrationAnswer::Missing;
    }
    if (!ok)
        return ddslink::CalibrationAnswer::NotSent;
    // The value is the last field in both forms: alone after a read, behind the *OPC? answer after
    // a write. A magnitude above 1e37 is no real correction and becomes an empty optional.
    const double value = fields.value(fields.size() - 1).toDouble();
    *ppm = std::fabs(value) > 1e37 ? std::optional<double>() : std::optional<double>(value);
    return ddslink::CalibrationAnswer::Kept;
}

} // namespace ddsctl
