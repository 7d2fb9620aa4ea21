/*
 * Joins the SAMP client to the results table and the SAMP menu. Sending a table takes a snapshot
 * on this object's thread, lets the client's worker thread write the file, and finishes in a
 * callback back on this thread. The row ids remembered in sent_ at that moment later turn a peer's
 * row indices into a selection. sending_ marks a table under way and carries its cancel flag to
 * the worker, while a timer keeps checking the hub and reconnects unless the user chose to
 * disconnect.
 */
#include "ui/samp_link.h"

#include <QAction>
#include <QMenu>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>

#include <cstdio>
#include <unordered_map>

#include "report/table_export.h"
#include "report/votable/votable_writer.h"
#include "ui/results_table.h"
#include "ui/table_export_job.h"

namespace pelorn {

namespace {

// Eight decimals of a degree are about 0.04 milliarcseconds. snprintf cuts a longer text to the
// buffer rather than writing past it.
std::string degrees_text(double d) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.8f", d);
    return buf;
}

}  // namespace

// The table and the menu are borrowed and must stay valid as long as the link can receive a
// signal. The signals are connected before the first connection attempt, so its state change and
// log line are not missed.
SampLink::SampLink(ResultsTable* table, QMenu* menu, const std::filesystem::path& icon, Hooks hooks, QObject* parent)
    : QObject(parent), table_(table), menu_(menu), hooks_(std::move(hooks)) {
    SampClient::Metadata meta;
    meta.name = "Pelorn";
    meta.description = "Asteroids and comets from the Fink alert streams, as a table";
    if (std::filesystem::exists(icon)) meta.icon_url = QUrl::fromLocalFile(QString::fromStdString(icon.string())).toString().toStdString();
    // Made without a QObject parent, as the unique_ptr owns the client and decides when it goes.
    client_ = std::make_unique<SampClient>(meta);

    state_action_ = menu_->addAction(QString());
    // The entry shows the state and is not meant to be clicked; refresh_menu() gives it its text.
    state_action_->setEnabled(false);
    connect_action_ = menu_->addAction(QStringLiteral("Connect"), this, [this] { connect_hub(); });
    disconnect_action_ = menu_->addAction(QStringLiteral("Disconnect"), this, [this] { disconnect_hub(); });
    menu_->addSeparator();
    send_action_ = menu_->addAction(QStringLiteral("Send table"), this, [this] { send_table(); });
    position_action_ = menu_->addAction(QStringLiteral("Show position"), this, [this] { show_position(); });
    // No table signal is connected here, so the row count and the selection are read afresh each
    // time the menu opens.
    connect(menu_, &QMenu::aboutToShow, this, [this] { refresh_menu(); });

    connect(client_.get(), &SampClient::state_changed, this, [this] { refresh_menu(); });
    connect(client_.get(), &SampClient::log_line, this, [this](const QString& text) {
        if (hooks_.log) hooks_.log(text.toStdString());
    });
    connect(client_.get(), &SampClient::message_received, this,
            [this](const SampIncoming& message) { select_sent_rows(message); });

    watch_ = new QTimer(this);
    watch_->setInterval(kWatchIntervalMs);
    // The flag is read at every tick: after a disconnect by the user the checks go on, but they no
    // longer ask for a reconnection.
    connect(watch_, &QTimer::timeout, this, [this] { client_->check_hub(!user_disconnected_); });
    watch_->start();
    refresh_menu();
    client_->connect_hub(true);  // a hub already running: register as the other tools do
}

SampLink::~SampLink() {
    // Set before the client is destroyed, so that a table still being written can be given up. The
    // worker's closure shares the progress object and sees the flag.
    if (sending_) sending_->cancel.store(true);
    client_.reset();  // unregisters; the files go after
}

QString SampLink::state_text() const {
    switch (client_->state()) {
    case SampClient::State::connected:
        return QString::fromStdString("Connected to the hub as " + client_->self_id());
    case SampClient::State::connecting:
        return QStringLiteral("Connecting to the hub...");
    case SampClient::State::no_hub:
        break;
    }
    return user_disconnected_ ? QStringLiteral("Not connected") : QStringLiteral("No hub running");
}

// Derives every entry's state from the client, the table and sending_, so it has to run after one
// of these changes. Disconnect is enabled while connecting as well, Connect just when there is no
// hub.
void SampLink::refresh_menu() {
    const bool connected = client_->state() == SampClient::State::connected;
    state_action_->setText(state_text());
    connect_action_->setEnabled(client_->state() == SampClient::State::no_hub);
    disconnect_action_->setEnabled(client_->state() != SampClient::State::no_hub);
    send_action_->setEnabled(connected && table_->row_count() > 0 && !sending_);
    position_action_->setEnabled(connected && !table_->selected_row_ids().empty());
}

void SampLink::connect_hub() {
    // Lets the timer reconnect again should this attempt fail or the hub go away later.
    user_disconnected_ = false;
    client_->connect_hub(false);
    refresh_menu();
}

void SampLink::disconnect_hub() {
    // Set before the call, so that the next timer tick doesn't undo the disconnect and the state
    // reads "Not connected" instead of "No hub running".
    user_disconnected_ = true;
    client_->disconnect_hub();
    refresh_menu();
}

// The enabled states hold for the moment the menu is built. The state can change while it is open,
// which is why send_table() and show_position() test again.
void SampLink::add_row_actions(QMenu& menu) {
    const bool connected = client_->state() == SampClient::State::connected;
    QAction* send = menu.addAction(QStringLiteral("Send table"), this, [this] { send_table(); });
    send->setEnabled(connected && !sending_);
    QAction* point = menu.addAction(QStringLiteral("Show position"), this, [this] { show_position(); });
    point->setEnabled(connected && !table_->selected_row_ids().empty());
}

void SampLink::send_table() {
    if (client_->state() != SampClient::State::connected) {
        if (hooks_.inform) hooks_.inform("SAMP", "No SAMP hub is connected.");
        return;
    }
    // One table at a time: a set sending_ is the busy mark, cleared by the callback below.
    if (sending_) {
        if (hooks_.inform) hooks_.inform("SAMP", "A table is still being sent.");
        return;
    }
    if (table_->row_count() == 0) {
        if (hooks_.inform) hooks_.inform("SAMP", "The table has no rows to send.");
        return;
    }
    // Made at the first send and shared by the later ones. The files stay until the link is
    // destroyed, since a peer may read them well after the broadcast.
    if (!folder_) {
        // QTemporaryDir makes its folder readable by the user only.
        folder_ = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/pelorn-samp-XXXXXX"));
        if (!folder_->isValid()) {
            // The text is copied before reset() destroys the object it comes from. Dropping the
            // folder lets the next send try again, and throwing here leaves sending_ unset.
            const std::string why = folder_->errorString().toStdString();
            folder_.reset();
            throw std::runtime_error("no folder for the SAMP table: " + why);
        }
    }
    // The number also moves on when a send fails, so an id is not used twice by the same link.
    const std::string table_id = "pelorn-table-" + std::to_string(next_table_++);
    const std::filesystem::path file =
        std::filesystem::path(folder_->path().toStdString()) / (table_id + ".vot");
    const std::string url = QUrl::fromLocalFile(QString::fromStdString(file.string())).toString().toStdString();

    // The worker reads this copy and never the live model, which belongs to this thread. The
    // shared pointer spares copying the rows along with the closure.
    auto snapshot = std::make_shared<TableExportSnapshot>(
        snapshot_table_for_export(*table_->model(), table_->display_order()));
    const std::size_t rows = snapshot->rows.size();
    // Stored before the broadcast, so that a quick answer finds it. The ids are read in the same
    // call as the snapshot, so index 0 in the file is ids[0].
    sent_[table_id] = SentTable{url, table_->row_ids_in_order()};
    sending_ = std::make_shared<TableExportProgress>();
    sending_->rows = rows;
    if (hooks_.log) hooks_.log("SAMP: sending " + std::to_string(rows) + " rows as " + table_id + ".");
    refresh_menu();

    // Runs on the worker thread, hence captures by value and no `this`. An exception from here
    // comes back as the error text of the callback.
    auto prepare = [snapshot, file, url, table_id, progress = sending_]() -> SampParams {
        if (!write_table_export(*snapshot, file, make_votable_table_writer, *progress))
            throw std::runtime_error("cancelled");
        std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                     std::filesystem::perm_options::replace);
        return {{"url", url}, {"table-id", table_id}, {"name", "Pelorn results (" + std::to_string(snapshot->rows.size()) + " rows)"}};
    };
    client_->notify_all(std::string(SAMP_LOAD_VOTABLE), prepare,
                        [this, table_id, rows](int recipients, const std::string& error) {
                            // Cleared before the refresh, which would otherwise leave "Send table"
                            // disabled.
                            sending_.reset();
                            refresh_menu();
                            if (!error.empty()) {
                                // The entry goes on failure; on success it stays, so that later
                                // selections can be matched.
                                sent_.erase(table_id);
                                if (hooks_.log) hooks_.log("SAMP: sending the table failed: " + error);
                                return;
                            }
                            if (hooks_.log)
                                hooks_.log("SAMP: table " + table_id + " (" + std::to_string(rows) + " rows) sent to " +
                                           std::to_string(recipients) + " client(s).");
                        });
}

void SampLink::show_position() {
    const std::vector<RowId> selected = table_->selected_row_ids();
    if (selected.empty()) {
        if (hooks_.inform) hooks_.inform("SAMP", "Select a row first.");
        return;
    }
    if (client_->state() != SampClient::State::connected) {
        if (hooks_.inform) hooks_.inform("SAMP", "No SAMP hub is connected.");
        return;
    }
    // Of several selected rows the first one alone is shown.
    const RawAlert alert = table_->row_alert(selected.front());
    const std::optional<double> ra = export_ra_degrees(alert);
    const std::optional<double> dec = export_dec_degrees(alert);
    if (!ra || !dec) {
        if (hooks_.inform) hooks_.inform("SAMP", "The selected row has no position.");
        return;
    }
    // Both closures hold a copy, as they run after this function has returned. The log therefore
    // shows the very digits that were sent.
    const SampParams params{{"ra", degrees_text(*ra)}, {"dec", degrees_text(*dec)}};
    client_->notify_all(std::string(SAMP_POINT_AT_SKY), [params] { return params; },
                        [this, params](int recipients, const std::string& error) {
                            if (!hooks_.log) return;
                            if (!error.empty())
                                hooks_.log("SAMP: sending the position failed: " + error);
                            else
                                hooks_.log("SAMP: position RA " + params.at("ra") + ", Dec " + params.at("dec") +
                                           " sent to " + std::to_string(recipients) + " client(s).");
                        });
}

// Translates indices of the sent file into row ids and selects those. With ids {7, 3, 9} and the
// rows 2 and 5, index 2 gives id 9 and index 5 is dropped as out of range. Sorting the table since
// then does not matter, because the ids keep the order of sending.
std::size_t SampLink::select_sent_rows(const SampIncoming& message) {
    if (message.mtype != SAMP_HIGHLIGHT_ROW && message.mtype != SAMP_SELECT_ROW_LIST) return 0;
    // The table id decides; the URL is a second chance for a peer that gives no id known here.
    auto it = sent_.find(message.table_id);
    if (it == sent_.end() && !message.url.empty())
        it = std::find_if(sent_.begin(), sent_.end(), [&](const auto& t) { return t.second.url == message.url; });
    if (it == sent_.end()) return 0;  // a table Pelorn did not send
    const std::vector<RowId>& ids = it->second.ids;
    std::vector<RowId> wanted;
    wanted.reserve(message.rows.size());
    for (std::int64_t index : message.rows)
        if (index >= 0 && static_cast<std::uint64_t>(index) < ids.size()) wanted.push_back(ids[static_cast<std::size_t>(index)]);
    const std::size_t selected = table_->select_row_ids(wanted);
    if (hooks_.log) {
        std::string text = "SAMP: " + message.sender + " selected " + std::to_string(selected) + " row(s) of " + it->first;
        if (selected < message.rows.size())
            text += " (" + std::to_string(message.rows.size() - selected) + " no longer in the table)";
        hooks_.log(text + ".");
    }
    return selected;
}

}  // namespace pelorn
