// The whole Data Transfer job with the broker's real transfer tool (client 11.0's
// fink_datatransfer and client 12.3.0's finkctl transfer, from test-only virtual
// environments) against a real Kafka broker on loopback, where the test has published the
// topic as the portal's job does. The folder the tool writes is then read back into rows.

#include <unistd.h>

#include <cstdlib>
#include <map>
#include <random>
#include <sstream>

#include <nlohmann/json.hpp>

#include "tests/support/fake_portal.h"
#include "tests/support/test_support.h"
#include "transfer/child_process.h"
#include "transfer/data_transfer_folder.h"
#include "transfer/data_transfer_job.h"

namespace pelorn {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using test::TempDir;

// Taken before any test points HOME at its own registration.
const fs::path& cache_dir() {
    // PELORN_CACHE is used as it stands; without it the folder is .cache/pelorn below HOME, or
    // below /root when HOME is unset. The static is filled on the first call and keeps its value,
    // so a later change of HOME does not move it.
    static const fs::path dir = [] {
        if (const char* c = std::getenv("PELORN_CACHE")) return fs::path(c);
        const char* home = std::getenv("HOME");
        return fs::path(home ? home : "/root") / ".cache" / "pelorn";
    }();
    return dir;
}

fs::path venv_bin(const std::string& version) { return cache_dir() / ("venv-fink-client-" + version) / "bin"; }

// Both line-end characters are removed in a loop, so "host:1\r\n" becomes "host:1". Line ends
// inside the text stay.
std::string trim_line(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

// The broker of the ctest fixture, or one of our own for a run outside ctest.
class Broker {
public:
    static Broker& get() {
        // The static is built on first use, so a run that skips earlier starts no broker. Both
        // client versions share it, and its destructor runs when the program ends.
        static Broker broker;
        return broker;
    }
    const std::string& bootstrap() const { return bootstrap_; }
    const std::string& problem() const { return problem_; }
    ~Broker() {
        // own_dir_ is set only on the path that starts a broker here, so one that was handed in
        // through the environment is left running.
        if (!own_dir_.empty()) {
            run_child_process({script(), "stop", own_dir_.string()}, {{}, 60s});
            // The error_code form keeps a failed removal from throwing out of the destructor.
            std::error_code ec;
            fs::remove_all(own_dir_, ec);
        }
    }

private:
    static std::string script() { return std::string(PELORN_SOURCE_DIR) + "/scripts/test-broker"; }
    Broker() {
        // A given address comes first, then the fixture's folder, and last a broker of our own. A
        // variable that is set but empty counts as not set.
        if (const char* b = std::getenv("PELORN_TEST_BOOTSTRAP"); b && *b) {
            bootstrap_ = b;
            return;
        }
        if (const char* d = std::getenv("PELORN_TEST_BROKER_DIR"); d && *d) {
            bootstrap_ = trim_line(test::read_file(fs::path(d) / "bootstrap"));
            // An empty bootstrap file does not end the search: the code goes on and starts its own
            // broker.
            if (!bootstrap_.empty()) return;
        }
        // The process id in the name keeps test programs that run at the same time out of each
        // other's folder.
        own_dir_ = fs::temp_directory_path() / ("pelorn-transfer-broker-" + std::to_string(getpid()));
        auto r = run_child_process({script(), "start", own_dir_.string()}, {{}, 180s});
        auto at = r.stdout_tail.find("BOOTSTRAP=");
        // A status of 0 is not enough, as the address must also have been printed. The problem
        // text is kept instead of thrown, and the test shows it as the reason for skipping.
        if (r.exit_status != 0 || at == std::string::npos) {
            problem_ = "test broker did not start: " + r.stderr_tail;
            return;
        }
        // "BOOTSTRAP=" has 10 characters, so at + 10 is the first character of the address.
        // Everything after it is taken, so the script must print nothing behind that line.
        bootstrap_ = trim_line(r.stdout_tail.substr(at + 10));
    }
    std::string bootstrap_, problem_;
    fs::path own_dir_;
};

std::string unique_topic() {
    // A new topic name for each run keeps messages published earlier on the same broker out of the
    // count below.
    std::random_device rd;
    return "ftransfer_lsst_2026-12-15_" + std::to_string(rd() % 1000000000u);
}

class RealTransferTool : public ::testing::TestWithParam<std::string> {};

TEST_P(RealTransferTool, DownloadsThePublishedTopicIntoAFolderThatReadsBack) {
    PELORN_REQUIRE_FIXTURES();
    const std::string version = GetParam();
    const fs::path bin = venv_bin(version);
    // Publishing uses the 12.3.0 environment whichever version is under test, so both environments
    // must be there for the 11.0 run.
    const fs::path publisher_python = venv_bin("12.3.0") / "python";
    if (!fs::exists(bin) || !fs::exists(publisher_python))
        GTEST_SKIP() << "broker client venvs missing (scripts/setup-python-clients.sh)";
    Broker& broker = Broker::get();
    if (broker.bootstrap().empty()) GTEST_SKIP() << broker.problem();

    TempDir dir;
    const std::string topic = unique_topic();
    // Publish as the portal's job does.
    auto published = run_child_process({publisher_python.string(),
                                        std::string(PELORN_SOURCE_DIR) + "/tests/tools/publish_transfer_topic.py",
                                        broker.bootstrap(), topic,
                                        (test::fixtures_dir() / "lsst-transfer-avro" / "part-2-918301.avro").string()},
                                       {{}, 120s});
    ASSERT_EQ(published.exit_status, 0) << published.stderr_tail;
    std::map<std::int64_t, std::string> expected;  // diaSourceId -> designation ("" for none)
    std::istringstream lines(published.stdout_tail);
    for (std::string line; std::getline(lines, line);) {
        // The publishing script prints one JSON object per line for each record, and these are the
        // reference for the rows read back at the end.
        json j = json::parse(line);
        // A designation that is null or absent becomes the empty string, which below stands for
        // "not an asteroid".
        expected[j["diaSourceId"].get<std::int64_t>()] = j["designation"].is_string() ? j["designation"].get<std::string>() : "";
    }
    ASSERT_EQ(expected.size(), 7u);

    // The tool reads the registration from HOME.
    fs::path home = dir / "home";
    // The group name contains the new topic name, so no read position stored for an earlier group
    // applies to this run.
    test::write_file(home / ".finkclient" / "lsst_credentials.yml",
                     "username: pelorn-test\npassword: null\ngroup_id: pelorn-" + topic + "\ngroupid: pelorn-" + topic +
                         "\nmytopics: []\nservers: " + broker.bootstrap() + "\nmaxtimeout: 5\nsurvey: lsst\n");
    const std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    // The environment belongs to the whole process and is inherited by the tool the job starts. It
    // must be set before the job runs and put back after it.
    setenv("HOME", home.c_str(), 1);

    // The portal part comes from the stand-in; the download is real.
    fs::path project = dir / "project";
    fs::create_directories(project);
    test::FakePortal portal({{"topic", topic}, {"batch_id", 77}}, dir / "portal.jsonl");

    DataTransferJobSettings settings;
    settings.portal_url = portal.url();
    settings.project_root = project;
    settings.poll_pause = 10ms;
    // Only the folder of the version under test is searched, so a tool installed elsewhere on the
    // machine cannot take its place.
    settings.search_path = bin.string();
    settings.tool_idle_seconds = 5;
    settings.download_timeout = 300s;
    auto queue = std::make_shared<MessageQueue>();
    auto t0 = std::chrono::steady_clock::now();
    // The worker is called on this thread, so when it returns the queue holds every message of the
    // job.
    _run_data_transfer_job_worker({"2026-06-30", "2026-07-01", "b_is_solar_system", "Light SSO packet", ""}, settings,
                                  queue);
    auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    setenv("HOME", old_home.c_str(), 1);

    std::vector<WorkerMessage> messages;
    std::string all;
    for (auto& m : queue->take_all()) {
        // All messages are joined into one text, which the assertions below print when they fail.
        all += std::string(message_kind_name(m.kind)) + ": " + m.text + m.path + "\n";
        messages.push_back(std::move(m));
    }
    // At least three messages are required before size() - 2 is used as an index, since the
    // unsigned subtraction would wrap on a shorter list.
    ASSERT_GE(messages.size(), 3u) << all;
    ASSERT_EQ(messages[messages.size() - 2].kind, MessageKind::transfer_load_folder) << all;
    EXPECT_EQ(messages.back().kind, MessageKind::transfer_finished);
    // The two versions differ in program and arguments: 12.3.0 has one program with a transfer
    // subcommand, 11.0 a program just for this.
    const std::string command_shown = version == "12.3.0" ? (bin / "finkctl").string() + " transfer -survey lsst"
                                                          : (bin / "fink_datatransfer").string() + " -survey lsst";
    EXPECT_NE(all.find("Download startet: " + command_shown), std::string::npos) << all;
    std::cerr << "[ " << version << " ] job with real download took " << took << " s\n";

    fs::path folder = messages[messages.size() - 2].path;
    EXPECT_EQ(folder, project / topic);
    // The download goes into the dotted folder first. After a success only the folder with the
    // topic's name may remain.
    EXPECT_FALSE(fs::exists(project / (".download-" + topic)));
    EXPECT_TRUE(fs::exists(project / ("avro_schema_" + topic + ".json")));  // --dump_schemas, in the project folder

    DataTransferFolder loaded = read_data_transfer_folder(folder);
    EXPECT_TRUE(loaded.failures.empty()) << loaded.failures.front();
    EXPECT_GE(loaded.files.size(), 1u);
    ASSERT_EQ(loaded.rows.size(), expected.size());
    std::size_t asteroids = 0;
    for (std::size_t i = 0; i < loaded.rows.size(); ++i) {
        // Rows and records share one index, so record i is the one that row i was built from.
        RawAlert record = loaded.records.record(i);
        std::int64_t id = record.get("diaSourceId").as_int();
        // Membership is checked before the lookup below, because operator[] would add an unknown
        // id to the map with an empty designation.
        ASSERT_TRUE(expected.count(id)) << id;
        const AlertRow& row = loaded.rows[i];
        const std::string& designation = expected[id];
        EXPECT_EQ(row.get("topic"), topic);
        // A record with a designation uses it as objectId and is marked "ja"; without one, the
        // diaSourceId as text takes its place and the mark is "nein".
        EXPECT_EQ(row.get("objectId"), designation.empty() ? std::to_string(id) : designation);
        EXPECT_EQ(row.get("asteroid"), designation.empty() ? "nein" : "ja");
        EXPECT_FALSE(row.get("observed_utc").empty());
        EXPECT_FALSE(row.get("ra").empty());
        EXPECT_TRUE(record.get("diaSource").is_map());
        EXPECT_TRUE(record.get("cutoutScience").is_bytes());
        asteroids += !designation.empty();
    }
    // Two of the seven records have a designation, which shows that both kinds of row were really
    // checked.
    EXPECT_EQ(asteroids, 2u);
}

// Test names may not contain dots, so "11.0" becomes client_11 and "12.3.0" becomes client_12.
INSTANTIATE_TEST_SUITE_P(ClientVersions, RealTransferTool, ::testing::Values("11.0", "12.3.0"),
                         [](const auto& info) { return "client_" + std::string(info.param == "11.0" ? "11" : "12"); });

}  // namespace
}  // namespace pelorn
