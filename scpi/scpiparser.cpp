/*
 * Turns raw SCPI bytes into messages, and each message into commands with a checked header and
 * parameters, or an error number in their place. ScpiFramer works first: it keeps its scan state
 * between calls, so a message may arrive in pieces, and it tracks quotes and blocks so that a line
 * feed inside block data does not end the message. parseScpiMessage then walks a complete message
 * unit by unit: Reader splits the text, findEntry looks the header up in a table of patterns, and
 * checkParameters applies the rule the matching row names. An error costs the unit it occurs in,
 * and parsing resumes after the next semicolon, except that a broken block swallows the rest.
 */
#include "scpiparser.h"

#include "frames.h"

#include "../protocol/ddsprotocol.h"
#include "../protocol/waveforms.h"

#include <QByteArrayList>

#include <cctype>
#include <cmath>
#include <cstring>

namespace ddsctl {

namespace {

// Selects the rule checkParameters applies. A table row names one kind for the command and another
// for the query, so FREQuency takes a frequency when set but at most MIN or MAX when asked.
enum class Param {
    None,
    Frequency,
    MinMax,
    Boolean,
    Function,
    Spacing,
    SweepShape,
    Points,
    Dwell,
    Generation,
    SweepTime,
    Count,
    Register,
    StatusRegister,
    Table,
    Calibration,
    TriggerSource
};

// One row per header. settable and queryable decide whether the form without or with '?' exists at
// all; the form that does not is reported as -113, before its parameters are checked.
struct Entry {
    const char *pattern; // short form in capitals, [optional] nodes, # a numeric suffix (1 only)
    ScpiHeader header;
    bool settable;
    bool queryable;
    Param set;
    Param query;
};

// findEntry returns the first row that matches, so order would matter if two patterns accepted the
// same words. These do not: a match must use up every word, hence FREQ:STAR cannot stop at the row
// for FREQuency[:CW].
const Entry entries[] = {
    {"*IDN", ScpiHeader::Idn, false, true, Param::None, Param::None},
    {"*RST", ScpiHeader::Rst, true, false, Param::None, Param::None},
    {"*CLS", ScpiHeader::Cls, true, false, Param::None, Param::None},
    {"*ESE", ScpiHeader::Ese, true, true, Param::Register, Param::None},
    {"*ESR", ScpiHeader::Esr, false, true, Param::None, Param::None},
    {"*OPC", ScpiHeader::Opc, true, true, Param::None, Param::None},
    {"*SRE", ScpiHeader::Sre, true, true, Param::Register, Param::None},
    {"*STB", ScpiHeader::Stb, false, true, Param::None, Param::None},
    {"*WAI", ScpiHeader::Wai, true, false, Param::None, Param::None},
    {"*TST", ScpiHeader::Tst, false, true, Param::None, Param::None},
    {"[SOURce#:]FUNCtion[:SHAPe]", ScpiHeader::Function, true, true, Param::Function, Param::None},
    {"[SOURce#:]FREQuency[:CW]", ScpiHeader::Frequency, true, true, Param::Frequency, Param::MinMax},
    {"[SOURce#:]FREQuency:STARt", ScpiHeader::FrequencyStart, true, true, Param::Frequency, Param::MinMax},
    {"[SOURce#:]FREQuency:STOP", ScpiHeader::FrequencyStop, true, true, Param::Frequency, Param::MinMax},
    {"OUTPut#[:STATe]", ScpiHeader::Output, true, true, Param::Boolean, Param::None},
    {"[SOURce#:]DATA[:ARBitrary]", ScpiHeader::Data, true, true, Param::Table, Param::None},
    {"[SOURce#:]SWEep:SPACing", ScpiHeader::SweepSpacing, true, true, Param::Spacing, Param::None},
    {"[SOURce#:]SWEep:POINts", ScpiHeader::SweepPoints, true, true, Param::Points, Param::MinMax},
    {"[SOURce#:]SWEep:DWELl", ScpiHeader::SweepDwell, true, true, Param::Dwell, Param::MinMax},
    {"[SOURce#:]SWEep:SHAPe", ScpiHeader::SweepShape, true, true, Param::SweepShape, Param::None},
    {"[SOURce#:]SWEep:COUNt", ScpiHeader::SweepCount, true, true, Param::Count, Param::MinMax},
    {"[SOURce#:]SWEep[:STATe]", ScpiHeader::SweepState, true, true, Param::Boolean, Param::None},
    {"[SOURce#:]SWEep:GENeration", ScpiHeader::SweepGeneration, true, true, Param::Generation, Param::None},
    {"[SOURce#:]SWEep:TIME", ScpiHeader::SweepTime, true, true, Param::SweepTime, Param::MinMax},
    {"SYSTem:ERRor[:NEXT]", ScpiHeader::ErrorNext, false, true, Param::None, Param::None},
    {"SYSTem:ERRor:COUNt", ScpiHeader::ErrorCount, false, true, Param::None, Param::None},
    {"SYSTem:VERSion", ScpiHeader::Version, false, true, Param::None, Param::None},
    {"CALibration:FREQuency", ScpiHeader::CalibrationFrequency, true, true, Param::Calibration,
     Param::MinMax},
    {"*TRG", ScpiHeader::Trigger, true, false, Param::None, Param::None},
    {"TRIGger[:SEQuence]:SOURce", ScpiHeader::TriggerSource, true, true, Param::TriggerSource, Param::None},
    {"STATus:PRESet", ScpiHeader::StatusPreset, true, false, Param::None, Param::None},
    {"STATus:OPERation[:EVENt]", ScpiHeader::OperationEvent, false, true, Param::None, Param::None},
    {"STATus:OPERation:CONDition", ScpiHeader::OperationCondition, false, true, Param::None, Param::None},
    {"STATus:OPERation:ENABle", ScpiHeader::OperationEnable, true, true, Param::StatusRegister, Param::None},
    {"STATus:OPERation:PTRansition", ScpiHeader::OperationPositive, true, true, Param::StatusRegister,
     Param::None},
    {"STATus:OPERation:NTRansition", ScpiHeader::OperationNegative, true, true, Param::StatusRegister,
     Param::None},
    {"STATus:QUEStionable[:EVENt]", ScpiHeader::QuestionableEvent, false, true, Param::None, Param::None},
    {"STATus:QUEStionable:CONDition", ScpiHeader::QuestionableCondition, false, true, Param::None,
     Param::None},
    {"STATus:QUEStionable:ENABle", ScpiHeader::QuestionableEnable, true, true, Param::StatusRegister,
     Param::None},
    {"STATus:QUEStionable:PTRansition", ScpiHeader::QuestionablePositive, true, true, Param::StatusRegister,
     Param::None},
    {"STATus:QUEStionable:NTRansition", ScpiHeader::QuestionableNegative, true, true, Param::StatusRegister,
     Param::None},
    // The generator's last reply line as it sent it: ddsctl's commands through serve print it.
    {"DIAGnostic:REPLy", ScpiHeader::DeviceReply, false, true, Param::None, Param::None},
};

// The character parameters each kind takes, short form in capitals.
const char *const spacingChoices[] = {"LINear", "LOGarithmic"};
// What reaches the command is the capitals of the matching choice, here SAWT or TRI, however the
// sender spelled it. Changing the capitals changes that value too.
const char *const shapeChoices[] = {"SAWTooth", "TRIangle"};
// Stepped: points sent by the host; continuous: a sweep the board runs by itself.
const char *const generationChoices[] = {"STEPped", "CONTinuous"};
// Both words are all capitals, so short and long form coincide. booleanValue compares the result
// with "ON".
const char *const booleanChoices[] = {"OFF", "ON"};
const char *const triggerChoices[] = {"IMMediate", "BUS"};

// Numeric ranges: minimum, maximum, default.
struct Range {
    // Both bounds are inclusive and in the base unit, after any suffix has been applied. def is
    // what DEF puts in the command's number.
    double min, max, def;
};
// In Hz: KHZ and MHZ are multiplied out before the comparison.
constexpr Range frequencyRange{0, ddsproto::maxHz, 1000};
constexpr Range pointsRange{1, ddsproto::maxSweepPoints, 50};
// Seconds, converted from the protocol's milliseconds, because a dwell written without a suffix is
// in seconds.
constexpr Range dwellRange{ddsproto::minDwellMs / 1000, ddsproto::maxDwellMs / 1000, 0.5};
// INF is accepted beside this range, since checkParameters passes infinity as true for a count.
constexpr Range countRange{1, ddsproto::maxSweepPasses, 1};
// A continuous sweep's time: what the board's sweep frame carries, 1 ms to an hour.
constexpr Range sweepTimeRange{0.001, 3600, 1};
// One byte, for *ESE and *SRE.
constexpr Range registerRange{0, 255, 0};
// SCPI's registers have 15 bits; a 16th written (#HFFFF) is dropped by the instrument.
constexpr Range statusRegisterRange{0, 65535, 0};
// DEF is no correction at all, not 0 ppm: the instrument reads the special.
constexpr Range calibrationRange{-ddslink::maxCalibrationPpm, ddslink::maxCalibrationPpm, 0};

// One word of a pattern, both spellings in upper case to compare with the upper-cased words Reader
// delivers. suffix allows trailing digits on the word.
struct Node {
    QByteArray shortForm, longForm;
    bool optional = false;
    bool suffix = false;
};

// Splits a pattern into nodes at ':', '[' and ']'. "[SOURce#:]FREQuency[:CW]" gives SOUR/SOURCE
// (optional, with suffix), FREQ/FREQUENCY, and CW/CW (optional).
QVector<Node> patternNodes(const char *pattern)
{
    QVector<Node> nodes;
    bool optional = false;
    Node node;
    // Closes the node being collected, if it has any letters; "#:]" calls this twice in a row and
    // the second call must add nothing. It reads optional as it stands, so the brackets have to
    // call it before they change the flag.
    auto finish = [&] {
        if (!node.longForm.isEmpty()) {
            node.optional = optional;
            nodes.append(node);
        }
        node = Node();
    };
    for (const char *p = pattern; *p; ++p) {
        switch (*p) {
        case '[':
            finish();
            optional = true;
            break;
        case ']':
            finish();
            optional = false;
            break;
        case ':': finish(); break;
        case '#': node.suffix = true; break;
        default:
            // The '*' of a common command belongs to both forms, as it does in the words
            // Reader.header builds.
            if ((*p >= 'A' && *p <= 'Z') || *p == '*')
                node.shortForm += *p;
            node.longForm += char(std::toupper(uchar(*p)));
        }
    }
    finish();
    return nodes;
}

// *suffix: the numeric suffix on a node that takes one (1 when none is written).
bool wordMatches(QByteArray word, const QByteArray &shortForm, const QByteArray &longForm, bool suffix,
                 int *suffixValue = nullptr)
{
    // Digits are taken off the end before comparing: SOURCE2 becomes SOURCE with the value 2.
    // Nothing between the two forms matches, so FREQU is neither FREQ nor FREQUENCY.
    if (suffix) {
        int digits = 0;
        while (digits < word.size() && std::isdigit(uchar(word.at(word.size() - 1 - digits))))
            ++digits;
        if (digits > 0) {
            bool ok = false;
            // Digits too large for an int give -1, which matchNodes treats like any other suffix
            // that is not 1.
            const int value = word.right(digits).toInt(&ok);
            if (suffixValue)
                *suffixValue = ok ? value : -1;
            word.chop(digits);
        }
    }
    return word == shortForm || word == longForm;
}

// *badSuffix: the path that matched names a suffix other than 1 (there is one channel).
bool matchNodes(const QByteArrayList &words, int i, const QVector<Node> &nodes, int j, bool *badSuffix)
{
    // Success needs words and nodes to run out together. *badSuffix is left as it was here, so the
    // caller must start it at false.
    if (j == nodes.size())
        return i == words.size();
    const Node &node = nodes.at(j);
    int suffix = 1;
    bool badLater = false;
    // Tries to spend a word on this node first, and the rest of the pattern has to fit as well.
    // Only when that fails is an optional node skipped, with the same word offered to the next
    // one. A wrong suffix still counts as a match, so OUTP2 ends as -114 and not as an undefined
    // header.
    if (i < words.size() && wordMatches(words.at(i), node.shortForm, node.longForm, node.suffix, &suffix)
        && matchNodes(words, i + 1, nodes, j + 1, &badLater)) {
        *badSuffix = badLater || suffix != 1;
        return true;
    }
    // A required node that did not match ends this path. *badSuffix is written only on a path that
    // succeeds, so a failed lookup leaves no trace in it.
    return node.optional && matchNodes(words, i, nodes, j + 1, badSuffix);
}

// Finds the row for a complete header, or null. The patterns are split once, on the first call,
// and stay in the order of entries, so that index k means the same row in both.
const Entry *findEntry(const QByteArrayList &words, bool *badSuffix)
{
    static const QVector<QVector<Node>> patterns = [] {
        QVector<QVector<Node>> all;
        for (const Entry &e : entries)
            all.append(patternNodes(e.pattern));
        return all;
    }();
    for (int k = 0; k < patterns.size(); ++k)
        if (matchNodes(words, 0, patterns.at(k), 0, badSuffix))
            return &entries[k];
    return nullptr;
}

// The short form of the choice word names, empty when none.
QByteArray choiceOf(const QByteArray &word, const char *choice)
{
    // A choice is written like a pattern of a single node, which is why nodes.at(0) is enough. For
    // "LOGarithmic" both LOG and LOGARITHMIC return LOG.
    const QVector<Node> nodes = patternNodes(choice);
    return wordMatches(word, nodes.at(0).shortForm, nodes.at(0).longForm, false) ? nodes.at(0).shortForm
                                                                                 : QByteArray();
}

// The first choice that fits wins; an empty result means none did, so a choice without capitals
// could never be found.
template <size_t N> QByteArray choiceOf(const QByteArray &word, const char *const (&choices)[N])
{
    for (const char *choice : choices) {
        const QByteArray shortForm = choiceOf(word, choice);
        if (!shortForm.isEmpty())
            return shortForm;
    }
    return QByteArray();
}

// One parameter as it was written.
struct Value {
    // Decides which of the other fields count: text for Character, String and Block, number and
    // suffix for Number.
    enum Kind { Character, Number, String, Block } kind = Character;
    QByteArray text; // the word (upper case), the string or the block's bytes
    double number = 0;
    QByteArray suffix; // upper case
};

// Every control character counts as white space, NUL and line feed included. The cast keeps bytes
// from 0x80 up from turning negative where char is signed.
bool isWhite(char c)
{
    return uchar(c) <= 0x20;
}
// DEL and everything beyond ASCII. unexpected() uses this to tell -101 from -102.
bool isInvalid(char c)
{
    return uchar(c) >= 0x7F;
}
// Plain ASCII ranges, unlike std::isalpha, whose answer depends on the locale.
bool isLetter(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}
bool isWordChar(char c)
{
    return isLetter(c) || isDigit(c) || c == '_';
}

// IEEE 488.2's bounds on what a program may write: a mnemonic or a
// character parameter of 12 characters, a mantissa of 255 digits, an
// exponent within 32000.
constexpr int maxMnemonic = 12;
// Counts digits on both sides of the point, leading zeros included.
constexpr int maxMantissaDigits = 255;
constexpr int maxExponent = 32000;

// Walks one message; each parse step returns 0 or an error number.
class Reader
{
public:
    explicit Reader(const QByteArray &m)
        : s(m)
    {}

    // A reference, so the message must outlive the Reader.
    const QByteArray &s;
    // The next byte to read. A step that fails leaves it near the fault, and skipUnit goes on from
    // there.
    int i = 0;

    bool atEnd() const { return i >= s.size(); }
    // Returns NUL at the end, so the parse steps can test a character without checking the length.
    // A NUL byte in the message looks the same; atEnd() tells them apart.
    char peek() const { return atEnd() ? '\0' : s.at(i); }
    void skipWhite()
    {
        while (!atEnd() && isWhite(s.at(i)))
            ++i;
    }
    // After a unit's error: on to the next ';' outside a quoted string.
    void skipUnit()
    {
        // The quote character that is open, or 0. A doubled quote closes and reopens at once, so
        // it needs no case of its own. The ';' itself is left for the caller to step over.
        char quote = 0;
        for (; !atEnd(); ++i) {
            const char c = s.at(i);
            if (quote)
                quote = c == quote ? 0 : quote;
            else if (c == '"' || c == '\'')
                quote = c;
            else if (c == ';')
                return;
        }
    }
    // The error for a character that cannot stand where it is.
    int unexpected() const { return isInvalid(peek()) ? -101 : -102; }

    // May return an empty word; callers test isLetter first, which also keeps a word from starting
    // with a digit or '_'.
    QByteArray word()
    {
        const int from = i;
        while (!atEnd() && isWordChar(s.at(i)))
            ++i;
        return s.mid(from, i - from).toUpper();
    }

    // Reads "*IDN?", ":FREQ:STAR" or "FREQ?" into upper-case words without ':' or '?'. The words
    // are filled in even when an error follows, and parseScpiMessage uses them to set the path.
    int header(bool *common, bool *absolute, QByteArrayList *words, bool *query)
    {
        *common = peek() == '*';
        *absolute = false;
        if (*common) {
            ++i;
            if (!isLetter(peek()))
                return unexpected();
            words->append('*' + word());
            // The '*' does not count towards the 12 characters.
            if (words->last().size() - 1 > maxMnemonic)
                return -112;
        } else {
            if (peek() == ':') {
                *absolute = true;
                ++i;
            }
            for (;;) {
                // Also checked after each ':', so "FREQ:" with nothing behind it is an error and
                // not an empty word.
                if (!isLetter(peek()))
                    return unexpected();
                words->append(word());
                if (words->last().size() > maxMnemonic)
                    return -112;
                if (peek() != ':')
                    break;
                ++i;
            }
        }
        *query = peek() == '?';
        if (*query)
            ++i;
        // A header must be followed by white space, ';' or the end. "FREQ?MIN" fails here, "FREQ?
        // MIN" passes.
        if (!atEnd() && !isWhite(peek()) && peek() != ';')
            return unexpected();
        return 0;
    }

    // Collects the characters that form the number and converts them in one go, then reads a unit
    // suffix. Whether the suffix or the range is acceptable is left to the checks that follow the
    // header lookup.
    int number(Value *v)
    {
        QByteArray text;
        if (peek() == '+' || peek() == '-')
            text += s.at(i++);
        // One count for both sides of the point: "5." and ".5" are numbers, "." alone is not.
        int digits = 0;
        while (isDigit(peek()))
            text += s.at(i++), ++digits;
        if (peek() == '.') {
            text += s.at(i++);
            while (isDigit(peek()))
                text += s.at(i++), ++digits;
        }
        if (digits == 0)
            return -102;
        if (digits > maxMantissaDigits)
            return -124;
        // An exponent may stand after white space: "1.5 E3".
        const int beforeExponent = i;
        skipWhite();
        if (peek() == 'e' || peek() == 'E') {
            // Remembered so that the E can be given back. In "5 EV" no digit follows the E, so i
            // returns to it and EV is read as a suffix.
            const int e = i++;
            skipWhite();
            QByteArray exponent = "E";
            if (peek() == '+' || peek() == '-')
                exponent += s.at(i++);
            int expDigits = 0;
            while (isDigit(peek()))
                exponent += s.at(i++), ++expDigits;
            if (expDigits > 0) {
                // One too long for an int is beyond the bound as well.
                const QByteArray magnitude = exponent.mid(exponent.size() - expDigits);
                bool small = false;
                const int value = magnitude.toInt(&small);
                // The sign is not looked at, so E-32001 is refused just as E32001 is.
                if (!small || value > maxExponent)
                    return -123;
                text += exponent;
            } else {
                i = e; // a suffix that starts with E, not an exponent
            }
        } else {
            i = beforeExponent;
        }
        // The text is well formed by now: only a value beyond a double fails,
        // too large, or too small to be anything but 0.
        bool ok = false;
        v->kind = Value::Number;
        // 1E400 ends as HUGE_VAL, which numeric() answers with -222. 1E-400 ends as 0 and is
        // checked against the range like a written 0.
        v->number = text.toDouble(&ok);
        if (!ok)
            v->number = text.contains("E-") ? 0.0 : HUGE_VAL;
        // A suffix, after optional white space.
        const int beforeSuffix = i;
        skipWhite();
        if (isLetter(peek()))
            v->suffix = word();
        else
            i = beforeSuffix;
        return 0;
    }

    // Reads #H1F, #Q17 or #B101 as 31, 15 and 5. value() has already seen the letter after the
    // '#', so reading i + 1 stays inside the message.
    int nonDecimal(Value *v)
    {
        const char base = char(std::toupper(uchar(s.at(i + 1))));
        const int radix = base == 'H' ? 16 : base == 'Q' ? 8 : 2;
        i += 2;
        const int from = i;
        // Takes hexadecimal digits whatever the base, so that #B12 is seen whole and fails the
        // conversion, instead of reading as 1 with a stray 2. No digits at all fail as well.
        while (!atEnd() && std::isxdigit(uchar(s.at(i))))
            ++i;
        bool ok = false;
        v->kind = Value::Number;
        v->number = double(s.mid(from, i - from).toULongLong(&ok, radix));
        return ok ? 0 : -102;
    }

    // Reads the '#', one digit saying how many length digits follow, the length, and then that
    // many bytes. "#3128" announces 128 bytes. They are copied unread, so a ';' or a quote among
    // them has no effect.
    int block(Value *v)
    {
        ++i; // '#'
        v->kind = Value::Block;
        if (peek() == '0') { // indefinite: to the end of the message
            v->text = s.mid(i + 1);
            i = s.size();
            return 0;
        }
        // Between 1 and 9: value() lets only digits in and 0 was handled above.
        const int lengthDigits = peek() - '0';
        ++i;
        // A block that does not hold together has no known end: what follows
        // it in the message is its data, not more commands (one fault, one error).
        const auto broken = [this] {
            i = s.size();
            return -161;
        };
        // Must come before the loop below, which reads every length digit with at().
        if (i + lengthDigits > s.size())
            return broken();
        bool ok = false;
        const qint64 length = s.mid(i, lengthDigits).toLongLong(&ok);
        // toLongLong also accepts a sign or leading white space, so each character is checked to
        // be a digit.
        for (int k = 0; k < lengthDigits; ++k)
            ok = ok && isDigit(s.at(i + k));
        if (!ok)
            return broken();
        i += lengthDigits;
        // Compared with what is left of the message, so after this the length also fits an int.
        if (length > s.size() - i)
            return broken();
        v->text = s.mid(i, int(length));
        i += int(length);
        return 0;
    }

    // Reads up to the closing quote. A doubled quote stands for one: 'it''s' gives it's. The other
    // kind of quote is ordinary text.
    int string(Value *v)
    {
        const char quote = s.at(i++);
        v->kind = Value::String;
        for (; !atEnd(); ++i) {
            if (s.at(i) == quote) {
                if (i + 1 < s.size() && s.at(i + 1) == quote) {
                    v->text += quote;
                    ++i;
                    continue;
                }
                ++i;
                return 0;
            }
            v->text += s.at(i);
        }
        return -102; // unterminated
    }

    // The first character decides the kind of parameter. Whether the command wants that kind is
    // not known here; checkParameters judges it later.
    int value(Value *v)
    {
        const char c = peek();
        if (isLetter(c)) {
            v->kind = Value::Character;
            v->text = word();
            return v->text.size() > maxMnemonic ? -144 : 0;
        }
        if (c == '(')
            return -178; // an expression: no parameter here takes one
        if (isDigit(c) || c == '+' || c == '-' || c == '.')
            return number(v);
        if (c == '"' || c == '\'')
            return string(v);
        if (c == '#') {
            const char next = i + 1 < s.size() ? s.at(i + 1) : '\0';
            if (next >= '0' && next <= '9')
                return block(v);
            // strchr also finds the terminating NUL, so a '#' at the end of the message would pass
            // without the test of next.
            if (std::strchr("HhQqBb", next) && next)
                return nonDecimal(v);
        }
        return unexpected();
    }

    // Reads a comma-separated list, possibly empty. On success the reader stands on ';' or at the
    // end.
    int parameters(QVector<Value> *values)
    {
        skipWhite();
        if (atEnd() || peek() == ';')
            return 0;
        // After a comma a value is required: "1," comes back here at the end of the message, and
        // value() returns -102.
        for (;;) {
            Value v;
            if (const int error = value(&v))
                return error;
            values->append(v);
            skipWhite();
            if (atEnd() || peek() == ';')
                return 0;
            if (peek() != ',')
                return unexpected();
            ++i;
            skipWhite();
        }
    }
};

// A numeric parameter within range, MIN/MAX/DEF (and INF where it applies),
// scaled by its unit suffix.
int numeric(const Value &v, const Range &range, const QByteArrayList &suffixes, const QVector<double> &scales,
            bool infinity, ScpiCommand *command)
{
    // MIN, MAX and DEF set the number as well as the special, so the limit is there to read
    // without knowing the range. INF has no number and leaves 0.
    if (v.kind == Value::Character) {
        if (wordMatches(v.text, "MIN", "MINIMUM", false))
            command->special = ScpiSpecial::Minimum, command->number = range.min;
        else if (wordMatches(v.text, "MAX", "MAXIMUM", false))
            command->special = ScpiSpecial::Maximum, command->number = range.max;
        else if (wordMatches(v.text, "DEF", "DEFAULT", false))
            command->special = ScpiSpecial::Default, command->number = range.def;
        else if (infinity && wordMatches(v.text, "INF", "INFINITY", false))
            command->special = ScpiSpecial::Infinity, command->number = 0;
        else
            return -141;
        return 0;
    }
    if (v.kind != Value::Number)
        return -104;
    // suffixes and scales are parallel lists, and the suffixes are upper case. For a frequency,
    // "2.5 kHz" finds KHZ at index 1, scale 1e3, and gives 2500.
    double scale = 1;
    if (!v.suffix.isEmpty()) {
        if (suffixes.isEmpty())
            return -138; // a count or a register has no unit
        const int k = suffixes.indexOf(v.suffix);
        if (k < 0)
            return -131;
        scale = scales.at(k);
    }
    const double x = v.number * scale;
    // The finite test catches HUGE_VAL from number() and a product that overflows.
    if (!std::isfinite(x) || x < range.min || x > range.max)
        return -222;
    command->number = x;
    return 0;
}

// Rounds after the range check, so for a register 254.6 becomes 255 but 255.4 is refused. The
// rounding also runs after an error, which does no harm because parseScpiMessage then replaces the
// command.
int integer(const Value &v, const Range &range, bool infinity, ScpiCommand *command)
{
    const int error = numeric(v, range, {}, {}, infinity, command);
    command->number = std::round(command->number);
    return error;
}

// Stores the short form. A number or a string gives -104, an unknown word -141.
template <size_t N> int choice(const Value &v, const char *const (&choices)[N], ScpiCommand *command)
{
    if (v.kind != Value::Character)
        return -104;
    command->choice = choiceOf(v.text, choices);
    return command->choice.isEmpty() ? -141 : 0;
}

// FUNCtion's choices are the waveforms' SCPI names.
int functionChoice(const Value &v, ScpiCommand *command)
{
    if (v.kind != Value::Character)
        return -104;
    // A waveform that does not match leaves choice empty, so after the loop nothing remains from
    // an earlier attempt.
    for (const ddsproto::WaveformNames &w : ddsproto::waveforms) {
        command->choice = choiceOf(v.text, w.scpi);
        if (!command->choice.isEmpty())
            return 0;
    }
    return -141;
}

// A number is rounded first and then anything but 0 is on: 0.4 is off, 0.5 and -3 are on. There is
// no range check.
int booleanValue(const Value &v, ScpiCommand *command)
{
    if (v.kind == Value::Number) {
        if (!v.suffix.isEmpty())
            return -138;
        command->number = std::round(v.number) != 0 ? 1 : 0;
        return 0;
    }
    if (const int error = choice(v, booleanChoices, command))
        return error;
    command->number = command->choice == "ON" ? 1 : 0;
    command->choice.clear(); // the number says it
    return 0;
}

// DATA VOLATILE,<block of 128> or VOLATILE,<128 numbers 0..255>.
int tableValue(const QVector<Value> &values, ScpiCommand *command)
{
    // The name VOLATILE comes first in both forms, and what follows it decides which form this is.
    // A block must be the only value after it.
    if (values.isEmpty())
        return -109;
    const Value &name = values.first();
    if (name.kind != Value::Character)
        return -104;
    if (!wordMatches(name.text, "VOL", "VOLATILE", false))
        return -141;
    if (values.size() == 1)
        return -109;
    if (values.at(1).kind == Value::Block) {
        if (values.size() > 2)
            return -108;
        const QByteArray &bytes = values.at(1).text;
        if (bytes.size() != scpiTableSize)
            return -161;
        command->table = bytes;
        return 0;
    }
    QByteArray table;
    for (int k = 1; k < values.size(); ++k) {
        const Value &v = values.at(k);
        if (v.kind != Value::Number)
            return -104;
        if (!v.suffix.isEmpty())
            return -138;
        // Checked before the cast, which would otherwise wrap 256 to 0 or cut off a fraction. A
        // bad value is reported before a wrong count.
        if (v.number < 0 || v.number > 255 || v.number != std::floor(v.number))
            return -222;
        table += char(uchar(v.number));
    }
    // Too few numbers count as a missing parameter, too many as too much data; a block of the
    // wrong size is -161 either way.
    if (table.size() < scpiTableSize)
        return -109;
    if (table.size() > scpiTableSize)
        return -223;
    command->table = table;
    return 0;
}

// Applies the row's rule to the values and fills the command. The table goes first because it
// alone takes more than one value; the checks before the switch leave exactly one value for the
// other kinds.
int checkParameters(Param kind, const QVector<Value> &values, ScpiCommand *command)
{
    if (kind == Param::Table)
        return tableValue(values, command);
    if (kind == Param::None || (kind == Param::MinMax && values.isEmpty()))
        return values.isEmpty() ? 0 : -108;
    if (values.isEmpty())
        return -109;
    if (values.size() > 1)
        return -108;
    const Value &v = values.first();
    switch (kind) {
    case Param::Frequency:
        return numeric(v, frequencyRange, {"HZ", "KHZ", "MHZ"}, {1, 1e3, 1e6}, false, command);
    // For queries such as "FREQ? MAX". Sets the special alone and leaves number untouched; DEF is
    // not accepted here.
    case Param::MinMax:
        if (v.kind != Value::Character)
            return -104;
        if (wordMatches(v.text, "MIN", "MINIMUM", false))
            command->special = ScpiSpecial::Minimum;
        else if (wordMatches(v.text, "MAX", "MAXIMUM", false))
            command->special = ScpiSpecial::Maximum;
        else
            return -141;
        return 0;
    case Param::Boolean: return booleanValue(v, command);
    case Param::Function: return functionChoice(v, command);
    case Param::Spacing: return choice(v, spacingChoices, command);
    case Param::SweepShape: return choice(v, shapeChoices, command);
    case Param::Points: return integer(v, pointsRange, false, command);
    case Param::Dwell: return numeric(v, dwellRange, {"S", "MS", "US"}, {1, 1e-3, 1e-6}, false, command);
    case Param::Generation: return choice(v, generationChoices, command);
    case Param::SweepTime: return numeric(v, sweepTimeRange, {"S", "MS"}, {1, 1e-3}, false, command);
    // The one kind that allows INF.
    case Param::Count: return integer(v, countRange, true, command);
    case Param::Register: return integer(v, registerRange, false, command);
    case Param::StatusRegister: return integer(v, statusRegisterRange, false, command);
    case Param::Calibration: return numeric(v, calibrationRange, {"PPM"}, {1}, false, command);
    case Param::TriggerSource: return choice(v, triggerChoices, command);
    // Both returned above the switch.
    case Param::None:
    case Param::Table: break;
    }
    return 0;
}

} // namespace

// Gives one command per non-empty unit, in the order written, with either a header or an error in
// it. An empty message gives an empty list.
QVector<ScpiCommand> parseScpiMessage(const QByteArray &message)
{
    QVector<ScpiCommand> commands;
    Reader reader(message);
    // In "FREQ:STAR 100;STOP 200" the path after the first unit is FREQ, so the second is looked
    // up as FREQ:STOP.
    QByteArrayList path; // the header path that relative headers continue
    for (;;) {
        reader.skipWhite();
        if (reader.atEnd())
            break;
        // Adds no command, so "*CLS;;*RST" gives two.
        if (reader.peek() == ';') { // an empty unit
            ++reader.i;
            continue;
        }
        ScpiCommand command;
        bool common = false, absolute = false;
        QByteArrayList words;
        QVector<Value> values;
        int error = reader.header(&common, &absolute, &words, &command.query);
        if (!error)
            error = reader.parameters(&values);
        const Entry *entry = nullptr;
        bool badSuffix = false;
        if (!error) {
            // Common commands and headers with a leading ':' ignore the path.
            if (common || absolute || path.isEmpty()) {
                entry = findEntry(words, &badSuffix);
            } else {
                // The path is tried first. In "SWE:POIN 10;FREQ 5" there is no SWE:FREQ, so FREQ
                // is looked up by itself. When the path does fit, words takes it in, so that the
                // next unit continues from the full header.
                entry = findEntry(path + words, &badSuffix);
                if (entry)
                    words = path + words;
                else
                    entry = findEntry(words, &badSuffix); // leniency: a full header after ';'
            }
            // A query form of a setting (*RST?) or the reverse (*IDN) is a header
            // the instrument does not have.
            if (!entry || (command.query ? !entry->queryable : !entry->settable))
                error = -113;
            else if (badSuffix)
                error = -114;
        }
        if (!error) {
            // The parameters can be checked only now, since the row says which rule applies and
            // '?' picks its column.
            command.header = entry->header;
            error = checkParameters(command.query ? entry->query : entry->set, values, &command);
        }
        // A common command leaves the path alone: "FREQ:STAR 1;*CLS;STOP 2" still finds FREQ:STOP.
        // An undefined header clears it, while a bad parameter does not. The last word is dropped,
        // so a plain FREQ leaves an empty path.
        if (!common)
            path = error == -113 || words.isEmpty() ? QByteArrayList() : words.mid(0, words.size() - 1);
        // Starts from a fresh command, so no number, choice or query flag from a half-checked unit
        // goes out with the error. This has to follow the path update, which needs the words and
        // the error.
        if (error) {
            command = ScpiCommand();
            command.error = error;
            reader.skipUnit();
        }
        commands.append(command);
        if (!reader.atEnd())
            ++reader.i; // the ';'
    }
    return commands;
}

// Covers more than parseScpiMessage reports: -100, -350 and -410, for example, never come from it.
QByteArray scpiErrorText(int code)
{
    switch (code) {
    case 0: return "No error";
    case -100: return "Command error";
    case -101: return "Invalid character";
    case -102: return "Syntax error";
    case -104: return "Data type error";
    case -108: return "Parameter not allowed";
    case -109: return "Missing parameter";
    case -112: return "Program mnemonic too long";
    case -113: return "Undefined header";
    case -114: return "Header suffix out of range";
    case -123: return "Exponent too large";
    case -124: return "Too many digits";
    case -131: return "Invalid suffix";
    case -138: return "Suffix not allowed";
    case -141: return "Invalid character data";
    case -144: return "Character data too long";
    case -161: return "Invalid block data";
    case -178: return "Expression data not allowed";
    case -200: return "Execution error";
    case -211: return "Trigger ignored";
    case -221: return "Settings conflict";
    case -222: return "Data out of range";
    case -223: return "Too much data";
    case -240: return "Hardware error";
    case -241: return "Hardware missing";
    case -350: return "Queue overflow";
    case -363: return "Input buffer overrun";
    case -410: return "Query INTERRUPTED";
    case -420: return "Query UNTERMINATED";
    default: return "Unknown error";
    }
}

// Drops a partly received message and any overrun in progress. endFlagged_ keeps its value.
void ScpiFramer::reset()
{
    buffer_.clear();
    dropping_ = false;
    restartScan();
}

// Returns the scan to plain data but leaves buffer_ and dropping_ to the caller. quote_ needs no
// reset, as it is set whenever a quote opens.
void ScpiFramer::restartScan()
{
    scan_ = Scan::Data;
    digitsLeft_ = 0;
    blockLeft_ = 0;
    endsInBlock_ = false;
}

// Hands over what has been collected, without its terminator, and gets ready for the next message.
// While an overrun is being dropped the result is empty.
QByteArray ScpiFramer::endMessage()
{
    QByteArray message;
    if (!dropping_) {
        message = buffer_;
        // A line feed can end the buffer in this state only when endFlagged_ let feed() store it.
        // At most one byte is removed, so a CR before it stays as data.
        if (scan_ == Scan::Indefinite && message.endsWith('\n'))
            message.chop(1); // NL with END: the block's terminator, not its data
        else if (message.endsWith('\r') && !endsInBlock_)
            message.chop(1);
    }
    buffer_.clear();
    dropping_ = false;
    restartScan();
    return message;
}

// Returns the messages completed by these bytes and keeps an unfinished one for the next call.
// *overruns counts the messages dropped in this call alone. overrunAt, when given, receives how
// many messages came before each overrun, so the caller can keep them in order.
QVector<QByteArray> ScpiFramer::feed(const QByteArray &bytes, int *overruns, QVector<int> *overrunAt)
{
    QVector<QByteArray> messages;
    *overruns = 0;
    for (const char c : bytes) {
        // Blocks are no longer followed once a message is dropped, so the next line feed ends it
        // wherever it stands.
        if (dropping_) {
            if (c == '\n') {
                dropping_ = false;
                restartScan();
            }
            continue;
        }
        // again sends the same byte through the switch once more after a state gives up and
        // returns to Data. Data never sets it, so a byte passes at most twice.
        bool again = true;
        while (again) {
            again = false;
            switch (scan_) {
            case Scan::Data:
                if (c == '\n') {
                    const QByteArray message = endMessage();
                    if (!message.isEmpty()) // a blank line asks nothing
                        messages.append(message);
                    // Continues the while loop, not the for loop; again is false, so the loop ends
                    // with the byte used up.
                    continue;
                }
                if (c == '#')
                    scan_ = Scan::Hash;
                else if (c == '"' || c == '\'') {
                    scan_ = Scan::Quoted;
                    quote_ = c;
                }
                buffer_ += c;
                endsInBlock_ = false;
                break;
            case Scan::Quoted:
                // A doubled quote closes and opens again: still inside.
                if (c == '\n') {
                    scan_ = Scan::Data;
                    again = true;
                    break;
                }
                if (c == quote_)
                    scan_ = Scan::Data;
                buffer_ += c;
                break;
            // The '#' is in the buffer already. Anything but a digit, such as the H of #H1F, is no
            // block and goes back to Data.
            case Scan::Hash:
                if (c == '0') {
                    scan_ = Scan::Indefinite;
                    buffer_ += c;
                } else if (c >= '1' && c <= '9') {
                    scan_ = Scan::BlockDigits;
                    digitsLeft_ = c - '0';
                    blockLeft_ = 0;
                    buffer_ += c;
                } else {
                    scan_ = Scan::Data;
                    again = true;
                }
                break;
            case Scan::BlockDigits:
                if (c >= '0' && c <= '9') {
                    // Builds the length digit by digit: "#3128" gives 1, 12, 128, and with the
                    // third digit the block starts. A length of 0 goes straight back to Data,
                    // since Block counts down before it tests for 0.
                    blockLeft_ = blockLeft_ * 10 + (c - '0');
                    buffer_ += c;
                    if (--digitsLeft_ == 0)
                        scan_ = blockLeft_ > 0 ? Scan::Block : Scan::Data;
                } else {
                    // A malformed length: back to Data, so that a line feed can still end the
                    // message. Reader.block then reports the fault.
                    scan_ = Scan::Data;
                    again = true;
                }
                break;
            case Scan::Indefinite:
                // Data up to the message's end: a '#' in it starts nothing,
                // and a CR before the LF is its last byte.
                if (c == '\n' && !endFlagged_) {
                    messages.append(endMessage());
                    continue;
                }
                buffer_ += c;
                endsInBlock_ = true;
                break;
            case Scan::Block:
                // Line feeds, quotes and '#' are plain bytes here until the announced count is
                // used up.
                buffer_ += c;
                if (--blockLeft_ == 0) {
                    scan_ = Scan::Data;
                    endsInBlock_ = true; // a CR here is data, not half of a CR LF
                }
                break;
            }
        }
        // Checked after each byte, so the buffer exceeds the limit by one byte at most. A message
        // of exactly scpiMaxMessage bytes passes, and a CR waiting for its line feed counts too.
        if (buffer_.size() > scpiMaxMessage) {
            ++*overruns;
            if (overrunAt)
                overrunAt->append(messages.size());
            buffer_.clear();
            restartScan();
            dropping_ = true;
        }
    }
    return messages;
}

// Parses the whole message just to see whether a valid query is in it. A query with an error does
// not count, so "FREQ? 5" gives false.
bool scpiMessageQueries(const QByteArray &message)
{
    for (const ScpiCommand &command : parseScpiMessage(message))
        if (!command.error && command.query)
            return true;
    return false;
}

} // namespace ddsctl
