#ifndef TRELK_SEC_CRYPTO_VAULTKEY_H
#define TRELK_SEC_CRYPTO_VAULTKEY_H

// What the vault's key is, decided from what a program knows of it: the
// two key files as last read, the key it holds, and whether another running
// program holds one. Pure; the library reads the files, calls it, and does
// what it says (see the platform README's "Stored files"). Private to the
// crypto service stand-in and its tests.

#include <botan/secmem.h>

#include <array>
#include <cstddef>
#include <string>

namespace trelk {
namespace sec {
namespace crypto {
namespace vaultkey {

using Key = Botan::secure_vector<std::uint8_t>;

// Index of the key files: the one programs of every layout read, and the
// second checked copy.
constexpr std::size_t kMain = 0;
constexpr std::size_t kSecond = 1;

enum class CopyState {
    kMissing,
    kIntact,
    kDamaged,
    // Could not be read (an I/O error, a link, a FIFO): says nothing about
    // its content.
    kUnreadable,
};

struct KeyCopy {
    CopyState state = CopyState::kMissing;
    Key key;              // when intact
    bool legacy = false;  // intact, in the earlier layout without a check
    std::string why;      // when damaged or unreadable
};

struct KeyView {
    std::array<KeyCopy, 2> copies;
    Key held;                 // empty when the program holds no key
    bool othersHold = false;  // another running program holds a key
};

// Where the key to use comes from.
enum class KeySource { kMain, kSecond, kMemory, kNew };

enum class KeyVerdict {
    kUse,    // both copies hold the key in the checked layout
    kWrite,  // the key files must be written first (under the key lock)
    kFail,   // no key can be used or made now
};

struct KeyPlan {
    KeyVerdict verdict = KeyVerdict::kFail;
    KeySource source = KeySource::kNew;
    Key key;                           // empty with KeySource::kNew
    std::array<bool, 2> aside{};       // set the copy aside before writing it
    std::array<bool, 2> write{};       // write the key to the copy
    bool changed = false;              // the vault's key is not the one held
    std::string failure;               // with KeyVerdict::kFail
};

KeyPlan DecideKey(const KeyView& view);

// True when no intact copy in the view holds a key other than this one.
// Only then may an intact copy be used without its repair written: of two
// intact copies that differ, the choice depends on who asks (see
// DecideKey), and only the write makes it every program's.
bool NoOtherIntactKey(const KeyView& view, const Key& key);

}  // namespace vaultkey
}  // namespace crypto
}  // namespace sec
}  // namespace trelk

#endif
