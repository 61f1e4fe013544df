#ifndef SARVIND_STORAGE_SLOTDECISION_H
#define SARVIND_STORAGE_SLOTDECISION_H

// What the refresh-token storage knows of its slots, and the one decision
// taken from it: each user's answer, and which records may go. Pure; the
// storage and its property test ask the same function.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace sarvind {
namespace storage {

// The order of a record's write: the run that wrote it, then its number
// within the run. Run 0 is a record of an earlier version, whose number (0
// when it has none) orders it only among such records. A record of a higher
// order was written later.
struct WriteOrder {
    std::uint64_t run = 0;
    std::uint64_t number = 0;
    bool operator==(const WriteOrder& other) const { return run == other.run && number == other.number; }
    bool operator<(const WriteOrder& other) const {
        return run != other.run ? run < other.run : number < other.number;
    }
};

// One slot as last read or written.
struct SlotContent {
    enum class Kind : unsigned char {
        kUnknown,  // not read since the start, or a write to it was refused
        kEmpty,
        kForeign,  // occupied by something that is no record
        kRecord,
    };
    enum class Record : unsigned char { kToken, kRemoval, kReset };
    Kind kind = Kind::kUnknown;
    Record record = Record::kToken;
    std::string ssoId;  // a token's or a removal's user
    WriteOrder order;
    // Of two tokens of one user written alike (records of earlier versions,
    // or damage): the later expiry, then the greater digest of the record,
    // so that the choice does not hang on where the records lie.
    std::int64_t expiry = 0;
    std::uint64_t digest = 0;
};

using SlotState = std::vector<SlotContent>;

struct Decision {
    // By user, the slot of the token the user's answer is.
    std::map<std::string, std::size_t> tokens;
    // By user, the slot of the user's newest record (token or removal).
    std::map<std::string, std::size_t> newest;
    // The records whose erasure changes no user's answer whatever the
    // unknown slots hold, oldest first.
    std::vector<std::size_t> obsolete;
    bool unknown = false;  // a slot is unknown
};

// The newest reset voids every record older than it. A user's answer is the
// newest of the user's records the reset leaves (of two written alike, the
// removal; of two tokens, see SlotContent::expiry): a token if that is a
// token, else none. Obsolete: what the reset voids, a user's record below a
// newer one of the user, and a removal's or a reset's record once nothing it
// voids is known and no slot is unknown.
Decision Decide(const SlotState& state);

}  // namespace storage
}  // namespace sarvind

#endif
