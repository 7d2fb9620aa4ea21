/*
 * Turns Avro schemas, single datums and object container files into Value trees. AvroSchema::parse
 * checks the schema text, has avro-c parse it and lets PlanBuilder turn the result into a graph of
 * Node steps; decoding then moves a bounds-checked Reader over the bytes as that graph directs, or
 * goes through avro-c's generic values when the caller asks for them. Arrays in history fields are
 * checked on that first pass but kept as bytes, together with a reference to the schema, and
 * decoded when first read. A failure travels up as a DatumError that gathers the path to the bad
 * field, and AvroSchema::decode and read_avro_container turn it into an AvroDecodeError. Parsed
 * schemas are shared between threads through AvroSchemaCache, so a plan must not change once parse
 * has returned.
 */
#include "model/avro_decoder.h"

#include <avro.h>
#include <zlib.h>

#include <bit>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <set>
#include <nlohmann/json.hpp>

namespace pelorn {

// decode_fast copies the encoded bytes of floats and doubles straight into host variables. Avro
// writes them little-endian, so another byte order would give wrong numbers without any error.
static_assert(std::endian::native == std::endian::little, "the Avro float reads assume a little-endian host");

namespace {

// ---- Decoding plan ---------------------------------------------------------

enum class Op : std::uint8_t {
    Null,
    Boolean,
    Int,
    Long,
    Float,
    Double,
    Bytes,
    String,
    Fixed,
    Enum,
    Record,
    Array,
    Map,
    Union,
    // These four are ordinary longs in the data and are read as such. They differ in the factor
    // that turns the number into microseconds and in whether the result is marked as UTC.
    TimestampMillis,
    TimestampMicros,
    LocalTimestampMillis,
    LocalTimestampMicros,
};

// How a checking walk passes over one record field: a step for the field's type, or one per
// branch when it is a union of two (the nullable fields history items are made of).
enum class Skip : std::uint8_t { None, Byte, Four, Eight, Varint, Int, Length, Walk };
// With two_branches set, step[b] belongs to union branch b; otherwise step[0] alone is used. The
// Walk default sends a field without a shorter step, such as a union of three branches, to
// check_fast, which reads the branch index itself.
struct FieldSkip {
    bool two_branches = false;
    Skip step[2] = {Skip::Walk, Skip::Walk};
};

// One step of the decoding plan. Nodes link to each other by raw pointers and are owned by
// AvroSchema::Impl::nodes, so they live as long as the schema. A reference to a named type points
// at the node of its definition, which makes the plan of a recursive schema cyclic.
struct Node {
    Op op = Op::Null;
    bool complete = false;          // set once all children are built (an incomplete target means recursion)
    bool deferred = false;          // array kept encoded until first read
    int depth = 0;                  // records/arrays/maps nested in this type, recursion not counted
    // A lower bound that lets block_count refuse an item count the remaining bytes cannot hold. A
    // record of a double and a long has 8 + 1 = 9. A link back to a record still being built adds
    // 0, which keeps the bound low but never too high.
    std::size_t min_size = 0;       // fewest bytes a datum of this type takes
    std::int64_t fixed_size = 0;    // fixed
    ShapeRef shape;                 // record: field names
    // Runs parallel to children and is read by check_container alone; decoding does not use it.
    std::vector<FieldSkip> field_skips;  // record: one per field
    // The order carries meaning: position i is field i of the record, or the branch that index i
    // selects in the data.
    std::vector<const Node*> children;  // record fields, union branches, or the item/value type
    // Made once with the plan, so decoding an enum hands out a ready Value instead of building its
    // text again.
    std::vector<Value> symbols;     // enum
};

// Keeps the sums of nested minimum sizes from overflowing: two capped sizes add up to at most
// 2^41. Capping can only lower the bound, so it never causes valid data to be refused.
constexpr std::size_t kMinSizeCap = std::size_t{1} << 40;
// Collections whose items take no bytes (arrays of null) can claim any count; cap them.
constexpr std::int64_t kMaxEmptyItems = std::int64_t{1} << 20;
// The JSON of one nesting level (record, fields, field, union) takes about four levels.
constexpr int kMaxJsonDepth = 4 * AVRO_MAX_DEPTH + 8;
// 1 GiB for the output of one deflate block, so that a small compressed block cannot claim memory
// without end. The limit holds per block, not for the whole file.
constexpr std::size_t kMaxInflatedBlock = std::size_t{1} << 30;
// Record fields holding an alert's history: "prvDiaSources", "prvDiaForcedSources", "prv_candidates".
constexpr std::string_view kDeferredFieldPrefix = "prv";

// Python's datetime range, which the broker's own decoder is bound by.
constexpr std::int64_t kMinMicros = -62135596800LL * 1000000;       // 0001-01-01T00:00:00Z
constexpr std::int64_t kMaxMicros = 253402300799LL * 1000000 + 999999;  // 9999-12-31T23:59:59.999999Z

// Makes input fit for an error message: its first 40 bytes, with everything outside printable
// ASCII shown as '?'. It works on bytes, so a two-byte UTF-8 letter gives two question marks.
std::string excerpt(std::string_view text) {
    std::string out;
    for (char c : text.substr(0, 40)) out += (c >= 0x20 && c < 0x7f) ? c : '?';
    if (text.size() > 40) out += "...";
    return out;
}

// Deepest bracket nesting of a JSON text, strings skipped. Checked before the text
// reaches avro-c's recursive parser.
int json_depth(std::string_view text) {
    // For {"fields":[{}]} the depth goes 1, 2, 3 and back to 0, so the result is 3. Opening and
    // closing brackets are not matched by kind; parse calls this after the JSON parser has
    // accepted the text, so they are known to balance.
    int depth = 0, deepest = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            // A backslash takes the next character with it, so an escaped quote does not end the
            // string.
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '{' || c == '[') {
            deepest = std::max(deepest, ++depth);
        } else if (c == '}' || c == ']') {
            --depth;
        }
    }
    return deepest;
}

// A null j, a j that is no object and a missing key all give nullptr, so lookups can be chained
// without tests in between, as in member(element(fields, i), "type"). The pointer leads into the
// document and is good only while that lives.
const nlohmann::json* member(const nlohmann::json* j, const char* key) {
    if (!j || !j->is_object()) return nullptr;
    auto it = j->find(key);
    return it == j->end() ? nullptr : &*it;
}

// The same for arrays: anything but an array that has an item i gives nullptr.
const nlohmann::json* element(const nlohmann::json* j, std::size_t i) {
    if (!j || !j->is_array() || i >= j->size()) return nullptr;
    return &(*j)[i];
}

// Refuses a schema that defines one full name twice: avro-c fails on it only after
// building the type, and leaks what it built. Names qualify as avro-c qualifies them (a
// dotted name carries its namespace, else the "namespace" member, else the enclosing
// record's), and the walk visits the places avro-c reads a type from.
void check_names_defined_once(const nlohmann::json& node, const std::string* parent_ns,
                              std::set<std::string>& defined) {
    // A JSON array stands for a union. Its branches share the enclosing namespace and the one set
    // of names.
    if (node.is_array()) {
        for (const auto& branch : node) check_names_defined_once(branch, parent_ns, defined);
        return;
    }
    // A bare string such as "long" or the name of an earlier type has no "type" member and ends
    // here: it refers to a type and defines none.
    const nlohmann::json* type = member(&node, "type");
    if (!type || !type->is_string()) return;
    const auto& t = type->get_ref<const std::string&>();
    if (t == "array" || t == "map") {
        if (const nlohmann::json* inner = member(&node, t == "array" ? "items" : "values"))
            check_names_defined_once(*inner, parent_ns, defined);
        return;
    }
    if (t != "record" && t != "enum" && t != "fixed") return;
    const nlohmann::json* name = member(&node, "name");
    if (!name || !name->is_string()) return;
    std::string full = name->get<std::string>();
    // Inside a record named "a.Outer", a nested "Inner" without a namespace gets ns "a" and the
    // full name "a.Inner", while "b.Other" keeps its name and gets ns "b". When no namespace is
    // found at any level the bare name is used, and has_ns tells that case from an empty namespace
    // string.
    std::string ns;
    bool has_ns = true;
    const nlohmann::json* ns_member = member(&node, "namespace");
    if (auto dot = full.rfind('.'); dot != std::string::npos) ns = full.substr(0, dot);
    else if (ns_member && ns_member->is_string()) ns = ns_member->get<std::string>();
    else if (parent_ns) ns = *parent_ns;
    else has_ns = false;
    if (has_ns && full.find('.') == std::string::npos) full = ns + "." + full;
    if (!defined.insert(full).second)
        throw AvroDecodeError("not an Avro schema: it defines the type " + excerpt(full) + " twice");
    // Of the named types only a record holds further types. Its fields inherit the namespace just
    // worked out for it, not the one it was itself handed.
    if (t != "record") return;
    if (const nlohmann::json* fields = member(&node, "fields"); fields && fields->is_array())
        for (const auto& field : *fields)
            if (const nlohmann::json* field_type = member(&field, "type"))
                check_names_defined_once(*field_type, has_ns ? &ns : nullptr, defined);
}

// Empty when j is null or a bare type name, or when the member is missing or no string. The caller
// then takes the plain type.
std::string logical_type(const nlohmann::json* j) {
    const nlohmann::json* lt = member(j, "logicalType");
    return lt && lt->is_string() ? lt->get<std::string>() : std::string();
}

}  // namespace

// Everything a parsed schema owns. After parse only the generic interface below is still filled
// in, behind its once_flag, and that is what lets threads decode with one schema at the same time.
struct AvroSchema::Impl {
    std::string json;
    avro_schema_t schema = nullptr;
    // Held through unique_ptr so that a node's address stays the same while the vector grows; the
    // plan links nodes by address.
    std::vector<std::unique_ptr<Node>> nodes;
    const Node* root = nullptr;
    // Set when a link is met inside the type it names. Such a schema has no deferred arrays and is
    // refused by generic_iface.
    bool recursive = false;

    // Both are mutable because generic_iface is const; the flag settles which of several threads
    // sharing the schema makes the interface.
    mutable std::once_flag iface_once;
    mutable avro_value_iface_t* iface = nullptr;  // generic decoder, made on first use

    // The interface goes before the schema it was made from. Either may be null: iface when the
    // generic decoder was never asked for, schema when parse failed before avro-c had accepted the
    // text.
    ~Impl() {
        if (iface) avro_value_iface_decref(iface);
        if (schema) avro_schema_decref(schema);
    }
    avro_value_iface_t* generic_iface() const;
};

namespace {

// Walks avro-c's parsed schema once, with the JSON beside it for the logical types that
// avro-c does not keep. Named types are defined before they are referenced, so a link
// always finds its target's node (still incomplete when the schema is recursive).
class PlanBuilder {
public:
    explicit PlanBuilder(AvroSchema::Impl& impl) : impl_(impl) {}

    // Gives the node for s, building its children first. j is the JSON at the same place and
    // serves only to find logical types, so a null j costs nothing but those; structure, names and
    // sizes come from avro-c. nesting grows with each call, unions included, and so bounds this
    // function's own recursion, whereas nesting_records_ counts containers alone.
    const Node* build(avro_schema_t s, const nlohmann::json* j, int nesting) {
        if (nesting > 4 * AVRO_MAX_DEPTH) too_deep();
        switch (avro_typeof(s)) {
        case AVRO_LINK: {
            avro_schema_t target = avro_schema_link_target(s);
            auto it = named_.find(target);
            if (it == named_.end()) throw AvroDecodeError("Avro schema refers to a type before defining it");
            // An unfinished target means the link lies inside its own definition, as in a list
            // record whose "next" field is a union of null and the record itself. The existing
            // node is returned rather than a copy, which keeps the plan finite.
            if (!it->second->complete) impl_.recursive = true;
            return it->second;
        }
        // The second argument is the fewest bytes such a value takes: none for null, one for
        // whatever begins with a variable-length integer, and the exact size for booleans and
        // floating-point numbers.
        case AVRO_NULL: return leaf(Op::Null, 0);
        case AVRO_BOOLEAN: return leaf(Op::Boolean, 1);
        case AVRO_INT32: return leaf(Op::Int, 1);
        case AVRO_INT64: {
            // Other logical types on a long fall through to Op::Long. Those on other base types
            // are not looked at here, so such values come out as their base type.
            std::string lt = logical_type(j);
            Op op = lt == "timestamp-millis"         ? Op::TimestampMillis
                    : lt == "timestamp-micros"       ? Op::TimestampMicros
                    : lt == "local-timestamp-millis" ? Op::LocalTimestampMillis
                    : lt == "local-timestamp-micros" ? Op::LocalTimestampMicros
                                                     : Op::Long;
            return leaf(op, 1);
        }
        case AVRO_FLOAT: return leaf(Op::Float, 4);
        case AVRO_DOUBLE: return leaf(Op::Double, 8);
        case AVRO_BYTES: return leaf(Op::Bytes, 1);
        case AVRO_STRING: return leaf(Op::String, 1);
        case AVRO_FIXED: {
            Node* n = named(s, Op::Fixed);
            n->fixed_size = avro_schema_fixed_size(s);
            // decode_fast converts the size to an unsigned number, where a negative one would
            // become huge.
            if (n->fixed_size < 0) throw AvroDecodeError("Avro schema has a fixed type of negative size");
            n->min_size = static_cast<std::size_t>(std::min<std::int64_t>(n->fixed_size, kMinSizeCap));
            n->complete = true;
            return n;
        }
        case AVRO_ENUM: {
            Node* n = named(s, Op::Enum);
            int count = avro_schema_enum_number_of_symbols(s);
            for (int i = 0; i < count; ++i) n->symbols.push_back(Value::text(avro_schema_enum_get(s, i)));
            n->min_size = 1;
            n->complete = true;
            return n;
        }
        case AVRO_RECORD: {
            // Registered before its fields are built, because a field may link back to this record
            // and must then find its node.
            Node* n = named(s, Op::Record);
            // Tested on the way down, before the children are built, so the limit also bounds the
            // recursion. finish_container tests again on the way up with the depth actually found.
            if (nesting_records_ + 1 > AVRO_MAX_DEPTH) too_deep();
            ++nesting_records_;
            const nlohmann::json* fields = member(j, "fields");
            std::size_t count = avro_schema_record_size(s);
            std::vector<std::string> names;
            names.reserve(count);
            std::size_t min_size = 0;
            for (std::size_t i = 0; i < count; ++i) {
                int idx = static_cast<int>(i);
                names.emplace_back(avro_schema_record_field_name(s, idx));
                const Node* child = build(avro_schema_record_field_get_by_index(s, idx),
                                          member(element(fields, i), "type"), nesting + 1);
                n->children.push_back(child);
                // Collects the deepest field; finish_container adds the record's own level. A
                // record holding an array of longs ends with depth 2: 0 for the long, 1 for the
                // array, 2 for the record.
                n->depth = std::max(n->depth, child->depth);
                // Fields follow each other without separators, so their minimum sizes add up. The
                // cap is applied at each step to keep the sum in range.
                min_size = std::min(min_size + child->min_size, kMinSizeCap);
                if (names.back().starts_with(kDeferredFieldPrefix)) defer_arrays(child);
            }
            --nesting_records_;
            for (const Node* child : n->children) n->field_skips.push_back(field_skip(*child));
            n->shape = Shape::make(std::move(names));
            n->min_size = min_size;
            return finish_container(n);
        }
        case AVRO_ARRAY:
        case AVRO_MAP: {
            bool is_array = avro_typeof(s) == AVRO_ARRAY;
            auto n = std::make_unique<Node>();
            n->op = is_array ? Op::Array : Op::Map;
            if (nesting_records_ + 1 > AVRO_MAX_DEPTH) too_deep();
            ++nesting_records_;
            const Node* child = is_array ? build(avro_schema_array_items(s), member(j, "items"), nesting + 1)
                                         : build(avro_schema_map_values(s), member(j, "values"), nesting + 1);
            --nesting_records_;
            n->children.push_back(child);
            n->depth = child->depth;
            // An empty array or map still takes one byte, the zero count that ends it.
            n->min_size = 1;
            return finish_container(keep(std::move(n)));
        }
        case AVRO_UNION: {
            auto n = std::make_unique<Node>();
            n->op = Op::Union;
            std::size_t count = avro_schema_union_size(s);
            if (count == 0) throw AvroDecodeError("Avro schema has an empty union");
            for (std::size_t i = 0; i < count; ++i) {
                // The JSON of a union is an array, so branch i of avro-c's schema belongs to
                // element i of j.
                const Node* child = build(avro_schema_union_branch(s, static_cast<int>(i)), element(j, i), nesting + 1);
                n->children.push_back(child);
                n->depth = std::max(n->depth, child->depth);
            }
            // Counts the branch index alone. The smallest branch is not added, so the bound may be
            // low but is never too high. A union also skips finish_container, since it is not a
            // nesting level of its own.
            n->min_size = 1;
            n->complete = true;
            return keep(std::move(n));
        }
        default: throw AvroDecodeError("Avro schema has a type this decoder does not know");
        }
    }

    // Recursive types have no bound on their nesting; their lists are decoded at once.
    void drop_deferral() {
        // Whether a schema is recursive is known only after the whole build, when history arrays
        // may already be marked; hence a list to undo. It matters because a deferred list reports
        // Node::depth as its nesting bound, and that number leaves recursion out.
        for (const Node* n : deferred_)
            const_cast<Node*>(n)->deferred = false;
    }

private:
    // Picks a step that needs nothing but the reader. Fixed and enum types get Walk, as do
    // containers and nested unions, because passing over them takes the node's size, symbol count
    // or children.
    static Skip skip_of(const Node& n) {
        switch (n.op) {
        case Op::Null: return Skip::None;
        case Op::Boolean: return Skip::Byte;
        case Op::Float: return Skip::Four;
        case Op::Double: return Skip::Eight;
        case Op::Long:
        case Op::TimestampMillis:
        case Op::TimestampMicros:
        case Op::LocalTimestampMillis:
        case Op::LocalTimestampMicros: return Skip::Varint;  // out of range they stay numbers
        // Not passed over as a plain varint: decoding refuses an int beyond 32 bits, so the check
        // has to read the number too.
        case Op::Int: return Skip::Int;
        case Op::Bytes:
        case Op::String: return Skip::Length;
        default: return Skip::Walk;
        }
    }
    // A union of null and double gives the steps {None, Eight}, picked by branch index. A union
    // with any other number of branches keeps the default, Walk with two_branches false.
    static FieldSkip field_skip(const Node& field) {
        FieldSkip f;
        if (field.op == Op::Union && field.children.size() == 2) {
            f.two_branches = true;
            f.step[0] = skip_of(*field.children[0]);
            f.step[1] = skip_of(*field.children[1]);
        } else if (field.op != Op::Union) {
            f.step[0] = skip_of(field);
        }
        return f;
    }

    // The field's array, or the arrays among its union's branches. Arrays are never named,
    // so each node here belongs to this field alone.
    void defer_arrays(const Node* field) {
        // For a union of null and an array this looks at both branches and marks the array; a
        // field that is itself an array is its own sole candidate. Arrays deeper inside are left
        // as they are.
        std::vector<const Node*> candidates{field};
        if (field->op == Op::Union) candidates = field->children;
        for (const Node* c : candidates) {
            if (c->op != Op::Array) continue;
            const_cast<Node*>(c)->deferred = true;  // built here, owned by impl_
            deferred_.push_back(c);
        }
    }

    [[noreturn]] static void too_deep() {
        throw AvroDecodeError("Avro schema nests deeper than " + std::to_string(AVRO_MAX_DEPTH) + " levels");
    }

    // Hands ownership to the schema's Impl and gives back the plain pointer by which the plan
    // refers to the node.
    Node* keep(std::unique_ptr<Node> n) {
        impl_.nodes.push_back(std::move(n));
        return impl_.nodes.back().get();
    }

    const Node* leaf(Op op, std::size_t min_size) {
        auto n = std::make_unique<Node>();
        n->op = op;
        n->min_size = min_size;
        n->complete = true;
        return keep(std::move(n));
    }

    // Keyed by avro-c's schema pointer, the same one avro_schema_link_target gives, so a later
    // link finds the node. Further uses of a type arrive as links, so meeting the same definition
    // here again is an error.
    Node* named(avro_schema_t s, Op op) {
        if (named_.count(s)) throw AvroDecodeError("Avro schema defines a named type twice");
        auto n = std::make_unique<Node>();
        n->op = op;
        Node* p = keep(std::move(n));
        named_.emplace(s, p);
        return p;
    }

    // On entry depth holds the deepest child's value; this adds the container's own level. Links
    // that find the node complete from here on are repeated uses, not recursion.
    Node* finish_container(Node* n) {
        n->depth += 1;
        if (n->depth > AVRO_MAX_DEPTH) too_deep();
        n->complete = true;
        return n;
    }

    AvroSchema::Impl& impl_;
    std::unordered_map<avro_schema_t, Node*> named_;
    std::vector<const Node*> deferred_;
    // Records, arrays and maps open above the current build call.
    int nesting_records_ = 0;
};

// ---- Fast decoder ----------------------------------------------------------

// A failure inside a datum; records and arrays add their part of the path on the way out.
struct DatumError {
    std::string message;
    std::vector<std::string> path;  // innermost first
};

// The path was gathered from the inside out, so it is read backwards. The parts "ra", "[2]",
// "prvDiaSources" become prvDiaSources[2].ra: an index is joined without a dot, a name with one.
AvroDecodeError to_public(const DatumError& e, std::string_view what) {
    std::string text = std::string(what) + ": " + e.message;
    if (!e.path.empty()) {
        std::string path;
        for (auto it = e.path.rbegin(); it != e.path.rend(); ++it) {
            if (!path.empty() && (*it)[0] != '[') path += '.';
            path += *it;
        }
        text += " (at " + path + ")";
    }
    return AvroDecodeError(text);
}

// Starts with an empty path; the containers being walked add their parts as the exception passes
// through them.
[[noreturn]] void fail(std::string message) { throw DatumError{std::move(message), {}}; }

// scale is the number of microseconds in one unit, so 1500 milliseconds become 1500 * 1000 =
// 1500000. An overflowing product or a date out of range yields the plain number instead of an
// error, which is why the checking walk may pass over timestamps without computing them.
Value timestamp(std::int64_t v, std::int64_t scale, bool utc) {
    std::int64_t micros;
    if (__builtin_mul_overflow(v, scale, &micros) || micros < kMinMicros || micros > kMaxMicros)
        return Value::integer(v);  // beyond what a date-time can show: keep the number
    return Value::datetime(DateTime{micros, utc, 0});
}

// Kept out of line so that building the message does not swell the inlined branch readers.
[[noreturn]] [[gnu::noinline]] void bad_branch(std::int64_t i, std::size_t branches) {
    fail("union branch " + std::to_string(i) + " out of range (" + std::to_string(branches) + " branches)");
}

// A cursor over bytes it does not own: strings it returns are views into the caller's buffer and
// hold only as long as that does. Reads test the remaining length before moving past it and throw
// through fail. A failed read may leave the cursor moved, so a reader is not to be used further
// after an error.
class Reader {
public:
    Reader(const unsigned char* begin, const unsigned char* end) : begin_(begin), p_(begin), end_(end) {}
    explicit Reader(std::string_view s)
        : Reader(reinterpret_cast<const unsigned char*>(s.data()),
                 reinterpret_cast<const unsigned char*>(s.data()) + s.size()) {}

    // The schema whose plan is being followed: deferred lists keep it alive. Without
    // one (decoding a deferred list's own bytes) every list is decoded at once.
    const AvroSchema* owner = nullptr;

    const unsigned char* position() const { return p_; }
    std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }
    // Counted from this reader's own start. For the reader of a container block that is the place
    // within the decompressed block, not within the file.
    std::size_t offset() const { return static_cast<std::size_t>(p_ - begin_); }
    bool at_end() const { return p_ == end_; }

    [[noreturn]] void truncated(std::size_t need) const {
        fail("data ends early (" + std::to_string(need) + " bytes needed at offset " + std::to_string(offset()) +
             ", " + std::to_string(remaining()) + " left)");
    }

    // Most varints (union branches, small counts) are one byte.
    [[gnu::always_inline]] std::uint64_t varint() {
        if (p_ != end_ && *p_ < 0x80) [[likely]]
            return *p_++;
        return varint_long();
    }
    // The branch of a union of two: one byte, 0 or 2, from every usual writer.
    [[gnu::always_inline]] std::size_t two_way_branch() {
        // Only the bytes 0 and 2 pass this test. They are the zigzag forms of 0 and 1, so a shift
        // by one gives the branch. Byte 1 (meaning -1) and byte 4 (meaning 2) take the slow path
        // and are refused there.
        if (p_ != end_ && (*p_ | 2) == 2) [[likely]]
            return *p_++ >> 1;
        std::int64_t b = read_long();  // a longer encoding of 0 or 1 is still valid
        if (b != 0 && b != 1) bad_branch(b, 2);
        return static_cast<std::size_t>(b);
    }
    // Each byte carries seven bits, lowest group first, and a set high bit says that more follow.
    // The bytes AC 02 give 44 + (2 << 7) = 300. The shift runs from 0 to 63, which allows ten
    // bytes.
    [[gnu::noinline]] std::uint64_t varint_long() {
        std::uint64_t v = 0;
        for (int shift = 0; shift < 70; shift += 7) {
            if (p_ == end_) truncated(1);
            unsigned char b = *p_++;
            v |= std::uint64_t(b & 0x7f) << shift;
            if (!(b & 0x80)) return v;
        }
        fail("variable-length integer longer than 10 bytes at offset " + std::to_string(offset()));
    }
    // Passes over a varint without computing it; fails where read_long would.
    [[gnu::always_inline]] void skip_varint() {
        for (int i = 0; i < 10; ++i) {
            if (p_ == end_) truncated(1);
            if (!(*p_++ & 0x80)) return;
        }
        fail("variable-length integer longer than 10 bytes at offset " + std::to_string(offset()));
    }
    // Undoes the zigzag coding, where the lowest bit is the sign: 4 gives 2 ^ 0 = 2, and 3 gives 1
    // ^ (all bits set) = -2. The work is done on unsigned numbers so that no step can overflow.
    std::int64_t read_long() {
        std::uint64_t v = varint();
        return static_cast<std::int64_t>((v >> 1) ^ (~(v & 1) + 1));
    }
    // Reads the full 64-bit number and tests it afterwards, so a value too large for an int is
    // refused instead of being cut to its low bits.
    std::int32_t read_int() {
        std::int64_t v = read_long();
        if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
            fail("int out of range: " + std::to_string(v));
        return static_cast<std::int32_t>(v);
    }
    // The wanted size is compared with what is left before the pointer moves, so even a huge n
    // cannot carry it past the end.
    const unsigned char* take(std::size_t n) {
        if (n > remaining()) truncated(n);
        const unsigned char* p = p_;
        p_ += n;
        return p;
    }
    // Serves strings, bytes and map keys, which share one form: a length and then that many bytes.
    // Whether the content is valid UTF-8 is not examined here.
    std::string_view read_string() {
        std::int64_t len = read_long();
        if (len < 0) fail("negative length " + std::to_string(len));
        auto n = static_cast<std::size_t>(len);
        if (static_cast<std::uint64_t>(len) > remaining()) truncated(n);
        return {reinterpret_cast<const char*>(take(n)), n};
    }
    // The item count of the next block of an array or map (0 at the end).
    std::size_t block_count(std::size_t item_min_size, std::size_t items_so_far) {
        // A negative count means that the block's size in bytes follows: -3 and then 24 announce
        // three items in 24 bytes. The size is read to get past it and tested for its sign only,
        // because the items are walked one by one in any case.
        std::int64_t count = read_long();
        if (count < 0) {
            // The smallest 64-bit number has no positive counterpart, so negating it would
            // overflow.
            if (count == std::numeric_limits<std::int64_t>::min()) fail("invalid block count");
            count = -count;
            if (read_long() < 0) fail("negative block size");
        }
        // Callers reserve space by this count, so it must be believable first. With 100 bytes left
        // and items of at least 9 bytes, up to 100 / 9 = 11 pass; dividing avoids the overflow a
        // product could have. Items that may take no bytes give nothing to measure against, so
        // their total over all blocks is capped instead, and splitting them into many blocks does
        // not get round the cap.
        if (item_min_size > 0) {
            if (static_cast<std::uint64_t>(count) > remaining() / item_min_size)
                truncated(static_cast<std::size_t>(std::min<std::uint64_t>(count, kMinSizeCap)) * item_min_size);
        } else if (count > kMaxEmptyItems || items_so_far + static_cast<std::size_t>(count) > kMaxEmptyItems) {
            fail("collection of more than " + std::to_string(kMaxEmptyItems) + " empty items");
        }
        return static_cast<std::size_t>(count);
    }

private:
    // Kept for the offsets in error messages; reading needs the other two alone.
    const unsigned char* begin_;
    const unsigned char* p_;
    const unsigned char* end_;
};

[[noreturn]] void too_deep() { fail("nested deeper than " + std::to_string(AVRO_MAX_DEPTH) + " levels"); }

// Map entries in order; a repeated key keeps its first place and takes the last value,
// as the broker's Python decoder's dictionaries do.
Value build_map(std::vector<std::pair<std::string_view, Value>>& entries) {
    // Up to this many distinct keys a scan of the list finds repeats; beyond it a hash index takes
    // over, so that long maps do not cost quadratic time.
    constexpr std::size_t kLinear = 16;
    std::vector<std::string_view> keys;
    std::vector<Value> values;
    keys.reserve(entries.size());
    values.reserve(entries.size());
    std::unordered_map<std::string_view, std::size_t> index;  // long maps only
    for (auto& [key, value] : entries) {
        std::size_t found = keys.size();
        if (keys.size() < kLinear) {
            for (std::size_t i = 0; i < keys.size(); ++i)
                if (keys[i] == key) found = i;
        } else {
            // Filled once, with the 16 keys gathered so far, when the index is first needed; from
            // then on each new key is added as it comes. Its keys are views into the encoded data,
            // like those in the list.
            if (index.empty())
                for (std::size_t i = 0; i < keys.size(); ++i) index.emplace(keys[i], i);
            // emplace leaves an existing entry alone, so for a repeated key it->second is still
            // the place of the first occurrence.
            auto [it, added] = index.emplace(key, keys.size());
            if (!added) found = it->second;
        }
        // found equals keys.size() for a new key. The entries a=1, b=2, a=3 therefore end as a=3,
        // b=2.
        if (found < keys.size()) {
            values[found] = std::move(value);
        } else {
            keys.push_back(key);
            values.push_back(std::move(value));
        }
    }
    // Unlike a record, whose shape comes with the plan, a map brings its own keys in the data, so
    // a shape is made for each one.
    MapBuilder b(Shape::make(std::vector<std::string>(keys.begin(), keys.end())));
    for (std::size_t i = 0; i < values.size(); ++i) b.set(i, std::move(values[i]));
    return b.build();
}

Value decode_container(const Node& n, Reader& r, int depth);
Value decode_array(const Node& n, Reader& r, int depth);
Value deferred_array(const Node& n, Reader& r, int depth);

inline const Node& union_branch(const Node& n, Reader& r) {
    std::int64_t i = r.read_long();
    if (i < 0 || static_cast<std::uint64_t>(i) >= n.children.size()) [[unlikely]]
        bad_branch(i, n.children.size());
    return *n.children[static_cast<std::size_t>(i)];
}

// Scalars and the usual nullable union inline; containers out of line.
inline Value decode_fast(const Node& node, Reader& r, int depth) {
    // The union is resolved before the switch, which then sees the branch's own step. Following a
    // union adds no nesting level.
    const Node& n = node.op == Op::Union ? union_branch(node, r) : node;
    switch (n.op) {
    case Op::Null: return Value();
    case Op::Boolean: return Value::boolean(*r.take(1) != 0);
    case Op::Int: return Value::integer(r.read_int());
    case Op::Long: return Value::integer(r.read_long());
    case Op::Float: {
        float f;
        // Numbers lie in the data at any address, so they are copied out rather than read through
        // a cast pointer, which would need alignment.
        std::memcpy(&f, r.take(4), 4);
        return Value::real(f);
    }
    case Op::Double: {
        double d;
        std::memcpy(&d, r.take(8), 8);
        return Value::real(d);
    }
    case Op::Bytes: return Value::bytes(r.read_string());
    case Op::String: return Value::text(r.read_string());
    case Op::Fixed: {
        auto size = static_cast<std::size_t>(n.fixed_size);
        return Value::bytes({reinterpret_cast<const char*>(r.take(size)), size});
    }
    case Op::Enum: {
        std::int32_t i = r.read_int();
        if (i < 0 || static_cast<std::size_t>(i) >= n.symbols.size())
            fail("enum index " + std::to_string(i) + " out of range (" + std::to_string(n.symbols.size()) + " symbols)");
        return n.symbols[i];
    }
    case Op::TimestampMillis: return timestamp(r.read_long(), 1000, true);
    case Op::TimestampMicros: return timestamp(r.read_long(), 1, true);
    case Op::LocalTimestampMillis: return timestamp(r.read_long(), 1000, false);
    case Op::LocalTimestampMicros: return timestamp(r.read_long(), 1, false);
    case Op::Union:  // a union in a union is not valid Avro, but costs nothing to follow
    case Op::Record:
    case Op::Array:
    case Op::Map: return decode_container(n, r, depth);
    }
    fail("bad decoding plan");
}

Value decode_container(const Node& n, Reader& r, int depth) {
    // Reached for a union directly inside a union: decode_fast reads the inner branch index, and
    // the level count stays as it was.
    if (n.op == Op::Union) return decode_fast(n, r, depth);
    // depth is passed by value, so nothing has to be counted back on leaving. With a recursive
    // schema the data decides how deep the calls go, and this limit protects the stack.
    if (++depth > AVRO_MAX_DEPTH) too_deep();
    switch (n.op) {
    case Op::Record: {
        MapBuilder b(n.shape);
        // Declared outside the try block so that the handler can name the field that was being
        // decoded when the error arose.
        std::size_t i = 0;
        try {
            for (; i < n.children.size(); ++i) b.set(i, decode_fast(*n.children[i], r, depth));
        } catch (DatumError& e) {
            e.path.emplace_back(n.shape->key(i));
            throw;
        }
        return b.build();
    }
    // A reader without an owner is working on a deferred list's own bytes, and everything within
    // is then decoded at once.
    case Op::Array: return n.deferred && r.owner ? deferred_array(n, r, depth) : decode_array(n, r, depth);
    case Op::Map: {
        const Node& item = *n.children[0];
        std::vector<std::pair<std::string_view, Value>> entries;
        // Each entry takes at least one byte more than its value, namely the length of its key.
        std::size_t count = r.block_count(item.min_size + 1, 0);
        entries.reserve(count);
        while (count > 0) {
            for (std::size_t k = 0; k < count; ++k) {
                std::string_view key = r.read_string();
                try {
                    // Entries are gathered first and turned into a mapping at the end, because a
                    // repeated key can turn up in any later block.
                    entries.emplace_back(key, decode_fast(item, r, depth));
                } catch (DatumError& e) {
                    e.path.emplace_back(key);
                    throw;
                }
            }
            count = r.block_count(item.min_size + 1, entries.size());
        }
        return build_map(entries);
    }
    default: fail("bad decoding plan");
    }
}

// `depth` counts the array itself.
Value decode_array(const Node& n, Reader& r, int depth) {
    const Node& item = *n.children[0];
    std::size_t count = r.block_count(item.min_size, 0);
    // Only the first block's count is known at this point; items of later blocks are pushed beyond
    // it.
    ListBuilder b(count);
    try {
        while (count > 0) {
            for (std::size_t k = 0; k < count; ++k) b.push(decode_fast(item, r, depth));
            count = r.block_count(item.min_size, b.size());
        }
    } catch (DatumError& e) {
        // The failing item was not pushed, so the current size is its index.
        e.path.push_back("[" + std::to_string(b.size()) + "]");
        throw;
    }
    return b.build();
}

// ---- Checking without building ----------------------------------------------

// Walks a datum as decode_fast does and fails exactly where it would, building nothing.
void check_fast(const Node& node, Reader& r, int depth);

// `depth` counts the array itself. Gives the item count.
std::size_t check_array(const Node& n, Reader& r, int depth) {
    const Node& item = *n.children[0];
    // Counts items across blocks. It is the index used in an error path, and in the end the length
    // a deferred list can report without being decoded.
    std::size_t done = 0;
    std::size_t count = r.block_count(item.min_size, 0);
    try {
        while (count > 0) {
            for (std::size_t k = 0; k < count; ++k, ++done) check_fast(item, r, depth);
            count = r.block_count(item.min_size, done);
        }
    } catch (DatumError& e) {
        e.path.push_back("[" + std::to_string(done) + "]");
        throw;
    }
    return done;
}

// Has to stay in step with decode_container: the same reads in the same order, the same level
// count and the same path parts. Otherwise a deferred list could pass the check and still fail
// when it is opened.
void check_container(const Node& n, Reader& r, int depth) {
    if (n.op == Op::Union) return check_fast(n, r, depth);
    if (++depth > AVRO_MAX_DEPTH) too_deep();
    switch (n.op) {
    case Op::Record: {
        // History items are records of nullable numbers: their fields are passed by a
        // step worked out with the plan, without a call per field.
        std::size_t i = 0;
        try {
            for (; i < n.children.size(); ++i) {
                const Node* c = n.children[i];
                // For a union of null and double holding a number, the branch byte 2 gives b = 1,
                // the step is Eight, and nine bytes are passed in all. For null the byte is 0 and
                // nothing follows.
                const FieldSkip& f = n.field_skips[i];
                Skip step = f.step[0];
                std::size_t b = 0;
                if (f.two_branches) {
                    b = r.two_way_branch();
                    step = f.step[b];
                }
                switch (step) {
                case Skip::None: break;
                case Skip::Byte: r.take(1); break;
                case Skip::Four: r.take(4); break;
                case Skip::Eight: r.take(8); break;
                case Skip::Varint: r.skip_varint(); break;
                case Skip::Int: r.read_int(); break;
                case Skip::Length: r.read_string(); break;
                // When two_way_branch has already read the index, the walk must go on with the
                // branch's node; handing over the union itself would read a second index from the
                // value's bytes.
                case Skip::Walk:
                    check_fast(f.two_branches ? *c->children[b] : *c, r, depth);
                    break;
                }
            }
        } catch (DatumError& e) {
            e.path.emplace_back(n.shape->key(i));
            throw;
        }
        return;
    }
    case Op::Array: check_array(n, r, depth); return;
    case Op::Map: {
        const Node& item = *n.children[0];
        std::size_t done = 0;
        std::size_t count = r.block_count(item.min_size + 1, 0);
        while (count > 0) {
            for (std::size_t k = 0; k < count; ++k, ++done) {
                std::string_view key = r.read_string();
                try {
                    check_fast(item, r, depth);
                } catch (DatumError& e) {
                    e.path.emplace_back(key);
                    throw;
                }
            }
            count = r.block_count(item.min_size + 1, done);
        }
        return;
    }
    default: fail("bad decoding plan");
    }
}

void check_fast(const Node& node, Reader& r, int depth) {
    const Node& n = node.op == Op::Union ? union_branch(node, r) : node;
    switch (n.op) {
    case Op::Null: return;
    case Op::Boolean: r.take(1); return;
    case Op::Int: r.read_int(); return;
    // Any 64-bit number is a valid long, so its value need not be worked out; int and enum are
    // read properly because theirs can be refused.
    case Op::Long: r.skip_varint(); return;
    case Op::Float: r.take(4); return;
    case Op::Double: r.take(8); return;
    case Op::Bytes:
    case Op::String: r.read_string(); return;
    case Op::Fixed: r.take(static_cast<std::size_t>(n.fixed_size)); return;
    case Op::Enum: {
        std::int32_t i = r.read_int();
        if (i < 0 || static_cast<std::size_t>(i) >= n.symbols.size())
            fail("enum index " + std::to_string(i) + " out of range (" + std::to_string(n.symbols.size()) + " symbols)");
        return;
    }
    case Op::TimestampMillis:
    case Op::TimestampMicros:
    case Op::LocalTimestampMillis:
    case Op::LocalTimestampMicros: r.skip_varint(); return;  // out of range they stay numbers
    case Op::Union:
    case Op::Record:
    case Op::Array:
    case Op::Map: check_container(n, r, depth); return;
    }
    fail("bad decoding plan");
}

// ---- Deferred lists ----------------------------------------------------------

// The encoded items of one array with the plan that decodes them. Holding the schema
// keeps the plan's nodes alive.
class AvroListItems final : public DeferredItems {
public:
    // Copies the encoded items, since the datum's buffer need not outlive the call that decodes
    // it. array_ refers to a node owned by the schema, and schema_ is what keeps that reference
    // good.
    AvroListItems(std::shared_ptr<const AvroSchema> schema, const Node& array, std::string_view bytes, int depth)
        : schema_(std::move(schema)), array_(array), bytes_(bytes), depth_(depth) {}

    Value decode() const override {
        Reader r(bytes_);  // no owner: everything inside is decoded now
        // Starts at the level the array had in its datum, so the nesting limit falls in the same
        // place as it did in the check.
        Value v = decode_array(array_, r, depth_);
        // The check stopped exactly at the end of these bytes, so any left over would mean that
        // the two walks disagree.
        if (!r.at_end()) fail("bytes left after a deferred list");
        return v;
    }
    // Counts the allocated capacity, not just the used length. The schema is shared and not
    // included.
    std::size_t held_bytes() const override { return sizeof *this + bytes_.capacity(); }
    // The plan's depth leaves recursion out, which is sound here because recursive schemas have no
    // deferred arrays.
    int nesting_bound() const override { return array_.depth; }

private:
    std::shared_ptr<const AvroSchema> schema_;
    const Node& array_;
    std::string bytes_;
    int depth_;
};

Value deferred_array(const Node& n, Reader& r, int depth) {
    // Taken before the first block count is read: decode_array will read that count again from the
    // kept bytes.
    const unsigned char* start = r.position();
    std::size_t count = check_array(n, r, depth);
    // An empty array becomes an ordinary list, so it keeps neither bytes nor the schema alive.
    if (count == 0) return ListBuilder().build();
    std::string_view bytes(reinterpret_cast<const char*>(start), static_cast<std::size_t>(r.position() - start));
    // shared_from_this requires the schema to be held by a shared_ptr, which is how parse hands it
    // out.
    return Value::deferred_list(count, std::make_unique<AvroListItems>(r.owner->shared_from_this(), n, bytes, depth));
}

// ---- Generic decoder (avro-c) ----------------------------------------------

void check_avro(int rc, const char* what) {
    if (rc != 0) fail(std::string(what) + ": " + avro_strerror());
}

// Copies an avro-c value into a Value tree, led by the same plan as the fast decoder, which
// supplies the logical types that avro-c drops. Nothing is deferred here. There is no level count
// either: generic_iface refuses recursive schemas, so the nesting is bounded by the limits
// PlanBuilder enforced.
Value from_generic(const Node& n, avro_value_t& v) {
    switch (n.op) {
    case Op::Null: return Value();
    case Op::Boolean: {
        int b = 0;
        check_avro(avro_value_get_boolean(&v, &b), "boolean");
        return Value::boolean(b != 0);
    }
    case Op::Int: {
        std::int32_t i = 0;
        check_avro(avro_value_get_int(&v, &i), "int");
        return Value::integer(i);
    }
    case Op::Long:
    case Op::TimestampMillis:
    case Op::TimestampMicros:
    case Op::LocalTimestampMillis:
    case Op::LocalTimestampMicros: {
        std::int64_t l = 0;
        check_avro(avro_value_get_long(&v, &l), "long");
        switch (n.op) {
        case Op::TimestampMillis: return timestamp(l, 1000, true);
        case Op::TimestampMicros: return timestamp(l, 1, true);
        case Op::LocalTimestampMillis: return timestamp(l, 1000, false);
        case Op::LocalTimestampMicros: return timestamp(l, 1, false);
        default: return Value::integer(l);
        }
    }
    case Op::Float: {
        float f = 0;
        check_avro(avro_value_get_float(&v, &f), "float");
        return Value::real(f);
    }
    case Op::Double: {
        double d = 0;
        check_avro(avro_value_get_double(&v, &d), "double");
        return Value::real(d);
    }
    case Op::Bytes: {
        const void* p = nullptr;
        std::size_t size = 0;
        check_avro(avro_value_get_bytes(&v, &p, &size), "bytes");
        return Value::bytes({static_cast<const char*>(p), size});
    }
    case Op::String: {
        const char* p = nullptr;
        std::size_t size = 0;
        check_avro(avro_value_get_string(&v, &p, &size), "string");
        return Value::text({p, size > 0 ? size - 1 : 0});  // avro-c counts the closing NUL
    }
    case Op::Fixed: {
        const void* p = nullptr;
        std::size_t size = 0;
        check_avro(avro_value_get_fixed(&v, &p, &size), "fixed");
        return Value::bytes({static_cast<const char*>(p), size});
    }
    case Op::Enum: {
        int i = 0;
        check_avro(avro_value_get_enum(&v, &i), "enum");
        if (i < 0 || static_cast<std::size_t>(i) >= n.symbols.size()) fail("enum index out of range");
        return n.symbols[i];
    }
    case Op::Union: {
        int d = 0;
        avro_value_t branch;
        check_avro(avro_value_get_discriminant(&v, &d), "union");
        check_avro(avro_value_get_current_branch(&v, &branch), "union");
        if (d < 0 || static_cast<std::size_t>(d) >= n.children.size()) fail("union branch out of range");
        return from_generic(*n.children[d], branch);
    }
    case Op::Record: {
        MapBuilder b(n.shape);
        for (std::size_t i = 0; i < n.children.size(); ++i) {
            avro_value_t child;
            check_avro(avro_value_get_by_index(&v, i, &child, nullptr), "record");
            b.set(i, from_generic(*n.children[i], child));
        }
        return b.build();
    }
    case Op::Array: {
        std::size_t count = 0;
        check_avro(avro_value_get_size(&v, &count), "array");
        ListBuilder b(count);
        for (std::size_t i = 0; i < count; ++i) {
            avro_value_t child;
            check_avro(avro_value_get_by_index(&v, i, &child, nullptr), "array");
            b.push(from_generic(*n.children[0], child));
        }
        return b.build();
    }
    case Op::Map: {
        // avro-c's maps keep entries in first-seen order with the last value of a repeated key.
        std::size_t count = 0;
        check_avro(avro_value_get_size(&v, &count), "map");
        std::vector<std::string> keys;
        std::vector<Value> values;
        for (std::size_t i = 0; i < count; ++i) {
            avro_value_t child;
            const char* key = nullptr;
            check_avro(avro_value_get_by_index(&v, i, &child, &key), "map");
            keys.emplace_back(key);
            values.push_back(from_generic(*n.children[0], child));
        }
        MapBuilder b(Shape::make(std::move(keys)));
        for (std::size_t i = 0; i < values.size(); ++i) b.set(i, std::move(values[i]));
        return b.build();
    }
    }
    fail("bad decoding plan");
}

// Owns one avro-c value for the length of a scope, so that it is released when from_generic or a
// read throws. If the constructor itself throws, the destructor does not run, and there is no
// value to release.
struct GenericValue {
    avro_value_t value;
    explicit GenericValue(avro_value_iface_t* iface) {
        if (avro_generic_value_new(iface, &value) != 0)
            throw AvroDecodeError(std::string("avro-c cannot make a value: ") + avro_strerror());
    }
    ~GenericValue() { avro_value_decref(&value); }
    GenericValue(const GenericValue&) = delete;
    GenericValue& operator=(const GenericValue&) = delete;
};

}  // namespace

// The interface stays owned by Impl, so callers must not release it. It is tried once: if avro-c
// cannot make it, iface stays null and later calls throw as well.
avro_value_iface_t* AvroSchema::Impl::generic_iface() const {
    if (recursive) throw AvroDecodeError("avro-c's generic decoder is not used for recursive schemas");
    std::call_once(iface_once, [this] { iface = avro_generic_class_from_schema(schema); });
    if (!iface) throw AvroDecodeError(std::string("avro-c cannot decode this schema: ") + avro_strerror());
    return iface;
}

// ---- AvroSchema ------------------------------------------------------------

AvroSchema::AvroSchema(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because deleting the Impl needs its complete type, which this file provides.
AvroSchema::~AvroSchema() = default;

const std::string& AvroSchema::json() const { return impl_->json; }
bool AvroSchema::is_recursive() const { return impl_->recursive; }

std::shared_ptr<const AvroSchema> AvroSchema::parse(std::string_view json) {
    auto impl = std::make_unique<Impl>();
    impl->json.assign(json);
    // The last argument turns exceptions off, so text that is not JSON comes back as a discarded
    // value and gets the message below.
    nlohmann::json doc = nlohmann::json::parse(json, nullptr, false);
    if (doc.is_discarded()) throw AvroDecodeError("not an Avro schema (not JSON): " + excerpt(json));
    // Comes before both steps that recurse along the schema, the search for repeated names and
    // avro-c's parser.
    if (json_depth(json) > kMaxJsonDepth)
        throw AvroDecodeError("Avro schema nests deeper than " + std::to_string(AVRO_MAX_DEPTH) + " levels");
    {
        std::set<std::string> defined;
        check_names_defined_once(doc, nullptr, defined);
    }
    if (avro_schema_from_json_length(impl->json.data(), impl->json.size(), &impl->schema) != 0) {
        // Whatever the failed call left there must not be released by ~Impl, which skips a null
        // pointer.
        impl->schema = nullptr;
        throw AvroDecodeError(std::string("not an Avro schema: ") + avro_strerror());
    }
    PlanBuilder builder(*impl);
    // The plan copies what it needs from doc, so the JSON tree can go when this function returns.
    impl->root = builder.build(impl->schema, &doc, 0);
    if (impl->recursive) builder.drop_deferral();
    return std::shared_ptr<const AvroSchema>(new AvroSchema(std::move(impl)));
}

namespace {

Value decode_one(const AvroSchema::Impl& impl, Reader& r) { return decode_fast(*impl.root, r, 0); }

Value decode_generic(const AvroSchema::Impl& impl, std::string_view datum) {
    GenericValue value(impl.generic_iface());
    // The data pointer of an empty view may be null, so the reader is given an empty string
    // instead.
    avro_reader_t reader = avro_reader_memory(datum.empty() ? "" : datum.data(), static_cast<std::int64_t>(datum.size()));
    if (!reader) throw AvroDecodeError("avro-c cannot make a reader");
    int rc = avro_value_read(reader, &value.value);
    // If one more byte can be skipped after a good read, the datum did not fill its bytes. After a
    // failed read the skip is not tried, so avro_strerror() still describes the read.
    bool trailing = rc == 0 && avro_skip(reader, 1) == 0;
    avro_reader_free(reader);
    if (rc != 0) fail(avro_strerror());
    if (trailing) fail("bytes left after the datum");
    return from_generic(*impl.root, value.value);
}

}  // namespace

Value AvroSchema::decode(std::string_view datum, AvroDecoder decoder) const {
    try {
        if (decoder == AvroDecoder::Generic) return decode_generic(*impl_, datum);
        Reader r(datum);
        // Having an owner is what allows history arrays to be deferred.
        r.owner = this;
        Value v = decode_one(*impl_, r);
        // A datum must use up its bytes exactly; left-over ones usually mean that the data was
        // written with another schema.
        if (!r.at_end()) fail(std::to_string(r.remaining()) + " bytes left after the datum");
        return v;
    } catch (const DatumError& e) {
        throw to_public(e, "Avro datum does not decode");
    }
}

// ---- AvroSchemaCache -------------------------------------------------------

AvroSchemaCache::AvroSchemaCache(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

AvroSchemaRef AvroSchemaCache::get(std::string_view json) {
    // A stream repeats one key; comparing with this thread's last answer skips hashing it.
    thread_local const AvroSchemaCache* last_cache = nullptr;
    // Holds a reference, so this thread's last schema stays alive even after the cache has dropped
    // it. Answers given from here do not move the entry forward in the cache's order of use.
    thread_local AvroSchemaRef last;
    if (last_cache == this && last && last->json() == json) return last;
    {
        std::lock_guard lock(mutex_);
        auto it = index_.find(json);
        if (it != index_.end()) {
            // The front of the list is the entry used last. splice relinks the node without moving
            // it in memory, so the iterators kept in index_ stay valid.
            entries_.splice(entries_.begin(), entries_, it->second);
            last_cache = this;
            last = it->second->second;
            return last;
        }
    }
    // Parse outside the lock: parsing a large schema takes milliseconds. Two threads may
    // parse the same text at once; the first to insert wins.
    AvroSchemaRef parsed = AvroSchema::parse(json);
    std::lock_guard lock(mutex_);
    // Looked up again because another thread may have inserted the same text while the lock was
    // released. In that case its schema is used and the one parsed here is dropped.
    auto it = index_.find(json);
    if (it != index_.end()) {
        entries_.splice(entries_.begin(), entries_, it->second);
    } else {
        entries_.emplace_front(std::string(json), std::move(parsed));
        index_.emplace(entries_.front().first, entries_.begin());
        // Drops the entries unused for longest. The new one is at the front and the capacity is at
        // least 1, so it cannot be dropped itself and the lookup below finds it.
        while (entries_.size() > capacity_) {
            // The index entry has to go first, while the list entry that holds its text still
            // exists.
            index_.erase(entries_.back().first);
            entries_.pop_back();
        }
        it = index_.find(json);
    }
    last_cache = this;
    last = it->second->second;
    return last;
}

std::size_t AvroSchemaCache::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

AvroSchemaCache& AvroSchemaCache::shared() {
    static AvroSchemaCache cache;
    return cache;
}

// The cache hands out a reference that lasts until decode is done; deferred lists in the result
// hold the schema on their own.
Value decode_avro_message(std::string_view schema_json, std::string_view datum) {
    return AvroSchemaCache::shared().get(schema_json)->decode(datum);
}

// ---- Object container files ------------------------------------------------

namespace {

constexpr std::string_view kMagic{"Obj\x01", 4};
constexpr std::size_t kSyncSize = 16;

struct ContainerHeader {
    std::string schema_json;
    // Stays "null", meaning uncompressed, when the file names no codec.
    std::string codec = "null";
    // A view into the container's bytes, to be used only while those are there.
    std::string_view sync;
};

ContainerHeader read_header(Reader& r) {
    ContainerHeader h;
    // The length is tested first so that a very short file gets this message and not one about
    // data ending early.
    if (r.remaining() < kMagic.size() ||
        std::memcmp(r.take(kMagic.size()), kMagic.data(), kMagic.size()) != 0)
        fail("not an Avro container file (no Obj\\x01 at its start)");
    bool have_schema = false;
    // The file's metadata is an Avro map of bytes. An entry takes at least 2 bytes, one for the
    // length of the key and one for that of the value.
    std::size_t count = r.block_count(2, 0);
    std::size_t seen = 0;
    while (count > 0) {
        for (std::size_t i = 0; i < count; ++i) {
            std::string_view key = r.read_string();
            std::string_view value = r.read_string();
            // Keys other than these two are passed over, and if a key is repeated its last value
            // counts.
            if (key == "avro.schema") {
                h.schema_json.assign(value);
                have_schema = true;
            } else if (key == "avro.codec") {
                h.codec.assign(value);
            }
        }
        seen += count;
        count = r.block_count(2, seen);
    }
    if (!have_schema) fail("container file has no avro.schema");
    h.sync = {reinterpret_cast<const char*>(r.take(kSyncSize)), kSyncSize};
    return h;
}

std::string inflate_block(std::string_view data) {
    z_stream zs{};
    // Negative window bits tell zlib to expect raw deflate data without its header and checksum,
    // the form Avro containers use.
    if (inflateInit2(&zs, -15) != Z_OK) fail("zlib cannot start");
    std::string out;
    // The output starts at four times the input, but no less than 4096 bytes, and doubles when
    // full: 1000 bytes of input start with 4096 and go on to 8192.
    out.resize(std::max<std::size_t>(data.size() * 4, 4096));
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
        if (zs.total_out == out.size()) {
            if (out.size() >= kMaxInflatedBlock) {
                // zlib's state has no destructor, so it must be released by hand before each fail,
                // which throws.
                inflateEnd(&zs);
                fail("deflate block inflates beyond " + std::to_string(kMaxInflatedBlock) + " bytes");
            }
            out.resize(std::min(out.size() * 2, kMaxInflatedBlock));
        }
        // Set anew in each round, because resize may have moved the buffer.
        zs.next_out = reinterpret_cast<Bytef*>(out.data() + zs.total_out);
        zs.avail_out = static_cast<uInt>(out.size() - zs.total_out);
        rc = inflate(&zs, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) {
            // No progress with all input used means that the block was cut short; other errors
            // mean that its content is wrong.
            bool ended = rc == Z_BUF_ERROR && zs.avail_in == 0;
            inflateEnd(&zs);
            fail(ended ? "deflate block ends early" : "deflate block is corrupt");
        }
    }
    out.resize(zs.total_out);
    inflateEnd(&zs);
    return out;
}

// avro-c reads the container from its first byte again, header and decompression included; the
// header read by the caller served to find the schema and codec.
AvroContainer read_container_generic(std::string_view bytes, AvroSchemaRef schema) {
    avro_value_iface_t* iface = schema->impl().generic_iface();
    if (bytes.empty()) fail("empty container file");
    FILE* fp = fmemopen(const_cast<char*>(bytes.data()), bytes.size(), "rb");
    if (!fp) fail("cannot open the container bytes");
    avro_file_reader_t fr = nullptr;
    // The argument 1 hands fp over to the reader, so closing the reader closes the file too.
    if (avro_file_reader_fp(fp, "container", 1, &fr) != 0) fail(avro_strerror());
    AvroContainer out;
    // Keeps the schema, and with it iface, alive while records are read.
    out.schema = std::move(schema);
    try {
        GenericValue value(iface);
        for (;;) {
            // Empties the value, so that a record does not start with what the one before left in
            // it.
            avro_value_reset(&value.value);
            int rc = avro_file_reader_read_value(fr, &value.value);
            if (rc == EOF) break;
            if (rc != 0) fail(std::string("record ") + std::to_string(out.records.size()) + ": " + avro_strerror());
            out.records.push_back(from_generic(*out.schema->impl().root, value.value));
        }
    } catch (...) {
        // Catches every kind of exception, since both DatumError and AvroDecodeError can come out
        // of the loop and the reader has to be closed in either case.
        avro_file_reader_close(fr);
        throw;
    }
    avro_file_reader_close(fr);
    return out;
}

}  // namespace

AvroContainer read_avro_container(std::string_view bytes, AvroDecoder decoder) {
    try {
        Reader r(bytes);
        ContainerHeader h = read_header(r);
        AvroSchemaRef schema = AvroSchemaCache::shared().get(h.schema_json);
        // These two codecs are handled here. Snappy and lzma files go to avro-c even when the fast
        // decoder was asked for, and any other codec is refused by name.
        bool own_codec = h.codec == "null" || h.codec == "deflate";
        if (decoder == AvroDecoder::Generic || !own_codec) {
            if (h.codec != "null" && h.codec != "deflate" && h.codec != "snappy" && h.codec != "lzma")
                fail("unsupported codec " + excerpt(h.codec));
            return read_container_generic(bytes, std::move(schema));
        }
        AvroContainer out;
        out.schema = schema;
        const Node& root = *schema->impl().root;
        while (!r.at_end()) {
            // A block is its record count, its size in bytes, the possibly compressed data, and
            // the sync marker from the header repeated.
            std::int64_t count = r.read_long();
            std::int64_t size = r.read_long();
            if (count < 0 || size < 0) fail("negative block count or size at offset " + std::to_string(r.offset()));
            std::string_view data{reinterpret_cast<const char*>(r.take(static_cast<std::size_t>(size))),
                                  static_cast<std::size_t>(size)};
            if (std::memcmp(r.take(kSyncSize), h.sync.data(), kSyncSize) != 0)
                fail("block sync marker does not match at offset " + std::to_string(r.offset() - kSyncSize));
            // Declared outside the if because data may point into it until the block is done.
            // Deferred lists copy their bytes, so they do not depend on it afterwards.
            std::string inflated;
            if (h.codec == "deflate") {
                inflated = inflate_block(data);
                data = inflated;
            }
            Reader block(data);
            block.owner = schema.get();
            // The count is tested before any record is decoded: 900 bytes of records that take at
            // least 9 each can hold 100. Records that may take no bytes are capped by number
            // instead.
            if (root.min_size > 0 ? static_cast<std::uint64_t>(count) > data.size() / root.min_size
                                  : count > kMaxEmptyItems)
                fail("block claims " + std::to_string(count) + " records in " + std::to_string(data.size()) + " bytes");
            for (std::int64_t i = 0; i < count; ++i) {
                try {
                    out.records.push_back(decode_one(schema->impl(), block));
                } catch (DatumError& e) {
                    // The number counts from the start of the file, not of the block, because
                    // records of earlier blocks are in the list too. The change is made to the
                    // exception in flight, so the rethrow carries it.
                    e.message = "record " + std::to_string(out.records.size()) + ": " + e.message;
                    throw;
                }
            }
            // The records must fill their block exactly, just as a single datum must fill its
            // bytes.
            if (!block.at_end()) fail(std::to_string(block.remaining()) + " bytes left after a block's records");
        }
        return out;
    } catch (const DatumError& e) {
        throw to_public(e, "Avro container does not decode");
    }
}

// Reads the whole file into memory before decoding, so a large file needs room for its bytes as
// well as for its records.
AvroContainer read_avro_file(const std::filesystem::path& path, AvroDecoder decoder) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw AvroDecodeError("cannot open " + path.string());
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw AvroDecodeError("cannot read " + path.string());
    return read_avro_container(bytes, decoder);
}

}  // namespace pelorn
