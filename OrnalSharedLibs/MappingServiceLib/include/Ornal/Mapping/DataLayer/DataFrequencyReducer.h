#ifndef ORNAL_MAPPING_DATALAYER_DATAFREQUENCYREDUCER_H
#define ORNAL_MAPPING_DATALAYER_DATAFREQUENCYREDUCER_H

// The frequency reducer a mapping-service data handler carries for its
// Quorel keys. Nothing in the framework drives it yet: it holds per-key
// clocks and a refresh timer that is never started, and is the hook through
// which a service with bus data could ask for its mappings to be refreshed.

#include "Ornal/Util/IUncopyable.h"

#include <Poco/Clock.h>
#include <Poco/Mutex.h>
#include <Poco/Timer.h>

#include <map>

namespace Ornal {
namespace Mapping {
namespace DataLayer {

// Told when the reducer's refresh timer elapses (on the timer's thread).
class IDataFrequencyReducerTimer {
public:
    virtual void processRefreshTimer() = 0;

protected:
    ~IDataFrequencyReducerTimer() = default;
};

template <class Key>
class DataFrequencyReducerTemplate : public Util::IUncopyable {
public:
    // One key's state.
    class FrequencyReducer {
    public:
        virtual ~FrequencyReducer() = default;
        Poco::Clock m_lastPassed;
    };

    explicit DataFrequencyReducerTemplate(IDataFrequencyReducerTimer& timerCallback)
        : m_timerCallback(timerCallback), m_refreshTimer(0, 0), m_timerRunning(false) {}

    ~DataFrequencyReducerTemplate() override {
        m_refreshTimer.stop();
        Poco::FastMutex::ScopedLock lock(m_mutex);
        for (auto& entry : m_reducers) {
            delete entry.second;
        }
    }

private:
    [[maybe_unused]] IDataFrequencyReducerTimer& m_timerCallback;
    // Guards both maps.
    Poco::FastMutex m_mutex;
    std::map<Key, FrequencyReducer*> m_reducers;  // owns its values
    std::map<Key, Poco::Clock> m_lastRefresh;
    Poco::Timer m_refreshTimer;
    [[maybe_unused]] bool m_timerRunning;
};

}  // namespace DataLayer
}  // namespace Mapping
}  // namespace Ornal

#endif
