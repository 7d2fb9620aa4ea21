#include "stream/kafka_alert_consumer.h"

#include <librdkafka/rdkafka.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "model/avro_decoder.h"
#include "model/json.h"
#include "model/text_match.h"
#include "model/usable_cores.h"
#include "model/value_format.h"

namespace pelorn {

// librdkafka retries through most client-level errors by itself; the ones kept as a
// failure of the next poll mean that it cannot go on: every broker is down (the servers
// went away), the credentials were refused, or a fatal error.
struct KafkaAlertConsumer::ClientErrors {
    std::mutex mutex;
    std::string last;                   // the latest error but "all brokers down": the cause
    std::optional<std::string> failure;
    std::string secret;                 // a password to keep out of every text

    std::string redact(std::string text) const { return mask_secret(std::move(text), secret); }
};

namespace {

void on_client_error(rd_kafka_t* rk, int err, const char* reason, void* opaque) {
    auto* errors = static_cast<KafkaAlertConsumer::ClientErrors*>(opaque);
    auto code = static_cast<rd_kafka_resp_err_t>(err);
    std::string text = std::string(rd_kafka_err2name(code)) + ": " + (reason ? reason : rd_kafka_err2str(code));
    if (code == RD_KAFKA_RESP_ERR__FATAL) {
        char fatal[512] = "";
        code = rd_kafka_fatal_error(rk, fatal, sizeof fatal);
        text = std::string(rd_kafka_err2name(code)) + ": " + fatal;
    }
    std::lock_guard lock(errors->mutex);
    text = errors->redact(text);
    if (err != RD_KAFKA_RESP_ERR__ALL_BROKERS_DOWN) errors->last = text;  // keeps the cause beside the summary
    if (err == RD_KAFKA_RESP_ERR__ALL_BROKERS_DOWN || err == RD_KAFKA_RESP_ERR__AUTHENTICATION ||
        err == RD_KAFKA_RESP_ERR__FATAL)
        if (!errors->failure) errors->failure = text;
}

bool nonempty_text(const Value* v) { return v && !v->is_absent() && !plain_text(*v).empty(); }

// Keys this consumer sets itself; a registration cannot override them.
constexpr std::array<std::string_view, 9> kOwnProperties{
    "bootstrap.servers", "group.id",        "auto.offset.reset", "max.poll.interval.ms",    "security.protocol",
    "sasl.mechanisms",   "sasl.username",   "sasl.password",     "enable.auto.offset.store"};

std::string error_text(rd_kafka_resp_err_t err) {
    return std::string(rd_kafka_err2name(err)) + ": " + rd_kafka_err2str(err);
}

struct MetadataGuard {
    const rd_kafka_metadata_t* md = nullptr;
    ~MetadataGuard() {
        if (md) rd_kafka_metadata_destroy(md);
    }
};

// Throws when the server does not have `topic`, with the text librdkafka itself gives
// when a subscribed topic is missing.
void check_topic(rd_kafka_t* rk, const std::string& topic, std::chrono::milliseconds timeout,
                 KafkaAlertConsumer::ClientErrors& errors) {
    rd_kafka_topic_t* rkt = rd_kafka_topic_new(rk, topic.c_str(), nullptr);
    if (!rkt) throw FinkClientError("Cannot use the topic '" + topic + "': " + error_text(rd_kafka_last_error()));
    // Asked in short rounds, so a failure librdkafka already knows of (refused credentials,
    // every server down) ends the wait at once.
    MetadataGuard guard;
    rd_kafka_resp_err_t err = RD_KAFKA_RESP_ERR__TIMED_OUT;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    bool gave_up = false;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        err = rd_kafka_metadata(rk, 0, rkt, &guard.md, static_cast<int>(std::min<long long>(left.count(), 500)));
        if (!err) break;
        rd_kafka_poll(rk, 0);  // serves the error callback
        std::lock_guard lock(errors.mutex);
        if ((gave_up = errors.failure.has_value())) break;
    }
    rd_kafka_topic_destroy(rkt);
    if (err) {
        std::string last;
        std::optional<std::string> failure;
        {
            std::lock_guard lock(errors.mutex);
            last = errors.last;
            failure = errors.failure;
        }
        if (gave_up && failure)
            throw FinkClientError("Cannot connect to the Kafka server: " + *failure +
                                  (last.empty() || last == *failure ? "" : " (" + last + ")"));
        throw FinkClientError("The Kafka server did not describe the topic '" + topic + "' (" + error_text(err) +
                              "). Check the server address and the network." +
                              (last.empty() ? "" : " Last client error: " + last));
    }
    for (int i = 0; i < guard.md->topic_cnt; ++i) {
        const rd_kafka_metadata_topic_t& t = guard.md->topics[i];
        if (topic != t.topic) continue;
        if (t.err)
            throw FinkClientError("Subscribed topic not available: " + topic + ": " + rd_kafka_err2str(t.err));
        return;
    }
    throw FinkClientError("Subscribed topic not available: " + topic + ": " +
                          rd_kafka_err2str(RD_KAFKA_RESP_ERR_UNKNOWN_TOPIC_OR_PART));
}

// Whether `text` repeats one of the configuration's values (short ones aside).
bool repeats_a_value(std::string_view text, const Value& config) {
    for (std::size_t i = 0; i < config.size() && config.is_map(); ++i) {
        std::string v = plain_text(config.at(i));
        if (v.size() >= 4 && text.find(v) != std::string_view::npos) return true;
    }
    return false;
}

void quiet_log(const rd_kafka_t*, int, const char*, const char*) {}

const std::string kDestroyHung = "the Kafka client did not end within " +
                                 std::to_string(KAFKA_CLOSE_TIMEOUT.count() / 1000) + " seconds";

// Destroys the client on a thread of its own and waits for it at most `timeout`.
// librdkafka 2.0 can hang in its destroy for good (one of its broker threads never lets go,
// as after the subscribed topic was deleted under the consumer); the query must end all the
// same, so a destroy that has not ended in time is left running and the client's memory to
// it, together with `keep` (what the client's callbacks point at).
bool destroy_within(rd_kafka_t* rk, int flags, std::chrono::milliseconds timeout, std::shared_ptr<const void> keep) {
    auto ended = std::make_shared<std::promise<void>>();
    std::future<void> done = ended->get_future();
    try {
        std::thread([rk, flags, ended, keep] {
            rd_kafka_destroy_flags(rk, flags);
            ended->set_value();
        }).detach();
    } catch (const std::system_error&) {  // no thread to be had: destroy here, come what may
        rd_kafka_destroy_flags(rk, flags);
        return true;
    }
    return done.wait_for(timeout) == std::future_status::ready;
}

}  // namespace

bool is_valid_topic_name(std::string_view topic) {
    if (topic.empty() || topic.size() > 249) return false;
    return std::all_of(topic.begin(), topic.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-';
    });
}

std::vector<std::pair<std::string, std::string>> kafka_consumer_properties(const Value& config) {
    std::vector<std::pair<std::string, std::string>> props;
    for (std::size_t i = 0; i < config.size() && config.is_map(); ++i) {
        std::string_view key = config.key_at(i);
        if (key.find('.') == std::string_view::npos || config.at(i).is_absent()) continue;
        if (std::find(kOwnProperties.begin(), kOwnProperties.end(), key) != kOwnProperties.end()) continue;
        props.emplace_back(key, plain_text(config.at(i)));
    }
    props.emplace_back("bootstrap.servers", plain_text(config.get("bootstrap.servers")));
    props.emplace_back("group.id", plain_text(config.get("group.id")));
    props.emplace_back("auto.offset.reset", "earliest");
    if (const Value* v = config.find("max.poll.interval.ms"); v && !v->is_absent())
        props.emplace_back("max.poll.interval.ms", plain_text(*v));
    const Value* user = config.find("username");
    const Value* password = config.find("password");
    if (nonempty_text(user) && password && !password->is_absent()) {
        props.emplace_back("security.protocol", "sasl_plaintext");
        props.emplace_back("sasl.mechanisms", "SCRAM-SHA-512");
        props.emplace_back("sasl.username", plain_text(*user));
        props.emplace_back("sasl.password", plain_text(*password));
    }
    return props;
}

// Decoding a large alert costs more than reading it, so the messages of a batch are
// decoded by the polling thread and helper threads together.
class KafkaAlertConsumer::DecodeCrew {
public:
    explicit DecodeCrew(unsigned helpers) {
        for (unsigned i = 0; i < helpers; ++i) threads_.emplace_back([this] { help(); });
    }
    ~DecodeCrew() {
        {
            std::lock_guard lock(mutex_);
            quit_ = true;
        }
        start_.notify_all();
        for (auto& t : threads_) t.join();
    }
    std::size_t helpers() const { return threads_.size(); }

    // Runs job(i) for every i below n, on this thread and the helpers; `job` must not throw.
    void run(std::size_t n, const std::function<void(std::size_t)>& job) {
        {
            std::lock_guard lock(mutex_);
            job_ = &job;
            n_ = n;
            next_ = 0;
            busy_ = threads_.size();
            ++round_;
        }
        start_.notify_all();
        work();
        std::unique_lock lock(mutex_);
        finished_.wait(lock, [&] { return busy_ == 0; });
        job_ = nullptr;
    }

private:
    void work() {
        for (std::size_t i = next_++; i < n_; i = next_++) (*job_)(i);
    }
    void help() {
        std::uint64_t seen = 0;
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                start_.wait(lock, [&] { return quit_ || round_ != seen; });
                if (quit_) return;
                seen = round_;
            }
            work();
            {
                std::lock_guard lock(mutex_);
                --busy_;
            }
            finished_.notify_one();
        }
    }

    std::mutex mutex_;
    std::condition_variable start_, finished_;
    const std::function<void(std::size_t)>* job_ = nullptr;
    std::size_t n_ = 0;
    std::atomic<std::size_t> next_{0};
    std::size_t busy_ = 0;
    std::uint64_t round_ = 0;
    bool quit_ = false;
    std::vector<std::thread> threads_;
};

std::unique_ptr<KafkaAlertConsumer> KafkaAlertConsumer::create(const std::vector<std::string>& topics,
                                                               const Value& config,
                                                               std::chrono::milliseconds metadata_timeout) {
    if (topics.empty()) throw FinkClientError("No topic to subscribe to.");
    for (const auto& t : topics)
        if (!is_valid_topic_name(t))
            throw FinkClientError("Invalid topic name '" + sanitize_utf8(t.substr(0, 300)) +
                                  "': a Kafka topic name has 1 to 249 letters, digits, '.', '_' or '-'.");

    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    char errstr[512];
    for (const auto& [key, value] : kafka_consumer_properties(config)) {
        rd_kafka_conf_res_t res = rd_kafka_conf_set(conf, key.c_str(), value.c_str(), errstr, sizeof errstr);
        if (res == RD_KAFKA_CONF_UNKNOWN) continue;  // not a librdkafka property: the registration's own
        if (res != RD_KAFKA_CONF_OK) {
            rd_kafka_conf_destroy(conf);
            // librdkafka's text repeats the value, which may be a secret.
            throw FinkClientError("Invalid value for the consumer setting '" + key + "'.");
        }
    }
    std::unique_ptr<KafkaAlertConsumer> consumer(new KafkaAlertConsumer());
    if (const Value* p = config.find("password"); p && !p->is_absent()) consumer->errors_->secret = plain_text(*p);
    // Offsets are stored as messages are handed out, not as they are fetched ahead: an
    // alert decoded ahead but never handed out stays unread for the group.
    rd_kafka_conf_set(conf, "enable.auto.offset.store", "false", errstr, sizeof errstr);
    rd_kafka_conf_set_log_cb(conf, quiet_log);
    rd_kafka_conf_set_error_cb(conf, on_client_error);
    rd_kafka_conf_set_opaque(conf, consumer->errors_.get());
    rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_CONSUMER, conf, errstr, sizeof errstr);
    if (!rk) {
        rd_kafka_conf_destroy(conf);
        std::string why = repeats_a_value(errstr, config) ? "the consumer settings were refused" : errstr;
        throw FinkClientError("Cannot create the Kafka consumer: " + why);
    }
    consumer->rk_ = rk;

    for (const auto& t : topics) check_topic(rk, t, metadata_timeout, *consumer->errors_);
    rd_kafka_poll_set_consumer(rk);

    rd_kafka_topic_partition_list_t* list = rd_kafka_topic_partition_list_new(static_cast<int>(topics.size()));
    for (const auto& t : topics) rd_kafka_topic_partition_list_add(list, t.c_str(), RD_KAFKA_PARTITION_UA);
    rd_kafka_resp_err_t err = rd_kafka_subscribe(rk, list);
    rd_kafka_topic_partition_list_destroy(list);
    if (err) throw FinkClientError("Cannot subscribe to the topics: " + error_text(err));
    return consumer;
}

KafkaAlertConsumer::KafkaAlertConsumer() : errors_(std::make_shared<ClientErrors>()) {}

void KafkaAlertConsumer::throw_pending_failure() {
    std::lock_guard lock(errors_->mutex);
    if (errors_->failure) throw FinkClientError("Kafka consumer error " + *errors_->failure);
}

KafkaAlertConsumer::~KafkaAlertConsumer() {
    try {
        close();
    } catch (const FinkClientError&) {
    }
}

PolledAlert KafkaAlertConsumer::poll(std::chrono::milliseconds timeout) {
    if (!rk_) throw FinkClientError("The consumer is closed.");
    if (!ready_.empty()) return hand_out();
    int ms = static_cast<int>(std::clamp<long long>(timeout.count(), 0, INT_MAX));
    throw_pending_failure();
    rd_kafka_message_t* m = rd_kafka_consumer_poll(rk_, ms);
    if (!m) {
        throw_pending_failure();
        return {};
    }
    fetch_batch(m);
    return hand_out();
}

std::shared_ptr<const AvroSchema> KafkaAlertConsumer::schema_for(std::string_view key) {
    if (last_schema_ && key == last_key_) return last_schema_;
    if (!last_bad_key_.empty() && key == last_bad_key_) return nullptr;
    try {
        last_schema_ = AvroSchemaCache::shared().get(key);
        last_key_ = key;
        return last_schema_;
    } catch (const std::exception&) {
        last_bad_key_ = key;
        return nullptr;
    }
}

void KafkaAlertConsumer::fetch_batch(rd_kafka_message_t* first) {
    // What librdkafka already holds, up to a batch; a consumer error ends the batch.
    std::vector<rd_kafka_message_t*> batch{first};
    while (batch.size() < KAFKA_DECODE_BATCH && !batch.back()->err) {
        rd_kafka_message_t* next = rd_kafka_consumer_poll(rk_, 0);
        if (!next) break;
        batch.push_back(next);
    }
    std::vector<std::shared_ptr<const AvroSchema>> schemas(batch.size());
    for (std::size_t i = 0; i < batch.size(); ++i)
        if (!batch[i]->err)
            schemas[i] = schema_for({static_cast<const char*>(batch[i]->key), batch[i]->key ? batch[i]->key_len : 0});

    std::vector<Value> alerts(batch.size());
    std::function<void(std::size_t)> decode = [&](std::size_t i) {
        const rd_kafka_message_t* m = batch[i];
        if (m->err) return;
        std::string_view value(static_cast<const char*>(m->payload), m->payload ? m->len : 0);
        try {
            if (schemas[i]) {
                alerts[i] = schemas[i]->decode(value);
                return;
            }
        } catch (...) {
        }
        alerts[i] = Value::bytes(value);  // undecodable: not a mapping
    };
    if (batch.size() > 1 && !crew_) {
        unsigned cores = usable_cores();
        crew_ = std::make_unique<DecodeCrew>(std::clamp(cores, 1u, 4u) - 1);
    }
    if (batch.size() > 1 && crew_->helpers() > 0) {
        crew_->run(batch.size(), decode);
    } else {
        for (std::size_t i = 0; i < batch.size(); ++i) decode(i);
    }
    for (std::size_t i = 0; i < batch.size(); ++i) ready_.push_back({batch[i], std::move(alerts[i])});
}

PolledAlert KafkaAlertConsumer::hand_out() {
    Ready next = std::move(ready_.front());
    ready_.pop_front();
    rd_kafka_message_t* m = next.message;
    struct Release {
        rd_kafka_message_t* m;
        ~Release() { rd_kafka_message_destroy(m); }
    } release{m};

    PolledAlert out;
    if (m->rkt) out.topic = rd_kafka_topic_name(m->rkt);
    if (m->err) {
        if (m->err == RD_KAFKA_RESP_ERR__PARTITION_EOF) return {};
        std::string text = "Kafka consumer error " + std::string(rd_kafka_err2name(m->err)) + ": " +
                           errors_->redact(rd_kafka_message_errstr(m));
        if (out.topic) text += " (topic " + *out.topic + ", partition " + std::to_string(m->partition) + ")";
        throw FinkClientError(text);
    }
    rd_kafka_offset_store(m->rkt, m->partition, m->offset);
    out.key.assign(static_cast<const char*>(m->key), m->key ? m->key_len : 0);
    out.alert = std::move(next.alert);
    return out;
}

void KafkaAlertConsumer::drop_ready() {
    for (auto& r : ready_) rd_kafka_message_destroy(r.message);
    ready_.clear();
}

void KafkaAlertConsumer::close() {
    if (!rk_) return;
    drop_ready();  // librdkafka waits for every message it handed out before it ends
    rd_kafka_t* rk = rk_;
    rk_ = nullptr;
    bool servers_gone;
    {
        std::lock_guard lock(errors_->mutex);
        servers_gone = errors_->failure.has_value();
    }
    if (servers_gone) {
        // Nobody left to say goodbye to: leaving the group would wait out the session timeout.
        if (!destroy_within(rk, RD_KAFKA_DESTROY_F_NO_CONSUMER_CLOSE, KAFKA_CLOSE_TIMEOUT, errors_))
            throw FinkClientError("Closing the Kafka consumer failed: " + kDestroyHung);
        return;
    }
    // Leave the group and commit, but never wait longer than KAFKA_CLOSE_TIMEOUT for it.
    std::string failure;
    rd_kafka_queue_t* q = rd_kafka_queue_new(rk);
    if (rd_kafka_error_t* e = rd_kafka_consumer_close_queue(rk, q)) {
        failure = std::string(rd_kafka_err2name(rd_kafka_error_code(e))) + ": " + rd_kafka_error_string(e);
        rd_kafka_error_destroy(e);
    } else {
        auto deadline = std::chrono::steady_clock::now() + KAFKA_CLOSE_TIMEOUT;
        while (!rd_kafka_consumer_closed(rk)) {
            if (std::chrono::steady_clock::now() >= deadline) {
                failure = "the server did not answer within " +
                          std::to_string(KAFKA_CLOSE_TIMEOUT.count() / 1000) + " seconds";
                break;
            }
            if (rd_kafka_event_t* ev = rd_kafka_queue_poll(q, 100)) rd_kafka_event_destroy(ev);
        }
    }
    bool closed = rd_kafka_consumer_closed(rk);
    rd_kafka_queue_destroy(q);
    if (!destroy_within(rk, closed ? 0 : RD_KAFKA_DESTROY_F_NO_CONSUMER_CLOSE, KAFKA_CLOSE_TIMEOUT, errors_) &&
        failure.empty())
        failure = kDestroyHung;
    if (!failure.empty()) throw FinkClientError("Closing the Kafka consumer failed: " + errors_->redact(failure));
}

}  // namespace pelorn
