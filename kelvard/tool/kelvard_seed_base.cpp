// Puts the vehicle's base key pair and certificate chain into the crypto
// service stand-in's store, as the plant does before the registration
// program first runs. Used by scripts/run to prepare the demonstration.
//
//   kelvard_seed_base ID KEY.pem CHAIN.pem

#include "trelk/sec/crypto/testing.h"

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace {

bool ReadFile(const char* path, std::string& text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::cerr << "kelvard_seed_base: cannot read " << path << "\n";
        return false;
    }
    std::stringstream content;
    content << in.rdbuf();
    text = content.str();
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: kelvard_seed_base ID KEY.pem CHAIN.pem\n";
        return 2;
    }
    std::string key;
    std::string chain;
    if (!ReadFile(argv[2], key) || !ReadFile(argv[3], chain)) {
        return 1;
    }
    return trelk::sec::crypto::testing::SeedQuarnKeyPair(argv[1], key, chain) ? 0 : 1;
}
