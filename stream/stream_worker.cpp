/*
 * Turns a survey query into a stream of queue messages: query_stream wraps a single-use
 * StreamWorker whose run() does set-up, polling, summary and close in that order. Each polled
 * alert passes a chain of checks (absent, not a map, too old, filtered out), and what survives
 * becomes a row message. The checks update counters that the end rules, the progress texts and the
 * closing summary all read, so a changed count shows up in several places. Reaching the limit can
 * pause polling for a decision, after which the same loop resumes without a limit. Exceptions from
 * any step end in fail(), which reports the stage reached.
 */
#include "stream/stream_worker.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <thread>

#include "model/alert_row.h"
#include "model/day_cutoff.h"
#include "model/text_match.h"
#include "model/value_format.h"
#include "stream/connection_settings.h"

namespace pelorn {

namespace {

using Clock = std::chrono::steady_clock;

// Counts empty polls in a row, not in total: with the default 10 seconds per poll, silence ends
// the query after about 240 seconds. The waiting text in poll_loop spells out the 24 itself, so
// both must change together.
constexpr std::int64_t kMaxEmpty = 24;
// Also a count in a row, since an alert inside the time window resets it. The message at this
// limit carries the number as literal text.
constexpr std::int64_t kMaxOldCount = 50000;
constexpr std::int64_t kDefaultMaxPollMs = 300000;
// A floor, applied with std::max during set-up: 300000 or a missing value becomes 1800000, while
// 3600000 stays. Kafka drops a consumer from its group when it goes longer than this without
// polling, and the worker does not poll while it waits for the decision at the limit.
constexpr std::int64_t kMinMaxPollMs = 1800000;
constexpr std::int64_t kDefaultPollSeconds = 10;
// A poll waits in slices of this length at most, so a stop never waits on "maxtimeout".
constexpr auto kPollSlice = std::chrono::milliseconds(1000);
// The wait for the decision wakes at this interval to look at the stop flag, because setting the
// stop event does not wake a wait on the decision's event.
constexpr auto kDecisionCheck = std::chrono::milliseconds(100);

std::string join(const std::vector<std::string>& items, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += sep;
        out += items[i];
    }
    return out;
}

std::string two_decimals(double d) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", d);
    return buf;
}

// Uses the system clock because the result is compared with alert times counted from 1970.
// Timeouts use the steady Clock instead, so a clock adjustment cannot stretch or shorten a poll.
std::int64_t now_micros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string _days_label(std::int64_t days) { return days == 1 ? "1 day" : std::to_string(days) + " days"; }

bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// Replaces a registration's password wherever it would show up in a text.
class Redactor {
public:
    // Each call replaces the remembered secret, and a configuration without a password clears it.
    void set_secret(const Value& config) {
        const Value* p = config.find("password");
        secret_ = p && !p->is_absent() ? plain_text(*p) : std::string();
    }
    std::string operator()(std::string text) const { return mask_secret(std::move(text), secret_); }

private:
    std::string secret_;
};

// The defaults describe an alert that passes with nothing known about its age, which is what
// callers get without a day limit or when no time can be read from the alert.
struct CutoffDetails {
    bool passes = true;
    std::optional<DateTime> time;
    std::optional<double> age_days;
    std::optional<double> excess_days;
};

// A matching alert read past the limit. The row is already built, so it can go out unchanged if
// the caller chooses to continue.
struct ProbeEntry {
    AlertRow row;
    RawAlert alert;
};

// Good for one run: the counters, limit_ and close_attempted_ are set up at construction and run()
// does not reset them all. It dereferences the queue and the stop event at construction, so
// neither pointer may be null.
class StreamWorker {
public:
    StreamWorker(StreamQuery q, std::shared_ptr<MessageQueue> out, std::shared_ptr<Event> stop,
                 std::shared_ptr<LimitDecision> decision, FinkClientLoader load_client)
        : q_(std::move(q)),
          out_(*out),
          stop_(*stop),
          out_owner_(std::move(out)),
          stop_owner_(std::move(stop)),
          decision_(std::move(decision)),
          load_client_(std::move(load_client)),
          run_(q_.run_id) {}

    void run() {
        try {
            setup_and_poll();
        } catch (const std::exception& e) {
            fail(e.what());
        } catch (...) {
            fail("unknown failure");
        }
    }

private:
    // ---- messages ------------------------------------------------------------------

    void emit_status(std::string text) { out_.put(WorkerMessage::status(survey_, redact_(std::move(text)), run_)); }

    // Must not throw, because it runs inside run()'s handlers; both steps therefore swallow their
    // own exceptions, and a failing close does not prevent the report. The error goes out before
    // done, and done carries 0 even if rows were sent earlier. S_ is still empty if the failure
    // comes before the survey name is settled.
    void fail(const std::string& failure) {
        // Closing here only when the normal end did not try already: close exactly once.
        if (consumer_ && !close_attempted_) {
            close_attempted_ = true;
            try {
                consumer_->close();
            } catch (...) {
            }
        }
        try {
            std::string text = "Error for " + S_ + ": " + failure + "\n  in query_stream, while " + stage_ + ".";
            out_.put(WorkerMessage::error(survey_, redact_(std::move(text)), run_));
            out_.put(WorkerMessage::done(survey_, 0, run_));
        } catch (...) {
        }
    }

    // ---- set-up ----------------------------------------------------------------------

    void setup_and_poll() {
        stage_ = "settling the home folder";
        survey_ = to_lower_ascii(q_.survey);
        S_ = to_upper_ascii(survey_);
        std::filesystem::path home = fink_home_folder();

        stage_ = "loading the Fink client";
        std::shared_ptr<FinkClient> client = load_client_ ? load_client_() : nullptr;
        // An empty loader and a loader that returns null end in the same error.
        if (!client) throw FinkClientError("The Fink client is not available.");

        stage_ = "reading the registration";
        emit_status("Reading " + S_ + " credentials...");
        Value credentials = client->load_credentials(survey_, home);
        // Set before normalize_credentials runs, so that an error text from that step is masked
        // too. It is set again afterwards because the normalized configuration is what the
        // consumer receives.
        redact_.set_secret(credentials);

        stage_ = "reading the consumer settings";
        std::string fallback_server =
            q_.server_override.empty() ? DEFAULT_CONFIG[survey_].server : q_.server_override;
        Value config = normalize_credentials(credentials, fallback_server);
        redact_.set_secret(config);

        std::int64_t max_poll = kDefaultMaxPollMs;
        if (const Value* v = config.find("max.poll.interval.ms"); v && !v->is_absent()) {
            auto read = read_config_integer(*v);
            // An unreadable value here stops the query, unlike maxtimeout below, which quietly
            // keeps its default.
            if (!read) throw FinkClientError("The registration's max.poll.interval.ms is not a whole number.");
            max_poll = *read;
        }
        config = with_member(config, "max.poll.interval.ms", Value::integer(std::max(max_poll, kMinMaxPollMs)));

        // Only a positive whole number replaces the default: 30 or "30" gives 30 and 12.7 gives
        // 12, while 0, -5 and "abc" leave 10.
        poll_seconds_ = kDefaultPollSeconds;
        if (const Value* v = config.find("maxtimeout"))
            if (auto read = read_config_integer(*v); read && *read > 0) poll_seconds_ = *read;

        emit_status("Connecting to " + S_ + " via " + plain_text(config.get("bootstrap.servers")) +
                    ". Poll timeout: " + std::to_string(poll_seconds_) + " seconds.");

        // A working copy, since sanitizing and the fallback may change the topics. q_.topics keeps
        // the requested names for the fallback message.
        topics_ = q_.topics;
        if (survey_ == "lsst") {
            std::vector<std::string> fixed;
            for (const auto& t : topics_) fixed.push_back(_sanitize_lsst_topic(t));
            if (fixed != topics_) {
                topics_ = fixed;
                emit_status("Adjusted the LSST topic to an available standard topic: " + join(topics_, ", "));
            }
        }

        stage_ = "creating the consumer";
        create_consumer(*client, config);

        std::string connected = "Connected. Listening to: " + join(topics_, ", ") + " (max. " +
                                std::to_string(q_.limit) + " results)";
        if (q_.max_days) connected += ", only last " + std::to_string(*q_.max_days) + " day(s)";
        connected += q_.filter_asteroid_only ? ", asteroid filter on." : ", asteroid filter off.";
        emit_status(connected);

        if (survey_ == "lsst" && q_.filter_asteroid_only &&
            std::none_of(topics_.begin(), topics_.end(),
                         [](const std::string& t) { return to_lower_ascii(t).find("sso") != std::string::npos; }))
            emit_status(
                "Note: the current LSST topic is not a dedicated SSO/asteroid topic. With the asteroid filter "
                "enabled, 0 results can therefore be correct. For diagnosis, temporarily disable the asteroid "
                "filter or increase the day limit.");

        stage_ = "polling";
        poll_loop();
        summarize();

        stage_ = "closing the consumer";
        // Set before the call, so that a close that throws is not repeated by fail(). The summary
        // has gone out by now, so the receiver need not wait for the close to see the totals.
        close_attempted_ = true;
        consumer_->close();
    }

    // Builds a new map from all members of the old one in their order and adds the given key last;
    // the map passed in is not changed.
    static Value with_member(const Value& map, std::string_view key, Value v) {
        MapBuilder b;
        for (std::size_t i = 0; i < map.size(); ++i) b.add(map.key_at(i), map.at(i));
        b.add(key, std::move(v));
        return b.build();
    }

    // Tries the requested topics together first, then the LSST fallback topics one at a time until
    // a consumer can be created. On success topics_ holds what is really being listened to, which
    // the later status texts and the asteroid topic note rely on.
    void create_consumer(FinkClient& client, const Value& config) {
        try {
            consumer_ = client.create_consumer(topics_, config, survey_);
            return;
        } catch (const FinkClientError& first) {
            // The fallback needs all three conditions: the lsst survey, an error text that says
            // the topic is unknown, and at least one topic outside the fallback list. The match is
            // on the text, so rewording that error in the client would switch the fallback off.
            bool fallback = survey_ == "lsst" &&
                            std::string_view(first.what()).find("Unknown topic or partition") != std::string::npos &&
                            std::any_of(topics_.begin(), topics_.end(),
                                        [](const std::string& t) { return !contains(LSST_FALLBACK_TOPICS, t); });
            if (!fallback) throw;
            for (const auto& candidate : LSST_FALLBACK_TOPICS) {
                if (contains(topics_, candidate)) continue;
                try {
                    consumer_ = client.create_consumer({candidate}, config, survey_);
                } catch (const FinkClientError&) {
                    continue;
                }
                topics_ = {candidate};
                emit_status("LSST topic '" + join(q_.topics, ", ") + "' is not available. Falling back to '" +
                            candidate + "'.");
                return;
            }
            // The inner handlers have finished by now, so this rethrows the first error, about the
            // topics the user asked for, and not that of the last candidate.
            throw;
        }
    }

    // ---- polling -----------------------------------------------------------------------

    // One poll of up to the poll timeout, in slices; false when the stop flag cut it short.
    bool poll_once(PolledAlert& result) {
        // The setting may be as large as 64 bits allow, and adding that many seconds to a clock
        // that counts nanoseconds would overflow. Ten years is 315360000 seconds, or about 3.2e17
        // nanoseconds, well below the limit of about 9.2e18.
        auto timeout = std::chrono::seconds(std::min<std::int64_t>(poll_seconds_, 10LL * 365 * 86400));
        auto deadline = Clock::now() + timeout;
        do {
            if (stop_.is_set()) return false;
            auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            // With 2.4 seconds left, the slices are about 1000, 1000 and 400 milliseconds. The
            // lower bound matters when the deadline passes between the loop test and this
            // calculation, which would give a negative wait.
            result = consumer_->poll(std::clamp(remaining, std::chrono::milliseconds(0), kPollSlice));
            if (!result.alert.is_absent()) return true;
        } while (Clock::now() < deadline);
        // An absent alert together with true means a full timeout without data, which the callers
        // count as an empty poll.
        return true;
    }

    // An alert whose time cannot be read passes, so it is shown rather than dropped. The
    // comparison is strict: an alert exactly at the cutoff passes as well.
    CutoffDetails cutoff_details(const Value& alert) const {
        CutoffDetails d;
        if (!cutoff_) return d;
        std::optional<DateTime> t = _extract_alert_utc(alert, survey_);
        if (!t) return d;
        d.time = t;
        d.age_days = static_cast<double>(now_micros() - t->micros) / 1e6 / 86400.0;
        if (t->micros < *cutoff_) {
            d.passes = false;
            // Dereferencing max_days is fine here because cutoff_ is set only when it has a value.
            // An age of 2.5 days with a limit of 2 gives 0.5, and a negative difference is raised
            // to 0.
            d.excess_days = std::max(*d.age_days - static_cast<double>(*q_.max_days), 0.0);
        } else {
            d.excess_days = 0.0;
        }
        return d;
    }

    // Returns nullopt only for an alert the asteroid filter removes. The filter comes first, so no
    // row is extracted for an alert that will be dropped.
    std::optional<AlertRow> build_matching_row(const std::string& topic, const Value& alert) const {
        auto [asteroid, reason] = is_asteroid_like(alert, topic);
        if (q_.filter_asteroid_only && !asteroid) return std::nullopt;
        AlertRow row = extract_alert_row(alert, topic, survey_);
        row.set("asteroid", asteroid ? "yes" : "no");
        row.set("reason", reason);
        return row;
    }

    // Rounds the oldest skipped age up to whole days, but recommends at least one day more than
    // the current limit. With a limit of 3 and an oldest age of 7.2 it gives max(4, 8) = 8. The
    // two guards avoid a cast outside the 64-bit range and an overflow in days + 1. Without
    // skipped old alerts it returns the current limit.
    std::int64_t recommended_days() const {
        std::int64_t days = q_.max_days.value_or(0);
        if (!(max_old_age_days_ > 0)) return days;
        double up = std::ceil(max_old_age_days_);
        std::int64_t need = up >= 9.2e18 ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(up);
        return std::max(days == std::numeric_limits<std::int64_t>::max() ? days : days + 1, need);
    }

    std::int64_t day_limit() const { return q_.max_days.value_or(0); }

    void poll_loop() {
        // Copied because the limit handshake lifts the limit by setting this to 0, while q_ is
        // const.
        limit_ = q_.limit;
        started_at_ = Clock::now();
        if (q_.max_days) {
            // A limit beyond the representable time range means no cutoff at all.
            if (auto c = day_cutoff_micros(now_micros(), *q_.max_days)) cutoff_ = *c;
        }

        while ((limit_ <= 0 || count_ < limit_) && !stop_.is_set()) {
            PolledAlert polled;
            if (!poll_once(polled)) continue;  // stopped: the loop condition ends it
            const Value& alert = polled.alert;
            if (alert.is_absent()) {
                ++empty_count_;
                // Reports at 1, 3, 6, 12, 18 and 24, often at first and then every sixth empty
                // poll.
                if (empty_count_ == 1 || empty_count_ == 3 || empty_count_ == 6 || empty_count_ == 12 ||
                    empty_count_ % 6 == 0) {
                    auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started_at_);
                    emit_status("No new " + S_ + " alert after " + std::to_string(elapsed.count()) +
                                " seconds. Waiting (" + std::to_string(empty_count_) + "/24 empty polls).");
                }
                if (empty_count_ >= kMaxEmpty) {
                    emit_status("No new alert arrived for a longer time. The query is ending now.");
                    break;
                }
                continue;
            }
            // Any packet that arrives ends the run of empty polls, even one that is skipped just
            // below.
            empty_count_ = 0;
            if (!alert.is_map()) {
                ++invalid_count_;
                if (invalid_count_ <= 3 || invalid_count_ % 20 == 0)
                    emit_status("Skipped " + std::to_string(invalid_count_) +
                                " alert packet(s), because they were not expected JSON objects.");
                continue;
            }
            ++seen_count_;
            if (seen_count_ == 1)
                emit_status("The first alert arrived. Checking time window, object fields, and asteroid indicators.");
            else if (seen_count_ % 50 == 0)
                emit_status("Seen " + std::to_string(seen_count_) + " alerts, with " + std::to_string(count_) +
                            " matching result(s) in the table.");

            CutoffDetails cut = cutoff_details(alert);
            if (!cut.passes) {
                ++old_count_;
                ++old_total_count_;
                double age = cut.age_days.value_or(0), excess = cut.excess_days.value_or(0);
                // The age and its time are updated together, so the summary names the time of that
                // same oldest alert.
                if (age > max_old_age_days_) {
                    max_old_age_days_ = age;
                    max_old_alert_time_ = cut.time;
                }
                if (excess > max_old_over_days_) max_old_over_days_ = excess;
                // Progress texts follow the total for the whole query, while the end rule below
                // uses the current run of old alerts, so a single alert inside the window
                // postpones the end but not the texts.
                std::int64_t n = old_total_count_;
                if (n == 1 || n == 10 || n == 50 || n == 100 || n == 500 || n == 1000 || n % 5000 == 0)
                    emit_status(std::to_string(n) + " alert(s) stayed outside the time window. The last skipped "
                                "alert was " + two_decimals(age) + " days old and therefore " +
                                two_decimals(excess) + " days beyond the limit (" + _days_label(day_limit()) +
                                "). Continuing through the stream.");
                if (old_count_ >= kMaxOldCount) {
                    emit_status("Skipped 50000 old alerts in a row. The current Kafka offset appears to be far "
                                "before the time window (" + _days_label(day_limit()) +
                                "). Recommendation: set day limit to at least " + _days_label(recommended_days()) +
                                ".");
                    break;
                }
                continue;
            }
            // Reset before the asteroid filter: an alert inside the window shows that the stream
            // has reached recent data, even if the filter then removes it.
            old_count_ = 0;

            std::string topic = polled.topic.value_or(std::string());
            std::optional<AlertRow> row = build_matching_row(topic, alert);
            if (!row) {
                ++filtered_count_;
                std::int64_t n = filtered_count_;
                if (n == 1 || n == 10 || n == 50 || n % 100 == 0)
                    emit_status("Seen " + std::to_string(n) +
                                " alert(s), but they were removed by the asteroid filter. The query continues.");
                continue;
            }
            out_.put(WorkerMessage::row_message(survey_, std::move(*row), alert, run_));
            ++count_;
            if (count_ == 1)
                emit_status("First matching result found and written to the table.");
            else if (count_ % 10 == 0)
                emit_status("Collected " + std::to_string(count_) + " matching results. Continuing search.");

            // Runs at most once per query: either the loop ends here, or the handshake returns
            // true with limit_ at 0 and this condition can no longer hold.
            if (limit_ > 0 && count_ >= limit_) {
                if (!decision_) break;
                if (!limit_handshake()) break;
            }
        }
    }

    // True when the caller lifted the limit and polling goes on.
    bool limit_handshake() {
        stage_ = "probing beyond the limit";
        emit_status("Limit erreicht bei " + S_ + ": " + std::to_string(count_) +
                    " results. Checking additional results for decision...");
        // Matches are held back here and not sent, because the caller has yet to decide. The probe
        // has its own run counters, with the same end rules as the main loop, so a quiet topic or
        // a long stretch of old alerts cannot keep the question from being asked. If the caller
        // declines, the held rows are dropped.
        std::vector<ProbeEntry> probe;
        std::int64_t probe_empty = 0, probe_old = 0;
        while (static_cast<std::int64_t>(probe.size()) < LIMIT_REMAINING_PROBE_SIZE && !stop_.is_set()) {
            PolledAlert polled;
            if (!poll_once(polled)) break;
            if (polled.alert.is_absent()) {
                if (++probe_empty >= kMaxEmpty) break;
                continue;
            }
            probe_empty = 0;
            if (!polled.alert.is_map()) continue;
            if (!cutoff_details(polled.alert).passes) {
                if (++probe_old >= kMaxOldCount) break;
                continue;
            }
            probe_old = 0;
            std::optional<AlertRow> row = build_matching_row(polled.topic.value_or(std::string()), polled.alert);
            if (!row) continue;
            probe.push_back({std::move(*row), std::move(polled.alert)});
        }

        // Both must be reset before the question goes on the queue. Clearing afterwards could
        // erase a quick answer, and the worker would then wait until someone sets the stop flag.
        decision_->continue_query = false;
        decision_->event.clear();
        auto remaining = static_cast<std::int64_t>(probe.size());
        // The flag is true when the probe filled up, meaning more matches may follow. At 250 held
        // rows the caller should read the number as a minimum, while 40 means the probe ended
        // early.
        out_.put(WorkerMessage::limit_reached(survey_, count_, remaining, remaining >= LIMIT_REMAINING_PROBE_SIZE,
                                              limit_, LIMIT_REMAINING_PROBE_SIZE, run_));

        stage_ = "waiting for the decision at the limit";
        while (!stop_.is_set() && !decision_->event.is_set()) decision_->event.wait(kDecisionCheck);
        // A stop takes priority over a yes. The answer is read only after the event was seen,
        // which relies on the caller writing it before setting the event.
        if (stop_.is_set() || !decision_->continue_query) return false;

        // Zero means unlimited to the loop condition. The held rows then go out in arrival order
        // ahead of anything polled later, and only now count as results: 100 sent plus 40 held
        // gives 140.
        limit_ = 0;
        for (auto& entry : probe) {
            out_.put(WorkerMessage::row_message(survey_, std::move(entry.row), std::move(entry.alert), run_));
            ++count_;
        }
        stage_ = "polling";
        return true;
    }

    // Picks one closing text from the counters: nothing usable seen, everything too old, otherwise
    // removed by the filter, or a tally when rows were sent. The old-alert case must be tested
    // before the filter case, which takes whatever remains. The text goes out before done, which
    // carries the number of rows sent.
    void summarize() {
        std::string text;
        if (count_ == 0) {
            if (seen_count_ == 0) {
                text = "Done: 0 results for " + S_ +
                       ". No usable alert arrived. Check server, topic, credentials, or let the query run longer.";
            } else if (old_total_count_ > 0 && old_total_count_ >= seen_count_) {
                std::string time, advice;
                if (max_old_age_days_ > 0) {
                    time = " Oldest skipped alert: " + two_decimals(max_old_age_days_) + " days old";
                    if (max_old_alert_time_) time += " (" + format_utc_display(*max_old_alert_time_) + ")";
                    time += "; " + two_decimals(max_old_over_days_) + " days beyond the limit.";
                    advice = " Recommendation: set day limit to at least " + _days_label(recommended_days()) + ".";
                }
                text = "Done: 0 results for " + S_ + ". Seen " + std::to_string(seen_count_) +
                       " alert(s), but all were outside the day limit (" + _days_label(day_limit()) + ")." + time +
                       advice;
            } else {
                text = "Done: 0 results for " + S_ + ". Seen " + std::to_string(seen_count_) + " alert(s), with " +
                       std::to_string(filtered_count_) +
                       " removed by the asteroid filter. For a cross-check, disable the asteroid/class filter once.";
            }
        } else {
            text = "Done. Collected " + std::to_string(count_) + " result(s) for " + S_ +
                   ". Seen: " + std::to_string(seen_count_) + ", filtered: " + std::to_string(filtered_count_) +
                   ", too old: " + std::to_string(old_total_count_) + ".";
            if (max_old_age_days_ > 0)
                text += " For the skipped old alerts, a day limit of at least " + _days_label(recommended_days()) +
                        " would have been needed.";
        }
        emit_status(std::move(text));
        out_.put(WorkerMessage::done(survey_, count_, run_));
    }

    // Members are initialized in the order declared here, whatever the constructor's list says.
    // out_ and stop_ must stay above their owners, since they dereference the pointers that the
    // owners then take by move, and run_ must stay below q_, which it reads.
    const StreamQuery q_;
    MessageQueue& out_;
    Event& stop_;
    std::shared_ptr<MessageQueue> out_owner_;  // keep out_ and stop_ alive while the worker runs
    std::shared_ptr<Event> stop_owner_;
    std::shared_ptr<LimitDecision> decision_;
    const FinkClientLoader load_client_;
    const RunId run_;

    std::string survey_ = "";
    std::string S_ = "";
    // Assigned before the step it names, because fail() prints the latest value as the place of
    // the failure.
    std::string stage_ = "starting";
    Redactor redact_;
    std::vector<std::string> topics_;
    std::int64_t poll_seconds_ = kDefaultPollSeconds;
    std::unique_ptr<AlertConsumer> consumer_;
    bool close_attempted_ = false;

    std::int64_t limit_ = 0;
    // seen_count_ covers only alerts that are maps; other packets go to invalid_count_.
    // old_total_count_ grows over the whole main loop, while old_count_ and empty_count_ measure
    // runs and fall back to 0.
    std::int64_t count_ = 0, seen_count_ = 0, filtered_count_ = 0, invalid_count_ = 0;
    std::int64_t old_total_count_ = 0, old_count_ = 0, empty_count_ = 0;
    double max_old_age_days_ = 0, max_old_over_days_ = 0;
    std::optional<DateTime> max_old_alert_time_;
    Clock::time_point started_at_;
    std::optional<std::int64_t> cutoff_;  // micros since 1970, absent without a day limit
};

}  // namespace

// Examples: 12.9 gives 12, -12.9 gives -12, true gives 1 and " +42 " gives 42, while "12.5", "4
// 2", "+-5" and an empty text give nullopt.
std::optional<std::int64_t> read_config_integer(const Value& v) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    switch (v.kind()) {
        case ValueKind::Int:
            return v.as_int();
        case ValueKind::Bool:
            return v.as_bool() ? 1 : 0;
        case ValueKind::Float: {
            double d = v.as_float();
            if (!std::isfinite(d)) return std::nullopt;
            d = std::trunc(d);
            // The constant is 2^63 as a double, one more than the largest 64-bit integer. Casting
            // a double outside the range is undefined behavior, so both ends are settled before
            // the cast.
            if (d >= 9.2233720368547758e18) return kMax;
            if (d <= -9.2233720368547758e18) return kMin;
            return static_cast<std::int64_t>(d);
        }
        case ValueKind::Text: {
            std::string_view s = v.as_text();
            while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
            while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
            bool negative = false;
            if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
                negative = s.front() == '-';
                s.remove_prefix(1);
            }
            if (s.empty()) return std::nullopt;
            __int128 n = 0;
            for (char c : s) {
                if (c < '0' || c > '9') return std::nullopt;
                // Stops growing once past 2^63, so even a very long text cannot overflow the
                // 128-bit value. The loop still visits the remaining characters, so a letter after
                // many digits is rejected. "9223372036854775808" reaches 2^63 and saturates to the
                // maximum, while with a minus sign it is exactly the minimum.
                if (n <= static_cast<__int128>(kMax) + 1) n = n * 10 + (c - '0');
            }
            if (negative) n = -n;
            if (n > kMax) return kMax;
            if (n < kMin) return kMin;
            return static_cast<std::int64_t>(n);
        }
        default:
            return std::nullopt;
    }
}

void query_stream(StreamQuery query, std::shared_ptr<MessageQueue> out_queue, std::shared_ptr<Event> stop_event,
                  std::shared_ptr<LimitDecision> limit_decision, FinkClientLoader load_client) {
    if (!out_queue) return;  // nobody to tell anything
    // Nobody else holds this new event, so such a query cannot be stopped from outside and runs
    // until one of its own end rules applies. Both pointers have to be settled here because the
    // constructor dereferences them.
    if (!stop_event) stop_event = std::make_shared<Event>();
    try {
        StreamWorker(std::move(query), std::move(out_queue), std::move(stop_event), std::move(limit_decision),
                     std::move(load_client))
            .run();
    } catch (...) {
        // run() catches everything itself; this only guards its constructor.
    }
}

}  // namespace pelorn
