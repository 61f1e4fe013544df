#ifndef ORNAL_NET_WEBSOCKETDATAOBJECTSPLITTER_H
#define ORNAL_NET_WEBSOCKETDATAOBJECTSPLITTER_H

// A WebSocket client may put several JSON objects into one text frame, one
// per line. The splitter takes each data event of the connection manager,
// cuts its text into single objects and raises one data event of its own
// per object, on the thread that raised the manager's event (its worker).
// Objects split across frames are not joined.

#include "Ornal/Net/WebsocketConnectionManager.h"

#include <memory>
#include <string>
#include <vector>

namespace Ornal {
namespace Net {

class ISplitStrategy {
public:
    virtual ~ISplitStrategy();
    // Appends the pieces of text to pieces; true when pieces is not empty.
    virtual bool splitJsonDataObjectString(const std::string& text, std::vector<std::string>& pieces) const = 0;
};

// Cuts at every character of the delimiter set (ETX), dropping empty pieces.
class ETXSplitStrategy : public ISplitStrategy {
public:
    explicit ETXSplitStrategy(std::string delimiter);
    bool splitJsonDataObjectString(const std::string& text, std::vector<std::string>& pieces) const override;

private:
    std::string m_delimiter;
};

// Marks every "}" followed by carriage returns, at least one line feed and
// "{" as a boundary (the line break becomes ETX), then cuts with its ETX
// strategy. One pass over the text.
class NewlineSplitStrategy : public ISplitStrategy {
public:
    NewlineSplitStrategy();
    bool splitJsonDataObjectString(const std::string& text, std::vector<std::string>& pieces) const override;

private:
    std::string m_delimiter;
    ETXSplitStrategy m_etxStrategy;
};

class WebsocketDataObjectSplitter : public IWebsocketDataEventDispatcher {
public:
    WebsocketDataObjectSplitter();
    ~WebsocketDataObjectSplitter() override;

    WebsocketDataObjectSplitter(const WebsocketDataObjectSplitter&) = delete;
    WebsocketDataObjectSplitter& operator=(const WebsocketDataObjectSplitter&) = delete;

    // Bound to the manager's m_dataEvent. A listener's exception propagates.
    void onDataBlockAvailable(const WebsocketDataEventPayload& payload);
    bool splitJsonDataObjectString(const std::string& text, std::vector<std::string>& pieces) const;

    // A line feed.
    static std::string GetSplitDelemiter();

private:
    std::unique_ptr<ISplitStrategy> m_strategy;
};

}  // namespace Net
}  // namespace Ornal

#endif
