#pragma once
// The window's SAMP link: the "SAMP" menu, sending the table and a row's position to the
// other desktop tools on the hub, and selecting the rows they point at.
//
// A table goes out as a VOTable file in a folder only the user can read, under a table
// id of its own; the ids of its rows, in the order sent, are kept so that a row index
// coming back selects the same row after sorting, and a row deleted since is skipped.

#include <QObject>
#include <QString>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ui/results_model.h"
#include "ui/samp/samp_client.h"

class QAction;
class QMenu;
class QTemporaryDir;
class QTimer;

namespace pelorn {

class ResultsTable;
struct TableExportProgress;

class SampLink : public QObject {
    Q_OBJECT
public:
    struct Hooks {
        std::function<void(const std::string&)> log;
        std::function<void(const std::string&, const std::string&)> inform;  // title, text
    };
    // How often the link is looked after (hub gone, hub started).
    static constexpr int kWatchIntervalMs = 3000;

    // Fills `menu` and tries to register when a hub is running.
    SampLink(ResultsTable* table, QMenu* menu, const std::filesystem::path& icon, Hooks hooks,
             QObject* parent = nullptr);
    ~SampLink() override;

    SampClient* client() const { return client_.get(); }
    QMenu* menu() const { return menu_; }
    // The menu's first entry.
    QString state_text() const;

    void connect_hub();
    void disconnect_hub();
    // "Send table": the current rows, in their visual order, as a VOTable broadcast.
    void send_table();
    // "Show position": the first selected row's RA and Dec, in degrees.
    void show_position();
    // The row menu's entries.
    void add_row_actions(QMenu& menu);

    // Selects the rows a peer's table.highlight.row or table.select.rowList names.
    // Returns how many rows were selected.
    std::size_t select_sent_rows(const SampIncoming& message);

private:
    struct SentTable {
        std::string url;
        std::vector<RowId> ids;  // the rows as sent, top to bottom
    };
    void refresh_menu();

    ResultsTable* table_;
    QMenu* menu_;
    Hooks hooks_;
    QAction* state_action_ = nullptr;
    QAction* connect_action_ = nullptr;
    QAction* disconnect_action_ = nullptr;
    QAction* send_action_ = nullptr;
    QAction* position_action_ = nullptr;
    QTimer* watch_ = nullptr;
    bool user_disconnected_ = false;
    int next_table_ = 1;
    std::map<std::string, SentTable> sent_;  // by table id
    std::shared_ptr<TableExportProgress> sending_;  // the table being written, if any
    std::unique_ptr<QTemporaryDir> folder_;  // the sent files; before client_, which uses it
    std::unique_ptr<SampClient> client_;
};

}  // namespace pelorn
