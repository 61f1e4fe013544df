/*
 * Hands each log message to the held channels in turn, in the order they were added.
 */
#include "Logging/CompoundLogChannel.h"

#include <algorithm>

namespace Logging {

CompoundLogChannel::~CompoundLogChannel() = default;

void CompoundLogChannel::addChannel(Poco::AutoPtr<Poco::Channel> channel) {
    push_back(channel);
}

void CompoundLogChannel::removeChannel(Poco::AutoPtr<Poco::Channel> channel) {
    // Drops the first match only: a channel added twice stays once.
    const auto it = std::find(begin(), end(), channel);
    if (it != end()) {
        erase(it);
    }
}

void CompoundLogChannel::log(Poco::Message const& message) {
    // Held for the whole loop, so messages from several threads never interleave between channels.
    Poco::FastMutex::ScopedLock lock(m_mutex);
    for (auto& channel : *this) {
        channel->log(message);
    }
}

}  // namespace Logging
