/*
 * Makes Kafka packets out of Avro alerts and moves them to a test broker through librdkafka.
 * Packets come from sample container files, with their ids renumbered on request, from two small
 * built-in schemas, or from damaging a good packet. In a well-formed packet the key is the writer
 * schema as JSON and the value is one bare Avro record. Publisher::send only queues a packet;
 * flush() waits for the broker and reports lost ones. Errors found here are thrown as
 * std::runtime_error through fail().
 */
#include "tests/tools/kafka_testkit.h"

#include <avro.h>
#include <librdkafka/rdkafka.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace pelorn::testkit {

namespace {

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

// avro_strerror() holds the text of avro-c's latest error, so build this right after the failing
// call, before another avro-c call.
std::string avro_fail_text(const std::string& what) { return what + ": " + avro_strerror(); }

std::string read_all(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) fail("cannot open " + p.string());
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Avro's zig-zag varint.
std::int64_t read_long(std::string_view data, std::size_t& pos) {
    // Seven bits per byte, lowest first; a set top bit means more follow. Bytes AC 02 give 44 + (2
    // << 7) = 300, and undoing the zig-zag gives 150; a raw 3 gives 1 ^ -1 = -2. Data that ends
    // early, or ten bytes without an end, falls out of the loop and fails.
    std::uint64_t u = 0;
    for (int shift = 0; pos < data.size() && shift < 64; shift += 7) {
        auto b = static_cast<unsigned char>(data[pos++]);
        u |= static_cast<std::uint64_t>(b & 0x7f) << shift;
        if (!(b & 0x80)) return static_cast<std::int64_t>(u >> 1) ^ -static_cast<std::int64_t>(u & 1);
    }
    fail("bad varint in an Avro container header");
}

// The writer schema text of an object container file, exactly as stored in its header
// (avro-c only gives it back re-serialised, without logical types).
std::string container_schema_text(std::string_view file) {
    // The length is given because the magic is four bytes, not a C string. A file shorter than
    // that compares unequal and fails too.
    if (file.substr(0, 4) != std::string_view("Obj\x01", 4)) fail("not an Avro container file");
    std::size_t pos = 4;
    for (;;) {
        // The header is an Avro map: blocks of key and value pairs, ended by a block with count 0.
        // A negative count, say -2, means two entries with the block's byte size in front of them;
        // that size must be read to get past it.
        std::int64_t n = read_long(file, pos);
        if (n == 0) break;
        if (n < 0) {
            n = -n;
            read_long(file, pos);  // block size in bytes
        }
        for (std::int64_t i = 0; i < n; ++i) {
            std::int64_t klen = read_long(file, pos);
            std::string_view key = file.substr(pos, klen);
            pos += klen;
            std::int64_t vlen = read_long(file, pos);
            std::string_view value = file.substr(pos, vlen);
            pos += vlen;
            if (key == "avro.schema") return std::string(value);
        }
    }
    fail("no avro.schema in the container header");
}

// Measures first, then writes into a buffer of exactly that size. The result is the record body
// alone, with no container header and no schema, so a reader needs the schema from the packet key.
std::string encode(avro_value_t* v) {
    std::size_t size = 0;
    if (avro_value_sizeof(v, &size)) fail(avro_fail_text("avro_value_sizeof"));
    std::string buf(size, '\0');
    avro_writer_t w = avro_writer_memory(buf.data(), static_cast<int64_t>(size));
    int rc = avro_value_write(w, v);
    avro_writer_free(w);
    if (rc) fail(avro_fail_text("avro_value_write"));
    return buf;
}

// The value inside a union field (its current branch), or the field itself.
bool field(avro_value_t* rec, const char* name, avro_value_t* out) {
    // `out` refers to storage inside `rec`, not to a copy: setting it changes the record, and it
    // must not be released on its own. A missing field, or a union with no branch chosen, gives
    // false.
    avro_value_t f;
    if (avro_value_get_by_name(rec, name, &f, nullptr)) return false;
    if (avro_value_get_type(&f) == AVRO_UNION) return avro_value_get_current_branch(&f, out) == 0;
    *out = f;
    return true;
}

// Sets a nullable field (a union of the type and null) to a value or to null.
avro_value_t* branch(avro_value_t* rec, const char* name, bool null, avro_value_t* out) {
    avro_value_t f;
    if (avro_value_get_by_name(rec, name, &f, nullptr)) fail(std::string("no field ") + name);
    avro_schema_t us = avro_value_get_schema(&f);
    // Looks the branch up by type and not by position, so ["long", "null"] and ["null", "long"]
    // both work. With the first, null = false picks index 0 and null = true picks index 1. The
    // branch has to be chosen before a value can be set, which is why the setters below go through
    // here.
    for (size_t i = 0; i < avro_schema_union_size(us); ++i) {
        bool is_null = avro_typeof(avro_schema_union_branch(us, static_cast<int>(i))) == AVRO_NULL;
        if (is_null == null) {
            if (avro_value_set_branch(&f, static_cast<int>(i), out)) fail(avro_fail_text("set_branch"));
            if (null) avro_value_set_null(out);
            return out;
        }
    }
    fail(std::string("no matching branch for ") + name);
}

// An empty string is written as null. The length is size() + 1 because avro-c counts the closing
// NUL in a string's size.
void set_string(avro_value_t* rec, const char* name, const std::string& s) {
    avro_value_t b;
    if (s.empty())
        branch(rec, name, true, &b);
    else
        avro_value_set_string_len(branch(rec, name, false, &b), s.c_str(), s.size() + 1);
}
void set_double(avro_value_t* rec, const char* name, std::optional<double> d) {
    avro_value_t b;
    if (!d)
        branch(rec, name, true, &b);
    else
        avro_value_set_double(branch(rec, name, false, &b), *d);
}
// Apart from set_double because avro-c setters go by the schema type: a "float" field takes only
// avro_value_set_float. The value is narrowed to single precision.
void set_float(avro_value_t* rec, const char* name, std::optional<double> d) {
    avro_value_t b;
    if (!d)
        branch(rec, name, true, &b);
    else
        avro_value_set_float(branch(rec, name, false, &b), static_cast<float>(*d));
}
// Has no way to say null: 0 is written as the number 0.
void set_long(avro_value_t* rec, const char* name, std::int64_t v) {
    avro_value_t b;
    avro_value_set_long(branch(rec, name, false, &b), v);
}

// Owns a parsed schema and the class that values are made from. The JSON text is kept as given,
// because it becomes the key of the packets.
struct Schema {
    std::string json;
    avro_schema_t schema = nullptr;
    avro_value_iface_t* iface = nullptr;
    explicit Schema(std::string text) : json(std::move(text)) {
        if (avro_schema_from_json_length(json.data(), json.size(), &schema)) fail(avro_fail_text("schema"));
        iface = avro_generic_class_from_schema(schema);
    }
    ~Schema() {
        avro_value_iface_decref(iface);
        avro_schema_decref(schema);
    }
};

// Holds one reference to an Avro value and drops it at the end. Copying is barred because two
// owners would drop the same reference twice.
struct GenericValue {
    avro_value_t v;
    explicit GenericValue(avro_value_iface_t* iface) {
        if (avro_generic_value_new(iface, &v)) fail(avro_fail_text("value"));
    }
    ~GenericValue() { avro_value_decref(&v); }
    GenericValue(const GenericValue&) = delete;
};

// The Unix epoch, 1970-01-01 00:00 UTC, as a Julian date and as a Modified Julian Date; the two
// differ by 2400000.5.
constexpr double kUnixEpochJd = 2440587.5;
constexpr double kUnixEpochMjd = 40587.0;
// TAI has been 37 s ahead of UTC since 2017. As a constant it does not follow the smaller offsets
// of earlier years.
constexpr double kTaiMinusUtcSeconds = 37.0;

// Days with their fraction: 1970-01-02 12:00 UTC gives 1.5, which is JD 2440589.0. No time stays
// no time, so the alert field becomes null.
std::optional<double> days_since_unix_epoch(const std::optional<std::chrono::system_clock::time_point>& t) {
    if (!t) return std::nullopt;
    return std::chrono::duration<double>(t->time_since_epoch()).count() / 86400.0;
}

// librdkafka calls this from rd_kafka_poll() or rd_kafka_flush(), once per message, with the
// counter set as the opaque pointer. Only failures are counted.
void on_delivery(rd_kafka_t*, const rd_kafka_message_t* m, void* opaque) {
    if (m->err) static_cast<std::atomic<int>*>(opaque)->fetch_add(1);
}

// The caller owns the returned handle and must destroy it. `failures` may be null for clients that
// send no messages, as in the topic functions; otherwise the counter must outlive the handle.
rd_kafka_t* new_producer(const std::string& bootstrap, std::atomic<int>* failures, std::size_t max_message_bytes = 0) {
    char err[512];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    auto set = [&](const char* k, const std::string& v) {
        if (rd_kafka_conf_set(conf, k, v.c_str(), err, sizeof err) != RD_KAFKA_CONF_OK) fail(err);
    };
    set("bootstrap.servers", bootstrap);
    set("linger.ms", "20");
    set("queue.buffering.max.messages", "1000000");
    set("queue.buffering.max.kbytes", "1048576");
    set("batch.size", "4000000");
    // Tests read packets back in the order they were published: a batch retried after a
    // later one went through (a busy broker, a leader not yet known) must not overtake it.
    set("enable.idempotence", "true");
    // Zero keeps librdkafka's own limit on message size.
    if (max_message_bytes) set("message.max.bytes", std::to_string(max_message_bytes));
    if (failures) {
        rd_kafka_conf_set_opaque(conf, failures);
        rd_kafka_conf_set_dr_msg_cb(conf, on_delivery);
    }
    // An empty callback replaces the default one, which would write librdkafka's log lines to
    // stderr.
    rd_kafka_conf_set_log_cb(conf, [](const rd_kafka_t*, int, const char*, const char*) {});
    rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
    if (!rk) {
        // rd_kafka_new() takes over the configuration only when it succeeds; after a failure it is
        // still ours to free.
        rd_kafka_conf_destroy(conf);
        fail(std::string("producer: ") + err);
    }
    return rk;
}

// Only for a producer made with a counter: without one the opaque pointer is null and cannot be
// dereferenced.
std::atomic<int>& delivery_failures(rd_kafka_t* rk) { return *static_cast<std::atomic<int>*>(rd_kafka_opaque(rk)); }

}  // namespace

// The address from the environment wins; otherwise the first line of the file "bootstrap" in the
// broker folder is used. A variable that is set but empty counts as unset. An empty result means
// that there is no test broker.
std::string test_broker_bootstrap() {
    if (const char* env = std::getenv("PELORN_TEST_BOOTSTRAP"); env && *env) return env;
    if (const char* dir = std::getenv("PELORN_TEST_BROKER_DIR"); dir && *dir) {
        std::ifstream in(std::filesystem::path(dir) / "bootstrap");
        std::string line;
        if (std::getline(in, line)) return line;
    }
    return {};
}

// Admin requests need a client handle of either kind, so a producer does. The topics go out in one
// request with a single replica each, and the call waits up to 60 s for the answer. With exist_ok
// a topic that already exists is no error, though its partitions and settings stay as they were.
void create_topics(const std::string& bootstrap, const std::vector<std::string>& topics, int partitions,
                   bool exist_ok, const TopicConfig& config) {
    rd_kafka_t* rk = new_producer(bootstrap, nullptr);
    std::unique_ptr<rd_kafka_t, void (*)(rd_kafka_t*)> guard(rk, rd_kafka_destroy);
    char err[512];
    std::vector<rd_kafka_NewTopic_t*> news;
    for (const auto& t : topics) {
        rd_kafka_NewTopic_t* nt = rd_kafka_NewTopic_new(t.c_str(), partitions, 1, err, sizeof err);
        if (!nt) fail(std::string("NewTopic: ") + err);
        news.push_back(nt);
        for (const auto& [name, value] : config)
            if (rd_kafka_NewTopic_set_config(nt, name.c_str(), value.c_str()))
                fail("NewTopic config " + name);
    }
    rd_kafka_queue_t* q = rd_kafka_queue_new(rk);
    // Returns at once; the outcome arrives as an event on `q`. The request keeps its own copy of
    // the topic objects, so they can be freed whatever the outcome.
    rd_kafka_CreateTopics(rk, news.data(), news.size(), nullptr, q);
    rd_kafka_event_t* ev = rd_kafka_queue_poll(q, 60000);
    rd_kafka_NewTopic_destroy_array(news.data(), news.size());
    std::string problem;
    if (!ev) {
        problem = "CreateTopics timed out";
    } else if (rd_kafka_event_error(ev)) {
        problem = std::string("CreateTopics: ") + rd_kafka_event_error_string(ev);
    } else {
        // A request that succeeded as a whole can still hold errors for single topics, so each
        // result is looked at. The results belong to `ev` and must be read before it is destroyed.
        std::size_t n = 0;
        const rd_kafka_topic_result_t** res =
            rd_kafka_CreateTopics_result_topics(rd_kafka_event_CreateTopics_result(ev), &n);
        for (std::size_t i = 0; i < n; ++i) {
            rd_kafka_resp_err_t e = rd_kafka_topic_result_error(res[i]);
            if (e && !(exist_ok && e == RD_KAFKA_RESP_ERR_TOPIC_ALREADY_EXISTS))
                problem += std::string("topic ") + rd_kafka_topic_result_name(res[i]) + ": " + rd_kafka_err2str(e) +
                           "; ";
        }
    }
    if (ev) rd_kafka_event_destroy(ev);
    rd_kafka_queue_destroy(q);
    // Thrown only now, after the event and the queue are released, since nothing else would free
    // them.
    if (!problem.empty()) fail(problem);
}

// Works like create_topics(), but no topic error is excused: deleting a topic the broker does not
// know throws.
void delete_topics(const std::string& bootstrap, const std::vector<std::string>& topics) {
    rd_kafka_t* rk = new_producer(bootstrap, nullptr);
    std::unique_ptr<rd_kafka_t, void (*)(rd_kafka_t*)> guard(rk, rd_kafka_destroy);
    std::vector<rd_kafka_DeleteTopic_t*> dels;
    for (const auto& t : topics) dels.push_back(rd_kafka_DeleteTopic_new(t.c_str()));
    rd_kafka_queue_t* q = rd_kafka_queue_new(rk);
    rd_kafka_DeleteTopics(rk, dels.data(), dels.size(), nullptr, q);
    rd_kafka_event_t* ev = rd_kafka_queue_poll(q, 60000);
    rd_kafka_DeleteTopic_destroy_array(dels.data(), dels.size());
    std::string problem;
    if (!ev) {
        problem = "DeleteTopics timed out";
    } else if (rd_kafka_event_error(ev)) {
        problem = std::string("DeleteTopics: ") + rd_kafka_event_error_string(ev);
    } else {
        std::size_t n = 0;
        const rd_kafka_topic_result_t** res =
            rd_kafka_DeleteTopics_result_topics(rd_kafka_event_DeleteTopics_result(ev), &n);
        for (std::size_t i = 0; i < n; ++i)
            if (rd_kafka_resp_err_t e = rd_kafka_topic_result_error(res[i]))
                problem += std::string("topic ") + rd_kafka_topic_result_name(res[i]) + ": " + rd_kafka_err2str(e) +
                           "; ";
    }
    if (ev) rd_kafka_event_destroy(ev);
    rd_kafka_queue_destroy(q);
    if (!problem.empty()) fail(problem);
}

// The process id keeps parallel test programs apart, the time separates runs, and the counter
// separates calls within one millisecond. Prefix "a" may give a_4121_1700000000000_0, then
// a_4121_1700000000003_1.
std::string unique_topic(std::string_view prefix) {
    static std::atomic<int> counter{0};
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    return std::string(prefix) + "_" + std::to_string(getpid()) + "_" + std::to_string(now) + "_" +
           std::to_string(counter++);
}

// The failure counter lives on the heap because librdkafka holds its address as the opaque
// pointer. The destructor finds it there again and frees it.
Publisher::Publisher(const std::string& bootstrap, std::size_t max_message_bytes)
    : rk_(new_producer(bootstrap, new std::atomic<int>(0), max_message_bytes)) {}

// The order matters: the counter's address is read while the handle exists, and the counter is
// freed after the handle, because delivery reports may still write to it. Failures are not
// reported here, so a test that cares must call flush() first.
Publisher::~Publisher() {
    auto* failures = &delivery_failures(rk_);
    rd_kafka_flush(rk_, 10000);
    rd_kafka_destroy(rk_);
    delete failures;
}

// Queues one packet. The payload is copied, so `p` may go as soon as this returns. A null_value
// packet is sent with no value, which Kafka treats differently from an empty one. An error here
// concerns queueing only; a failed delivery shows up in flush().
void Publisher::send(const std::string& topic, const Packet& p, int partition) {
    for (;;) {
        void* value = p.null_value ? nullptr : const_cast<char*>(p.value.data());
        std::size_t len = p.null_value ? 0 : p.value.size();
        rd_kafka_resp_err_t err =
            rd_kafka_producev(rk_, RD_KAFKA_V_TOPIC(topic.c_str()), RD_KAFKA_V_PARTITION(partition),
                              RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY), RD_KAFKA_V_KEY(p.key.data(), p.key.size()),
                              RD_KAFKA_V_VALUE(value, len), RD_KAFKA_V_END);
        if (!err) break;
        if (err != RD_KAFKA_RESP_ERR__QUEUE_FULL) fail(std::string("produce: ") + rd_kafka_err2str(err));
        // A full queue is no failure: polling serves delivery reports, which frees the places of
        // finished messages, and then the send is tried again.
        rd_kafka_poll(rk_, 50);
    }
    rd_kafka_poll(rk_, 0);
}

// Waits until the queue is empty. A timeout throws before the counter is looked at. The exchange
// sets the counter back to 0, so the next flush() reports only newer failures.
void Publisher::flush(std::chrono::milliseconds timeout) {
    rd_kafka_resp_err_t err = rd_kafka_flush(rk_, static_cast<int>(timeout.count()));
    if (err) fail(std::string("flush: ") + rd_kafka_err2str(err));
    if (int n = delivery_failures(rk_).exchange(0)) fail(std::to_string(n) + " message(s) were not delivered");
}

// With count 0 the records come out once each with their ids untouched. Otherwise the file is
// repeated as often as needed: 3 records and count 5 use records 0, 1, 2, 0, 1 with ids first_id
// to first_id + 4. A file without records gives no packets, whatever the count.
std::vector<Packet> renamed_sample_packets(const std::filesystem::path& avro_file, std::size_t count,
                                           std::int64_t first_id) {
    std::string file = read_all(avro_file);
    std::string schema_text = container_schema_text(file);
    avro_file_reader_t reader;
    if (avro_file_reader(avro_file.c_str(), &reader)) fail(avro_fail_text("open " + avro_file.string()));
    avro_schema_t ws = avro_file_reader_get_writer_schema(reader);
    avro_value_iface_t* iface = avro_generic_class_from_schema(ws);
    std::vector<std::unique_ptr<GenericValue>> records;
    for (;;) {
        auto v = std::make_unique<GenericValue>(iface);
        if (avro_file_reader_read_value(reader, &v->v)) break;
        records.push_back(std::move(v));
    }
    avro_file_reader_close(reader);

    std::vector<Packet> out;
    std::size_t n = count ? count : records.size();
    out.reserve(n);
    for (std::size_t i = 0; i < n && !records.empty(); ++i) {
        // A record is edited in place and used again on the next round. That works because
        // encode() has already copied its bytes, and the same id fields are overwritten each time.
        avro_value_t* rec = &records[i % records.size()]->v;
        if (count) {
            std::int64_t id = first_id + static_cast<std::int64_t>(i);
            avro_value_t f;
            // Fields that are absent, null or of another type are left alone, so one loop serves
            // the samples of both surveys.
            if (field(rec, "objectId", &f) && avro_value_get_type(&f) == AVRO_STRING) {
                char name[32];
                // Nine digits at the most: id 42 gives ZTF000000042. Ids that differ by a multiple
                // of 1000000000 get the same name, while candid keeps the full number.
                std::snprintf(name, sizeof name, "ZTF%09lld", static_cast<long long>(id % 1000000000));
                avro_value_set_string(&f, name);
            }
            if (field(rec, "candid", &f) && avro_value_get_type(&f) == AVRO_INT64) avro_value_set_long(&f, id);
            if (field(rec, "diaSourceId", &f) && avro_value_get_type(&f) == AVRO_INT64) avro_value_set_long(&f, id);
            avro_value_t src;
            // LSST alerts may carry the id at the top and again inside diaSource; both get the
            // same number.
            if (field(rec, "diaSource", &src) && field(&src, "diaSourceId", &f) &&
                avro_value_get_type(&f) == AVRO_INT64)
                avro_value_set_long(&f, id);
        }
        out.push_back({schema_text, encode(rec)});
    }
    // Values go before the class they were made from, and the class before its schema.
    records.clear();
    avro_value_iface_decref(iface);
    avro_schema_decref(ws);
    return out;
}

std::vector<Packet> sample_packets(const std::filesystem::path& avro_file) {
    return renamed_sample_packets(avro_file, 0, 0);
}

// The nullable fields are unions, as branch() needs, while "candidate" is a plain record that is
// reached directly. A field renamed here must be renamed in ztf_alert() too, or the setter throws.
std::string ztf_alert_schema() {
    return R"({"type": "record", "name": "topLevelRecord", "fields": [)"
           R"({"name": "candid", "type": ["long", "null"]}, {"name": "objectId", "type": ["string", "null"]}, )"
           R"({"name": "candidate", "type": {"type": "record", "name": "topLevelRecord.candidate", "fields": [)"
           R"({"name": "jd", "type": ["double", "null"]}, {"name": "fid", "type": ["int", "null"]}, )"
           R"({"name": "magpsf", "type": ["float", "null"]}, {"name": "ra", "type": ["double", "null"]}, )"
           R"({"name": "dec", "type": ["double", "null"]}, {"name": "ssnamenr", "type": ["string", "null"]}]}}, )"
           R"({"name": "cdsxmatch", "type": ["string", "null"]}]})";
}

// diaSource and ssSource are plain records inside the alert, and the id stands both at the top and
// in diaSource. The names must match those lsst_alert() sets.
std::string lsst_alert_schema() {
    return R"({"type": "record", "name": "topLevelRecord", "fields": [)"
           R"({"name": "diaSourceId", "type": ["long", "null"]}, )"
           R"({"name": "diaSource", "type": {"type": "record", "name": "topLevelRecord.diaSource", "fields": [)"
           R"({"name": "diaSourceId", "type": ["long", "null"]}, )"
           R"({"name": "midpointMjdTai", "type": ["double", "null"]}, {"name": "ra", "type": ["double", "null"]}, )"
           R"({"name": "dec", "type": ["double", "null"]}, {"name": "psfFlux", "type": ["float", "null"]}, )"
           R"({"name": "band", "type": ["string", "null"]}]}}, )"
           R"({"name": "ssSource", "type": {"type": "record", "name": "topLevelRecord.ssSource", "fields": [)"
           R"({"name": "designation", "type": ["string", "null"]}]}}, )"
           R"({"name": "objectId", "type": ["string", "null"]}, {"name": "cdsxmatch", "type": ["string", "null"]}]})";
}

// The schema is parsed on the first call and kept until the program ends. Each nullable field must
// be set, to null if need be, because a union with no branch chosen cannot be encoded.
Packet ztf_alert(const AlertSpec& spec) {
    static Schema schema(ztf_alert_schema());
    GenericValue v(schema.iface);
    set_long(&v.v, "candid", spec.id);
    set_string(&v.v, "objectId", spec.object_id);
    avro_value_t cand;
    avro_value_get_by_name(&v.v, "candidate", &cand, nullptr);
    std::optional<double> days = days_since_unix_epoch(spec.observed);
    // Days since 1970 plus the epoch's Julian date: 20000 days give 2460587.5.
    set_double(&cand, "jd", days ? std::optional<double>(*days + kUnixEpochJd) : std::nullopt);
    avro_value_t b;
    avro_value_set_int(branch(&cand, "fid", false, &b), 1);
    set_float(&cand, "magpsf", spec.mag);
    set_double(&cand, "ra", spec.ra);
    set_double(&cand, "dec", spec.dec);
    set_string(&cand, "ssnamenr", spec.ssnamenr);
    set_string(&v.v, "cdsxmatch", spec.cdsxmatch);
    return {schema.json, encode(&v.v)};
}

// Builds the LSST form from the same AlertSpec as ztf_alert(): the magnitude becomes a flux,
// ssnamenr becomes the designation, and the time is given in TAI.
Packet lsst_alert(const AlertSpec& spec) {
    static Schema schema(lsst_alert_schema());
    GenericValue v(schema.iface);
    set_long(&v.v, "diaSourceId", spec.id);
    avro_value_t src;
    avro_value_get_by_name(&v.v, "diaSource", &src, nullptr);
    set_long(&src, "diaSourceId", spec.id);
    std::optional<double> days = days_since_unix_epoch(spec.observed);
    // UTC days become an MJD in TAI by adding 37 / 86400, about 0.000428 day: 20000 days give
    // 60587.000428.
    set_double(&src, "midpointMjdTai",
               days ? std::optional<double>(*days + kUnixEpochMjd + kTaiMinusUtcSeconds / 86400.0) : std::nullopt);
    set_double(&src, "ra", spec.ra);
    set_double(&src, "dec", spec.dec);
    // A flux in nJy for the magnitude asked: m = 31.4 - 2.5 log10(flux).
    set_float(&src, "psfFlux", spec.mag ? std::optional<double>(std::pow(10.0, (31.4 - *spec.mag) / 2.5))
                                        : std::nullopt);
    set_string(&src, "band", "r");
    avro_value_t sso;
    avro_value_get_by_name(&v.v, "ssSource", &sso, nullptr);
    set_string(&sso, "designation", spec.ssnamenr);
    set_string(&v.v, "objectId", spec.object_id);
    set_string(&v.v, "cdsxmatch", spec.cdsxmatch);
    return {schema.json, encode(&v.v)};
}

// Four packets, each wrong in one way, all taken from a valid alert with default values. The key
// or value not under test stays good, so a reader trips over the intended damage.
std::vector<Packet> malformed_packets() {
    Packet good = ztf_alert({});
    std::vector<Packet> out;
    out.push_back({"2.7_3.10.0", good.value});                                      // old-style version key
    out.push_back({good.key, good.value.substr(0, good.value.size() / 2)});         // cut short
    out.push_back({good.key, good.value + std::string("\x01\x02\x03", 3)});         // trailing bytes
    Packet none{good.key, ""};
    none.null_value = true;                                                          // no value at all
    out.push_back(none);
    return out;
}

}  // namespace pelorn::testkit
