#include "lumo_test/ChildOutput.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumo_test {
namespace {

// Lines of a program's own, this many characters in all.
std::string Filler(std::size_t characters) {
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
    const std::string ubsan =
        "/usr/include/c++/12/bits/std_thread.h:210:2: runtime error: member access within address 0x6030 which "
        "does not point to an object of type 'std::thread::_State_impl'\n"
        "0x6030: note: object has invalid vptr\n"
        "    #0 0x55 in std::thread::_State_impl::_M_run() /usr/include/c++/12/bits/std_thread.h:210:2\n"
        "    #1 0x7f in execute_native_thread_routine\n"
        "SUMMARY: UndefinedBehaviorSanitizer: undefined-behavior /usr/include/c++/12/bits/std_thread.h:210:2 in \n";
    const std::string asan =
        "=================================================================\n"
        "==4711==ERROR: AddressSanitizer: heap-use-after-free on address 0x6020 at pc 0x55\n"
        "READ of size 8 at 0x6020 thread T3\n"
        "    #0 0x55 in Subscriber::Call() Subscriber.cpp:12\n"
        "SUMMARY: AddressSanitizer: heap-use-after-free Subscriber.cpp:12 in Subscriber::Call()\n"
        "==4711==ABORTING\n";
    const std::string tsan =
        "==================\n"
        "WARNING: ThreadSanitizer: data race (pid=4712)\n"
        "  Write of size 4 at 0x7b04 by thread T1:\n"
        "    #0 Writer::Run() logging.cpp:700\n"
        "SUMMARY: ThreadSanitizer: data race logging.cpp:700 in Writer::Run()\n"
        "==================\n";
    const std::string deadly =
        "UndefinedBehaviorSanitizer:DEADLYSIGNAL\n"
        "==4713==ERROR: UndefinedBehaviorSanitizer: SEGV on unknown address 0x000000000000\n"
        "    #0 0x55 in Writer::Run() logging.cpp:700\n";  // the program killed before its summary
    struct Row {
        const char* what;
        std::string output;
        std::vector<std::string> whole;  // shown whole
        std::string notShown;
    };
    const std::string tail = Filler(3000);
    const std::vector<Row> rows = {
        {"a short output", Filler(1500), {Filler(1500)}, "left out"},
        {"a report of undefined behaviour long before the tail", Filler(5000) + ubsan + Filler(5000) + tail,
         {ubsan, tail.substr(tail.size() - 2000)}, "t0 3 padding"},
        {"an address report and a race report, each amid other lines",
         Filler(4000) + asan + Filler(100) + tsan + Filler(4000) + tail, {asan, tsan}, "t0 3 padding"},
        {"a report the program's end cut off before its summary", Filler(5000) + deadly + tail, {deadly + tail}, ""},
        {"a report reaching into the tail", Filler(5000) + ubsan + Filler(100), {ubsan + Filler(100)}, ""},
        {"a report inside the tail", Filler(5000) + ubsan, {ubsan}, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string shown = ChildOutputForFailure(row.output, 2000);
        for (const std::string& whole : row.whole) {
            EXPECT_NE(shown.find(whole), std::string::npos) << shown;
        }
        if (!row.notShown.empty()) {
            EXPECT_EQ(shown.find(row.notShown), std::string::npos) << shown;
        }
        // Each report once, and never more than the output.
        EXPECT_LE(shown.size(), row.output.size() + 200);
        for (const std::string& head : {std::string("runtime error:"), std::string("==4711==ERROR")}) {
            const std::size_t first = shown.find(head);
            EXPECT_TRUE(first == std::string::npos || shown.find(head, first + 1) == std::string::npos) << shown;
        }
        if (row.output.size() > 2000) {
            EXPECT_NE(shown.find("characters left out"), std::string::npos) << shown;
            EXPECT_EQ(shown.substr(shown.size() - 2000), row.output.substr(row.output.size() - 2000));
        }
    }
}

}  // namespace
}  // namespace lumo_test
