// MessagePack into the caller's types: a builder for the one decoder that
// makes what a plan asks for at each place (fields of a dataclass, members of
// an enum, a set) straight from the wire, and refuses a value that does not
// fit with the path to it. Where the plan says Any it builds what unpack
// builds, with the caller's hooks.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "velm/byte_buffer.hpp"
#include "velm/msgpack/decoder.hpp"
#include "velm/msgpack/py_codec.hpp"
#include "velm/py_tools/py_build.hpp"
#include "velm/py_tools/py_errors.hpp"
#include "velm/py_tools/py_ref.hpp"
#include "velm/py_tools/py_typed.hpp"

namespace Velm::MsgPack {

namespace {

namespace typed = PyTools::typed;

class TypedBuilder {
public:
    using Value = PyRef;
    using Key = PyRef;
    using Container = PyRef;

    // `start` and `origin` place errors in the whole input, as for untyped values.
    TypedBuilder(const typed::Node* root, const DecodeOptions& options, const std::uint8_t* start,
                 std::uint64_t origin) noexcept
        : root_(root), any_(options, start, origin) {}

    Value nil() {
        const typed::Node& r = take(typed::W_NIL);
        (void)r;  // Any or None: both None
        return PyRef::borrow(Py_None);
    }

    Value boolean(bool v) {
        const typed::Node& r = take(typed::W_BOOL);
        return finish(r, PyRef::borrow(v ? Py_True : Py_False));
    }

    Value int64(std::int64_t v) {
        const typed::Node& r = take(typed::W_INT);
        if (r.kind == typed::K_FLOAT) return checked(PyFloat_FromDouble(static_cast<double>(v)));
        return finish(r, checked(PyLong_FromLongLong(v)));
    }

    Value uint64(std::uint64_t v) {
        const typed::Node& r = take(typed::W_INT);
        if (r.kind == typed::K_FLOAT) return checked(PyFloat_FromDouble(static_cast<double>(v)));
        return finish(r, checked(PyLong_FromUnsignedLongLong(v)));
    }

    Value float64(double v) {
        const typed::Node& r = take(typed::W_FLOAT);
        return finish(r, checked(PyFloat_FromDouble(v)));
    }

    Value float32(float v) { return float64(v); }

    Value str(const std::uint8_t* p, std::size_t n) {
        const typed::Node& r = take(typed::W_STR);
        return finish(r, decoded_str(str_from_utf8(reinterpret_cast<const char*>(p), n)));
    }

    Value bin(const std::uint8_t* p, std::size_t n) {
        const typed::Node& r = take(typed::W_BIN);
        const auto* data = reinterpret_cast<const char*>(p);
        if (r.kind == typed::K_BYTEARRAY) return checked(PyByteArray_FromStringAndSize(data, static_cast<Py_ssize_t>(n)));
        return finish(r, checked(PyBytes_FromStringAndSize(data, static_cast<Py_ssize_t>(n))));
    }

    // Any extension where the type is Any; a timestamp where it asks for a datetime.
    Value ext(std::int8_t type, const std::uint8_t* p, std::size_t n) {
        const typed::Node& r = take(typed::W_EXT);
        if (r.kind != typed::K_CONVERT) return any_.ext(type, p, n);
        if (type != MsgPack::wire::TIMESTAMP_TYPE) typed::raise_mismatch(expected(), typed::W_EXT, path(frames_.size()));
        return finish(r, timestamp_to_datetime(p, n));
    }

    // A str in a key position: a field's name, or a dict key of the key type.
    Key key(const std::uint8_t* p, std::size_t n) {
        Frame& f = frames_.back();
        if (f.node->kind == typed::K_OBJECT) {
            f.expects_key = false;
            const auto* text = reinterpret_cast<const char*>(p);
            const int i = f.node->field_of(text, n, f.hint);
            f.field = i;
            if (i >= 0) {
                f.value = f.node->fields[static_cast<std::size_t>(i)].node;
                return {};
            }
            f.value = &typed::any_node();
            if (f.node->forbid) {
                f.expects_key = true;  // the path is the object's
                const PyRef k = decoded_str(str_from_utf8(text, n));
                typed::raise_invalid("Object contains unknown field " + typed::utf8_of(k.get()), path(frames_.size()));
            }
            return {};
        }
        const typed::Node& r = take(typed::W_STR);
        PyRef k = decoded_str(key_str_cache().get(reinterpret_cast<const char*>(p), n));
        k = finish(r, std::move(k));
        return key_of(std::move(k));
    }

    // Any other scalar in a key position, already built as the key type asks.
    Key key_of(Value&& v) noexcept {
        Frame& f = frames_.back();
        f.expects_key = false;
        f.key = v.get();
        return std::move(v);
    }

    void declare_array(std::size_t count) noexcept { declared_ = count; }

    Container open_array(std::size_t room) {
        const typed::Node& r = take(typed::W_ARRAY);
        const std::size_t count = declared_;
        if (r.kind == typed::K_TUPLE && count != r.items.size()) {
            typed::raise_invalid("Expected array of length " + std::to_string(r.items.size()) + ", got " +
                                     std::to_string(count),
                                 path(frames_.size()));
        }
        if (r.kind == typed::K_NAMEDTUPLE && (count < r.required || count > r.items.size())) {
            typed::raise_invalid("Expected array of length " + std::to_string(r.required) + " to " +
                                     std::to_string(r.items.size()) + ", got " + std::to_string(count),
                                 path(frames_.size()));
        }
        frames_.push_back(Frame{&r, true});
        // Kept from the collector until complete (any_ opens it so), as the fields of an object are.
        return any_.open_array(room);
    }

    void grow_array(Container& c, std::size_t room) { any_.grow_array(c, room); }

    void append(Container& c, std::size_t index, Value&& v) noexcept {
        any_.append(c, index, std::move(v));
        ++frames_.back().index;
    }

    Container open_map(std::size_t count) {
        const typed::Node& r = take(typed::W_MAP);
        frames_.push_back(Frame{&r, false});
        if (r.kind == typed::K_OBJECT) {
            // The fields so far, null where none came yet. Python code runs midway
            // (default factories, converters, __post_init__, hooks) and could find
            // the gaps through the collector, so it does not see these lists.
            PyRef slots = checked(PyList_New(static_cast<Py_ssize_t>(r.fields.size())));
            PyObject_GC_UnTrack(slots.get());
            return slots;
        }
        return any_.open_map(count);
    }

    void insert(Container& c, Key&& k, Value&& v) {
        Frame& f = frames_.back();
        f.expects_key = true;
        f.key = nullptr;
        if (f.node->kind != typed::K_OBJECT) return any_.insert(c, std::move(k), std::move(v));
        if (f.field < 0) return;  // an unknown field, ignored
        const auto i = static_cast<Py_ssize_t>(f.field);
        PyObject** items = reinterpret_cast<PyListObject*>(c.get())->ob_item;
        Py_XSETREF(items[i], v.release());  // a repeated field takes the later value
        f.hint = static_cast<std::size_t>(i) + 1;
    }

    Value close_array(Container&& c) {
        const typed::Node& n = *frames_.back().node;
        PyRef list = std::move(c);
        // Whole now, so back in the collector's sight; an array of no container type goes to any_,
        // which does the same.
        const auto whole = [&list] {
            PyObject_GC_Track(list.get());
            return list.get();
        };
        PyRef made;
        switch (n.kind) {
            case typed::K_LIST: whole(); made = std::move(list); break;
            case typed::K_SET: made = checked(PySet_New(whole())); break;
            case typed::K_FROZENSET: made = checked(PyFrozenSet_New(whole())); break;
            case typed::K_VARTUPLE:
            case typed::K_TUPLE: made = checked(PyList_AsTuple(whole())); break;
            case typed::K_NAMEDTUPLE: {
                const PyRef args = checked(PyList_AsTuple(whole()));
                PyObject* obj = PyObject_Call(n.cls, args.get(), nullptr);
                if (obj == nullptr) typed::rethrow_checked(path(frames_.size() - 1));
                made = PyRef::steal(obj);
                break;
            }
            default: made = any_.close_array(std::move(list)); break;
        }
        frames_.pop_back();
        return made;
    }

    Value close_map(Container&& c) {
        const typed::Node& n = *frames_.back().node;
        PyRef made;
        if (n.kind == typed::K_OBJECT) {
            made = typed::make_object(n, c.get(), [&] { return path(frames_.size() - 1); });
        } else if (n.kind == typed::K_DICT) {
            made = std::move(c);
        } else {
            made = any_.close_map(std::move(c));
        }
        frames_.pop_back();
        return made;
    }

private:
    struct Frame {
        const typed::Node* node;  // the container's type
        bool is_array;
        std::size_t index = 0;        // elements appended
        bool expects_key = true;      // a map's next item is a key
        int field = -1;               // an object's field whose value comes next, -1 for an unknown one
        std::size_t hint = 0;         // where the search for the next field starts
        const typed::Node* value = nullptr;  // an object's type of the value to come
        PyObject* key = nullptr;      // a dict's key of the value to come, held by the decoder
    };

    // The type of the value that comes next.
    const typed::Node& expected() const noexcept {
        if (frames_.empty()) return *root_;
        const Frame& f = frames_.back();
        const typed::Node& n = *f.node;
        switch (n.kind) {
            case typed::K_LIST:
            case typed::K_SET:
            case typed::K_FROZENSET:
            case typed::K_VARTUPLE: return *n.a;
            case typed::K_TUPLE:
            case typed::K_NAMEDTUPLE: return *n.items[f.index];
            case typed::K_DICT: return f.expects_key ? *n.a : *n.b;
            case typed::K_OBJECT: return f.expects_key ? typed::str_key_node() : *f.value;
            default: return n;  // Any
        }
    }

    // The node that takes a value of wire kind `w` here, or ValidationError.
    [[gnu::always_inline]] const typed::Node& take(unsigned w) {
        const typed::Node& n = expected();
        const typed::Node* r = n.by_wire[w];
        if (r == nullptr) [[unlikely]] typed::raise_mismatch(n, w, path(frames_.size()));
        return *r;
    }

    // A scalar as the node that took it makes it: a member, a converted value, or itself.
    PyRef finish(const typed::Node& r, PyRef v) {
        if (r.kind == typed::K_LOOKUP) return lookup(r, std::move(v));
        if (r.kind == typed::K_CONVERT) return typed::converted(r, std::move(v), [&] { return path(frames_.size()); });
        return v;
    }

    PyRef lookup(const typed::Node& r, PyRef v) {
        return typed::looked_up(r, std::move(v), [&] { return path(frames_.size()); });
    }

    // The place of the value to come in the first `depth` open containers.
    std::string path(std::size_t depth) const {
        std::string p = "$";
        for (std::size_t i = 0; i < depth; ++i) {
            const Frame& f = frames_[i];
            if (f.is_array) {
                p += '[';
                p += std::to_string(f.index);
                p += ']';
            } else if (f.expects_key) {
                continue;
            } else if (f.node->kind == typed::K_OBJECT && f.field >= 0) {
                p += '.';
                p += f.node->fields[static_cast<std::size_t>(f.field)].key;
            } else if (f.key != nullptr) {
                typed::append_key(p, f.key);
            }
        }
        return p;
    }

    const typed::Node* root_;
    HookedPyBuilder any_;
    std::vector<Frame> frames_;
    std::size_t declared_ = 0;
};

// The value at the cursor of `in` as the plan `root` (a Python plan) asks; the cursor moves past it.
// `origin`: where the cursor is in the whole input, for the places of errors.
inline PyRef unpack_typed_at(ByteReader& in, PyObject* root, const DecodeOptions& options, std::uint64_t origin = 0) {
    return PyTools::decoding([&] {
        const typed::Plan& plan = typed::plan_of(root, "codec_tarn.msgpack_ext.plan");
        TypedBuilder builder(plan.root(), options, in.position(), origin);
        return MsgPack::decode(builder, in);
    });
}

// The first value of [data, data + size) as the plan `root` asks; bytes after it are ignored.
inline PyRef unpack_typed(const std::uint8_t* data, std::size_t size, PyObject* root, const DecodeOptions& options) {
    if (size == 0) [[unlikely]] refuse_empty_input();
    ByteReader in(data, data + size);
    return unpack_typed_at(in, root, options);
}

}  // namespace

}  // namespace Velm::MsgPack
