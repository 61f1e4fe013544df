// The token exchange on a real stream socket: the test holds the backend's
// end of a socket pair and answers the machine's POST byte by byte.

#include "sarvind/backend/BackendProtocolFsm.h"

#include "GenericError.pb.h"
#include "TokenRequest.pb.h"
#include "TokenResponse.pb.h"
#include "lumo_test/TestSupport.h"
#include "sarvind/backend/BackendTestSupport.h"
#include "support/CoreTestSupport.h"

#include "fsm/FsmStreamCommunicatorIf.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <thread>

namespace sarvind {
namespace backend {
namespace {

using ara::log::LogLevel;
using sarvind_test::DispatcherThread;
using sarvind_test::RecordingTarget;
using ::testing::HasSubstr;
namespace proto = domain::backend::oauth_v2::proto;
using namespace std::chrono_literals;

// The event id the machine is told to report under. It differs from the -1 that Report returns
// when nothing came, so a missing report cannot pass for a real one.
constexpr int kTargetEvent = 4;

// Sets just these three fields; the others stay unset, so tests that look at more of the answer
// build their own message.
std::string TokenBody(const std::string& scope, const std::string& token, int lifetime) {
    proto::TokenResponse response;
    response.set_scope(scope);
    response.set_accesstoken(token);
    response.set_expiresinseconds(lifetime);
    return response.SerializeAsString();
}

// Content-Length is taken from the body, so it is right for whatever body is passed; cases that
// need a missing or bad length write their bytes by hand. Extra headers must bring their own line
// end, because the eol after them is the blank line that closes the head.
std::string Answer(const std::string& statusLine, const std::string& body, const std::string& extraHeaders = "",
                   const std::string& eol = "\r\n") {
    return statusLine + eol + "Content-Type: application/oauth_v2_tokenResponse_V1M0B1+proto" + eol +
           "Content-Length: " + std::to_string(body.size()) + eol + extraHeaders + eol + body;
}

// A 200 answer padded with a header to exactly size bytes.
std::string AnswerOfSize(std::size_t size) {
    const std::string body = TokenBody("s", "tok", 3600);
    // Measured with the empty padding header already in place, so the difference to the wanted
    // size is exactly the number of pad characters. The body is the same in both calls, which
    // keeps the Content-Length line equally long. A size below this one would wrap around in the
    // subtraction.
    const std::string bare = Answer("HTTP/1.1 200 OK", body, "X-Pad: \r\n");
    return Answer("HTTP/1.1 200 OK", body, "X-Pad: " + std::string(size - bare.size(), 'p') + "\r\n");
}

// Runs one machine on its own dispatcher thread, with a recording target for its reports. The test
// thread plays the backend on the other end of the socket pair and reaches the machine solely
// through the dispatcher.
class BackendProtocolFsmTest : public sarvind_test::LoggedTest {
protected:
    void SetUp() override {
        LoggedTest::SetUp();
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        mPeer = fds[1];
        mTarget = std::make_shared<RecordingTarget>();
        mMachine = std::make_shared<BackendProtocolFsm>();
        // The target must be running before the machine starts, since the machine is given it as
        // the receiver of its reports.
        mDispatcher.Run([&] { mTarget->Start(mDispatcher.Dispatcher()); });
        // The time-out is read here, so a derived fixture has to set it before calling this SetUp.
        // The result is kept rather than asserted, and tests check it where they depend on it.
        mStarted = Start(fds[0], mTimeoutMs);
    }

    void TearDown() override {
        // Both machines are stopped on the dispatcher thread, the reporting one first, and only
        // then is the dispatcher stopped; after that nothing could run the stop calls any more.
        mDispatcher.Run([&] {
            mMachine->StopFsm();
            mTarget->StopFsm();
        });
        mDispatcher.Stop();
        if (mPeer >= 0) {
            close(mPeer);
        }
        LoggedTest::TearDown();
    }

    bool Start(int fd, int timeoutMs) {
        // The last value is the size limit in bytes for all that the backend sends in one
        // exchange, heads included; the cases with 3500 and 3501 bytes sit on either side of it.
        BackendProtocolFsmConfig config{"/oauth2/token", "backend.example", 443, timeoutMs, 3500};
        return mDispatcher.Get<bool>([&] {
            return mMachine->StartFsm(mDispatcher.Dispatcher(), mTarget, kTargetEvent,
                                      fsm::FsmStreamCommunicatorIf::Create(fd, "FsmStreamCommunicator"), config);
        });
    }

    // Sends one request and returns what reached the backend's end.
    std::string Request(const TokenRequest& request) {
        // Starting the request on the dispatcher thread and reading here on the test thread lets
        // both ends of the socket make progress.
        mDispatcher.Run([&] { mMachine->StartRequest(request); });
        std::string received;
        const auto until = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < until) {
            pollfd ready{mPeer, POLLIN, 0};
            if (poll(&ready, 1, 20) <= 0) {
                // The request has no end mark that this helper looks for: once something has
                // arrived, 20 ms of silence counts as the end. Before the first byte, silence just
                // means another round, until the five seconds are over and an empty string is
                // returned.
                if (!received.empty()) {
                    break;
                }
                continue;
            }
            char buffer[4096];
            const ssize_t count = read(mPeer, buffer, sizeof(buffer));
            if (count <= 0) {
                break;
            }
            received.append(buffer, static_cast<std::size_t>(count));
        }
        return received;
    }

    // Writes the pieces with a short pause between them, so that they tend
    // to arrive in separate reads (the machine must cope either way).
    void Send(const std::vector<std::string>& pieces) {
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            if (i != 0) {
                std::this_thread::sleep_for(20ms);
            }
            // Each piece must go out in a single write. A failed assertion leaves this helper
            // alone, not the calling test, which goes on to its own checks.
            ASSERT_EQ(write(mPeer, pieces[i].data(), pieces[i].size()), static_cast<ssize_t>(pieces[i].size()));
        }
    }

    RecordingTarget::Event Report() {
        EXPECT_TRUE(mTarget->WaitEvents(1));
        const auto events = mTarget->Events();
        // When no event came in time the list is empty and front() would be undefined, so a
        // placeholder with ids of -1 and no data lets the caller's checks fail in the normal way.
        return events.empty() ? RecordingTarget::Event{-1, -1, nullptr} : events.front();
    }

    // Whether the machine closed its end (anything unread is skipped).
    bool PeerSeesClose() {
        for (;;) {
            pollfd ready{mPeer, POLLIN, 0};
            // The five seconds apply to each wait, not to the whole call: every read that yields
            // data starts a new wait. Silence for that long means the machine has kept its end
            // open.
            if (poll(&ready, 1, 5000) <= 0) {
                return false;
            }
            char buffer[256];
            const ssize_t count = read(mPeer, buffer, sizeof(buffer));
            if (count <= 0) {
                // A close with bytes still unread shows as a reset.
                return count == 0 || errno == ECONNRESET;
            }
        }
    }

    // A minute, far longer than any exchange here, so that no ordinary test ends in a time-out by
    // chance.
    int mTimeoutMs = 60000;
    DispatcherThread mDispatcher;
    std::shared_ptr<RecordingTarget> mTarget;
    std::shared_ptr<BackendProtocolFsm> mMachine;
    // Set to -1 while there is nothing to close; a test that closes the descriptor itself must
    // restore this value, or TearDown closes it a second time.
    int mPeer = -1;
    bool mStarted = false;
};

const TokenRequest kAccessRequest{TokenRequest::kClientCredentials, "scope.read", "", ""};

TEST_F(BackendProtocolFsmTest, WritesOnePostWithTheProtobufBody) {
    ASSERT_TRUE(mStarted);
    const std::string request = Request(TokenRequest{TokenRequest::kRefreshToken, "s1", "refresh", "user"});
    proto::TokenRequest sent;
    const std::size_t headEnd = request.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos);
    // The whole head is compared, so an added, missing or reordered header fails the test. headEnd
    // points at the blank line's four bytes, hence the 4 added to keep them in the head and the 4
    // subtracted to count the body alone.
    EXPECT_EQ(request.substr(0, headEnd + 4),
              "POST /oauth2/token HTTP/1.1\r\n"
              "Host: backend.example\r\n"
              "Accept: application/oauth_v2_tokenResponse_V1M0B1+proto\r\n"
              "Content-Type: application/oauth_v2_tokenRequest_V1M0B1+proto\r\n"
              "Content-Length: " +
                  std::to_string(request.size() - headEnd - 4) + "\r\n\r\n");
    ASSERT_TRUE(sent.ParseFromString(request.substr(headEnd + 4)));
    EXPECT_EQ(sent.scope(), "s1");
    EXPECT_EQ(sent.granttype(), proto::TokenRequest::GRANTTYPE_REFRESH_TOKEN);
    EXPECT_EQ(sent.token(), "refresh");
    EXPECT_TRUE(Logged(LogLevel::kDebug, "BackendProtocolFsm: writing to socket done"));
}

// One row of the Host header table: the address given to ComposeRequest and the complete header
// line expected from it.
struct HostCase {
    std::string host;
    std::uint16_t port;
    std::string header;
};

TEST(BackendProtocolRequestTest, HostHeaderCarriesThePortUnlessItIsTheSchemeDefault) {
    // Both 443 and 80 count as default ports and are left out. Any other port is appended, and an
    // IPv6 literal is put in brackets so that its own colons cannot be mistaken for the one before
    // the port.
    const std::vector<HostCase> cases = {{"backend.example", 443, "Host: backend.example\r\n"},
                                         {"backend.example", 80, "Host: backend.example\r\n"},
                                         {"backend.example", 8443, "Host: backend.example:8443\r\n"},
                                         {"::1", 8080, "Host: [::1]:8080\r\n"}};
    for (const auto& c : cases) {
        const std::string bytes = BackendProtocolFsm::ComposeRequest(kAccessRequest, "/", c.host, c.port);
        // The leading line end ties the match to the start of a line, so a longer header name that
        // merely ends in Host would not do.
        EXPECT_THAT(bytes, HasSubstr("\r\n" + c.header)) << c.host << ":" << c.port;
    }
}

TEST(BackendProtocolRequestTest, TheBodyDecodesWithTheSchemaAlone) {
    const std::string bytes =
        BackendProtocolFsm::ComposeRequest(TokenRequest{TokenRequest::kIdToken, "", "id-token", "u"}, "/t", "h", 1);
    const std::string body = bytes.substr(bytes.find("\r\n\r\n") + 4);
    std::string hex;
    // The body is binary and could hold bytes that a shell command line cannot carry, so it
    // travels as hex and is turned back by Python. The loop needs unsigned characters: a negative
    // value shifted right would index outside the digits. Byte 0x0a becomes "0a".
    for (const unsigned char c : body) {
        static const char digits[] = "0123456789abcdef";
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    // protoc reads the schema file itself, so this check does not depend on the generated classes
    // that the machine uses, and an error shared by writer and reader would still show.
    const std::string decoded = lumo_test::RunCommand(
        std::string(LUMO_PYTHON3) + " -c 'import sys;sys.stdout.buffer.write(bytes.fromhex(sys.argv[1]))' " + hex +
        " | protoc --decode=domain.backend.oauth_v2.proto.TokenRequest -I " SARVIND_BACKEND_PROTO_DIR
        " TokenRequest.proto");
    EXPECT_EQ(decoded, "grantType: GRANTTYPE_ID_TOKEN\ntoken: \"id-token\"\n");
}

TEST(BackendProtocolRequestTest, AnAccessTokenRequestForAbcIsFiveBytes) {
    const std::string bytes = BackendProtocolFsm::ComposeRequest(
        TokenRequest{TokenRequest::kClientCredentials, "abc", "", ""}, "/", "h", 443);
    // In protobuf encoding 0x0a is field 1 with a length-delimited value (1 * 8 + 2) and 0x03 its
    // length, so 2 + 3 bytes make five. The grant type adds none. The literal is split because a,
    // b and c are hex digits and would otherwise be read as part of the \x03 escape.
    EXPECT_EQ(bytes.substr(bytes.find("\r\n\r\n") + 4), std::string("\x0a\x03" "abc"));
    EXPECT_THAT(bytes, HasSubstr("Content-Length: 5\r\n"));
}

// --- Answers ---------------------------------------------------------------------

struct AnswerCase {
    // One row of the answer table. The pieces are built when the test runs and sent as separate
    // writes. In the rows, info 0 goes with accepted token answers, 1 with answers that cannot be
    // understood, 2 with those over the size limit and 5 with errors, the one kind that uses the
    // status.
    const char* name;
    std::function<std::vector<std::string>()> pieces;
    int info;
    int status;  // for error reports
};

class AnswerTest : public BackendProtocolFsmTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(AnswerTest, EachAnswerIsReportedOnce) {
    ASSERT_TRUE(mStarted);
    Request(kAccessRequest);
    Send(GetParam().pieces());
    const auto report = Report();
    EXPECT_EQ(report.id, kTargetEvent);
    EXPECT_EQ(report.info, GetParam().info);
    // The kind of payload follows from the info value: errors and tokens each bring their own
    // type. The remaining outcomes bring none, and because the position in the stream can no
    // longer be relied on, the connection must be closed as well.
    if (GetParam().info == BackendProtocolFsmIf::kErrorResponse) {
        auto* error = dynamic_cast<TokenResponseErrorEventData*>(report.data.get());
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->mStatus, GetParam().status);
    }
    if (GetParam().info == BackendProtocolFsmIf::kTokenResponse) {
        auto* token = dynamic_cast<TokenResponseEventData*>(report.data.get());
        ASSERT_NE(token, nullptr);
    } else if (GetParam().info != BackendProtocolFsmIf::kErrorResponse) {
        EXPECT_EQ(report.data, nullptr);
        EXPECT_TRUE(PeerSeesClose());
    }
    // One answer, one report: a second round of the loop adds nothing.
    mDispatcher.Run([] {});
    EXPECT_EQ(mTarget->Events().size(), 1U);
}

const std::string kBody = TokenBody("scope.read", "tok", 3600);

// Some rows are less obvious. A 200 with an empty body is a token answer, since zero bytes are a
// valid protobuf message with every field unset. Three 0xff bytes never finish a protobuf tag, so
// that body cannot be decoded and is reported as an error with status 500 although the backend
// sent 200.
INSTANTIATE_TEST_SUITE_P(
    Cases, AnswerTest,
    ::testing::Values(
        AnswerCase{"Whole", [] { return std::vector<std::string>{Answer("HTTP/1.1 200 OK", kBody)}; }, 0, 0},
        AnswerCase{"ExactlyTheLimit", [] { return std::vector<std::string>{AnswerOfSize(3500)}; }, 0, 0},
        AnswerCase{"OneByteOverTheLimit", [] { return std::vector<std::string>{AnswerOfSize(3501)}; }, 2, 0},
        AnswerCase{"FarOverTheLimitInPieces",
                   [] {
                       // The first 3000 bytes are still within the limit of 3500, so the verdict
                       // has to come from the running total after the second piece.
                       const std::string a = AnswerOfSize(6000);
                       return std::vector<std::string>{a.substr(0, 3000), a.substr(3000)};
                   },
                   2, 0},
        AnswerCase{"LfOnlyHead", [] { return std::vector<std::string>{Answer("HTTP/1.1 200 OK", kBody, "", "\n")}; },
                   0, 0},
        AnswerCase{"HeadSplit",
                   [] {
                       // The status line with its line end takes 17 bytes, so the cut at 20 falls
                       // three letters into the first header name and the machine must wait for
                       // the rest of the head.
                       const std::string a = Answer("HTTP/1.1 200 OK", kBody);
                       return std::vector<std::string>{a.substr(0, 20), a.substr(20)};
                   },
                   0, 0},
        AnswerCase{"BodySplit",
                   [] {
                       // The head is complete but the body lacks its last five bytes;
                       // Content-Length alone tells the machine that more is to come.
                       const std::string a = Answer("HTTP/1.1 200 OK", kBody);
                       return std::vector<std::string>{a.substr(0, a.size() - 5), a.substr(a.size() - 5)};
                   },
                   0, 0},
        AnswerCase{"EmptyBodyIsAnEmptyToken",
                   [] { return std::vector<std::string>{Answer("HTTP/1.1 200 OK", "")}; }, 0, 0},
        AnswerCase{"UnauthorizedWithoutBody",
                   [] { return std::vector<std::string>{Answer("HTTP/1.1 401 Unauthorized", "")}; }, 5, 401},
        AnswerCase{"UndecodableTokenBody",
                   [] { return std::vector<std::string>{Answer("HTTP/1.1 200 OK", "\xff\xff\xff")}; }, 5, 500},
        AnswerCase{"ContinueThenAnswerLater",
                   [] {
                       // The interim answer must neither be reported nor end the exchange: the
                       // machine goes on waiting, and the one report is for the second piece.
                       return std::vector<std::string>{"HTTP/1.1 100 Continue\r\n\r\n",
                                                       Answer("HTTP/1.1 200 OK", kBody)};
                   },
                   0, 0},
        // The final answer in the same read as the interim one is answered
        // at once; the time-out of this fixture is a minute away.
        AnswerCase{"ContinueAndAnswerTogether",
                   [] {
                       return std::vector<std::string>{"HTTP/1.1 100 Continue\r\n\r\n" +
                                                       Answer("HTTP/1.1 200 OK", kBody)};
                   },
                   0, 0},
        // Interim answers count against the limit of the exchange: without
        // that a peer could keep one request busy with them for ever.
        AnswerCase{"InterimAnswersOverTheLimit",
                   [] {
                       // Each interim answer is 25 bytes, so the first piece brings 2500 and
                       // passes. The second brings as many again, and 5000 is over 3500 before the
                       // final answer is reached.
                       std::string interim;
                       for (int i = 0; i < 100; ++i) {
                           interim += "HTTP/1.1 100 Continue\r\n\r\n";
                       }
                       return std::vector<std::string>{interim, interim + Answer("HTTP/1.1 200 OK", kBody)};
                   },
                   2, 0},
        AnswerCase{"NoContentLength",
                   [] {
                       // The chunked body is well formed, yet the answer is refused for its
                       // missing Content-Length, which the machine needs to find the end of a
                       // body.
                       return std::vector<std::string>{
                           "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"};
                   },
                   1, 0},
        AnswerCase{"ContentLengthNotANumber",
                   [] { return std::vector<std::string>{"HTTP/1.1 200 OK\r\nContent-Length: many\r\n\r\n"}; }, 1, 0},
        AnswerCase{"MalformedStatusLine", [] { return std::vector<std::string>{"SMTP ready\r\n\r\n"}; }, 1, 0},
        // Codes outside 100..599 or not of three digits are no HTTP answer.
        AnswerCase{"StatusCodeAboveRange",
                   [] { return std::vector<std::string>{Answer("HTTP/1.1 703 Service Unavailable", "")}; }, 1, 0},
        AnswerCase{"StatusCodeOfFourDigits", [] { return std::vector<std::string>{Answer("HTTP/1.1 2000 OK", "")}; },
                   1, 0},
        AnswerCase{"NegativeStatusCode", [] { return std::vector<std::string>{Answer("HTTP/1.1 -200 OK", "")}; }, 1, 0},
        AnswerCase{"StatusCodeWithTrailingLetters",
                   [] { return std::vector<std::string>{Answer("HTTP/1.1 200x OK", "")}; }, 1, 0},
        AnswerCase{"SurplusBytes", [] { return std::vector<std::string>{Answer("HTTP/1.1 200 OK", kBody) + "xyz"}; },
                   0, 0}),
    [](const ::testing::TestParamInfo<AnswerCase>& info) { return std::string(info.param.name); });

TEST_F(BackendProtocolFsmTest, ATokenAnswerCarriesEveryField) {
    Request(kAccessRequest);
    proto::TokenResponse response;
    // The texts and the two lifetimes all differ from one another, so a value copied into the
    // wrong field is noticed.
    response.set_accesstoken("at");
    response.set_scope("scope.read");
    response.set_expiresinseconds(900);
    response.set_refresh_token("rt");
    response.set_expiresinsecondsrt(86400);
    response.set_ssoid("user");
    response.set_tokentype(static_cast<proto::TokenResponse_TokenTypeType>(5));
    Send({Answer("HTTP/1.1 200 OK", response.SerializeAsString())});
    auto* token = dynamic_cast<TokenResponseEventData*>(Report().data.get());
    ASSERT_NE(token, nullptr);
    EXPECT_EQ(token->mAccessToken, "at");
    EXPECT_EQ(token->mScope, "scope.read");
    EXPECT_EQ(token->mExpiresInSeconds, 900);
    EXPECT_EQ(token->mRefreshToken, "rt");
    EXPECT_EQ(token->mExpiresInSecondsRT, 86400);
    EXPECT_EQ(token->mSsoid, "user");
}

TEST_F(BackendProtocolFsmTest, ABackendErrorCarriesItsCodeAndTexts) {
    Request(kAccessRequest);
    // The status and reason come from the status line, the code and the texts from the body. The
    // reason holds a space, which shows that the rest of the line is kept and not just its first
    // word.
    proto::GenericError error;
    error.set_errorcode(42);
    error.set_errordescription("busy");
    error.set_transactionid("tx-1");
    Send({Answer("HTTP/1.1 503 Service Unavailable", error.SerializeAsString())});
    auto* report = dynamic_cast<TokenResponseErrorEventData*>(Report().data.get());
    ASSERT_NE(report, nullptr);
    EXPECT_EQ(report->mStatus, 503);
    EXPECT_EQ(report->mReason, "Service Unavailable");
    EXPECT_TRUE(report->mHasGenericError);
    EXPECT_EQ(report->mErrorCode, 42);
    EXPECT_EQ(report->mErrorDescription, "busy");
    EXPECT_EQ(report->mTransactionId, "tx-1");
    EXPECT_TRUE(Logged(LogLevel::kInfo,
                       "BackendProtocolFsm: GenericError errorCode: 42 errorDescription: busy transactionID: tx-1"));
}

TEST_F(BackendProtocolFsmTest, SurplusBytesAreDroppedWithAWarning) {
    Request(kAccessRequest);
    // Content-Length covers kBody alone, which leaves exactly the three bytes counted in the
    // warning. They do not spoil the token that came before them.
    Send({Answer("HTTP/1.1 200 OK", kBody) + "xyz"});
    EXPECT_EQ(Report().info, BackendProtocolFsmIf::kTokenResponse);
    EXPECT_TRUE(Logged(LogLevel::kWarn, "BackendProtocolFsm: 3 extra characters in received backend response"));
}

TEST_F(BackendProtocolFsmTest, TheConnectionServesTheNextRequest) {
    for (int round = 0; round < 3; ++round) {
        Request(kAccessRequest);
        Send({Answer("HTTP/1.1 200 OK", kBody)});
        // The target's list grows over the whole test, so the wait is for the total: 1, 2, then 3
        // events. Asserting it also makes sure that back() has a new element to look at.
        ASSERT_TRUE(mTarget->WaitEvents(static_cast<std::size_t>(round + 1)));
        EXPECT_EQ(mTarget->Events().back().info, BackendProtocolFsmIf::kTokenResponse);
    }
}

TEST_F(BackendProtocolFsmTest, ARequestWhileWaitingIsDroppedWithAWarning) {
    Request(kAccessRequest);
    // The first request is still unanswered at this point. The second must leave it untouched, so
    // the answer sent below still yields a token report.
    mDispatcher.Run([&] { mMachine->StartRequest(kAccessRequest); });
    EXPECT_TRUE(Logged(LogLevel::kWarn, "BackendProtocolFsm: StartRequest called when not in idle state"));
    Send({Answer("HTTP/1.1 200 OK", kBody)});
    EXPECT_EQ(Report().info, BackendProtocolFsmIf::kTokenResponse);
}

TEST_F(BackendProtocolFsmTest, TheBackendClosingWhileWaitingIsACommunicationError) {
    Request(kAccessRequest);
    // Shutting down just the write side gives the machine an end of stream while the descriptor
    // stays open for TearDown to close.
    shutdown(mPeer, SHUT_WR);
    EXPECT_EQ(Report().info, BackendProtocolFsmIf::kConnectionFailed);
}

TEST_F(BackendProtocolFsmTest, TheBackendClosingTheIdleConnectionIsReported) {
    Request(kAccessRequest);
    Send({Answer("HTTP/1.1 200 OK", kBody)});
    // The answer has to be handled before the stream ends. Otherwise the close could meet a
    // machine still waiting for its answer, which is the case of the previous test. The close then
    // arrives as a second event, with no request pending.
    ASSERT_TRUE(mTarget->WaitEvents(1));
    shutdown(mPeer, SHUT_WR);
    ASSERT_TRUE(mTarget->WaitEvents(2));
    EXPECT_EQ(mTarget->Events().back().info, BackendProtocolFsmIf::kConnectionFailed);
    EXPECT_TRUE(PeerSeesClose());
}

TEST_F(BackendProtocolFsmTest, AWriteToAClosedConnectionFails) {
    close(mPeer);
    // Marks the descriptor as gone, since its number may be given to another file before TearDown
    // runs.
    mPeer = -1;
    mDispatcher.Run([&] { mMachine->StartRequest(kAccessRequest); });
    EXPECT_EQ(Report().info, BackendProtocolFsmIf::kConnectionFailed);
}

class ShortTimeoutTest : public BackendProtocolFsmTest {
protected:
    void SetUp() override {
        // Must come before the base SetUp, which starts the machine with this value. It also has
        // to leave room for Request, which returns only after 20 ms of silence; with a much
        // shorter time-out the machine could close the socket before the partial answer below is
        // written.
        mTimeoutMs = 200;
        BackendProtocolFsmTest::SetUp();
    }
};

TEST_F(ShortTimeoutTest, NoAnswerInTimeEndsTheExchange) {
    ASSERT_TRUE(mStarted);
    Request(kAccessRequest);
    // A status line without the blank line that ends a head: bytes have arrived, but they do not
    // make an answer, so the time-out still has to end the exchange.
    Send({"HTTP/1.1 200 OK\r\n"});
    EXPECT_EQ(Report().info, BackendProtocolFsmIf::kResponseTimeout);
    EXPECT_TRUE(Logged(LogLevel::kInfo, "BackendProtocolFsm: reading token response timed out, closing socket"));
    EXPECT_TRUE(PeerSeesClose());
}

TEST_F(BackendProtocolFsmTest, AnUnusableConfigurationIsRefused) {
    // A second machine, because the one in the fixture has already been started. It gets a socket
    // pair of its own, whose far end is closed at once as no data is exchanged.
    auto machine = std::make_shared<BackendProtocolFsm>();
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    close(fds[1]);
    // The refusal shows in the return value of StartFsm, so the caller learns of it at once and
    // needs no report to the target.
    const bool started = mDispatcher.Get<bool>([&] {
        return machine->StartFsm(mDispatcher.Dispatcher(), mTarget, kTargetEvent,
                                 fsm::FsmStreamCommunicatorIf::Create(fds[0], "FsmStreamCommunicator"),
                                 BackendProtocolFsmConfig{"", "h", 1, 10, 10});
    });
    EXPECT_FALSE(started);
    EXPECT_TRUE(Logged(LogLevel::kError, "BackendProtocolFsm: Invalid configuration"));
}

}  // namespace
}  // namespace backend
}  // namespace sarvind
