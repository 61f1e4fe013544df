#ifndef SOCKS_ZEPH_MESSAGELOGGER_H
#define SOCKS_ZEPH_MESSAGELOGGER_H

#include <string>
#include <utility>
#include <vector>

namespace socks_zeph {

// Values below 10 are requests (a client sends them), from 10 up answers.
enum SocksMessageType : unsigned char {
    kMethodSelectionRequest = 0,
    kUnamePasswdRequest = 1,
    kConnectRequest = 2,
    kMethodSelectionResponse = 10,
    kUnamePasswdResponse = 11,
    kConnectResponse = 12,
    kClientIdResponse = 13,  // method selection answer that assigns a client id
};

// Turns each SOCKS message into a debug line naming it and an info line with
// its decoded fields, both tagged with the connection's client id so that
// concurrent connections can be told apart. The password of the
// authentication request is never printed. Used by the one thread that runs
// its codec's handshake; no locks.
class MessageLogger {
public:
    // The side on which the log is written.
    enum SocksEndpoint : unsigned char {
        kServer = 0,
        kClient = 1,
    };

    explicit MessageLogger(unsigned int clientId);

    void SetClientId(unsigned short clientId);
    void LogClientMessage(const std::vector<unsigned char>& message, SocksMessageType type) const;
    void LogServerMessage(const std::vector<unsigned char>& message, SocksMessageType type) const;
    void PrintMessage(const std::vector<unsigned char>& message, SocksMessageType type,
                      SocksEndpoint endpoint) const;
    // Hook between the two lines of a message; prints nothing.
    void PrintHexMessage(const std::vector<unsigned char>& message, const std::string& head) const;

    std::string AuthMethodString(unsigned char method) const;
    std::string GetCommandString(unsigned char command) const;
    std::string GetAddressTypeString(unsigned char type) const;
    std::string GetErrorString(unsigned char reply) const;
    std::string AuthMethodListLogString(const std::vector<unsigned char>& message, unsigned int position) const;
    // The bytes as text, and whether all count bytes were there.
    std::pair<std::string, bool> GetString(const std::vector<unsigned char>& message, unsigned long position,
                                           unsigned long count) const;
    // Big-endian; the caller makes sure both bytes are there.
    unsigned short GetUint16(const std::vector<unsigned char>& message, unsigned long position) const;

    // The address of the given type (1 IPv4, 4 IPv6) from position on:
    // dotted decimal, or 16 two-digit hex groups joined by ":". A message
    // that ends inside the address gives the bytes present, each followed
    // by its separator, and false.
    static std::pair<std::string, bool> BinaryIpToReadable(const std::vector<unsigned char>& message,
                                                           unsigned char type, unsigned int position);
    // 4 bytes read as IPv4, anything else as IPv6.
    static std::string BinaryIpToReadable(const std::vector<unsigned char>& address);

private:
    std::string Fields(const std::vector<unsigned char>& message, SocksMessageType type) const;
    // The address, port and their labels of a request (2) or reply (12)
    // from byte 4 on.
    std::string AddressFields(const std::vector<unsigned char>& message, bool request) const;

    std::string mClientId;
};

}  // namespace socks_zeph

#endif
