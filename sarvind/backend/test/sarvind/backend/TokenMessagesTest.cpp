// The backend's messages as the generated classes read and write them.

#include "GenericError.pb.h"
#include "TokenRequest.pb.h"
#include "TokenResponse.pb.h"

#include <gtest/gtest.h>

namespace {

namespace proto = domain::backend::oauth_v2::proto;

TEST(TokenMessagesTest, DefaultFieldsAreNotWritten) {
    proto::TokenRequest request;
    request.set_scope("abc");
    // 0x0a is field 1 with a length (1 * 8 + 2), then come length 3 and the text. The literal is
    // split because "\x03abc" would read a, b and c as further hex digits.
    EXPECT_EQ(request.SerializeAsString(), std::string("\x0a\x03" "abc", 5));
    EXPECT_EQ(proto::TokenResponse().SerializeAsString(), "");
}

TEST(TokenMessagesTest, AnEmptyBodyIsAnAllDefaultResponse) {
    proto::TokenResponse response;
    // Parsing succeeds because no field is required.
    ASSERT_TRUE(response.ParseFromString(""));
    EXPECT_EQ(response.accesstoken(), "");
    EXPECT_EQ(response.expiresinseconds(), 0);
    EXPECT_EQ(response.expiresinsecondsrt(), 0);
}

TEST(TokenMessagesTest, UnknownFieldsAndTokenTypesDecode) {
    // accessToken "t", field 9 (unknown) varint 1, tokenType 5.
    proto::TokenResponse response;
    ASSERT_TRUE(response.ParseFromString(std::string("\x0a\x01t\x48\x01\x20\x05", 7)));
    EXPECT_EQ(response.accesstoken(), "t");
    EXPECT_EQ(static_cast<int>(response.tokentype()), 5);
}

TEST(TokenMessagesTest, InvalidUtf8InAStringFieldDoesNotDecode) {
    proto::TokenResponse response;
    // 0x3a is field 7 with a length (7 * 8 + 2), here 2. Neither 0xff nor 0xfe can occur in UTF-8.
    EXPECT_FALSE(response.ParseFromString(std::string("\x3a\x02\xff\xfe", 4)));
}

TEST(TokenMessagesTest, ANegativeErrorCodeTakesTenBytes) {
    proto::GenericError error;
    error.set_errorcode(-1);
    // A negative value is sign-extended to 64 bits, which takes ten groups of 7 bits; the tag adds
    // the eleventh byte.
    EXPECT_EQ(error.SerializeAsString().size(), 11U);
    proto::GenericError back;
    ASSERT_TRUE(back.ParseFromString(error.SerializeAsString()));
    EXPECT_EQ(back.errorcode(), -1);
}

}  // namespace
