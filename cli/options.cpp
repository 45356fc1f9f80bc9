/*
 * Takes the shared options out of the argument list and turns option texts into checked values.
 * takeGlobalOptions walks the list once and removes what it recognises, with takeValue for the
 * options that carry a value, so what remains belongs to the command. The parse functions after it
 * work on a single text and report bad input by returning false, leaving it to the caller to stop.
 */
#include "options.h"

#include "frames.h"

#include "../protocol/waveforms.h"

#include <QRegularExpression>

namespace ddsctl {

namespace {

// Splits "--name=value" or takes the next argument as the value.
bool takeValue(QStringList *arguments, int i, const QString &name, QString *value, QString *error)
{
    const QString &argument = arguments->at(i);
    if (argument.startsWith(name + QLatin1Char('='))) {
        *value = argument.mid(name.size() + 1);
        // argument refers into the list, so the value is copied out before this removal ends it.
        arguments->removeAt(i);
        return true;
    }
    if (i + 1 >= arguments->size()) {
        *error = QStringLiteral("%1 needs a value").arg(name);
        return false;
    }
    *value = arguments->at(i + 1);
    // The value goes first, since taking out i first would shift it. From --wait 500 sweep with i
    // at 0, 500 and then --wait are removed, and i stands on sweep.
    arguments->removeAt(i + 1);
    arguments->removeAt(i);
    return true;
}

bool isOption(const QString &argument, const QString &name)
{
    return argument == name || argument.startsWith(name + QLatin1Char('='));
}

} // namespace

bool takeGlobalOptions(QStringList *arguments, GlobalOptions *options, QString *error)
{
    // Read before the arguments so that --port overrides it; an empty variable counts as unset.
    const QString fromEnvironment = qEnvironmentVariable("DDS_PORT");
    if (!fromEnvironment.isEmpty())
        options->port = fromEnvironment;
    // No step in the loop head, because a removal already brings the next argument to i. A -- in
    // last place moves i past the end, which ends the loop.
    for (int i = 0; i < arguments->size();) {
        const QString argument = arguments->at(i);
        if (argument == QLatin1String("--")) {
            i += 2; // the command takes the next argument as it is (an expression "-v")
            continue;
        }
        QString value;
        if (isOption(argument, QStringLiteral("--port"))) {
            if (!takeValue(arguments, i, QStringLiteral("--port"), &value, error))
                return false;
            if (value.isEmpty()) {
                *error = QStringLiteral("--port needs a device name or path");
                return false;
            }
            options->port = value;
        } else if (isOption(argument, QStringLiteral("--wait"))) {
            if (!takeValue(arguments, i, QStringLiteral("--wait"), &value, error))
                return false;
            bool ok = false;
            options->waitMs = value.toInt(&ok);
            if (!ok || options->waitMs < 0 || options->waitMs > 600000) {
                *error = QStringLiteral("--wait takes milliseconds, 0..600000: %1").arg(value);
                return false;
            }
        } else if (argument == QLatin1String("--json")) {
            options->json = true;
            arguments->removeAt(i);
        } else if (argument == QLatin1String("--direct")) {
            options->direct = true;
            arguments->removeAt(i);
        } else if (argument == QLatin1String("-v") || argument == QLatin1String("--verbose")) {
            options->verbose = true;
            arguments->removeAt(i);
        } else if (argument == QLatin1String("-q") || argument == QLatin1String("--quiet")) {
            options->quiet = true;
            arguments->removeAt(i);
        } else {
            ++i;
        }
    }
    return true;
}

bool parseFrequency(const QString &text, double *hz, QString *error)
{
    // Capture 1 is the number and capture 2 the k, so 2.5kHz gives 2.5 and then 2500. A sign is
    // let through here, so -5 gets the range message below instead of this one.
    static const QRegularExpression form(QStringLiteral(
        "^\\s*([+-]?(?:\\d+\\.?\\d*|\\.\\d+)(?:[eE][+-]?\\d+)?)\\s*(k|K)?(hz|Hz|HZ|hZ)?\\s*$"));
    const QRegularExpressionMatch m = form.match(text);
    bool ok = false;
    double value = m.hasMatch() ? m.captured(1).toDouble(&ok) : 0;
    if (!ok) {
        *error =
            QStringLiteral("not a frequency: \"%1\" (examples: 1000, 440.5, 1k, 2.5kHz, 20Hz)").arg(text);
        return false;
    }
    if (!m.captured(2).isEmpty())
        value *= 1000;
    if (!(value >= 0 && value <= ddslink::maxFrequency)) {
        *error = QStringLiteral("frequency out of range 0..50000 Hz: %1").arg(text);
        return false;
    }
    *hz = value;
    return true;
}

// *value is written even on failure (0 for text that is no number), so a caller must not use it
// after false.
bool parseInt(const QString &text, int min, int max, int *value)
{
    bool ok = false;
    *value = text.toInt(&ok);
    return ok && *value >= min && *value <= max;
}

bool parseWave(const QString &text, ddsproto::Wave *wave)
{
    const QString name = text.toLower();
    for (const ddsproto::WaveformNames &w : ddsproto::waveforms) {
        if (name == QLatin1String(w.key) || name == QLatin1String(w.alias)) {
            *wave = w.wave;
            return true;
        }
    }
    return false;
}

QString waveKey(ddsproto::Wave wave)
{
    const ddsproto::WaveformNames *names = ddsproto::waveformOf(wave);
    return names ? QString::fromLatin1(names->key) : QStringLiteral("off");
}

} // namespace ddsctl
