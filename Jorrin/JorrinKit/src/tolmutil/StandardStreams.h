#ifndef TOLMUTIL_STANDARDSTREAMS_H
#define TOLMUTIL_STANDARDSTREAMS_H

// The library's writers of whole lines to the standard output and the
// standard error: the console logger's lines, a file logger's failure, an
// executor's report of a task that threw. A reader that stalls costs lines,
// counted in a line of their own once one gets through, and no call waits
// more than log_text::LineWriter::kBound. Any thread may write.

#include "log_text/LineWriter.h"

#include <string>

namespace tolmutil {

log_text::LineWriter& standardOutput();
log_text::LineWriter& standardError();

// Writes one or more whole lines (each ending in '\n'), waiting for a
// stalled reader no longer than the bound.
void writeLines(log_text::LineWriter& writer, const std::string& lines);

// An executor's report of a task that threw, when it has no logger:
// "[ERROR] " and the text, as one line on the standard error.
void reportThrown(const std::string& text);

}  // namespace tolmutil

#endif
