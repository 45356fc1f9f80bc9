// The SCPI parser as a table of messages and what they mean, the framer that
// cuts a stream into messages, and the instrument's error queue and status
// registers as its connections share them (no device: every job fails).
#include "ptydevice.h"
#include "scpiconnection.h"
#include "scpiinstrument.h"
#include "scpiparser.h"

#include <QSignalSpy>
#include <QtTest>

using ddsctl::ScpiCommand;
using ddsctl::ScpiHeader;
using ddsctl::ScpiSpecial;

namespace {

// Gives a header the name that describe() prints and the rows of messages_data() are written in.
// Some names differ from the enumerator: FrequencyStart prints "Start", SweepState prints "Sweep",
// ErrorNext prints "Error". Renaming one here means rewriting the expected texts that use it.
const char *headerName(ScpiHeader h)
{
    // There is no default label, so a compiler that checks enum switches can point out an
    // enumerator without a case; at run time such a value falls through to the "?" below.
    switch (h) {
    case ScpiHeader::Idn: return "Idn";
    case ScpiHeader::Rst: return "Rst";
    case ScpiHeader::Cls: return "Cls";
    case ScpiHeader::Ese: return "Ese";
    case ScpiHeader::Esr: return "Esr";
    case ScpiHeader::Opc: return "Opc";
    case ScpiHeader::Sre: return "Sre";
    case ScpiHeader::Stb: return "Stb";
    case ScpiHeader::Wai: return "Wai";
    case ScpiHeader::Tst: return "Tst";
    case ScpiHeader::Function: return "Function";
    case ScpiHeader::Frequency: return "Frequency";
    case ScpiHeader::Output: return "Output";
    case ScpiHeader::Data: return "Data";
    case ScpiHeader::FrequencyStart: return "Start";
    case ScpiHeader::FrequencyStop: return "Stop";
    case ScpiHeader::SweepSpacing: return "Spacing";
    case ScpiHeader::SweepPoints: return "Points";
    case ScpiHeader::SweepDwell: return "Dwell";
    case ScpiHeader::SweepShape: return "Shape";
    case ScpiHeader::SweepCount: return "Count";
    case ScpiHeader::SweepState: return "Sweep";
    case ScpiHeader::SweepGeneration: return "Generation";
    case ScpiHeader::SweepTime: return "Time";
    case ScpiHeader::ErrorNext: return "Error";
    case ScpiHeader::ErrorCount: return "ErrorCount";
    case ScpiHeader::Version: return "Version";
    case ScpiHeader::CalibrationFrequency: return "Calibration";
    case ScpiHeader::StatusPreset: return "Preset";
    case ScpiHeader::OperationEvent: return "OperEvent";
    case ScpiHeader::OperationCondition: return "OperCondition";
    case ScpiHeader::OperationEnable: return "OperEnable";
    case ScpiHeader::OperationPositive: return "OperPtr";
    case ScpiHeader::OperationNegative: return "OperNtr";
    case ScpiHeader::QuestionableEvent: return "QuesEvent";
    case ScpiHeader::QuestionableCondition: return "QuesCondition";
    case ScpiHeader::QuestionableEnable: return "QuesEnable";
    case ScpiHeader::QuestionablePositive: return "QuesPtr";
    case ScpiHeader::QuestionableNegative: return "QuesNtr";
    case ScpiHeader::Trigger: return "Trigger";
    case ScpiHeader::TriggerSource: return "TriggerSource";
    case ScpiHeader::DeviceReply: return "Reply";
    }
    return "?";
}

// Tells describe() for which headers the number of a set form is worth printing. Headers set by a
// word (Function, SweepSpacing, SweepShape) or by a table are not listed, nor are commands without
// a parameter. A numeric header left out would print as plain "Frequency", and a wrong value would
// go unnoticed.
bool takesNumber(ScpiHeader h)
{
    switch (h) {
    case ScpiHeader::Ese:
    case ScpiHeader::Sre:
    case ScpiHeader::Frequency:
    case ScpiHeader::FrequencyStart:
    case ScpiHeader::FrequencyStop:
    case ScpiHeader::Output:
    case ScpiHeader::SweepPoints:
    case ScpiHeader::SweepDwell:
    case ScpiHeader::SweepCount:
    case ScpiHeader::SweepState:
    case ScpiHeader::SweepTime:
    case ScpiHeader::CalibrationFrequency:
    case ScpiHeader::OperationEnable:
    case ScpiHeader::OperationPositive:
    case ScpiHeader::OperationNegative:
    case ScpiHeader::QuestionableEnable:
    case ScpiHeader::QuestionablePositive:
    case ScpiHeader::QuestionableNegative: return true;
    default: return false;
    }
}

// "Frequency 440.5", "Frequency? MIN", "Data 128 bytes", "E-113"; joined by " | ".
QByteArray describe(const QVector<ScpiCommand> &commands)
{
    QByteArrayList items;
    for (const ScpiCommand &c : commands) {
        // A unit that failed to parse is shown by its error number alone; its other fields are not
        // looked at. One bad unit thus gives exactly one item, which is how the rows check that
        // the units after it are still parsed.
        if (c.error) {
            items << "E" + QByteArray::number(c.error);
            continue;
        }
        QByteArray item = headerName(c.header);
        if (c.query)
            item += '?';
        // The special word is added before the value because a set form can carry both: FREQ MIN
        // prints "Frequency MIN 0", the word as sent and the number the parser put in its place.
        switch (c.special) {
        case ScpiSpecial::Minimum: item += " MIN"; break;
        case ScpiSpecial::Maximum: item += " MAX"; break;
        case ScpiSpecial::Default: item += " DEF"; break;
        case ScpiSpecial::Infinity: item += " INF"; break;
        case ScpiSpecial::None: break;
        }
        // At most one value is printed: a choice first, then a table's size, then a number.
        // Queries print no number, so FREQ? MIN is "Frequency? MIN" without the 0. INF is left
        // without one too, as in "Count INF".
        if (!c.choice.isEmpty())
            item += ' ' + c.choice;
        else if (!c.table.isEmpty())
            item += ' ' + QByteArray::number(c.table.size()) + " bytes";
        else if (!c.query && c.special != ScpiSpecial::Infinity && takesNumber(c.header))
            item += ' ' + QByteArray::number(c.number, 'g', 10);
        // Units that the parser skips never get here, so an empty message gives an empty list and
        // join() gives an empty string, the meaning expected in the "empty message" row.
        items << item;
    }
    return items.join(" | ");
}

// Builds the numeric form of a table, the value repeated with commas between: numbers(3) is
// "7,7,7". Counts of 127, 128 and 129 test the table's size from both sides.
QByteArray numbers(int count, int value = 7)
{
    QByteArrayList list;
    for (int i = 0; i < count; ++i)
        list << QByteArray::number(value);
    return list.join(',');
}

// 128 bytes that hold a LF, a ';' and a '#', as a table may.
QByteArray awkwardTable()
{
    QByteArray table;
    // The bytes run 0, 2, 4 up to 254, so the table also holds a NUL, a space, a double quote
    // (34), a comma (44) and values above ASCII. A parser that treated the block as text would
    // stumble on one of them.
    for (int i = 0; i < 128; ++i)
        table += char(i * 2);
    // The special bytes sit at 5 to 7, near the front, so left(127), which drops just the last
    // byte, still contains all three.
    table[5] = '\n';
    table[6] = ';';
    table[7] = '#';
    return table;
}

} // namespace

// Qt Test runs the private slots as tests, and a slot whose name ends in _data fills the table for
// the test of the same name, which then runs once per row. The tests that need an instrument build
// their own, so no error queue, register or setting carries over from one row to the next.
class TestScpiParser : public QObject
{
    Q_OBJECT

private slots:
    void messages_data();
    void messages();
    void framer_data();
    void framer();
    void framerEnd_data();
    void framerEnd();
    void framerEndFlagged();
    void errorQueue();
    void oneInstrumentForAll_data();
    void oneInstrumentForAll();
    void overrunKeepsConnection();
    void statusBytes();
    void messageAvailable();
    void turns_data();
    void turns();
    void clearEmptiesInput();
    void eachMessageItsOwnAnswer();
    void endOfMessageWithoutLineEnd();
    void stateChanged_data();
    void stateChanged();
    void calibrationState_data();
    void calibrationState();
    void deviceReplyIsTheLastFrames();
    void statusRegisters_data();
    void statusRegisters();
    void triggers_data();
    void triggers();
    void lockRefusesOthers();
};

// Each row pairs a raw message with the text describe() makes of its parsed commands. The row
// names that start with a number name the SCPI error expected. Within a message, units are
// separated by ';' and a header without a leading ':' is looked up under the path of the unit
// before it.
void TestScpiParser::messages_data()
{
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QByteArray>("meaning");

    // Forms and case.
    QTest::newRow("short form") << QByteArray("FREQ 1000") << QByteArray("Frequency 1000");
    QTest::newRow("long form with optional nodes")
        << QByteArray("SOURCE:FREQUENCY:CW 1000") << QByteArray("Frequency 1000");
    QTest::newRow("lower case") << QByteArray("freq 1000") << QByteArray("Frequency 1000");
    // Case is ignored throughout and the colon in front merely says that the path starts at the
    // root. 2e3 comes out as 2000 because describe() prints the parsed value, not the text.
    QTest::newRow("mixed case, leading colon")
        << QByteArray(":Sour:Freq:Cw 2e3") << QByteArray("Frequency 2000");
    QTest::newRow("a form between short and long is unknown") << QByteArray("FREQU 5") << QByteArray("E-113");
    QTest::newRow("channel suffix 1")
        << QByteArray("SOUR1:FREQ 5;:OUTP1 ON") << QByteArray("Frequency 5 | Output 1");
    // The node SOURce does take a channel number, only not this one, hence -114. FREQ2 below has a
    // number where none may stand and counts as an unknown header, -113.
    QTest::newRow("-114 channel suffix 2 is out of range")
        << QByteArray("SOUR2:FREQ 5") << QByteArray("E-114");
    QTest::newRow("-114 output 0 is out of range too") << QByteArray("OUTP0 ON") << QByteArray("E-114");
    QTest::newRow("-113 a suffix where the header takes none")
        << QByteArray("FREQ2 5") << QByteArray("E-113");
    QTest::newRow("leading white space") << QByteArray("  \t*IDN?") << QByteArray("Idn?");
    QTest::newRow("empty message") << QByteArray("") << QByteArray("");
    // The parser stores a choice in its short form, whatever form was sent: NRAMP becomes NRAM.
    // Code that reads the choice has just one spelling to compare.
    QTest::newRow("function long form answers short")
        << QByteArray("FUNC:SHAP NRAMP") << QByteArray("Function NRAM");
    QTest::newRow("function short forms")
        << QByteArray("FUNC sin;FUNC tri;FUNC ramp;FUNC user")
        << QByteArray("Function SIN | Function TRI | Function RAMP | Function USER");
    QTest::newRow("query") << QByteArray("FUNC?") << QByteArray("Function?");
    // The second unit fails for its missing question mark, not for its path: after DIAG:REPL? the
    // path is DIAG, and a full header is still found from the root.
    QTest::newRow("the device's reply, a query only")
        << QByteArray("DIAGnostic:REPL?;DIAG:REPL") << QByteArray("Reply? | E-113");

    // Chaining.
    QTest::newRow("chain at the root")
        << QByteArray("FREQ 100;FUNC TRI") << QByteArray("Frequency 100 | Function TRI");
    // STAR leaves FREQ as the current path, so STOP alone is read as FREQ:STOP and not looked up
    // at the root.
    QTest::newRow("relative header continues the path")
        << QByteArray("FREQ:STAR 100;STOP 200") << QByteArray("Start 100 | Stop 200");
    // After ";:" the path SWE is forgotten. POIN does not exist at the root, so the same word that
    // would have worked after a bare ';' is now undefined.
    QTest::newRow(";: returns to the root")
        << QByteArray("SWE:POIN 5;:POIN 6") << QByteArray("Points 5 | E-113");
    QTest::newRow(";: then a root header")
        << QByteArray("SWE:POIN 5;:FREQ 7") << QByteArray("Points 5 | Frequency 7");
    // Commands that start with '*' stand outside the header tree. If *OPC reset the path, DWEL
    // would be looked up at the root and give -113.
    QTest::newRow("common command keeps the path")
        << QByteArray("SWE:POIN 5;*OPC;DWEL 1") << QByteArray("Points 5 | Opc | Dwell 1");
    // Taken strictly, the second unit would be SOUR:SOUR:FUNC. When a header does not fit under
    // the current path it is tried from the root.
    QTest::newRow("a full header after ; is taken from the root")
        << QByteArray("SOUR:FREQ 5;SOUR:FUNC TRI") << QByteArray("Frequency 5 | Function TRI");
    QTest::newRow("a bad unit spares the next")
        << QByteArray("FOO 1;FREQ 3") << QByteArray("E-113 | Frequency 3");
    // Empty units give neither a command nor an error, also at the start and at the end of the
    // message.
    QTest::newRow("a leading and a doubled ; are empty units")
        << QByteArray(";FREQ 5;;FUNC TRI;") << QByteArray("Frequency 5 | Function TRI");
    QTest::newRow("several queries") << QByteArray("FREQ?;FUNC?;OUTP?")
                                     << QByteArray("Frequency? | Function? | Output?");

    // Numbers, suffixes, MIN/MAX.
    QTest::newRow("kHz") << QByteArray("FREQ 2.5kHz") << QByteArray("Frequency 2500");
    QTest::newRow("KHZ after a space") << QByteArray("FREQ 2.5 KHZ") << QByteArray("Frequency 2500");
    // With HZ behind it the M means mega: 0.01 times 1,000,000 is 10000. In "20 ms" further down
    // the same letter means milli, so the reading of the prefix depends on the unit.
    QTest::newRow("MHZ") << QByteArray("FREQ 0.01MHZ") << QByteArray("Frequency 10000");
    QTest::newRow("HZ") << QByteArray("FREQ 20HZ") << QByteArray("Frequency 20");
    QTest::newRow("exponent") << QByteArray("FREQ 4.4E2") << QByteArray("Frequency 440");
    // The space must not turn "e+2" into a unit suffix; 4.4 e+2 is still one number, 440.
    QTest::newRow("exponent after a space") << QByteArray("FREQ 4.4 e+2") << QByteArray("Frequency 440");
    QTest::newRow("leading point") << QByteArray("FREQ .5") << QByteArray("Frequency 0.5");
    // In a set form the parser replaces MIN, MAX and DEF by the parameter's own values: 0, 50000
    // and 1000 for the frequency. Changing those limits changes this row and the two after it.
    QTest::newRow("MIN") << QByteArray("FREQ MIN") << QByteArray("Frequency MIN 0");
    QTest::newRow("MAXIMUM") << QByteArray("FREQ maximum") << QByteArray("Frequency MAX 50000");
    QTest::newRow("DEF") << QByteArray("FREQ DEF") << QByteArray("Frequency DEF 1000");
    QTest::newRow("query MIN") << QByteArray("FREQ? MIN") << QByteArray("Frequency? MIN");
    QTest::newRow("query MAX of the sweep's start")
        << QByteArray("FREQ:STAR? MAX") << QByteArray("Start? MAX");
    QTest::newRow("dwell in ms") << QByteArray("SWE:DWEL 20 ms") << QByteArray("Dwell 0.02");
    // An endless count is told by the special alone. describe() prints no number for it, so
    // nothing here depends on what the number field holds.
    QTest::newRow("count INF") << QByteArray("SWE:COUN INF") << QByteArray("Count INF");
    // A count may arrive as a fraction and is rounded to the nearest whole number, 2.6 to 3. Table
    // values are stricter: 1.5 is refused with -222.
    QTest::newRow("count rounds") << QByteArray("SWE:COUN 2.6") << QByteArray("Count 3");
    // Registers accept hexadecimal and binary as well: #H1F is 16 + 15 = 31, and #b101 is 4 + 1 =
    // 5, with the letter in either case.
    QTest::newRow("register in hex") << QByteArray("*ESE #H1F") << QByteArray("Ese 31");
    QTest::newRow("register in binary") << QByteArray("*SRE #b101") << QByteArray("Sre 5");
    QTest::newRow("sweep settings") << QByteArray("SWE:SPAC LOG;SHAP TRI;POIN 11;STAT ON")
                                    << QByteArray("Spacing LOG | Shape TRI | Points 11 | Sweep 1");
    // STATe is an optional last node, so SWE and SWE:STAT name the same setting.
    QTest::newRow("SWE alone is the state") << QByteArray("SWE OFF") << QByteArray("Sweep 0");
    QTest::newRow("the board's continuous sweep, long and short forms")
        << QByteArray("SOUR:SWEEP:GENERATION CONTINUOUS;GEN STEP;GEN?;:SWE:TIME 2.5;TIME 20 ms;TIME? MAX")
        << QByteArray("Generation CONT | Generation STEP | Generation? | Time 2.5 | Time 0.02 | Time? MAX");
    QTest::newRow("-141 no such generation") << QByteArray("SWE:GEN FAST") << QByteArray("E-141");
    // Both ends of the range are tried in one message. The second unit gives -222 and not -113,
    // which shows that a unit refused for its value still leaves its path, SWE, to the next.
    QTest::newRow("-222 a continuous sweep of no time, or of more than an hour")
        << QByteArray("SWE:TIME 0;TIME 3601") << QByteArray("E-222 | E-222");
    // All four spellings come down to the numbers 1 and 0. The last unit follows OUTP:STAT, whose
    // path is OUTP, and so is found from the root again.
    QTest::newRow("output 1 and 0") << QByteArray("OUTP 1;OUTP 0;OUTP:STAT ON;OUTP OFF")
                                    << QByteArray("Output 1 | Output 0 | Output 1 | Output 0");

    // The board's calibration: ppm, at most 5 %, DEF clears it.
    QTest::newRow("calibration short form, negative")
        << QByteArray("CAL:FREQ -300") << QByteArray("Calibration -300");
    QTest::newRow("calibration long form, hundredths and a PPM suffix")
        << QByteArray("calibration:frequency +1234.56 PPM") << QByteArray("Calibration 1234.56");
    // The limits belong to the range: 5 % is 50000 ppm, accepted with either sign and in either
    // notation. 50000.01 is refused below.
    QTest::newRow("calibration at the 5 % limit")
        << QByteArray("CAL:FREQ 5E4;CAL:FREQ -50000") << QByteArray("Calibration 50000 | Calibration -50000");
    // Both units carry the number 0, and only the special tells them apart. Code that uses the
    // command must look at the special first, or clearing the calibration would become a
    // correction of 0 ppm.
    QTest::newRow("calibration DEF (cleared) is not 0 ppm")
        << QByteArray("CAL:FREQ DEF;CAL:FREQ 0") << QByteArray("Calibration DEF 0 | Calibration 0");
    QTest::newRow("calibration query and its limits")
        << QByteArray("CAL:FREQ?;CAL:FREQ? MIN;CAL:FREQ? MAX")
        << QByteArray("Calibration? | Calibration? MIN | Calibration? MAX");
    // FREQ? here means CAL:FREQ?, since the path CAL is still in force. Asking for the output
    // frequency after a calibration takes ":FREQ?".
    QTest::newRow("calibration chain continues its path")
        << QByteArray("CAL:FREQ 12.5;FREQ?") << QByteArray("Calibration 12.5 | Calibration?");
    QTest::newRow("-222 calibration beyond 5 %")
        << QByteArray("CAL:FREQ 50000.01;CAL:FREQ -5.1E4") << QByteArray("E-222 | E-222");
    QTest::newRow("-131 calibration in Hz") << QByteArray("CAL:FREQ 5 HZ") << QByteArray("E-131");
    QTest::newRow("-109 calibration without a value") << QByteArray("CAL:FREQ") << QByteArray("E-109");
    QTest::newRow("-113 CAL alone is no header") << QByteArray("CAL 5") << QByteArray("E-113");

    // The STATus system.
    QTest::newRow("status forms, short and long")
        << QByteArray("STAT:PRES;:STATUS:OPERATION:EVENT?;:STAT:OPER?;:stat:oper:cond?")
        << QByteArray("Preset | OperEvent? | OperEvent? | OperCondition?");
    // After STAT:OPER:ENAB the short names PTR, NTR and ENAB are all found under STAT:OPER, and
    // #H8 is 8.
    QTest::newRow("a status path continues")
        << QByteArray("STAT:OPER:ENAB 8;PTR 0;NTR #H8;ENAB?")
        << QByteArray("OperEnable 8 | OperPtr 0 | OperNtr 8 | OperEnable?");
    QTest::newRow("the questionable register")
        << QByteArray("STAT:QUES:ENAB 512;:STAT:QUES:EVEN?;COND?;PTR 1;NTR 2")
        << QByteArray("QuesEnable 512 | QuesEvent? | QuesCondition? | QuesPtr 1 | QuesNtr 2");
    // 65536 is the first value that needs a seventeenth bit. 65535 passes the parser, and the
    // instrument then drops bit 15, as the row on #HFFFF in statusRegisters_data() shows.
    QTest::newRow("-222 a register past 16 bits")
        << QByteArray("STAT:OPER:ENAB 65536") << QByteArray("E-222");
    QTest::newRow("-113 the condition cannot be set")
        << QByteArray("STAT:OPER:COND 1") << QByteArray("E-113");
    QTest::newRow("-113 STAT:PRES is no query") << QByteArray("STAT:PRES?") << QByteArray("E-113");

    // Tables.
    QTest::newRow("table as a block with LF inside")
        << QByteArray("DATA VOLATILE,#3128" + awkwardTable()) << QByteArray("Data 128 bytes");
    QTest::newRow("table as 128 numbers")
        << QByteArray("DATA:ARB VOLATILE," + numbers(128)) << QByteArray("Data 128 bytes");
    // The block ends by its count, so the ';' right after byte 128 is a separator again, while the
    // one at index 6 was data.
    QTest::newRow("block then another command") << QByteArray("DATA VOL,#3128" + awkwardTable() + ";FREQ 5")
                                                << QByteArray("Data 128 bytes | Frequency 5");
    QTest::newRow("table query") << QByteArray("DATA:ARB?") << QByteArray("Data?");
    // "#0" gives no length: the data run to the end of the message, and the ';' in it cannot start
    // a new unit. No other command can follow such a block in its message.
    QTest::newRow("table as an indefinite block, ';' inside")
        << QByteArray("DATA:ARB VOLATILE,#0" + awkwardTable()) << QByteArray("Data 128 bytes");
    // 127 bytes are one short of a table. If the parser went on at the ';' inside, the rest of the
    // data would be read as headers and bring further errors.
    QTest::newRow("-161 an indefinite block of 127 is one error, ';' in it or not")
        << QByteArray("DATA VOLATILE,#0" + awkwardTable().left(127)) << QByteArray("E-161");
    // The block claims 128 bytes and far fewer are left, so there is no telling where its data
    // should have ended. Nothing after it is run: neither FREQ 5 nor the -113 for FOO appears.
    QTest::newRow("-161 a block cut short takes the rest of its message with it")
        << QByteArray("DATA VOLATILE,#3128ab;FREQ 5;FOO") << QByteArray("E-161");

    // Every error the parser reports.
    QTest::newRow("-113 set form of a query-only header") << QByteArray("*IDN") << QByteArray("E-113");
    QTest::newRow("-113 query form of a setting") << QByteArray("*RST?") << QByteArray("E-113");
    QTest::newRow("-113 set form of SYST:ERR") << QByteArray("SYST:ERR 1") << QByteArray("E-113");
    // The space after \x80 also ends the escape for the C++ compiler; a hex digit in its place
    // would be taken as part of the byte.
    QTest::newRow("-101 byte above ASCII in a header") << QByteArray("FREQ\x80 1") << QByteArray("E-101");
    QTest::newRow("-101 byte above ASCII as a parameter") << QByteArray("FREQ \xff") << QByteArray("E-101");
    QTest::newRow("-102 two points") << QByteArray("FREQ 1.2.3") << QByteArray("E-102");
    QTest::newRow("-102 space before ?") << QByteArray("FREQ ?") << QByteArray("E-102");
    QTest::newRow("-102 two values without comma") << QByteArray("FREQ 100 200") << QByteArray("E-102");
    QTest::newRow("-102 unclosed string") << QByteArray("FREQ 'abc") << QByteArray("E-102");
    QTest::newRow("-102 colon without header") << QByteArray("FREQ:") << QByteArray("E-102");
    QTest::newRow("-104 string for a number") << QByteArray("FREQ 'abc'") << QByteArray("E-104");
    QTest::newRow("-104 number for a choice") << QByteArray("FUNC 3") << QByteArray("E-104");
    QTest::newRow("-104 number as the table's name") << QByteArray("DATA 1,2") << QByteArray("E-104");
    QTest::newRow("-108 two frequencies") << QByteArray("FREQ 1,2") << QByteArray("E-108");
    QTest::newRow("-108 parameter to *RST") << QByteArray("*RST 1") << QByteArray("E-108");
    QTest::newRow("-108 block and more")
        << QByteArray("DATA VOLATILE,#3128" + awkwardTable() + ",5") << QByteArray("E-108");
    // A missing parameter is -109 wherever it is missing: no value, no table behind the name,
    // nothing at all, or one number too few out of 128.
    QTest::newRow("-109 frequency missing") << QByteArray("FREQ") << QByteArray("E-109");
    QTest::newRow("-109 table missing") << QByteArray("DATA VOLATILE") << QByteArray("E-109");
    QTest::newRow("-109 nothing to DATA") << QByteArray("DATA") << QByteArray("E-109");
    QTest::newRow("-109 127 numbers") << QByteArray("DATA VOLATILE," + numbers(127)) << QByteArray("E-109");
    QTest::newRow("-113 unknown header") << QByteArray("VOLT 1") << QByteArray("E-113");
    QTest::newRow("-113 unknown common command") << QByteArray("*FOO") << QByteArray("E-113");
    QTest::newRow("-131 volts for a frequency") << QByteArray("FREQ 5 V") << QByteArray("E-131");
    QTest::newRow("-138 a unit on ON/OFF") << QByteArray("OUTP 1HZ") << QByteArray("E-138");
    QTest::newRow("-138 a unit on a table value")
        << QByteArray("DATA VOLATILE,1HZ," + numbers(127)) << QByteArray("E-138");
    QTest::newRow("-138 a unit on a count of points") << QByteArray("SWE:POIN 10V") << QByteArray("E-138");
    QTest::newRow("-138 a unit on a register") << QByteArray("*SRE 16 HZ") << QByteArray("E-138");
    // The length is checked per word and costs just that unit; FREQ 5 behind it is parsed as
    // usual.
    QTest::newRow("-112 a header word of 300 characters")
        << QByteArray(QByteArray(300, 'F') + " 1;FREQ 5") << QByteArray("E-112 | Frequency 5");
    // FREQUENCY has nine letters, so four X make 13 and -112. With three X, below, the word has
    // the allowed twelve and fails only because nobody knows it, -113.
    QTest::newRow("-112 a mnemonic of 13 characters") << QByteArray("FREQUENCYXXXX 5") << QByteArray("E-112");
    QTest::newRow("-112 in a later node") << QByteArray("SOUR:FREQUENCYXXXX 5") << QByteArray("E-112");
    QTest::newRow("-112 a long common command") << QByteArray("*IDENTIFICATION?") << QByteArray("E-112");
    QTest::newRow("-113 twelve characters are a mnemonic, only unknown")
        << QByteArray("FREQUENCYXXX 5") << QByteArray("E-113");
    // SINUSOIDAL plus three X are 13 characters. The same limit of twelve holds for a word given
    // as a value, but with its own error, where the shorter SQUARE gets -141.
    QTest::newRow("-144 a character parameter of 13 characters")
        << QByteArray("FUNC SINUSOIDALXXX") << QByteArray("E-144");
    QTest::newRow("-123 an exponent beyond 32000") << QByteArray("FREQ 1E40000") << QByteArray("E-123");
    QTest::newRow("-123 a negative one too") << QByteArray("FREQ 1E-40000") << QByteArray("E-123");
    // This exponent does not fit an int. It has to be caught before or while it is converted,
    // since a wrapped value could look like a usable exponent.
    QTest::newRow("-123 one beyond an int") << QByteArray("FREQ 1E99999999999") << QByteArray("E-123");
    // 32000 is the largest exponent taken as a number. A double cannot hold 1E32000, so the range
    // check refuses it with -222, while 1E-32000 becomes 0, which is a frequency the parser
    // accepts.
    QTest::newRow("an exponent of 32000 is a number, out of range")
        << QByteArray("FREQ 1E32000;FREQ 1E-32000") << QByteArray("E-222 | Frequency 0");
    // The value would be far out of range as well, but the digits are counted first, so the answer
    // is -124 and not -222.
    QTest::newRow("-124 a mantissa of 256 digits")
        << QByteArray("FREQ " + QByteArray(256, '1')) << QByteArray("E-124");
    // 254 zeros and the 7 make 255 digits, the longest mantissa allowed, while the value stays
    // small enough to pass the range check.
    QTest::newRow("a mantissa of 255 digits")
        << QByteArray("FREQ " + QByteArray(254, '0') + "7") << QByteArray("Frequency 7");
    QTest::newRow("-178 an expression")
        << QByteArray("FREQ (1+2);FREQ 5") << QByteArray("E-178 | Frequency 5");
    QTest::newRow("-141 unknown function") << QByteArray("FUNC SQUARE") << QByteArray("E-141");
    QTest::newRow("-141 unknown table name")
        << QByteArray("DATA FLASH,#3128" + awkwardTable()) << QByteArray("E-141");
    QTest::newRow("-141 query option") << QByteArray("FREQ? LOW") << QByteArray("E-141");
    // Unlike the rows after it, this block is complete and its length is honest; it is refused
    // because a table has to have 128 bytes.
    QTest::newRow("-161 block of 127")
        << QByteArray("DATA VOLATILE,#3127" + awkwardTable().left(127)) << QByteArray("E-161");
    QTest::newRow("-161 block shorter than its length")
        << QByteArray("DATA VOLATILE,#3128abc") << QByteArray("E-161");
    QTest::newRow("-161 block length not digits") << QByteArray("DATA VOLATILE,#312x") << QByteArray("E-161");
    QTest::newRow("-222 above 50 kHz") << QByteArray("FREQ 50001") << QByteArray("E-222");
    // The range is checked after the suffix is applied: 50.1 times 1000 is 50100, above 50000,
    // though 50.1 alone would pass.
    QTest::newRow("-222 50.1 kHz with suffix") << QByteArray("FREQ 50.1KHZ") << QByteArray("E-222");
    QTest::newRow("-222 negative") << QByteArray("FREQ -1") << QByteArray("E-222");
    // An exponent of 999 is within 32000 but beyond a double. The overflow has to end as a range
    // error, not as a syntax error.
    QTest::newRow("-222 huge exponent") << QByteArray("FREQ 1E999") << QByteArray("E-222");
    QTest::newRow("-222 table value 256")
        << QByteArray("DATA VOLATILE,256," + numbers(127)) << QByteArray("E-222");
    QTest::newRow("-222 table value not whole")
        << QByteArray("DATA VOLATILE,1.5," + numbers(127)) << QByteArray("E-222");
    QTest::newRow("-222 register 256") << QByteArray("*ESE 256") << QByteArray("E-222");
    QTest::newRow("-222 dwell 0") << QByteArray("SWE:DWEL 0") << QByteArray("E-222");
    // Too many numbers is -223 while too few is -109 and a block of the wrong size is -161, so a
    // client can tell the three apart.
    QTest::newRow("-223 129 numbers") << QByteArray("DATA VOLATILE," + numbers(129)) << QByteArray("E-223");
    QTest::newRow("errors and good units in one message")
        << QByteArray("FREQ 60000;FREQ 5;FUNC SQR;*IDN?") << QByteArray("E-222 | Frequency 5 | E-141 | Idn?");
}

// Parses each row's message in one call, without a framer or an instrument, and compares the
// printed meaning. On a failure Qt Test shows both texts, which is why the commands are turned
// into text.
void TestScpiParser::messages()
{
    QFETCH(QByteArray, message);
    QFETCH(QByteArray, meaning);
    QCOMPARE(describe(ddsctl::parseScpiMessage(message)), meaning);
}

// Each row gives the reads as they arrive, the messages that must come out and how many were
// dropped for their length. The messages come out without their line end.
void TestScpiParser::framer_data()
{
    QTest::addColumn<QByteArrayList>("chunks");
    QTest::addColumn<QByteArrayList>("messages");
    QTest::addColumn<int>("overruns");

    QTest::newRow("LF ends a message")
        << QByteArrayList{"*IDN?\nFREQ?\n"} << QByteArrayList{"*IDN?", "FREQ?"} << 0;
    QTest::newRow("CR LF ends a message") << QByteArrayList{"*IDN?\r\n"} << QByteArrayList{"*IDN?"} << 0;
    QTest::newRow("a message split over reads")
        << QByteArrayList{"FR", "EQ 1", "0\n"} << QByteArrayList{"FREQ 10"} << 0;
    QTest::newRow("no LF yet: nothing") << QByteArrayList{"FREQ 10"} << QByteArrayList{} << 0;
    // "#14" announces four bytes: a, LF, b and c. The LF after them is the first one outside the
    // block and ends the message.
    QTest::newRow("LF inside a block is data")
        << QByteArrayList{"DATA VOLATILE,#14a\nbc\n"} << QByteArrayList{"DATA VOLATILE,#14a\nbc"} << 0;
    // The reads cut the block's start at its worst places: after the '#', and between the two
    // digits of the length 12. The framer has to remember how far it got, or the twelve LFs would
    // each end a message.
    QTest::newRow("block length split over reads")
        << QByteArrayList{"D #", "21", "2\n\n\n\n\n\n\n\n\n\n\n\n", "\n"}
        << QByteArrayList{"D #212\n\n\n\n\n\n\n\n\n\n\n\n"} << 0;
    QTest::newRow("#H is no block") << QByteArrayList{"*ESE #H1\n"} << QByteArrayList{"*ESE #H1"} << 0;
    // Read as a block start, "#299" would wait for 99 bytes and swallow the LF and FREQ? with it.
    // In indefinite data a '#' has no meaning.
    QTest::newRow("an indefinite block ends at the LF, a #2 in it starts nothing")
        << QByteArrayList{"D #0a#299\nFREQ?\n"} << QByteArrayList{"D #0a#299", "FREQ?"} << 0;
    QTest::newRow("an indefinite block split over reads")
        << QByteArrayList{"D #", "0a#", "15\n", "X\n"} << QByteArrayList{"D #0a#15", "X"} << 0;
    // In plain text a CR before the LF belongs to the line end and is dropped. Here it may be a
    // table's last byte, so it stays.
    QTest::newRow("a CR before an indefinite block's LF is its data")
        << QByteArrayList{"D #0ab\r\n"} << QByteArrayList{"D #0ab\r"} << 0;
    // An open quote does not protect an LF. A client that forgets the closing quote loses one
    // message, not everything it sends afterwards.
    QTest::newRow("LF inside quotes still ends")
        << QByteArrayList{"FREQ 'a\n*IDN?\n"} << QByteArrayList{"FREQ 'a", "*IDN?"} << 0;
    // Taken as a block, "#19" would want nine bytes, but only eight follow: the quote, an LF,
    // *IDN? and an LF. The framer would sit waiting and neither message would come out.
    QTest::newRow("# inside double quotes is no block")
        << QByteArrayList{"SYST:ERR? \"#19\"\n*IDN?\n"} << QByteArrayList{"SYST:ERR? \"#19\"", "*IDN?"} << 0;
    QTest::newRow("# inside single quotes is no block")
        << QByteArrayList{"X '#13'\n*IDN?\n"} << QByteArrayList{"X '#13'", "*IDN?"} << 0;
    // The doubled quote can be seen as closing the string and opening it again at once. Either way
    // the framer is inside a string when it reaches the '#'.
    QTest::newRow("a doubled quote keeps the string open")
        << QByteArrayList{"X \"a\"\"#19\"\n*IDN?\n"} << QByteArrayList{"X \"a\"\"#19\"", "*IDN?"} << 0;
    QTest::newRow("the other quote inside a string is text")
        << QByteArrayList{"X \"it's #19\"\n*IDN?\n"} << QByteArrayList{"X \"it's #19\"", "*IDN?"} << 0;
    QTest::newRow("a string split over reads")
        << QByteArrayList{"X '#", "19", "'\n*IDN?\n"} << QByteArrayList{"X '#19'", "*IDN?"} << 0;
    // The string is closed before the comma, so "#12" is a block of two bytes, both LF, and the
    // third LF ends the message.
    QTest::newRow("after a closed string a block is a block")
        << QByteArrayList{"X 'a',#12\n\n\n"} << QByteArrayList{"X 'a',#12\n\n"} << 0;
    // The block "#11" holds one byte, the quote. If that opened a string, the "#12" after it would
    // be text and the first LF would already end the message.
    QTest::newRow("a quote inside a block opens no string")
        << QByteArrayList{"D #11'#12\n\n\n"} << QByteArrayList{"D #11'#12\n\n"} << 0;
    // The B's belong to the same overlong line, so they are dropped up to the LF and counted as
    // the same overrun, not a second one.
    QTest::newRow("too long: dropped to its LF, the next kept")
        << QByteArrayList{QByteArray(ddsctl::scpiMaxMessage + 1, 'A'), QByteArray(1000, 'B') + "\n*IDN?\n"}
        << QByteArrayList{"*IDN?"} << 1;
    // The limit counts the message without its LF; one byte more, as in the row above, is an
    // overrun.
    QTest::newRow("exactly the limit is kept")
        << QByteArrayList{QByteArray(ddsctl::scpiMaxMessage, 'A') + "\n"}
        << QByteArrayList{QByteArray(ddsctl::scpiMaxMessage, 'A')} << 0;
    // The length 3 covers a, b and the CR. In the next row it is 2, and the same CR is then
    // outside the block and part of the line end.
    QTest::newRow("CR as a block's last byte is data")
        << QByteArrayList{"D #13ab\r\n"} << QByteArrayList{"D #13ab\r"} << 0;
    QTest::newRow("CR LF after a block ends it")
        << QByteArrayList{"D #12ab\r\n"} << QByteArrayList{"D #12ab"} << 0;
    // The 9 announces nine digits and the length is 999,999,999. The size limit applies inside a
    // block as well, after which the message is dropped to the next LF. The LFs still left over
    // give no messages of their own, and "x" is the first text after them.
    QTest::newRow("a huge block length is bounded too")
        << QByteArrayList{"DATA VOLATILE,#9999999999" + QByteArray(ddsctl::scpiMaxMessage, '\n')
                          + "x\n*IDN?\n"}
        << QByteArrayList{"x", "*IDN?"} << 1;
}

// Feeds one framer the row's reads in order, so that its state between reads is tested, and
// collects messages and overruns over all of them.
void TestScpiParser::framer()
{
    QFETCH(QByteArrayList, chunks);
    QFETCH(QByteArrayList, messages);
    QFETCH(int, overruns);
    ddsctl::ScpiFramer framer;
    QByteArrayList got;
    int overrunsSeen = 0;
    for (const QByteArray &chunk : chunks) {
        // A fresh count for each read, added up below. The sum is right whether feed() sets the
        // count or adds to it.
        int n = 0;
        for (const QByteArray &m : framer.feed(chunk, &n))
            got << m;
        overrunsSeen += n;
    }
    QCOMPARE(got, messages);
    QCOMPARE(overrunsSeen, overruns);
    // However a row ends, with a message unfinished or dropped, the framer may not hold more than
    // the limit. This is what bounds the memory a client can claim.
    QVERIFY(framer.pending() <= ddsctl::scpiMaxMessage);
}

// END is the end of a message told by the transport instead of by an LF. Each row gives the bytes
// fed before it and the message that endMessage() must then hand out.
void TestScpiParser::framerEnd_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QByteArray>("ended");

    QTest::newRow("END ends a message without LF") << QByteArray("*IDN?") << QByteArray("*IDN?");
    // The LF is the third byte of the block, so the framer is still waiting for a line end when
    // END comes. The LF is data and must stay in the message.
    QTest::newRow("END inside a block whose last byte is LF")
        << QByteArray("D #13ab\n") << QByteArray("D #13ab\n");
    QTest::newRow("END inside a block cut short: the parser says -161")
        << QByteArray("D #15ab") << QByteArray("D #15ab");
    // feed() has already handed out this message, so END finds nothing and must not deliver it, or
    // an empty one, a second time as new.
    QTest::newRow("END after an LF: nothing left") << QByteArray("*IDN?\n") << QByteArray();
    QTest::newRow("END ends an indefinite block, a CR last kept")
        << QByteArray("D #0a#19\r") << QByteArray("D #0a#19\r");
    // After an overrun the framer is dropping bytes until an LF. END finishes that too, and no
    // piece of the overlong message is handed out.
    QTest::newRow("END of an overrun message: nothing")
        << QByteArray(ddsctl::scpiMaxMessage + 1, 'A') << QByteArray();
}

void TestScpiParser::framerEnd()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QByteArray, ended);
    ddsctl::ScpiFramer framer;
    int overruns = 0;
    // The messages feed() returns are ignored on purpose; this test looks at what is left for
    // endMessage(). The feed after it shows that no block, string or dropping state survives END.
    framer.feed(bytes, &overruns);
    QCOMPARE(framer.endMessage(), ended);
    QCOMPARE(framer.pending(), qsizetype(0));
    // The next message starts afresh.
    QCOMPARE(framer.feed("*IDN?\n", &overruns), QVector<QByteArray>{"*IDN?"});
}

// Where END marks every message (VXI-11), END alone ends an indefinite block.
void TestScpiParser::framerEndFlagged()
{
    ddsctl::ScpiFramer framer;
    // With this set, an LF inside "#0" data no longer ends the message, so a table sent that way
    // may contain LFs. Without it, the first feed below would hand out "D #0a".
    framer.setEndFlagged(true);
    int overruns = 0;
    QCOMPARE(framer.feed("D #0a\nb\n", &overruns), QVector<QByteArray>());
    QCOMPARE(framer.endMessage(), QByteArray("D #0a\nb")); // the LF with END is no data
    // Here END comes without an LF. Only one final LF is taken off, so the CR LF in the middle and
    // the CR at the end are both kept as data.
    QCOMPARE(framer.feed("D #0a\r\nb\r", &overruns), QVector<QByteArray>());
    QCOMPARE(framer.endMessage(), QByteArray("D #0a\r\nb\r"));
    // Outside a block an LF still ends a message.
    QCOMPARE(framer.feed("*IDN?\nFREQ?\n", &overruns), (QVector<QByteArray>{"*IDN?", "FREQ?"}));
}

// Connections of an instrument whose device cannot be opened: queries about
// state and the status registers need none, every device job fails with -240.
struct Bench {
    // Built by a static function, as the settings must be complete before the instrument is
    // constructed. No test that uses Bench calls start() on it.
    ddsctl::ScpiInstrument instrument{settings()};
    static ddsctl::InstrumentSettings settings()
    {
        ddsctl::InstrumentSettings s;
        // No such path exists, so opening the port fails at once on any machine, whether a real
        // device is plugged in or not.
        s.port = QStringLiteral("/nonexistent/ttyDDS");
        return s;
    }
};

struct Client {
    // Client does not delete its connection. A test that wants it gone deletes it itself, and does
    // so before the Client goes, as the connection's signal writes into the Client.
    ddsctl::ScpiConnection *connection;
    QByteArrayList replies;
    explicit Client(ddsctl::ScpiInstrument &instrument)
        : connection(instrument.openConnection(&instrument))
    {
        // The lambda holds this, so a Client must not be copied or moved once it is built: the
        // replies would still go to the first object.
        QObject::connect(connection, &ddsctl::ScpiConnection::replied,
                         [this](const QByteArray &r) { replies << r; });
    }
    // The reply to one message, waiting for the device's jobs if it must.
    QByteArray ask(const QByteArray &message)
    {
        // Replies left from earlier messages are dropped first, so what ask() returns belongs to
        // this message.
        replies.clear();
        connection->receive(message + '\n');
        // Returns at once if the reply came during receive(), and otherwise runs the event loop so
        // that device jobs can finish. Use ask() for messages that give a reply; a plain setting
        // would wait the full five seconds, which is what send() is for.
        if (!QTest::qWaitFor([this] { return !replies.isEmpty(); }, 5000))
            qWarning("no reply to %s", message.constData());
        // value(0) gives an empty array when the wait ran out, so the comparison in the test fails
        // instead of reading past the end of the list.
        return replies.value(0);
    }
    void send(const QByteArray &message) { connection->receive(message + '\n'); }
};

// An in-process client's messages are answered by tag: a message that gives
// no reply (a setting, a query that failed to parse) must not shift the
// answers of the ones after it, nor lose its own.
void TestScpiParser::eachMessageItsOwnAnswer()
{
    Bench bench;
    ddsctl::ScpiConnection *connection = bench.instrument.openConnection(&bench.instrument);
    // Keyed by tag and not by arrival, since the point of the test is which message an answer
    // belongs to.
    QMap<quint64, QByteArray> answers;
    QObject::connect(connection, &ddsctl::ScpiConnection::answered,
                     [&](quint64 tag, const QByteArray &reply) { answers.insert(tag, reply); });
    connection->submit("FREQ 2500", 1);
    // The first query answers and the second, an unknown header, does not. The message still gets
    // one answer with just the first reply in it.
    connection->submit("FREQ?;FREQUENCYXX?", 2);
    connection->submit("NOSUCH?", 3);
    connection->submit("SWE:POIN?", 4);
    // Even an empty message is answered, so a client that waits for its tag does not wait forever.
    connection->submit("", 5);
    // The count has to be checked before the values: QMap::value() gives an empty array for a tag
    // that is absent, which would pass for the empty answers expected below.
    QVERIFY(QTest::qWaitFor([&] { return answers.size() == 5; }, 2000));
    QCOMPARE(answers.value(1), QByteArray());
    QCOMPARE(answers.value(2), QByteArray("2.500000000E+03\n"));
    QCOMPARE(answers.value(3), QByteArray());
    QCOMPARE(answers.value(4), QByteArray("50\n"));
    QCOMPARE(answers.value(5), QByteArray());
}

void TestScpiParser::errorQueue()
{
    Bench bench;
    Client client(bench.instrument);
    QCOMPARE(client.ask("SYST:ERR?"), QByteArray("+0,\"No error\"\n"));
    // Nineteen errors leave one place free in a queue of 20. They are alike, so the different
    // errors after them show what happens at the end of the queue.
    for (int i = 0; i < 19; ++i)
        client.send("FOO");
    client.send("FREQ 1E6"); // the 20th: the queue is full
    client.send("FUNC SQR"); // overflows: the newest becomes -350
    client.send("FREQ 'x'"); // and stays -350
    // The count stays 20 although 21 errors and more were raised, and asking for it takes none
    // out.
    QCOMPARE(client.ask("SYST:ERR:COUN?"), QByteArray("20\n"));
    QCOMPARE(client.ask("SYST:ERR?"), QByteArray("-113,\"Undefined header\"\n"));
    // With the one read above, these 18 remove all nineteen -113. What is left is the twentieth
    // place, where -222 stood until the overflow replaced it with -350.
    for (int i = 0; i < 18; ++i)
        client.ask("SYST:ERR?");
    QCOMPARE(client.ask("SYST:ERR?"), QByteArray("-350,\"Queue overflow\"\n"));
    QCOMPARE(client.ask("SYST:ERR?"), QByteArray("+0,\"No error\"\n"));

    // These two errors are reported by the transport and not by a message. They go into the same
    // queue, in the order they were raised.
    client.connection->queryInterrupted();
    client.connection->queryUnterminated();
    QCOMPARE(client.ask("SYST:ERR?;SYST:ERR?"),
             QByteArray("-410,\"Query INTERRUPTED\";-420,\"Query UNTERMINATED\"\n"));
}

// One instrument: what one connection does, every other one sees, as with
// lxi's one-shot connections (an error left by one, read by the next).
void TestScpiParser::oneInstrumentForAll_data()
{
    // The first message is sent by a connection that is then deleted, the second by a new one. The
    // reply must show what the first left behind in the instrument.
    QTest::addColumn<QByteArray>("first");
    QTest::addColumn<QByteArray>("second");
    QTest::addColumn<QByteArray>("reply");

    // The error is asked for twice: the second answer shows that reading removed it and that it
    // was queued once.
    QTest::newRow("an error is read by the next connection")
        << QByteArray("FREQ 60000") << QByteArray("SYST:ERR?;SYST:ERR?")
        << QByteArray("-222,\"Data out of range\";+0,\"No error\"\n");
    // 32 is bit 5, a command error, set by the unknown header. Reading the register clears it, for
    // whichever connection reads.
    QTest::newRow("the event status register")
        << QByteArray("FOO") << QByteArray("*ESR?;*ESR?") << QByteArray("32;0\n");
    QTest::newRow("the enable registers")
        << QByteArray("*ESE 36;*SRE 16") << QByteArray("*ESE?;*SRE?") << QByteArray("36;16\n");
    // The queue and the event register are both empty afterwards, though neither was ever read.
    QTest::newRow("*CLS of one empties the queue for all")
        << QByteArray("FOO;*CLS") << QByteArray("SYST:ERR:COUN?;*ESR?") << QByteArray("0;0\n");
    QTest::newRow("the settings") << QByteArray("FUNC TRI;FREQ 2kHz") << QByteArray("FUNC?;FREQ?")
                                  << QByteArray("TRI;2.000000000E+03\n");
}

void TestScpiParser::oneInstrumentForAll()
{
    QFETCH(QByteArray, first);
    QFETCH(QByteArray, second);
    QFETCH(QByteArray, reply);
    Bench bench;
    {
        Client one(bench.instrument);
        one.send(first);
        // Deleted while its Client still exists, and before the second connection opens, so
        // nothing can be kept in the connection itself.
        delete one.connection; // gone, as a one-shot client goes
    }
    Client other(bench.instrument);
    QCOMPARE(other.ask(second), reply);
}

void TestScpiParser::overrunKeepsConnection()
{
    Bench bench;
    Client client(bench.instrument);
    // 1 MiB in one line, fed as a socket would deliver it.
    const QByteArray chunk(64 * 1024, 'F');
    // Sixteen reads of 64 KiB without a line end. The framer reports the overrun once and drops
    // the rest as it comes, instead of storing 1 MiB.
    for (int i = 0; i < 16; ++i)
        client.connection->receive(chunk);
    // The LF in front ends the overlong line, so the query after it is a message of its own. The
    // second SYST:ERR? shows that 16 reads made one error, not several.
    QCOMPARE(client.ask("\nSYST:ERR?;SYST:ERR?"),
             QByteArray("-363,\"Input buffer overrun\";+0,\"No error\"\n"));
    // The connection goes on working. FREQ? answers 440.4888889 and not the 440.5 sent, so a
    // client must not expect its own number back digit for digit.
    QCOMPARE(client.ask("FREQ 440.5;FREQ?"), QByteArray("4.404888889E+02\n"));
}

void TestScpiParser::statusBytes()
{
    Bench bench;
    Client client(bench.instrument);
    QCOMPARE(client.ask("*STB?"), QByteArray("0\n"));
    client.send("FOO");                               // a command error
    QCOMPARE(client.ask("*STB?"), QByteArray("4\n")); // an error is queued
    // *ESE 32 lets the command error through to bit 5 of the status byte, and *SRE 32 lets that
    // bit ask for service. The FOO above is still in both the event register and the queue.
    client.send("*ESE 32;*SRE 32");
    QCOMPARE(client.ask("*ESE?;*SRE?"), QByteArray("32;32\n"));
    // #HFF is 255, and without bit 6 (64) that leaves 191. The bit is dropped quietly; the command
    // is no error.
    QCOMPARE(client.ask("*SRE #HFF;*SRE?"), QByteArray("191\n")); // bit 6 (RQS) is not an enable
    // Set back so that the 64 in the next reply comes from the command error's summary alone.
    client.send("*SRE 32");
    QCOMPARE(client.ask("*STB?"), QByteArray("100\n")); // 4 + 32 (CME enabled) + 64 (service)
    QCOMPARE(client.ask("*ESR?"), QByteArray("32\n"));  // reading clears it
    QCOMPARE(client.ask("*ESR?"), QByteArray("0\n"));
    client.send("FREQ 1E6"); // an execution error
    // *CLS removes the error from the event register and from the queue, which the next line
    // checks together.
    client.send("*CLS");
    QCOMPARE(client.ask("*ESR?;SYST:ERR?"), QByteArray("0;+0,\"No error\"\n"));
    client.send("*OPC"); // nothing is pending: complete at once
    // 1 is bit 0, operation complete. *OPC sets this bit and sends nothing, while *OPC? below
    // answers 1 and is seen in the reply.
    QCOMPARE(client.ask("*ESR?"), QByteArray("1\n"));
    QCOMPARE(client.ask("*OPC?"), QByteArray("1\n"));
    QCOMPARE(client.ask("SYST:VERS?"), QByteArray("1999.0\n"));
}

// *STB? bit 4 (MAV): a reply made and not yet taken by the client, never one
// still to be made.
void TestScpiParser::messageAvailable()
{
    Bench bench;
    Client client(bench.instrument);
    // From here on a reply counts as unread until repliesTaken() has been told its bytes. Without
    // this the status byte would not show the *IDN? reply as waiting.
    client.connection->setRepliesTakenLater(true);
    const QByteArray idn = client.ask("*IDN?");
    QCOMPARE(client.ask("*STB?"), QByteArray("16\n")); // *IDN?'s reply lies unread
    client.connection->repliesTaken(idn.size() + 4);   // both read
    QCOMPARE(client.ask("*STB?"), QByteArray("0\n"));
    client.connection->repliesTaken(2);
    // In one message, *IDN?'s answer waits in the output queue when *STB? is read.
    const QByteArray both = client.ask("*IDN?;*STB?");
    // Only the end is compared, as the identity's own text is not this test's business. 16 is bit
    // 4, set while that text waits.
    QVERIFY2(both.endsWith(";16\n"), both.constData());
    client.connection->repliesTaken(both.size());
    client.connection->repliesTaken(2);
    // A reply still to come (behind a job) is not available.
    QCOMPARE(client.ask("OUTP ON;*STB?;*OPC?"), QByteArray("0;1\n"));
}

// Each command in its turn: *OPC? waits for the connection's jobs, and what
// comes after it sees their outcome (here: the device is not there).
void TestScpiParser::turns_data()
{
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QByteArray>("reply");

    // *OPC? answers 1 although the job failed: it says that the job is over, not that it worked.
    // The failure is found in the queue by the query behind it.
    QTest::newRow("a lost device's -240 after *OPC?")
        << QByteArray("OUTP ON;*OPC?;:SYST:ERR?") << QByteArray("1;-240,\"Hardware error\"\n");
    // *WAI holds back SYST:ERR? until the jobs are done; without it the queue could still be empty
    // when read. The function stays TRI, so a setting is remembered even when the device cannot be
    // reached.
    QTest::newRow("*WAI then the error")
        << QByteArray("FUNC TRI;OUTP ON;*WAI;SYST:ERR?;FUNC?") << QByteArray("-240,\"Hardware error\";TRI\n");
    // The self-test answers 1 for a failure.
    QTest::newRow("*TST? fails without a device") << QByteArray("*TST?") << QByteArray("1\n");
    // 16 is bit 4, an execution error, from the -240 that arrives after *CLS. Bit 0 is missing
    // because *CLS also forgets the *OPC that was waiting for the job. In the next row it is kept,
    // giving 16 + 1 = 17.
    QTest::newRow("*CLS cancels a pending *OPC")
        << QByteArray("OUTP ON;*OPC;*CLS;*OPC?;*ESR?") << QByteArray("1;16\n"); // the -240, no OPC bit
    QTest::newRow("without *CLS the *OPC completes")
        << QByteArray("OUTP ON;*OPC;*OPC?;*ESR?") << QByteArray("1;17\n");
    // A logarithmic sweep cannot start at 0 Hz. Each setting is valid by itself, so the conflict
    // is found when the sweep is switched on, and the sweep then stays off.
    QTest::newRow("log sweep from 0 Hz: settings conflict")
        << QByteArray("SWE:SPAC LOG;:FREQ:STAR 0;:SWE:STAT ON;:SWE:STAT?;:SYST:ERR?")
        << QByteArray("0;-221,\"Settings conflict\"\n");
    // Seven sweep settings are moved away from their defaults first, so that each reply can only
    // be right if *RST restored it. A new default has to be changed here as well.
    QTest::newRow("*RST puts the sweep back as well")
        << QByteArray("FREQ:STAR 20;STOP 40;:SWE:SPAC LOG;POIN 7;DWEL 2;SHAP TRI;COUN INF;"
                      "*RST;:SWE:SPAC?;POIN?;DWEL?;SHAP?;COUN?;:FREQ:STAR?;STOP?")
        << QByteArray("LIN;50;5.000000000E-01;SAWT;1;1.000000000E+02;1.000000000E+04\n");
    // -300.126 is rounded to -300.13, the nearest hundredth. The query shows the rounded value, so
    // a client sees the correction that would be in use.
    QTest::newRow("calibration answered as the board will hold it, to 0.01 ppm")
        << QByteArray("CAL:FREQ -300.126;CAL:FREQ?") << QByteArray("-3.001300000E+02\n");
    // 9.91E+37 stands for no correction. It cannot be mistaken for a setting, as the range ends at
    // 50000, and it keeps "cleared" apart from 0 ppm.
    QTest::newRow("calibration cleared answers SCPI's not-a-number")
        << QByteArray("CAL:FREQ 5;CAL:FREQ DEF;CAL:FREQ?") << QByteArray("9.91E+37\n");
    QTest::newRow("calibration limits are 5 %")
        << QByteArray("CAL:FREQ? MAX;CAL:FREQ? MIN") << QByteArray("5.000000000E+04;-5.000000000E+04\n");
    // The query does not wait for the device, so it still sees the 7 that was asked for. The next
    // row puts *OPC? in between, and once the job has failed the value is given up.
    QTest::newRow("*RST keeps the calibration: it is the board's")
        << QByteArray("CAL:FREQ 7;*RST;CAL:FREQ?") << QByteArray("7.000000000E+00\n");
    QTest::newRow("a calibration that never reached the board is not claimed")
        << QByteArray("CAL:FREQ 5;*OPC?;:SYST:ERR?;:CAL:FREQ?")
        << QByteArray("1;-240,\"Hardware error\";9.91E+37\n");
}

// Each row is one message to a fresh instrument, so the order of the units inside it is all that
// decides the reply.
void TestScpiParser::turns()
{
    QFETCH(QByteArray, message);
    QFETCH(QByteArray, reply);
    Bench bench;
    Client client(bench.instrument);
    QCOMPARE(client.ask(message), reply);
}

void TestScpiParser::clearEmptiesInput()
{
    Bench bench;
    Client client(bench.instrument);
    // The first line is complete and is run; "FREQ 12" has no line end and waits in the framer.
    client.connection->receive("FOO\nFREQ 12");
    // Clearing drops the waiting bytes but not the error queue: the -113 from FOO is still read
    // below. Had the bytes stayed, "FREQ 12" and "5" would have joined to FREQ 125.
    client.connection->clear();
    // The partial "FREQ 12" is gone: this is a message of its own.
    QCOMPARE(client.ask("5;SYST:ERR?;SYST:ERR?"),
             QByteArray("-113,\"Undefined header\";-102,\"Syntax error\"\n"));
    // Still the default, so neither 12 nor 125 was ever set.
    QCOMPARE(client.ask("FREQ?"), QByteArray("1.000000000E+03\n"));
}

void TestScpiParser::endOfMessageWithoutLineEnd()
{
    Bench bench;
    Client client(bench.instrument);
    client.connection->receive("FREQ 250;FREQ?");
    // Without a line end or END the message is not run, however complete it looks.
    QVERIFY(client.replies.isEmpty());
    client.connection->endOfMessage();
    // Compared without waiting: a message that needs no device job is answered within
    // endOfMessage() itself.
    QCOMPARE(client.replies, QByteArrayList{"2.500000000E+02\n"});
    client.connection->receive("FUNC?\n");
    client.connection->endOfMessage(); // the LF came: nothing more to end
    // Two replies in all. An END right after an LF does not run the message again.
    QCOMPARE(client.replies.size(), 2);
    // A table whose last byte is LF, ended by END.
    QByteArray table(128, '\x01');
    // Byte 128 of the block is the LF, so the framer cannot take it as the line end. Only
    // endOfMessage() finishes this message, and the table must come back with that LF in it.
    table[127] = '\n';
    client.connection->receive("DATA VOLATILE,#3128" + table);
    client.connection->endOfMessage();
    QCOMPARE(client.ask("DATA?;:SYST:ERR?"), "#3128" + table + ";+0,\"No error\"\n");
}

// What an in-process client (a web panel) is told: once per change, however
// many commands a read held, and nothing for a query.
void TestScpiParser::stateChanged_data()
{
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QByteArray>("message");
    // The number of stateChanged signals after the message, with those of the message before it
    // not counted.
    QTest::addColumn<int>("reports");

    QTest::newRow("a setting") << QByteArray() << QByteArray("FREQ 2kHz") << 1;
    QTest::newRow("settings in one message are told once")
        << QByteArray() << QByteArray("FUNC TRI;FREQ 2kHz;SWE:POIN 7;DWEL 1") << 1;
    QTest::newRow("queries change nothing") << QByteArray() << QByteArray("FREQ?;*IDN?;SYST:ERR?") << 0;
    // The error queue is part of the state, so an error raised, read or cleared is reported too.
    // Reading an empty queue, as in the row above, is not.
    QTest::newRow("an error queued") << QByteArray() << QByteArray("FOO") << 1;
    QTest::newRow("an error read") << QByteArray("FOO") << QByteArray("SYST:ERR?") << 1;
    QTest::newRow("*CLS empties the queue") << QByteArray("FOO") << QByteArray("*CLS") << 1;
    QTest::newRow("a calibration read changes nothing") << QByteArray() << QByteArray("CAL:FREQ?") << 0;
}

void TestScpiParser::stateChanged()
{
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, message);
    QFETCH(int, reports);
    Bench bench;
    ddsctl::ScpiConnection *connection = bench.instrument.openConnection(&bench.instrument);
    if (!before.isEmpty()) {
        connection->submit(before);
        // Lets the event loop deliver the first message's report before the spy is attached;
        // otherwise it would be counted with the second's.
        QTest::qWait(20);
    }
    QSignalSpy spy(&bench.instrument, &ddsctl::ScpiInstrument::stateChanged);
    connection->submit(message);
    QCOMPARE(spy.count(), 0); // told after this turn of the event loop, not in the middle of it
    // Reports are put off and joined, so the loop has to run once before they can be counted. This
    // also gives a second, unwanted report time to show up.
    QTest::qWait(20);
    QCOMPARE(spy.count(), reports);
}

// The board's correction in the instrument's state, read from the emulated
// board at the start and after each set, and told to an in-process client: the
// last report says what the board holds. "none" is no correction, "missing" a
// firmware that cannot keep one; "swapped" loses that ability after the start
// (another firmware behind the same port).
void TestScpiParser::calibrationState_data()
{
    QTest::addColumn<bool>("kept");
    QTest::addColumn<bool>("swapped");
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QByteArray>("told");
    QTest::addColumn<QByteArray>("wire"); // the frames after the start's, hex

    // An empty "told" means that the reports are not checked, and the empty "wire" that the query
    // is answered from what was read at the start, without asking the board again.
    QTest::newRow("read at the start: none")
        << true << false << QByteArray("CAL:FREQ?") << QByteArray("9.91E+37") << QByteArray() << QByteArray();
    // The frame is 0x43 and a signed 24-bit number of hundredths of a ppm: -300 ppm is -30000, and
    // 0x1000000 - 0x7530 is 0xff8ad0.
    QTest::newRow("a set, answered by the board, is told")
        << true << false << QByteArray("CAL:FREQ -300;*OPC?;CAL:FREQ?") << QByteArray("1;-3.000000000E+02")
        << QByteArray("-300.00") << QByteArray("43ff8ad0");
    // 12.5 ppm is 1250, or 0x0004e2. Clearing sends 0x800000, the lowest 24-bit value, which lies
    // far outside the 5 % range and so cannot be a correction.
    QTest::newRow("DEF clears it") << true << false
                                   << QByteArray("CAL:FREQ 12.5;CAL:FREQ DEF;*OPC?;CAL:FREQ?")
                                   << QByteArray("1;9.91E+37") << QByteArray("none")
                                   << QByteArray("430004e2"
                                                 "43800000");
    // Both the set and the query put a -241 in the queue, since the instrument already knows from
    // the start that the board cannot do it.
    QTest::newRow("missing from the start: -241 and nothing sent")
        << false << false << QByteArray("CAL:FREQ 5;*OPC?;:SYST:ERR?;:CAL:FREQ?;:SYST:ERR?")
        << QByteArray("1;-241,\"Hardware missing\";9.91E+37;-241,\"Hardware missing\"") << QByteArray()
        << QByteArray();
    // Here the instrument still believes that the board can, so the frame goes out: 5 ppm is 500,
    // 0x0001f4. The missing answer is what changes its mind, and the last report says "missing".
    QTest::newRow("missing once swapped: the set goes out, -241 when unanswered")
        << true << true << QByteArray("CAL:FREQ 5;*OPC?;:SYST:ERR?")
        << QByteArray("1;-241,\"Hardware missing\"") << QByteArray("missing") << QByteArray("430001f4");
}

void TestScpiParser::calibrationState()
{
    QFETCH(bool, kept);
    QFETCH(bool, swapped);
    QFETCH(QByteArray, message);
    QFETCH(QByteArray, reply);
    QFETCH(QByteArray, told);
    QFETCH(QByteArray, wire);

    dds::DeviceOptions options;
    options.paced = false;
    options.calibrationFrames = kept;
    dds::PtyDevice board(options);
    QVERIFY(board.start());
    ddsctl::InstrumentSettings settings;
    settings.port = QString::fromStdString(board.path());
    ddsctl::ScpiInstrument instrument(settings);
    // The start has to succeed before the state is looked at, as the board's ability is found out
    // then.
    QCOMPARE(instrument.start().outcome, ddslink::ConnectResult::Connected);
    QCOMPARE(instrument.state().set.calibration.support,
             kept ? ddsctl::BoardCalibration::Kept : ddsctl::BoardCalibration::Missing);
    // Starting sends frames of its own. Their number is kept so that the comparison at the end
    // covers just what the message caused.
    const size_t atStart = board.received().size();
    if (swapped) {
        // Changed on the running board, behind the instrument's back; the port stays open and the
        // instrument is not told.
        options.calibrationFrames = false;
        board.setOptions(options);
    }

    QByteArrayList reports;
    QObject::connect(&instrument, &ddsctl::ScpiInstrument::stateChanged, [&] {
        const ddsctl::BoardCalibration &c = instrument.state().set.calibration;
        // The support is tested first, then whether there is a correction at all; ppm is
        // dereferenced only when it holds a value. The two decimals match the hundredths that the
        // board keeps.
        reports << (c.support == ddsctl::BoardCalibration::Missing ? QByteArray("missing")
                    : c.ppm                                        ? QByteArray::number(*c.ppm, 'f', 2)
                                                                   : QByteArray("none"));
    });
    Client client(instrument);
    QCOMPARE(client.ask(message), reply + '\n');
    // The last report comes after the reply, in a later turn of the event loop.
    QTest::qWait(20);
    if (!told.isEmpty())
        QCOMPARE(reports.value(reports.size() - 1), told);
    QByteArray sent;
    for (const auto &r : board.received())
        sent.append(char(r.byte));
    QCOMPARE(sent.mid(int(atStart)).toHex(), wire);
}

// SCPI-99's OPERation and QUEStionable structures against the emulated
// board: the condition follows a sweep (bit 3) and the generator lost (bit
// 9), the event latches what PTR/NTR let through and clears on read, the
// enable makes it the summary in *STB? bit 7 or 3, *CLS clears the events,
// STAT:PRES the enables and filters. Messages one after another, replies
// joined by " | ".
void TestScpiParser::statusRegisters_data()
{
    QTest::addColumn<bool>("unplugged"); // the board pulled after the start
    QTest::addColumn<QByteArrayList>("messages");
    QTest::addColumn<QByteArray>("replies");

    // Two points of 0.05 s: short enough for the tests to wait for its end with *OPC?, and still
    // running when a query in the same message asks for the condition.
    const QByteArray sweep = "SWE:POIN 2;DWEL 0.05;STAT ON";
    // 32767 is bits 0 to 14, so all rising edges are latched and no falling ones.
    QTest::newRow("as started: enables 0, every rising edge, no falling one")
        << false << QByteArrayList{"STAT:OPER:ENAB?;PTR?;NTR?;:STAT:QUES:ENAB?;PTR?;NTR?;COND?;EVEN?"}
        << QByteArray("0;32767;0;0;32767;0;0;0");
    // The first COND? sees bit 3 (8) while the sweep runs, *OPC? waits for its end, and the second
    // sees 0.
    QTest::newRow("the condition's bit 3 while a sweep runs")
        << false << QByteArrayList{sweep + ";:STAT:OPER:COND?;*OPC?;:STAT:OPER:COND?"} << QByteArray("8;1;0");
    QTest::newRow("the rising edge latched, cleared on read")
        << false << QByteArrayList{sweep + ";*OPC?;:STAT:OPER?;:STAT:OPER?"} << QByteArray("1;8;0");
    // The first STAT:OPER? reads 0 during the sweep, as the rising edge is filtered out; after the
    // end the falling edge has latched 8. The ":" before the sweep's text is needed to leave the
    // path STAT:OPER.
    QTest::newRow("NTR alone latches the end, not the start")
        << false << QByteArrayList{"STAT:OPER:PTR 0;NTR 8;:" + sweep + ";:STAT:OPER?;*OPC?;:STAT:OPER?"}
        << QByteArray("0;1;8");
    QTest::newRow("neither filter: nothing latched")
        << false << QByteArrayList{"STAT:OPER:PTR 0;:" + sweep + ";*OPC?;:STAT:OPER?"} << QByteArray("1;0");
    QTest::newRow("not enabled: no summary")
        << false << QByteArrayList{sweep + ";*OPC?", "*STB?"} << QByteArray("1 | 0");
    QTest::newRow("enabled: the summary in *STB? bit 7, gone once read")
        << false << QByteArrayList{"STAT:OPER:ENAB 8;:" + sweep + ";*OPC?", "*STB?", "STAT:OPER?", "*STB?"}
        << QByteArray("1 | 128 | 8 | 0");
    // 128 for the summary plus 64 for the request for service.
    QTest::newRow("with *SRE 128 it asks for service")
        << false << QByteArrayList{"*SRE 128;:STAT:OPER:ENAB 8;:" + sweep + ";*OPC?", "*STB?"}
        << QByteArray("1 | 192");
    QTest::newRow("*CLS clears the events, not the enables")
        << false
        << QByteArrayList{"STAT:OPER:ENAB 8;:" + sweep + ";*OPC?", "*CLS;:STAT:OPER?;:STAT:OPER:ENAB?",
                          "*STB?"}
        << QByteArray("1 | 0;8 | 0");
    // The event is still latched, as the last reply 8 shows, but with the enable at 0 it no longer
    // reaches *STB?.
    QTest::newRow("STAT:PRES clears the enables and filters, not the events")
        << false
        << QByteArrayList{"STAT:OPER:ENAB 8;PTR 0;NTR 8;:" + sweep + ";*OPC?",
                          "STAT:PRES;:STAT:OPER:ENAB?;PTR?;NTR?", "*STB?", "STAT:OPER?"}
        << QByteArray("1 | 0;32767;0 | 0 | 8");
    QTest::newRow("*RST leaves them")
        << false << QByteArrayList{"STAT:OPER:ENAB 8;*RST;:STAT:OPER:ENAB?"} << QByteArray("8");
    // #HFFFF is accepted without an error and read back as 32767, that is 65535 less 32768.
    QTest::newRow("bit 15 is never set")
        << false << QByteArrayList{"STAT:QUES:ENAB #HFFFF;ENAB?"} << QByteArray("32767");
    // *OPC? waits until the failed OUTP has shown that the board is gone. *STB? is then 8 for the
    // questionable summary plus 4 for the queued -240, and reading the event and the error takes
    // both away.
    QTest::newRow("the generator lost: questionable bit 9, its summary in *STB? bit 3")
        << true
        << QByteArrayList{"STAT:QUES:ENAB 512;:OUTP ON;*OPC?;:STAT:QUES:COND?", "*STB?",
                          "STAT:QUES?;:STAT:QUES?;:SYST:ERR?", "*STB?"}
        << QByteArray("1;512 | 12 | 512;0;-240,\"Hardware error\" | 0");
    QTest::newRow("a driver's start-up leaves no error")
        << false << QByteArrayList{"*CLS;*RST;STAT:PRES;*ESE 61;*SRE 48;SYST:ERR?;*ESE?;*SRE?"}
        << QByteArray("+0,\"No error\";61;48");
}

// The replies to messages, one after another, from an instrument on the
// emulated board (pulled after the start when unplugged), joined by " | ".
QByteArray askEmulated(bool unplugged, const QByteArrayList &messages)
{
    dds::DeviceOptions options;
    options.paced = false;
    dds::PtyDevice board(options);
    // QVERIFY cannot be used here because it returns without a value. A text that no row expects
    // makes the comparison in the calling test fail and says why.
    if (!board.start())
        return "no pty";
    ddsctl::InstrumentSettings settings;
    settings.port = QString::fromStdString(board.path());
    ddsctl::ScpiInstrument instrument(settings);
    if (instrument.start().outcome != ddslink::ConnectResult::Connected)
        return "not connected";
    // Pulled only after a good start, so the instrument holds an open port and has to notice the
    // loss at its next job.
    if (unplugged)
        board.hangUp();
    Client client(instrument);
    QByteArrayList got;
    // Each message waits for its reply before the next is sent, so each one in a row must contain
    // a query. chopped(1) takes off the reply's LF before they are joined.
    for (const QByteArray &message : messages)
        got << client.ask(message).chopped(1);
    return got.join(" | ");
}

void TestScpiParser::statusRegisters()
{
    QFETCH(bool, unplugged);
    QFETCH(QByteArrayList, messages);
    QFETCH(QByteArray, replies);
    QCOMPARE(askEmulated(unplugged, messages), replies);
}

// TRIGger:SOURce BUS: SWE:STAT ON arms the sweep (OPER bit 5, WTRG) and *TRG
// starts it (bit 3); IMMediate, the default, starts it at once.
void TestScpiParser::triggers_data()
{
    QTest::addColumn<QByteArrayList>("messages");
    QTest::addColumn<QByteArray>("replies");

    // Ends with STAT ON and leaves the path at SWE, so rows can go on with STAT? or STAT OFF
    // directly.
    const QByteArray sweep = "SWE:POIN 2;DWEL 0.05;STAT ON";
    QTest::newRow("IMMediate by default")
        << QByteArrayList{"TRIG:SOUR?;:TRIG:SEQ:SOUR?"} << QByteArray("IMM;IMM");
    // SWE:STAT? answers 1 for an armed sweep too, and bit 5 (32) tells that it is waiting. *OPC?
    // answers at once: an armed sweep is not an operation in progress, or the message would hang
    // until a trigger came.
    QTest::newRow("BUS: SWE:STAT ON arms it, nothing plays")
        << QByteArrayList{"TRIG:SOUR BUS;:" + sweep + ";STAT?;:STAT:OPER:COND?;*OPC?;:STAT:OPER:COND?"}
        << QByteArray("1;32;1;32");
    // *TRG moves the condition from 32 to 8. After the end both the condition and SWE:STAT? are 0,
    // so one trigger plays the sweep once and it is not armed again.
    QTest::newRow("*TRG starts it")
        << QByteArrayList{"TRIG:SOUR BUS;:" + sweep
                          + ";*TRG;:STAT:OPER:COND?;*OPC?;:STAT:OPER:COND?;:SWE:STAT?"}
        << QByteArray("8;1;0;0");
    QTest::newRow("-211 a trigger with nothing armed")
        << QByteArrayList{"TRIG:SOUR BUS;*TRG;:SYST:ERR?"} << QByteArray("-211,\"Trigger ignored\"");
    // The refused trigger does not disturb the sweep that is already running, as the 8 shows.
    QTest::newRow("-211 a trigger with IMMediate, the sweep started at once")
        << QByteArrayList{sweep + ";*TRG;:SYST:ERR?;:STAT:OPER:COND?"}
        << QByteArray("-211,\"Trigger ignored\";8");
    QTest::newRow("SWE:STAT OFF disarms it")
        << QByteArrayList{"TRIG:SOUR BUS;:" + sweep + ";STAT OFF;STAT?;*TRG;:SYST:ERR?"}
        << QByteArray("0;-211,\"Trigger ignored\"");
    // Changing the source with a sweep armed does not leave it waiting for a trigger that can no
    // longer come.
    QTest::newRow("IMMediate once armed starts it")
        << QByteArrayList{"TRIG:SOUR BUS;:" + sweep + ";:TRIG:SOUR IMM;:STAT:OPER:COND?;*OPC?"}
        << QByteArray("8;1");
    // The settings are checked when the sweep is armed, not when the trigger arrives, so the
    // client learns of the conflict from the command that caused it.
    QTest::newRow("-221 not armed when the settings conflict")
        << QByteArrayList{"TRIG:SOUR BUS;:SWE:SPAC LOG;:FREQ:STAR 0;:SWE:STAT ON;STAT?;:SYST:ERR?"}
        << QByteArray("0;-221,\"Settings conflict\"");
    QTest::newRow("*RST: IMMediate, nothing armed")
        << QByteArrayList{"TRIG:SOUR BUS;:" + sweep + ";*RST;:TRIG:SOUR?;:SWE:STAT?"} << QByteArray("IMM;0");
    QTest::newRow("-141 another source")
        << QByteArrayList{"TRIG:SOUR EXT;:SYST:ERR?"} << QByteArray("-141,\"Invalid character data\"");
}

void TestScpiParser::triggers()
{
    QFETCH(QByteArrayList, messages);
    QFETCH(QByteArray, replies);
    // The board stays plugged in for all of these rows; what varies is the trigger source and the
    // order of commands.
    QCOMPARE(askEmulated(false, messages), replies);
}

// While a connection holds the lock (VXI-11's device_lock), every other
// one's settings are refused with -200 and change nothing, their queries
// and their own *OPC? answer; the lock goes with its connection.
void TestScpiParser::lockRefusesOthers()
{
    Bench bench;
    // On the heap, so that it can be ended in the middle of the test while the other client lives
    // on.
    auto *holder = new Client(bench.instrument);
    Client other(bench.instrument);
    bench.instrument.setLockHolder(holder->connection);
    // Three settings are refused, FREQ, *CLS and SWE:POIN, and each leaves its own -200. *CLS
    // counts as a setting here: had it run, the first error would be gone. The frequency and the
    // points still have their defaults, 1000 and 50.
    QCOMPARE(other.ask("FREQ 5;*CLS;SWE:POIN 3;:SYST:ERR?;SYST:ERR?;SYST:ERR?;:FREQ?;SWE:POIN?;*OPC?"),
             QByteArray("-200,\"Execution error;locked by another client\";"
                        "-200,\"Execution error;locked by another client\";"
                        "-200,\"Execution error;locked by another client\";"
                        "1.000000000E+03;50;1\n"));
    // *TST? is refused although it is a query, and gives no reply of its own; the message's reply
    // holds just the error.
    QCOMPARE(other.ask("*TST?;:SYST:ERR?"),
             QByteArray("-200,\"Execution error;locked by another client\"\n"));
    QCOMPARE(holder->ask("FREQ 7;FREQ?"), QByteArray("7.000000000E+00\n"));
    QVERIFY(bench.instrument.lockedAgainst(other.connection));
    QVERIFY(!bench.instrument.lockedAgainst(holder->connection));
    // The connection goes first: this is what releases the lock, and it also ends the signal that
    // writes into the Client deleted next.
    delete holder->connection;
    delete holder;
    QVERIFY(!bench.instrument.locked());
    QCOMPARE(other.ask("FREQ 5;FREQ?"), QByteArray("5.000000000E+00\n"));
}

// DIAG:REPL? (and the web state's reply) say what the device answered to
// the last frame that asks for an answer: a frame it did not answer leaves
// none, not the answer to an earlier one.
void TestScpiParser::deviceReplyIsTheLastFrames()
{
    dds::DeviceOptions options;
    options.paced = false;
    dds::PtyDevice board(options);
    QVERIFY(board.start());
    ddsctl::InstrumentSettings settings;
    settings.port = QString::fromStdString(board.path());
    ddsctl::ScpiInstrument instrument(settings);
    QCOMPARE(instrument.start().outcome, ddslink::ConnectResult::Connected);
    Client client(instrument);
    // The reply is a block of 17 bytes: the 15 characters of the text and the device's own CR LF.
    // The last LF is the one that ends the SCPI reply.
    QCOMPARE(client.ask("OUTP ON;*OPC?;DIAG:REPL?"), QByteArray("1;#217Sine 1000.00 Hz\r\n\n"));
    options.silent = true;
    board.setOptions(options);
    // "#10" is a block of length 0, so "no answer" is told apart from the earlier text. *OPC?
    // still answers 1, as the job ends even when the board stays silent.
    QCOMPARE(client.ask("FREQ 2000;*OPC?;DIAG:REPL?"), QByteArray("1;#10\n"));
    QCOMPARE(instrument.deviceReply(), QByteArray());
}

// A main without a GUI still creates the application object that the event loop, the timers and
// the waits in these tests need, and runs where there is no display.
QTEST_GUILESS_MAIN(TestScpiParser)
#include "tst_scpiparser.moc"
