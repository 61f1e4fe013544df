// The Tolm utility library's figures in one run, each beside its baseline:
//   - JSON parse + stringify of a Tolm-style answer ({"data":[...],"paging":{...}})
//     of about 1 KB, 100 KB and 2 MiB through the library's parser, document
//     and object, beside a bare Poco::JSON::Parser (its own ParseHandler) and
//     Poco::JSON::Stringifier on the same text: MB/s of input and the ratio;
//   - the cost of a disabled stream-style log statement (logDebug() << ...
//     on a streaming logger whose console logger is at Info), beside the
//     bare level query it comes down to, with a fixed level and with a
//     configuration of four entries: ns per statement and the ratio.
// The machine may be busy, so the two sides run in alternating pieces, each
// run gives one figure per side, and the table shows the median over the
// runs [lowest..highest] and the median of the per-run ratios.
// Not run by the tests: build/<dir>/Jorrin/JorrinKit/jorrinkit_benchmark [runs]
// (a build without sanitizers gives the figures that count).

#include <Poco/JSON/Parser.h>
#include <Poco/JSON/Stringifier.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tolmutil/ConsoleLogger.h"
#include "tolmutil/JsonFactory.h"
#include "tolmutil/StreamingLogger.h"

namespace {

using Clock = std::chrono::steady_clock;

// A Tolm answer with enough elements to reach the size.
std::string tolmAnswer(std::size_t size)
{
    std::string text = R"({"status":200,"data":[)";
    for (int i = 0; text.size() < size; ++i) {
        if (i > 0) {
            text += ',';
        }
        const std::string n = std::to_string(i);
        text += R"({"id":")" + n + R"(","uri":"/clampcontrol/clampstate/)" + n + R"(","name":"element )" + n +
                R"(","value":)" + std::to_string(i * 7919 % 100000) + R"(,"ratio":)" + std::to_string(i) +
                R"(.25,"enabled":)" + (i % 2 == 0 ? "true" : "false") +
                R"(,"tags":["a","b\/c","\u00e9"],"nested":{"x":-)" + n + R"(,"y":null}})";
    }
    text += R"(],"paging":{"offset":0,"limit":100,"total":100,"totalPages":1}})";
    return text;
}

std::size_t g_sink = 0;

void projectJson(const std::string& text)
{
    auto object = tolmutil::JsonFactory::createJsonParser()->parse(text)->getObject();
    std::ostringstream out;
    object->stringify(out);
    g_sink += out.str().size();
}

void baselineJson(const std::string& text)
{
    Poco::JSON::Parser parser;
    const Poco::Dynamic::Var value = parser.parse(text);
    std::ostringstream out;
    Poco::JSON::Stringifier::stringify(value, out, 0, -1);
    g_sink += out.str().size();
}

// Seconds for `repeat` calls.
double timed(const std::function<void()>& call, std::size_t repeat)
{
    const auto start = Clock::now();
    for (std::size_t i = 0; i < repeat; ++i) {
        call();
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// How many calls take about the given time.
std::size_t calibrate(const std::function<void()>& call, double seconds)
{
    std::size_t repeat = 1;
    while (timed(call, repeat) < seconds / 4) {
        repeat *= 2;
    }
    return std::max<std::size_t>(1, repeat * 4);
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string cell(const std::vector<double>& values, const char* format)
{
    char middle[32];
    char low[32];
    char high[32];
    std::snprintf(middle, sizeof middle, format, median(values));
    std::snprintf(low, sizeof low, format, *std::min_element(values.begin(), values.end()));
    std::snprintf(high, sizeof high, format, *std::max_element(values.begin(), values.end()));
    return std::string(middle) + " [" + low + ".." + high + "]";
}

// Runs both sides in alternating pieces; returns per-run figures computed by
// `figure` from the seconds of one piece.
void compare(const char* what, const char* unit, const char* format, const std::function<void()>& project,
             const std::function<void()>& baseline, const std::function<double(double, std::size_t)>& figure,
             unsigned runs, bool higherIsBetter)
{
    const std::size_t repeat = calibrate(baseline, 0.2);
    std::vector<double> projectFigures;
    std::vector<double> baselineFigures;
    std::vector<double> ratios;
    for (unsigned run = 0; run < runs; ++run) {
        double projectSeconds = 0;
        double baselineSeconds = 0;
        // Who goes first alternates from run to run.
        if (run % 2 == 0) {
            projectSeconds = timed(project, repeat);
            baselineSeconds = timed(baseline, repeat);
        } else {
            baselineSeconds = timed(baseline, repeat);
            projectSeconds = timed(project, repeat);
        }
        projectFigures.push_back(figure(projectSeconds, repeat));
        baselineFigures.push_back(figure(baselineSeconds, repeat));
        ratios.push_back(projectFigures.back() / baselineFigures.back());
    }
    std::printf("%-40s %-5s %-28s %-28s %.2f%s\n", what, unit, cell(projectFigures, format).c_str(),
                cell(baselineFigures, format).c_str(), median(ratios), higherIsBetter ? "x" : "x cost");
}

}  // namespace

int main(int argc, char** argv)
{
    const unsigned runs = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 7;
    std::printf("jorrinkit vs baseline, %u alternating runs, median [lowest..highest], ratio = median of per-run "
                "project/baseline\n",
                runs);
    std::printf("%-40s %-5s %-28s %-28s %s\n", "measure", "unit", "jorrinkit", "baseline", "ratio");

    struct Size {
        const char* name;
        std::size_t bytes;
    };
    for (const Size& size : {Size{"1 KB", 1000}, Size{"100 KB", 100 * 1000}, Size{"2 MiB", 2 * 1024 * 1024}}) {
        const std::string text = tolmAnswer(size.bytes);
        const std::string what = std::string("JSON parse+stringify ") + size.name;
        compare(what.c_str(), "MB/s", "%.1f", [&] { projectJson(text); }, [&] { baselineJson(text); },
                [&](double seconds, std::size_t repeat) { return text.size() * repeat / seconds / 1e6; }, runs, true);
    }

    auto perStatement = [](double seconds, std::size_t repeat) { return seconds * 1e9 / repeat; };
    constexpr std::size_t BATCH = 1000;
    const std::string name = "element";
    auto fixed = std::make_shared<tolmutil::ConsoleLogger>(tolmutil::ILogger::Info, "Bench");
    auto configuration = std::make_shared<tolmutil::LoggerConfiguration>();
    configuration->logLevels = {{"Other", "*", tolmutil::ILogger::Trace},
                                {"*", "Sub", tolmutil::ILogger::Trace},
                                {"Bench", "*", tolmutil::ILogger::Info},
                                {"*", "*", tolmutil::ILogger::Error}};
    auto configured = std::make_shared<tolmutil::ConsoleLogger>(configuration, "Bench");
    const std::pair<const char*, std::shared_ptr<tolmutil::ConsoleLogger>> consoles[] = {
        {"disabled log statement, fixed level", fixed}, {"disabled log statement, 4 entries", configured}};
    for (const auto& labelled : consoles) {
        const char* label = labelled.first;
        const std::shared_ptr<tolmutil::ConsoleLogger> console = labelled.second;
        tolmutil::StreamingLogger logger(console);
        compare(
            label, "ns",
            "%.1f",
            [&] {
                for (std::size_t i = 0; i < BATCH; ++i) {
                    logger.logDebug() << "value " << i << " of " << name;
                }
            },
            [&] {
                for (std::size_t i = 0; i < BATCH; ++i) {
                    if (console->isDebug()) {
                        g_sink += i;
                    }
                }
            },
            [&](double seconds, std::size_t repeat) { return perStatement(seconds, repeat * BATCH); }, runs, false);
    }
    return g_sink == 42 ? 1 : 0;
}
