#ifndef SECVAULT_TEST_TESTPKI_H
#define SECVAULT_TEST_TESTPKI_H

// The test PKI of sim/test_pki.py, made once per test process in a
// directory of its own, and certificates for CSRs signed by its CAs.

#include "lumo_test/SimProcess.h"
#include "lumo_test/TestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>

namespace secvault_test {

class TestPki {
public:
    static TestPki& Get() {
        static TestPki* pki = new TestPki();  // the directory lives as long as the process
        return *pki;
    }
    const std::string& Directory() const { return mTemp.Path(); }
    std::string Path(const std::string& file) const { return mTemp.Path() + "/" + file; }
    std::string Pem(const std::string& name) const { return Read(name + ".pem"); }
    std::string Key(const std::string& name) const { return Read(name + ".key"); }
    std::string Chain(const std::string& name) const { return Read(name + ".chain.pem"); }
    // A certificate for the CSR (PEM) followed by the issuer chain up to the
    // root, valid from now + startDays for days.
    std::string SignCsr(const std::string& csr, int days = 730, int startDays = 0, const std::string& cn = "",
                        const std::string& issuer = "inter") const {
        const std::string csrPath = Path("request.csr");
        const std::string out = Path("signed.pem");
        std::ofstream(csrPath, std::ios::binary) << csr;
        int status = -1;
        const std::string output = lumo_test::RunCommand(
            lumo_test::Python() + " " + lumo_test::SimPath("test_pki.py") + " sign-csr --dir " + Directory() +
                " --csr " + csrPath + " --out " + out + " --issuer " + issuer + " --days " + std::to_string(days) +
                " --start-days " + std::to_string(startDays) + (cn.empty() ? "" : " --cn " + cn) + " 2>&1",
            &status);
        EXPECT_EQ(status, 0) << output;
        return Read("signed.pem");
    }
    static std::string ReadFile(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

private:
    TestPki() {
        int status = -1;
        const std::string output = lumo_test::RunCommand(
            lumo_test::Python() + " " + lumo_test::SimPath("test_pki.py") + " make --out " + mTemp.Path() + " 2>&1",
            &status);
        EXPECT_EQ(status, 0) << output;
    }
    std::string Read(const std::string& file) const { return ReadFile(Path(file)); }

    lumo_test::TempDirectory mTemp{"test-pki"};
};

}  // namespace secvault_test

#endif
