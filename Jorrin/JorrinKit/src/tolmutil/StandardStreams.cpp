/*
 * Two process-wide line writers, one per standard stream, serve the helpers that send text through
 * them. Each is built on its accessor's first call, which C++ runs just once even when threads
 * race for it, with a callback that words the dropped-lines notice.
 */
#include "StandardStreams.h"

#include "log_text/LineSafe.h"

#include <unistd.h>

#include <cstddef>

namespace tolmutil {

namespace {

// In the library's own line format (Logger::createLogString).
std::string droppedLine(const char* stream, std::size_t count)
{
    return "[WARNING] (tolmutil): " + std::to_string(count) + " log lines dropped: " + stream +
           " took them slower than they came\n";
}

}  // namespace

// Never destroyed: lines may come from threads that run during exit.
log_text::LineWriter& standardOutput()
{
    static auto* writer =
        new log_text::LineWriter(STDOUT_FILENO, [](std::size_t count) { return droppedLine("stdout", count); });
    return *writer;
}

log_text::LineWriter& standardError()
{
    static auto* writer =
        new log_text::LineWriter(STDERR_FILENO, [](std::size_t count) { return droppedLine("stderr", count); });
    return *writer;
}

void writeLines(log_text::LineWriter& writer, const std::string& lines)
{
    writer.Write(lines, log_text::LineWriter::Patience::ForCaller());
}

void reportThrown(const std::string& text)
{
    // LineSafe gets the text alone; the newline is added after it, so the line end is not part of
    // what it works on.
    writeLines(standardError(), "[ERROR] " + log_text::LineSafe(text) + "\n");
}

}  // namespace tolmutil
