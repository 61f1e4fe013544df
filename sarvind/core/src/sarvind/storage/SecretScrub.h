#ifndef SARVIND_STORAGE_SECRETSCRUB_H
#define SARVIND_STORAGE_SECRETSCRUB_H

#include <botan/mem_ops.h>

#include <string>

namespace sarvind {
namespace storage {

// Overwrites the string's whole buffer with zeros (in a way the compiler
// keeps) and empties it, so that a refresh token does not linger in freed
// memory.
inline void ScrubString(std::string& text) {
    text.assign(text.capacity(), '\0');
    Botan::secure_scrub_memory(&text[0], text.size());
    text.clear();
}

}  // namespace storage
}  // namespace sarvind

#endif
