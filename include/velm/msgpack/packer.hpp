// Turns a MsgPackValue tree into MessagePack bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "velm/byte_buffer.hpp"
#include "velm/msgpack/value.hpp"
#include "velm/msgpack/wire.hpp"
#include "velm/nesting.hpp"

namespace Velm::MsgPack {

// Every pack method appends its encoding to one shared buffer, so successive calls leave their
// values back to back until clear() is called. A tree goes out depth first: pack_value writes a
// container's header with its element count, then recurses into the children, and the scalar
// methods write the leaves.
class Packer {
public:
    Packer() { buffer_.reserve(wire::MAX_BUFFER_SIZE_); }

    void clear() noexcept { buffer_.clear(); }
    const uint8Buffer& get_buffer() const noexcept { return buffer_; }
    // Points into the live buffer: a later pack call that makes the buffer grow can leave the
    // pointer dangling.
    const std::uint8_t* data() const noexcept { return buffer_.data(); }
    std::size_t size() const noexcept { return buffer_.size(); }

    // The encoding functions of msgpack/wire.hpp write every byte.
    void pack_nil() { wire::pack_nil(buffer_); }
    void pack_bool(bool v) { wire::pack_bool(buffer_, v); }
    void pack_int(std::int64_t v) { wire::pack_int(buffer_, v); }
    void pack_uint(std::uint64_t v) { wire::pack_uint(buffer_, v); }
    void pack_double(double v) { wire::pack_double(buffer_, v); }
    void pack_string(const std::string& s) { wire::pack_string(buffer_, s.data(), s.size()); }
    void pack_binary(const std::vector<std::uint8_t>& b) { wire::pack_binary(buffer_, b.data(), b.size()); }

    void pack_vector(const std::vector<int>& v) {
        wire::pack_array_header(buffer_, v.size());
        for (const int x : v) pack_int(x);
    }

    // An unordered map has no order of its own: entries come out in its iteration order.
    void pack_map(const std::unordered_map<std::string, int>& m) {
        // The count is of pairs, not of items: two entries give a header of 2 followed by four
        // encoded items.
        wire::pack_map_header(buffer_, m.size());
        for (const auto& [k, v] : m) {
            pack_string(k);
            pack_int(v);
        }
    }

    // If this throws partway, the bytes already written stay in the buffer, including outer
    // headers whose elements never followed; call clear() before packing again.
    void pack(const MsgPackValue& value) { pack_value(value, 0); }

private:
    // `depth` counts the containers around `value`; trees deeper than the
    // package's nesting bound are refused rather than overflowing the stack.
    void pack_value(const MsgPackValue& value, std::size_t depth) {
        const auto& d = value.data;
        // The case numbers are positions in the variant, so they must change with the order of its
        // alternatives. The numeric ones convert to each other, so swapping two of them would
        // still compile.
        switch (d.index()) {
            case 0: pack_nil(); break;
            case 1: pack_bool(*std::get_if<1>(&d)); break;
            case 2: pack_int(*std::get_if<2>(&d)); break;
            case 3: pack_uint(*std::get_if<3>(&d)); break;
            case 4: pack_double(*std::get_if<4>(&d)); break;
            case 5: pack_string(*std::get_if<5>(&d)); break;
            case 6: pack_binary(*std::get_if<6>(&d)); break;
            case 7: {
                // Checked before the header is written and before recursing. The outermost
                // container counts as depth 1, an array inside it as 2; empty containers count
                // too, scalars do not.
                check_depth(depth + 1);
                const MsgPackArray& arr = *std::get_if<7>(&d);
                wire::pack_array_header(buffer_, arr.size());
                for (const MsgPackValue& item : arr) pack_value(item, depth + 1);
                break;
            }
            case 8: {
                check_depth(depth + 1);
                const MsgPackMap& map = *std::get_if<8>(&d);
                wire::pack_map_header(buffer_, map.size());
                // Each key must directly precede its value, since a reader pairs them by position
                // alone.
                for (const auto& [key, item] : map) {
                    pack_string(key);
                    pack_value(item, depth + 1);
                }
                break;
            }
            default: throw std::bad_variant_access();  // valueless: never write a hole
        }
    }

    uint8Buffer buffer_;
};

}  // namespace Velm::MsgPack
