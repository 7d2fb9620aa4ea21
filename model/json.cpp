/*
 * Writes Values as JSON text in the style of Python's json module and reads JSON text back into
 * Values. Writer walks a value tree for both write_json and JsonStreamWriter; the latter adds
 * separators and keys around containers the caller opens piece by piece, and caches quoted keys by
 * shape. Reading feeds nlohmann's parser events to ValueSax, first on the text as given and, if
 * that fails, on a copy whose NaN and Infinity words were replaced. Strings are written by
 * write_json_string, which swaps malformed UTF-8 for U+FFFD. Bytes and date-times are written as
 * text, so they read back as text.
 */
#include "model/json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/value_format.h"

namespace pelorn {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// One step of UTF-8 decoding at p[0..n). Gives the code point and its length, or -1
// with the length of the maximal invalid subpart (what one U+FFFD replaces).
std::int32_t decode_utf8(const unsigned char* p, std::size_t n, std::size_t& len) {
    unsigned char c = p[0];
    len = 1;
    if (c < 0x80) return c;
    std::size_t need;
    std::int32_t cp;
    // Only the first continuation byte can have a narrower range than 80 to BF. E0 and F0 raise
    // the lower bound to refuse overlong forms; lead bytes C0 and C1 are refused for the same
    // reason.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        cp = c & 0x0F;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        cp = c & 0x07;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        return -1;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        // The byte that breaks the sequence is not consumed, so it is decoded afresh: E2 82 41
        // gives length 2 and the 41 survives as A. Text that ends early stops here as well.
        if (k >= n || p[k] < lo || p[k] > hi) {
            len = k;
            return -1;
        }
        cp = (cp << 6) | (p[k] & 0x3F);
        lo = 0x80;
        hi = 0xBF;
    }
    len = need + 1;
    return cp;
}

// Writes one UTF-16 unit; code points above FFFF must be split into two by the caller.
void append_u_escape(std::string& out, unsigned u) {
    char buf[6] = {'\\', 'u', kHex[(u >> 12) & 15], kHex[(u >> 8) & 15], kHex[(u >> 4) & 15], kHex[u & 15]};
    out.append(buf, 6);
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Bytes a JSON string holds as they are: printable ASCII but the quote and the backslash.
constexpr auto kPlain = [] {
    std::array<bool, 256> plain{};
    for (int c = 0x20; c < 0x7F; ++c) plain[c] = c != '"' && c != '\\';
    return plain;
}();

// ---- Writer ---------------------------------------------------------------------

}  // namespace

// Keys quoted once per shape, each with its colon and space attached, for the many mappings of one
// kind. ensure_ascii is not part of the lookup, so an instance must stay with one setting.
struct JsonStreamWriter::KeyTexts {
    static constexpr std::size_t kLimit = 4096;
    // Each entry keeps its shape alive, so an address never stands for another key list.
    std::unordered_map<const Shape*, std::pair<ShapeRef, std::vector<std::string>>> by_shape;

    const std::vector<std::string>& of(const Value& map, bool ensure_ascii) {
        const ShapeRef& shape = map.shape();
        auto it = by_shape.find(shape.get());
        if (it != by_shape.end()) return it->second.second;
        if (by_shape.size() >= kLimit) by_shape.clear();
        std::vector<std::string> texts(shape->size());
        for (std::size_t i = 0; i < texts.size(); ++i) {
            write_json_string(texts[i], shape->key(i), ensure_ascii);
            texts[i] += ": ";
        }
        return by_shape.emplace(shape.get(), std::make_pair(shape, std::move(texts))).first->second.second;
    }
};

namespace {

// Without `keys` each mapping key is quoted anew. The caller places the value: no indent is added
// before its first line, only before inner and closing lines.
class Writer {
public:
    Writer(std::string& out, const JsonWriteOptions& o, JsonStreamWriter::KeyTexts* keys = nullptr)
        : out_(out), o_(o), keys_(keys) {}

    void value(const Value& v, std::size_t depth) {
        switch (v.kind()) {
        case ValueKind::Absent: out_ += "null"; break;
        case ValueKind::Bool: out_ += v.as_bool() ? "true" : "false"; break;
        case ValueKind::Int: {
            char buf[24];
            auto r = std::to_chars(buf, buf + sizeof buf, v.as_int());
            out_.append(buf, r.ptr);
            break;
        }
        case ValueKind::Float: {
            double d = v.as_float();
            // These words are not standard JSON; parse_json takes them through its second attempt.
            if (std::isnan(d)) out_ += "NaN";
            else if (std::isinf(d)) out_ += d < 0 ? "-Infinity" : "Infinity";
            else out_ += float_plain_text(d);
            break;
        }
        case ValueKind::Text: write_json_string(out_, v.as_text(), o_.ensure_ascii); break;
        case ValueKind::Bytes: write_json_string(out_, bytes_literal(v.as_bytes()), o_.ensure_ascii); break;
        case ValueKind::DateTime: write_json_string(out_, datetime_text(v.as_datetime()), o_.ensure_ascii); break;
        case ValueKind::List:
        case ValueKind::Map: container(v, depth); break;
        }
    }

private:
    void container(const Value& held, std::size_t depth) {
        bool is_map = held.is_map();
        // Counting from depth 0, this leaves at most JSON_MAX_DEPTH nested containers, as many as
        // ValueSax::open accepts, so cut output still parses. Even an empty container is cut here.
        if (depth >= JSON_MAX_DEPTH) {
            out_ += "\"...\"";
            return;
        }
        // A history list still encoded is decoded for this pass only.
        const Value v = held.decoded_for_walk();
        std::size_t n = v.size();
        if (n == 0) {
            out_ += is_map ? "{}" : "[]";
            return;
        }
        out_.push_back(is_map ? '{' : '[');
        const std::vector<std::string>* keys = is_map && keys_ ? &keys_->of(v, o_.ensure_ascii) : nullptr;
        for (std::size_t i = 0; i < n; ++i) {
            // On one line the comma brings its own space; with an indent a newline follows, and a
            // space would trail the line.
            if (i > 0) out_ += o_.indent < 0 ? ", " : ",";
            newline(depth + 1);
            if (keys) {
                out_ += (*keys)[i];
            } else if (is_map) {
                write_json_string(out_, v.key_at(i), o_.ensure_ascii);
                out_ += ": ";
            }
            value(v.at(i), depth + 1);
        }
        newline(depth);
        out_.push_back(is_map ? '}' : ']');
    }

    void newline(std::size_t level) {
        // A negative indent keeps everything on one line, while 0 still breaks lines but adds no
        // spaces.
        if (o_.indent < 0) return;
        out_.push_back('\n');
        out_.append(level * static_cast<std::size_t>(o_.indent), ' ');
    }

    std::string& out_;
    const JsonWriteOptions& o_;
    JsonStreamWriter::KeyTexts* keys_;
};

// ---- Reader ---------------------------------------------------------------------

// Builds values straight from nlohmann's SAX events. Members and elements wait on one
// flat stack until their container closes; mappings with the same key list share a
// shape (records of one kind in a result file pay for their keys once).
class ValueSax {
public:
    explicit ValueSax(std::vector<std::pair<std::size_t, double>> specials = {}) : specials_(std::move(specials)) {}

    bool null() { return put(Value()); }
    bool boolean(bool b) { return put(Value::boolean(b)); }
    // Each number event has to pass through special exactly once, since it counts the tokens; that
    // is why it is called first in all three number handlers.
    bool number_integer(std::int64_t i) { return special() || put(Value::integer(i)); }
    bool number_unsigned(std::uint64_t u) {
        if (special()) return true;
        // Above the signed maximum the number turns into a double and may lose digits:
        // 18446744073709551615 becomes 18446744073709551616.
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return put(Value::real(static_cast<double>(u)));
        return put(Value::integer(static_cast<std::int64_t>(u)));
    }
    bool number_float(double d, const std::string&) { return special() || put(Value::real(d)); }
    bool string(std::string& s) { return put(Value::text(s)); }
    bool binary(nlohmann::json::binary_t&) { return put(Value()); }  // not produced by the JSON text parser
    bool start_object(std::size_t) { return open(); }
    bool key(std::string& k) {
        keys_.push_back(std::move(k));
        return true;
    }
    bool end_object() { return put(close_object()); }
    bool start_array(std::size_t) { return open(); }
    bool end_array() {
        // The elements are the tail of values_ from value_start. They are cut off before put,
        // which appends the list to the parent's part: in [1,[2,3]] the inner frame starts at 1,
        // so 2 and 3 leave and the list takes their place.
        Frame f = frames_.back();
        frames_.pop_back();
        ListBuilder list(values_.size() - f.value_start);
        for (std::size_t i = f.value_start; i < values_.size(); ++i) list.push(std::move(values_[i]));
        values_.resize(f.value_start);
        return put(list.build());
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        error_ = ex.what();
        return false;
    }

    Value& result() { return result_; }
    const std::string& error() const { return error_; }

private:
    // Heights of both stacks when the container opened; what lies above them belongs to it.
    struct Frame {
        std::size_t value_start;
        std::size_t key_start;
    };
    struct CachedShape {
        ShapeRef shape;
        bool unique_keys;
    };

    bool open() {
        // Thrown rather than returned as false, so parse_json ends at once without a second
        // attempt.
        if (frames_.size() >= JSON_MAX_DEPTH)
            throw JsonError("JSON nested deeper than " + std::to_string(JSON_MAX_DEPTH) + " levels");
        frames_.push_back(Frame{values_.size(), keys_.size()});
        return true;
    }

    bool put(Value v) {
        // The closing handlers pop their frame first, so the outermost container ends up in
        // result_.
        if (frames_.empty()) result_ = std::move(v);
        else values_.push_back(std::move(v));
        return true;
    }

    // NaN and the infinities came in as rewritten number tokens; put them back.
    bool special() {
        // specials_ is in token order, so one cursor is enough. [1, NaN, 2] is parsed as [1, 0, 2]
        // with the entry (1, NaN), and the token with ordinal 1 gets its NaN back.
        std::size_t ordinal = numbers_++;
        if (next_special_ < specials_.size() && specials_[next_special_].first == ordinal) {
            put(Value::real(specials_[next_special_++].second));
            return true;
        }
        return false;
    }

    Value close_object() {
        Frame f = frames_.back();
        frames_.pop_back();
        // Inner objects have removed their keys by now, so the key and value tails line up index
        // by index.
        std::size_t n = keys_.size() - f.key_start;
        // May refer to scratch_, which a later shape_for call can overwrite; do not keep it beyond
        // this object.
        const CachedShape& cached = shape_for(f.key_start, n);
        Value out;
        if (cached.unique_keys) {
            MapBuilder map(cached.shape);
            for (std::size_t i = 0; i < n; ++i) map.set(i, std::move(values_[f.value_start + i]));
            out = map.build();
        } else {
            out = build_with_duplicates(f, n);
        }
        values_.resize(f.value_start);
        keys_.resize(f.key_start);
        return out;
    }

    // A repeated key keeps its first place and takes its last value.
    Value build_with_duplicates(const Frame& f, std::size_t n) {
        // The views point into keys_, which keeps its strings in place here; views into the
        // growing `keys` could dangle when it reallocates.
        std::unordered_map<std::string_view, std::size_t> slot;
        std::vector<std::string> keys;
        std::vector<Value> values;
        for (std::size_t i = 0; i < n; ++i) {
            const std::string& k = keys_[f.key_start + i];
            // For {"a":1,"b":2,"a":3} the result has the keys a, b and the values 3, 2.
            auto [it, fresh] = slot.emplace(k, keys.size());
            if (fresh) {
                keys.push_back(k);
                values.push_back(std::move(values_[f.value_start + i]));
            } else {
                values[it->second] = std::move(values_[f.value_start + i]);
            }
        }
        MapBuilder map(Shape::make(std::move(keys)));
        for (std::size_t i = 0; i < values.size(); ++i) map.set(i, std::move(values[i]));
        return map.build();
    }

    // Looks up the key list by an order-sensitive hash, then compares the keys themselves, since
    // different lists can share a hash.
    const CachedShape& shape_for(std::size_t start, std::size_t n) {
        std::size_t h = n;
        for (std::size_t i = 0; i < n; ++i) h = h * 1000003u ^ std::hash<std::string>{}(keys_[start + i]);
        auto it = shapes_.find(h);
        if (it != shapes_.end()) {
            const auto& keys = it->second.shape->keys();
            bool same = keys.size() == n;
            for (std::size_t i = 0; same && i < n; ++i) same = keys[i] == keys_[start + i];
            if (same) return it->second;
        }
        std::vector<std::string> keys(keys_.begin() + static_cast<std::ptrdiff_t>(start), keys_.end());
        CachedShape made{Shape::make(std::move(keys)), true};
        // find gives one index per key, so with a repeated key at least one position does not find
        // itself.
        for (std::size_t i = 0; i < n && made.unique_keys; ++i)
            made.unique_keys = made.shape->find(made.shape->key(i)) == static_cast<std::ptrdiff_t>(i);
        // A hash collision or a full table leaves the shape uncached: the earlier entry stays, and
        // the number of kept shapes is bounded for input with ever-new keys.
        if (it != shapes_.end() || shapes_.size() >= kMaxShapes) {
            scratch_ = std::move(made);
            return scratch_;
        }
        return shapes_.emplace(h, std::move(made)).first->second;
    }

    static constexpr std::size_t kMaxShapes = 4096;

    std::vector<Frame> frames_;
    std::vector<Value> values_;
    std::vector<std::string> keys_;
    std::unordered_map<std::size_t, CachedShape> shapes_;
    CachedShape scratch_;
    Value result_;
    std::string error_;
    std::vector<std::pair<std::size_t, double>> specials_;
    std::size_t next_special_ = 0;
    std::size_t numbers_ = 0;
};

// Python's json module writes and reads NaN, Infinity and -Infinity as bare words (our
// result files hold them too); nlohmann does not know them. Rewrite each to 0 and
// remember its place among the number tokens. Gives false when there is none.
bool rewrite_non_finite(std::string_view in, std::string& out, std::vector<std::pair<std::size_t, double>>& specials) {
    out.reserve(in.size());
    std::size_t numbers = 0;
    auto word = [&](std::size_t i, std::string_view w) { return in.substr(i, w.size()) == w; };
    for (std::size_t i = 0; i < in.size();) {
        char c = in[i];
        // Strings are copied whole, so words and digits inside them are neither replaced nor
        // counted. A backslash skips two characters to pass an escaped quote, which can overshoot
        // the end of broken text; the min brings it back.
        if (c == '"') {
            std::size_t j = i + 1;
            while (j < in.size() && in[j] != '"') j += in[j] == '\\' ? 2 : 1;
            j = std::min(j + 1, in.size());
            out.append(in, i, j - i);
            i = j;
        } else if (word(i, "NaN") || word(i, "Infinity") || word(i, "-Infinity")) {
            double d = c == 'N' ? std::numeric_limits<double>::quiet_NaN()
                                : (c == '-' ? -1 : 1) * std::numeric_limits<double>::infinity();
            // The word counts as a number token too, because the 0 put in its place will reach the
            // parser as one.
            specials.emplace_back(numbers++, d);
            out.push_back('0');
            i += c == 'N' ? 3 : (c == '-' ? 9 : 8);
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            // A minus gets here only when it does not begin -Infinity. The run is taken loosely,
            // but it has to count as a single token to stay in step with the parser's number
            // events.
            std::size_t j = i + 1;
            while (j < in.size() && ((in[j] >= '0' && in[j] <= '9') || in[j] == '.' || in[j] == 'e' ||
                                     in[j] == 'E' || in[j] == '+' || in[j] == '-'))
                ++j;
            ++numbers;
            out.append(in, i, j - i);
            i = j;
        } else {
            out.push_back(c);
            ++i;
        }
    }
    return !specials.empty();
}

bool run_parser(std::string_view text, ValueSax& sax) {
    return nlohmann::json::sax_parse(text.data(), text.data() + text.size(), &sax);
}

}  // namespace

Value parse_json(std::string_view text) {
    ValueSax sax;
    if (run_parser(text, sax)) return std::move(sax.result());
    std::string rewritten;
    std::vector<std::pair<std::size_t, double>> specials;
    // With no such word a retry would fail the same way, so the first error stands.
    if (!rewrite_non_finite(text, rewritten, specials)) throw JsonError(sax.error());
    ValueSax again(std::move(specials));
    // Positions in this error refer to the rewritten text, where each word has shrunk to one
    // character.
    if (!run_parser(rewritten, again)) throw JsonError(again.error());
    return std::move(again.result());
}

// `depth` is the level the value sits at; it sets the indent of inner lines and counts towards the
// depth limit.
void write_json(std::string& out, const Value& v, const JsonWriteOptions& options, std::size_t depth) {
    Writer(out, options).value(v, depth);
}

JsonStreamWriter::JsonStreamWriter(std::string& out, JsonWriteOptions options)
    : out_(out), options_(options), keys_(std::make_unique<KeyTexts>()) {}

// Defined here, where KeyTexts is complete and unique_ptr can delete it.
JsonStreamWriter::~JsonStreamWriter() = default;

// Containers open here print their bracket at once and their first newline only with
// their first item, so an empty one comes out as "[]" or "{}" as write_json gives it.
void JsonStreamWriter::open(char bracket) {
    // Whole values are cut at JSON_MAX_DEPTH; opened containers are the caller's few levels.
    if (open_.size() + 1 >= JSON_MAX_DEPTH) throw std::logic_error("JSON containers opened too deep");
    // Runs before the push, since the comma and newline belong to the parent.
    before_item();
    out_.push_back(bracket);
    open_.push_back({bracket == '{'});
}

void JsonStreamWriter::before_item() {
    if (after_key_) {  // the value of a member: its key and ": " are written already
        after_key_ = false;
        return;
    }
    if (open_.empty()) return;
    Open& top = open_.back();
    if (!top.empty) out_ += options_.indent < 0 ? ", " : ",";
    top.empty = false;
    newline(open_.size());
}

// Writes the separator itself and sets after_key_, so the before_item call of the value or
// container that follows adds nothing. A second key in a row is refused.
void JsonStreamWriter::key(std::string_view key) {
    if (open_.empty() || !open_.back().is_map || after_key_) throw std::logic_error("JSON key outside a mapping");
    before_item();
    write_json_string(out_, key, options_.ensure_ascii);
    out_ += ": ";
    after_key_ = true;
}

void JsonStreamWriter::value(const Value& v) {
    before_item();
    // Opened containers count as depth, so inner lines indent below them and the depth limit
    // covers both together.
    Writer(out_, options_, keys_.get()).value(v, open_.size());
}

// Refused straight after a key, which would otherwise be left without a value.
void JsonStreamWriter::end() {
    if (open_.empty() || after_key_) throw std::logic_error("JSON container closed out of turn");
    Open top = open_.back();
    open_.pop_back();
    if (top.empty) {
        out_.push_back(top.is_map ? '}' : ']');
        return;
    }
    newline(open_.size());
    out_.push_back(top.is_map ? '}' : ']');
}

void JsonStreamWriter::newline(std::size_t level) {
    if (options_.indent < 0) return;
    out_.push_back('\n');
    out_.append(level * static_cast<std::size_t>(options_.indent), ' ');
}

std::string to_json(const Value& v, const JsonWriteOptions& options) {
    std::string out;
    write_json(out, v, options);
    return out;
}

// Copies runs of unchanged bytes in one piece: `start` is the first byte not yet written and flush
// appends up to `i`. `text` must not point into `out`, whose buffer may move on reserve.
void write_json_string(std::string& out, std::string_view text, bool ensure_ascii) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t n = text.size(), start = 0, i = 0;
    out.reserve(out.size() + n + 2);
    out.push_back('"');
    auto flush = [&] { out.append(text.data() + start, i - start); };
    while (i < n) {
        unsigned char c = p[i];
        if (kPlain[c]) {
            ++i;
            continue;
        }
        if (c >= 0x80) {
            std::size_t len;
            std::int32_t cp = decode_utf8(p + i, n - i, len);
            if (cp >= 0 && !ensure_ascii) {
                i += len;
                continue;
            }
            flush();
            if (cp < 0) {
                if (ensure_ascii) out += "\\ufffd";
                else out += kReplacement;
            } else if (cp > 0xFFFF) {
                // U+1F600 leaves F600, which splits into D83D and DE00.
                unsigned v = static_cast<unsigned>(cp) - 0x10000;
                append_u_escape(out, 0xD800 + (v >> 10));
                append_u_escape(out, 0xDC00 + (v & 0x3FF));
            } else {
                append_u_escape(out, static_cast<unsigned>(cp));
            }
            i += len;
            start = i;
            continue;
        }
        if (c == 0x7F && !ensure_ascii) {
            ++i;
            continue;
        }
        flush();
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default: append_u_escape(out, c);
        }
        start = ++i;
    }
    flush();
    out.push_back('"');
}

// Gives the form of a Python bytes literal. Single quotes are the rule; double ones are used only
// when the bytes hold a single quote and no double one, as in b"it's", so that the quote needs no
// escape.
std::string bytes_literal(std::string_view bytes) {
    bool has_single = bytes.find('\'') != std::string_view::npos;
    bool has_double = bytes.find('"') != std::string_view::npos;
    char quote = (has_single && !has_double) ? '"' : '\'';
    std::string out;
    out.reserve(bytes.size() + 3);
    out.push_back('b');
    out.push_back(quote);
    for (char ch : bytes) {
        auto c = static_cast<unsigned char>(ch);
        if (c == '\\' || c == static_cast<unsigned char>(quote)) {
            out.push_back('\\');
            out.push_back(ch);
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20 || c >= 0x7F) {
            char buf[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
            out.append(buf, 4);
        } else {
            out.push_back(ch);
        }
    }
    out.push_back(quote);
    return out;
}

std::string sanitize_utf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t n = text.size(), i = 0;
    while (i < n && p[i] < 0x80) ++i;  // ASCII runs are common; skip them cheaply
    std::string out;
    out.reserve(n);
    // The skipped ASCII prefix is still uncopied, so the run starts at 0.
    std::size_t start = 0;
    while (i < n) {
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        if (decode_utf8(p + i, n - i, len) < 0) {
            out.append(text.data() + start, i - start);
            out += kReplacement;
            start = i + len;
        }
        i += len;
    }
    // Text with nothing to replace is copied here in one piece.
    out.append(text.data() + start, n - start);
    return out;
}

}  // namespace pelorn
