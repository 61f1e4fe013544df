#ifndef CORVANE_MQTT_PROTOCOL_MQTTTOPIC_H
#define CORVANE_MQTT_PROTOCOL_MQTTTOPIC_H

// Checks of topic names (what is published to) and topic filters (what is
// subscribed to) against MQTT 3.1.1. A broker closes the connection on a
// packet that breaks these rules, so such a topic is refused before it is
// stored or sent: resent, it would close every later connection too.
// Stateless; any thread may call.

#include <cstddef>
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

// How a topic appears in a log line: printable ASCII as it is, every other
// byte (and the backslash) as \xNN; a longer topic is cut after
// kLoggedTopicBytes of its bytes and followed by "... (N bytes)". A refused
// topic may be anything a caller passed: invalid UTF-8, control characters,
// 64 KiB.
constexpr std::size_t kLoggedTopicBytes = 200;
std::string LoggableTopic(const std::string& topic);

}  // namespace mqtt_protocol
}  // namespace corvane

#endif
