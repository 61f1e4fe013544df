/*
 * Writes, reads and verifies the signed text container. Compose builds the lines in a fixed order,
 * hands everything before the signature line to the caller's signer and appends what it returns.
 * Parse goes the other way and fills a Parsed; it checks form only, so the result proves nothing
 * until Verify or Open accepts it. Open runs Verify first and the trust-store checks after it, so
 * content is judged only once signature and chain hold.
 */
#include "ContainerFormat.h"

#include <botan/base64.h>
#include <botan/certstor.h>
#include <botan/data_src.h>
#include <botan/pubkey.h>
#include <botan/x509cert.h>
#include <botan/x509path.h>

#include <sstream>

namespace trelk {
namespace sec {
namespace galder {
namespace format {

namespace {

constexpr const char* kMagic = "GALDER-1\n";
// The order is part of the format: Compose writes its lines in this order and Parse picks values
// by index, 0 for the payload, 1 for the timestamp, 6 for the signature. A change must be made in
// all three places.
const char* const kFields[] = {"payload", "timestamp", "id", "text", "data", "signer", "signature"};

std::string Encode(const std::string& bytes) {
    return Botan::base64_encode(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

bool Decode(const std::string& text, std::string& out) {
    try {
        // The false makes Botan refuse white space instead of skipping it, so a field with stray
        // blanks ends as kMalformedContainer.
        const auto bytes = Botan::base64_decode(text, false);
        out.assign(bytes.begin(), bytes.end());
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

std::vector<Botan::X509_Certificate> Certificates(const std::string& text) {
    static const std::string kBegin = "-----BEGIN CERTIFICATE-----";
    static const std::string kEnd = "-----END CERTIFICATE-----";
    std::vector<Botan::X509_Certificate> certificates;
    // Without a PEM header the whole text is taken as one DER certificate. The constructor throws
    // if it is not, and Verify turns that into a result code.
    if (text.find(kBegin) == std::string::npos) {
        certificates.emplace_back(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
        return certificates;
    }
    for (std::size_t at = text.find(kBegin); at != std::string::npos; at = text.find(kBegin, at)) {
        const std::size_t end = text.find(kEnd, at);
        if (end == std::string::npos) {
            throw std::invalid_argument("unterminated PEM certificate");
        }
        Botan::DataSource_Memory source(text.substr(at, end + kEnd.size() - at));
        certificates.emplace_back(source);
        at = end + kEnd.size();
    }
    return certificates;
}

}  // namespace

std::string Compose(const std::string& payload, const AuxiliaryData& aux, const std::string& signerChain,
                    const Signer& sign) {
    std::string text = kMagic;
    text += "payload:" + Encode(payload) + "\n";
    text += "timestamp:" + std::to_string(aux.timestamp) + "\n";
    text += "id:" + Encode(aux.containerId) + "\n";
    text += "text:" + Encode(aux.text) + "\n";
    text += "data:" + Encode(std::string(aux.data.begin(), aux.data.end())) + "\n";
    text += "signer:" + Encode(signerChain) + "\n";
    std::vector<std::uint8_t> signature;
    // The signer gets the text up to and including the LF of the signer line, the same octets that
    // Parse cuts out as signedPart. A failed or empty signature gives an empty string, never an
    // unsigned container.
    if (!sign(text, signature) || signature.empty()) {
        return {};
    }
    text += "signature:" + Botan::base64_encode(signature) + "\n";
    return text;
}

GALDERResultCode Parse(const std::string& container, Parsed& parsed) {
    if (container.rfind(kMagic, 0) != 0 || container.empty() || container.back() != '\n') {
        return kMalformedContainer;
    }
    std::vector<std::string> values;
    std::size_t at = std::string(kMagic).size();
    std::size_t signatureLine = 0;
    for (const char* field : kFields) {
        const std::string prefix = std::string(field) + ":";
        const std::size_t end = container.find('\n', at);
        // A missing, repeated or reordered field fails the name comparison. In the first round at
        // is 9, just past the magic and its LF, so the payload's value starts at 9 + 8 = 17.
        if (end == std::string::npos || container.compare(at, prefix.size(), prefix) != 0) {
            return kMalformedContainer;
        }
        if (std::string(field) == "signature") {
            signatureLine = at;
        }
        values.push_back(container.substr(at + prefix.size(), end - at - prefix.size()));
        at = end + 1;
    }
    if (at != container.size()) {
        return kMalformedContainer;
    }
    std::string data;
    std::string signature;
    // On failure parsed may already hold some decoded fields, so callers must go by the result
    // code.
    if (!Decode(values[0], parsed.payload) || !Decode(values[2], parsed.aux.containerId) ||
        !Decode(values[3], parsed.aux.text) || !Decode(values[4], data) || !Decode(values[5], parsed.signerChain) ||
        !Decode(values[6], signature)) {
        return kMalformedContainer;
    }
    const std::string& timestamp = values[1];
    const std::size_t digits = timestamp.rfind('-', 0) == 0 ? 1 : 0;
    // Twenty characters hold a minus sign and 19 digits. A lone "-" has size 1 and digits 1 and is
    // refused here; 9223372036854775808 passes and is refused below, where stoll throws.
    if (timestamp.size() <= digits || timestamp.size() > 20 ||
        timestamp.find_first_not_of("0123456789", digits) != std::string::npos) {
        return kMalformedContainer;
    }
    try {
        parsed.aux.timestamp = std::stoll(timestamp);
    } catch (const std::exception&) {
        return kMalformedContainer;
    }
    parsed.aux.data.assign(data.begin(), data.end());
    parsed.signature.assign(signature.begin(), signature.end());
    // Cut from the received text, not composed again from the decoded fields, so the signature is
    // checked over the octets as they arrived.
    parsed.signedPart = container.substr(0, signatureLine);
    return kSuccess;
}

GALDERResultCode Verify(const Parsed& parsed, const std::string& roots, std::chrono::system_clock::time_point now) {
    std::vector<Botan::X509_Certificate> chain;
    try {
        chain = Certificates(parsed.signerChain);
    } catch (const std::exception&) {
        return kInvalidSignerCertificate;
    }
    if (chain.empty()) {
        return kInvalidSignerCertificate;
    }
    // Checked ahead of the verifier so that a badly encoded signature gets its own code instead of
    // kInvalidSignature.
    const GALDERResultCode encoding = CheckSignatureEncoding(parsed.signature);
    if (encoding != kSuccess) {
        return encoding;
    }
    try {
        const auto key = chain.front().load_subject_public_key();
        Botan::PK_Verifier verifier(*key, "EMSA1(SHA-256)", Botan::DER_SEQUENCE);
        if (!verifier.verify_message(reinterpret_cast<const std::uint8_t*>(parsed.signedPart.data()),
                                     parsed.signedPart.size(), parsed.signature.data(), parsed.signature.size())) {
            return kInvalidSignature;
        }
    } catch (const std::exception&) {
        return kInvalidSignature;
    }
    try {
        Botan::Certificate_Store_In_Memory anchors;
        // Roots that cannot be read throw here and give kUntrustedSigner, the same as a chain that
        // reaches none of them.
        for (const auto& root : Certificates(roots)) {
            anchors.add_certificate(root);
        }
        const auto result = Botan::x509_path_validate(chain, Botan::Path_Validation_Restrictions(), anchors, "",
                                                      Botan::Usage_Type::UNSPECIFIED, now);
        return result.successful_validation() ? kSuccess : kUntrustedSigner;
    } catch (const std::exception&) {
        return kUntrustedSigner;
    }
}

GALDERResultCode Open(const Parsed& parsed, const std::string& roots, std::chrono::system_clock::time_point now) {
    const GALDERResultCode code = Verify(parsed, roots, now);
    // Any other content type is accepted on its signature and chain alone.
    if (code != kSuccess || parsed.aux.text != kTrustStoreContent) {
        return code;
    }
    return CheckTrustStoreContainer(parsed);
}

}  // namespace format
}  // namespace galder
}  // namespace sec
}  // namespace trelk
