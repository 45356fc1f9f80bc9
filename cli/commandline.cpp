/*
 * Turns a command's CommandSpec into parsed arguments, help text and usage errors. A command calls
 * beginCommand first; it runs parseArguments and, when help was asked for or the input is wrong,
 * prints that, sets *code and returns false, so the caller returns *code at once. Parsed values
 * are kept under an option's first name, so isSet() and value() must be asked with that name, not
 * an alias. A second beginCommand makes the same start for commands that bring their own
 * QCommandLineParser.
 */
#include "commandline.h"

#include <QRegularExpression>

namespace ddsctl {

namespace {

// Kept out of every spec: findOption and helpText add it, so a command gets -h and --help without
// declaring them. parseArguments and beginCommand look it up as "h", its first name.
const OptionSpec helpOption{
    {QStringLiteral("h"), QStringLiteral("help")}, QString(), QStringLiteral("this help"), QString()};

QString dashed(const QString &name)
{
    return (name.size() == 1 ? QStringLiteral("-") : QStringLiteral("--")) + name;
}

// The spec's own options are searched first, then help. The pointer refers into spec or to
// helpOption, so it holds only while spec lives; null means the name is unknown.
const OptionSpec *findOption(const CommandSpec &spec, const QString &name)
{
    for (const OptionSpec &option : spec.options)
        if (option.names.contains(name))
            return &option;
    return helpOption.names.contains(name) ? &helpOption : nullptr;
}

bool isNegativeNumber(const QString &argument)
{
    // Only the start is tested: "-5", "-.5" and "-5abc" match, "-." and "-x" do not. An option
    // name beginning with a digit could therefore not be given with a single dash.
    static const QRegularExpression number(QStringLiteral("^-(\\d|\\.\\d)"));
    return number.match(argument).hasMatch();
}

QString optionColumn(const OptionSpec &option)
{
    QStringList names;
    for (const QString &name : option.names)
        names << dashed(name);
    QString text = names.join(QStringLiteral(", "));
    if (!option.valueName.isEmpty())
        text += QLatin1Char(' ') + option.valueName;
    return text;
}

// Rows of "  left  right", the right column lined up and folded at 100 columns.
QString table(const QVector<QPair<QString, QString>> &rows)
{
    int width = 0;
    for (const auto &row : rows)
        width = qMax(width, int(row.first.size()));
    // The 4 is the two spaces before the left column and the two after it. A left column of 20
    // leaves 76 for the text; from 57 on the floor of 40 applies and rows may pass column 100.
    const int room = qMax(40, 100 - width - 4);
    QString text;
    for (const auto &row : rows) {
        QString line = QStringLiteral("  %1  ").arg(row.first.leftJustified(width));
        int used = 0;
        for (const QString &word : row.second.split(QLatin1Char(' '))) {
            // The 1 is the space before the word. Testing used > 0 first puts a word longer than
            // the whole room on the current line instead of folding again before it, which would
            // leave a blank row.
            if (used > 0 && used + 1 + word.size() > room) {
                line += QLatin1Char('\n') + QString(width + 4, QLatin1Char(' '));
                used = 0;
            } else if (used > 0) {
                line += QLatin1Char(' ');
                ++used;
            }
            line += word;
            used += word.size();
        }
        text += line + QLatin1Char('\n');
    }
    return text;
}

} // namespace

QString ParsedArguments::value(const QString &name) const
{
    // Presence decides, not content: an option given as --name= yields its empty value, not the
    // default. A name the spec does not declare yields an empty string.
    return values_.contains(name) ? values_.value(name) : defaults_.value(name);
}

bool parseArguments(const CommandSpec &spec, const QStringList &arguments, ParsedArguments *parsed,
                    QString *error)
{
    *parsed = ParsedArguments();
    // Defaults stay apart from given values, so isSet() is true only for what the user typed.
    for (const OptionSpec &option : spec.options)
        parsed->defaults_.insert(option.names.first(), option.defaultValue);
    for (int i = 0; i < arguments.size(); ++i) {
        const QString &argument = arguments.at(i);
        if (argument == QLatin1String("--")) {
            // A "--" at the very end has nothing to take and is dropped without an error.
            if (i + 1 < arguments.size())
                parsed->positional_ << arguments.at(++i);
            continue;
        }
        if (!argument.startsWith(QLatin1Char('-')) || argument == QLatin1String("-")
            || isNegativeNumber(argument)) {
            parsed->positional_ << argument;
            continue;
        }
        // -name is taken as --name too, as Qt's parser took it before.
        const QString body = argument.mid(argument.startsWith(QLatin1String("--")) ? 2 : 1);
        // Only the first '=' splits, so --name=a=b gives the value "a=b".
        const int equals = body.indexOf(QLatin1Char('='));
        const QString name = equals < 0 ? body : body.left(equals);
        const OptionSpec *option = findOption(spec, name);
        if (!option) {
            *error = QStringLiteral("Unknown option '%1'.").arg(name);
            return false;
        }
        QString value;
        if (option->valueName.isEmpty()) {
            if (equals >= 0) {
                *error = QStringLiteral("Unexpected value after '%1'.").arg(dashed(name));
                return false;
            }
        } else if (equals >= 0) {
            value = body.mid(equals + 1);
        } else if (i + 1 < arguments.size()) {
            // The next argument is taken whatever it looks like: "--table --help" makes "--help"
            // the file name.
            value = arguments.at(++i);
        } else {
            *error = QStringLiteral("Missing value after '%1'.").arg(dashed(name));
            return false;
        }
        // Inserting replaces an earlier value, so the last one wins. A flag stores an empty
        // string, and its key alone makes isSet() true.
        parsed->values_.insert(option->names.first(), value);
    }
    // Help is let through before the count is checked, so "run --help" works without WAVE and
    // FREQ. A bad option anywhere on the line has already failed above.
    if (parsed->isSet(QStringLiteral("h")))
        return true;
    const int count = parsed->positional_.size();
    // With too few arguments, count is also the index of the first one missing: "run sine" has
    // count 1, which names FREQ.
    if (count < spec.minArguments || (spec.maxArguments >= 0 && count > spec.maxArguments)) {
        *error = count < spec.minArguments
                     ? QStringLiteral("missing %1")
                           .arg(spec.arguments.value(count).name.isEmpty() ? QStringLiteral("an argument")
                                                                           : spec.arguments.value(count).name)
                     : QStringLiteral("one argument too many: \"%1\"").arg(parsed->positional_.last());
        return false;
    }
    return true;
}

QString helpText(const CommandSpec &spec)
{
    QString text = QStringLiteral("usage: ddsctl [global options] %1 %2\n").arg(spec.name, spec.usage);
    if (!spec.summary.isEmpty())
        text += QLatin1Char('\n') + spec.summary + QLatin1Char('\n');
    QVector<QPair<QString, QString>> rows;
    for (const ArgumentSpec &argument : spec.arguments)
        rows.append({argument.name, argument.meaning});
    if (!rows.isEmpty())
        text += QStringLiteral("\nArguments:\n") + table(rows);
    rows.clear();
    for (const OptionSpec &option : spec.options)
        rows.append({optionColumn(option),
                     option.defaultValue.isEmpty()
                         ? option.meaning
                         : QStringLiteral("%1 (default %2)").arg(option.meaning, option.defaultValue)});
    rows.append({optionColumn(helpOption), helpOption.meaning});
    text += QStringLiteral("\nOptions:\n") + table(rows);
    if (!spec.examples.isEmpty())
        text += QStringLiteral("\nExample%1:\n  %2\n")
                    .arg(spec.examples.size() > 1 ? QStringLiteral("s") : QString(),
                         spec.examples.join(QStringLiteral("\n  ")));
    text +=
        QStringLiteral("\nGlobal options (--port, --json, --wait, -v, -q) and exit codes: ddsctl --help\n");
    return text;
}

bool beginCommand(const CommandSpec &spec, const QStringList &arguments, const Console &console,
                  ParsedArguments *parsed, int *code, const QString &hint)
{
    QString error;
    // All texts go into one arg() call, so a %1 or %2 inside what the user typed is not
    // substituted again.
    if (!parseArguments(spec, arguments, parsed, &error)) {
        *code = console.fail(ExitUsage, QStringLiteral("%1\nusage: ddsctl %2 %3 (ddsctl %2 --help for more)")
                                            .arg(error + hint, spec.name, spec.usage));
        return false;
    }
    if (parsed->isSet(QStringLiteral("h"))) {
        *code = Console::write(helpText(spec).toUtf8()) ? ExitOk : ExitIo;
        return false;
    }
    return true;
}

bool beginCommand(QCommandLineParser &parser, const QStringList &arguments, const Console &console,
                  const QString &usage, const QByteArray &help, int *code)
{
    // Makes -help one long option instead of the letters h, e, l and p.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption helpOption({QStringLiteral("h"), QStringLiteral("help")},
                                        QStringLiteral("This help."));
    parser.addOption(helpOption);
    // parse() skips the first entry as the program name, so one is put in front. Unlike process(),
    // it leaves printing errors and exiting to this function.
    if (!parser.parse(QStringList(QStringLiteral("ddsctl")) + arguments)) {
        *code = console.fail(ExitUsage, parser.errorText() + QStringLiteral("\nusage: ddsctl ") + usage);
        return false;
    }
    if (parser.isSet(helpOption)) {
        Console::write(help);
        *code = ExitOk;
        return false;
    }
    if (!parser.positionalArguments().isEmpty()) {
        *code = console.fail(ExitUsage, QStringLiteral("usage: ddsctl ") + usage);
        return false;
    }
    return true;
}

} // namespace ddsctl
