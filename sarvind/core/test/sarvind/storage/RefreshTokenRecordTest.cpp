/*
 * Holds the byte form of a refresh token record to the protobuf wire format. The first two tests
 * compare Serialize and Deserialize with bytes written out by hand, including input that must be
 * refused. The other two hand the encoded bytes to protoc and to Python's protobuf, which work
 * from a copy of the schema placed in the test's temporary directory, and the last also decodes a
 * record that Python wrote.
 */
#include "sarvind/storage/SVNDSecureStorage.h"

#include "lumo_test/TestSupport.h"
#include "support/CoreTestSupport.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace sarvind {
namespace storage {
namespace {

using ara::log::LogLevel;
namespace fs = std::filesystem;

// The loop variable is unsigned so that a byte of 0x80 or above gives an index from 0 to 15; 0xac
// becomes "ac".
std::string Hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string hex;
    for (const unsigned char byte : bytes) {
        hex += digits[byte >> 4];
        hex += digits[byte & 15];
    }
    return hex;
}

class RefreshTokenRecordTest : public sarvind_test::LoggedTest {
protected:
    std::string Encode(const RefreshTokenObject& token) {
        std::string bytes;
        EXPECT_TRUE(mStorage.Serialize(token, bytes));
        return bytes;
    }
    bool Decode(const std::string& bytes, RefreshTokenObject& token) {
        // The length goes along with the pointer, so a zero byte inside a record does not end it.
        return mStorage.Deserialize(token, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    }
    // The record's schema beside the bytes, for protoc and python.
    std::string SchemaDirectory() {
        // The copy's name matters: the protoc commands name it, and the Python module
        // FileSystemRefreshToken_pb2 takes its name from it.
        fs::copy_file(SARVIND_RECORD_PROTO, fs::path(mDirectory) / "FileSystemRefreshToken.proto",
                      fs::copy_options::overwrite_existing);
        return mDirectory;
    }

    // Never started here; only its encoding and decoding are used.
    SVNDSecureStorage mStorage{nullptr, nullptr};
    lumo_test::TempDirectory mTemp{"sarvind-record"};
    // Initialised from mTemp, so it must stay declared after it.
    std::string mDirectory = mTemp.Path();
};

TEST_F(RefreshTokenRecordTest, FieldsAreWrittenInNumberOrderWithTheirTagsAndVarints) {
    struct Case {
        RefreshTokenObject token;
        std::string hex;
    };
    // A tag is the field number times 8 plus the wire type, so field 4 as a varint is 0x20. 300 is
    // written as its low seven bits with the continuation bit, 0xac, then 0x02. A negative number
    // is extended to 64 bits and takes ten bytes. Empty texts and 0 are left out, so an empty
    // record has no bytes.
    const std::vector<Case> cases = {
        {{"", "", "", 0}, ""},
        {{"", "", "", 300}, "20ac02"},
        {{"", "", "", -1}, "20ffffffffffffffffff01"},
        {{"s", "t", "d", 1}, "0a01741201731a01642001"},
        {{"sso", "", "", 0}, "120373736f"},
    };
    for (const Case& c : cases) {
        const std::string bytes = Encode(c.token);
        EXPECT_EQ(Hex(bytes), c.hex) << c.token.refreshTokenLifetime;
        // Filled with other values first, so that a field absent from the bytes must be reset, not
        // merely left alone.
        RefreshTokenObject back{"x", "y", "z", 9};
        ASSERT_TRUE(Decode(bytes, back));
        EXPECT_EQ(back, c.token);
    }
}

TEST_F(RefreshTokenRecordTest, ParsingFollowsTheProto3Rules) {
    struct Case {
        std::string name;
        std::string bytes;
        bool ok;
        RefreshTokenObject expected;
    };
    // A refused record must leave the target exactly as it was, while an accepted one clears the
    // fields it lacks.
    const RefreshTokenObject untouched{"keep", "keep", "keep", 5};
    // Each length is given explicitly. "short" has five bytes where 0x09 announces nine, 0xc3
    // needs a continuation byte that 0x28 is not, and 0xff announces a further varint byte that
    // never comes. 0x0b is field 1 with wire type 3, the start of a group.
    const std::vector<Case> cases = {
        {"any order", std::string("\x20\x05\x12\x01s\x0a\x01t", 8), true, {"s", "t", "", 5}},
        {"last occurrence wins", std::string("\x12\x01" "a\x12\x01" "b", 6), true, {"b", "", "", 0}},
        {"unknown field ignored", std::string("\x28\x07\x12\x01s", 5), true, {"s", "", "", 0}},
        {"length past the end", std::string("\x0a\x09short", 7), false, untouched},
        {"text not UTF-8", std::string("\x0a\x02\xc3\x28", 4), false, untouched},
        {"truncated varint", std::string("\x20\xff", 2), false, untouched},
        {"group wire type", std::string("\x0b", 1), false, untouched},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RefreshTokenObject token = untouched;
        EXPECT_EQ(Decode(c.bytes, token), c.ok);
        EXPECT_EQ(token, c.expected);
    }
    EXPECT_TRUE(Logged(LogLevel::kInfo, "SVNDSecureStorage: failed to de-serialize RefreshTokenObject"));
}

TEST_F(RefreshTokenRecordTest, ProtocDecodesTheStoredBytes) {
    const std::string bytes = Encode({"0a1b2c3d-4e5f-6789-abcd-ef0123456789", "secret-rt", "2026-03-01T12:00:00Z", -7});
    const std::string schema = SchemaDirectory();
    const std::string input = schema + "/record.bin";
    // The temporary stream closes at the end of this statement, so the file is complete before
    // protoc reads it.
    std::ofstream(input, std::ios::binary) << bytes;
    // Starts as a failure, so a status that is never set cannot pass for success.
    int status = -1;
    const std::string text = lumo_test::RunCommand("protoc --proto_path=" + schema +
                                                       " --decode=FileSystemRefreshToken FileSystemRefreshToken.proto < " +
                                                       input,
                                                   &status);
    ASSERT_EQ(status, 0) << text;
    EXPECT_EQ(text,
              "refreshToken: \"secret-rt\"\n"
              "ssoId: \"0a1b2c3d-4e5f-6789-abcd-ef0123456789\"\n"
              "ExpiryDate: \"2026-03-01T12:00:00Z\"\n"
              "ExpiryRT: -7\n");
}

// The record as another protobuf implementation reads and writes it.
TEST_F(RefreshTokenRecordTest, PythonProtobufReadsAndWritesTheSameRecord) {
    const std::string schema = SchemaDirectory();
    int status = -1;
    lumo_test::RunCommand("protoc --proto_path=" + schema + " --python_out=" + schema + " FileSystemRefreshToken.proto",
                          &status);
    ASSERT_EQ(status, 0);
    const std::string bytes = Encode({"sso-1", "secret-py", "2030-01-01T00:00:00Z", 86400});
    // The record travels as hex in both directions, which keeps raw bytes out of the script and
    // its output. The first line printed holds the fields Python read, the second the record it
    // wrote.
    const std::string output = lumo_test::RunPython(
        "import sys\n"
        "sys.path.insert(0, '" + schema + "')\n"
        "import FileSystemRefreshToken_pb2 as pb\n"
        "m = pb.FileSystemRefreshToken()\n"
        "m.ParseFromString(bytes.fromhex('" + Hex(bytes) + "'))\n"
        "print(m.ssoId, m.refreshToken, m.ExpiryDate, m.ExpiryRT)\n"
        "out = pb.FileSystemRefreshToken(refreshToken='secret-back', ssoId='sso-2', ExpiryDate='D', ExpiryRT=-2)\n"
        "print(out.SerializeToString().hex())\n");
    const auto newline = output.find('\n');
    ASSERT_NE(newline, std::string::npos) << output;
    EXPECT_EQ(output.substr(0, newline), "sso-1 secret-py 2030-01-01T00:00:00Z 86400");
    // Takes the second line without its newline; if none ends it, substr stops at the end of the
    // output.
    const std::string hex = output.substr(newline + 1, output.find('\n', newline + 1) - newline - 1);
    std::string fromPython;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        fromPython += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    RefreshTokenObject token;
    ASSERT_TRUE(Decode(fromPython, token));
    EXPECT_EQ(token, (RefreshTokenObject{"sso-2", "secret-back", "D", -2}));
    // Encoding the decoded record again must give Python's bytes exactly, not just equal fields.
    EXPECT_EQ(Hex(Encode(token)), hex);
}

}  // namespace
}  // namespace storage
}  // namespace sarvind
