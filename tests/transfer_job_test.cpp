// The Data Transfer job against a stand-in portal on loopback (tests/tools/fake_fink_portal.py)
// and small stand-ins for the transfer tool.

#include <sys/stat.h>

#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/support/fake_portal.h"
#include "tests/support/test_support.h"
#include "transfer/child_process.h"
#include "transfer/data_transfer_job.h"

namespace pelorn {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using test::TempDir;

const std::string kTopic = "ftransfer_lsst_2026-12-15_123456";

using test::FakePortal;

json sent(const json& v) { return test::as_sent(v); }

// The body becomes a shell script. The execute permission is needed because the search for the
// tool passes over files without it.
void write_tool(const fs::path& dir, const std::string& name, const std::string& body) {
    fs::create_directories(dir);
    test::write_file(dir / name, "#!/bin/sh\n" + body);
    chmod((dir / name).c_str(), 0755);
}

// A tool that notes its folder and arguments and writes one file into -outdir.
std::string recording_tool(const fs::path& note) {
    // printf repeats its format for each argument, so the note has one line for the folder and one
    // for each argument. It must come before the loop, whose shift uses the arguments up. When $1
    // is -outdir, $2 is the folder to write into.
    return "printf '%s\\n' \"$PWD\" \"$@\" > '" + note.string() +
           "'\n"
           "while [ $# -gt 0 ]; do [ \"$1\" = -outdir ] && out=\"$2\"; shift; done\n"
           "mkdir -p \"$out\" && echo data > \"$out/part-1-0-1.parquet\"\necho 'all partitions read'\n";
}

// Holds the messages of one run in the order they were sent and offers views of them, so that a
// test can check the sequence of kinds, the status texts or the error by itself.
struct JobRun {
    std::vector<WorkerMessage> messages;
    std::vector<std::string> types() const {
        std::vector<std::string> t;
        for (const auto& m : messages) t.emplace_back(message_kind_name(m.kind));
        return t;
    }
    std::vector<std::string> statuses() const {
        std::vector<std::string> t;
        for (const auto& m : messages)
            if (m.kind == MessageKind::transfer_status) t.push_back(m.text);
        return t;
    }
    // Gives the text of the first error and the empty string when there is none, so comparing with
    // "" checks that the job reported no error.
    std::string error() const {
        for (const auto& m : messages)
            if (m.kind == MessageKind::transfer_error) return m.text;
        return {};
    }
    // The pointer leads into messages and is null when no message has this kind. It stays valid
    // only while the JobRun lives and its list is unchanged.
    const WorkerMessage* find(const std::string& type) const {
        for (const auto& m : messages)
            if (message_kind_name(m.kind) == type) return &m;
        return nullptr;
    }
};

class DataTransferJobTest : public ::testing::Test {
protected:
    // dir must be declared before project and bin, since members are initialised in the order of
    // their declaration and both paths are built from it.
    TempDir dir;
    fs::path project = dir / "project";
    fs::path bin = dir / "bin";
    DataTransferJobSettings settings;

    void SetUp() override {
        fs::create_directories(project);
        fs::create_directories(bin);
        settings.project_root = project;
        // A short pause between polls keeps the tests fast. The limits of 5 seconds are generous,
        // and tests about time-outs set their own.
        settings.poll_pause = 10ms;
        settings.open_timeout = 5s;
        settings.submit_timeout = 5s;
        settings.poll_timeout = 5s;
        // The search sees only this folder, so a transfer tool installed on the machine is not
        // found and each test decides which tool exists.
        settings.search_path = bin.string();
    }

    // Runs the whole job on the calling thread against the given portal and empties the queue
    // afterwards, so the returned list is complete. The default request asks for one block and one
    // field and has no extra condition.
    JobRun run(const FakePortal& portal, DataTransferJobRequest request = {"2026-06-30", "2026-07-01", "b_is_solar_system",
                                                                         "Light SSO packet", ""}) {
        // The slash at the end is added on purpose: the job must cope with it and still ask for
        // /download and not //download.
        settings.portal_url = portal.url() + "/";
        auto queue = std::make_shared<MessageQueue>();
        _run_data_transfer_job_worker(request, settings, queue);
        JobRun r;
        for (auto& m : queue->take_all()) {
            EXPECT_EQ(m.survey, "lsst");
            r.messages.push_back(std::move(m));
        }
        return r;
    }
};

TEST_F(DataTransferJobTest, FullJobSpeaksTheDashExchangeAndDownloadsIntoTheTopicFolder) {
    // Each entry of logs is the answer to one look at the batch log, so this job polls three times
    // and finds the end in the third.
    json config = {{"logs", json::array({"Batch ID: 4242\nStarting...",
                                         "Batch ID: 4242\nStarting...\n2026 -Livy- Generating data paths...\n"
                                         "2026 -Livy- Selecting content [...]...\n  \n2026 -Livy- Schema OK...",
                                         "Batch ID: 4242\nStarting...\nData available at topic: " + kTopic + "\nEnd."})}};
    FakePortal portal(config, dir / "requests.jsonl");
    write_tool(bin, "fink_datatransfer", recording_tool(dir / "tool-args"));
    JobRun r = run(portal);

    EXPECT_EQ(r.error(), "");
    // The order of the ending matters to the receiver: the folder to load comes second to last,
    // and transfer_finished is always the last message here.
    ASSERT_EQ(r.types().back(), "transfer_finished");
    ASSERT_NE(r.find("transfer_load_folder"), nullptr);
    EXPECT_EQ(r.find("transfer_load_folder")->path, (project / kTopic).string());
    EXPECT_EQ(r.types()[r.types().size() - 2], "transfer_load_folder");
    EXPECT_TRUE(fs::exists(project / kTopic / "part-1-0-1.parquet"));
    EXPECT_FALSE(fs::exists(project / (".download-" + kTopic)));

    // The tool writes into a dotted folder beside the final one, so a half-finished download does
    // not carry the name of a Data Transfer folder.
    fs::path staging = project / (".download-" + kTopic);
    std::string command = (bin / "fink_datatransfer").string() + " -survey lsst -topic " + kTopic + " -outdir " +
                          staging.string() + " --dump_schemas --verbose --restart_from_beginning -maxtimeout 30";
    std::vector<std::string> expected_statuses{
        "Fink transfer topic created: " + kTopic + " (batch 4242).",
        // poll 0: the log's last four lines (a Div's strings follow the text)
        "Starting...", "pre-wrap", "Div", "dash_html_components",
        // poll 1: the blank line among the last four is skipped
        "2026 -Livy- Schema OK...", "pre-wrap", "Div", "dash_html_components",
        // poll 2: the end
        "End.", "pre-wrap", "Div", "dash_html_components",
        "Download startet: " + command,
        "Download abgeschlossen: " + kTopic,
    };
    // The whole list is compared, so an extra, missing or repeated status fails as well as a wrong
    // text.
    EXPECT_EQ(r.statuses(), expected_statuses);
    // The tool ran in the project folder with exactly the argument list.
    std::string args = test::read_file(dir / "tool-args");
    // The first line is the working folder as the shell saw it, hence canonical. The rest is one
    // argument per line, which would show an argument that had been split or joined.
    EXPECT_EQ(args, fs::canonical(project).string() + "\n-survey\nlsst\n-topic\n" + kTopic + "\n-outdir\n" +
                        staging.string() + "\n--dump_schemas\n--verbose\n--restart_from_beginning\n-maxtimeout\n30\n");

    auto requests = portal.requests();
    // Six requests: the page, the dependencies, the submission and three polls.
    ASSERT_EQ(requests.size(), 6u);
    EXPECT_EQ(requests[0]["method"], "GET");
    EXPECT_EQ(requests[0]["path"], "/download");
    // The first request has no cookie yet. The loop below wants the session cookie on every later
    // one, so the job must keep it between its requests.
    EXPECT_EQ(requests[0]["cookie"], "");
    EXPECT_EQ(requests[1]["path"], "/_dash-dependencies");
    for (std::size_t i = 1; i < requests.size(); ++i) EXPECT_EQ(requests[i]["cookie"], "fink_session=3f9a1c") << i;
    json submit = sent(requests[2]["body"]);
    EXPECT_EQ(requests[2]["path"], "/_dash-update-component");
    EXPECT_EQ(requests[2]["content_type"], "application/json");
    // The single block and the single field are sent as lists with one member, and the empty extra
    // condition as null rather than as an empty string.
    json expected_submit = json::parse(R"({
        "output": "..submit_datatransfer.disabled...notification-container.sendNotifications...batch_id.children...topic_name.children..",
        "outputs": [{"id": "submit_datatransfer", "property": "disabled"},
                    {"id": "notification-container", "property": "sendNotifications"},
                    {"id": "batch_id", "property": "children"}, {"id": "topic_name", "property": "children"}],
        "inputs": [{"id": "submit_datatransfer", "property": "n_clicks", "value": 1}],
        "state": [{"id": "date-range-picker", "property": "value", "value": ["2026-06-30", "2026-07-01"]},
                  {"id": "tag_select", "property": "data", "value": []},
                  {"id": "blocks_select", "property": "data", "value": ["b_is_solar_system"]},
                  {"id": "field_select", "property": "value", "value": ["Light SSO packet"]},
                  {"id": "extra_cond", "property": "value", "value": null},
                  {"id": "object-catalog", "property": "data", "value": null},
                  {"id": "upload-data", "property": "filename", "value": null},
                  {"id": "ra-column", "property": "value", "value": null},
                  {"id": "dec-column", "property": "value", "value": null},
                  {"id": "radius_xmatch", "property": "value", "value": 2},
                  {"id": "id-column", "property": "value", "value": null}],
        "changedPropIds": ["submit_datatransfer.n_clicks"]})");
    // The two are compared as text. The ordered JSON type keeps members in the order they were
    // written, so a changed order shows up too.
    EXPECT_EQ(submit.dump(), expected_submit.dump());  // member order included
    // The polls follow the three opening requests, so poll 0 is request 3 and poll 2 is request 5.
    for (int i = 0; i < 3; ++i) {
        json poll = sent(requests[3 + i]["body"]);
        json expected_poll = json::parse(R"({"output": "batch_log.children",
            "outputs": {"id": "batch_log", "property": "children"},
            "inputs": [{"id": "batch_id", "property": "children", "value": "4242"},
                       {"id": "interval-component", "property": "n_intervals", "value": 0}],
            "state": [], "changedPropIds": ["interval-component.n_intervals"]})");
        // The interval counter starts at 0 and goes up by one with each poll. The 0 in the
        // template is only replaced here.
        expected_poll["inputs"][1]["value"] = i;
        EXPECT_EQ(poll.dump(), expected_poll.dump()) << i;
    }
}

TEST_F(DataTransferJobTest, FormValuesOfTheSubmission) {
    struct Case {
        DataTransferJobRequest request;
        json blocks, fields, extra;
    };
    // Lists are split at commas, blanks around a part are cut off and empty parts are dropped, so
    // "a, b,,c" gives a, b and c. If nothing is left, blocks become an empty list, while fields
    // fall back to "Light SSO packet". The extra condition is not split.
    std::vector<Case> cases{
        {{"2026-01-01", "2026-01-02", "", "", ""}, json::array(), {"Light SSO packet"}, nullptr},
        {{"2026-01-01", "2026-01-02", "b_a, NOT b_b", "a, b,,c", "diaSource.psfFlux > 1;"},
         {"b_a", "NOT b_b"},
         {"a", "b", "c"},
         "diaSource.psfFlux > 1;"},
        {{"2026-01-01", "2026-01-02", " , ", " ,, ", ""}, json::array(), {"Light SSO packet"}, nullptr},
    };
    for (const auto& c : cases) {
        // The distance of c from the start of the vector is its index, which gives each case a
        // request log of its own. This works because c is a reference to the element and not a
        // copy.
        fs::path log = dir / ("requests-" + std::to_string(&c - cases.data()) + ".jsonl");
        FakePortal portal({}, log);
        settings.portal_url = portal.url();
        DataTransferJob job(settings, std::make_shared<MessageQueue>());
        // The submission is called directly, without the worker, so there is no polling and no
        // download in this test.
        auto [topic, batch] = job._submit_fink_data_transfer_job(c.request.start_date, c.request.end_date,
                                                                 c.request.block, c.request.fields,
                                                                 c.request.extra_condition);
        EXPECT_EQ(topic, kTopic);
        EXPECT_EQ(batch, "4242");
        // Request 2 is the submission, after the page and the dependencies. Within its state,
        // places 2, 3 and 4 are blocks_select, field_select and extra_cond.
        json state = sent(portal.requests().at(2)["body"])["state"];
        EXPECT_EQ(state[2]["value"], c.blocks);
        EXPECT_EQ(state[3]["value"], c.fields);
        EXPECT_EQ(state[4]["value"], c.extra);
    }
}

TEST_F(DataTransferJobTest, PortalFailuresEndTheJob) {
    // This list has a callback for the batch log but none for the submit button, so the job must
    // give up before it submits anything.
    json deps_without_submit = json::array({{{"output", "batch_log.children"},
                                             {"inputs", json::array({{{"id", "batch_id"}, {"property", "children"}}})}}});
    // The 1500 filler characters make the log longer than the 1000 characters that the error text
    // may quote, so the cut can be seen.
    std::string long_log(1500, 'x');
    long_log += "\nFailed. Please, contact us with your batch ID and the message below.\nTraceback (most recent call last):";
    struct Case {
        std::string name;
        json config;
        std::string error_part;  // in "Data Transfer failed: ..."
        std::size_t polls;       // batch-log calls made
    };
    // The cases follow the path of the job: dependencies, submission, the topic and batch in the
    // answer, and last the batch log. Those that fail before the log expect 0 polls. The topic
    // with slashes is refused because it would become part of a folder path.
    std::vector<Case> cases{
        {"no submit callback", {{"dependencies", deps_without_submit}}, "no callback for submit_datatransfer", 0},
        {"dependencies not JSON", {{"dependencies_raw", "<html>maintenance</html>"}}, "is not JSON", 0},
        {"submission HTTP error", {{"submit_status", 500}}, "HTTP status 500", 0},
        {"no topic", {{"submit_response", {{"multi", true}, {"response", {{"batch_id", {{"children", 7}}}}}}}},
         "Fink did not return a topic/batch: {\"multi\":true", 0},
        {"no batch id", {{"submit_response", {{"response", {{"topic_name", {{"children", kTopic}}}}}}}},
         "Fink did not return a topic/batch: ", 0},
        {"null batch id",
         {{"submit_response", {{"response", {{"topic_name", {{"children", kTopic}}}, {"batch_id", {{"children", nullptr}}}}}}}},
         "Fink did not return a topic/batch: ", 0},
        {"topic that is a path",
         {{"submit_response", {{"response", {{"topic_name", {{"children", "ftransfer_lsst_x/../../etc"}}},
                                              {"batch_id", {{"children", 1}}}}}}}},
         "not a plain Data Transfer topic: ftransfer_lsst_x/../../etc", 0},
        {"log fails", {{"logs", json::array({"Batch ID: 4242\nStarting...", long_log})}}, "xxx\nFailed. Please", 2},
        {"log with a traceback", {{"logs", json::array({"Traceback (most recent call last):\n  boom"})}},
         "Traceback (most", 1},
        {"log that never ends", {{"logs", json::array({"Batch ID: 4242\nStarting..."})}}, "did not finish in time", 3},
    };
    // Only the last case uses up all three polls. The two cases with a failing log stop at the
    // look that shows the failure, after 2 and 1.
    settings.max_polls = 3;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path log = dir / (c.name + ".jsonl");
        FakePortal portal(c.config, log);
        // This tool leaves a mark when it runs. No case gets as far as the download, so the mark
        // must be missing at the end.
        write_tool(bin, "fink_datatransfer", "touch '" + (dir / "tool-ran").string() + "'\n");
        JobRun r = run(portal);
        ASSERT_GE(r.messages.size(), 2u);
        EXPECT_EQ(r.types().back(), "transfer_finished");
        // Even a failed job ends with transfer_finished, and the error stands directly before it.
        EXPECT_EQ(r.types()[r.types().size() - 2], "transfer_error");
        EXPECT_EQ(r.find("transfer_load_folder"), nullptr);
        EXPECT_TRUE(r.error().starts_with("Data Transfer failed: ")) << r.error();
        EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
        // The first three requests are not polls and are taken off. The minimum keeps the unsigned
        // subtraction from wrapping: a job that stopped after 2 requests gives 2 - 2 = 0.
        EXPECT_EQ(portal.requests().size() - std::min<std::size_t>(portal.requests().size(), 3), c.polls);
        EXPECT_FALSE(fs::exists(dir / "tool-ran"));
        // Only this case is checked to the letter: the error quotes the last 1000 characters,
        // counted from the end, since a traceback has its cause there.
        if (c.name == "log fails") {
            // The log text is every string of the answer: the Div's style, type and namespace follow.
            EXPECT_EQ(r.error(), "Data Transfer failed: " +
                                     utf8_tail(long_log + "\npre-wrap\nDiv\ndash_html_components", 1000));
        }
        if (c.name.starts_with("no topic")) {
            // The answer of the portal is quoted in the error, but at most 500 bytes of it.
            EXPECT_LE(r.error().size(), std::string("Data Transfer failed: Fink did not return a topic/batch: ").size() + 500);
        }
    }
}

TEST_F(DataTransferJobTest, LogMarkersUnreadableLogsAndTimeOuts) {
    write_tool(bin, "fink_datatransfer", recording_tool(dir / "tool-args"));
    {
        // "End." wins over "Failed"; an unreadable answer is reported and polling goes on.
        FakePortal portal({{"logs", json::array({json{{"status", 500}, {"raw", "<html>busy</html>"}},
                                                 "Failed earlier, retried\nEnd."})}},
                          dir / "a.jsonl");
        JobRun r = run(portal);
        EXPECT_EQ(r.error(), "");
        // Status 0 is the note that the topic was created, so status 1 comes from the first look
        // at the log.
        ASSERT_GE(r.statuses().size(), 2u);
        EXPECT_TRUE(r.statuses()[1].starts_with("Batch log is not readable yet: the portal's answer is not JSON"))
            << r.statuses()[1];
        EXPECT_NE(r.find("transfer_load_folder"), nullptr);
    }
    {
        // A batch-log call that times out is only a note; the next one ends the polling.
        FakePortal portal({{"delays", {{"poll", 1.5}}}}, dir / "b.jsonl");
        // The portal answers after 1.5 seconds and the job waits 0.5, so both polls run out of
        // time. The job then ends because its polls are used up, not because of a single slow
        // answer.
        settings.poll_timeout = 500ms;
        settings.max_polls = 2;
        JobRun r = run(portal);
        EXPECT_NE(r.error().find("did not finish in time"), std::string::npos) << r.error();
        ASSERT_GE(r.statuses().size(), 2u);
        // The address in this text has a single slash although run() adds one to the base address,
        // and the limit of 500 ms is shown in seconds.
        EXPECT_EQ(r.statuses()[1], "Batch log is not readable yet: no answer from " + portal.url() +
                                       "/_dash-update-component within 0.5 seconds (time-out)");
        // The settings are shared by the whole test, so the longer limit is put back for the
        // blocks that follow.
        settings.poll_timeout = 5s;
    }
    // Before the batch is known, a time-out is final. Each of the three opening requests is slowed
    // down in turn, and the job ends with one error and no status at all.
    for (const char* slow : {"/download", "/_dash-dependencies", "submit"}) {
        SCOPED_TRACE(slow);
        FakePortal portal({{"delays", {{slow, 1.5}}}}, dir / "c.jsonl");
        settings.open_timeout = 500ms;
        settings.submit_timeout = 500ms;
        JobRun r = run(portal);
        EXPECT_NE(r.error().find("within 0.5 seconds (time-out)"), std::string::npos) << r.error();
        EXPECT_EQ(r.types(), (std::vector<std::string>{"transfer_error", "transfer_finished"}));
    }
    {
        // Nobody listens.
        settings.portal_url = "http://127.0.0.1:1";
        auto queue = std::make_shared<MessageQueue>();
        // The worker is called directly here, because run() would replace the address with that of
        // a running portal.
        _run_data_transfer_job_worker({"2026-06-30", "2026-07-01", "", "", ""}, settings, queue);
        auto first = queue->try_get();
        ASSERT_TRUE(first);
        EXPECT_EQ(first->kind, MessageKind::transfer_error);
        EXPECT_NE(first->text.find("request to http://127.0.0.1:1/download failed"), std::string::npos) << first->text;
        EXPECT_EQ(queue->try_get()->kind, MessageKind::transfer_finished);
    }
}

TEST_F(DataTransferJobTest, DownloadToolCases) {
    struct Case {
        std::string name;
        std::string tool_name;   // empty: no tool at all
        std::string tool_body;
        std::string error;       // exact text after "Data Transfer failed: "; empty: success
    };
    // With END the text has 2503 characters. The error keeps the last 2000, which are 1997 times e
    // and then END.
    std::string long_err(2500, 'e');
    // The job passes -survey, lsst, -topic, the topic, -outdir and the folder in this order, so $6
    // is the folder to write into. The time-out case leaves a partial file there. The error text
    // is taken from standard error, then from standard output, and last from the exit status.
    std::vector<Case> cases{
        {"missing", "", "", "fink_datatransfer was not found in PATH."},
        {"stderr tail", "fink_datatransfer", "echo out; printf '" + long_err + "END' >&2; exit 1",
         utf8_tail(long_err + "END", 2000)},
        {"empty stderr gives stdout", "fink_datatransfer", "echo 'No schema found'; exit 1", "No schema found\n"},
        {"no output at all", "fink_datatransfer", "exit 3", "fink_datatransfer ended with status 3 and no output"},
        {"time-out", "fink_datatransfer", "mkdir -p \"$6\"; echo partial > \"$6/part-1.parquet\"; exec sleep 30",
         "the command timed out after 1 seconds: "},
        {"client 12 command", "finkctl", "[ \"$1\" = transfer ] || exit 9\nshift\n" + recording_tool(dir / "args12"), ""},
    };
    // One second is enough for the short scripts, and it ends the one that sleeps for 30.
    settings.download_timeout = 1s;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both folders start empty for each case. A tool left by the case before would hide that
        // one is missing, and an old download would spoil the checks for leftovers.
        fs::remove_all(bin);
        fs::create_directories(bin);
        fs::remove_all(project);
        fs::create_directories(project);
        if (!c.tool_name.empty()) write_tool(bin, c.tool_name, c.tool_body);
        FakePortal portal({}, dir / (c.name + ".jsonl"));
        JobRun r = run(portal);
        EXPECT_EQ(r.types().back(), "transfer_finished");
        if (c.error.empty()) {
            EXPECT_EQ(r.error(), "");
            EXPECT_TRUE(fs::exists(project / kTopic / "part-1-0-1.parquet"));
        } else {
            // Only the start is compared, since the text may go on after it, as the time-out
            // message does behind its colon.
            EXPECT_TRUE(r.error().starts_with("Data Transfer failed: " + c.error)) << r.error();
            EXPECT_EQ(r.find("transfer_load_folder"), nullptr);
            // Nothing that looks like a Data Transfer folder is left behind.
            EXPECT_FALSE(fs::exists(project / kTopic));
            // The staging folder is removed after a failure as well, even when the tool had
            // already written a file into it.
            EXPECT_FALSE(fs::exists(project / (".download-" + kTopic)));
            // The submission and polling were reported before the download failed.
            ASSERT_FALSE(r.statuses().empty());
            EXPECT_EQ(r.statuses()[0], "Fink transfer topic created: " + kTopic + " (batch 4242).");
        }
        if (c.tool_name == "finkctl") {
            bool shown = false;
            // With only finkctl in the search folder the job must choose it and put the word
            // transfer before the usual arguments. The script itself exits with 9 if that word is
            // missing.
            for (const auto& s : r.statuses())
                shown |= s.starts_with("Download startet: " + (bin / "finkctl").string() + " transfer -survey lsst");
            EXPECT_TRUE(shown);
        }
    }

    // A second download of the same topic joins the folder already there.
    fs::remove_all(bin);
    write_tool(bin, "fink_datatransfer", recording_tool(dir / "args"));
    // The topic folder exists before the job and holds a file with another name. After the
    // download both files must be there, so the old folder is neither replaced nor an obstacle.
    test::write_file(project / kTopic / "part-0-0-0.parquet", "old");
    FakePortal portal({}, dir / "again.jsonl");
    JobRun r = run(portal);
    EXPECT_EQ(r.error(), "");
    EXPECT_TRUE(fs::exists(project / kTopic / "part-0-0-0.parquet"));
    EXPECT_TRUE(fs::exists(project / kTopic / "part-1-0-1.parquet"));
}

// Cancel and closing: a set stop flag ends a job in its pause between looks at the batch
// log and in a running download, with the usual ending, and every message names the run.
TEST_F(DataTransferJobTest, AStopFlagEndsTheJobEarly) {
    struct Case {
        std::string name;
        json portal;
        std::string tool_body;
        std::string stop_after;  // set the flag once a status starts with this
    };
    std::vector<Case> cases{
        {"waiting for the batch", {{"logs", json::array({"Batch ID: 4242\nStarting..."})}}, "exit 0", "Starting..."},
        {"downloading", json::object(), "mkdir -p \"$6\"; echo partial > \"$6/part-1.parquet\"; exec sleep 60",
         "Download startet: "},
    };
    // The pause of 60 seconds is far above the 20 seconds allowed below, so the first case passes
    // only if the flag cuts the pause short.
    settings.poll_pause = 60s;
    settings.max_polls = 3;
    // This limit is far above the bound as well, so the sleeping tool must be ended by the flag
    // and not by its time-out.
    settings.download_timeout = 120s;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_tool(bin, "fink_datatransfer", c.tool_body);
        FakePortal portal(c.portal, dir / (c.name + ".jsonl"));
        settings.portal_url = portal.url();
        auto queue = std::make_shared<MessageQueue>();
        auto stop = std::make_shared<Event>();
        // The last value is the number of the run. It is checked on every message at the end, so a
        // receiver can tell the messages of one run from those of another.
        DataTransferJobRequest request{"2026-06-30", "2026-07-01", "", "", "", 5};
        auto started = std::chrono::steady_clock::now();
        // The thread gets its own copies of the request and the settings, and shares the queue and
        // the flag through their pointers.
        std::thread worker(_run_data_transfer_job_worker, request, settings, queue, stop);
        JobRun r;
        // The messages are read while the job is running, up to transfer_finished, because the
        // flag has to be set in the middle of the job.
        while (r.messages.empty() || r.messages.back().kind != MessageKind::transfer_finished) {
            auto m = queue->get(30s);
            ASSERT_TRUE(m) << "the job did not end";
            // The flag is set when a certain status arrives and not after a fixed time, so the job
            // has reached the wanted step however slow the machine is.
            if (m->text.starts_with(c.stop_after)) stop->set();
            r.messages.push_back(std::move(*m));
        }
        worker.join();
        EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
        // A stop is reported as an error with a text of its own, and it is the same text for both
        // places where the job can be stopped.
        EXPECT_EQ(r.error(), "Data Transfer failed: the job was stopped before its end");
        EXPECT_EQ(r.find("transfer_load_folder"), nullptr);
        EXPECT_FALSE(fs::exists(project / kTopic));
        // The tool had written a partial file before the stop in the second case, so this also
        // checks that the staging folder is cleared away.
        EXPECT_FALSE(fs::exists(project / (".download-" + kTopic)));
        for (const auto& m : r.messages) EXPECT_EQ(m.run_id, 5u) << message_kind_name(m.kind);
    }
}

TEST(DataTransferJobSearch, AnswerSearches) {
    json answer = json::parse(R"({"multi": true, "response": {
        "notification-container": {"sendNotifications": [{"message": "Your topic name is: (ftransfer_lsst_2026-12-15_99)."}]},
        "x": {"id": "batch_id", "children": 17},
        "topic_name": {"children": "ftransfer_lsst_other"}}})");
    // The name is cut out of a longer sentence and ends before the closing bracket. The first
    // match in document order wins, so ftransfer_lsst_other further down is not returned.
    EXPECT_EQ(_find_first_string(answer, "ftransfer_lsst_"), "ftransfer_lsst_2026-12-15_99");
    EXPECT_EQ(_find_first_string(answer, "nothing_"), std::nullopt);
    // This finds the object whose id is batch_id and takes its children. The number 17 comes back
    // as text.
    EXPECT_EQ(_find_batch_id(answer), "17");
    // The other accepted form is a member named batch_id that has children, here inside a list. A
    // batch id need not be a number.
    EXPECT_EQ(_find_batch_id(json::parse(R"([{"batch_id": {"children": "b-1"}}])")), "b-1");
    EXPECT_EQ(_find_batch_id(json::parse(R"({"batch_id": {"children": 2.5}})")), "2.5");
    // A batch_id that is a bare number has no children and does not count as an answer.
    EXPECT_EQ(_find_batch_id(json::parse(R"({"batch_id": 3, "id": "x"})")), std::nullopt);
    // Strings are collected from values only, in document order and at any place in the nesting.
    // Member names, numbers, null and true are left out.
    EXPECT_EQ(_collect_strings(json::parse(R"({"k": ["a", 1, null, true, {"k2": "b"}], "c": "d"})")),
              (std::vector<std::string>{"a", "b", "d"}));

    // Nesting beyond the cap is refused when decoding and never searched.
    std::string deep;
    // A hundred brackets on each side make well-formed JSON, so it can only be refused for its
    // depth.
    for (int i = 0; i < 100; ++i) deep += "[";
    deep += "\"ftransfer_lsst_deep\"";
    for (int i = 0; i < 100; ++i) deep += "]";
    EXPECT_THROW(decode_portal_json(deep), std::runtime_error);
    // The same nesting is built in memory here, since the decoder would refuse the text. This way
    // the searches' own depth limit is tested: they return nothing and do not throw.
    json nested = "ftransfer_lsst_deep";
    for (int i = 0; i < 100; ++i) nested = json::array({nested});
    EXPECT_EQ(_find_first_string(nested, "ftransfer_lsst_"), std::nullopt);
    EXPECT_TRUE(_collect_strings(nested).empty());

    EXPECT_TRUE(is_safe_transfer_topic("ftransfer_lsst_2026-12-15_123456"));
    // The refused names are a prefix with nothing behind it, a slash, two dots, a blank, another
    // survey, a leading dash that a tool could read as an option, and a semicolon.
    for (const char* bad : {"ftransfer_lsst_", "ftransfer_lsst_a/b", "ftransfer_lsst_..", "ftransfer_lsst_a b",
                            "ftransfer_ztf_1", "-ftransfer_lsst_1", "ftransfer_lsst_a;rm"})
        EXPECT_FALSE(is_safe_transfer_topic(bad)) << bad;
}

}  // namespace
}  // namespace pelorn
