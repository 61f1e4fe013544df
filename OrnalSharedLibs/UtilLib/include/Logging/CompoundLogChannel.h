#ifndef ORNAL_LOGGING_COMPOUNDLOGCHANNEL_H
#define ORNAL_LOGGING_COMPOUNDLOGCHANNEL_H

// A channel that passes every message to its member channels in the order
// added, under one mutex, so that forwarding to the host is serialised
// across threads. The mutex is not recursive: a member channel must not log
// through the framework. addChannel and removeChannel take no lock; they are
// meant for set-up.

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Mutex.h>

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
    Poco::FastMutex m_mutex;
};

}  // namespace Logging

#endif
