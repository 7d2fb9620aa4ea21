/*
 * Runs query_stream on a worker thread and gathers what it puts on a MessageQueue into a QueryRun,
 * whose methods then pick out or print the messages. The calling thread reads the queue until
 * "done" or the deadline, joins the worker and empties the queue. The registration and HOME
 * helpers prepare the files and environment for a run.
 */
#include "tests/support/stream_test_support.h"

#include <cstdlib>
#include <sstream>
#include <thread>

#include "tests/support/test_support.h"

namespace pelorn::test {

std::vector<std::string> QueryRun::statuses() const {
    std::vector<std::string> out;
    for (const auto& m : messages)
        if (m.kind == MessageKind::status) out.push_back(m.text);
    return out;
}

std::vector<std::string> QueryRun::types() const {
    std::vector<std::string> out;
    for (const auto& m : messages) out.emplace_back(message_kind_name(m.kind));
    return out;
}

// The pointers lead into `messages`, so they hold only while this QueryRun lives and its vector is
// left unchanged.
std::vector<const WorkerMessage*> QueryRun::of_type(std::string_view type) const {
    std::vector<const WorkerMessage*> out;
    for (const auto& m : messages)
        if (message_kind_name(m.kind) == type) out.push_back(&m);
    return out;
}

// The index counts status messages only: it fits the list from statuses(), not `messages`.
int QueryRun::find_status(std::string_view part) const {
    auto s = statuses();
    for (std::size_t i = 0; i < s.size(); ++i)
        if (s[i].find(part) != std::string::npos) return static_cast<int>(i);
    return -1;
}

std::string QueryRun::dump() const {
    std::ostringstream out;
    for (const auto& m : messages) {
        out << "  [" << m.survey << "] " << message_kind_name(m.kind);
        if (!m.text.empty()) out << ": " << m.text;
        if (m.kind == MessageKind::done) out << " count=" << m.count;
        if (m.kind == MessageKind::row) out << " objectId=" << m.row.get("objectId") << " topic=" << m.row.get("topic");
        out << "\n";
    }
    return out.str();
}

QueryRun run_query(const StreamQuery& query, Event& stop, std::shared_ptr<LimitDecision> decision,
                   std::chrono::seconds timeout, const std::function<void(const WorkerMessage&)>& on_message,
                   const FinkClientLoader& load_client) {
    auto queue = std::make_shared<MessageQueue>();
    // The worker is joined below, before `stop` goes: a share without ownership will do.
    std::shared_ptr<Event> stop_share(&stop, [](Event*) {});
    auto started = std::chrono::steady_clock::now();
    std::thread worker([&] { query_stream(query, queue, stop_share, decision, load_client); });
    QueryRun run;
    auto deadline = started + timeout;
    bool done = false;
    while (std::chrono::steady_clock::now() < deadline) {
        // Short waits let the loop look at the deadline again when nothing comes. After "done" one
        // empty wait of 300 ms ends it.
        auto m = queue->get(std::chrono::milliseconds(done ? 300 : 100));
        if (!m) {
            if (done) break;  // nothing after "done" for a while: the worker has ended
            continue;
        }
        if (on_message) on_message(*m);
        // Stays true once set, so messages after "done" are still collected. The kind is read here
        // because the next line moves the message away.
        done = done || m->kind == MessageKind::done;
        run.messages.push_back(std::move(*m));
    }
    if (!done) stop.set();  // let a stuck worker go before joining it
    worker.join();
    // Picks up what the worker sent between the last get() and its end. These messages skip
    // on_message, and a "done" among them leaves `finished` false.
    for (auto& m : queue->take_all()) run.messages.push_back(std::move(m));
    run.finished = done;
    run.duration = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    return run;
}

void write_registration(const std::filesystem::path& home, const std::string& survey, const std::string& yaml) {
    write_file(home / ".finkclient" / (survey + "_credentials.yml"), yaml);
}

void use_home(const std::filesystem::path& home) { setenv("HOME", home.c_str(), 1); }

}  // namespace pelorn::test
