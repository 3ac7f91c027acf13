// How the Python value bridge sees the MessagePack value model.
#pragma once

#include "velm/msgpack/value.hpp"
#include "velm/py_tools/py_convert.hpp"

namespace Velm::PyTools {

template <>
struct ValueTraits<MsgPack::MsgPackValue> {
    static constexpr bool has_uint64 = true;
    using array_type = MsgPack::MsgPackArray;
    using map_type = MsgPack::MsgPackMap;
    using binary_type = MsgPack::MsgPackBinary;
};

}  // namespace Velm::PyTools
