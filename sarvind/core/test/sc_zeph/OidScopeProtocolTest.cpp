/*
 * Pins down the byte format of the OID/scope messages with in-memory streams in place of a socket.
 * Text and Join build input without the protocol's writers, so an error shared by reader and
 * writer still shows. The reading tests compare result codes and, for lists, also the entries
 * gathered and the stream position. The last test checks written bytes, then feeds them back
 * through the readers in the order id, status, list.
 */
#include "sc_zeph/OidScopeProtocol.h"

#include "support/FuzzSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sc_zeph {
namespace {

using fuzz_support::Bytes;
using fuzz_support::MemoryStream;
using Entry = OidScopeProtocolIf::OidScopeAuthLevel;
using ListRead = OidScopeProtocolIf::ListRead;

std::shared_ptr<MemoryStream> Stream(Bytes bytes) {
    return std::make_shared<MemoryStream>(std::move(bytes));
}

// A length byte, then the characters: "OID" gives 3, 'O', 'I', 'D'. The cast limits texts here to
// 255 characters.
Bytes Text(const std::string& text) {
    Bytes bytes{static_cast<unsigned char>(text.size())};
    bytes.insert(bytes.end(), text.begin(), text.end());
    return bytes;
}

Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

TEST(OidScopeProtocolTest, MessageIdsOutsideTheKnownRangeReadAsUnknownAndNothingAsMissing) {
    const OidScopeProtocol protocol;
    struct Case {
        Bytes bytes;
        OidScopeProtocolIf::MsgId id;
    };
    // A byte 5 on the wire gives the same result as a stream with nothing in it.
    const std::vector<Case> cases = {
        {{3}, OidScopeProtocolIf::kSubscribeOidsAndScopesReq}, {{4}, OidScopeProtocolIf::kSubscribeOidsAndScopesResp},
        {{5}, OidScopeProtocolIf::kMsgIdMissing},              {{6}, OidScopeProtocolIf::kMsgIdUnknown},
        {{0}, OidScopeProtocolIf::kMsgIdUnknown},              {{2}, OidScopeProtocolIf::kMsgIdUnknown},
        {{7}, OidScopeProtocolIf::kMsgIdUnknown},              {{255}, OidScopeProtocolIf::kMsgIdUnknown},
        {{}, OidScopeProtocolIf::kMsgIdMissing},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(protocol.ReadMessageId(Stream(c.bytes)), c.id) << (c.bytes.empty() ? -1 : c.bytes[0]);
    }
    EXPECT_EQ(protocol.ReadMessageStatus(Stream({0})), OidScopeProtocolIf::kSuccess);
    EXPECT_EQ(protocol.ReadMessageStatus(Stream({1})), OidScopeProtocolIf::kFailure);
    EXPECT_EQ(protocol.ReadMessageStatus(Stream({200})), OidScopeProtocolIf::kFailure);
    // With no status byte left the answer counts as failed, so a cut-off message is no success.
    EXPECT_EQ(protocol.ReadMessageStatus(Stream({})), OidScopeProtocolIf::kFailure);
}

TEST(OidScopeProtocolTest, ListsAreReadEntryByEntryAfterABigEndianCount) {
    const OidScopeProtocol protocol;
    struct Case {
        std::string name;
        Bytes bytes;
        ListRead result;
        std::size_t entries;  // appended, also before a failure
        std::size_t consumed;
    };
    // Eleven bytes: 1 + 3 for the OID, 1 + 5 for the scope, 1 for the level.
    const Bytes entry = Join({Text("OID"), Text("scope"), {1}});
    // The count bytes 1, 2 mean 1 * 256 + 2 = 258. In "level 2" reading stops right after the bad
    // level, at 2 + 11 + 2 + 2 + 1 = 18, and leaves the entry behind it unread. The cut text ends
    // at 2 + 4 + 3 = 9 and adds no partial entry.
    const std::vector<Case> cases = {
        {"one personalized entry", Join({{0, 1}, entry}), ListRead::kComplete, 1, 13},
        {"count 0", {0, 0, 4}, ListRead::kEmpty, 0, 2},
        {"258 entries", [&] {
             Bytes bytes{1, 2};
             for (int i = 0; i < 258; ++i) {
                 bytes = Join({bytes, entry});
             }
             return bytes;
         }(),
         ListRead::kComplete, 258, 2 + 258 * 11},
        {"level 2", Join({{0, 2}, entry, Text("X"), Text("y"), {2}, entry}), ListRead::kMalformed, 1, 18},
        {"count beyond the entries", Join({{0, 2}, entry}), ListRead::kMalformed, 1, 13},
        {"cut in a text", Join({{0, 1}, Text("OID"), {5, 's', 'c'}}), ListRead::kMalformed, 0, 9},
        {"count cut", {0}, ListRead::kMalformed, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto stream = Stream(c.bytes);
        std::vector<Entry> list;
        EXPECT_EQ(protocol.ReadSubscribeOidsAndScopesList(stream, list), c.result);
        EXPECT_EQ(list.size(), c.entries);
        EXPECT_EQ(stream->Position(), c.consumed);
        if (!list.empty()) {
            EXPECT_EQ(list[0].oid, "OID");
            EXPECT_EQ(list[0].scope, "scope");
            EXPECT_EQ(list[0].authLevel, 1);
        }
        // A fresh stream, because the first is already consumed. The boolean reader gives false
        // for an empty list just as for a malformed one.
        std::vector<Entry> again;
        EXPECT_EQ(protocol.ReadSubscribeOidsAndScopesResp(Stream(c.bytes), again), c.result == ListRead::kComplete);
    }
}

TEST(OidScopeProtocolTest, WritersSendWholeMessagesOrNothing) {
    const OidScopeProtocol protocol;
    auto stream = Stream({});
    EXPECT_TRUE(protocol.WriteSubscribeOidsAndScopesReq(stream));
    EXPECT_EQ(stream->TakeWritten(), (Bytes{3}));
    EXPECT_TRUE(protocol.WriteErrorResp(stream, OidScopeProtocolIf::kSubscribeOidsAndScopesResp,
                                        OidScopeProtocolIf::kFailure));
    EXPECT_EQ(stream->TakeWritten(), (Bytes{4, 1}));
    EXPECT_TRUE(protocol.WriteSubscribeOidsAndScopesResp(stream, {{"OID", "scope", 1}, {"", "", 0}}));
    const Bytes list = stream->TakeWritten();
    // Id 4, status 0, count 0 2; the last three zeros are two empty texts and level 0.
    EXPECT_EQ(list, Join({{4, 0, 0, 2}, Text("OID"), Text("scope"), {1}, {0, 0, 0}}));
    // What one end writes the other reads.
    auto back = Stream(list);
    std::vector<Entry> read;
    EXPECT_EQ(protocol.ReadMessageId(back), OidScopeProtocolIf::kSubscribeOidsAndScopesResp);
    EXPECT_EQ(protocol.ReadMessageStatus(back), OidScopeProtocolIf::kSuccess);
    EXPECT_TRUE(protocol.ReadSubscribeOidsAndScopesResp(back, read));
    ASSERT_EQ(read.size(), 2U);
    EXPECT_EQ(read[1].oid, "");

    // 256 characters exceed the one-byte length (at most 255) and 65536 entries the two-byte count
    // (at most 65535). Both limits must be checked before the first byte is written.
    EXPECT_FALSE(protocol.WriteSubscribeOidsAndScopesResp(stream, {{"OID", std::string(256, 's'), 0}}));
    EXPECT_FALSE(protocol.WriteSubscribeOidsAndScopesResp(stream, std::vector<Entry>(65536)));
    EXPECT_TRUE(stream->TakeWritten().empty());
}

}  // namespace
}  // namespace sc_zeph
