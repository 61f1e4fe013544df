#include "Ornal/Net/WebsocketDataObjectSplitter.h"

#include <Poco/RegularExpression.h>
#include <Poco/StringTokenizer.h>

namespace Ornal {
namespace Net {

namespace {

const std::string kEtx(1, '\x03');
const std::string kSplitDelimiter = "\n";

}  // namespace

ISplitStrategy::~ISplitStrategy() = default;

ETXSplitStrategy::ETXSplitStrategy(std::string delimiter) : m_delimiter(std::move(delimiter)) {}

bool ETXSplitStrategy::splitJsonDataObjectString(const std::string& text, std::vector<std::string>& pieces) const {
    const Poco::StringTokenizer tokens(text, m_delimiter, Poco::StringTokenizer::TOK_IGNORE_EMPTY);
    pieces.insert(pieces.end(), tokens.begin(), tokens.end());
    return !pieces.empty();
}

NewlineSplitStrategy::NewlineSplitStrategy() : m_delimiter(kEtx), m_etxStrategy(kEtx) {}

bool NewlineSplitStrategy::splitJsonDataObjectString(const std::string& text,
                                                      std::vector<std::string>& pieces) const {
    // "}", any carriage returns, at least one line feed, "{" (raw CR and LF).
    static const Poco::RegularExpression pattern("(}\r*\n+{)", Poco::RegularExpression::RE_DOTALL, true);
    static const std::string replacement = "}" + kEtx + "{";
    // Each boundary is replaced once, scanning on from the end of the last
    // match: the text is passed over once, however many boundaries it has.
    std::string marked;
    marked.reserve(text.size());
    std::string::size_type offset = 0;
    Poco::RegularExpression::Match match;
    while (offset < text.size() && pattern.match(text, offset, match) > 0 && match.offset != std::string::npos) {
        marked.append(text, offset, match.offset - offset);
        marked += replacement;
        offset = match.offset + match.length;
    }
    marked.append(text, offset, std::string::npos);
    return m_etxStrategy.splitJsonDataObjectString(marked, pieces);
}

WebsocketDataObjectSplitter::WebsocketDataObjectSplitter() : m_strategy(new NewlineSplitStrategy) {
    m_dataEvent.enable();
}

WebsocketDataObjectSplitter::~WebsocketDataObjectSplitter() = default;

void WebsocketDataObjectSplitter::onDataBlockAvailable(const WebsocketDataEventPayload& payload) {
    std::vector<std::string> pieces;
    if (!m_strategy->splitJsonDataObjectString(payload.data, pieces)) {
        return;
    }
    // Each piece travels in a payload of its own that shares nothing with
    // the frame's: a frame of many small requests costs its size once, not
    // once per request. Between pieces the connection is asked whether it is
    // still served: the rest of a frame from a closed peer is dropped.
    for (std::size_t index = 0; index < pieces.size(); ++index) {
        if (index > 0 && payload.proxy != nullptr && !payload.proxy->isServed()) {
            return;
        }
        WebsocketDataEventPayload delivered{payload.proxy, payload.auxText, std::move(pieces[index]), payload.flags};
        m_dataEvent.notify(this, delivered);
        std::string().swap(pieces[index]);
    }
}

bool WebsocketDataObjectSplitter::splitJsonDataObjectString(const std::string& text,
                                                            std::vector<std::string>& pieces) const {
    return m_strategy->splitJsonDataObjectString(text, pieces);
}

std::string WebsocketDataObjectSplitter::GetSplitDelemiter() {
    return kSplitDelimiter;
}

}  // namespace Net
}  // namespace Ornal
