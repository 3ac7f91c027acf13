// MessagePack straight between Python objects and bytes: the shared walk drives
// the encoding functions into a bytes object, and the decoder builds Python
// objects directly. No value tree in between; the results are those of the
// tree path (bridge, Packer, Unpacker), errors included.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velm/byte_buffer.hpp"
#include "velm/msgpack/decoder.hpp"
#include "velm/msgpack/py_ext_type.hpp"
#include "velm/msgpack/wire.hpp"
#include "velm/py_tools/buffer_view.hpp"
#include "velm/py_tools/bytes_output.hpp"
#include "velm/py_tools/py_build.hpp"
#include "velm/py_tools/py_errors.hpp"
#include "velm/py_tools/py_ref.hpp"
#include "velm/py_tools/py_walk.hpp"
#include "velm/py_tools/undecodable.hpp"
#include "velm/repeated_keys.hpp"

#ifdef Py_GIL_DISABLED
#error "the list building below assumes the default (GIL) build of CPython"
#endif

namespace Velm::MsgPack {

using namespace PyTools;

namespace {

// ---- packing --------------------------------------------------------------------

// Header room of an array whose length is known only at its end: the longest form.
inline constexpr std::size_t OPEN_HEADER_SIZE = 5;

// Length of the container header that starts with `first` (as the encoding functions write them).
inline std::size_t container_header_size(std::uint8_t first) noexcept {
    switch (first) {
        case MsgPack::tag::ARRAY16:
        case MsgPack::tag::MAP16: return 3;
        case MsgPack::tag::ARRAY32:
        case MsgPack::tag::MAP32: return 5;
        default: return 1;
    }
}

// A few bytes on the stack, for building a header before it is placed.
struct HeaderBytes {
    std::uint8_t bytes[MsgPack::wire::MAX_HEADER_SIZE];
    std::size_t size = 0;

    std::uint8_t* extend(std::size_t n) noexcept {
        std::uint8_t* p = bytes + size;
        size += n;
        return p;
    }
};

// What `pack` takes besides the object.
struct PackOptions {
    PyObject* default_fn = nullptr;  // called with an object of no known type; borrowed
    PyObject* rename = Py_None;      // dataclass field names to keys (walk()); borrowed
    bool naive_utc = false;          // a datetime without tzinfo is in UTC
};

class MsgPackEmitter {
public:
    struct Mark {
        std::size_t at = 0;        // offset of the container's header
        std::size_t declared = 0;  // the count written there
    };

    explicit MsgPackEmitter(BytesOutput& out, const PackOptions& options = {}) noexcept
        : out_(out), options_(options) {}

    // Numbers inlined into the walk's loop: a call would cost as much as the encoding.
    [[gnu::always_inline]] void on_none() { MsgPack::wire::pack_nil(out_); }
    [[gnu::always_inline]] void on_bool(bool v) { MsgPack::wire::pack_bool(out_, v); }
    [[gnu::always_inline]] void on_int(std::int64_t v) { MsgPack::wire::pack_int(out_, v); }
    [[gnu::always_inline]] void on_uint(std::uint64_t v) { MsgPack::wire::pack_uint(out_, v); }
    [[gnu::always_inline]] void on_float(double v) { MsgPack::wire::pack_double(out_, v); }

    void on_str(std::string_view s) {
        if (s.size() > MsgPack::wire::MAX_U32) [[unlikely]] return defer(MsgPack::wire::STRING_TOO_LONG);
        MsgPack::wire::pack_string(out_, s.data(), s.size());
    }
    void on_key(std::string_view s) { on_str(s); }

    void on_bytes(std::string_view b) {
        if (b.size() > MsgPack::wire::MAX_U32) [[unlikely]] return defer(MsgPack::wire::BINARY_TOO_LONG);
        MsgPack::wire::pack_binary(out_, reinterpret_cast<const std::uint8_t*>(b.data()), b.size());
    }

    // Keys of the other hashable scalar kinds are written as the values they are:
    // a bytes key as bin, so that what unpack gives back packs to the same bytes.
    // Two keys of a dict are written alike only if their equality is not the
    // value's own (subclasses, a hashable bytearray).
    bool on_key_object(PyObject* k) {
        PyTypeObject* t = Py_TYPE(k);
        if (PyUnicode_Check(k)) {
            on_str(str_utf8(k));
        } else if (PyBytes_Check(k)) {
            on_bytes(bytes_view(k));
            return t != &PyBytes_Type;
        } else if (PyByteArray_Check(k)) {
            on_bytes({PyByteArray_AS_STRING(k), static_cast<std::size_t>(PyByteArray_GET_SIZE(k))});
        } else if (k == Py_None) {
            on_none();
            return false;
        } else if (PyBool_Check(k)) {
            on_bool(k == Py_True);
            return false;
        } else if (PyLong_Check(k)) {
            emit_int(*this, k);
            return t != &PyLong_Type;
        } else if (PyFloat_Check(k)) {
            on_float(PyFloat_AS_DOUBLE(k));
            return t != &PyFloat_Type;  // distinct NaN keys stay distinct entries, as Python has them
        } else if (is_ext(k)) {
            pack_ext_object(k);
            return false;
        } else {
            const PyRef hold = PyRef::borrow(k);  // a tzinfo or str() of the type may run Python code
            datetime_api();
            if (PyDateTime_Check(k)) {
                // As unpack gives it back. Aware datetimes of one instant are one
                // key, but a naive one taken as UTC may write like an aware one.
                if (!pack_datetime(k)) refuse_naive_datetime();
                return true;
            }
            throw py::type_error("Unsupported key type: " +
                                 py::str(py::type::handle_of(py::handle(k))).cast<std::string>());
        }
        return true;
    }

    // ExtType and datetime are written here; anything else goes to the
    // caller's `default`, whose result the walk writes in its place.
    PyRef on_other(PyObject* o) {
        if (is_ext(o)) {
            pack_ext_object(o);
            return {};
        }
        const PyRef hold = PyRef::borrow(o);  // `default` may drop every other reference
        datetime_api();
        if (PyDateTime_Check(o)) {
            if (pack_datetime(o)) return {};
            if (options_.default_fn == nullptr) refuse_naive_datetime();
        }
        if (options_.default_fn == nullptr) throw_unsupported_type(o);
        return callback_result(PyObject_CallOneArg(options_.default_fn, o), "default");
    }

    Mark begin_list(std::size_t n) {
        const Mark mark{out_.size(), n};
        if (n == UNKNOWN_LENGTH || n > MsgPack::wire::MAX_U32) [[unlikely]] {
            if (n != UNKNOWN_LENGTH) defer(MsgPack::wire::ARRAY_TOO_LONG);
            out_.extend(OPEN_HEADER_SIZE)[0] = MsgPack::tag::ARRAY32;  // rewritten at the end
        } else {
            MsgPack::wire::pack_array_header(out_, n);
        }
        return mark;
    }

    void end_list(const Mark& mark, std::size_t count) {
        if (count != mark.declared) [[unlikely]] rewrite_header(mark, count, false);
    }

    void on_empty_list() { MsgPack::wire::pack_array_header(out_, 0); }
    void on_empty_map() { MsgPack::wire::pack_map_header(out_, 0); }

    Mark begin_map(std::size_t n) {
        const Mark mark{out_.size(), n};
        MsgPack::wire::pack_map_header(out_, n);  // a dict cannot hold 2^32 entries
        return mark;
    }

    void end_map(const Mark& mark, std::size_t count, bool keys_may_repeat) {
        if (keys_may_repeat) [[unlikely]] {
            merge_repeated_keys(mark, count);
        } else if (count != mark.declared) [[unlikely]] {
            rewrite_header(mark, count, true);
        }
    }

    // The tree path converted everything before it encoded anything, so an
    // item too long to encode is reported only if the whole walk succeeds.
    void finish() const {
        if (deferred_ != nullptr) throw std::runtime_error(deferred_);
    }

private:
    // An ExtType as it is; one of the timestamp type only with a timestamp's data,
    // which unpack would refuse otherwise.
    void pack_ext_object(PyObject* o) {
        const auto* ext = reinterpret_cast<const ExtObject*>(o);
        const std::string_view data = bytes_view(ext->data);
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
        if (ext->code == MsgPack::wire::TIMESTAMP_TYPE) {
            std::int64_t seconds = 0;
            std::uint32_t nanos = 0;
            read_timestamp(bytes, data.size(), seconds, nanos);
        }
        if (data.size() > MsgPack::wire::MAX_U32) [[unlikely]] return defer(MsgPack::wire::EXT_TOO_LONG);
        MsgPack::wire::pack_ext(out_, ext->code, bytes, data.size());
    }

    [[noreturn]] [[gnu::cold]] static void refuse_naive_datetime() {
        throw py::value_error(
            "cannot pack a naive datetime (one without tzinfo) as a timestamp: its time zone is unknown; "
            "give it a tzinfo, or pass naive_utc=True to take it as UTC");
    }

    // An aware datetime (or a naive one with naive_utc) as the shortest timestamp; false for a naive one.
    bool pack_datetime(PyObject* dt) {
        std::int64_t offset = 0;
        if (!utc_offset_micros(dt, offset) && !options_.naive_utc) return false;
        std::int64_t seconds = 0;
        std::uint32_t nanos = 0;
        datetime_to_timestamp(dt, offset, seconds, nanos);
        std::uint8_t data[12];
        MsgPack::wire::pack_ext(out_, MsgPack::wire::TIMESTAMP_TYPE, data, timestamp_data(seconds, nanos, data));
        return true;
    }

    void defer(const char* message) noexcept {
        if (deferred_ == nullptr) deferred_ = message;
    }

    // The count turned out different from the header's (an iterator, or a
    // container changed by Python code meanwhile): the shortest header for it.
    [[gnu::cold]] void rewrite_header(const Mark& mark, std::size_t count, bool is_map) {
        if (count > MsgPack::wire::MAX_U32) return defer(is_map ? MsgPack::wire::MAP_TOO_LONG : MsgPack::wire::ARRAY_TOO_LONG);
        HeaderBytes header;
        if (is_map) {
            MsgPack::wire::pack_map_header(header, count);
        } else {
            MsgPack::wire::pack_array_header(header, count);
        }
        const std::size_t old_size = container_header_size(out_.data()[mark.at]);
        const std::size_t body = out_.size() - mark.at - old_size;
        if (header.size > old_size) out_.extend(header.size - old_size);
        std::uint8_t* base = out_.data() + mark.at;
        std::memmove(base + header.size, base + old_size, body);
        std::memcpy(base, header.bytes, header.size);
        out_.truncate(mark.at + header.size + body);
    }

    // Two keys equal as bytes are one entry: the first place, the last value,
    // as the tree's ordered map keeps them. Rebuilds the map from its entries.
    [[gnu::cold]] void merge_repeated_keys(const Mark& mark, std::size_t count) {
        struct Entry {
            std::string_view key;  // encoded, header included: equal keys encode alike
            std::size_t value_at;
            std::size_t value_size;
        };
        const std::uint8_t* base = out_.data();
        const std::uint8_t* end = base + out_.size();
        const std::uint8_t* p = base + mark.at + container_header_size(base[mark.at]);
        std::vector<Entry> entries;
        entries.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t key_size = MsgPack::encoded_size(p, end);
            const std::string_view key(reinterpret_cast<const char*>(p), key_size);
            p += key_size;
            const std::size_t value_size = MsgPack::encoded_size(p, end);
            entries.push_back(Entry{key, static_cast<std::size_t>(p - base), value_size});
            p += value_size;
        }
        keep_first_place_last_value(entries, [](const Entry& e) { return e.key; });
        std::string merged;
        for (const Entry& e : entries) {
            merged.append(e.key);
            merged.append(reinterpret_cast<const char*>(base + e.value_at), e.value_size);
        }
        out_.truncate(mark.at);
        MsgPack::wire::pack_map_header(out_, entries.size());
        std::memcpy(out_.extend(merged.size()), merged.data(), merged.size());
    }

    BytesOutput& out_;
    const PackOptions options_;
    const char* deferred_ = nullptr;
};

inline void pack_msgpack_into(BytesOutput& out, PyObject* obj, const PackOptions& options = {}) {
    encoding([&] {
        MsgPackEmitter emitter(out, options);
        walk(obj, emitter, options.rename);
        emitter.finish();
    });
}

// The MessagePack bytes of `obj`.
inline PyRef pack_msgpack(PyObject* obj, const PackOptions& options = {}) {
    BytesOutput out;
    pack_msgpack_into(out, obj, options);
    return out.finish();
}

// ---- unpacking ------------------------------------------------------------------

// A str that is not UTF-8 is placed by the offset of its bad byte in the
// input; MessagePack has no lines.
struct InputPlace {
    void operator()(PyObject* error, std::size_t offset) const { set_attribute(error, "pos", PyLong_FromSize_t(offset)); }
};

// Builds Python objects for the decoder. A str that is not valid UTF-8 waits
// as a stand-in (undecodable.hpp): a later wire error wins, and a replaced map
// value is never reported.
class PyBuilder {
public:
    using Value = PyRef;
    using Key = PyRef;
    using Container = PyRef;

    // `start`: where the decoder starts, byte `origin` of the input.
    PyBuilder(const std::uint8_t* start, std::uint64_t origin) noexcept : start_(start), origin_(origin) {}

    Value nil() noexcept { return PyRef::borrow(Py_None); }
    Value boolean(bool v) noexcept { return PyRef::borrow(v ? Py_True : Py_False); }
    Value int64(std::int64_t v) { return checked(PyLong_FromLongLong(v)); }
    Value uint64(std::uint64_t v) { return checked(PyLong_FromUnsignedLongLong(v)); }
    Value float64(double v) { return checked(PyFloat_FromDouble(v)); }

    Value str(const std::uint8_t* p, std::size_t n) {
        const char* text = reinterpret_cast<const char*>(p);
        PyObject* s = str_from_utf8(text, n);
        return s != nullptr ? PyRef::steal(s) : stand_in(p, n);
    }

    Key key(const std::uint8_t* p, std::size_t n) {
        const char* text = reinterpret_cast<const char*>(p);
        PyObject* s = key_str_cache().get(text, n);
        return s != nullptr ? PyRef::steal(s) : stand_in(p, n);
    }

    Value bin(const std::uint8_t* p, std::size_t n) {
        return checked(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(p), static_cast<Py_ssize_t>(n)));
    }

    Value float32(float v) { return checked(PyFloat_FromDouble(v)); }

    Value ext(std::int8_t type, const std::uint8_t* p, std::size_t n) {
        return type == MsgPack::wire::TIMESTAMP_TYPE ? timestamp_to_datetime(p, n) : make_ext(type, p, n);
    }

    // Only scalars reach here (the decoder refuses arrays and maps as keys), and all are hashable.
    Key key_of(Value&& v) noexcept { return std::move(v); }

    // A list whose unfilled slots are NULL, as PyList_New makes them. Python
    // code that runs while it fills (hooks, and finalizers or gc callbacks of
    // a collection) could reach it through the collector's object list; off
    // that list until it is whole, it cannot be read or changed half made.
    // Without hooks no Python code runs here from 3.12 on, where the collector
    // runs between bytecodes only, never inside an allocation: there the
    // lists stay on it.
    static constexpr bool COLLECTS_IN_ALLOCATION = PY_VERSION_HEX < 0x030C0000;

    Container open_array(std::size_t room) {
        PyRef list = checked(PyList_New(static_cast<Py_ssize_t>(room)));
        if constexpr (COLLECTS_IN_ALLOCATION) PyObject_GC_UnTrack(list.get());
        return list;
    }

    void grow_array(Container& c, std::size_t room) {
        auto* list = reinterpret_cast<PyListObject*>(c.get());
        const auto old_room = static_cast<std::size_t>(Py_SIZE(list));
        if (room > static_cast<std::size_t>(PY_SSIZE_T_MAX) / sizeof(PyObject*)) throw std::bad_alloc();
        auto** items = static_cast<PyObject**>(PyMem_Realloc(list->ob_item, room * sizeof(PyObject*)));
        if (items == nullptr) throw std::bad_alloc();
        std::memset(items + old_room, 0, (room - old_room) * sizeof(PyObject*));
        list->ob_item = items;
        list->allocated = static_cast<Py_ssize_t>(room);
        Py_SET_SIZE(list, static_cast<Py_ssize_t>(room));
    }

    void append(Container& c, std::size_t index, Value&& v) noexcept {
        PyList_SET_ITEM(c.get(), static_cast<Py_ssize_t>(index), v.release());
    }

    // Not presized: the interpreter's presized dicts take any key kind, and str
    // lookups in them are slower for the caller ever after; growing costs little.
    Container open_map(std::size_t) { return checked(PyDict_New()); }

    void insert(Container& c, Key&& k, Value&& v) {
        const PyRef key = std::move(k);
        const PyRef value = std::move(v);
        if (PyDict_SetItem(c.get(), key.get(), value.get()) != 0) throw_python_error();
    }

    Value close_array(Container&& c) noexcept {
        if constexpr (COLLECTS_IN_ALLOCATION) PyObject_GC_Track(c.get());
        return std::move(c);
    }
    Value close_map(Container&& c) noexcept { return std::move(c); }

    const undecodable::StandIns& stand_ins() const noexcept { return stand_ins_; }

protected:
    // Where p is in the input.
    std::size_t offset_of(const std::uint8_t* p) const noexcept {
        return static_cast<std::size_t>(origin_ + static_cast<std::uint64_t>(p - start_));
    }

private:
    Value stand_in(const std::uint8_t* p, std::size_t n) {
        return stand_ins_.hold(reinterpret_cast<const char*>(p), n, offset_of(p));
    }

    const std::uint8_t* start_;
    std::uint64_t origin_;
    undecodable::StandIns stand_ins_;
};

// What unpacking takes besides the data: msgpack's hooks, with its meaning.
struct DecodeOptions {
    PyObject* ext_hook = nullptr;     // called with (code, data) for an extension other than a timestamp; borrowed
    PyObject* object_hook = nullptr;  // called with each map once it is complete; borrowed
    bool use_list = true;             // arrays as lists, else as tuples

    bool plain() const noexcept { return ext_hook == nullptr && object_hook == nullptr && use_list; }
};

// PyBuilder with the caller's hooks. Hooks are Python code that sees what is
// built, so a str that is not valid UTF-8 is refused at once: no stand-in
// may reach a hook. A hook's exception goes through unchanged.
class HookedPyBuilder : public PyBuilder {
public:
    HookedPyBuilder(const DecodeOptions& options, const std::uint8_t* start, std::uint64_t origin) noexcept
        : PyBuilder(start, origin), options_(options) {}

    Value str(const std::uint8_t* p, std::size_t n) {
        return decoded_str(str_from_utf8(reinterpret_cast<const char*>(p), n), offset_of(p), InputPlace{});
    }

    Key key(const std::uint8_t* p, std::size_t n) {
        return decoded_str(key_str_cache().get(reinterpret_cast<const char*>(p), n), offset_of(p), InputPlace{});
    }

    // The timestamp type keeps its datetime: ext_hook sees the other types only.
    Value ext(std::int8_t type, const std::uint8_t* p, std::size_t n) {
        if (options_.ext_hook == nullptr || type == MsgPack::wire::TIMESTAMP_TYPE) return PyBuilder::ext(type, p, n);
        const PyRef code = checked(PyLong_FromLong(type));
        const PyRef data = bin(p, n);
        return callback_result(PyObject_CallFunctionObjArgs(options_.ext_hook, code.get(), data.get(), nullptr),
                               "ext_hook");
    }

    // Tuples are hashable: with use_list=False an array may be a key.
    bool takes_array_keys() const noexcept { return !options_.use_list; }

    // Hooks are Python code, so lists stay off the collector's list until whole on every version.
    Container open_array(std::size_t room) {
        PyRef list = checked(PyList_New(static_cast<Py_ssize_t>(room)));
        PyObject_GC_UnTrack(list.get());
        return list;
    }

    Value close_array(Container&& c) {
        if (!options_.use_list) return checked(PyList_AsTuple(c.get()));  // the untracked list goes, whole, with c
        PyObject_GC_Track(c.get());
        return std::move(c);
    }

    Value close_map(Container&& c) {
        if (options_.object_hook == nullptr) return std::move(c);
        return callback_result(PyObject_CallOneArg(options_.object_hook, c.get()), "object_hook");
    }

private:
    const DecodeOptions& options_;
};

[[gnu::cold]] [[gnu::noinline]] inline PyRef unpack_hooked_at(ByteReader& in, const DecodeOptions& options,
                                                             std::uint64_t origin) {
    HookedPyBuilder builder(options, in.position(), origin);
    return MsgPack::decode(builder, in);
}

// The value at the cursor of `in` as Python objects; the cursor moves past it.
// `origin`: where the cursor is in the whole input, for the places of errors.
inline PyRef unpack_msgpack_at(ByteReader& in, const DecodeOptions& options = {}, std::uint64_t origin = 0) {
    return PyTools::decoding([&] {
        if (!options.plain()) [[unlikely]] return unpack_hooked_at(in, options, origin);
        PyBuilder builder(in.position(), origin);
        PyRef value = MsgPack::decode(builder, in);
        if (builder.stand_ins().any()) [[unlikely]] builder.stand_ins().raise_first(value.get(), InputPlace{});
        return value;
    });
}

[[noreturn]] [[gnu::cold]] inline void refuse_empty_input() {
    constexpr std::string_view EMPTY = "Cannot unpack empty input: it holds no MessagePack value";
    raise_data_error(ErrorClasses::of(Direction::decode, PyExc_RuntimeError), EMPTY, EMPTY);
}

// The first value of [data, data + size) as Python objects; bytes after it are ignored.
inline PyRef unpack_msgpack(const std::uint8_t* data, std::size_t size, const DecodeOptions& options = {}) {
    if (size == 0) [[unlikely]] refuse_empty_input();
    ByteReader in(data, data + size);
    return unpack_msgpack_at(in, options);
}

}  // namespace

}  // namespace Velm::MsgPack
