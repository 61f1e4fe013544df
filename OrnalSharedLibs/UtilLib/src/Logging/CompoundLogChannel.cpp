#include "Logging/CompoundLogChannel.h"

#include <algorithm>
#include <mutex>

namespace Logging {

CompoundLogChannel::~CompoundLogChannel() = default;

void CompoundLogChannel::addChannel(Poco::AutoPtr<Poco::Channel> channel) {
    std::lock_guard<std::shared_mutex> lock(m_mutex);
    push_back(channel);
}

void CompoundLogChannel::removeChannel(Poco::AutoPtr<Poco::Channel> channel) {
    std::lock_guard<std::shared_mutex> lock(m_mutex);
    const auto it = std::find(begin(), end(), channel);
    if (it != end()) {
        erase(it);
    }
}

void CompoundLogChannel::log(Poco::Message const& message) {
    std::shared_lock<std::shared_mutex> lock(m_mutex);
    for (auto& channel : *this) {
        channel->log(message);
    }
}

}  // namespace Logging
