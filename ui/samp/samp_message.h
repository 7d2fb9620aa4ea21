#pragma once
// The messages a SAMP hub delivers to Pelorn's callback server, decoded from their
// XML-RPC form, and the hub's lock file. Nothing here needs Qt or a running server, so
// the decoding is tested and fuzzed on its own.

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace xmlrpc_c {
class paramList;
}

namespace pelorn {

// The message types Pelorn subscribes to and sends.
inline constexpr std::string_view SAMP_HIGHLIGHT_ROW = "table.highlight.row";
inline constexpr std::string_view SAMP_SELECT_ROW_LIST = "table.select.rowList";
inline constexpr std::string_view SAMP_HUB_SHUTDOWN = "samp.hub.event.shutdown";
inline constexpr std::string_view SAMP_HUB_DISCONNECT = "samp.hub.disconnect";
// Every administrative message of the hub (its shutdown and the disconnect among them).
inline constexpr std::string_view SAMP_HUB_ADMINISTRATIVE = "samp.hub.*";
inline constexpr std::string_view SAMP_LOAD_VOTABLE = "table.load.votable";
inline constexpr std::string_view SAMP_POINT_AT_SKY = "coord.pointAt.sky";

// A call that is not a well-formed SAMP client call; the server answers it with a fault.
struct SampDecodeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// One call from the hub: receiveNotification, receiveCall or receiveResponse.
struct SampIncoming {
    enum class Kind { notification, call, response };
    Kind kind = Kind::notification;
    std::string private_key;  // as the caller gave it; checked by the receiver
    std::string sender;       // the sending (or responding) client's id
    std::string msg_id;       // calls: the id to reply to; responses: the message tag
    std::string mtype;        // empty for responses
    // table.highlight.row / table.select.rowList
    std::string table_id;
    std::string url;
    std::vector<std::int64_t> rows;  // row indices of the table as sent
    // samp.hub.disconnect
    std::string reason;
};

// Decodes a call of `method` with `params`. Unknown methods, missing or mistyped
// arguments and unreadable row numbers throw SampDecodeError. Row lists are capped at
// `max_rows` entries (the rest is dropped: no table Pelorn sends is longer).
SampIncoming decode_samp_call(const std::string& method, const xmlrpc_c::paramList& params,
                              std::size_t max_rows = 50'000'000);

// The same from the XML-RPC request body (what the fuzz harness feeds).
SampIncoming decode_samp_call_xml(const std::string& xml);

// What the Standard Profile lock file tells: the hub's secret and its XML-RPC address.
struct SampLockFile {
    std::string secret;
    std::string xmlrpc_url;
    std::map<std::string, std::string> entries;  // every "key=value" line
};

// Reads the lock file's text: "key=value" lines, "#" comments and blank lines skipped.
// Throws std::runtime_error when the secret or the hub address is missing.
SampLockFile parse_samp_lock_file(std::string_view text);

// Compares two keys in time independent of where they differ.
bool samp_keys_equal(std::string_view a, std::string_view b);

}  // namespace pelorn
