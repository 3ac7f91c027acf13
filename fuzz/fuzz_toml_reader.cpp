// Any bytes given to the TOML reader: it refuses them with a DecodeError whose
// offset lies within the text, or fails for nesting beyond the bound, or
// builds a document, and nothing else. Its UTF-8 check agrees with the strict
// one; every key and string it makes is valid UTF-8; no table holds a key
// twice; dates are real dates; the same text reads the same way twice; a
// text TOML 1.0 reads, TOML 1.1 (a superset) reads to the same document.
// (The Python-level fuzz run, fuzz/atheris, compares documents with tomli and
// tomllib.)
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_support.hpp"
#include "velm/toml/reader.hpp"

namespace {

using Velm::Toml::DateTime;

// A document as plain C++ data: every value a node, tables and arrays holding node numbers.
struct Doc {
    struct Node {
        enum Kind { Table, Array, Scalar } kind;
        std::string text;                          // scalars: a tagged rendering
        std::vector<std::pair<std::string, std::size_t>> entries;  // tables, in order
        std::map<std::string, std::size_t> index;  // tables: key -> entries position
        std::vector<std::size_t> items;            // arrays
    };
    std::deque<Node> nodes;
};

class DocBuilder {
public:
    using Node = Doc::Node*;
    using Key = std::string;
    // A value not yet in the document: a node number, or none.
    struct Value {
        std::size_t id = static_cast<std::size_t>(-1);
    };

    explicit DocBuilder(Doc& doc) : doc_(doc) { make(Doc::Node::Table); }

    Node root() { return &doc_.nodes[0]; }
    Key key(const char* p, std::size_t n) { return checked_text(p, n); }
    Value string(const char* p, std::size_t n) { return scalar("s:" + checked_text(p, n)); }
    Value integer(std::int64_t v) { return scalar("i:" + std::to_string(v)); }
    Value floating(const char* p, std::size_t n) { return scalar("f:" + std::string(p, n)); }
    Value boolean(bool v) { return scalar(v ? "b:1" : "b:0"); }
    Value date_time(const DateTime& t) {
        if (!t.has_date && !t.has_time) fuzz::fail("a date-time with neither date nor time");
        if (t.has_offset && !(t.has_date && t.has_time)) fuzz::fail("an offset without a date and time");
        if (t.has_date && (t.year < 1 || t.year > 9999 || t.month < 1 || t.month > 12 || t.day < 1 || t.day > 31)) {
            fuzz::fail("a date out of range");
        }
        if (t.has_time && (t.hour > 23 || t.minute > 59 || t.second > 59 || t.micro < 0 || t.micro > 999999)) {
            fuzz::fail("a time out of range");
        }
        if (t.offset_minutes <= -1440 || t.offset_minutes >= 1440) fuzz::fail("an offset out of range");
        return scalar("d:" + std::to_string(t.year) + "-" + std::to_string(t.month) + "-" + std::to_string(t.day) +
                      "T" + std::to_string(t.hour) + ":" + std::to_string(t.minute) + ":" +
                      std::to_string(t.second) + "." + std::to_string(t.micro) + "/" +
                      std::to_string(t.offset_minutes) + std::to_string(t.has_date) + std::to_string(t.has_time) +
                      std::to_string(t.has_offset));
    }
    Value table() { return Value{make(Doc::Node::Table)}; }
    Value array() { return Value{make(Doc::Node::Array)}; }
    Node node(const Value& v) { return &doc_.nodes[v.id]; }

    Node find(Node table, const Key& key) {
        if (table->kind != Doc::Node::Table) fuzz::fail("a key looked up in something not a table");
        const auto it = table->index.find(key);
        return it == table->index.end() ? nullptr : &doc_.nodes[table->entries[it->second].second];
    }
    Node add_table(Node table, Key&& key) { return add(table, std::move(key), Doc::Node::Table); }
    Node add_array(Node table, Key&& key) { return add(table, std::move(key), Doc::Node::Array); }
    Node append_table(Node array) {
        if (array->kind != Doc::Node::Array) fuzz::fail("a table appended to something not an array");
        const std::size_t id = make(Doc::Node::Table);
        array->items.push_back(id);
        return &doc_.nodes[id];
    }
    Node last(Node array) {
        if (array->kind != Doc::Node::Array || array->items.empty()) fuzz::fail("last item of no array");
        return &doc_.nodes[array->items.back()];
    }
    bool put(Node table, Key&& key, Value&& v) {
        if (table->kind != Doc::Node::Table) fuzz::fail("a key put into something not a table");
        if (table->index.count(key) != 0) return false;
        table->index.emplace(key, table->entries.size());
        table->entries.emplace_back(std::move(key), v.id);
        return true;
    }
    void append(Node array, Value&& v) {
        if (array->kind != Doc::Node::Array) fuzz::fail("an item appended to something not an array");
        array->items.push_back(v.id);
    }

private:
    std::size_t make(Doc::Node::Kind kind) {
        doc_.nodes.push_back(Doc::Node{kind, {}, {}, {}, {}});
        return doc_.nodes.size() - 1;
    }
    Value scalar(std::string text) {
        const std::size_t id = make(Doc::Node::Scalar);
        doc_.nodes[id].text = std::move(text);
        return Value{id};
    }
    Node add(Node table, Key&& key, Doc::Node::Kind kind) {
        if (find(table, key) != nullptr) fuzz::fail("a table or array added under a key already present");
        const std::size_t id = make(kind);
        put(table, std::move(key), Value{id});
        return &doc_.nodes[id];
    }
    static std::string checked_text(const char* p, std::size_t n) {
        std::string s(p, n);
        if (!fuzz::is_valid_utf8(s)) fuzz::fail("a key or string that is not UTF-8");
        return s;
    }

    Doc& doc_;
};

// The document as text, to compare two reads; also checks the nesting bound.
void render(const Doc& doc, std::size_t id, std::size_t depth, std::string& out) {
    const Doc::Node& n = doc.nodes[id];
    if (n.kind == Doc::Node::Scalar) {
        out += n.text;
        return;
    }
    if (depth > Velm::MAX_NESTING_DEPTH) fuzz::fail("a document nested beyond the bound");
    out += n.kind == Doc::Node::Table ? '{' : '[';
    if (n.kind == Doc::Node::Table) {
        for (const auto& [k, v] : n.entries) {
            out += std::to_string(k.size()) + ":" + k + "=";
            render(doc, v, depth + 1, out);
            out += ',';
        }
    } else {
        for (const std::size_t v : n.items) {
            render(doc, v, depth + 1, out);
            out += ',';
        }
    }
    out += n.kind == Doc::Node::Table ? '}' : ']';
}

// The outcome of one read: the rendered document, or the error and where.
std::string outcome(const std::string& text, Velm::Toml::Version version) {
    Doc doc;
    DocBuilder builder(doc);
    try {
        Velm::Toml::read(builder, text.data(), text.data() + text.size(), version);
    } catch (const Velm::Toml::DecodeError& e) {
        if (e.offset() > text.size()) fuzz::fail("an error offset past the end");
        return "error@" + std::to_string(e.offset()) + ":" + e.what();
    } catch (const Velm::NestingError& e) {
        return std::string("nesting:") + e.what();
    } catch (const std::exception& e) {
        fuzz::undocumented(e);
    }
    std::string out;
    render(doc, 0, 1, out);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::size_t fault = Velm::Toml::reading::utf8_fault(data, size);
    if ((fault == size) != fuzz::is_valid_utf8(text)) fuzz::fail("the UTF-8 checks disagree");
    if (fault != size) return 0;  // the reader takes UTF-8 only, as its callers check
    const std::string first = outcome(text, Velm::Toml::Version::V1_1);
    if (outcome(text, Velm::Toml::Version::V1_1) != first) fuzz::fail("two reads of one text differ", first);
    const std::string as_1_0 = outcome(text, Velm::Toml::Version::V1_0);
    if (!as_1_0.starts_with("error@") && as_1_0 != first) fuzz::fail("TOML 1.0 reads a text otherwise than 1.1", as_1_0);
    return 0;
}
