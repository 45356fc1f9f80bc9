#include "wavrecorder.h"

#include "render.h"

#include <cerrno>
#include <cstring>

namespace dds {

namespace {

void put32(std::FILE *f, uint32_t v)
{
    const unsigned char b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    std::fwrite(b, 1, 4, f);
}

void put16(std::FILE *f, uint16_t v)
{
    const unsigned char b[2] = {uint8_t(v), uint8_t(v >> 8)};
    std::fwrite(b, 1, 2, f);
}

} // namespace

WavRecorder::~WavRecorder()
{
    close();
}

bool WavRecorder::open(const std::string &path, unsigned rate, PtyDevice::Clock::time_point start,
                       std::string *error)
{
    file_ = std::fopen(path.c_str(), "wb");
    if (!file_) {
        if (error)
            *error = path + ": " + std::strerror(errno);
        return false;
    }
    rate_ = rate;
    start_ = start;
    currentSince_ = start;
    writeHeader();
    return true;
}

void WavRecorder::writeHeader()
{
    const uint32_t data = uint32_t(samples_);
    std::fseek(file_, 0, SEEK_SET);
    std::fwrite("RIFF", 1, 4, file_);
    put32(file_, 36 + data);
    std::fwrite("WAVEfmt ", 1, 8, file_);
    put32(file_, 16);
    put16(file_, 1); // PCM
    put16(file_, 1); // mono
    put32(file_, rate_);
    put32(file_, rate_); // bytes per second
    put16(file_, 1);     // block align
    put16(file_, 8);     // bits per sample
    std::fwrite("data", 1, 4, file_);
    put32(file_, data);
    std::fseek(file_, 0, SEEK_END);
}

void WavRecorder::renderUntil(PtyDevice::Clock::time_point until,
                              const std::vector<PtyDevice::Change> &changes)
{
    if (!file_)
        return;
    using namespace std::chrono;
    const int64_t endNs = duration_cast<nanoseconds>(until - start_).count();
    unsigned char block[4096];
    size_t fill = 0;
    for (;;) {
        const int64_t ns = int64_t((unsigned __int128)samples_ * 1000000000u / rate_);
        if (ns >= endNs)
            break;
        const auto at = start_ + nanoseconds(ns);
        while (nextChange_ < changes.size() && changes[nextChange_].at <= at) {
            current_ = changes[nextChange_].output;
            currentSince_ = changes[nextChange_].at;
            ++nextChange_;
        }
        block[fill++] = outputAt(current_, duration_cast<nanoseconds>(at - currentSince_).count());
        ++samples_;
        if (fill == sizeof block) {
            std::fwrite(block, 1, fill, file_);
            fill = 0;
        }
    }
    std::fwrite(block, 1, fill, file_);
    writeHeader();
    std::fflush(file_);
}

void WavRecorder::close()
{
    if (!file_)
        return;
    writeHeader();
    std::fclose(file_);
    file_ = nullptr;
}

} // namespace dds
