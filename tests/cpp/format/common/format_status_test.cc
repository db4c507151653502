// Status builders: code names, the read- and write-side message limits, cuts through
// multi-byte characters, and the file-system error message.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "format/common/status.h"

namespace velto {
namespace {

TEST(StatusCodeName, EveryCodeAndOutOfRange) {
  const char* const expected[] = {"Ok",
                                  "NotVelto",
                                  "Truncated",
                                  "UnsupportedVersion",
                                  "WrongEndianness",
                                  "UnknownChecksum",
                                  "ChecksumMismatch",
                                  "Malformed",
                                  "UnsupportedSection",
                                  "UnsupportedEncoding",
                                  "UnsupportedType",
                                  "OutOfMemory"};
  // Codes 0 to 11 map in order to these names; -1 and 12, just outside, give nullptr.
  for (int32_t code = 0; code < 12; ++code) {
    ASSERT_NE(status_code_name(code), nullptr) << code;
    EXPECT_STREQ(status_code_name(code), expected[code]);
  }
  EXPECT_EQ(status_code_name(-1), nullptr);
  EXPECT_EQ(status_code_name(12), nullptr);
  // Pins the numbers of two codes, so the constants and the name table's order agree.
  EXPECT_EQ(kOutOfMemory, 11);
  EXPECT_EQ(kMalformed, 7);
}

TEST(Status, DefaultIsSuccessWithEmptyMessage) {
  Status s = Status::Ok();
  EXPECT_EQ(s.code, 0);
  EXPECT_TRUE(s.ok());
  EXPECT_TRUE(s.message.empty());
}

// Text of `n` bytes formatted through %s, so that the builder, not the caller, cuts it.
struct LimitCase {
  size_t text_bytes;
  size_t read_side;   // kReadMessageBuffer
  size_t write_side;  // kWriteMessageBuffer
};

TEST(MakeStatus, KeepsAtMostTheLimitMinusOne) {
  // A buffer of n bytes keeps at most n - 1, so the read side keeps 639 and the write side 511;
  // e.g. 640 bytes of text keep 639 on the read side and 511 on the write side.
  const LimitCase cases[] = {
      {0, 0, 0},       {1, 1, 1},       {510, 510, 510}, {511, 511, 511},  {512, 512, 511},
      {638, 638, 511}, {639, 639, 511}, {640, 639, 511}, {5000, 639, 511},
  };
  for (const LimitCase& c : cases) {
    std::string text(c.text_bytes, 'x');
    // A cycling alphabet replaces the 'x' fill, so a cut at the wrong place or a shifted copy
    // changes the compared prefix.
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
    Status r = make_status(kReadMessageBuffer, kMalformed, "%s", text.c_str());
    EXPECT_EQ(r.code, kMalformed);
    EXPECT_EQ(r.message, text.substr(0, c.read_side)) << c.text_bytes;
    Status w = make_status(kWriteMessageBuffer, kTruncated, "%s", text.c_str());
    EXPECT_EQ(w.code, kTruncated);
    EXPECT_EQ(w.message, text.substr(0, c.write_side)) << c.text_bytes;
  }
}

TEST(MakeStatus, FormatsConversions) {
  Status s = make_status(kReadMessageBuffer, kChecksumMismatch,
                         "column '%s' recorded %llu computed %llu, %d/%zu", "c\xc3\xa9", 1ull << 40,
                         7ull, -3, size_t{9});
  EXPECT_EQ(s.code, kChecksumMismatch);
  // 1 << 40 prints as 1099511627776, and the UTF-8 bytes of the name pass through unchanged.
  EXPECT_EQ(s.message, "column 'c\xc3\xa9' recorded 1099511627776 computed 7, -3/9");
}

TEST(MakeStatus, EmptyTextKeepsTheFailureCode) {
  // An empty message does not make the status ok; ok() follows the code.
  Status s = make_status(kReadMessageBuffer, kNotVelto, "%s", "");
  EXPECT_EQ(s.code, kNotVelto);
  EXPECT_FALSE(s.ok());
  EXPECT_TRUE(s.message.empty());
  Status w = make_status(kWriteMessageBuffer, kMalformed, "%s", "");
  EXPECT_EQ(w.code, kMalformed);
  EXPECT_TRUE(w.message.empty());
}

TEST(MakeStatus, CutThroughMultiByteCharacterKeepsItsFirstBytes) {
  // 638 ASCII bytes and a three-byte dash: only the dash's first byte fits in 639.
  const std::string text = std::string(638, 'a') + "\xe2\x80\x94" + "tail";
  Status r = make_status(kReadMessageBuffer, kMalformed, "%s", text.c_str());
  // The cut is by bytes, not characters, so a partial UTF-8 sequence stays in the message.
  ASSERT_EQ(r.message.size(), 639u);
  EXPECT_EQ(r.message.substr(0, 638), std::string(638, 'a'));
  EXPECT_EQ(static_cast<unsigned char>(r.message[638]), 0xe2);

  // 509 bytes and a three-byte dash make 512; the write side keeps 511, ending with the dash's
  // first two bytes.
  const std::string wtext = std::string(509, 'b') + "\xe2\x80\x94";
  Status w = make_status(kWriteMessageBuffer, kMalformed, "%s", wtext.c_str());
  ASSERT_EQ(w.message.size(), 511u);
  EXPECT_EQ(w.message.substr(509), "\xe2\x80");
}

TEST(MakeStatusText, StoresTheTextAsItIs) {
  // Nothing is formatted, so percent signs stay as written, and 700 bytes, above the read side's
  // 639, are kept whole.
  Status s = make_status_text(kNotVelto, "100% sure: %s %u are not conversions");
  EXPECT_EQ(s.code, kNotVelto);
  EXPECT_EQ(s.message, "100% sure: %s %u are not conversions");
  const std::string text(700, 't');
  EXPECT_EQ(make_status_text(kMalformed, text.c_str()).message, text);
}

TEST(MakeStatus, UsesTheGivenBuffer) {
  const std::string text(300, 'q');
  // A buffer of n keeps n - 1 bytes; 1 leaves room for none and 0 also gives an empty message,
  // while the code is kept either way.
  EXPECT_EQ(make_status(192, kMalformed, "%s", text.c_str()).message.size(), 191u);
  EXPECT_EQ(make_status(128, kTruncated, "%s", text.c_str()).message.size(), 127u);
  EXPECT_EQ(make_status(1, kTruncated, "%s", text.c_str()).message, "");
  Status zero = make_status(0, kTruncated, "%s", text.c_str());
  EXPECT_EQ(zero.code, kTruncated);
  EXPECT_EQ(zero.message, "");
  // A buffer larger than the text keeps all 1500 bytes.
  EXPECT_EQ(make_status(2000, kTruncated, "%s", std::string(1500, 'z').c_str()).message.size(),
            1500u);
}

TEST(IoErrorStatus, StepPathAndSystemText) {
  // errno is set just before the call, which reads it for the system text.
  errno = ENOENT;
  Status s = io_error_status("cannot open", "/no/such/file.velto");
  EXPECT_EQ(s.code, kMalformed);
  // The message is the step, the path in single quotes, a colon, then strerror of errno; the code
  // is kMalformed.
  EXPECT_EQ(s.message, std::string("cannot open '/no/such/file.velto': ") + std::strerror(ENOENT));
}

TEST(IoErrorStatus, KeepsNonUtf8PathBytes) {
  const char path[] = "/tmp/\xff\xfe\x80-\xc3(.velto";
  errno = EACCES;
  Status s = io_error_status("cannot rename", path);
  EXPECT_EQ(s.code, kMalformed);
  // Path bytes that are not valid UTF-8 are copied as they are.
  EXPECT_EQ(s.message, std::string("cannot rename '") + path + "': " + std::strerror(EACCES));
}

TEST(IoErrorStatus, CutAtTheWriteSideLimit) {
  const std::string path(600, 'p');
  errno = EIO;
  Status s = io_error_status("cannot write", path.c_str());
  // The 600-byte path pushes the message past 511 bytes, so the cut falls inside the path and the
  // system text is lost.
  ASSERT_EQ(s.message.size(), 511u);
  EXPECT_EQ(s.message, ("cannot write '" + path).substr(0, 511));
}

}  // namespace
}  // namespace velto
