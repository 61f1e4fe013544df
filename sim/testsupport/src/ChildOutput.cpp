#include "lumo_test/ChildOutput.h"

#include <algorithm>
#include <cctype>
#include <utility>
#include <vector>

namespace lumo_test {

namespace {

using Span = std::pair<std::size_t, std::size_t>;  // [first, second)

// The most of one report shown: a head whose report never ends (another
// program's text that reads like one, a report cut off) shows no more.
constexpr std::size_t kReportLimit = 64 * 1024;

// "==<digits>==" followed by `what`, anywhere in line.
bool HasPidMark(const std::string& line, const std::string& what) {
    for (std::size_t at = line.find("=="); at != std::string::npos; at = line.find("==", at + 1)) {
        std::size_t digits = at + 2;
        while (digits < line.size() && std::isdigit(static_cast<unsigned char>(line[digits])) != 0) {
            ++digits;
        }
        if (digits > at + 2 && line.compare(digits, 2 + what.size(), "==" + what) == 0) {
            return true;
        }
    }
    return false;
}

bool IsReportHead(const std::string& line) {
    return HasPidMark(line, "ERROR:") || line.find("runtime error:") != std::string::npos ||
           line.find("WARNING: ThreadSanitizer") != std::string::npos ||
           line.find("Sanitizer:DEADLYSIGNAL") != std::string::npos;
}

// A line of '=' only, which the address and thread sanitizers put around a
// report.
bool IsRule(const std::string& line) {
    return line.size() >= 10 && line.find_first_not_of('=') == std::string::npos;
}

// A sanitizer's summary line, wherever it begins in the line (another
// writer's text may stand before it).
bool IsSummary(const std::string& line) {
    const std::size_t at = line.find("SUMMARY: ");
    return at != std::string::npos && line.find("Sanitizer", at) != std::string::npos;
}

}  // namespace

std::string ChildOutputForFailure(const std::string& output, std::size_t tail) {
    if (output.size() <= tail) {
        return output;
    }
    // The lines, as spans without their ends.
    std::vector<Span> lines;
    for (std::size_t start = 0; start < output.size();) {
        const std::size_t end = output.find('\n', start);
        const std::size_t stop = end == std::string::npos ? output.size() : end;
        lines.emplace_back(start, stop);
        start = stop + 1;
    }
    const auto text = [&](const Span& line) { return output.substr(line.first, line.second - line.first); };
    const auto withEnd = [&](const Span& line) { return std::min(line.second + 1, output.size()); };
    // Where the report whose head is line `head` ends (its last line): at
    // its summary, or past it at the pid's "ABORTING" (the address
    // sanitizer's shadow map lies between) or the thread sanitizer's rule
    // right after it; without a summary, before the next head or at the
    // output's end. Never past kReportLimit characters from its head: what
    // is cut off is marked as left out.
    const auto reportEnd = [&](std::size_t head) {
        const std::size_t limit = lines[head].first + kReportLimit;
        const auto ends = [&](std::size_t line) {
            return line >= lines.size() || IsReportHead(text(lines[line])) || lines[line].second > limit;
        };
        std::size_t last = head;
        for (; !ends(last + 1); ++last) {
            if (!IsSummary(text(lines[last]))) {
                continue;
            }
            if (IsRule(text(lines[last + 1]))) {
                return last + 1;
            }
            for (std::size_t after = last + 1; !ends(after); ++after) {
                if (HasPidMark(text(lines[after]), "ABORTING")) {
                    return after;
                }
            }
            return last;
        }
        return last;
    };
    std::vector<Span> kept;
    for (std::size_t l = 0; l < lines.size(); ++l) {
        if (!IsReportHead(text(lines[l]))) {
            continue;
        }
        const std::size_t last = reportEnd(l);
        // The rule the address and thread sanitizers put above a report.
        const std::size_t first = l > 0 && IsRule(text(lines[l - 1])) ? l - 1 : l;
        kept.emplace_back(lines[first].first, withEnd(lines[last]));
        l = last;
    }
    kept.emplace_back(output.size() - tail, output.size());
    std::sort(kept.begin(), kept.end());
    std::string shown;
    std::size_t shownTo = 0;
    for (const Span& span : kept) {
        if (span.second <= shownTo) {
            continue;
        }
        const std::size_t from = std::max(span.first, shownTo);
        if (from > shownTo) {
            if (!shown.empty() && shown.back() != '\n') {
                shown += '\n';
            }
            shown += "[... " + std::to_string(from - shownTo) + " characters left out ...]\n";
        }
        shown.append(output, from, span.second - from);
        shownTo = span.second;
    }
    return shown;
}

}  // namespace lumo_test
