// The window on a SAMP hub: astropy's hub and a second client on loopback (HOME in a
// temporary folder) see Pelorn register, receive its table and position, and point it at
// rows that must be the ones sent, after sorting and deleting too; a hub that goes away
// or comes later leaves the window responsive.

#include <gtest/gtest.h>

#include <QAction>
#include <QElapsedTimer>
#include <QMenu>
#include <QMenuBar>
#include <QProcess>
#include <QTimer>

#include <nlohmann/json.hpp>

#include <fstream>

#include "model/avro_decoder.h"
#include "report/table_export.h"
#include "tests/support/stream_test_support.h"
#include "tests/ui/window_test_support.h"
#include "ui/log_pane.h"
#include "ui/results_table.h"
#include "ui/samp_link.h"

namespace pelorn {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::wait_until;

// The hub and the peer client, in one Python process of the test-only venv.
class SampPeer {
public:
    explicit SampPeer(const fs::path& home) {
        const fs::path python = PELORN_TABLE_READERS_PYTHON;
        if (!fs::exists(python)) throw std::runtime_error("no astropy venv at " + python.string() + " (scripts/setup --tests)");
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", QString::fromStdString(home.string()));
        env.remove("SAMP_HUB");
        process_.setProcessEnvironment(env);
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start(QString::fromStdString(python.string()),
                       {QString(PELORN_SOURCE_DIR "/tests/tools/samp_peer.py")});
        if (!process_.waitForStarted(10000)) throw std::runtime_error("the SAMP peer did not start");
    }
    ~SampPeer() {
        if (process_.state() == QProcess::Running) {
            process_.write("stop_hub\nquit\n");
            if (!process_.waitForFinished(5000)) process_.kill();
            process_.waitForFinished(2000);
        }
    }
    // One command and its answer, with the window's event loop running meanwhile.
    json ask(const std::string& command, std::chrono::seconds timeout = std::chrono::seconds(30)) {
        process_.write(QByteArray::fromStdString(command + "\n"));
        const bool answered = wait_until([&] { return process_.canReadLine() || process_.state() != QProcess::Running; }, timeout);
        if (!answered || !process_.canReadLine()) {
            ADD_FAILURE() << "no answer from the SAMP peer to: " << command;
            return json{{"ok", false}};
        }
        json answer = json::parse(process_.readLine().toStdString());
        EXPECT_TRUE(answer.value("ok", false)) << command << " -> " << answer.dump();
        return answer;
    }
    void kill() {
        process_.kill();
        process_.waitForFinished(5000);
    }

private:
    QProcess process_;
};

class SampWindow : public ::testing::Test {
protected:
    void SetUp() override {
        paths = test::project_paths(dir.path());
        test::use_home(dir.path());
        qunsetenv("SAMP_HUB");
    }
    void TearDown() override { window.reset(); }

    void open_window() {
        GuiServices services;
        services.dialogs = dialogs;
        services.autoload_data_transfer = false;
        window = std::make_unique<PelornGUI>(paths, services);
    }
    SampLink& link() { return *window->samp_link(); }
    bool connected() { return link().client()->state() == SampClient::State::connected; }
    std::string log_text() const { return window->log->toPlainText().toStdString(); }

    // The ZTF sample alerts as table rows.
    std::size_t fill_table() {
        auto ztf = read_avro_file(test::fixtures_dir() / "ztf-transfer-avro" / "part-3-305711.avro");
        std::vector<CandidateRow> rows;
        for (const Value& a : ztf.records) {
            AlertRow row = extract_alert_row(a, "fink_sso_ztf_candidates_ztf", "ztf");
            row.set("asteroid", "yes");
            row.set("reason", "SSO-Topic");
            rows.push_back({row, RawAlert(a)});
        }
        return window->results_table()->add_candidate_rows(std::move(rows));
    }

    // Runs `body` while checking that a 50 ms timer keeps firing: the longest gap seen.
    qint64 longest_stall(const std::function<void()>& body) {
        QElapsedTimer clock;
        clock.start();
        qint64 last = 0, longest = 0;
        QTimer tick;
        tick.setInterval(50);
        QObject::connect(&tick, &QTimer::timeout, [&] {
            const qint64 now = clock.elapsed();
            longest = std::max(longest, now - last);
            last = now;
        });
        tick.start();
        body();
        tick.stop();
        return longest;
    }

    test::TempDir dir;
    AppPaths paths;
    std::shared_ptr<test::ScriptedDialogs> dialogs = std::make_shared<test::ScriptedDialogs>();
    std::unique_ptr<PelornGUI> window;
};

TEST_F(SampWindow, RegistersSendsTheTableAndFollowsThePeersRowsAfterSortingAndDeleting) {
    PELORN_REQUIRE_FIXTURES();
    SampPeer peer(dir.path());
    peer.ask("start_hub");
    const std::string peer_id = peer.ask("connect").value("id", "");

    open_window();  // a hub is running: Pelorn registers on its own
    ASSERT_TRUE(wait_until([&] { return connected(); })) << log_text();
    EXPECT_NE(log_text().find("SAMP: registered with the hub"), std::string::npos);
    const std::string self = link().client()->self_id();
    EXPECT_EQ(link().state_text().toStdString(), "Connected to the hub as " + self);

    // The peer sees Pelorn with its name, icon and subscriptions.
    json clients = peer.ask("clients")["clients"];
    ASSERT_TRUE(clients.contains(self)) << clients.dump();
    EXPECT_EQ(clients[self]["metadata"]["samp.name"], "Pelorn");
    EXPECT_TRUE(clients[self]["metadata"].contains("samp.icon.url"));
    for (const char* mtype : {"table.highlight.row", "table.select.rowList", "samp.hub.*"})
        EXPECT_TRUE(clients[self]["subscriptions"].contains(mtype)) << mtype;
    // The hub's secret and Pelorn's private key are nowhere in the log.
    std::ifstream lock_file(dir.path() / ".samp");
    const std::string lock((std::istreambuf_iterator<char>(lock_file)), std::istreambuf_iterator<char>());
    const std::string secret = parse_samp_lock_file(lock).secret;
    ASSERT_FALSE(secret.empty());
    EXPECT_EQ(log_text().find(secret), std::string::npos);

    // Send table: astropy reads the rows in the table's order, from a file only the user can read.
    ResultsTable& table = *window->results_table();
    const std::size_t rows = fill_table();
    ASSERT_GE(rows, 5u);
    const std::vector<RowId> sent_ids = table.row_ids_in_order();
    link().send_table();
    json got = peer.ask("wait table.load.votable 30");
    ASSERT_TRUE(got.value("ok", false));
    EXPECT_EQ(got["sender"], self);
    const std::string table_id = got["params"]["table-id"];
    EXPECT_EQ(table_id, "pelorn-table-1");
    EXPECT_EQ(got["table"]["rows"], rows);
    EXPECT_EQ(got["table"]["mode"], "0o600");
    EXPECT_EQ(got["table"]["folder_mode"], "0o700");
    for (std::size_t i = 0; i < rows; ++i)
        EXPECT_EQ(got["table"]["cells"][i]["objectId"], table.row_values(sent_ids[i]).get("objectId")) << i;
    ASSERT_TRUE(wait_until([&] { return log_text().find("sent to 1 client(s)") != std::string::npos; })) << log_text();

    // Sort the other way round and delete the row sent third: indices still name the rows as sent.
    table._sort_by_column("objectId", false);
    const int third_now = window->results_table()->model()->position_of(sent_ids[2]);
    ASSERT_GE(third_now, 0);
    table.delete_rows_at({third_now});
    ASSERT_NE(table.row_ids_in_order(), sent_ids);

    peer.ask("notify " + self + " table.highlight.row " +
             json{{"table-id", table_id}, {"url", got["params"]["url"]}, {"row", "4"}}.dump());
    ASSERT_TRUE(wait_until([&] { return table.selected_row_ids() == std::vector<RowId>{sent_ids[4]}; })) << log_text();

    // The deleted row is skipped; the others of the list are selected.
    peer.ask("notify " + self + " table.select.rowList " +
             json{{"table-id", table_id}, {"row-list", {"2", "0", "1"}}}.dump());
    ASSERT_TRUE(wait_until([&] {
        std::vector<RowId> sel = table.selected_row_ids();
        std::sort(sel.begin(), sel.end());
        std::vector<RowId> want{sent_ids[0], sent_ids[1]};
        std::sort(want.begin(), want.end());
        return sel == want;
    })) << log_text();
    EXPECT_NE(log_text().find("(1 no longer in the table)"), std::string::npos);

    // Only the deleted row: the selection stays.
    peer.ask("notify " + self + " table.highlight.row " + json{{"table-id", table_id}, {"row", "2"}}.dump());
    QTest::qWait(500);
    EXPECT_EQ(table.selected_row_ids().size(), 2u);

    // A caller without Pelorn's private key gets a fault and selects nothing.
    json forged = peer.ask("forge " + link().client()->callback_url());
    EXPECT_TRUE(forged.value("fault", false)) << forged.dump();
    QTest::qWait(300);
    EXPECT_EQ(table.selected_row_ids().size(), 2u);

    // Show position: the selected row's RA and Dec in degrees, from the alert.
    table.select_row_ids({sent_ids[4]});
    link().show_position();
    json point = peer.ask("wait coord.pointAt.sky 30");
    ASSERT_TRUE(point.value("ok", false));
    const RawAlert alert = table.row_alert(sent_ids[4]);
    EXPECT_NEAR(std::stod(point["params"]["ra"].get<std::string>()), *export_ra_degrees(alert), 1e-7);
    EXPECT_NEAR(std::stod(point["params"]["dec"].get<std::string>()), *export_dec_degrees(alert), 1e-7);

    // The hub shuts down: the window hears it and stays responsive.
    qint64 stall = longest_stall([&] {
        peer.ask("stop_hub");
        EXPECT_TRUE(wait_until([&] { return !connected(); }, std::chrono::seconds(10))) << log_text();
    });
    EXPECT_LT(stall, 1000);
    EXPECT_EQ(link().state_text(), "No hub running");
    link().send_table();
    ASSERT_FALSE(dialogs->of_kind("info").empty());
    EXPECT_EQ(dialogs->of_kind("info").back().text, "No SAMP hub is connected.");
}

TEST_F(SampWindow, WaitsForAHubThatComesLaterAndNoticesOneThatDies) {
    open_window();  // no hub: the menu says so, nothing blocks
    QMenu* menu = link().menu();
    ASSERT_TRUE(wait_until([&] { return link().client()->state() == SampClient::State::no_hub; }));
    EXPECT_EQ(link().state_text(), "No hub running");
    QStringList texts;
    for (QAction* a : menu->actions()) texts << (a->isSeparator() ? QString("-") : a->text());
    EXPECT_EQ(texts, (QStringList{"No hub running", "Connect", "Disconnect", "-", "Send table", "Show position"}));
    bool in_menu_bar = false;
    for (QAction* a : window->menuBar()->actions()) in_menu_bar |= a->menu() == menu;
    EXPECT_TRUE(in_menu_bar);

    SampPeer peer(dir.path());
    peer.ask("start_hub");
    ASSERT_TRUE(wait_until([&] { return connected(); }, std::chrono::seconds(15))) << log_text();

    // Disconnect by hand: no reconnection until Connect.
    link().disconnect_hub();
    ASSERT_TRUE(wait_until([&] { return !connected(); }));
    QTest::qWait(SampLink::kWatchIntervalMs + 500);
    EXPECT_FALSE(connected());
    EXPECT_EQ(link().state_text(), "Not connected");
    link().connect_hub();
    ASSERT_TRUE(wait_until([&] { return connected(); })) << log_text();

    // The hub's process dies without a word: the next look at the hub notices.
    qint64 stall = longest_stall([&] {
        peer.kill();
        EXPECT_TRUE(wait_until([&] { return !connected(); }, std::chrono::seconds(15))) << log_text();
    });
    EXPECT_LT(stall, 1000);
    EXPECT_NE(log_text().find("SAMP: the hub does not answer any more"), std::string::npos);
}

TEST_F(SampWindow, UnregistersAtClose) {
    SampPeer peer(dir.path());
    peer.ask("start_hub");
    peer.ask("connect");
    open_window();
    ASSERT_TRUE(wait_until([&] { return connected(); })) << log_text();
    const std::string self = link().client()->self_id();
    ASSERT_TRUE(peer.ask("clients")["clients"].contains(self));
    window->close();
    EXPECT_EQ(window->samp_link(), nullptr);
    EXPECT_FALSE(peer.ask("clients")["clients"].contains(self));
}

}  // namespace
}  // namespace pelorn

int main(int argc, char** argv) { return pelorn::test::run_window_tests(argc, argv); }
