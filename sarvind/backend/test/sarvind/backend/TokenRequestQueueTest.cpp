/*
 * Checks the order, duplicate handling and token replacement of the request queue, and how an
 * event payload turns into requests. The queue tests feed it through AddBatch, which applies the
 * replace-then-insert rule, or push directly where duplicates are wanted, and then compare what
 * Drain takes out in order. The last test needs no queue and runs a table of payloads through
 * Expand.
 */
#include "sarvind/backend/TokenRequestEventData.h"
#include "sarvind/backend/TokenRequestQueue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

namespace sarvind {
namespace backend {
namespace {

using ::testing::ElementsAre;

TokenRequest Access(const std::string& scope) {
    return TokenRequest{TokenRequest::kClientCredentials, scope, "", ""};
}
TokenRequest User(const std::string& scope, const std::string& token, const std::string& ssoid) {
    return TokenRequest{TokenRequest::kRefreshToken, scope, token, ssoid};
}

// The batch rule of the request handler: newer tokens first, then each
// request that is not queued yet.
void AddBatch(TokenRequestQueue& queue, const std::vector<TokenRequest>& batch) {
    // Only the first request is looked at, so a batch must share one grant type, SSO id and token.
    // The empty test comes first because front() needs an element; client credentials carry no
    // token to replace.
    if (!batch.empty() && batch.front().mGrantType != TokenRequest::kClientCredentials) {
        // Has to precede the Contains checks. With A/R1/U queued and A/R2/U arriving, the queued
        // entry first becomes A/R2/U and is then found, so nothing is added; in the other order
        // both would be queued.
        queue.ReplaceTokens(batch.front().mGrantType, batch.front().mSsoid, batch.front().mToken);
    }
    for (const auto& request : batch) {
        // Checked against the queue after each push, so a repeat within the same batch is caught
        // as well.
        if (!queue.Contains(request)) {
            queue.Push(request);
        }
    }
}

std::vector<TokenRequest> Drain(TokenRequestQueue& queue) {
    std::vector<TokenRequest> requests;
    while (!queue.IsEmpty()) {
        requests.push_back(queue.Pop());
    }
    return requests;
}

TEST(TokenRequestQueueTest, AScopeIsQueuedOnceUntilItLeaves) {
    TokenRequestQueue queue;
    AddBatch(queue, {Access("a"), Access("a"), Access("b")});
    EXPECT_EQ(queue.Size(), 2U);
    EXPECT_EQ(queue.Front(), Access("a"));
    EXPECT_EQ(queue.Pop(), Access("a"));
    EXPECT_FALSE(queue.Contains(Access("a")));
    // "a" has left the queue, so it is accepted again and lines up behind "b".
    AddBatch(queue, {Access("a")});
    EXPECT_THAT(Drain(queue), ElementsAre(Access("b"), Access("a")));
}

TEST(TokenRequestQueueTest, ANewerRefreshTokenReplacesTheQueuedOnesWithoutAddingDuplicates) {
    TokenRequestQueue queue;
    AddBatch(queue, {User("A", "R1", "U"), User("B", "R1", "U")});
    // This entry shares the SSO id but not the grant type, and the next shares the grant type but
    // not the SSO id. Both must keep their tokens when R2 arrives for U.
    queue.Push(TokenRequest{TokenRequest::kIdToken, "", "ID", "U"});
    queue.Push(User("A", "R1", "V"));
    AddBatch(queue, {User("A", "R2", "U")});
    EXPECT_THAT(Drain(queue), ElementsAre(User("A", "R2", "U"), User("B", "R2", "U"),
                                          TokenRequest{TokenRequest::kIdToken, "", "ID", "U"}, User("A", "R1", "V")));
}

TEST(TokenRequestQueueTest, ClearEmptiesQueueAndIndex) {
    TokenRequestQueue queue;
    AddBatch(queue, {Access("a"), Access("b")});
    queue.Clear();
    EXPECT_EQ(queue.Size(), 0U);
    EXPECT_TRUE(queue.IsEmpty());
    EXPECT_FALSE(queue.Contains(Access("a")));
}

TEST(TokenRequestQueueTest, PushedDuplicatesStayKnownUntilTheLastLeaves) {
    TokenRequestQueue queue;
    queue.Push(Access("a"));
    queue.Push(Access("a"));
    // One of two equal entries leaves, so the index has to count copies (2, 1, 0); a plain set
    // would forget "a" here.
    queue.Pop();
    EXPECT_TRUE(queue.Contains(Access("a")));
    queue.Pop();
    EXPECT_FALSE(queue.Contains(Access("a")));
}

// The dedup test before each insert used to search the whole queue, which
// made a large batch quadratic (over 10^10 comparisons here: minutes); with
// the index a batch of 100k scopes is queued in seconds even under the
// sanitizers on a busy machine.
TEST(TokenRequestQueueTest, ALargeBatchIsQueuedInLinearTime) {
    std::vector<TokenRequest> batch;
    for (int i = 0; i < 100000; ++i) {
        batch.push_back(Access("scope." + std::to_string(i)));
    }
    TokenRequestQueue queue;
    const auto start = std::chrono::steady_clock::now();
    AddBatch(queue, batch);
    // The second pass finds each of the 100000 scopes already queued, so it times the lookups that
    // hit and must leave the size unchanged.
    AddBatch(queue, batch);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(queue.Size(), batch.size());
    EXPECT_LT(elapsed, std::chrono::seconds(120));
}

// One payload and the requests expected from it, in scope order. Without scopes, an SSO id and
// token give a single ID-token request with an empty scope.
struct ExpandCase {
    std::vector<std::string> scopes;
    std::string ssoid;
    std::string token;
    std::vector<TokenRequest> requests;
};

TEST(TokenRequestEventDataTest, APayloadExpandsIntoRequestsByItsFields) {
    const std::vector<ExpandCase> cases = {
        {{"a", "b"}, "", "", {Access("a"), Access("b")}},
        // A token without SSO id is not used.
        {{"a"}, "", "stray", {Access("a")}},
        {{"a", "b"}, "U", "R", {User("a", "R", "U"), User("b", "R", "U")}},
        {{}, "U", "ID", {TokenRequest{TokenRequest::kIdToken, "", "ID", "U"}}},
        {{}, "", "", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TokenRequestEventData(c.scopes, c.ssoid, c.token).Expand(0), c.requests) << c.ssoid;
    }
}

}  // namespace
}  // namespace backend
}  // namespace sarvind
