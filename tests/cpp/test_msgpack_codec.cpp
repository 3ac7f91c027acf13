/*
 * Checks the MessagePack encoder and decoder against literal bytes. One table from vectors()
 * serves both directions: the Packer must produce its bytes, and the Unpacker must read them into
 * a value that packs to the same bytes again. Further tables fix which integer alternative a tag
 * yields and the exact error texts, and other tests cover the nesting bound and the length limits.
 * The last ones call the wire functions and encoded_size directly, which also handle float32 and
 * extension data that the value tree refuses.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "velm/msgpack/packer.hpp"
#include "velm/msgpack/unpacker.hpp"
#include "velm/msgpack/value.hpp"
#include "velm/msgpack/wire.hpp"
#include "velm/nesting.hpp"

using Velm::MsgPack::MsgPackArray;
using Velm::MsgPack::MsgPackMap;
using Velm::MsgPack::MsgPackValue;
using Velm::MsgPack::Packer;
using Velm::MsgPack::Unpacker;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies the bytes out because the Packer that holds them is destroyed on return.
Bytes packed(const MsgPackValue& v) {
    Packer p;
    p.pack(v);
    return Bytes(p.data(), p.data() + p.size());
}

// Decodes only the first value and ignores what follows it, so {0x01, 0x02} gives 1 without an
// error.
MsgPackValue unpacked(const Bytes& b) { return Unpacker(b.data(), b.size()).unpack(); }

Bytes repeat(std::uint8_t byte, std::size_t n) { return Bytes(n, byte); }

Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Catches std::exception rather than std::runtime_error, because a key of the wrong type surfaces
// as std::bad_variant_access, which is not a runtime_error.
std::string unpack_error(const Bytes& b) {
    try {
        unpacked(b);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no error>";
}

// The parameter type picks the variant alternative: i64(5) and u64(5) hold the same number but
// compare unequal.
MsgPackValue i64(std::int64_t v) { return MsgPackValue(v); }
MsgPackValue u64(std::uint64_t v) { return MsgPackValue(v); }
MsgPackValue str(const std::string& s) { return MsgPackValue(std::string(s)); }

// Depth counts the innermost empty array too, so 1 gives [] and 3 gives [[[]]]. The loop wraps
// from the inside out, so building needs no recursion.
MsgPackValue nested_arrays(std::size_t depth) {
    MsgPackValue v{MsgPackArray{}};
    for (std::size_t i = 1; i < depth; ++i) {
        MsgPackArray outer;
        // Moving keeps each step cheap; a copy would duplicate the whole tree built so far at
        // every level.
        outer.push_back(std::move(v));
        v = MsgPackValue(std::move(outer));
    }
    return v;
}

struct Vector {
    const char* name;
    MsgPackValue value;
    Bytes bytes;
};

// Rows sit on both sides of the points where the encoding changes size, since the packer must
// choose the shortest form that fits.
std::vector<Vector> vectors() {
    std::vector<Vector> v;
    auto add = [&](const char* name, MsgPackValue value, Bytes bytes) {
        v.push_back({name, std::move(value), std::move(bytes)});
    };
    add("nil", MsgPackValue(), {0xC0});
    add("true", MsgPackValue(true), {0xC3});
    add("false", MsgPackValue(false), {0xC2});
    add("0", i64(0), {0x00});
    add("127", i64(127), {0x7F});
    // 127 is the last value that fits in the tag byte itself; from 128 on, a 0xCC tag and a
    // separate byte are needed.
    add("128", i64(128), {0xCC, 0x80});
    add("255", i64(255), {0xCC, 0xFF});
    add("256", i64(256), {0xCD, 0x01, 0x00});
    add("65535", i64(65535), {0xCD, 0xFF, 0xFF});
    add("65536", i64(65536), {0xCE, 0x00, 0x01, 0x00, 0x00});
    add("2^32-1", i64(4294967295), {0xCE, 0xFF, 0xFF, 0xFF, 0xFF});
    add("2^32", i64(4294967296), {0xCF, 0, 0, 0, 1, 0, 0, 0, 0});
    // Non-negative signed values take the unsigned tags, so the int64 maximum is written under
    // 0xCF and not 0xD3.
    add("int64 max", i64(std::numeric_limits<std::int64_t>::max()),
        {0xCF, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    add("-1", i64(-1), {0xFF});
    add("-32", i64(-32), {0xE0});
    // One-byte negatives stop at -32 (0xE0). -33 needs the 0xD0 tag and its two's complement byte,
    // 256 - 33 = 223 = 0xDF.
    add("-33", i64(-33), {0xD0, 0xDF});
    add("-128", i64(-128), {0xD0, 0x80});
    add("-129", i64(-129), {0xD1, 0xFF, 0x7F});
    add("-32768", i64(-32768), {0xD1, 0x80, 0x00});
    add("-32769", i64(-32769), {0xD2, 0xFF, 0xFF, 0x7F, 0xFF});
    add("-2^31", i64(-2147483648LL), {0xD2, 0x80, 0, 0, 0});
    add("-2^31-1", i64(-2147483649LL), {0xD3, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF});
    add("int64 min", i64(std::numeric_limits<std::int64_t>::min()), {0xD3, 0x80, 0, 0, 0, 0, 0, 0, 0});
    add("uint 200", u64(200), {0xCC, 0xC8});
    add("uint max", u64(std::numeric_limits<std::uint64_t>::max()),
        {0xCF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    add("1.5", MsgPackValue(1.5), {0xCB, 0x3F, 0xF8, 0, 0, 0, 0, 0, 0});
    // -0.0 == 0.0 is true, so only the bytes can show that the sign bit is kept.
    add("-0.0", MsgPackValue(-0.0), {0xCB, 0x80, 0, 0, 0, 0, 0, 0, 0});
    add("empty str", str(""), {0xA0});
    add("abc", str("abc"), {0xA3, 0x61, 0x62, 0x63});
    // The short form keeps the length in the low five bits: 0xA0 | 31 = 0xBF. A length of 32 no
    // longer fits and moves to 0xD9 with a length byte.
    add("str 31", str(std::string(31, 'x')), concat({0xBF}, repeat('x', 31)));
    add("str 32", str(std::string(32, 'x')), concat({0xD9, 0x20}, repeat('x', 32)));
    add("str 255", str(std::string(255, 'x')), concat({0xD9, 0xFF}, repeat('x', 255)));
    add("str 256", str(std::string(256, 'x')), concat({0xDA, 0x01, 0x00}, repeat('x', 256)));
    add("str 65536", str(std::string(65536, 'x')), concat({0xDB, 0x00, 0x01, 0x00, 0x00}, repeat('x', 65536)));
    // Binary data has no form with the length inside the tag, so even an empty one takes two
    // bytes.
    add("empty bin", MsgPackValue(Velm::MsgPack::MsgPackBinary{}), {0xC4, 0x00});
    add("bin 256", MsgPackValue(Velm::MsgPack::MsgPackBinary(256, 7)), concat({0xC5, 0x01, 0x00}, repeat(7, 256)));
    add("empty array", MsgPackValue(MsgPackArray{}), {0x90});
    // The array holds fifteen default values, each nil and packed as 0xC0. Fifteen is the largest
    // count the tag can carry, 0x90 | 15 = 0x9F.
    add("array 15", MsgPackValue(MsgPackArray(15)), concat({0x9F}, repeat(0xC0, 15)));
    add("array 16", MsgPackValue(MsgPackArray(16)), concat({0xDC, 0x00, 0x10}, repeat(0xC0, 16)));
    add("array 65536", MsgPackValue(MsgPackArray(65536)),
        concat({0xDD, 0x00, 0x01, 0x00, 0x00}, repeat(0xC0, 65536)));
    add("empty map", MsgPackValue(MsgPackMap{}), {0x80});
    {
        MsgPackMap m;
        // "b" goes in before "a" so that a packer that sorted its keys would fail this row.
        m["b"] = i64(2);
        m["a"] = i64(1);
        add("map in insertion order", MsgPackValue(std::move(m)), {0x82, 0xA1, 0x62, 0x02, 0xA1, 0x61, 0x01});
    }
    {
        MsgPackMap m;
        // Sixteen entries are one too many for the single-byte map header, so the count follows
        // 0xDE as two bytes, 0x0010.
        Bytes expected{0xDE, 0x00, 0x10};
        for (int i = 0; i < 16; ++i) {
            const std::string key(1, static_cast<char>('A' + i));
            m[key] = MsgPackValue();
            expected.insert(expected.end(), {0xA1, static_cast<std::uint8_t>('A' + i), 0xC0});
        }
        add("map 16", MsgPackValue(std::move(m)), expected);
    }
    {
        MsgPackArray a;
        a.emplace_back(MsgPackMap{});
        a.emplace_back();
        add("[{}, nil]", MsgPackValue(std::move(a)), {0x92, 0x80, 0xC0});
    }
    return v;
}

TEST(MsgPackValue, DefaultIsNil) { EXPECT_EQ(MsgPackValue().data.index(), 0u); }

TEST(MsgPackValue, SignedAndUnsignedAreDistinctButPackAlike) {
    EXPECT_NE(i64(5).data.index(), u64(5).data.index());
    EXPECT_EQ(packed(i64(5)), Bytes{0x05});
    EXPECT_EQ(packed(u64(5)), Bytes{0x05});
}

TEST(MsgPackValue, DeepTreeIsDestroyed) {
    // ASan reports any level that is not released.
    MsgPackValue deep = nested_arrays(1000);
    // Index 7 is the array alternative. Reordering the variant's types would break this check and
    // the nil check on index 0.
    EXPECT_EQ(deep.data.index(), 7u);
}

TEST(Packer, ByteVectors) {
    for (const Vector& v : vectors()) EXPECT_EQ(packed(v.value), v.bytes) << v.name;
}

TEST(Unpacker, ByteVectorsBack) {
    for (const Vector& v : vectors()) {
        // Non-negative signed values come back as the wire form says: uint tags give uint64.
        const MsgPackValue back = unpacked(v.bytes);
        // Comparing with v.value would fail for rows such as 128, packed from int64 but read back
        // as uint64. Packing again ignores that difference and still proves the number.
        EXPECT_EQ(packed(back), v.bytes) << v.name;
    }
}

TEST(Unpacker, IntegerAlternativeFollowsTheWireForm) {
    struct Case {
        Bytes bytes;
        MsgPackValue expected;
    };
    // Longer forms than needed are accepted: 0xD0 0xFF is -1, just like 0xFF. The tag alone
    // decides the alternative, so 127 is signed as 0x7F but unsigned after 0xCC, and a positive 1
    // under 0xD3 stays signed.
    const Case cases[] = {
        {{0x7F}, i64(127)},
        {{0xCC, 0x7F}, u64(127)},
        {{0xFF}, i64(-1)},
        {{0xD0, 0xFF}, i64(-1)},
        {{0xD1, 0xFF, 0x7F}, i64(-129)},
        {{0xD2, 0xFF, 0xFF, 0xFF, 0xFE}, i64(-2)},
        {{0xD3, 0x80, 0, 0, 0, 0, 0, 0, 0}, i64(std::numeric_limits<std::int64_t>::min())},
        {{0xD3, 0, 0, 0, 0, 0, 0, 0, 1}, i64(1)},
        {{0xCD, 0x01, 0x00}, u64(256)},
        {{0xCE, 0, 0, 1, 0}, u64(256)},
        {{0xCF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, u64(std::numeric_limits<std::uint64_t>::max())},
        {{0x01, 0x02}, i64(1)},
        {{0xCB, 0x3F, 0xF8, 0, 0, 0, 0, 0, 0}, MsgPackValue(1.5)},
        {{0xD9, 0x03, 'a', 'b', 'c'}, str("abc")},
        {{0xA2, 0xFF, 0xFE}, str("\xFF\xFE")},
        {{0xC4, 0x00}, MsgPackValue(Velm::MsgPack::MsgPackBinary{})},
        {{0xDC, 0x00, 0x03, 0x01, 0x02, 0x03}, MsgPackValue(MsgPackArray{i64(1), i64(2), i64(3)})},
    };
    for (const Case& c : cases) EXPECT_EQ(unpacked(c.bytes), c.expected) << ::testing::PrintToString(c.bytes);
}

TEST(Unpacker, RepeatedKeyKeepsFirstPosition) {
    // The keys arrive as a, b, a with values 1, 2, 3. The last value wins, but "a" stays in front
    // of "b".
    const MsgPackValue v = unpacked({0x83, 0xA1, 'a', 0x01, 0xA1, 'b', 0x02, 0xA1, 'a', 0x03});
    const MsgPackMap& m = std::get<MsgPackMap>(v.data);
    ASSERT_EQ(m.size(), 2u);
    auto it = m.begin();
    EXPECT_EQ(it->first, "a");
    EXPECT_EQ(it->second, i64(3));
    ++it;
    EXPECT_EQ(it->first, "b");
}

TEST(Unpacker, ErrorTable) {
    // A container that ends early fails on its next tag: 0x93 promises three elements, two follow,
    // and reading the third reports a missing byte. A truncated double reports uint64. The "wrong
    // index" rows have keys that are not strings, and their text is libstdc++'s wording for
    // std::bad_variant_access, so they depend on that standard library.
    const std::pair<Bytes, const char*> cases[] = {
        {{}, "Buffer overflow reading byte"},
        {{0x93, 0x01, 0x02}, "Buffer overflow reading byte"},
        {{0x81, 0xA1, 0x61}, "Buffer overflow reading byte"},
        {{0xD9}, "Buffer overflow reading byte"},
        {{0xCD, 0x01}, "Buffer overflow reading uint16"},
        {{0xCE, 0x00, 0x00}, "Buffer overflow reading uint32"},
        {{0xCB, 0x00}, "Buffer overflow reading uint64"},
        {{0xD9, 0x05, 0x61}, "Buffer overflow reading string"},
        {{0xC4, 0x02, 0x00}, "Buffer overflow reading bytes"},
        {{0xC1}, "Unknown tag: 0xC1"},
        {{0xCA, 0, 0, 0, 0}, "Unknown tag: 0xCA"},
        {{0xD4, 0x00, 0x00}, "Unknown tag: 0xD4"},
        {{0xC7, 0x00, 0x00}, "Unknown tag: 0xC7"},
        {{0x81, 0x01, 0x02}, "std::get: wrong index for variant"},
        {{0x81, 0x90, 0x02}, "std::get: wrong index for variant"},
        // Declared counts and lengths far beyond the input.
        {{0xDD, 0xFF, 0xFF, 0xFF, 0xFF}, "Buffer overflow reading byte"},
        {{0xDF, 0xFF, 0xFF, 0xFF, 0xFF}, "Buffer overflow reading byte"},
        {{0xDB, 0xFF, 0xFF, 0xFF, 0xFF}, "Buffer overflow reading string"},
        {{0xC6, 0xFF, 0xFF, 0xFF, 0xFF}, "Buffer overflow reading bytes"},
    };
    for (const auto& [bytes, message] : cases) EXPECT_EQ(unpack_error(bytes), message) << ::testing::PrintToString(bytes);
}

TEST(Unpacker, NestingBound) {
    const std::size_t bound = Velm::MAX_NESTING_DEPTH;
    // Each 0x91 opens an array of one element and 0x90 closes the chain with an empty one, so
    // bound - 1 of them plus the last make exactly bound levels.
    Bytes at_bound = concat(repeat(0x91, bound - 1), {0x90});
    EXPECT_EQ(unpacked(at_bound), nested_arrays(bound));
    EXPECT_THROW(unpacked(concat(repeat(0x91, bound), {0x90})), Velm::NestingError);
    // This input never closes its arrays, so the depth check must fire long before the bytes run
    // out; otherwise the error would be a buffer overflow, or the recursion could exhaust the
    // stack.
    EXPECT_THROW(unpacked(repeat(0x91, 1'000'000)), Velm::NestingError);
    Bytes maps;
    // Runs bound + 1 times, one map too many. Each map has the single key "k", whose value is the
    // next map, and the innermost value is nil.
    for (std::size_t i = 0; i <= bound; ++i) maps.insert(maps.end(), {0x81, 0xA1, 'k'});
    maps.push_back(0xC0);
    EXPECT_THROW(unpacked(maps), Velm::NestingError);
}

TEST(Unpacker, LeavesTrailingBytesForTheNextCall) {
    const Bytes b{0x01, 0x92, 0x02, 0x03};
    Unpacker u(b.data(), b.size());
    // The first call consumes one byte, so the second starts at 0x92 and reads a whole array.
    EXPECT_EQ(u.unpack(), i64(1));
    EXPECT_EQ(u.unpack(), MsgPackValue(MsgPackArray{i64(2), i64(3)}));
}

TEST(Packer, NestingBound) {
    EXPECT_NO_THROW(packed(nested_arrays(Velm::MAX_NESTING_DEPTH)));
    // The packer counts levels as the unpacker does, so both accept and refuse the same depth of
    // nested arrays.
    EXPECT_THROW(packed(nested_arrays(Velm::MAX_NESTING_DEPTH + 1)), Velm::NestingError);
}

TEST(Packer, ConcatenatesValues) {
    Packer p;
    p.pack(i64(1));
    p.pack(str("a"));
    EXPECT_EQ(Bytes(p.data(), p.data() + p.size()), (Bytes{0x01, 0xA1, 0x61}));
    EXPECT_EQ(p.get_buffer().size(), 3u);
    p.clear();
    EXPECT_EQ(p.size(), 0u);
}

TEST(Packer, ReservesItsBufferUpFront) {
    Packer p;
    // Compares with >= because reserve() may allocate more than it was asked for.
    EXPECT_GE(p.get_buffer().buf_.capacity(), Velm::MsgPack::wire::MAX_BUFFER_SIZE_);
}

TEST(Packer, ConvenienceMembers) {
    Packer p;
    // Elements also take their shortest forms: 300 is 0x012C and needs the two-byte tag 0xCD.
    p.pack_vector({1, -1, 300});
    EXPECT_EQ(Bytes(p.data(), p.data() + p.size()), (Bytes{0x93, 0x01, 0xFF, 0xCD, 0x01, 0x2C}));
    Packer q;
    q.pack_map({{"k", 2}});
    EXPECT_EQ(Bytes(q.data(), q.data() + q.size()), (Bytes{0x81, 0xA1, 'k', 0x02}));
}

TEST(Encoding, LengthLimitsWriteNothing) {
    // The length test comes before any byte is read, so no real payload is needed.
    const std::size_t too_long = std::size_t{0xFFFFFFFF} + 1;
    Velm::uint8Buffer out;
    auto message = [&](auto&& f) -> std::string {
        try {
            f();
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "<no error>";
    };
    EXPECT_EQ(message([&] { Velm::MsgPack::wire::pack_string(out, "", too_long); }), "String too long for MessagePack");
    EXPECT_EQ(message([&] { Velm::MsgPack::wire::pack_binary(out, nullptr, too_long); }),
              "Binary data too long for MessagePack");
    EXPECT_EQ(message([&] { Velm::MsgPack::wire::pack_array_header(out, too_long); }), "Array too long for MessagePack");
    EXPECT_EQ(message([&] { Velm::MsgPack::wire::pack_map_header(out, too_long); }), "Map too long for MessagePack");
    // A refused call must not leave a stray tag or length behind, as that would corrupt whatever
    // is packed next.
    EXPECT_EQ(out.size(), 0u);
    // The largest 32-bit count is still legal, and a header can be written without any elements
    // behind it.
    Velm::MsgPack::wire::pack_array_header(out, 0xFFFFFFFF);
    Velm::MsgPack::wire::pack_map_header(out, 0xFFFFFFFF);
    EXPECT_EQ(out.buf_, (Bytes{0xDD, 0xFF, 0xFF, 0xFF, 0xFF, 0xDF, 0xFF, 0xFF, 0xFF, 0xFF}));
}

}  // namespace

// Lengths 1, 2, 4, 8 and 16 have their own tags and need no length byte. Others, including 0 and
// 3, use the smallest of the 0xC7, 0xC8 and 0xC9 forms that fits.
TEST(Encoding, ExtShortestForms) {
    // (data length, the header before the type byte)
    const std::pair<std::size_t, Bytes> cases[] = {
        {0, {0xC7, 0x00}},        {1, {0xD4}},        {2, {0xD5}},
        {3, {0xC7, 0x03}},        {4, {0xD6}},        {8, {0xD7}},
        {16, {0xD8}},             {17, {0xC7, 0x11}}, {255, {0xC7, 0xFF}},
        {256, {0xC8, 0x01, 0x00}}, {65536, {0xC9, 0x00, 0x01, 0x00, 0x00}},
    };
    for (const auto& [n, header] : cases) {
        const Bytes data(n, 0xAB);
        Velm::uint8Buffer out;
        // The type is a signed byte written after the header and before the data, so -5 appears as
        // 256 - 5 = 251 = 0xFB.
        Velm::MsgPack::wire::pack_ext(out, -5, data.data(), n);
        Bytes expected = concat(header, {0xFB});
        expected = concat(expected, data);
        EXPECT_EQ(Bytes(out.data(), out.data() + out.size()), expected) << n;
    }
    Velm::uint8Buffer out;
    try {
        Velm::MsgPack::wire::pack_ext(out, 1, nullptr, std::size_t{0xFFFFFFFF} + 1);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Extension data too long for MessagePack");
    }
    EXPECT_EQ(out.size(), 0u);
}

// The whole format is measured by encoded_size; the tree's format refuses what it cannot hold.
TEST(Decoder, MeasuresTheWholeFormat) {
    // The last row is a map of three entries with integer, binary and extension keys; its size is
    // 1 + 2 + 4 + 8 = 15 bytes.
    const Bytes cases[] = {
        {0xCA, 0x3F, 0xC0, 0x00, 0x00},
        {0xD4, 0x01, 0xAA},
        {0xD8, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {0xC7, 0x02, 0x05, 0xAA, 0xBB},
        {0xC8, 0x00, 0x01, 0x05, 0xAA},
        {0xC9, 0x00, 0x00, 0x00, 0x00, 0x05},
        {0x83, 0x01, 0x02, 0xC4, 0x01, 'k', 0xC0, 0xD4, 0x01, 0xAA, 0xCA, 0x00, 0x00, 0x00, 0x00},
    };
    for (const Bytes& b : cases) {
        // The two extra bytes prove that the result is the length of the first value and not of
        // the whole range.
        const Bytes with_tail = concat(b, {0x01, 0x02});
        EXPECT_EQ(Velm::MsgPack::encoded_size(with_tail.data(), with_tail.data() + with_tail.size()), b.size())
            << ::testing::PrintToString(b);
        // The same bytes must be refused when SkipBuilder is the template argument.
        EXPECT_THROW(Velm::MsgPack::encoded_size<Velm::MsgPack::SkipBuilder>(b.data(), b.data() + b.size()), std::exception)
            << ::testing::PrintToString(b);
    }
}

TEST(Decoder, RefusesContainersAsKeys) {
    // The rows 0x81 0xDC and 0x81 0xDF declare huge keys with no elements behind them, yet must
    // report the key type and not an overflow, so the refusal has to come before any element is
    // read. In the extension rows the type byte is present but the data is not.
    const std::pair<Bytes, const char*> cases[] = {
        {{0x81, 0x90, 0x01}, "map key of unhashable type: array"},
        {{0x81, 0xDC, 0xFF, 0xFF}, "map key of unhashable type: array"},
        {{0x81, 0x80, 0x01}, "map key of unhashable type: map"},
        {{0x81, 0xDF, 0xFF, 0xFF, 0xFF, 0xFF}, "map key of unhashable type: map"},
        {{0xD4, 0x01}, "Buffer overflow reading bytes"},
        {{0xC9, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, "Buffer overflow reading bytes"},
    };
    for (const auto& [bytes, message] : cases) {
        try {
            Velm::MsgPack::encoded_size(bytes.data(), bytes.data() + bytes.size());
            // Records the failure without leaving the loop, so the remaining rows are still
            // checked.
            ADD_FAILURE() << "no error for " << ::testing::PrintToString(bytes);
        } catch (const std::exception& e) {
            EXPECT_STREQ(e.what(), message) << ::testing::PrintToString(bytes);
        }
    }
}
