// Runs one of the build's programs as a user does and waits for it.
#ifndef TEST_PROGRAM_H
#define TEST_PROGRAM_H

#include <QProcess>

struct Outcome {
    int code = -1; // -1: it crashed, or was still running when the time was up
    QByteArray out;
    QByteArray err;
};

inline Outcome runProgram(const QString &program, const QStringList &arguments,
                          const QProcessEnvironment &env, int timeoutMs)
{
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(program, arguments);
    Outcome outcome;
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished();
        return outcome;
    }
    outcome.code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    outcome.out = process.readAllStandardOutput();
    outcome.err = process.readAllStandardError();
    return outcome;
}

#endif
