/*
 * Pins down the wire format of the StreamProtocol helpers: big-endian integers, texts behind a
 * one- or two-byte length, and texts with no length at all. The write tests need no stream, since
 * the helpers append to a byte vector that is compared directly. The read tests put bytes into the
 * peer end of a socket pair and let the codec take them from a StreamCommunicator on the local
 * end. Nothing in the bytes tells the field kinds apart, so a test must read fields in the order
 * they were sent.
 */
#include "zoltry_socket/StreamProtocol.h"

#include "zoltry_socket/SocketTestSupport.h"
#include "zoltry_socket/StreamCommunicator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace zoltry_socket {
namespace {

using testing_support::LogRecorder;
using testing_support::SocketPair;
using Bytes = std::vector<unsigned char>;
using ::testing::ElementsAre;

// A codec as the daemon protocols build them: derived, helpers on itself.
class Codec : public StreamProtocol {};

// A stream over one end of a socket pair whose other end the test writes;
// short reads come from the peer shutting down its side.
class FramingReadTest : public ::testing::Test {
protected:
    // mPair has to stay declared before mStream: members are built in declaration order, and the
    // stream takes its descriptor from the pair.
    FramingReadTest() : mStream(std::make_shared<StreamCommunicator>(mPair.TakeLocal(), 2000, "T: ")) {}

    void PeerSendsThenStops(const Bytes& bytes) const { mPair.PeerSendsThenStops(bytes); }

    // Declared first, so it exists before the stream is built and is destroyed after it.
    LogRecorder mLog;
    SocketPair mPair;
    std::shared_ptr<StreamCommunicatorIf> mStream;
    Codec mCodec;
};

TEST(FramingWriteTest, IntegersAreAppendedBigEndian) {
    const Codec codec;
    struct Case {
        const char* name;
        // The lambdas capture nothing and so convert to plain function pointers, which lets one
        // table hold writers of different integer widths.
        void (*insert)(const Codec&, Bytes&);
        Bytes expected;
    };
    // 258 is 1 * 256 + 2, so 0x01 must come before 0x02. Values whose bytes all differ expose any
    // swapped order, and the value 1 shows that leading zero bytes are written too.
    const std::vector<Case> cases = {
        {"uint8", [](const Codec& c, Bytes& b) { c.InsertUint8(b, 0xAB); }, {0xAB}},
        {"uint16 258", [](const Codec& c, Bytes& b) { c.InsertUint16(b, 258); }, {0x01, 0x02}},
        {"uint16 max", [](const Codec& c, Bytes& b) { c.InsertUint16(b, 0xFFFF); }, {0xFF, 0xFF}},
        {"uint32 1", [](const Codec& c, Bytes& b) { c.InsertUint32(b, 1); }, {0, 0, 0, 1}},
        {"uint32 mixed", [](const Codec& c, Bytes& b) { c.InsertUint32(b, 0x01020304); }, {1, 2, 3, 4}},
        {"uint64 1", [](const Codec& c, Bytes& b) { c.InsertUint64(b, 1); }, {0, 0, 0, 0, 0, 0, 0, 1}},
        {"uint64 mixed",
         [](const Codec& c, Bytes& b) { c.InsertUint64(b, 0x8070605040302010ULL); },
         {0x80, 0x70, 0x60, 0x50, 0x40, 0x30, 0x20, 0x10}},
    };
    for (const auto& c : cases) {
        Bytes buffer = {0xEE};  // writers only append
        c.insert(codec, buffer);
        Bytes expected = {0xEE};
        expected.insert(expected.end(), c.expected.begin(), c.expected.end());
        EXPECT_EQ(buffer, expected) << c.name;
    }
}

TEST(FramingWriteTest, TextsTooLongForTheirPrefixAreRefusedAndNothingIsAppended) {
    const Codec codec;
    struct Case {
        const char* name;
        std::size_t length;
        bool shortString;
        bool accepted;
        Bytes prefix;
    };
    // The limits come from the width of the prefix: one byte can announce up to 255 bytes of text,
    // two bytes up to 65535. Each limit is tested together with the first length beyond it.
    const std::vector<Case> cases = {
        {"short 255", 255, true, true, {0xFF}},
        {"short 256", 256, true, false, {}},
        {"long 65535", 65535, false, true, {0xFF, 0xFF}},
        {"long 65536", 65536, false, false, {}},
        {"short empty", 0, true, true, {0x00}},
        {"long empty", 0, false, true, {0x00, 0x00}},
    };
    for (const auto& c : cases) {
        const std::string text(c.length, 'x');
        // The byte already present shows that a refused text leaves earlier content alone, which
        // an empty buffer could not show.
        Bytes buffer = {0x42};
        const bool result =
            c.shortString ? codec.InsertShortString(buffer, text) : codec.InsertString(buffer, text);
        EXPECT_EQ(result, c.accepted) << c.name;
        if (!c.accepted) {
            EXPECT_EQ(buffer, Bytes{0x42}) << c.name;
            continue;
        }
        // Must stop the test on a mismatch, because the iterators below rely on this size. For
        // "short 255" it is 1 + 1 + 255 = 257.
        ASSERT_EQ(buffer.size(), 1 + c.prefix.size() + c.length) << c.name;
        EXPECT_TRUE(std::equal(c.prefix.begin(), c.prefix.end(), buffer.begin() + 1)) << c.name;
        EXPECT_EQ(std::string(buffer.begin() + 1 + static_cast<long>(c.prefix.size()), buffer.end()), text) << c.name;
    }
}

TEST(FramingWriteTest, TextWithoutSizeAppendsOnlyItsBytes) {
    const Codec codec;
    Bytes buffer;
    codec.InsertStringWithoutSize(buffer, "");
    EXPECT_TRUE(buffer.empty());
    // The explicit length keeps the zero byte; built from the bare literal, the string would end
    // after 'a'.
    codec.InsertStringWithoutSize(buffer, std::string("a\0b", 3));
    EXPECT_THAT(buffer, ElementsAre('a', 0, 'b'));
}

TEST_F(FramingReadTest, AMessageOfEveryFieldKindRoundTripsByteForByte) {
    // The length is given because the literal starts with a zero byte and would otherwise produce
    // an empty string.
    const std::string binary("\0\x01\xff text \0", 9);
    const std::string longest(65535, '\x7f');
    Bytes message;
    mCodec.InsertUint8(message, 0x9C);
    mCodec.InsertUint16(message, 0xBEEF);
    mCodec.InsertUint32(message, 0xDEADBEEF);
    mCodec.InsertUint64(message, 0x0123456789ABCDEFULL);
    ASSERT_TRUE(mCodec.InsertShortString(message, binary));
    ASSERT_TRUE(mCodec.InsertString(message, longest));
    ASSERT_TRUE(mCodec.InsertString(message, ""));
    mCodec.InsertStringWithoutSize(message, "tail");

    // The writer's side is a stream too: one Write sends the whole message.
    StreamCommunicator writer(dup(mPair.peer), -1, "W: ");
    // Nothing reads until Write returns, so the socket has to buffer the whole message: 15 bytes
    // of integers, 10 for the short text, 65537 for the long one, 2 for the empty one and 4 for
    // the tail, 65568 in all.
    ASSERT_EQ(writer.Write(message), static_cast<std::int64_t>(message.size()));

    std::uint8_t u8 = 0;
    std::uint16_t u16 = 0;
    std::uint32_t u32 = 0;
    std::uint64_t u64 = 0;
    std::string shortText;
    std::string longText;
    // Starts filled so that a zero length must be seen to clear the output, not just to succeed.
    std::string emptyText = "was not empty";
    std::string tail;
    ASSERT_TRUE(mCodec.ReadUint8(mStream, u8));
    ASSERT_TRUE(mCodec.ReadUint16(mStream, u16));
    ASSERT_TRUE(mCodec.ReadUint32(mStream, u32));
    ASSERT_TRUE(mCodec.ReadUint64(mStream, u64));
    ASSERT_TRUE(mCodec.ReadShortString(mStream, shortText));
    ASSERT_TRUE(mCodec.ReadString(mStream, longText));
    ASSERT_TRUE(mCodec.ReadString(mStream, emptyText));
    // The tail was written without a length, so the reader has to be told its size.
    ASSERT_TRUE(mCodec.ReadStringWithSize(mStream, tail, 4));
    EXPECT_EQ(u8, 0x9C);
    EXPECT_EQ(u16, 0xBEEF);
    EXPECT_EQ(u32, 0xDEADBEEFu);
    EXPECT_EQ(u64, 0x0123456789ABCDEFULL);
    EXPECT_EQ(shortText, binary);
    EXPECT_EQ(longText, longest);
    EXPECT_EQ(emptyText, "");
    EXPECT_EQ(tail, "tail");
}

// Uses fixed bytes because a round trip alone would also pass if writer and reader shared the same
// wrong byte order.
TEST_F(FramingReadTest, ReadUint16OfBytes0102Is258) {
    PeerSendsThenStops({0x01, 0x02});
    std::uint16_t value = 0;
    ASSERT_TRUE(mCodec.ReadUint16(mStream, value));
    EXPECT_EQ(value, 258);
}

// Each case: what the peer sends before it stops, and the reader that must
// fail on it, leaving its output as it was.
TEST_F(FramingReadTest, ShortReadsFailAndLeaveTheOutputUntouched) {
    struct Case {
        const char* name;
        Bytes sent;
        // Returns true when the rule is broken, that is when the read succeeded or the output
        // changed, so false is the passing result.
        bool (*read)(const Codec&, const StreamProtocol::Stream&);
    };
    const std::vector<Case> cases = {
        {"uint8 of nothing", {},
         [](const Codec& c, const StreamProtocol::Stream& s) {
             std::uint8_t v = 7;
             return c.ReadUint8(s, v) || v != 7;
         }},
        {"uint16 of one byte", {0x01},
         [](const Codec& c, const StreamProtocol::Stream& s) {
             std::uint16_t v = 7;
             return c.ReadUint16(s, v) || v != 7;
         }},
        {"uint32 of three bytes", {1, 2, 3},
         [](const Codec& c, const StreamProtocol::Stream& s) {
             std::uint32_t v = 7;
             return c.ReadUint32(s, v) || v != 7;
         }},
        {"uint64 of seven bytes", {1, 2, 3, 4, 5, 6, 7},
         [](const Codec& c, const StreamProtocol::Stream& s) {
             std::uint64_t v = 7;
             return c.ReadUint64(s, v) || v != 7;
         }},
        {"string of length 5 with 3 bytes", {0x00, 0x05, 'a', 'b', 'c'},
         [](const Codec& c, const StreamProtocol::Stream& s) {
             std::string v = "former";
             // The prefix 0x00 0x05 is complete and only the text falls short, so the three bytes
             // that did arrive must not show up in the output.
             return c.ReadString(s, v) || v != "former";
         }},
        {"string with half a length", {0x00},
         [](const Codec& c, const StreamProtocol::Stream& s) {
             std::string v = "former";
             return c.ReadString(s, v) || v != "former";
         }},
        {"short string of length 4 with 1 byte", {0x04, 'a'},
         [](const Codec& c, const StreamProtocol::Stream& s) {
             std::string v = "former";
             return c.ReadShortString(s, v) || v != "former";
         }},
        {"sized text of 3 with 2 bytes", {'a', 'b'},
         [](const Codec& c, const StreamProtocol::Stream& s) {
             std::string v = "former";
             return c.ReadStringWithSize(s, v, 3) || v != "former";
         }},
    };
    for (const auto& c : cases) {
        // Each case needs its own pair, since the peer cannot send again once it has stopped and a
        // failed read may leave the stream in the middle of a field.
        SocketPair pair;
        const StreamProtocol::Stream stream = std::make_shared<StreamCommunicator>(pair.TakeLocal(), 2000, "T: ");
        pair.PeerSendsThenStops(c.sent);
        EXPECT_FALSE(c.read(mCodec, stream)) << c.name;
    }
}

TEST_F(FramingReadTest, ZeroLengthTextsReadNothingMore) {
    // The first zero is the whole short string, the next two are the length of the long one, and
    // 0x2A must remain.
    PeerSendsThenStops({0x00, 0x00, 0x00, 0x2A});
    std::string shortText = "x";
    std::string text = "y";
    ASSERT_TRUE(mCodec.ReadShortString(mStream, shortText));
    ASSERT_TRUE(mCodec.ReadString(mStream, text));
    EXPECT_EQ(shortText, "");
    EXPECT_EQ(text, "");
    // The byte after the prefixes is still there.
    std::uint8_t next = 0;
    ASSERT_TRUE(mCodec.ReadUint8(mStream, next));
    EXPECT_EQ(next, 0x2A);
}

TEST_F(FramingReadTest, SizedReadOfZeroBytesSucceedsEmptyAndTheStreamWarns) {
    std::string text = "x";
    // The peer neither sends nor stops here, so success cannot depend on any data arriving.
    EXPECT_TRUE(mCodec.ReadStringWithSize(mStream, text, 0));
    EXPECT_EQ(text, "");
    // The "T: " prefix was given to the stream alone, so finding it shows that the codec passes
    // the zero-byte request on to the stream.
    EXPECT_TRUE(mLog.Has(ara::log::LogLevel::kWarn, "T: Trying to read zero bytes from a socket"));
}

TEST_F(FramingReadTest, AFieldThatArrivesInPiecesIsGathered) {
    // The length announces six bytes but only two follow at first, so the reader has to keep
    // waiting for the other four.
    mPair.WritePeer(Bytes{0x00, 0x06, 'a', 'b'});
    std::thread late([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));  // a second segment, later
        mPair.WritePeer(Bytes{'c', 'd', 'e', 'f'});
    });
    std::string text;
    // Must not be an ASSERT: returning before the join would destroy a joinable thread, which
    // terminates the program.
    EXPECT_TRUE(mCodec.ReadString(mStream, text));
    EXPECT_EQ(text, "abcdef");
    late.join();
}

TEST(FramingNoStreamTest, ReadersFailOnAnEmptyStreamPointer) {
    const Codec codec;
    std::uint32_t value = 5;
    std::string text = "t";
    // The null pointer becomes an empty Stream, which the readers must report as a failed read,
    // again without touching the output.
    EXPECT_FALSE(codec.ReadUint32(nullptr, value));
    EXPECT_FALSE(codec.ReadShortString(nullptr, text));
    EXPECT_EQ(value, 5u);
    EXPECT_EQ(text, "t");
}

}  // namespace
}  // namespace zoltry_socket
