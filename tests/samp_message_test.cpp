// Incoming SAMP calls as the hub sends them (XML-RPC request bodies), and the lock file.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ui/samp/samp_message.h"

namespace pelorn {
namespace {

// The text goes in without XML escaping, so values passed here must hold no markup characters such
// as < or &.
std::string str(const std::string& s) { return "<value><string>" + s + "</string></value>"; }
std::string member(const std::string& name, const std::string& value) {
    return "<member><name>" + name + "</name>" + value + "</member>";
}
std::string strct(const std::string& members) { return "<value><struct>" + members + "</struct></value>"; }
// Each entry of params must already be a complete value element, as str and strct build them. An
// empty list gives a call without arguments.
std::string call(const std::string& method, const std::vector<std::string>& params) {
    std::string x = "<?xml version=\"1.0\"?><methodCall><methodName>" + method + "</methodName><params>";
    for (const std::string& p : params) x += "<param>" + p + "</param>";
    return x + "</params></methodCall>";
}
// Builds the map that ends the argument list: third after key and sender in a notification, fourth
// in a call, where the message id comes before it.
std::string message(const std::string& mtype, const std::string& params) {
    return strct(member("samp.mtype", str(mtype)) + member("samp.params", strct(params)));
}

TEST(SampMessage, DecodesSelectionsFromNotificationsAndCalls) {
    // The arguments are positional: private key, sender, then the message map. The fields checked
    // below come from all three, so a shift by one place would show at once.
    SampIncoming in = decode_samp_call_xml(call(
        "samp.client.receiveNotification",
        {str("key"), str("c2"),
         message("table.highlight.row", member("table-id", str("pelorn-table-1")) + member("url", str("file:///t.vot")) +
                                            member("row", str(" 17 ")))}));
    EXPECT_EQ(in.kind, SampIncoming::Kind::notification);
    EXPECT_EQ(in.private_key, "key");
    EXPECT_EQ(in.sender, "c2");
    EXPECT_EQ(in.mtype, "table.highlight.row");
    EXPECT_EQ(in.table_id, "pelorn-table-1");
    EXPECT_EQ(in.url, "file:///t.vot");
    // The row was sent as " 17 ", so blanks around the digits are tolerated. A single row lands in
    // the same list that row-list fills.
    EXPECT_EQ(in.rows, (std::vector<std::int64_t>{17}));

    // A call, with a row list mixing SAMP's string integers and plain XML-RPC integers.
    in = decode_samp_call_xml(call(
        "samp.client.receiveCall",
        {str("key"), str("c3"), str("msg-9"),
         message("table.select.rowList",
                 member("table-id", str("t")) +
                     member("row-list", "<value><array><data>" + str("3") + "<value><int>1</int></value>" + str("-2") +
                                            "</data></array></value>"))}));
    EXPECT_EQ(in.kind, SampIncoming::Kind::call);
    EXPECT_EQ(in.msg_id, "msg-9");
    // Order is kept as sent, both spellings of an integer are accepted, and the decoder does no
    // range check: -2 comes through for the receiver to judge.
    EXPECT_EQ(in.rows, (std::vector<std::int64_t>{3, 1, -2}));

    // Administrative messages need no parameters.
    in = decode_samp_call_xml(call("samp.client.receiveNotification",
                                   {str("key"), str("hub"), strct(member("samp.mtype", str("samp.hub.event.shutdown")))}));
    // This map has no samp.params member at all, and decoding must still succeed. A samp.params of
    // the wrong type is refused, as the next test shows.
    EXPECT_EQ(in.mtype, "samp.hub.event.shutdown");
    in = decode_samp_call_xml(call("samp.client.receiveNotification",
                                   {str("key"), str("hub"), message("samp.hub.disconnect", member("reason", str("bye")))}));
    EXPECT_EQ(in.reason, "bye");
}

TEST(SampMessage, RefusesMalformedCalls) {
    const std::string highlight_rows = member("table-id", str("t"));
    // Helpers build well-formed XML around the broken part, so the refusal must come from the
    // decoder's own checks. "4x" starts with a digit, so a parser that stops at the first bad
    // character would wrongly read 4. The 20-digit row exceeds the largest signed 64-bit value,
    // 9223372036854775807, which has 19 digits.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"not XML-RPC", "<html/>"},
        {"not XML", "\x01\x02garbage"},
        {"unknown method", call("samp.client.other", {str("k"), str("c"), message("x", "")})},
        {"too few arguments", call("samp.client.receiveNotification", {str("k"), str("c")})},
        {"key not a string", call("samp.client.receiveNotification", {"<value><int>1</int></value>", str("c"), message("x", "")})},
        {"message not a map", call("samp.client.receiveNotification", {str("k"), str("c"), str("m")})},
        {"no mtype", call("samp.client.receiveNotification", {str("k"), str("c"), strct("")})},
        {"params not a map", call("samp.client.receiveNotification",
                                  {str("k"), str("c"), strct(member("samp.mtype", str("x")) + member("samp.params", str("p")))})},
        {"highlight without row", call("samp.client.receiveNotification", {str("k"), str("c"), message("table.highlight.row", highlight_rows)})},
        {"row not a number", call("samp.client.receiveNotification",
                                  {str("k"), str("c"), message("table.highlight.row", member("row", str("4x")))})},
        {"row beyond 64 bits", call("samp.client.receiveNotification",
                                    {str("k"), str("c"), message("table.highlight.row", member("row", str("99999999999999999999")))})},
        {"row-list not a list", call("samp.client.receiveNotification",
                                     {str("k"), str("c"), message("table.select.rowList", member("row-list", str("1")))})},
        {"table-id not a string", call("samp.client.receiveNotification",
                                       {str("k"), str("c"), message("table.highlight.row", member("table-id", "<value><int>1</int></value>") + member("row", str("1")))})},
    };
    // The case name is printed on failure, since every case shares this one line.
    for (const auto& [what, xml] : cases) EXPECT_THROW(decode_samp_call_xml(xml), SampDecodeError) << what;
}

TEST(SampMessage, ReadsTheLockFile) {
    // The lines mix the forms a reader must cope with. "samp.secret=abc=def" splits at the first
    // equals sign only and loses its carriage return, blanks around the sign are dropped, and the
    // comment, the empty line and the line without a sign are passed over.
    SampLockFile lock = parse_samp_lock_file(
        "# SAMP Standard Profile lock file\n\nsamp.secret=abc=def\r\nsamp.hub.xmlrpc.url = http://127.0.0.1:4321/xmlrpc\n"
        "samp.profile.version=1.3\nno equals sign\n");
    EXPECT_EQ(lock.secret, "abc=def");
    EXPECT_EQ(lock.xmlrpc_url, "http://127.0.0.1:4321/xmlrpc");
    EXPECT_EQ(lock.entries.at("samp.profile.version"), "1.3");
    // Secret and URL are both required. This text lacks the secret and the next one the URL, so
    // each check is tried alone.
    EXPECT_THROW(parse_samp_lock_file("samp.hub.xmlrpc.url=http://x/\n"), std::runtime_error);
    EXPECT_THROW(parse_samp_lock_file("samp.secret=s\n"), std::runtime_error);

    EXPECT_TRUE(samp_keys_equal("k-1", "k-1"));
    EXPECT_FALSE(samp_keys_equal("k-1", "k-2"));
    // A key that merely begins with the other one is not equal, so the lengths count too.
    EXPECT_FALSE(samp_keys_equal("k-1", "k-12"));
}

}  // namespace
}  // namespace pelorn
