/*
 * Writes a command's results to stdout, in place or through a temporary file, and checks
 * beforehand that outputs do not collide. writeOutputFile sorts the path by what stat finds: a
 * directory is refused, another non-regular file goes to writeInPlace, a regular or new one to
 * replaceWhole. Their errors travel as errno values to failed, which makes a text and ExitIo of
 * them, so errno has to be saved before a cleanup call can change it. checkOutputs works
 * separately, on the identities of the paths, and opens none of them.
 */
#include "outputfile.h"

#include "signals.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ddsctl {

namespace {

QString reason(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}

// write may take fewer bytes than asked, so data and left move on by n until nothing is left: 10
// bytes of which 4 went leave 6. False leaves the cause in errno for the caller; empty input
// succeeds without a call.
bool writeAll(int fd, const QByteArray &bytes)
{
    const char *data = bytes.constData();
    size_t left = size_t(bytes.size());
    while (left > 0) {
        const ssize_t n = ::write(fd, data, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A write of 0 sets no errno, so one is given for the caller's message.
            if (n == 0)
                errno = EIO;
            return false;
        }
        data += n;
        left -= size_t(n);
    }
    return true;
}

int failed(const QString &path, int code, QString *error)
{
    *error = QStringLiteral("cannot write %1: %2").arg(path, reason(code));
    return ExitIo;
}

// A device or a FIFO, written where it is. Opening a FIFO waits for its
// reader, so a signal ends that wait at once.
int writeInPlace(const QString &path, const QByteArray &bytes, QString *error)
{
    const ExitOnSignal exitOnSignal;
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return failed(path, errno, error);
    if (!writeAll(fd, bytes)) {
        // close may overwrite errno, which still holds the write's reason.
        const int code = errno;
        ::close(fd);
        return failed(path, code, error);
    }
    if (::close(fd) != 0)
        return failed(path, errno, error);
    return ExitOk;
}

// A temporary file beside the target, where a rename can replace it.
int createTemporary(const QString &target, QString *temporary)
{
    const QFileInfo info(target);
    for (int attempt = 0; attempt < 100; ++attempt) {
        *temporary = info.absolutePath()
                     + QStringLiteral("/.%1.%2~")
                           .arg(info.fileName())
                           .arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0'));
        const int fd =
            ::open(QFile::encodeName(*temporary).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        // Another name is tried only when this one is taken; other errors, such as a missing
        // folder, would just repeat. After 100 taken names errno is still EEXIST.
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

int replaceWhole(const QString &path, const struct stat *existing, const QByteArray &bytes, QString *error)
{
    // Through a symlink to the file it names, so the link stays a link.
    const QString target = existing ? QFileInfo(path).canonicalFilePath() : path;
    QString temporary;
    const int fd = createTemporary(target, &temporary);
    if (fd < 0)
        return failed(path, errno, error);
    const QByteArray temporaryName = QFile::encodeName(temporary);
    const auto abandon = [&](int code) {
        ::close(fd);
        ::unlink(temporaryName.constData());
        return failed(path, code, error);
    };
    // The 0666 given at creation is cut by the umask, which suits a new file. A replacement takes
    // the old mode before it holds any data, so a 0600 file stays 0600.
    if (existing && ::fchmod(fd, existing->st_mode & 07777) != 0)
        return abandon(errno);
    if (!writeAll(fd, bytes))
        return abandon(errno);
    // A disk that fills up may say so only when the data goes to it.
    if (::fsync(fd) != 0 && errno != EINVAL && errno != EROFS)
        return abandon(errno);
    // Not through abandon: the descriptor is given up even when close fails, and must not be
    // closed twice.
    if (::close(fd) != 0) {
        const int code = errno;
        ::unlink(temporaryName.constData());
        return failed(path, code, error);
    }
    if (::rename(temporaryName.constData(), QFile::encodeName(target).constData()) != 0) {
        const int code = errno;
        ::unlink(temporaryName.constData());
        return failed(path, code, error);
    }
    return ExitOk;
}

// What a path names, for comparing two of them.
struct Identity {
    bool exists = false;
    bool characterDevice = false;
    dev_t device = 0;
    ino_t inode = 0;
    QString path; // absolute, through links where they exist
};

// An existing file is known by device and inode, which also match across hard links. A missing one
// has only its name, so its folder is resolved instead: with d a link to /data, d/new.csv becomes
// /data/new.csv. When the folder is missing too, the plain absolute path serves.
Identity identityOf(const QString &path)
{
    Identity id;
    struct stat st {
    };
    if (::stat(QFile::encodeName(path).constData(), &st) == 0) {
        id.exists = true;
        id.characterDevice = S_ISCHR(st.st_mode);
        id.device = st.st_dev;
        id.inode = st.st_ino;
        id.path = QFileInfo(path).canonicalFilePath();
        return id;
    }
    const QFileInfo info(path);
    const QString folder = QFileInfo(info.absolutePath()).canonicalFilePath();
    id.path = QDir::cleanPath((folder.isEmpty() ? info.absolutePath() : folder) + QLatin1Char('/')
                              + info.fileName());
    return id;
}

bool sameFile(const Identity &a, const Identity &b)
{
    if (a.exists && b.exists)
        return a.device == b.device && a.inode == b.inode;
    return a.path == b.path;
}

} // namespace

int writeOutputFile(const QString &path, const QByteArray &bytes, QString *error)
{
    if (path == QLatin1String("-")) {
        if (Console::write(bytes))
            return ExitOk;
        // A signal can be what ended the write, so it is asked about first and gives the exit
        // code.
        if (interrupted()) {
            *error = QStringLiteral("stdout closed");
            return interruptExitCode();
        }
        *error = QStringLiteral("cannot write to stdout: %1").arg(Console::stdoutError());
        return ExitIo;
    }
    if (path.isEmpty()) {
        *error = QStringLiteral("an output needs a file name");
        return ExitUsage;
    }
    struct stat st {
    };
    // False for any failure of stat; a missing folder, say, is then reported by the temporary
    // file's open. Links are followed, so a link to a directory counts as one.
    const bool exists = ::stat(QFile::encodeName(path).constData(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) {
        *error = QStringLiteral("cannot write %1: it is a directory").arg(path);
        return ExitIo;
    }
    if (exists && !S_ISREG(st.st_mode))
        return writeInPlace(path, bytes, error);
    return replaceWhole(path, exists ? &st : nullptr, bytes, error);
}

int writeOutput(const QString &path, const QByteArray &bytes, const Console &console)
{
    QString error;
    const int code = writeOutputFile(path, bytes, &error);
    return code == ExitOk ? code : console.fail(code, error);
}

bool checkOutputs(const QVector<NamedFile> &inputs, const QVector<NamedFile> &outputs, QString *error)
{
    // Empty paths and - name no file to compare.
    const auto counts = [](const NamedFile &f) { return !f.path.isEmpty() && f.path != QLatin1String("-"); };
    for (int i = 0; i < outputs.size(); ++i) {
        const NamedFile &out = outputs.at(i);
        if (out.path.isEmpty())
            continue;
        for (int j = i + 1; j < outputs.size(); ++j) {
            const NamedFile &other = outputs.at(j);
            if (other.path.isEmpty())
                continue;
            // Two outputs to stdout clash though neither is a file.
            const bool bothStdout = out.path == QLatin1String("-") && other.path == QLatin1String("-");
            if (!bothStdout && !(counts(out) && counts(other)))
                continue;
            const Identity a = identityOf(out.path);
            // The device test comes first so that several outputs may go to /dev/null.
            if (bothStdout || (!a.characterDevice && sameFile(a, identityOf(other.path)))) {
                *error = QStringLiteral("%1 %2 and %3 %4 are one file: give each output its own")
                             .arg(out.option, out.path, other.option, other.path);
                return false;
            }
        }
        if (!counts(out))
            continue;
        const Identity a = identityOf(out.path);
        if (a.characterDevice)
            continue;
        for (const NamedFile &in : inputs) {
            if (counts(in) && sameFile(a, identityOf(in.path))) {
                *error = QStringLiteral("%1 %2 would overwrite the input %3 %4")
                             .arg(out.option, out.path, in.option, in.path);
                return false;
            }
        }
    }
    return true;
}

} // namespace ddsctl
