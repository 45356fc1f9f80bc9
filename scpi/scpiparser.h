// SCPI messages to commands: a pure function over a table of headers, each
// once with its short and long forms and its parameter kind, so that every
// form, chain and error can be tested without a socket or a device.
#ifndef DDSCTL_SCPIPARSER_H
#define DDSCTL_SCPIPARSER_H

#include <QByteArray>
#include <QVector>

namespace ddsctl {

// What a command is; the query form is ScpiCommand::query.
enum class ScpiHeader {
    Idn,
    Rst,
    Cls,
    Ese,
    Esr,
    Opc,
    Sre,
    Stb,
    Wai,
    Tst,
    Function,
    Frequency,
    Output,
    Data,
    FrequencyStart,
    FrequencyStop,
    SweepSpacing,
    SweepPoints,
    SweepDwell,
    SweepShape,
    SweepCount,
    SweepState,
    SweepGeneration,
    SweepTime,
    ErrorNext,
    ErrorCount,
    Version,
    CalibrationFrequency,
    StatusPreset,
    OperationEvent,
    OperationCondition,
    OperationEnable,
    OperationPositive,
    OperationNegative,
    QuestionableEvent,
    QuestionableCondition,
    QuestionableEnable,
    QuestionablePositive,
    QuestionableNegative,
    Trigger,
    TriggerSource,
    DeviceReply,
};

// The special values a numeric parameter can take instead of a number.
enum class ScpiSpecial { None, Minimum, Maximum, Default, Infinity };

struct ScpiCommand {
    int error = 0; // a standard error number: this unit failed, nothing else is set
    ScpiHeader header = ScpiHeader::Idn;
    bool query = false;
    ScpiSpecial special = ScpiSpecial::None;
    double number = 0; // Hz, seconds, ppm, a count or register value, 1/0 for ON/OFF
    QByteArray choice; // a character parameter's short form, upper case ("SIN")
    QByteArray table;  // DATA: the 128 values
};

// Messages longer than this (without their end) overrun the input buffer.
constexpr int scpiMaxMessage = 64 * 1024;
constexpr int scpiTableSize = 128;

// One message (its LF or CR LF already taken off) to its commands, in order.
// A unit that fails is one entry with its error; the units after it are
// still parsed (`;` separates them), so a bad command never takes the good
// ones of its message with it.
QVector<ScpiCommand> parseScpiMessage(const QByteArray &message);

// True when the message holds a query that parses: it will be answered.
bool scpiMessageQueries(const QByteArray &message);

// The standard text of an error number ("Undefined header").
QByteArray scpiErrorText(int code);

// Cuts a byte stream into messages. A message ends at LF, except inside a
// definite-length block (#3128...), where LF is data, and a CR before the LF
// is dropped unless it is the block's last byte. A quoted string ('...' or
// "...", a doubled quote inside) is text: a # there starts no block. An
// indefinite block (#0...) runs to the message's end: its LF, or END where
// the transport has one; a CR before that LF is its data. (Inside a quoted
// string LF still ends the message, so an unclosed quote cannot swallow the
// input.) A transport
// whose messages end with a flag (VXI-11's END) ends them with endMessage().
class ScpiFramer
{
public:
    // Appends bytes; returns the whole messages now complete (without their
    // LF or CR LF). *overruns counts the messages that grew past
    // scpiMaxMessage: their rest is dropped up to their end. *overrunAt, if
    // given, says for each overrun how many of the returned messages came
    // before it.
    QVector<QByteArray> feed(const QByteArray &bytes, int *overruns, QVector<int> *overrunAt = nullptr);
    // Ends the message in progress wherever the scan is, a block too, and
    // returns it; empty when there is none (or it overran).
    QByteArray endMessage();
    // Forgets a partial message (device clear).
    void reset();
    // The transport ends messages with END (VXI-11): an indefinite block then
    // runs to END, an LF in it is data, and a LF with END is its terminator.
    void setEndFlagged(bool flagged) { endFlagged_ = flagged; }
    qsizetype pending() const { return buffer_.size(); }

private:
    enum class Scan { Data, Quoted, Hash, BlockDigits, Block, Indefinite };
    void restartScan();

    QByteArray buffer_;
    bool dropping_ = false;
    Scan scan_ = Scan::Data;
    char quote_ = 0; // the one that closes the string being read
    int digitsLeft_ = 0;
    qint64 blockLeft_ = 0;
    bool endsInBlock_ = false; // the last byte kept was a block's last
    bool endFlagged_ = false;
};

} // namespace ddsctl

#endif
