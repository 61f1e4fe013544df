#ifndef UTILS_UNIQUEID_H
#define UTILS_UNIQUEID_H

#include "lumo_logging/LUMOLogging.h"
#include "corvane/CallbackGate.h"

#include <limits>
#include <mutex>
#include <set>

namespace utils {

// A pool of ids from 1 to the largest value of T, handed out in cyclic
// increasing order and skipping ids still in use. 0 means "exhausted".
// Any thread may call it.
template <typename T>
class UniqueId {
public:
    UniqueId() = default;
    UniqueId(const UniqueId&) = delete;
    UniqueId& operator=(const UniqueId&) = delete;

    T GetNewId() {
        std::lock_guard<corvane::ConnectorMutex> lock(mMutex);
        if (mIdsInUse.size() > static_cast<std::size_t>(kLargest - 1)) {
            lumo_logging::LUMOLogging::LogError("No free identification numbers found");
            return 0;
        }
        do {
            mLastId = (mLastId == kLargest) ? static_cast<T>(1) : static_cast<T>(mLastId + 1);
        } while (mIdsInUse.count(mLastId) != 0);
        mIdsInUse.insert(mLastId);
        return mLastId;
    }

    void ReleaseId(T id) {
        std::lock_guard<corvane::ConnectorMutex> lock(mMutex);
        mIdsInUse.erase(id);
    }

private:
    static constexpr T kLargest = std::numeric_limits<T>::max();

    T mLastId = 0;
    corvane::ConnectorMutex mMutex{"UniqueId::mMutex"};  // guards mLastId and mIdsInUse
    std::set<T> mIdsInUse;
};

}  // namespace utils

#endif
