// A command's own arguments, declared once: what the parser accepts, what
// `ddsctl COMMAND --help` says of each option (its default and its meaning),
// and what the bash completion is checked against.
#ifndef DDSCTL_COMMANDLINE_H
#define DDSCTL_COMMANDLINE_H

#include "console.h"

#include <QCommandLineParser>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVector>

namespace ddsctl {

struct OptionSpec {
    QStringList names;    // {"o", "output"}: one letter is -o, a word --output
    QString valueName;    // "N", "FILE"; empty for a flag
    QString meaning;      // one line
    QString defaultValue; // what the help shows as the default, and value() gives
};

struct ArgumentSpec {
    QString name; // "FREQ"
    QString meaning;
};

struct CommandSpec {
    QString name;    // "run", "table make"
    QString usage;   // what follows the name: "WAVE FREQ [--table FILE]"
    QString summary; // a few lines on what it does
    QVector<ArgumentSpec> arguments;
    QVector<OptionSpec> options;
    QStringList examples;
    int minArguments = 0;
    int maxArguments = 0; // -1: no limit
};

class ParsedArguments
{
public:
    bool isSet(const QString &name) const { return values_.contains(name); }
    // The value given last, else the option's default.
    QString value(const QString &name) const;
    const QStringList &positional() const { return positional_; }
    QString positional(int i) const { return positional_.value(i); }

private:
    friend bool parseArguments(const CommandSpec &, const QStringList &, ParsedArguments *, QString *);
    QMap<QString, QString> values_; // by the option's first name
    QMap<QString, QString> defaults_;
    QStringList positional_;
};

// --name VALUE, --name=VALUE, -o VALUE, flags, -h/--help. An argument that
// reads as a negative number (-5, -.5) is an argument, not an option; `--`
// takes the one argument after it as it is (an expression "-sin(x)"), and
// options go on after that. False with *error for an unknown option, a
// missing or unexpected value, or a wrong count of arguments.
bool parseArguments(const CommandSpec &spec, const QStringList &arguments, ParsedArguments *parsed,
                    QString *error);

// The text of `ddsctl COMMAND --help`.
QString helpText(const CommandSpec &spec);

// The start every command makes: --help prints the help (*code 0), a usage
// error is said with hint (if any) and the usage line (*code 2); true when
// the command goes on.
bool beginCommand(const CommandSpec &spec, const QStringList &arguments, const Console &console,
                  ParsedArguments *parsed, int *code, const QString &hint = QString());

// The same start for the commands whose --help is written out by hand
// (serve, discover) and whose options a QCommandLineParser declares: its
// error and the usage line (*code 2), --help (*code 0), no arguments.
bool beginCommand(QCommandLineParser &parser, const QStringList &arguments, const Console &console,
                  const QString &usage, const QByteArray &help, int *code);

} // namespace ddsctl

#endif
