// How the Python value bridge sees the MessagePack value model.
#pragma once

#include "velm/msgpack/constants.hpp"
#include "velm/py_tools/py_convert.hpp"

namespace Velm::PyTools {

template <>
struct ValueTraits<Velm::MsgPackValue> {
    static constexpr bool has_uint64 = true;
    using array_type = Velm::MsgPackArray;
    using map_type = Velm::MsgPackMap;
    using binary_type = Velm::MsgPackBinary;
};

}  // namespace Velm::PyTools
