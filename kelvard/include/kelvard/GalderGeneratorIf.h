#ifndef KELVARD_GALDERGENERATORIF_H
#define KELVARD_GALDERGENERATORIF_H

#include <memory>
#include <string>
#include <vector>

namespace kelvard {

// Wraps the certificate signing request in a signed container, signed with
// the ECU base certificate's key inside the crypto service. No state; every
// call opens the crypto objects anew. Called on the dispatcher thread.
class GalderGeneratorIf {
public:
    static std::shared_ptr<GalderGeneratorIf> Create();

    virtual ~GalderGeneratorIf() = default;
    // The container, or empty (logged) on any failure; never throws.
    virtual std::string ConstructContainer(const std::vector<unsigned char>& csr) = 0;
};

}  // namespace kelvard

#endif
