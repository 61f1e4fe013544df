// Provisions the crypto service stand-in's key manager store as the plant
// does, for demonstrations outside the tests:
//
//   secvault_seed certificate ID CERT.pem
//       stores the certificate (one PEM certificate) under ID, encrypted
//       like every item, in the stand-in's directory

#include "trelk/sec/crypto/testing.h"

#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

int main(int argc, char** argv) {
    if (argc != 4 || std::string(argv[1]) != "certificate") {
        std::cerr << "usage: secvault_seed certificate ID CERT.pem\n";
        return 2;
    }
    std::ifstream in(argv[3], std::ios::binary);
    const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) {
        std::cerr << "secvault_seed: cannot read " << argv[3] << "\n";
        return 1;
    }
    return trelk::sec::crypto::testing::SeedQuarnCertificate(argv[2], pem) ? 0 : 1;
}
