// The library seen from outside: installed with its package, it builds into
// a separate project and exports only its public interface; the generator
// refuses tables that break the pattern.

#include "lumo_test/TestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace ornal_client_test {
namespace {

using ::testing::HasSubstr;

// The steps build on each other: install, configure, compile, run, then list the symbols of the
// installed library. Each step up to the compile is asserted, because a later one would only fail
// confusingly after it; the command output is printed as the reason.
TEST(HollenLibraryTest, InstallsAndLinksFromOutside) {
    lumo_test::TempDirectory dir("hollen-package");
    ASSERT_FALSE(dir.Path().empty());
    const std::string cmake = LUMO_CMAKE_COMMAND;
    const std::string prefix = dir.Path() + "/prefix";
    int status = 0;
    // The three parts go into one prefix, since the consumer project is given a single
    // CMAKE_PREFIX_PATH to find them.
    for (const char* part : {"/Jorrin", "/ornal-client", "/clamp-control-client"}) {
        const std::string output = lumo_test::RunCommand(
            cmake + " --install " + LUMO_BINARY_DIR + part + " --prefix " + prefix + " 2>&1", &status);
        ASSERT_EQ(status, 0) << output;
    }
    // The escaped quotes keep the linker flags one shell argument even if LUMO_CONSUMER_FLAGS
    // contains spaces. Stderr is joined to stdout so that CMake's messages reach the failure text.
    std::string output = lumo_test::RunCommand(cmake + " -S " + LUMO_HOLLEN_CONSUMER_SOURCE + " -B " + dir.Path() +
                                                   "/build -DCMAKE_PREFIX_PATH=" + prefix +
                                                   " \"-DCMAKE_EXE_LINKER_FLAGS=" + LUMO_CONSUMER_FLAGS + "\" 2>&1",
                                               &status);
    ASSERT_EQ(status, 0) << output;
    output = lumo_test::RunCommand(cmake + " --build " + dir.Path() + "/build 2>&1", &status);
    ASSERT_EQ(status, 0) << output;
    output = lumo_test::RunCommand(dir.Path() + "/build/consumer 2>&1", &status);
    EXPECT_EQ(status, 0) << output;
    EXPECT_THAT(output, HasSubstr("consumer ok"));
    // Only the library's own namespaces and the logging facade leave it.
    output = lumo_test::RunCommand("nm -DC --defined-only " + prefix +
                                       "/lib/libhollen.so | awk '{ $1=\"\"; $2=\"\"; print }'",
                                   &status);
    // nm prints address, type letter and demangled name; awk blanks the first two, so a line holds
    // just the name, whose own spaces survive as separate words.
    std::istringstream lines(output);
    int exported = 0;
    for (std::string line; std::getline(lines, line);) {
        ++exported;
        // A symbol passes if one of these texts occurs in its name. Besides the namespaces, the
        // list admits what the compiler and the standard library put into a shared object, such as
        // type information, virtual tables and instantiated templates. A new public namespace has
        // to be added here.
        EXPECT_TRUE(line.find("tolmobjects_TOLM::") != std::string::npos ||
                    line.find("ornal_client::") != std::string::npos ||
                    line.find("clampcontrolclient::") != std::string::npos || line.find("tolm::") != std::string::npos ||
                    line.find("lumo_logging::") != std::string::npos || line.find("typeinfo") != std::string::npos ||
                    line.find("vtable") != std::string::npos || line.find("std::") != std::string::npos ||
                    line.find("__") != std::string::npos || line.find("_init") != std::string::npos ||
                    line.find("_fini") != std::string::npos)
            << "exported: " << line;
    }
    // Without this check an empty listing, for example after a failed nm, would pass, as the loop
    // above would not run once.
    EXPECT_GT(exported, 0);
}

// Each table breaks a single rule, and the generator must both fail and name that rule, so a crash
// for another reason does not pass.
TEST(HollenGeneratorTest, RefusesTablesThatBreakThePattern) {
    lumo_test::TempDirectory dir("hollen-generator");
    struct Case {
        const char* table;
        const char* error;
    };
    // In order: key "b" stands before "a"; a textList is used in the style exportedTables; the
    // enumeration lists "v" twice; and a field takes the key "id", which the common fields already
    // use.
    const std::vector<Case> cases = {
        {R"({"unit":"X","serviceClass":"XService","serviceName":"X","facility":"X","style":"exportedTables","resources":[
             {"name":"r","class":"R","fields":[{"key":"b","kind":"text"},{"key":"a","kind":"text"}]}]})",
         "ascending order"},
        {R"({"unit":"X","serviceClass":"XService","serviceName":"X","facility":"X","style":"exportedTables","resources":[
             {"name":"r","class":"R","fields":[{"key":"a","kind":"textList"}]}]})",
         "privateTables"},
        {R"({"unit":"X","serviceClass":"XService","serviceName":"X","facility":"X","style":"exportedTables","resources":[
             {"name":"r","class":"R","fields":[{"key":"a","kind":"enum","values":["v","v"]}]}]})",
         "distinct texts"},
        {R"({"unit":"X","serviceClass":"XService","serviceName":"X","facility":"X","style":"exportedTables","resources":[
             {"name":"r","class":"R","fields":[{"key":"id","kind":"text"}]}]})",
         "common field"},
    };
    for (const auto& c : cases) {
        const std::string table = dir.Path() + "/X.json";
        // The stream is a temporary and closes at the end of this statement, so the table is
        // completely on disk before the generator reads it. Every case overwrites the same file.
        std::ofstream(table) << c.table;
        int status = 0;
        const std::string output = lumo_test::RunCommand(std::string(LUMO_PYTHON3) + " " + LUMO_HOLLEN_GENERATOR + " " +
                                                             table + " " + dir.Path() + "/out 2>&1",
                                                         &status);
        EXPECT_NE(status, 0) << c.table;
        EXPECT_THAT(output, HasSubstr(c.error));
    }
    // The tables of the repository all generate.
    int status = 0;
    // "exit 1" ends the loop at the first table that fails; otherwise the status would be that of
    // the last table alone and an earlier failure would be lost.
    const std::string output = lumo_test::RunCommand(
        std::string("for t in ") + LUMO_HOLLEN_TABLES + "/*.json; do " + LUMO_PYTHON3 + " " + LUMO_HOLLEN_GENERATOR +
            " \"$t\" " + dir.Path() + "/all --service-handle || exit 1; done 2>&1",
        &status);
    EXPECT_EQ(status, 0) << output;
}

}  // namespace
}  // namespace ornal_client_test
