#pragma once
// JSON in and out of alert values.
//
// Reading uses nlohmann's SAX parser straight into values (member order kept, nesting
// capped). Writing has one writer with the few forms the program needs.

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "model/value.h"

namespace pelorn {

inline constexpr std::size_t JSON_MAX_DEPTH = 64;

class JsonError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Parses one JSON document; throws JsonError on bad text or nesting deeper than
// JSON_MAX_DEPTH. Integers beyond 64 bits become floats. The bare words NaN, Infinity
// and -Infinity (which the writer produces) read as floats. A repeated key keeps its
// first place and takes its last value.
Value parse_json(std::string_view text);

struct JsonWriteOptions {
    int indent = -1;            // < 0: one line with ", " and ": "; >= 0: that many blanks per level
    bool ensure_ascii = false;  // escape non-ASCII as \uXXXX (surrogate pairs above U+FFFF)
};

// NaN and the infinities are written bare (NaN, Infinity, -Infinity); byte blobs as a
// string holding their b'...' literal; date-times as a string holding their cell text;
// invalid UTF-8 in texts and keys as U+FFFD. Values nested deeper than JSON_MAX_DEPTH
// are written as a string holding "..." so hostile input cannot exhaust the stack.
// `depth` is the nesting level `v` stands at inside a larger document (its lines are
// indented for that level, and the depth cap counts from the document's top).
void write_json(std::string& out, const Value& v, const JsonWriteOptions& options, std::size_t depth = 0);
std::string to_json(const Value& v, const JsonWriteOptions& options);

// The forms in use.
inline std::string to_cell_json(const Value& v) { return to_json(v, {-1, false}); }         // table cells
inline std::string to_result_file_json(const Value& v) { return to_json(v, {2, true}); }    // CLI result file
inline std::string to_raw_data_json(const Value& v) { return to_json(v, {2, false}); }      // raw data window

// One JSON document written piece by piece, in exactly the form write_json gives it
// whole: open a mapping or list, give keys and values (whole values or further opened
// containers), close. Text goes to `out`, which the caller may empty between pieces, so
// a document too large for memory can stream to a file.
class JsonStreamWriter {
public:
    // The escaped keys of the mappings written, by key list ("key": ), so that records
    // of one kind have their keys escaped once, not once per record.
    struct KeyTexts;

    JsonStreamWriter(std::string& out, JsonWriteOptions options);
    ~JsonStreamWriter();

    void begin_map() { open('{'); }
    void begin_list() { open('['); }
    void end();
    // Inside a mapping: the key of the member whose value comes next.
    void key(std::string_view key);
    void value(const Value& v);
    std::size_t depth() const { return open_.size(); }

private:
    struct Open {
        bool is_map;
        bool empty = true;
    };
    void open(char bracket);
    void before_item();
    void newline(std::size_t level);

    std::string& out_;
    JsonWriteOptions options_;
    std::vector<Open> open_;
    bool after_key_ = false;
    std::unique_ptr<KeyTexts> keys_;
};

// A JSON string literal (with quotes) of `text`.
void write_json_string(std::string& out, std::string_view text, bool ensure_ascii);

// The escaped literal of a byte blob: b'...' (or b"..." when the bytes hold a single
// quote and no double quote); printable ASCII as is, \\ and the quote escaped,
// \t \n \r, every other byte as \xhh.
std::string bytes_literal(std::string_view bytes);

// `text` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string sanitize_utf8(std::string_view text);

}  // namespace pelorn
