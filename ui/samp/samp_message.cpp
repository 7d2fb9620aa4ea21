/*
 * Turns what the hub sends into plain structs: a request body is parsed by decode_samp_call_xml,
 * handed to decode_samp_call, which picks the expected arguments by method name, and its message
 * map goes through decode_message. Malformed calls end as SampDecodeError, so a caller has one
 * type to catch. The private key is copied out but not compared here; samp_keys_equal is the
 * comparison for it. The lock file parser stands apart and reports a missing entry as
 * std::runtime_error. No state is kept between calls.
 */
#include "ui/samp/samp_message.h"

#include <xmlrpc-c/base.hpp>
#include <xmlrpc-c/girerr.hpp>
#include <xmlrpc-c/xml.hpp>

#include <charconv>

#include "model/text_match.h"

namespace pelorn {

namespace {

using xmlrpc_c::value;

// Index and type are tested before the conversion so that the error names the argument at fault,
// instead of carrying xmlrpc-c's general type message.
std::string string_param(const xmlrpc_c::paramList& params, unsigned index, const char* what) {
    if (index >= params.size()) throw SampDecodeError(std::string("missing ") + what);
    if (params[index].type() != value::TYPE_STRING) throw SampDecodeError(std::string(what) + " is not a string");
    return xmlrpc_c::value_string(params[index]).cvalue();
}

// SAMP sends numbers as strings; integers from other clients are taken too.
std::int64_t row_number(const value& v) {
    if (v.type() == value::TYPE_INT) return xmlrpc_c::value_int(v).cvalue();
    if (v.type() == value::TYPE_I8) return xmlrpc_c::value_i8(v).cvalue();
    if (v.type() != value::TYPE_STRING) throw SampDecodeError("a row is neither a string nor an integer");
    const std::string text = xmlrpc_c::value_string(v).cvalue();
    // The view points into `text`, which therefore has to stay a named local until parsing is
    // done.
    const std::string_view t = trim_whitespace(text);
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    // from_chars stops at the first character it can't use, so the end test is what refuses
    // "12abc". A number too large for 64 bits sets ec, and "+5" fails because from_chars takes no
    // plus sign.
    if (ec != std::errc() || end != t.data() + t.size() || t.empty())
        throw SampDecodeError("a row is not an integer: \"" + std::string(t.substr(0, 40)) + "\"");
    return n;
}

// A missing key gives an empty string, so callers can't tell it from an empty value; a value of
// another type throws.
std::string string_member(const std::map<std::string, value>& m, const std::string& key) {
    auto it = m.find(key);
    if (it == m.end()) return {};
    if (it->second.type() != value::TYPE_STRING) throw SampDecodeError(key + " is not a string");
    return xmlrpc_c::value_string(it->second).cvalue();
}

void decode_message(const value& message, SampIncoming& in, std::size_t max_rows) {
    if (message.type() != value::TYPE_STRUCT) throw SampDecodeError("the message is not a map");
    const std::map<std::string, value> m = xmlrpc_c::value_struct(message).cvalue();
    in.mtype = string_member(m, "samp.mtype");
    if (in.mtype.empty()) throw SampDecodeError("the message has no samp.mtype");
    std::map<std::string, value> p;
    // Without samp.params the map stays empty: a disconnect then has an empty reason, while the
    // two row messages throw for want of their rows.
    if (auto it = m.find("samp.params"); it != m.end()) {
        if (it->second.type() != value::TYPE_STRUCT) throw SampDecodeError("samp.params is not a map");
        p = xmlrpc_c::value_struct(it->second).cvalue();
    }
    if (in.mtype == SAMP_HIGHLIGHT_ROW || in.mtype == SAMP_SELECT_ROW_LIST) {
        in.table_id = string_member(p, "table-id");
        in.url = string_member(p, "url");
        if (in.mtype == SAMP_HIGHLIGHT_ROW) {
            auto it = p.find("row");
            if (it == p.end()) throw SampDecodeError("table.highlight.row without a row");
            // The number is passed on without a range check, negative ones included; the receiver
            // has to hold it against its own table.
            in.rows.push_back(row_number(it->second));
        } else {
            auto it = p.find("row-list");
            if (it == p.end()) throw SampDecodeError("table.select.rowList without a row-list");
            if (it->second.type() != value::TYPE_ARRAY) throw SampDecodeError("row-list is not a list");
            const xmlrpc_c::value_array list(it->second);
            const std::vector<value> items = list.vectorValueValue();
            in.rows.reserve(std::min(items.size(), max_rows));
            for (const value& v : items) {
                // The cap is tested before the entry is decoded, so dropped entries are not
                // checked either: with max_rows 2, the list "1", "2", "x" gives 1 and 2 and does
                // not throw.
                if (in.rows.size() >= max_rows) break;
                in.rows.push_back(row_number(v));
            }
        }
    } else if (in.mtype == SAMP_HUB_DISCONNECT) {
        in.reason = string_member(p, "reason");
    }
}

}  // namespace

SampIncoming decode_samp_call(const std::string& method, const xmlrpc_c::paramList& params, std::size_t max_rows) {
    SampIncoming in;
    // SampDecodeError is no girerr::error, so the errors thrown by the checks below pass the
    // handler with their own text.
    try {
        if (method == "samp.client.receiveNotification") {
            in.kind = SampIncoming::Kind::notification;
            if (params.size() != 3) throw SampDecodeError("receiveNotification takes 3 arguments");
            in.private_key = string_param(params, 0, "private-key");
            in.sender = string_param(params, 1, "sender-id");
            decode_message(params[2], in, max_rows);
        } else if (method == "samp.client.receiveCall") {
            in.kind = SampIncoming::Kind::call;
            if (params.size() != 4) throw SampDecodeError("receiveCall takes 4 arguments");
            in.private_key = string_param(params, 0, "private-key");
            in.sender = string_param(params, 1, "sender-id");
            in.msg_id = string_param(params, 2, "msg-id");
            decode_message(params[3], in, max_rows);
        } else if (method == "samp.client.receiveResponse") {
            in.kind = SampIncoming::Kind::response;
            // Four arguments are required, but the fourth, the response itself, is not decoded.
            if (params.size() != 4) throw SampDecodeError("receiveResponse takes 4 arguments");
            in.private_key = string_param(params, 0, "private-key");
            in.sender = string_param(params, 1, "responder-id");
            in.msg_id = string_param(params, 2, "msg-tag");
        } else {
            // The name is the caller's text, so it is cut to keep the error short.
            throw SampDecodeError("unknown method " + method.substr(0, 80));
        }
    } catch (const girerr::error& e) {
        // xmlrpc-c's own type errors (a value read as the wrong type)
        throw SampDecodeError(e.what());
    }
    return in;
}

SampIncoming decode_samp_call_xml(const std::string& xml) {
    std::string method;
    xmlrpc_c::paramList params;
    try {
        xmlrpc_c::xml::parseCall(xml, &method, &params);
    } catch (const girerr::error& e) {
        throw SampDecodeError(std::string("not an XML-RPC call: ") + e.what());
    }
    return decode_samp_call(method, params);
}

SampLockFile parse_samp_lock_file(std::string_view text) {
    SampLockFile lock;
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        std::string_view line = trim_whitespace(text.substr(0, nl));
        // The last line may lack a newline. It needs its own case: npos + 1 wraps to 0, and the
        // same text would be read again without end.
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        if (line.empty() || line.front() == '#') continue;
        // The first "=" splits the line, so "a=b=c" gives the key "a" and the value "b=c". A
        // repeated key keeps its last value.
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        lock.entries[std::string(trim_whitespace(line.substr(0, eq)))] = std::string(trim_whitespace(line.substr(eq + 1)));
    }
    auto get = [&](const char* key) {
        auto it = lock.entries.find(key);
        return it == lock.entries.end() ? std::string() : it->second;
    };
    lock.secret = get("samp.secret");
    lock.xmlrpc_url = get("samp.hub.xmlrpc.url");
    // An entry that is present but has no value counts as missing.
    if (lock.secret.empty()) throw std::runtime_error("the SAMP lock file has no samp.secret");
    if (lock.xmlrpc_url.empty()) throw std::runtime_error("the SAMP lock file has no samp.hub.xmlrpc.url");
    return lock;
}

// Differences are gathered with OR and judged after the last byte, so an early mismatch does not
// shorten the loop. Keys of different length return at once.
bool samp_keys_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
    return diff == 0;
}

}  // namespace pelorn
