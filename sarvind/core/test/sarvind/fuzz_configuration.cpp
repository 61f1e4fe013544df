// The configuration file as any bytes: loading never crashes, and every value
// it leaves is either the file's or the default, within its width.
#include "sarvind/SVNDConfigurationManager.h"

#include "ini_file_reader/IniFileReader.h"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

// Ignores the path the manager asks for and reads the fuzzer's file instead, so the input reaches
// the real parser without touching an installed configuration.
class FileReader : public ini_file_reader::IniFileReaderIf {
public:
    explicit FileReader(std::string file) : mFile(std::move(file)) {}
    std::int64_t ReadIniFile(std::string, std::shared_ptr<Settings> settings) override {
        return mReader.ReadIniFile(mFile, settings);
    }
    std::int64_t ReadIniFile(std::string, std::shared_ptr<Settings> settings, bool removeWhitespace) override {
        return mReader.ReadIniFile(mFile, settings, removeWhitespace);
    }

private:
    std::string mFile;
    ini_file_reader::IniFileReader mReader;
};

void Check(bool condition) {
    // Aborting makes the fuzzer record a broken rule as a crash, and unlike assert it also works
    // with NDEBUG defined.
    if (!condition) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The process id keeps fuzzers running in parallel from overwriting each other's input.
    static const std::string file = "/tmp/fuzz_configuration." + std::to_string(getpid()) + ".ini";
    {
        // Truncation removes the tail of a longer earlier input, and the end of the block flushes
        // and closes the file before it is loaded.
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    sarvind::SVNDConfigurationManager manager(std::make_shared<FileReader>(file));
    const bool loaded = manager.LoadConfiguration();
    // These two are promised only by a successful load; the two below must be non-empty even after
    // a failed one.
    if (loaded) {
        Check(!manager.GetBackendSocksOid().empty());
        Check(!manager.GetConnectionStateTid().empty());
    }
    Check(!manager.GetSvndZephPrefix().empty());
    Check(!manager.GetVeskarOnlineFqn().empty());
    unlink(file.c_str());
    return 0;
}
