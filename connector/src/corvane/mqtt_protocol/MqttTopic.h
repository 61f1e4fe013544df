#ifndef CORVANE_MQTT_PROTOCOL_MQTTTOPIC_H
#define CORVANE_MQTT_PROTOCOL_MQTTTOPIC_H

// Checks of topic names (what is published to) and topic filters (what is
// subscribed to) against MQTT 3.1.1. A broker closes the connection on a
// packet that breaks these rules, so such a topic is refused before it is
// stored or sent: resent, it would close every later connection too.
// Stateless; any thread may call.

#include <string>

namespace corvane {
namespace mqtt_protocol {

// 1 to 65535 bytes of well-formed UTF-8 without the null character, control
// characters (U+0001 to U+001F, U+007F to U+009F) or non-characters, which
// brokers may refuse as well; and no wildcard ("+", "#").
bool IsValidTopicName(const std::string& topic);

// The same text rules; "+" only as a whole level, "#" only as the whole
// last level.
bool IsValidTopicFilter(const std::string& filter);

}  // namespace mqtt_protocol
}  // namespace corvane

#endif
