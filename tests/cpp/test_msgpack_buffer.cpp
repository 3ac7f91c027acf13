/*
 * Fixes the behaviour of uint8Buffer, a byte vector with a separate read cursor. Writes append
 * big-endian bytes at the end and leave pos_ alone, while reads start at pos_ and advance it. A
 * read that does not fit throws a std::runtime_error naming the read and leaves the cursor where
 * it was; the tests capture that text with error_of().
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "velm/byte_buffer.hpp"

using Velm::uint8Buffer;

namespace {

using Bytes = std::vector<unsigned char>;

uint8Buffer from(const Bytes& b) { return uint8Buffer(b.data(), b.size()); }

// Returns a marker string when nothing is thrown, so a missing error shows up as a text mismatch.
// Exceptions of other types pass through and fail the test.
template <class F>
std::string error_of(F&& f) {
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "<no error>";
}

TEST(ByteBuffer, WritesAreBigEndian) {
    uint8Buffer b;
    b.write_uint16(0x1234);
    b.write_uint32(1);
    b.write_uint64(1);
    b.write_float64(1.0);
    b.write_byte(0xAB);
    const unsigned char raw[] = {0xCD, 0xEF};
    b.write_bytes(raw, 2);
    // The sizes add up as 2 + 4 + 8 + 8 + 1 + 2 = 25 bytes; 1.0 is stored as its IEEE 754 bits,
    // 0x3FF0000000000000.
    EXPECT_EQ(b.buf_, (Bytes{0x12, 0x34, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1,
                             0x3F, 0xF0, 0, 0, 0, 0, 0, 0, 0xAB, 0xCD, 0xEF}));
    EXPECT_EQ(b.size(), 25u);
    EXPECT_EQ(b.pos_, 0u);
}

TEST(ByteBuffer, ReadsWhatWasWritten) {
    uint8Buffer b;
    b.write_uint16(0xBEEF);
    b.write_uint32(0xDEADBEEF);
    b.write_uint64(0x0123456789ABCDEFull);
    b.write_float64(-2.5);
    EXPECT_EQ(b.read_uint16(), 0xBEEF);
    EXPECT_EQ(b.read_uint32(), 0xDEADBEEFu);
    EXPECT_EQ(b.read_uint64(), 0x0123456789ABCDEFull);
    EXPECT_EQ(b.read_float64(), -2.5);
    EXPECT_EQ(b.pos_, b.size());
}

TEST(ByteBuffer, NanBitsSurvive) {
    const auto bits = 0x7FF8000000000123ull;
    uint8Buffer b;
    b.write_float64(std::bit_cast<double>(bits));
    const double back = b.read_float64();
    EXPECT_TRUE(std::isnan(back));
    // A NaN never equals itself, so the bit patterns are compared, including the low payload bits
    // 0x123.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(back), bits);
}

TEST(ByteBuffer, ConstructorCopiesAndStartsAtZero) {
    Bytes src{1, 2};
    uint8Buffer b = from(src);
    // Changing the source afterwards must not show up in the buffer, which reads 0x0102 and not
    // 0x0902.
    src[0] = 9;
    EXPECT_EQ(b.read_uint16(), 0x0102);
    EXPECT_EQ(b.pos_, 2u);
    EXPECT_EQ(error_of([&] { b.eat(); }), "Buffer overflow reading byte");
}

TEST(ByteBuffer, FailedReadLeavesCursor) {
    uint8Buffer b = from({7, 8, 9});
    // Three bytes cannot hold a uint32. The check must come before the cursor moves, or the next
    // eat() would not return 7.
    EXPECT_EQ(error_of([&] { b.read_uint32(); }), "Buffer overflow reading uint32");
    EXPECT_EQ(b.pos_, 0u);
    EXPECT_EQ(b.eat(), 7);
}

TEST(ByteBuffer, OverflowMessagesNameTheRead) {
    struct Case {
        const char* message;
        void (*read)(uint8Buffer&);
    };
    // The lambdas capture nothing, so they convert to plain function pointers. read_float64 is
    // expected to fail with the uint64 message.
    const Case cases[] = {
        {"Buffer overflow reading byte", [](uint8Buffer& b) { b.eat(); }},
        {"Buffer overflow reading uint16", [](uint8Buffer& b) { b.read_uint16(); }},
        {"Buffer overflow reading uint32", [](uint8Buffer& b) { b.read_uint32(); }},
        {"Buffer overflow reading uint64", [](uint8Buffer& b) { b.read_uint64(); }},
        {"Buffer overflow reading uint64", [](uint8Buffer& b) { b.read_float64(); }},
        {"Buffer overflow reading string", [](uint8Buffer& b) { b.read_string(5); }},
        {"Buffer overflow reading bytes", [](uint8Buffer& b) { b.read_bytes(5); }},
    };
    for (const Case& c : cases) {
        uint8Buffer b = from({0xFF});  // one byte is never enough for these reads after a tick
        b.tick(1);
        EXPECT_EQ(error_of([&] { c.read(b); }), c.message);
        EXPECT_EQ(b.pos_, 1u);
    }
    // Asks for five bytes with four left, the smallest request that must fail.
    uint8Buffer four = from({1, 2, 3, 4});
    EXPECT_EQ(error_of([&] { four.read_string(5); }), "Buffer overflow reading string");
    EXPECT_EQ(error_of([&] { four.read_bytes(5); }), "Buffer overflow reading bytes");
}

TEST(ByteBuffer, HugeLengthsDoNotWrapAround) {
    uint8Buffer b = from({1, 2, 3});
    b.tick(1);
    // With the cursor at 1, adding the largest size_t wraps to 0, so a check of the form pos + n
    // <= size would wrongly accept this.
    EXPECT_FALSE(b.within_bounds(std::numeric_limits<std::size_t>::max()));
    EXPECT_EQ(error_of([&] { b.read_string(std::numeric_limits<std::size_t>::max()); }),
              "Buffer overflow reading string");
    EXPECT_TRUE(b.within_bounds(2));
    EXPECT_FALSE(b.within_bounds(3));
}

TEST(ByteBuffer, ZeroLengthReadsAtTheEnd) {
    uint8Buffer b;
    // A zero-length read succeeds even on an empty buffer, where any longer one would throw.
    EXPECT_EQ(b.read_string(0), "");
    EXPECT_TRUE(b.read_bytes(0).empty());
}

TEST(ByteBuffer, StringsKeepRawBytes) {
    uint8Buffer b = from({0xFF, 0x00, 0xFE, 0x41});
    const std::string s = b.read_string(4);
    EXPECT_EQ(s, std::string("\xFF\0\xFE\x41", 4));
}

TEST(ByteBuffer, WritingAfterReadingAppends) {
    uint8Buffer b = from({1, 2});
    EXPECT_EQ(b.eat(), 1);
    // The write goes to the end, not to the cursor, so the unread 2 still comes out before the new
    // 3.
    b.write_byte(3);
    EXPECT_EQ(b.pos_, 1u);
    EXPECT_EQ(b.eat(), 2);
    EXPECT_EQ(b.eat(), 3);
}

TEST(ByteBuffer, ClearAndResetPos) {
    uint8Buffer b = from({1, 2});
    b.eat();
    b.reset_pos();
    EXPECT_EQ(b.eat(), 1);
    // The cursor stands at 1 here, so clear() has to reset it as well as drop the bytes.
    b.clear();
    EXPECT_EQ(b.size(), 0u);
    EXPECT_EQ(b.pos_, 0u);
}

}  // namespace
