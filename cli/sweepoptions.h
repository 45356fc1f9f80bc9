// The arguments a sweep is planned with, shared by `sweep` and `response`:
// declared once (names, values, defaults) and read once into a SweepPlan.
// Each command keeps its own meaning texts and its own upper bounds.
#ifndef DDSCTL_SWEEPOPTIONS_H
#define DDSCTL_SWEEPOPTIONS_H

#include "commandline.h"

#include "boardsweep.h"
#include "sweep.h"

namespace ddsctl {

// START and STOP; the help names what each command adds to "the first frequency".
QVector<ArgumentSpec> sweepRangeArguments(const QString &startMeaning);
OptionSpec stepsOption(const QString &meaning);
OptionSpec logOption();
OptionSpec dwellOption();
OptionSpec waveOption(const QString &meaning);

// Each false with *error for the option it reads.
bool readSweepRange(const ParsedArguments &parsed, ddslink::SweepPlan *plan, QString *error);
bool readSteps(const ParsedArguments &parsed, int maxSteps, ddslink::SweepPlan *plan, QString *error);
bool readDwell(const ParsedArguments &parsed, int maxMs, ddslink::SweepPlan *plan, QString *error);
// A board's own sweep: START, STOP and its seconds from --timeOption.
bool readBoardSpan(const ParsedArguments &parsed, const QString &timeOption, ddslink::BoardSweepPlan *plan,
                   QString *error);

// Why a board's own sweep is not sent through a running serve: the
// instrument starts one itself (SWE:GEN CONT), and holds the port.
QString boardSweepServedText();

} // namespace ddsctl

#endif
