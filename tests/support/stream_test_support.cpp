#include "tests/support/stream_test_support.h"

#include <cstdlib>
#include <sstream>
#include <thread>

#include "tests/support/test_support.h"

namespace pelorn::test {

std::vector<std::string> QueryRun::statuses() const {
    std::vector<std::string> out;
    for (const auto& m : messages)
        if (m.type == "status") out.push_back(m.text);
    return out;
}

std::vector<std::string> QueryRun::types() const {
    std::vector<std::string> out;
    for (const auto& m : messages) out.push_back(m.type);
    return out;
}

std::vector<const WorkerMessage*> QueryRun::of_type(std::string_view type) const {
    std::vector<const WorkerMessage*> out;
    for (const auto& m : messages)
        if (m.type == type) out.push_back(&m);
    return out;
}

int QueryRun::find_status(std::string_view part) const {
    auto s = statuses();
    for (std::size_t i = 0; i < s.size(); ++i)
        if (s[i].find(part) != std::string::npos) return static_cast<int>(i);
    return -1;
}

std::string QueryRun::dump() const {
    std::ostringstream out;
    for (const auto& m : messages) {
        out << "  [" << m.survey << "] " << m.type;
        if (!m.text.empty()) out << ": " << m.text;
        if (m.type == "done") out << " count=" << m.count;
        if (m.type == "row") out << " objectId=" << m.row.get("objectId") << " topic=" << m.row.get("topic");
        out << "\n";
    }
    return out.str();
}

QueryRun run_query(const StreamQuery& query, Event& stop, std::shared_ptr<LimitDecision> decision,
                   std::chrono::seconds timeout, const std::function<void(const WorkerMessage&)>& on_message,
                   const FinkClientLoader& load_client) {
    MessageQueue queue;
    auto started = std::chrono::steady_clock::now();
    std::thread worker([&] { query_stream(query, queue, stop, decision, load_client); });
    QueryRun run;
    auto deadline = started + timeout;
    bool done = false;
    while (std::chrono::steady_clock::now() < deadline) {
        auto m = queue.get(std::chrono::milliseconds(done ? 300 : 100));
        if (!m) {
            if (done) break;  // nothing after "done" for a while: the worker has ended
            continue;
        }
        if (on_message) on_message(*m);
        done = done || m->type == "done";
        run.messages.push_back(std::move(*m));
    }
    if (!done) stop.set();  // let a stuck worker go before joining it
    worker.join();
    while (auto m = queue.try_get()) run.messages.push_back(std::move(*m));
    run.finished = done;
    run.duration = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    return run;
}

void write_registration(const std::filesystem::path& home, const std::string& survey, const std::string& yaml) {
    write_file(home / ".finkclient" / (survey + "_credentials.yml"), yaml);
}

void use_home(const std::filesystem::path& home) { setenv("HOME", home.c_str(), 1); }

}  // namespace pelorn::test
