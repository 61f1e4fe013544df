/*
 * Declares the GALDER container generator: the public call contains exceptions, the private one
 * does the work and may throw.
 */
#ifndef KELVARD_GALDERGENERATORFNDGALDER_H
#define KELVARD_GALDERGENERATORFNDGALDER_H

#include "kelvard/GalderGeneratorIf.h"

namespace kelvard {

class GalderGeneratorFndGalder : public GalderGeneratorIf {
public:
    std::string ConstructContainer(const std::vector<unsigned char>& csr) override;

private:
    std::string Construct(const std::vector<unsigned char>& csr);
};

}  // namespace kelvard

#endif
