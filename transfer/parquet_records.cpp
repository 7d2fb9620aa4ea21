#include "transfer/parquet_records.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <limits>
#include <list>
#include <optional>
#include <stdexcept>

#include <arrow/api.h>
#include <arrow/io/file.h>
#include <arrow/io/memory.h>
#include <arrow/util/byte_size.h>
#include <arrow/util/float16.h>
#include <parquet/arrow/reader.h>
#include <parquet/arrow/schema.h>
#include <parquet/column_page.h>
#include <parquet/column_reader.h>
#include <parquet/exception.h>
#include <parquet/file_reader.h>
#include <parquet/metadata.h>
#include <parquet/statistics.h>

namespace pelorn {

namespace {

// Schemas deeper than this are refused rather than walked recursively.
constexpr int kMaxNesting = 64;

// The tag convert switches on. Layouts that hold the same kind of value still get separate tags,
// because each Arrow array class needs its own cast: String has 32-bit offsets, LargeString 64-bit
// ones, and StringView neither.
enum class Conv : std::uint8_t {
    Null, Bool, Int8, Int16, Int32, Int64, UInt8, UInt16, UInt32, UInt64, Half, Float, Double,
    String, LargeString, StringView, Binary, LargeBinary, BinaryView, FixedBinary,
    Date32, Date64, Time32, Time64, Timestamp,
    Struct, List, LargeList, FixedList, ListView, LargeListView, Map, Dictionary, Extension,
    Other,  // anything else: the text Arrow gives it
};

// How one Arrow type becomes values; compiled once per file schema.
struct Node {
    Conv conv = Conv::Other;
    bool heavy = false;  // a list or blob, left out of RecordDetail::for_rows
    ShapeRef shape;      // structs
    // A raw value is multiplied by unit_num or floor-divided by unit_den. Seconds give 1000000 and
    // 1, nanoseconds 1 and 1000.
    std::int64_t unit_num = 1, unit_den = 1;  // to microseconds (timestamps, times)
    // Set for any type that names a zone, so that an instant in UTC (offset 0) can be told from a
    // timestamp without a zone.
    bool has_offset = false;
    std::int16_t offset_minutes = 0;
    // The order is a contract with bind and convert: struct members in schema order, one element
    // type for lists, key then item for maps, the value type for dictionaries, the storage type
    // for extensions.
    std::vector<Node> children;
};

// A node bound to one array (one chunk of a column, or a child of it).
struct Bound {
    // Both pointers are borrowed. The node lives in Decoded::nodes and the array in the table that
    // Decoded holds, so a Bound must not outlive its Decoded.
    const Node* node = nullptr;
    const arrow::Array* array = nullptr;
    std::vector<Bound> children;
};

// Marked noreturn so that a branch or a function can end in it without a value to return.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

// Only the message survives; the status code is dropped, so callers cannot tell one kind of Arrow
// error from another.
void check(const arrow::Status& st) {
    if (!st.ok()) fail(st.message());
}

// Takes the result by value so that move-only contents, such as the unique_ptr of a reader, can be
// moved out. ValueUnsafe does no test of its own and relies on the ok() check before it.
template <typename T>
T unwrap(arrow::Result<T> r) {
    if (!r.ok()) fail(r.status().message());
    return std::move(r).ValueUnsafe();
}

// At most one of the two factors leaves 1. to_micros depends on that, since it ignores unit_num
// whenever unit_den is not 1.
void set_unit(Node& n, arrow::TimeUnit::type unit) {
    switch (unit) {
    case arrow::TimeUnit::SECOND: n.unit_num = 1000000; break;
    case arrow::TimeUnit::MILLI: n.unit_num = 1000; break;
    case arrow::TimeUnit::MICRO: break;
    case arrow::TimeUnit::NANO: n.unit_den = 1000; break;
    }
}

// Zone of a timestamp type: UTC and fixed offsets are kept; a named zone other than UTC
// would need the zone database, so such instants are shown in UTC.
void set_zone(Node& n, const std::string& tz) {
    // No zone name means a plain local timestamp: has_offset stays false.
    if (tz.empty()) return;
    // Set before the text is parsed, so a zone in any other form still marks the value as an
    // instant, with offset 0.
    n.has_offset = true;
    // Only the exact form with sign, two digits, colon and two digits is read. "-05:30" gives h =
    // 5 and m = 30, hence -330 minutes; "+0530" has five characters and stays at 0.
    if (tz.size() == 6 && (tz[0] == '+' || tz[0] == '-') && tz[3] == ':') {
        int h = 0, m = 0;
        auto r1 = std::from_chars(tz.data() + 1, tz.data() + 3, h);
        auto r2 = std::from_chars(tz.data() + 4, tz.data() + 6, m);
        // The limits on h and m keep the total within 1439 minutes either way, which fits the
        // 16-bit field.
        if (r1.ec == std::errc() && r2.ec == std::errc() && h < 24 && m < 60)
            n.offset_minutes = static_cast<std::int16_t>((tz[0] == '-' ? -1 : 1) * (h * 60 + m));
    }
}

// Builds the Node tree by recursion over the type. Decoded calls it with depth 1 for a column, so
// 64 levels pass and the 65th throws, which bounds the stack a hostile or broken schema could use.
// Struct shapes come from the pool, so equal member lists share one Shape.
Node compile(const arrow::DataType& type, ShapePool& shapes, int depth) {
    if (depth > kMaxNesting) fail("nesting deeper than " + std::to_string(kMaxNesting) + " levels");
    Node n;
    using T = arrow::Type;
    switch (type.id()) {
    case T::NA: n.conv = Conv::Null; break;
    case T::BOOL: n.conv = Conv::Bool; break;
    case T::INT8: n.conv = Conv::Int8; break;
    case T::INT16: n.conv = Conv::Int16; break;
    case T::INT32: n.conv = Conv::Int32; break;
    case T::INT64: n.conv = Conv::Int64; break;
    case T::UINT8: n.conv = Conv::UInt8; break;
    case T::UINT16: n.conv = Conv::UInt16; break;
    case T::UINT32: n.conv = Conv::UInt32; break;
    case T::UINT64: n.conv = Conv::UInt64; break;
    case T::HALF_FLOAT: n.conv = Conv::Half; break;
    case T::FLOAT: n.conv = Conv::Float; break;
    case T::DOUBLE: n.conv = Conv::Double; break;
    case T::STRING: n.conv = Conv::String; break;
    case T::LARGE_STRING: n.conv = Conv::LargeString; break;
    case T::STRING_VIEW: n.conv = Conv::StringView; break;
    // Blobs are heavy like lists: with rows_only, convert returns an empty value for them without
    // touching the array. is_list_or_blob must name the same types as the cases that set this
    // flag.
    case T::BINARY: n.conv = Conv::Binary; n.heavy = true; break;
    case T::LARGE_BINARY: n.conv = Conv::LargeBinary; n.heavy = true; break;
    case T::BINARY_VIEW: n.conv = Conv::BinaryView; n.heavy = true; break;
    case T::FIXED_SIZE_BINARY: n.conv = Conv::FixedBinary; n.heavy = true; break;
    case T::DATE32: n.conv = Conv::Date32; break;
    case T::DATE64: n.conv = Conv::Date64; break;
    case T::TIME32:
        n.conv = Conv::Time32;
        set_unit(n, static_cast<const arrow::Time32Type&>(type).unit());
        break;
    case T::TIME64:
        n.conv = Conv::Time64;
        set_unit(n, static_cast<const arrow::Time64Type&>(type).unit());
        break;
    case T::TIMESTAMP: {
        const auto& ts = static_cast<const arrow::TimestampType&>(type);
        n.conv = Conv::Timestamp;
        set_unit(n, ts.unit());
        set_zone(n, ts.timezone());
        break;
    }
    case T::STRUCT: {
        n.conv = Conv::Struct;
        // Names and children are filled in the same loop, so slot f of the shape belongs to
        // children[f]. convert writes struct members by that index.
        std::vector<std::string> names;
        for (const auto& f : type.fields()) {
            names.push_back(f->name());
            n.children.push_back(compile(*f->type(), shapes, depth + 1));
        }
        n.shape = shapes.get(names);
        break;
    }
    case T::LIST:
    case T::LARGE_LIST:
    case T::FIXED_SIZE_LIST:
    case T::LIST_VIEW:
    case T::LARGE_LIST_VIEW:
        n.conv = type.id() == T::LIST              ? Conv::List
                 : type.id() == T::LARGE_LIST      ? Conv::LargeList
                 : type.id() == T::FIXED_SIZE_LIST ? Conv::FixedList
                 : type.id() == T::LIST_VIEW       ? Conv::ListView
                                                   : Conv::LargeListView;
        n.heavy = true;
        // All five list types keep their element type as field 0.
        n.children.push_back(compile(*type.field(0)->type(), shapes, depth + 1));
        break;
    case T::MAP: {
        const auto& m = static_cast<const arrow::MapType&>(type);
        // A map is not heavy. The row form keeps the map itself and drops only those items whose
        // own node is heavy.
        n.conv = Conv::Map;
        n.children.push_back(compile(*m.key_type(), shapes, depth + 1));
        n.children.push_back(compile(*m.item_type(), shapes, depth + 1));
        break;
    }
    case T::DICTIONARY:
        n.conv = Conv::Dictionary;
        n.children.push_back(compile(*static_cast<const arrow::DictionaryType&>(type).value_type(), shapes, depth + 1));
        // The flag is passed up from the value type, so a dictionary of blobs is left out of the
        // row form just as a plain blob column is.
        n.heavy = n.children[0].heavy;
        break;
    case T::EXTENSION:
        n.conv = Conv::Extension;
        n.children.push_back(
            compile(*static_cast<const arrow::ExtensionType&>(type).storage_type(), shapes, depth + 1));
        n.heavy = n.children[0].heavy;
        break;
    // Types without a case, such as decimals and durations, end here and are shown through Arrow's
    // own text.
    default: n.conv = Conv::Other; break;
    }
    return n;
}

// Walks node and array side by side, so the array must have the type the node was compiled from:
// the casts rest on node.conv alone. Doing this once per chunk spares convert from fetching child
// arrays for each cell.
Bound bind(const Node& node, const arrow::Array& array) {
    Bound b{&node, &array, {}};
    switch (node.conv) {
    case Conv::Struct: {
        const auto& s = static_cast<const arrow::StructArray&>(array);
        // StructArray::field returns the child already cut to the struct's own offset and length,
        // so convert can use the struct's row index on the children unchanged.
        for (int f = 0; f < s.num_fields(); ++f) b.children.push_back(bind(node.children[f], *s.field(f)));
        break;
    }
    // values() is the whole element array, not cut to a row. convert_list therefore adds
    // value_offset(i) to reach a row's elements.
    case Conv::List: b.children.push_back(bind(node.children[0], *static_cast<const arrow::ListArray&>(array).values())); break;
    case Conv::LargeList:
        b.children.push_back(bind(node.children[0], *static_cast<const arrow::LargeListArray&>(array).values()));
        break;
    case Conv::FixedList:
        b.children.push_back(bind(node.children[0], *static_cast<const arrow::FixedSizeListArray&>(array).values()));
        break;
    case Conv::ListView:
        b.children.push_back(bind(node.children[0], *static_cast<const arrow::ListViewArray&>(array).values()));
        break;
    case Conv::LargeListView:
        b.children.push_back(bind(node.children[0], *static_cast<const arrow::LargeListViewArray&>(array).values()));
        break;
    case Conv::Map: {
        const auto& m = static_cast<const arrow::MapArray&>(array);
        b.children.push_back(bind(node.children[0], *m.keys()));
        b.children.push_back(bind(node.children[1], *m.items()));
        break;
    }
    case Conv::Dictionary:
        // Chunks of one column may carry different dictionaries, so each chunk is bound to its
        // own.
        b.children.push_back(bind(node.children[0], *static_cast<const arrow::DictionaryArray&>(array).dictionary()));
        break;
    case Conv::Extension:
        b.children.push_back(bind(node.children[0], *static_cast<const arrow::ExtensionArray&>(array).storage()));
        break;
    default: break;
    }
    return b;
}

// The buffer holds two digits and the terminator with a byte to spare; the callers pass hours up
// to 23 and minutes or seconds up to 59.
std::string two(int v) {
    char buf[4];
    std::snprintf(buf, sizeof buf, "%02d", v);
    return buf;
}

// A date as YYYY-MM-DD; nothing for years outside 1..9999.
bool date_text(std::int64_t days, std::string& out) {
    // Days count from 1970-01-01, so 0 gives "1970-01-01" and 19723 gives "2024-01-01". Outside
    // the range `out` is left as it was and the caller falls back to other_text.
    if (days < -719162 || days > 2932896) return false;  // 0001-01-01 .. 9999-12-31
    std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{days}}};
    char buf[16];
    // The year is padded to four digits, so year 987 is written "0987" and the texts sort by date.
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()));
    out = buf;
    return true;
}

// Floor division that rounds towards minus infinity.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    // C++ division cuts towards zero, which would put times just before 1970 on the wrong day. For
    // -1 and 86400000 the quotient is 0 with a remainder and differing signs, so the result is -1,
    // the day 1969-12-31.
    std::int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// Brings a raw time or timestamp to microseconds. Division cannot overflow and rounds down: 1999
// ns becomes 1 and -1 ns becomes -1. Multiplication can overflow, as with 9223372036855 seconds;
// it then returns false and `out` must not be used.
bool to_micros(const Node& n, std::int64_t v, std::int64_t& out) {
    if (n.unit_den != 1) {
        out = floor_div(v, n.unit_den);
        return true;
    }
    return !__builtin_mul_overflow(v, n.unit_num, &out);
}

// Turns a map key into the string a record's mapping needs. Numbers and booleans get a text form,
// so true becomes "True" and 1.0 becomes "1". A key of any other kind, a null included, becomes
// the empty string.
std::string key_text(const Value& k) {
    switch (k.kind()) {
    case ValueKind::Text:
    case ValueKind::Bytes: return std::string(k.as_text());
    case ValueKind::Int: return std::to_string(k.as_int());
    case ValueKind::Bool: return k.as_bool() ? "True" : "False";
    case ValueKind::Float: {
        // The shortest text that reads back as the same double takes at most 24 characters, so
        // to_chars cannot run out of room and r.ec needs no test.
        char buf[32];
        auto r = std::to_chars(buf, buf + sizeof buf, k.as_float());
        return std::string(buf, r.ptr);
    }
    default: return {};
    }
}

// The fallback for types without a case of their own and for dates and times outside the supported
// range. It builds a scalar object for the cell, which costs far more than the direct reads in
// convert.
Value other_text(const arrow::Array& a, std::int64_t i) {
    auto scalar = a.GetScalar(i);
    if (!scalar.ok()) fail(scalar.status().message());
    return Value::text((*scalar)->ToString());
}

// Declared ahead because convert_list and convert call each other.
Value convert(const Bound& b, std::int64_t i, bool rows_only);

// One body serves the five list classes, since each offers value_offset and value_length. It only
// runs for full detail: lists are heavy, so with rows_only convert has returned before reaching
// it.
template <typename ListArrayT>
Value convert_list(const Bound& b, std::int64_t i, bool rows_only) {
    const auto& l = static_cast<const ListArrayT&>(*b.array);
    auto begin = l.value_offset(i);
    auto len = l.value_length(i);
    ListBuilder out(static_cast<std::size_t>(len));
    // The counter takes the type of the offset, 32 or 64 bits, so begin + k is not narrowed. With
    // offsets 0, 2, 5 row 1 has begin 2 and len 3 and takes elements 2, 3 and 4.
    for (decltype(begin) k = 0; k < len; ++k) out.push(convert(b.children[0], begin + k, rows_only));
    return out.build();
}

// Reads cell i of a bound array, i counting within that chunk. Children are reached through
// b.children, so nested values come from the same function. The result is an empty Value for
// nulls.
Value convert(const Bound& b, std::int64_t i, bool rows_only) {
    const Node& n = *b.node;
    // Tested before anything touches the array. In the row form a list that was left out therefore
    // looks the same as a null one.
    if (rows_only && n.heavy) return {};
    const arrow::Array& a = *b.array;
    if (a.IsNull(i)) return {};
    switch (n.conv) {
    case Conv::Null: return {};
    case Conv::Bool: return Value::boolean(static_cast<const arrow::BooleanArray&>(a).Value(i));
    case Conv::Int8: return Value::integer(static_cast<const arrow::Int8Array&>(a).Value(i));
    case Conv::Int16: return Value::integer(static_cast<const arrow::Int16Array&>(a).Value(i));
    case Conv::Int32: return Value::integer(static_cast<const arrow::Int32Array&>(a).Value(i));
    case Conv::Int64: return Value::integer(static_cast<const arrow::Int64Array&>(a).Value(i));
    case Conv::UInt8: return Value::integer(static_cast<const arrow::UInt8Array&>(a).Value(i));
    case Conv::UInt16: return Value::integer(static_cast<const arrow::UInt16Array&>(a).Value(i));
    case Conv::UInt32: return Value::integer(static_cast<const arrow::UInt32Array&>(a).Value(i));
    case Conv::UInt64: {
        std::uint64_t v = static_cast<const arrow::UInt64Array&>(a).Value(i);
        // Beyond the signed range an integer value cannot hold it; its digits stay exact.
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return Value::text(std::to_string(v));
        return Value::integer(static_cast<std::int64_t>(v));
    }
    case Conv::Half:
        // Arrow keeps a half float as its raw 16 bits: 0x3C00 stands for 1.0. Reading them as an
        // integer would be wrong, so they go through Float16.
        return Value::real(
            arrow::util::Float16::FromBits(static_cast<const arrow::HalfFloatArray&>(a).Value(i)).ToDouble());
    case Conv::Float: return Value::real(static_cast<const arrow::FloatArray&>(a).Value(i));
    case Conv::Double: return Value::real(static_cast<const arrow::DoubleArray&>(a).Value(i));
    case Conv::String: return Value::text(static_cast<const arrow::StringArray&>(a).GetView(i));
    case Conv::LargeString: return Value::text(static_cast<const arrow::LargeStringArray&>(a).GetView(i));
    case Conv::StringView: return Value::text(static_cast<const arrow::StringViewArray&>(a).GetView(i));
    case Conv::Binary: return Value::bytes(static_cast<const arrow::BinaryArray&>(a).GetView(i));
    case Conv::LargeBinary: return Value::bytes(static_cast<const arrow::LargeBinaryArray&>(a).GetView(i));
    case Conv::BinaryView: return Value::bytes(static_cast<const arrow::BinaryViewArray&>(a).GetView(i));
    case Conv::FixedBinary: return Value::bytes(static_cast<const arrow::FixedSizeBinaryArray&>(a).GetView(i));
    case Conv::Date32:
    case Conv::Date64: {
        // Date32 counts days already; Date64 counts milliseconds. Floor division keeps a moment
        // before 1970 on its own day.
        std::int64_t days = n.conv == Conv::Date32 ? static_cast<const arrow::Date32Array&>(a).Value(i)
                                                   : floor_div(static_cast<const arrow::Date64Array&>(a).Value(i), 86400000);
        std::string s;
        return date_text(days, s) ? Value::text(s) : other_text(a, i);
    }
    case Conv::Time32:
    case Conv::Time64: {
        std::int64_t raw = n.conv == Conv::Time32 ? static_cast<const arrow::Time32Array&>(a).Value(i)
                                                  : static_cast<const arrow::Time64Array&>(a).Value(i);
        std::int64_t us = 0;
        // A time of day must lie in 0 up to, but not including, 24 hours. Values outside it, or
        // too large for microseconds, are shown as Arrow prints them.
        if (!to_micros(n, raw, us) || us < 0 || us >= 86400000000LL) return other_text(a, i);
        // 45296500000 microseconds split into 45296 seconds and 500000 left over, which gives
        // "12:34:56.500000".
        std::int64_t secs = us / 1000000, frac = us % 1000000;
        std::string s = two(static_cast<int>(secs / 3600)) + ":" + two(static_cast<int>(secs / 60 % 60)) + ":" +
                        two(static_cast<int>(secs % 60));
        // Whole seconds get no fraction at all; otherwise six digits are written, leading zeros
        // included.
        if (frac) {
            char buf[16];  // ".ffffff": the compiler cannot see that frac is below a million
            std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(frac));
            s += buf;
        }
        return Value::text(s);
    }
    case Conv::Timestamp: {
        std::int64_t us = 0;
        // The limits are tested on the stored instant before any offset is considered.
        constexpr std::int64_t kMin = -62135596800LL * 1000000, kMax = 253402300799999999LL;  // years 1..9999
        if (!to_micros(n, static_cast<const arrow::TimestampArray&>(a).Value(i), us) || us < kMin || us > kMax)
            return other_text(a, i);
        // The offset travels beside the instant and is not added to it: `us` still counts from
        // 1970 in UTC when the type has a zone.
        return Value::datetime(DateTime{us, n.has_offset, n.offset_minutes});
    }
    case Conv::Struct: {
        MapBuilder out(n.shape);
        // Children and shape slots share the index f. A null member or, with rows_only, a heavy
        // one is still set, to an empty value.
        for (std::size_t f = 0; f < b.children.size(); ++f) out.set(f, convert(b.children[f], i, rows_only));
        return out.build();
    }
    case Conv::List: return convert_list<arrow::ListArray>(b, i, rows_only);
    case Conv::LargeList: return convert_list<arrow::LargeListArray>(b, i, rows_only);
    case Conv::FixedList: return convert_list<arrow::FixedSizeListArray>(b, i, rows_only);
    case Conv::ListView: return convert_list<arrow::ListViewArray>(b, i, rows_only);
    case Conv::LargeListView: return convert_list<arrow::LargeListViewArray>(b, i, rows_only);
    case Conv::Map: {
        const auto& m = static_cast<const arrow::MapArray&>(a);
        auto begin = m.value_offset(i);
        auto len = m.value_length(i);
        // Built without a shape, because the keys are data and can differ from one cell to the
        // next.
        MapBuilder out;
        // Keys are converted in full even for rows. With rows_only a binary key would come back
        // empty, and key_text would then give all entries of the map the same empty key.
        for (std::int32_t k = 0; k < len; ++k)
            out.add(key_text(convert(b.children[0], begin + k, false)), convert(b.children[1], begin + k, rows_only));
        return out.build();
    }
    case Conv::Dictionary:
        // The row's index is looked up and the value read from the dictionary, where it is tested
        // for null again: a valid index may still point at a null entry.
        return convert(b.children[0], static_cast<const arrow::DictionaryArray&>(a).GetValueIndex(i), rows_only);
    // An extension array and its storage share row positions, so i carries over.
    case Conv::Extension: return convert(b.children[0], i, rows_only);
    case Conv::Other: return other_text(a, i);
    }
    return {};
}

// One decoded row group (or a partial table): its columns bound for conversion.
struct Decoded {
    // Owns the arrays that the bindings in `chunks` point at.
    std::shared_ptr<arrow::Table> table;
    std::vector<Node> nodes;                        // per column
    // Chunks of 3 and 4 rows give the starts 0 and 3. Parallel to `chunks`, which has an entry for
    // each start.
    std::vector<std::vector<std::int64_t>> starts;  // per column: first row of each chunk
    std::vector<std::vector<Bound>> chunks;         // per column: bound chunks
    // Filled by ParquetFileData::group after construction. The row pass in from_buffer leaves it
    // empty and keeps its own mapping.
    std::vector<std::size_t> column_of;             // per column: its place in the record
    std::size_t bytes = 0;

    Decoded(std::shared_ptr<arrow::Table> t, ShapePool& shapes) : table(std::move(t)) {
        const arrow::Table& tab = *table;
        nodes.reserve(tab.num_columns());
        // All nodes are in place before the first bind, because a Bound keeps a pointer into this
        // vector and growth that moved the elements would leave it dangling.
        for (int c = 0; c < tab.num_columns(); ++c) nodes.push_back(compile(*tab.schema()->field(c)->type(), shapes, 1));
        starts.resize(tab.num_columns());
        chunks.resize(tab.num_columns());
        for (int c = 0; c < tab.num_columns(); ++c) {
            std::int64_t start = 0;
            for (const auto& chunk : tab.column(c)->chunks()) {
                // Skipping empty chunks keeps the starts strictly rising and gives each of them at
                // least one row.
                if (chunk->length() == 0) continue;
                starts[c].push_back(start);
                chunks[c].push_back(bind(nodes[c], *chunk));
                start += chunk->length();
            }
            // After this check any row below num_rows falls inside some chunk of each column,
            // which is what lets cell search without testing the outcome.
            if (start != tab.num_rows()) fail("column " + tab.schema()->field(c)->name() + " is short of rows");
        }
        // The weight this entry has in the cache's byte limit.
        bytes = static_cast<std::size_t>(arrow::util::TotalBufferSize(tab));
    }

    // Finds the chunk by binary search. With starts 0 and 3, row 4 gives k = 1 and local row 1.
    // The row must lie within the table: a negative one would make k wrap round.
    Value cell(std::size_t c, std::int64_t row, bool rows_only) const {
        const auto& s = starts[c];
        std::size_t k = static_cast<std::size_t>(std::upper_bound(s.begin(), s.end(), row) - s.begin()) - 1;
        return convert(chunks[c][k], row - s[k], rows_only);
    }

    // The struct cell of column `c` with only its `members` (child indexes), as `shape`.
    Value struct_cell(std::size_t c, std::int64_t row, const std::vector<int>& members, const ShapeRef& shape) const {
        const auto& s = starts[c];
        std::size_t k = static_cast<std::size_t>(std::upper_bound(s.begin(), s.end(), row) - s.begin()) - 1;
        const Bound& b = chunks[c][k];
        const std::int64_t i = row - s[k];
        // A null struct gives an empty value, not a mapping whose members are all null.
        if (b.array->IsNull(i)) return {};
        MapBuilder out(shape);
        // Slot m takes the child members[m], so `shape` must have been made from the same names in
        // the same order. The members are converted in full, lists and blobs included.
        for (std::size_t m = 0; m < members.size(); ++m) out.set(m, convert(b.children[members[m]], i, false));
        return out.build();
    }
};

// Row groups decoded lately, shared by all files. A walk over all records (extra columns,
// the report) then decodes each group once, and a single record costs one group.
class DecodedCache {
public:
    static DecodedCache& instance() {
        static DecodedCache* cache = new DecodedCache;  // never destroyed: used until exit
        return *cache;
    }

    // A hit is moved to the front, so the list stays ordered by last use. The scan is linear but
    // short, as put bounds the number of entries. `group` is whatever key the caller uses, here
    // row group and detail packed together. The returned pointer keeps the data alive even if the
    // entry is evicted meanwhile.
    std::shared_ptr<const Decoded> find(const void* file, int group) {
        std::lock_guard lock(mutex_);
        for (auto it = entries_.begin(); it != entries_.end(); ++it)
            if (it->file == file && it->group == group) {
                entries_.splice(entries_.begin(), entries_, it);
                return it->decoded;
            }
        return nullptr;
    }

    void put(const void* file, int group, std::shared_ptr<const Decoded> decoded) {
        std::lock_guard lock(mutex_);
        // The size is taken before `decoded` is moved into the entry on the next line.
        bytes_ += decoded->bytes;
        entries_.push_front({file, group, std::move(decoded)});
        // Drops the least recently used entries from the back. The newest one stays even if it
        // exceeds the byte limit alone, so a huge row group is still reused by the lookups that
        // follow it.
        while (entries_.size() > 1 && (bytes_ > kMaxBytes || entries_.size() > kMaxEntries)) {
            bytes_ -= entries_.back().decoded->bytes;
            entries_.pop_back();
        }
    }

    // Must run before the file's memory can be reused. Entries are keyed by address, so a new file
    // at the same address would otherwise be given the old file's rows.
    void forget(const void* file) {
        std::lock_guard lock(mutex_);
        for (auto it = entries_.begin(); it != entries_.end();) {
            if (it->file == file) {
                bytes_ -= it->decoded->bytes;
                it = entries_.erase(it);
            } else {
                ++it;
            }
        }
    }

private:
    // 256 MiB over all files together, not per file.
    static constexpr std::size_t kMaxBytes = 256u << 20;
    static constexpr std::size_t kMaxEntries = 64;
    struct Entry {
        // Serves only as an identity to compare; it is not followed.
        const void* file;
        int group;
        std::shared_ptr<const Decoded> decoded;
    };
    // Guards the list and the byte count, which must change together.
    std::mutex mutex_;
    std::list<Entry> entries_;
    std::size_t bytes_ = 0;
};

// Where the files, their pages and their arrays are held: the process's own allocator.
// Arrow's default pool keeps arenas of its own, and a folder load allocates and frees a
// few megabytes of pages and arrays for every file on each reading thread; from the
// process's allocator that memory is used again while it is warm (from Arrow's it came
// back as fresh pages, and their faults cost a tenth of a load).
arrow::MemoryPool* record_memory_pool() { return arrow::system_memory_pool(); }

std::unique_ptr<parquet::arrow::FileReader> open_reader(const std::shared_ptr<arrow::Buffer>& bytes) {
    parquet::arrow::FileReaderBuilder builder;
    check(builder.Open(std::make_shared<arrow::io::BufferReader>(bytes), parquet::ReaderProperties(record_memory_pool())));
    parquet::ArrowReaderProperties props;
    props.set_pre_buffer(false);  // the file is in memory already: nothing to gather
    return unwrap(builder.memory_pool(record_memory_pool())->properties(props)->Build());
}

// The file's Arrow schema, as the reader's GetSchema gives it, from the fields the reader
// made already (GetSchema makes them all again, stored schema and all: a twentieth of the
// reading of a thousand-record file).
std::shared_ptr<arrow::Schema> schema_of(parquet::arrow::FileReader& reader) {
    const parquet::arrow::SchemaManifest& manifest = reader.manifest();
    arrow::FieldVector fields;
    fields.reserve(manifest.schema_fields.size());
    for (const auto& f : manifest.schema_fields) fields.push_back(f.field);
    if (manifest.origin_schema) return arrow::schema(std::move(fields), manifest.origin_schema->metadata());
    return arrow::schema(std::move(fields), reader.parquet_reader()->metadata()->key_value_metadata());
}

// The counterpart of Node::heavy for Arrow types, used to pick leaves before anything is compiled.
// It judges the type itself: a struct with a list inside gives false, while dictionaries and
// extensions are judged by what they wrap.
bool is_list_or_blob(const arrow::DataType& type) {
    switch (type.id()) {
    case arrow::Type::LIST:
    case arrow::Type::LARGE_LIST:
    case arrow::Type::FIXED_SIZE_LIST:
    case arrow::Type::LIST_VIEW:
    case arrow::Type::LARGE_LIST_VIEW:
    case arrow::Type::BINARY:
    case arrow::Type::LARGE_BINARY:
    case arrow::Type::BINARY_VIEW:
    case arrow::Type::FIXED_SIZE_BINARY: return true;
    case arrow::Type::DICTIONARY: return is_list_or_blob(*static_cast<const arrow::DictionaryType&>(type).value_type());
    case arrow::Type::EXTENSION: return is_list_or_blob(*static_cast<const arrow::ExtensionType&>(type).storage_type());
    default: return false;
    }
}

// Stops at a list or blob, so nothing beneath it is gathered. A struct made up only of lists adds
// no leaf and will be missing from the table that is read; group allows for that.
void collect_row_leaves(const parquet::arrow::SchemaField& f, std::vector<int>& out) {
    if (is_list_or_blob(*f.field->type())) return;
    if (f.is_leaf()) out.push_back(f.column_index);
    for (const auto& c : f.children) collect_row_leaves(c, out);
}

// Goes depth first in schema order, so the first index it adds for a column is that column's first
// leaf.
void collect_leaves(const parquet::arrow::SchemaField& f, std::vector<int>& out) {
    if (f.is_leaf()) out.push_back(f.column_index);
    for (const auto& c : f.children) collect_leaves(c, out);
}

// A list or blob anywhere in the type (the row form leaves those out).
bool holds_list_or_blob(const arrow::DataType& type) {
    if (is_list_or_blob(type)) return true;
    for (const auto& f : type.fields())
        if (holds_list_or_blob(*f->type())) return true;
    // Dictionary and extension types are followed through the type they wrap, since the loop over
    // fields() does not lead there.
    if (type.id() == arrow::Type::DICTIONARY)
        return holds_list_or_blob(*static_cast<const arrow::DictionaryType&>(type).value_type());
    if (type.id() == arrow::Type::EXTENSION)
        return holds_list_or_blob(*static_cast<const arrow::ExtensionType&>(type).storage_type());
    return false;
}

// Arrow types whose values the class text takes as one number piece each.
bool adds_a_number(const arrow::DataType& type) {
    // UINT64 is absent on purpose: convert turns values above the signed range into text, so its
    // piece depends on the value. add_class_cell leaves it out of its number cases as well.
    switch (type.id()) {
    case arrow::Type::INT8:
    case arrow::Type::INT16:
    case arrow::Type::INT32:
    case arrow::Type::INT64:
    case arrow::Type::UINT8:
    case arrow::Type::UINT16:
    case arrow::Type::UINT32:
    case arrow::Type::HALF_FLOAT:
    case arrow::Type::FLOAT:
    case arrow::Type::DOUBLE: return true;
    default: return false;
    }
}

// What the file's statistics settle about a scalar struct member without decoding it: a
// numeric member set in every row adds one number piece to each row whatever its value,
// a boolean member with one value in every row adds that value's piece, and a member null
// in every row adds nothing. Anything the statistics leave open is read.
// A numeric member the statistics leave open still needs no values: whether a row has
// one is in the column's definition levels (number_where_present).
// Several settled pieces in a row of members go in as one run of them (in_every_row_run).
enum class Settled : std::uint8_t {
    no, number_in_every_row, true_in_every_row, false_in_every_row, nothing, number_where_present, in_every_row_run,
    text_from_pages
};

// One struct member's part in the class text: the decoded child `child` of the struct as
// read, or (child < 0) the piece `settled` in every row where the struct is set (for
// number_where_present, where one of the columns `leaves` has a value too; `leaf` is the
// member's own column), or for text_from_pages the texts of the column `leaf` as its pages
// hold them.
struct ClassTextMember {
    int child = -1;
    Settled settled = Settled::no;
    int leaf = -1;
    std::vector<int> leaves;
    // number_where_present: the rows without a value, by the statistics (-1: unknown).
    // Rows where the struct itself is null count too.
    std::int64_t nulls = -1;
    std::shared_ptr<const ObjectClassText::PieceRun> run;  // in_every_row_run
};

// The physical types of the number members whose presence is read from their levels
// alone (read_presence): those of plain numbers.
bool presence_readable(parquet::Type::type physical) {
    // Has to match the cases in read_presence: a type let through here without a case there would
    // make the read fail.
    return physical == parquet::Type::INT32 || physical == parquet::Type::INT64 || physical == parquet::Type::FLOAT ||
           physical == parquet::Type::DOUBLE;
}

// Per row, whether the non-repeated leaf `leaf` holds a value (its definition level is the
// highest), from its pages' definition levels alone: the values are not decoded, and no
// column reader is made (a file has dozens of such members, and what a column reader sets
// up for each cost more than reading their levels).
std::vector<std::uint8_t> read_presence(parquet::ParquetFileReader& file, int leaf, std::int64_t rows) {
    std::vector<std::uint8_t> present(static_cast<std::size_t>(rows));
    std::size_t filled = 0;
    const auto meta = file.metadata();
    const parquet::ColumnDescriptor& column = *meta->schema()->Column(leaf);
    const std::int16_t max_def = column.max_definition_level();
    const std::int16_t max_rep = column.max_repetition_level();
    if (max_rep != 0) fail("a column read for its definition levels is repeated");
    constexpr int kBatch = 1024;
    std::array<std::int16_t, kBatch> defs;
    parquet::LevelDecoder decoder;
    for (int g = 0; g < meta->num_row_groups(); ++g) {
        const std::unique_ptr<parquet::PageReader> pages = file.RowGroup(g)->GetColumnPageReader(leaf);
        while (const std::shared_ptr<parquet::Page> page = pages->NextPage()) {
            int values = 0;
            if (page->type() == parquet::PageType::DATA_PAGE) {
                const auto& v1 = static_cast<const parquet::DataPageV1&>(*page);
                values = v1.num_values();
                if (max_def > 0) decoder.SetData(v1.definition_level_encoding(), max_def, values, v1.data(), v1.size());
            } else if (page->type() == parquet::PageType::DATA_PAGE_V2) {
                const auto& v2 = static_cast<const parquet::DataPageV2&>(*page);
                values = v2.num_values();
                // Levels stand before the values, repetition levels first (some writers
                // give those a length even for columns that are not repeated).
                if (v2.repetition_levels_byte_length() < 0 || v2.definition_levels_byte_length() < 0 ||
                    static_cast<std::int64_t>(v2.repetition_levels_byte_length()) + v2.definition_levels_byte_length() >
                        v2.size())
                    fail("a page's levels run past its end");
                if (max_def > 0)
                    decoder.SetDataV2(v2.definition_levels_byte_length(), max_def, values,
                                      v2.data() + v2.repetition_levels_byte_length());
            } else {
                continue;  // a dictionary page: values only
            }
            if (values < 0 || static_cast<std::int64_t>(filled) + values > rows)
                fail("a column's values disagree with the file's rows");
            if (max_def == 0) {
                std::fill_n(present.begin() + static_cast<std::ptrdiff_t>(filled), values, std::uint8_t{1});
                filled += static_cast<std::size_t>(values);
                continue;
            }
            for (int left = values; left > 0;) {
                const int got = decoder.Decode(std::min(left, kBatch), defs.data());
                if (got <= 0 || got > left) fail("a page holds fewer levels than values");
                std::uint8_t* out = present.data() + filled;
                for (int k = 0; k < got; ++k) out[k] = defs[static_cast<std::size_t>(k)] == max_def;
                filled += static_cast<std::size_t>(got);
                left -= got;
            }
        }
    }
    if (static_cast<std::int64_t>(filled) != rows) fail("a column's values disagree with the file's rows");
    return present;
}

// The arrow types of texts, which go into the class text as their bytes stand.
bool is_text_type(const arrow::DataType& type) {
    return type.id() == arrow::Type::STRING || type.id() == arrow::Type::LARGE_STRING ||
           type.id() == arrow::Type::STRING_VIEW;
}

// The values of a non-repeated BYTE_ARRAY leaf row by row, straight from its pages. A
// text member only the class text reads (an orbit fit's JSON runs to kilobytes a row) is
// looked at where it lies in the decompressed page, not copied into an array first.
class TextLeafCursor {
public:
    TextLeafCursor(parquet::ParquetFileReader& file, int leaf)
        : file_(file), leaf_(leaf), max_def_(file.metadata()->schema()->Column(leaf)->max_definition_level()) {}

    // The next row's text, or nothing where it has none. The text lasts until the next call
    // that reads a batch (a batch never spans two pages).
    std::optional<std::string_view> next() {
        if (at_ == levels_) fill();
        const bool has = max_def_ == 0 || defs_[at_] == max_def_;
        ++at_;
        if (!has) return std::nullopt;
        if (value_at_ >= values_read_) fail("a column's values disagree with its levels");
        const parquet::ByteArray& v = values_[value_at_++];
        return std::string_view(reinterpret_cast<const char*>(v.ptr), v.len);
    }

private:
    static constexpr std::int64_t kBatch = 1024;

    void fill() {
        for (;;) {
            if (column_ && column_->HasNext()) {
                values_read_ = 0;
                levels_ = column_->ReadBatch(kBatch, defs_.data(), nullptr, values_.data(), &values_read_);
                if (max_def_ == 0) levels_ = values_read_;  // no levels are stored
                at_ = 0;
                value_at_ = 0;
                if (levels_ > 0) return;
            }
            if (group_ >= file_.metadata()->num_row_groups()) fail("a column's values disagree with the file's rows");
            const auto column = file_.RowGroup(group_++)->Column(leaf_);
            if (column->type() != parquet::Type::BYTE_ARRAY) fail("a text column read from its pages has another type");
            column_ = std::static_pointer_cast<parquet::ByteArrayReader>(column);
        }
    }

    parquet::ParquetFileReader& file_;
    int leaf_;
    std::int16_t max_def_;
    int group_ = 0;
    std::shared_ptr<parquet::ByteArrayReader> column_;
    // Filled by each batch before they are read.
    std::array<std::int16_t, kBatch> defs_;
    std::array<parquet::ByteArray, kBatch> values_;
    std::int64_t levels_ = 0, at_ = 0, values_read_ = 0, value_at_ = 0;
};

// Gives a verdict only if every row group yields the same one. A number set throughout the first
// group and null throughout the second yields `no`, and the member is read instead.
Settled settled_by_statistics(const std::vector<std::unique_ptr<parquet::RowGroupMetaData>>& groups,
                              const parquet::arrow::SchemaField& member) {
    // Refusing an empty group list also guarantees that `verdict` holds a value at the end.
    if (!member.is_leaf() || groups.empty()) return Settled::no;
    const arrow::DataType& type = *member.field->type();
    const bool number = adds_a_number(type);
    const bool boolean = type.id() == arrow::Type::BOOL;
    std::optional<Settled> verdict;
    for (const auto& group : groups) {
        const auto chunk = group->ColumnChunk(member.column_index);
        const auto stats = chunk->encoded_statistics();
        // The chunk's value count includes nulls, so for a member with one entry per row it equals
        // the row count. Any difference, or a missing null count, leaves the question open.
        if (!stats || !stats->has_null_count || chunk->num_values() != group->num_rows()) return Settled::no;
        Settled v = Settled::no;
        // With 100 entries and 100 nulls nothing is added. Rows whose struct is null count as
        // nulls here too, so a null count of 0 also means that the struct is set in each row. A
        // group without rows also lands here, as 0 equals 0, and so disagrees with groups that
        // hold numbers.
        if (stats->null_count == chunk->num_values()) {
            v = Settled::nothing;
        } else if (stats->null_count == 0 && number) {
            v = Settled::number_in_every_row;
        } else if (stats->null_count == 0 && boolean) {
            // A boolean is settled only when smallest and largest agree: false and true as limits
            // mean both occur.
            const auto typed = std::dynamic_pointer_cast<parquet::BoolStatistics>(chunk->statistics());
            if (typed && typed->HasMinMax() && typed->min() == typed->max())
                v = typed->min() ? Settled::true_in_every_row : Settled::false_in_every_row;
        }
        if (v == Settled::no || (verdict && *verdict != v)) return Settled::no;
        verdict = v;
    }
    return *verdict;
}

// The rows of the file in which the leaf `leaf` has no value, by its statistics; -1 when a
// row group has none to tell.
std::int64_t nulls_by_statistics(const std::vector<std::unique_ptr<parquet::RowGroupMetaData>>& groups, int leaf) {
    std::int64_t nulls = 0;
    for (const auto& group : groups) {
        const auto chunk = group->ColumnChunk(leaf);
        const auto stats = chunk->encoded_statistics();
        if (!stats || !stats->has_null_count || chunk->num_values() != group->num_rows()) return -1;
        nulls += stats->null_count;
    }
    return nulls;
}

// Tells whether a member will show up in the table read from these leaves; one leaf read anywhere
// beneath it is enough.
bool any_leaf_in(const parquet::arrow::SchemaField& f, const std::vector<bool>& read) {
    if (f.is_leaf()) return f.column_index >= 0 && static_cast<std::size_t>(f.column_index) < read.size() &&
                            read[static_cast<std::size_t>(f.column_index)];
    for (const auto& c : f.children)
        if (any_leaf_in(c, read)) return true;
    return false;
}

// The leaves the class text reads besides `leaves` (top-level columns and the scalar
// members of struct columns, outside lists and blobs), added to `leaves`; and for each
// struct column, its members' parts in member order. The read table holds a struct with
// only its members that have a leaf read, in order: `child` counts those.
std::vector<std::vector<ClassTextMember>> plan_class_text(
    const std::vector<parquet::arrow::SchemaField>& fields, const parquet::SchemaDescriptor& schema,
    const std::vector<std::unique_ptr<parquet::RowGroupMetaData>>& groups, int num_leaves, std::vector<int>& leaves) {
    std::vector<bool> read(static_cast<std::size_t>(std::max(num_leaves, 0)), false);
    auto mark = [&](const std::vector<int>& more) {
        for (int leaf : more)
            if (leaf >= 0 && static_cast<std::size_t>(leaf) < read.size()) read[static_cast<std::size_t>(leaf)] = true;
    };
    mark(leaves);
    std::vector<std::vector<ClassTextMember>> plan(fields.size());
    for (std::size_t c = 0; c < fields.size(); ++c) {
        const auto& f = fields[c];
        if (is_list_or_blob(*f.field->type())) continue;
        if (f.field->type()->id() != arrow::Type::STRUCT) {
            std::vector<int> more;
            collect_leaves(f, more);
            mark(more);
            leaves.insert(leaves.end(), more.begin(), more.end());
            continue;
        }
        int child = 0;
        for (const auto& member : f.children) {
            const arrow::DataType& type = *member.field->type();
            const bool takes_part = !is_list_or_blob(type) && type.id() != arrow::Type::STRUCT;
            bool in_table = any_leaf_in(member, read);
            if (takes_part && !in_table) {
                const Settled settled = settled_by_statistics(groups, member);
                if (settled == Settled::nothing) continue;
                if (settled != Settled::no) {
                    plan[c].push_back({-1, settled, -1, {}, -1, {}});
                    continue;
                }
                if (member.is_leaf() && adds_a_number(type) &&
                    presence_readable(schema.Column(member.column_index)->physical_type()) &&
                    schema.Column(member.column_index)->max_repetition_level() == 0) {
                    plan[c].push_back({-1, Settled::number_where_present, member.column_index, {},
                                       nulls_by_statistics(groups, member.column_index), {}});
                    continue;
                }
                if (member.is_leaf() && is_text_type(type) &&
                    schema.Column(member.column_index)->physical_type() == parquet::Type::BYTE_ARRAY &&
                    schema.Column(member.column_index)->max_repetition_level() == 0) {
                    plan[c].push_back({-1, Settled::text_from_pages, member.column_index, {}, -1, {}});
                    continue;
                }
                std::vector<int> more;
                collect_leaves(member, more);
                mark(more);
                leaves.insert(leaves.end(), more.begin(), more.end());
                in_table = true;
            }
            if (!in_table) continue;
            if (takes_part) plan[c].push_back({child, Settled::no, -1, {}, -1, {}});
            ++child;
        }
    }
    return plan;
}

// One cell into the class text, as the row form's value of it would go in: `top` for a
// top-level column (a mapping adds its scalars), else a struct member (scalars only).
void add_class_cell(ObjectClassText& text, const Bound& b, std::int64_t i, bool top) {
    const arrow::Array& a = *b.array;
    // Mirrors the row form, where heavy and null cells are both empty.
    if (b.node->heavy || a.IsNull(i)) return;
    switch (b.node->conv) {
    case Conv::Null: return;
    case Conv::Bool: text.add_bool(static_cast<const arrow::BooleanArray&>(a).Value(i)); return;
    // The number itself is not read: the text takes the same piece for any value. UInt64 is
    // handled by the conversion at the end instead.
    case Conv::Int8:
    case Conv::Int16:
    case Conv::Int32:
    case Conv::Int64:
    case Conv::UInt8:
    case Conv::UInt16:
    case Conv::UInt32:
    case Conv::Half:
    case Conv::Float:
    case Conv::Double: text.add_number(); return;
    // Text goes straight from Arrow's buffer into the class text, without a Value in between.
    case Conv::String: text.add_text(static_cast<const arrow::StringArray&>(a).GetView(i)); return;
    case Conv::LargeString: text.add_text(static_cast<const arrow::LargeStringArray&>(a).GetView(i)); return;
    case Conv::StringView: text.add_text(static_cast<const arrow::StringViewArray&>(a).GetView(i)); return;
    case Conv::Struct:
    case Conv::Map:
        if (!top) return;  // a mapping one level down adds nothing
        break;
    default: break;
    }
    // Dates, timestamps, dictionaries and the rest take the row-form conversion, so their wording
    // equals what a record would show.
    const Value v = convert(b, i, true);
    if (top)
        text.add_member(v);
    else
        text.add_inner(v);
}

// A struct column's parts made final once its own nulls are known (`struct_nulls`):
// - a number member without a value only where the struct is null (as many nulls as the
//   struct) adds a number wherever the struct is set, like one set in every row;
// - number members next to each other add one number to a row where any of them has a
//   value (a run of numbers is one piece), so each such run becomes one part: a number
//   in every row where the struct is set when one of them is that (the others need not
//   be read), else a number where any of them has a value, by their definition levels.
void settle_by_struct_nulls(std::vector<ClassTextMember>& parts, std::int64_t struct_nulls) {
    for (ClassTextMember& m : parts)
        if (m.settled == Settled::number_where_present && m.nulls >= 0 && m.nulls == struct_nulls)
            m.settled = Settled::number_in_every_row;
    const auto is_number = [](const ClassTextMember& m) {
        return m.child < 0 && (m.settled == Settled::number_in_every_row || m.settled == Settled::number_where_present);
    };
    std::vector<ClassTextMember> kept;
    kept.reserve(parts.size());
    for (std::size_t i = 0; i < parts.size();) {
        if (!is_number(parts[i])) {
            kept.push_back(std::move(parts[i++]));
            continue;
        }
        std::size_t end = i;
        bool every_row = false;
        for (; end < parts.size() && is_number(parts[end]); ++end)
            every_row = every_row || parts[end].settled == Settled::number_in_every_row;
        ClassTextMember run;
        if (every_row) {
            run.settled = Settled::number_in_every_row;
        } else {
            run.settled = Settled::number_where_present;
            for (std::size_t k = i; k < end; ++k) run.leaves.push_back(parts[k].leaf);
        }
        kept.push_back(std::move(run));
        i = end;
    }
    // Then settled pieces next to each other, the same in every row where the struct is
    // set (dozens of flags in a row), become one run of pieces.
    const auto piece_of = [](const ClassTextMember& m) -> std::optional<ObjectClassText::PieceRun::Piece> {
        using Piece = ObjectClassText::PieceRun::Piece;
        if (m.child >= 0) return std::nullopt;
        switch (m.settled) {
        case Settled::number_in_every_row: return Piece::number;
        case Settled::true_in_every_row: return Piece::yes;
        case Settled::false_in_every_row: return Piece::no;
        default: return std::nullopt;
        }
    };
    parts.clear();
    for (std::size_t i = 0; i < kept.size();) {
        std::vector<ObjectClassText::PieceRun::Piece> pieces;
        std::size_t end = i;
        for (; end < kept.size(); ++end) {
            const auto piece = piece_of(kept[end]);
            if (!piece) break;
            pieces.push_back(*piece);
        }
        if (pieces.size() < 2) {
            parts.push_back(std::move(kept[i++]));
            continue;
        }
        ClassTextMember run;
        run.settled = Settled::in_every_row_run;
        run.run = std::make_shared<const ObjectClassText::PieceRun>(std::move(pieces));
        parts.push_back(std::move(run));
        i = end;
    }
}

// Per row, whether one of the non-repeated number leaves `leaves` holds a value.
std::vector<std::uint8_t> run_presence(parquet::ParquetFileReader& file, const std::vector<int>& leaves,
                                       std::int64_t rows) {
    std::vector<std::uint8_t> present = read_presence(file, leaves.at(0), rows);
    for (std::size_t k = 1; k < leaves.size(); ++k) {
        const std::vector<std::uint8_t> more = read_presence(file, leaves[k], rows);
        for (std::size_t r = 0; r < present.size(); ++r) present[r] |= more[r];
    }
    return present;
}

// Whether a number added to every row of the chunk where its struct (`array`) is set
// changes no row's classes, wherever the record has none (ObjectClassText::number_moot):
// then the members' presence need not be read, which costs a page read of each (dozens
// a file).
bool numbers_moot(const std::vector<ObjectClassText>& texts, std::int64_t start, const arrow::Array& array) {
    // The struct's validity from its bitmap (a struct has no other kind): one more call of
    // Array::IsValid in this file and the compiler stops inlining it into convert(), which
    // every cell of every file goes through.
    const std::uint8_t* const bits = array.null_bitmap_data();
    const bool all_set = bits == nullptr && array.null_count() != array.length();
    for (std::int64_t i = 0; i < array.length(); ++i)
        if (!texts[static_cast<std::size_t>(start + i)].number_moot() &&
            (all_set || (bits && arrow::bit_util::GetBit(bits, array.offset() + i))))
            return false;
    return true;
}

// Each row's half of the class tests' blob, column by column: row r gets its pieces in
// the record's member order because columns and struct members are taken in that order.
// `members` gives each struct column's parts (plan_class_text); `kept`, whether each
// text keeps its text besides its keyword matches.
std::vector<ObjectClassText> class_texts(const Decoded& decoded, std::int64_t rows,
                                         const std::vector<const std::vector<ClassTextMember>*>& members, bool kept,
                                         parquet::ParquetFileReader& file) {
    std::vector<ObjectClassText> texts(static_cast<std::size_t>(rows),
                                       ObjectClassText(kept ? ObjectClassText::Keeps::text : ObjectClassText::Keeps::classes));
    if (kept)
        for (auto& t : texts) t.reserve(512);
    for (std::size_t c = 0; c < decoded.chunks.size(); ++c) {
        // Texts read from their pages go row by row through the column's chunks (a cursor
        // holds a batch: only those parts get one).
        std::vector<std::unique_ptr<TextLeafCursor>> cursors(members[c]->size());
        // The presence of each number_where_present part, read once a row needs it.
        std::vector<std::vector<std::uint8_t>> presence(members[c]->size());
        for (std::size_t p = 0; p < cursors.size(); ++p)
            if ((*members[c])[p].settled == Settled::text_from_pages)
                cursors[p] = std::make_unique<TextLeafCursor>(file, (*members[c])[p].leaf);
        for (std::size_t k = 0; k < decoded.chunks[c].size(); ++k) {
            const Bound& b = decoded.chunks[c][k];
            const std::int64_t start = decoded.starts[c][k];
            const std::int64_t length = b.array->length();
            if (b.node->heavy) continue;
            if (b.node->conv != Conv::Struct) {
                for (std::int64_t i = 0; i < length; ++i) add_class_cell(texts[start + i], b, i, true);
                continue;
            }
            for (std::size_t p = 0; p < members[c]->size(); ++p) {
                const ClassTextMember& part = (*members[c])[p];
                if (part.settled == Settled::text_from_pages) {
                    // Every row has its level, a row of a null struct too (as no text).
                    for (std::int64_t i = 0; i < length; ++i)
                        if (const auto text = cursors[p]->next()) texts[start + i].add_text(*text);
                    continue;
                }
                if (part.child < 0) {
                    std::vector<std::uint8_t>& present = presence[p];
                    if (part.settled == Settled::number_where_present && present.empty() &&
                        (kept || !numbers_moot(texts, start, *b.array)))
                        present = run_presence(file, part.leaves, rows);
                    for (std::int64_t i = 0; i < length; ++i) {
                        if (b.array->IsNull(i)) continue;
                        if (part.settled == Settled::number_where_present) {
                            // Where its presence was not read, it is moot: a number either way.
                            if (present.empty() || present[static_cast<std::size_t>(start + i)])
                                texts[start + i].add_number();
                        } else if (part.settled == Settled::in_every_row_run) {
                            texts[start + i].add_run(*part.run);
                        } else if (part.settled == Settled::number_in_every_row) {
                            texts[start + i].add_number();
                        } else {
                            texts[start + i].add_bool(part.settled == Settled::true_in_every_row);
                        }
                    }
                    continue;
                }
                const Bound& member = b.children.at(static_cast<std::size_t>(part.child));
                if (member.node->heavy) continue;
                for (std::int64_t i = 0; i < length; ++i)
                    if (!b.array->IsNull(i)) add_class_cell(texts[start + i], member, i, false);
            }
        }
    }
    return texts;
}

}  // namespace

namespace detail {

// What one open file holds, shared by the objects that refer to it. from_buffer fills it and the
// methods after that are const; the state they change, the cache and the shape pool, has locks of
// its own.
struct ParquetFileData {
    std::shared_ptr<arrow::Buffer> bytes;
    std::shared_ptr<arrow::Schema> schema;
    std::shared_ptr<ShapePool> shapes;
    std::vector<std::string> names;
    // Columns with at least one value that is not null. It stays empty for a file without rows,
    // since the null count has to be below the row count.
    std::vector<std::string> non_empty;
    ShapeRef shape;                          // the record's top-level keys
    std::vector<std::int64_t> group_starts;  // first row of each row group
    std::vector<int> row_leaves;             // the leaves outside lists and blobs
    std::int64_t rows = 0;

    ~ParquetFileData() { DecodedCache::instance().forget(this); }

    // Returns a decoded row group from the cache or decodes it now. No lock is held while
    // decoding, so two threads that miss together both do the work and each gets a complete
    // result.
    std::shared_ptr<const Decoded> group(int g, bool rows_only) const {
        auto& cache = DecodedCache::instance();
        // Both forms of a group are cached side by side: group 3 has key 6 in full and key 7 for
        // rows.
        const int key = 2 * g + (rows_only ? 1 : 0);
        if (auto hit = cache.find(this, key)) return hit;
        std::shared_ptr<Decoded> decoded;
        try {
            auto reader = open_reader(bytes);
            // Rows never look into lists or blobs, so those are not even decoded for them.
            auto table = unwrap(rows_only ? reader->ReadRowGroup(g, row_leaves) : reader->ReadRowGroup(g));
            decoded = std::make_shared<Decoded>(std::move(table), *shapes);
        } catch (const parquet::ParquetException& e) {
            fail(e.what());
        }
        // Columns without a decoded leaf are missing from the table; the rest keep their order.
        std::size_t k = 0;
        // k only moves forward, so repeated names are paired in order. With schema a, b, c and a
        // table of a and c, column_of becomes 0, 2.
        for (int c = 0; c < decoded->table->num_columns(); ++c) {
            const std::string& name = decoded->table->field(c)->name();
            while (k < names.size() && names[k] != name) ++k;
            if (k == names.size()) fail("the row group's columns disagree with the file's schema");
            decoded->column_of.push_back(k++);
        }
        // Stored only once column_of is complete, because from here on other threads can see it.
        cache.put(this, key, decoded);
        return decoded;
    }

    RawAlert record(std::int64_t row, RecordDetail detail) const {
        if (row < 0 || row >= rows) throw std::out_of_range("record index out of range");
        // With group starts 0, 100, 250, row 120 falls in group 1 as its row 20. An empty group
        // shares its start with the next one, and upper_bound then lands on the later group, the
        // one that holds the row.
        int g = static_cast<int>(std::upper_bound(group_starts.begin(), group_starts.end(), row) - group_starts.begin()) - 1;
        bool rows_only = detail == RecordDetail::for_rows;
        auto decoded = group(g, rows_only);
        std::int64_t r = row - group_starts[g];
        // Uses the file's full shape: a column the row group was read without keeps its key, and
        // its slot is not set.
        MapBuilder out(shape);
        for (std::size_t c = 0; c < decoded->nodes.size(); ++c)
            out.set(decoded->column_of[c], decoded->cell(c, r, rows_only));
        return out.build();
    }
};

}  // namespace detail

// Hands out one Shape per list of keys; the order of the keys counts. Files that share a pool thus
// share shapes.
ShapeRef ShapePool::get(const std::vector<std::string>& keys) {
    std::string id;
    for (const auto& k : keys) {
        // The length prefix keeps different lists apart: "ab", "c" becomes "2:ab1:c" while "a",
        // "bc" becomes "1:a2:bc". Joined plainly, both would read "abc".
        id += std::to_string(k.size());
        id += ':';
        id += k;
    }
    std::lock_guard lock(mutex_);
    // Creates an empty slot on first sight. Lookup and creation happen under one lock, so two
    // threads cannot make two shapes for the same keys.
    auto& slot = shapes_[id];
    if (!slot) slot = Shape::make(keys);
    return slot;
}

RawAlert DataTransferRecord::get(RecordDetail detail) const {
    // A handle without a file gives an empty record instead of throwing.
    if (!file_) return {};
    return file_->record(row_, detail);
}

namespace {
// Wraps the plain callback as a RowPass. The pass refers to both arguments without copying them,
// so it must not be kept past the call that supplied them.
RowPass row_pass_of(const std::vector<std::string>* row_fields, const std::function<void(const RawAlert&)>& each_row) {
    RowPass pass;
    pass.fields = row_fields;
    // An empty callback has to stay empty: from_buffer tests pass.each_row to decide whether to go
    // through the rows, and a lambda around nothing would count as set.
    if (each_row) pass.each_row = [&each_row](const RawAlert& fields, ObjectClassText*) { each_row(fields); };
    return pass;
}
}  // namespace

ParquetRecordFile ParquetRecordFile::read(const std::filesystem::path& path, std::shared_ptr<ShapePool> shapes,
                                          const std::vector<std::string>* row_fields,
                                          const std::function<void(const RawAlert&)>& each_row) {
    return read(path, std::move(shapes), row_pass_of(row_fields, each_row));
}

ParquetRecordFile ParquetRecordFile::read(const std::filesystem::path& path, std::shared_ptr<ShapePool> shapes,
                                          const RowPass& pass) {
    std::shared_ptr<arrow::Buffer> bytes;
    try {
        auto file = unwrap(arrow::io::ReadableFile::Open(path.string(), record_memory_pool()));
        bytes = unwrap(file->Read(unwrap(file->GetSize())));
    } catch (const parquet::ParquetException& e) {
        fail(e.what());
    }
    return from_buffer(std::move(bytes), std::move(shapes), pass);
}

ParquetRecordFile ParquetRecordFile::from_bytes(std::string bytes, std::shared_ptr<ShapePool> shapes,
                                                const std::vector<std::string>* row_fields,
                                                const std::function<void(const RawAlert&)>& each_row) {
    return from_bytes(std::move(bytes), std::move(shapes), row_pass_of(row_fields, each_row));
}

ParquetRecordFile ParquetRecordFile::from_bytes(std::string bytes, std::shared_ptr<ShapePool> shapes,
                                                const RowPass& pass) {
    // The buffer takes over the string, so the bytes are not copied.
    return from_buffer(arrow::Buffer::FromString(std::move(bytes)), std::move(shapes), pass);
}

ParquetRecordFile ParquetRecordFile::from_buffer(std::shared_ptr<arrow::Buffer> bytes,
                                                 std::shared_ptr<ShapePool> shapes, const RowPass& pass) {
    const std::vector<std::string>* row_fields = pass.fields;
    const auto& each_row = pass.each_row;
    auto data = std::make_shared<detail::ParquetFileData>();
    data->shapes = shapes ? std::move(shapes) : std::make_shared<ShapePool>();
    data->bytes = std::move(bytes);
    try {
        auto reader = open_reader(data->bytes);
        const std::shared_ptr<arrow::Schema> schema = schema_of(*reader);
        data->schema = schema;
        data->names = schema->field_names();
        data->shape = data->shapes->get(data->names);
        if (schema->num_fields() == 0) {
            ParquetRecordFile f;
            f.data_ = std::move(data);
            return f;
        }
        auto meta = reader->parquet_reader()->metadata();
        for (int g = 0; g < meta->num_row_groups(); ++g) {
            data->group_starts.push_back(data->rows);
            data->rows += meta->RowGroup(g)->num_rows();
        }

        // Which leaves to decode now: the first of every column (its own validity comes
        // with it) and every leaf of the fields the rows need.
        const auto& fields = reader->manifest().schema_fields;
        for (const auto& f : fields) collect_row_leaves(f, data->row_leaves);
        std::vector<int> leaves;
        std::vector<bool> wanted(fields.size(), false);
        std::vector<bool> wanted_whole(fields.size(), false);
        std::vector<std::vector<std::string>> wanted_members(fields.size());
        for (std::size_t c = 0; c < fields.size(); ++c) {
            std::vector<int> all;
            collect_leaves(fields[c], all);
            if (!all.empty()) leaves.push_back(all.front());
            if (!row_fields) continue;
            const std::string& name = data->names[c];
            for (const std::string& want : *row_fields) {
                if (want == name) {
                    wanted[c] = true;
                    wanted_whole[c] = true;
                    leaves.insert(leaves.end(), all.begin(), all.end());
                } else if (want.size() > name.size() && want.starts_with(name) && want[name.size()] == '.') {
                    std::string member = want.substr(name.size() + 1);
                    for (const auto& child : fields[c].children)
                        if (child.field->name() == member && fields[c].field->type()->id() == arrow::Type::STRUCT) {
                            wanted[c] = true;
                            wanted_members[c].push_back(member);
                            collect_leaves(child, leaves);
                        }
                }
            }
        }
        // The class text's members: what the statistics settle is not decoded at all, and
        // numbers only as far as whether each row has one.
        std::vector<std::vector<ClassTextMember>> class_plan;
        if (pass.class_text && each_row) {
            std::vector<std::unique_ptr<parquet::RowGroupMetaData>> groups;
            for (int g = 0; g < meta->num_row_groups(); ++g) groups.push_back(meta->RowGroup(g));
            class_plan = plan_class_text(fields, *meta->schema(), groups, meta->num_columns(), leaves);
        }
        std::sort(leaves.begin(), leaves.end());
        leaves.erase(std::unique(leaves.begin(), leaves.end()), leaves.end());
        auto partial = unwrap(reader->ReadTable(leaves));
        check(partial->Validate());
        if (partial->num_rows() != data->rows) fail("the file's row groups disagree with its columns");

        // Every column with a leaf is in the partial table, in schema order.
        for (int c = 0; c < partial->num_columns(); ++c)
            if (partial->column(c)->null_count() < data->rows) data->non_empty.push_back(partial->field(c)->name());

        if (each_row) {
            Decoded decoded(partial, *data->shapes);
            std::vector<int> column_of(data->names.size(), -1);
            for (int c = 0; c < partial->num_columns(); ++c) {
                int k = schema->GetFieldIndex(partial->field(c)->name());
                if (k >= 0) column_of[k] = c;
            }
            // A struct wanted for some members is built with those alone: the table may have
            // decoded many more of them (for the class texts).
            struct Members {
                std::vector<int> children;
                ShapeRef shape;
            };
            std::vector<std::optional<Members>> projected(column_of.size());
            for (std::size_t k = 0; k < column_of.size(); ++k) {
                if (!wanted[k] || wanted_whole[k] || column_of[k] < 0) continue;
                const arrow::DataType& type = *partial->field(column_of[k])->type();
                if (type.id() != arrow::Type::STRUCT) continue;
                const auto& st = static_cast<const arrow::StructType&>(type);
                Members m;
                std::vector<std::string> names;
                bool unique = true;
                for (int f = 0; f < st.num_fields(); ++f) {
                    const std::string& member = st.field(f)->name();
                    const auto& members = wanted_members[k];
                    if (std::find(members.begin(), members.end(), member) == members.end()) continue;
                    unique = unique && st.GetAllFieldIndices(member).size() == 1;
                    m.children.push_back(f);
                    names.push_back(member);
                }
                if (!unique) continue;  // the whole struct, as its lookups would see it
                m.shape = data->shapes->get(names);
                projected[k] = std::move(m);
            }
            std::vector<ObjectClassText> texts;
            if (pass.class_text) {
                // The read table's columns are the schema's columns with a leaf, in order
                // (names may repeat).
                std::vector<const std::vector<ClassTextMember>*> members;
                std::size_t k = 0;
                for (int c = 0; c < partial->num_columns(); ++c) {
                    while (k < fields.size() && fields[k].field->name() != partial->field(c)->name()) ++k;
                    if (k == fields.size()) fail("the file's columns disagree with its schema");
                    std::vector<ClassTextMember>& parts = class_plan.at(k++);
                    settle_by_struct_nulls(parts, partial->column(c)->null_count());
                    members.push_back(&parts);
                }
                texts = class_texts(decoded, data->rows, members, pass.class_text_kept, *reader->parquet_reader());
            }
            for (std::int64_t r = 0; r < data->rows; ++r) {
                MapBuilder out(data->shape);
                for (std::size_t k = 0; k < column_of.size(); ++k) {
                    if (!wanted[k] || column_of[k] < 0) continue;
                    if (projected[k])
                        out.set(k, decoded.struct_cell(column_of[k], r, projected[k]->children, projected[k]->shape));
                    else
                        out.set(k, decoded.cell(column_of[k], r, false));
                }
                each_row(out.build(), pass.class_text ? &texts[static_cast<std::size_t>(r)] : nullptr);
            }
        }
    } catch (const parquet::ParquetException& e) {
        fail(e.what());
    }
    ParquetRecordFile f;
    f.data_ = std::move(data);
    return f;
}

const std::vector<std::string>& ParquetRecordFile::column_names() const {
    // Lets a file object without data return a reference that stays valid.
    static const std::vector<std::string> none;
    return data_ ? data_->names : none;
}

std::size_t ParquetRecordFile::num_rows() const { return data_ ? static_cast<std::size_t>(data_->rows) : 0; }

const std::vector<std::string>& ParquetRecordFile::non_empty_columns() const {
    static const std::vector<std::string> none;
    return data_ ? data_->non_empty : none;
}

std::size_t ParquetRecordFile::stored_bytes() const {
    return data_ && data_->bytes ? static_cast<std::size_t>(data_->bytes->size()) : 0;
}

// Tells whether the row pass yields the same values for these paths as a record read with
// for_rows. The pass converts in full, so a list or blob would appear there and be missing in the
// row form. Unclear cases give false: a text member "user.name" passes, while a list column or
// "user.geo.lat" under a struct does not.
bool ParquetRecordFile::reads_as_row_form(const std::vector<std::string>& paths) const {
    if (!data_ || !data_->schema) return true;
    const arrow::Schema& schema = *data_->schema;
    for (const std::string& path : paths) {
        const std::size_t dot = path.find('.');
        // Without a dot the position is npos and substr returns the whole path. All matches are
        // asked for, so that repeated names can be told from absent ones.
        const auto columns = schema.GetAllFieldIndices(path.substr(0, dot));
        if (columns.empty()) continue;  // absent either way
        if (columns.size() > 1) return false;
        const arrow::DataType& type = *schema.field(columns.front())->type();
        if (dot == std::string::npos) {
            if (holds_list_or_blob(type)) return false;
            continue;
        }
        const std::string member = path.substr(dot + 1);
        if (type.id() != arrow::Type::STRUCT) {
            // Only a mapping can be looked into: a plain value or list has no members either way.
            if (!type.fields().empty() || type.id() == arrow::Type::DICTIONARY || type.id() == arrow::Type::EXTENSION)
                return false;
            continue;
        }
        if (member.find('.') != std::string::npos) return false;  // deeper than the row pass decodes
        const auto members = static_cast<const arrow::StructType&>(type).GetAllFieldIndices(member);
        if (members.size() > 1) return false;
        if (members.size() == 1 && holds_list_or_blob(*type.field(members.front())->type())) return false;
    }
    return true;
}

RawAlert ParquetRecordFile::record(std::size_t row, RecordDetail detail) const {
    if (!data_) throw std::out_of_range("record index out of range");
    // An index beyond the signed range turns negative in the cast and is refused by the range test
    // in ParquetFileData::record.
    return data_->record(static_cast<std::int64_t>(row), detail);
}

void DataTransferRecords::append(ParquetRecordFile file) {
    // Files without rows are dropped, so the starts rise strictly and each file in the list owns
    // at least one index.
    if (file.num_rows() == 0) return;
    starts_.push_back(total_);
    total_ += file.num_rows();
    files_.push_back(std::move(file));
}

// Maps an index over all files to a file and a row in it: with starts 0 and 100, index 130 is row
// 30 of the second file. The pointer leads into files_, so fetch it anew after an append.
std::pair<const ParquetRecordFile*, std::size_t> DataTransferRecords::locate(std::size_t index) const {
    if (index >= total_) throw std::out_of_range("record index out of range");
    std::size_t f = static_cast<std::size_t>(std::upper_bound(starts_.begin(), starts_.end(), index) - starts_.begin()) - 1;
    return {&files_[f], index - starts_[f]};
}

RawAlert DataTransferRecords::record(std::size_t index, RecordDetail detail) const {
    auto [file, row] = locate(index);
    return file->record(row, detail);
}

DataTransferRecord DataTransferRecords::handle(std::size_t index) const {
    auto [file, row] = locate(index);
    return file->handle(row);
}

std::size_t DataTransferRecords::stored_bytes() const {
    std::size_t n = 0;
    for (const auto& f : files_) n += f.stored_bytes();
    return n;
}

}  // namespace pelorn
