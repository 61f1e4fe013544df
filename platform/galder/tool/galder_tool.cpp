// The signing and unwrapping tool of the signed-container stand-in, for the
// simulators of the backend and for tests:
//
//   galder_tool sign --key KEY.pem --chain CHAIN.pem [--timestamp N] [--id ID]
//                    [--content TYPE]
//       reads the payload on stdin, writes the container on stdout; KEY.pem
//       is a PKCS#8 PEM private key, CHAIN.pem the signer's chain (signer
//       first); TYPE "truststore" makes it a trust-store container, whose
//       content the decoder checks (the tool signs it unchecked)
//   galder_tool unwrap --root ROOT.pem [--info FILE]
//       reads a container on stdin, verifies it against ROOT.pem now (and
//       a trust-store container's content), writes
//       the payload on stdout and {"timestamp": N, "id": "..."} to FILE;
//       exit status 1 and the result code on stderr when it is refused

#include "../src/ContainerFormat.h"

#include <botan/auto_rng.h>
#include <botan/data_src.h>
#include <botan/pkcs8.h>
#include <botan/pubkey.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <string>

namespace {

std::string ReadAll(std::istream& in) {
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return ReadAll(in);
}

int Usage() {
    std::cerr << "usage: galder_tool sign --key KEY --chain CHAIN [--timestamp N] [--id ID] [--content TYPE] < payload\n"
                 "       galder_tool unwrap --root ROOT [--info FILE] < container\n";
    return 2;
}

std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (const unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof(escaped), "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        return Usage();
    }
    const std::string command = argv[1];
    std::map<std::string, std::string> options;
    for (int i = 2; i + 1 < argc; i += 2) {
        options[argv[i]] = argv[i + 1];
    }
    namespace format = trelk::sec::galder::format;
    try {
        if (command == "sign" && options.count("--key") && options.count("--chain")) {
            Botan::DataSource_Memory keySource(ReadFile(options["--key"]));
            const auto key = Botan::PKCS8::load_key(keySource);
            trelk::sec::galder::AuxiliaryData aux;
            aux.timestamp = options.count("--timestamp") ? std::stoll(options["--timestamp"]) : 0;
            aux.containerId = options["--id"];
            aux.text = options["--content"];
            const std::string container = format::Compose(
                ReadAll(std::cin), aux, ReadFile(options["--chain"]),
                [&key](const std::string& signedPart, std::vector<std::uint8_t>& signature) {
                    Botan::AutoSeeded_RNG rng;
                    Botan::PK_Signer signer(*key, rng, "EMSA1(SHA-256)", Botan::DER_SEQUENCE);
                    signature = signer.sign_message(reinterpret_cast<const std::uint8_t*>(signedPart.data()),
                                                    signedPart.size(), rng);
                    return true;
                });
            std::cout << container;
            return container.empty() ? 1 : 0;
        }
        if (command == "unwrap" && options.count("--root")) {
            format::Parsed parsed;
            auto code = format::Parse(ReadAll(std::cin), parsed);
            if (code == 0) {
                code = format::Open(parsed, ReadFile(options["--root"]), std::chrono::system_clock::now());
            }
            if (code != 0) {
                std::cerr << "refused: " << static_cast<unsigned>(code) << "\n";
                return 1;
            }
            if (options.count("--info")) {
                std::ofstream(options["--info"]) << "{\"timestamp\": " << parsed.aux.timestamp
                                                 << ", \"id\": " << JsonString(parsed.aux.containerId) << "}\n";
            }
            std::cout << parsed.payload;
            return 0;
        }
    } catch (const std::exception& e) {
        std::cerr << "galder_tool: " << e.what() << "\n";
        return 1;
    }
    return Usage();
}
