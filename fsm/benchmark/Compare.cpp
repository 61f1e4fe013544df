// The paired comparison behind "fsm_benchmark --compare[=N]": every line runs
// the framework and its baseline N times each, alternating which goes first,
// and prints the median and the range of each figure and of the per-pair
// ratio. The machine may be shared: the ranges say how much that moved the
// figures, and the load average is printed before and after.

#include "BenchmarkRuns.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>

namespace fsm_benchmark {

namespace {

struct Line {
    const char* path;
    const char* unit;
    // Whether the figure is a latency (lower is better) rather than a rate.
    bool latency;
    // Only printed beside the ratio; no code compares the two.
    const char* target;
    std::function<Figures()> project;
    std::function<Figures()> baseline;
};

struct Spread {
    double median;
    double low;
    double high;
};

// Takes a copy because sorting would otherwise reorder the caller's samples. The values must not
// be empty, as front and back need an element.
Spread SpreadOf(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t count = values.size();
    // An even count averages the two middle values: 1, 2, 3, 4 gives 2.5, while 1, 2, 3 gives 2.
    const double median =
        count % 2 == 1 ? values[count / 2] : (values[count / 2 - 1] + values[count / 2]) / 2.0;
    return Spread{median, values.front(), values.back()};
}

std::string Scaled(double value) {
    char text[32];
    if (value >= 1e6) {
        std::snprintf(text, sizeof(text), "%.2fM", value / 1e6);
    } else if (value >= 1e3) {
        std::snprintf(text, sizeof(text), "%.0fk", value / 1e3);
    } else {
        std::snprintf(text, sizeof(text), "%.1f", value);
    }
    return text;
}

// Each number is scaled on its own, so one cell can mix "k" and "M".
std::string Figure(const Spread& spread) {
    return Scaled(spread.median) + " [" + Scaled(spread.low) + "-" + Scaled(spread.high) + "]";
}

std::string Ratio(const Spread& spread) {
    char text[48];
    std::snprintf(text, sizeof(text), "%.2f [%.2f-%.2f]", spread.median, spread.low, spread.high);
    return text;
}

void PrintLoad(const char* when) {
    // Where the file cannot be opened, the line is left out and the comparison goes on.
    if (std::FILE* file = std::fopen("/proc/loadavg", "r")) {
        char text[64] = {0};
        if (std::fgets(text, sizeof(text), file) != nullptr) {
            // The format has no newline because fgets keeps the one it read.
            std::printf("load average %s: %s", when, text);
        }
        std::fclose(file);
    }
}

}  // namespace

// Needs at least one pair, since SpreadOf cannot take an empty list. The result is 0 whatever the
// ratios turn out to be.
int RunComparison(int pairs) {
    const double kPaceMicros = 50;
    // Both functions of a row get the same event counts and pacing, so the ratio compares equal
    // work. The paced rows capture kPaceMicros by reference, which holds because the table does
    // not outlive this function.
    const std::vector<Line> lines = {
        {"cross-thread events, 1 producer, flat out", "events/s", false, ">= 0.67",
         [] { return ProjectCrossThread(1, 200000, 0); }, [] { return PipeFloor(1, 200000, 0); }},
        {"cross-thread events, 4 producers, flat out", "events/s", false, ">= 0.67",
         [] { return ProjectCrossThread(4, 50000, 0); }, [] { return PipeFloor(4, 50000, 0); }},
        {"immediate events, no descriptor", "events/s", false, ">= 0.5",
         [] { return ProjectImmediateChain(2000000); }, [] { return HeapChain(2000000); }},
        {"timed events", "events/s", false, ">= 0.5", [] { return ProjectTimed(1000); },
         [] { return HeapTimed(1000); }},
        {"cross-thread latency p50, 1 producer paced", "us", true, "<= 1.2",
         [&] { return ProjectCrossThread(1, 2000, static_cast<int>(kPaceMicros)); },
         [&] { return PipeFloor(1, 2000, static_cast<int>(kPaceMicros)); }},
        {"cross-thread latency p50, 4 producers paced", "us", true, "<= 1.2",
         [&] { return ProjectCrossThread(4, 1000, static_cast<int>(kPaceMicros)); },
         [&] { return PipeFloor(4, 1000, static_cast<int>(kPaceMicros)); }},
    };

    std::printf("%d paired runs per line; medians [min-max]; ratio = framework / baseline per pair\n",
                pairs);
    std::printf("baselines: cross-thread = pipe, one 8-byte record per event, one poll + one read "
                "each; queued = bare min-heap loop\n");
    PrintLoad("before");
    std::printf("%-44s %-9s %-24s %-24s %-20s %s\n", "path", "unit", "framework", "baseline", "ratio",
                "target");
    for (const Line& line : lines) {
        // One unmeasured round of each, so that neither pays for first touches.
        line.project();
        line.baseline();
        std::vector<double> project;
        std::vector<double> baseline;
        std::vector<double> ratio;
        for (int pair = 0; pair < pairs; ++pair) {
            Figures ours;
            Figures floor;
            // Even pairs start with the framework and odd ones with the baseline, so that a steady
            // drift of the machine does not always favour the same side.
            if (pair % 2 == 0) {
                ours = line.project();
                floor = line.baseline();
            } else {
                floor = line.baseline();
                ours = line.project();
            }
            // Latency rows use the p50 figure only; p99 and the rate of those runs are dropped.
            const double a = line.latency ? ours.p50Micros : ours.perSecond;
            const double b = line.latency ? floor.p50Micros : floor.perSecond;
            project.push_back(a);
            baseline.push_back(b);
            // Divided within the pair, so load that slows both runs largely cancels out. The
            // median of these ratios can differ from the ratio of the two printed medians. Above 1
            // the framework is faster in a rate row but slower in a latency row.
            ratio.push_back(a / b);
        }
        std::printf("%-44s %-9s %-24s %-24s %-20s %s\n", line.path, line.unit,
                    Figure(SpreadOf(project)).c_str(), Figure(SpreadOf(baseline)).c_str(),
                    Ratio(SpreadOf(ratio)).c_str(), line.target);
        // Shows each row as soon as it is measured, even when the output goes to a pipe or a file.
        std::fflush(stdout);
    }
    PrintLoad("after");
    return 0;
}

}  // namespace fsm_benchmark
