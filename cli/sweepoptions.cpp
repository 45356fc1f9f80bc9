/*
 * Builds the option specs for a sweep and turns the parsed text back into numbers in a plan. Steps
 * and dwell get their defaults as text in the specs and are looked up again by the same name in
 * the readers, so both places must change together. Each reader fills its own fields of the
 * caller's plan and returns false with a message on a bad value.
 */
#include "sweepoptions.h"

#include "options.h"

namespace ddsctl {

QVector<ArgumentSpec> sweepRangeArguments(const QString &startMeaning)
{
    return {{QStringLiteral("START"), startMeaning},
            {QStringLiteral("STOP"), QStringLiteral("the last frequency, 0..50000 Hz")}};
}

OptionSpec stepsOption(const QString &meaning)
{
    return {{QStringLiteral("steps")}, QStringLiteral("N"), meaning, QStringLiteral("50")};
}

OptionSpec logOption()
{
    return {
        {QStringLiteral("log")}, QString(), QStringLiteral("geometric spacing (START above 0)"), QString()};
}

OptionSpec dwellOption()
{
    return {{QStringLiteral("dwell")},
            QStringLiteral("MS"),
            QStringLiteral("time per point"),
            QStringLiteral("500")};
}

OptionSpec waveOption(const QString &meaning)
{
    return {{QStringLiteral("wave")}, QStringLiteral("WAVE"), meaning, QStringLiteral("sine")};
}

bool readSweepRange(const ParsedArguments &parsed, ddslink::SweepPlan *plan, QString *error)
{
    // The && stops at a bad START, so its message is not replaced by one about STOP. On false the
    // plan may be half filled and must not be used.
    return parseFrequency(parsed.positional(0), &plan->startHz, error)
           && parseFrequency(parsed.positional(1), &plan->stopHz, error);
}

bool readBoardSpan(const ParsedArguments &parsed, const QString &timeOption, ddslink::BoardSweepPlan *plan,
                   QString *error)
{
    if (!parseFrequency(parsed.positional(0), &plan->startHz, error)
        || !parseFrequency(parsed.positional(1), &plan->stopHz, error))
        return false;
    bool ok = false;
    plan->seconds = parsed.value(timeOption).toDouble(&ok);
    // Both texts go into one arg() call, so a % typed by the user is not taken for a placeholder.
    if (!ok)
        *error = QStringLiteral("--%1 takes seconds: %2").arg(timeOption, parsed.value(timeOption));
    return ok;
}

bool readSteps(const ParsedArguments &parsed, int maxSteps, ddslink::SweepPlan *plan, QString *error)
{
    // The default "50" passes through this check too, so a command's maxSteps must not be below
    // 50.
    if (parseInt(parsed.value(QStringLiteral("steps")), 1, maxSteps, &plan->steps))
        return true;
    *error =
        QStringLiteral("--steps takes a count of 1 or more: %1").arg(parsed.value(QStringLiteral("steps")));
    return false;
}

bool readDwell(const ParsedArguments &parsed, int maxMs, ddslink::SweepPlan *plan, QString *error)
{
    if (parseInt(parsed.value(QStringLiteral("dwell")), 1, maxMs, &plan->dwellMs))
        return true;
    *error = QStringLiteral("--dwell takes milliseconds, 1 or more: %1")
                 .arg(parsed.value(QStringLiteral("dwell")));
    return false;
}

QString boardSweepServedText()
{
    return QStringLiteral(
        "the port is held by a running serve: a board's own sweep is started through it "
        "(SWE:GEN CONT;:FREQ:STAR ...;STOP ...;:SWE:TIME ...;STAT ON), or with serve stopped");
}

} // namespace ddsctl
