#include "console.h"

#include <QJsonDocument>

#include <cstdio>
#include <unistd.h>

namespace ddsctl {

void Console::result(const QString &plain, const QJsonObject &object) const
{
    const QByteArray line = json_ ? QJsonDocument(object).toJson(QJsonDocument::Compact) : plain.toUtf8();
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void Console::message(const QString &text) const
{
    if (quiet_)
        return;
    endProgress();
    std::fprintf(stderr, "ddsctl: %s\n", text.toUtf8().constData());
    std::fflush(stderr);
}

int Console::fail(int code, const QString &text) const
{
    message(text);
    return code;
}

bool Console::showsProgress() const
{
    return !json_ && ::isatty(STDERR_FILENO);
}

void Console::progress(const QString &text) const
{
    if (!showsProgress())
        return;
    std::fprintf(stderr, "\r\033[K%s", text.toUtf8().constData());
    std::fflush(stderr);
}

void Console::endProgress() const
{
    if (showsProgress()) {
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
    }
}

void Console::write(const QByteArray &bytes)
{
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
}

} // namespace ddsctl
