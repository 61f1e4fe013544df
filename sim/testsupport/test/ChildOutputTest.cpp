/*
 * Builds made-up outputs of failed programs, with sanitizer reports set among ordinary log lines,
 * and checks what ChildOutputForFailure keeps of each at a tail of 2000 characters. Filler makes
 * the ordinary lines and the test sets the reports between them in a table, one row for each case.
 * A single loop then puts every row through the same checks: what must appear unbroken, what must
 * be absent, how long the result may be, that no report is repeated, and that the end of the
 * output survives unchanged.
 */
#include "lumo_test/ChildOutput.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumo_test {
namespace {

// Lines of a program's own, this many characters in all.
std::string Filler(std::size_t characters) {
    // Only whole lines are added, so the result is at least the size asked for and usually a
    // little over: Filler(100) gives two lines of 57 characters, 114 in all. The numbering
    // restarts at 0 on every call, so a low number such as "t0 3 " marks the beginning of a
    // filler.
    std::string lines;
    for (int n = 0; lines.size() < characters; ++n) {
        lines += "2026-01-01T00:00:00.000000Z LUMO STALL info t0 " + std::to_string(n) + " padding\n";
    }
    return lines;
}

// Each sanitizer report in a failed program's output is shown whole, the
// rest only as far as the tail reaches: a report far before the tail, one
// cut off by the program's end, one that reaches into the tail, and one
// inside it, each kind of head.
TEST(ChildOutputTest, EverySanitizerReportIsShownWholeBesideTheTail) {
    // The words "runtime error:" stand in the middle of the first line, after the source position,
    // so showing the report whole means going back to the start of that line.
    const std::string ubsan =
        "/usr/include/c++/12/bits/std_thread.h:210:2: runtime error: member access within address 0x6030 which "
        "does not point to an object of type 'std::thread::_State_impl'\n"
        "0x6030: note: object has invalid vptr\n"
        "    #0 0x55 in std::thread::_State_impl::_M_run() /usr/include/c++/12/bits/std_thread.h:210:2\n"
        "    #1 0x7f in execute_native_thread_routine\n"
        "SUMMARY: UndefinedBehaviorSanitizer: undefined-behavior /usr/include/c++/12/bits/std_thread.h:210:2 in \n";
    // As the address sanitizer writes it: the shadow map and the pid's
    // closing line come after the summary.
    const std::string asan = R"(=================================================================
==7077==ERROR: AddressSanitizer: heap-use-after-free on address 0x602000000014 at pc 0x5587291a5e88 bp 0x7fffdb9ba8b0 sp 0x7fffdb9ba8a8
READ of size 4 at 0x602000000014 thread T0
    #0 0x5587291a5e87 in main /src/corvane/Subscriber.cpp:17:55
    #1 0x7ff572845249 in __libc_start_call_main csu/../sysdeps/nptl/libc_start_call_main.h:58:16
    #2 0x7ff572845304 in __libc_start_main csu/../csu/libc-start.c:360:3
    #3 0x5587290e5360 in _start (/build/corvane_tests+0x26360) (BuildId: 779e5a784c4b452476910e40024ae90b13f1b26b)

0x602000000014 is located 4 bytes inside of 16-byte region [0x602000000010,0x602000000020)
freed by thread T0 here:
    #0 0x5587291a38dd in operator delete[](void*) (/build/corvane_tests+0xe48dd) (BuildId: 779e5a784c4b452476910e40024ae90b13f1b26b)
    #1 0x5587291a5d9c in main /src/corvane/Subscriber.cpp:17:26
    #2 0x7ff572845249 in __libc_start_call_main csu/../sysdeps/nptl/libc_start_call_main.h:58:16

previously allocated by thread T0 here:
    #0 0x5587291a308d in operator new[](unsigned long) (/build/corvane_tests+0xe408d) (BuildId: 779e5a784c4b452476910e40024ae90b13f1b26b)
    #1 0x5587291a5d31 in main /src/corvane/Subscriber.cpp:17:14
    #2 0x7ff572845249 in __libc_start_call_main csu/../sysdeps/nptl/libc_start_call_main.h:58:16

SUMMARY: AddressSanitizer: heap-use-after-free /src/corvane/Subscriber.cpp:17:55 in main
Shadow bytes around the buggy address:
  0x0c047fff7fb0: 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00
  0x0c047fff7fc0: 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00
  0x0c047fff7fd0: 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00
  0x0c047fff7fe0: 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00
  0x0c047fff7ff0: 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00
=>0x0c047fff8000: fa fa[fd]fd fa fa fa fa fa fa fa fa fa fa fa fa
  0x0c047fff8010: fa fa fa fa fa fa fa fa fa fa fa fa fa fa fa fa
  0x0c047fff8020: fa fa fa fa fa fa fa fa fa fa fa fa fa fa fa fa
  0x0c047fff8030: fa fa fa fa fa fa fa fa fa fa fa fa fa fa fa fa
  0x0c047fff8040: fa fa fa fa fa fa fa fa fa fa fa fa fa fa fa fa
  0x0c047fff8050: fa fa fa fa fa fa fa fa fa fa fa fa fa fa fa fa
Shadow byte legend (one shadow byte represents 8 application bytes):
  Addressable:           00
  Partially addressable: 01 02 03 04 05 06 07
  Heap left redzone:       fa
  Freed heap region:       fd
  Stack left redzone:      f1
  Stack mid redzone:       f2
  Stack right redzone:     f3
  Stack after return:      f5
  Stack use after scope:   f8
  Global redzone:          f9
  Global init order:       f6
  Poisoned by user:        f7
  Container overflow:      fc
  Array cookie:            ac
  Intra object redzone:    bb
  ASan internal:           fe
  Left alloca redzone:     ca
  Right alloca redzone:    cb
==7077==ABORTING
)";
    // The rows of equals signs belong to the report: one comes before the line that names the
    // sanitizer, the other after the summary, and both must be shown.
    const std::string tsan =
        "==================\n"
        "WARNING: ThreadSanitizer: data race (pid=4712)\n"
        "  Write of size 4 at 0x7b04 by thread T1:\n"
        "    #0 Writer::Run() logging.cpp:700\n"
        "SUMMARY: ThreadSanitizer: data race logging.cpp:700 in Writer::Run()\n"
        "==================\n";
    // The report opens one line before its "ERROR" line, and that line has to be kept too.
    const std::string deadly =
        "UndefinedBehaviorSanitizer:DEADLYSIGNAL\n"
        "==4713==ERROR: UndefinedBehaviorSanitizer: SEGV on unknown address 0x000000000000\n"
        "    #0 0x55 in Writer::Run() logging.cpp:700\n";  // the program killed before its summary
    struct Row {
        const char* what;
        std::string output;
        std::vector<std::string> whole;  // shown whole
        // Text that must not appear; left empty, nothing is checked.
        std::string notShown;
        std::size_t most = 0;  // the most shown; 0: the output's size and the marks
    };
    // It comes to 3006 characters, so a cut at 2000 falls inside it and whatever stands before it
    // is out of the tail's reach.
    const std::string tail = Filler(3000);
    // A peer's text that reads like a report's head or summary, among lines
    // of another writer, a megabyte of them.
    std::string others;
    for (int n = 0; others.size() < 1024 * 1024; ++n) {
        others += "other writer " + std::to_string(n) + " padding padding\n";
    }
    // It holds "runtime error:" as a real head does, but no summary ever follows to say where the
    // report ends.
    const std::string peerSaid = "2026-01-01T00:00:00.000000Z LUMO STALL info t0 peer said: runtime error: quota\n";
    // The summary does not begin its line here. If it were missed, the report would seem to have
    // no end and would take in the lines that follow.
    const std::string ubsanAmidOthers =
        "/usr/include/c++/12/bits/std_thread.h:210:2: runtime error: member access within address 0x6030\n"
        "    #0 0x55 in std::thread::_State_impl::_M_run() /usr/include/c++/12/bits/std_thread.h:210:2\n"
        "other writer's partial line SUMMARY: UndefinedBehaviorSanitizer: undefined-behavior "
        "/usr/include/c++/12/bits/std_thread.h:210:2 in \n";
    // "t0 3 padding" is in the opening lines of the long fillers, so its absence shows they were
    // dropped. With no summary, a report runs on to the program's end, hence deadly + tail in one
    // piece, though only up to a limit: the peer's line may bring 64 * 1024 characters, plus 2000
    // of tail and 200 for the marks, 67736 in all, and "other writer 9999 " lies far beyond that.
    // Where the summary is found, not even "other writer 0 " just after it may appear.
    const std::vector<Row> rows = {
        {"a short output", Filler(1500), {Filler(1500)}, "left out"},
        {"a report of undefined behaviour long before the tail", Filler(5000) + ubsan + Filler(5000) + tail,
         {ubsan, tail.substr(tail.size() - 2000)}, "t0 3 padding"},
        {"an address report and a race report, each amid other lines",
         Filler(4000) + asan + Filler(100) + tsan + Filler(4000) + tail, {asan, tsan}, "t0 3 padding"},
        {"a report the program's end cut off before its summary", Filler(5000) + deadly + tail, {deadly + tail}, ""},
        {"a report reaching into the tail", Filler(5000) + ubsan + Filler(100), {ubsan + Filler(100)}, ""},
        {"a report inside the tail", Filler(5000) + ubsan, {ubsan}, ""},
        {"a head with no summary before a megabyte of other lines", Filler(5000) + peerSaid + others + tail,
         {peerSaid, tail.substr(tail.size() - 2000)}, "other writer 9999 ", 64 * 1024 + 2000 + 200},
        {"a summary after another writer's text on its line, then a megabyte of other lines",
         Filler(5000) + ubsanAmidOthers + others + tail, {ubsanAmidOthers}, "other writer 0 ",
         ubsanAmidOthers.size() + 2000 + 200},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string shown = ChildOutputForFailure(row.output, 2000);
        // Each text is looked for as one string, so a mark or a gap anywhere inside it fails the
        // row.
        for (const std::string& whole : row.whole) {
            EXPECT_NE(shown.find(whole), std::string::npos) << shown;
        }
        // An empty string is found in any text, so without this test a row that rules nothing out
        // would fail.
        if (!row.notShown.empty()) {
            EXPECT_EQ(shown.find(row.notShown), std::string::npos) << shown;
        }
        // Each report once, and never more than the output.
        EXPECT_LE(shown.size(), row.most != 0 ? row.most : row.output.size() + 200);
        // A second hit would mean that a report was shown once for itself and again as part of the
        // tail. A row without the head passes.
        for (const std::string& head : {std::string("runtime error:"), std::string("==7077==ERROR")}) {
            const std::size_t first = shown.find(head);
            EXPECT_TRUE(first == std::string::npos || shown.find(head, first + 1) == std::string::npos) << shown;
        }
        // An output of up to 2000 characters needs no cut; the first row, 1556 long, even forbids
        // the words "left out".
        if (row.output.size() > 2000) {
            EXPECT_NE(shown.find("characters left out"), std::string::npos) << shown;
            // The result has to end with the output's own last 2000 characters, so no mark may
            // follow or interrupt them.
            EXPECT_EQ(shown.substr(shown.size() - 2000), row.output.substr(row.output.size() - 2000));
        }
    }
}

}  // namespace
}  // namespace lumo_test
