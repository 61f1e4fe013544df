#ifndef SOCKS_ZEPH_SOCKSCLIENTPROTOCOL_H
#define SOCKS_ZEPH_SOCKSCLIENTPROTOCOL_H

#include "socks_zeph/ConnectionData.h"
#include "socks_zeph/MessageLogger.h"
#include "socks_zeph/SocksClientProtocolIf.h"
#include "zoltry_socket/StreamProtocol.h"

#include <memory>
#include <string>
#include <vector>

namespace socks_zeph {

// Client side of SOCKS5 (RFC 1928) with username/password authentication
// (RFC 1929) toward the local proxy daemon. One object runs one handshake on
// one stream and leaves the reply in the shared ConnectionData.
//
// With client-id negotiation on, the private method 254 is offered as well
// and the daemon answers the method selection with a 16-bit client id
// instead of version and method; that id then tags every log line of the
// connection.
//
// One thread runs the handshake; another thread may only disconnect the
// stream, which makes the blocked read fail. The password goes to the
// daemon and to no log line.
class SocksClientProtocol : public SocksClientProtocolIf, public zoltry_socket::StreamProtocol {
public:
    SocksClientProtocol(std::shared_ptr<zoltry_socket::StreamCommunicatorIf> stream,
                        std::shared_ptr<ConnectionData> data, std::shared_ptr<MessageLogger> log,
                        unsigned short clientId, std::string prefix);
    SocksClientProtocol(std::shared_ptr<zoltry_socket::StreamCommunicatorIf> stream,
                        std::shared_ptr<ConnectionData> data, unsigned short clientId, std::string prefix);
    // Client-id negotiation on, client id 0.
    SocksClientProtocol(std::shared_ptr<ConnectionData> data,
                        std::shared_ptr<zoltry_socket::StreamCommunicatorIf> stream, std::string prefix);

    // The handshake with CONNECT.
    unsigned char EstablishConnectionWithGateway() override;
    unsigned char EstablishConnectionWithGateway(unsigned char command);
    void SetCommunicator(std::shared_ptr<zoltry_socket::StreamCommunicatorIf> stream) override;

    // The steps of the handshake; each returns 0 or its failure byte.
    unsigned char SendMethodSelectionRequest() const;
    unsigned char HandleMethodSelectionResp();
    unsigned char SendUnamePasswdRequest() const;
    unsigned char HandleUnamePasswdResp() const;
    unsigned char SendConnectRequest(unsigned char command) const;
    unsigned char HandleConnectResp() const;
    // Reads the bind address of a reply of the given type into address and
    // appends the bytes read to logged; address stays empty on failure.
    unsigned char GetBindAddress(unsigned char type, std::string& address, std::vector<unsigned char>& logged) const;

    // One write of the whole message; true when all of it went out.
    bool WriteMessageToSocket(const std::vector<unsigned char>& message) const;

    unsigned short GetClientId() const { return mClientId; }

private:
    // "<prefix><step>: clientId: <id> LINE: <line><text>"
    std::string StepLine(const char* step, int line, const char* text) const;
    std::string StepHead(const char* step) const;
    void LogStepError(const char* step, int line, const char* text) const;
    void LogStepError(const char* step, int line, const char* text, unsigned int value) const;
    void LogStepWarning(const char* step, int line, const char* text) const;

    std::shared_ptr<zoltry_socket::StreamCommunicatorIf> mStream;
    std::shared_ptr<ConnectionData> mData;
    std::shared_ptr<MessageLogger> mLog;
    unsigned short mClientId;
    std::string mPrefix;
    bool mClientIdNegotiation;
};

}  // namespace socks_zeph

#endif
