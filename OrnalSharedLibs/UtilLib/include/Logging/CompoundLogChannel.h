#ifndef ORNAL_LOGGING_COMPOUNDLOGCHANNEL_H
#define ORNAL_LOGGING_COMPOUNDLOGCHANNEL_H

// A channel that passes every message to its member channels in the order
// added. Threads log side by side (a line held by one does not hold up the
// others): the member channels must be thread-safe. Adding and removing
// channels waits for the lines being passed on; a member channel must not
// add or remove channels while it logs.

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>

#include <shared_mutex>
#include <vector>

namespace Logging {

class CompoundLogChannel : public Poco::Channel, public std::vector<Poco::AutoPtr<Poco::Channel>> {
public:
    void addChannel(Poco::AutoPtr<Poco::Channel> channel);
    // Removes the first occurrence of the channel.
    void removeChannel(Poco::AutoPtr<Poco::Channel> channel);
    void log(Poco::Message const& message) override;

protected:
    ~CompoundLogChannel() override;

private:
    // Shared while a message is passed on; alone to change the members.
    std::shared_mutex m_mutex;
};

}  // namespace Logging

#endif
