#ifndef KELVARD_CRYPTOAPIINSTANCE_H
#define KELVARD_CRYPTOAPIINSTANCE_H

// The registration program takes its crypto service provider from the same
// process-wide owner as the trust-store update program: one class, kept in
// gorlan/, under the name this program's code uses.
#include "gorlan/CryptoApiInstance.h"

namespace kelvard {

using CryptoApiInstance = gorlan::CryptoApiInstance;

}  // namespace kelvard

#endif
