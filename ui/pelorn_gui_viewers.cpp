// The main window's alert viewers: the sky chart of the table's rows, and the preview and
// raw data windows of the selected row's alert.

#include <QCheckBox>
#include <QModelIndex>
#include <QTableView>

#include <cmath>

#include <variant>

#include "ui/alert_preview_window.h"
#include "ui/dialogs.h"
#include "ui/object_history_window.h"
#include "ui/pelorn_gui.h"
#include "ui/raw_data_window.h"
#include "ui/sky_chart_window.h"

namespace pelorn {

// The points are gathered from the table once, at this call, and moved into the chart. With no
// usable positions a message box appears and no window is created, which open_chart_with_track has
// to allow for.
void PelornGUI::open_chart_window() {
    ChartPoints points = chart_points_from_table(*table_);
    if (points.empty()) {
        services_.dialogs->show_info(this, QStringLiteral("Chart"), QStringLiteral("No rows with RA/DEC are available."));
        return;
    }
    // The callback reads the table's selection each time the chart calls it, so it follows later
    // selection changes, unlike the points handed over beside it.
    auto* window = new SkyChartWindow(std::move(points), this, [this]() -> std::optional<ObjectTrack> {
        const std::vector<RowId> ids = table_->selected_row_ids();
        // No selection gives nullopt, which differs from a track with a key but no points.
        if (ids.empty()) return std::nullopt;
        const std::string key = object_history_key(table_->model()->row_values(ids.front()));
        ObjectTrack track{key, {}};
        // Detections with a NaN or infinite coordinate are left out: of three detections, one with
        // a NaN dec, two points reach the track.
        for (const Detection& d : table_detections_of(*table_->model(), key))
            if (std::isfinite(d.ra) && std::isfinite(d.dec)) track.points.push_back({d.ra, d.dec});
        return track;
    });
    window->show();
}

void PelornGUI::open_chart_with_track(const ObjectTrack& track) {
    // open_chart_window returns nothing, so the new chart is found by comparing this window's
    // child charts before and after the call. With two charts open before and three after, only
    // the third gets the track.
    const QList<SkyChartWindow*> before = findChildren<SkyChartWindow*>(Qt::FindDirectChildrenOnly);
    open_chart_window();
    // Only a chart this command opened (a table without positions opens none).
    for (SkyChartWindow* w : findChildren<SkyChartWindow*>(Qt::FindDirectChildrenOnly))
        if (!before.contains(w)) w->show_track(track);
}

void PelornGUI::open_object_history() {
    const std::vector<RowId> ids = table_->selected_row_ids();
    if (ids.empty()) {
        services_.dialogs->show_info(this, QStringLiteral("No selection"), QStringLiteral("Please select a table row."));
        return;
    }
    // The key is checked before any window is built; when several rows are selected, only the
    // first id counts.
    const std::string key = object_history_key(table_->model()->row_values(ids.front()));
    if (key.empty()) {
        services_.dialogs->show_info(this, QStringLiteral("Object history"),
                                     QStringLiteral("This row has neither an SSO designation nor an object ID."));
        return;
    }
    ObjectHistoryWindow::Hooks hooks;
    // The hook takes a row id and looks up its position when called, since a position is only good
    // for the table's order at that moment. A negative position leaves the selection as it is.
    hooks.select_row = [this](std::uint32_t id) {
        const int pos = table_->model()->position_of(id);
        if (pos < 0) return;
        QTableView* view = table_->tree();
        view->selectRow(pos);
        view->scrollTo(view->model()->index(pos, 0));
    };
    hooks.log = [this](const std::string& text) { _log_message(text); };
    hooks.show_track = [this](const ObjectTrack& track) {
        // _guard only wraps the body; the trailing () runs it at once, so a failure while opening
        // the chart is reported here and does not travel back into the history window.
        _guard("open_chart_window", [this, track] { open_chart_with_track(track); })();
    };
    auto* window = new ObjectHistoryWindow(*table_, ids.front(), std::move(hooks), this);
    window->show();
}

namespace {

// The topmost selected row's alert; nothing, after the box that says why, when there is none.
std::optional<RawAlert> selected_alert(ResultsTable& table, Dialogs& dialogs, QWidget* parent) {
    // Shared by the preview and raw data commands. An empty result means the user has already been
    // told why in the two cases checked here, so callers just do nothing.
    const std::vector<RowId> ids = table.selected_row_ids();
    if (ids.empty()) {
        dialogs.show_info(parent, QStringLiteral("No selection"), QStringLiteral("Please select a table row."));
        return std::nullopt;
    }
    const RowPayload& payload = table.row_payload(ids.front());
    // This test must come before the last return, or a row with no stored payload would be treated
    // as one whose record can be read from a file.
    if (std::holds_alternative<std::monostate>(payload)) {
        dialogs.show_info(parent, QStringLiteral("No raw data"), QStringLiteral("No raw data was stored for this result."));
        return std::nullopt;
    }
    // The alert is copied out, so the caller's value does not depend on the table keeping the row.
    if (const RawAlert* alert = std::get_if<RawAlert>(&payload)) return *alert;
    // A Data Transfer row: its whole record, read again from its file.
    return table.row_alert(ids.front());
}

}  // namespace

void PelornGUI::show_selected_preview() {
    if (std::optional<RawAlert> alert = selected_alert(*table_, *services_.dialogs, this))
        _open_alert_preview_window(*alert);
}

void PelornGUI::show_selected_raw_alert() {
    if (std::optional<RawAlert> alert = selected_alert(*table_, *services_.dialogs, this)) _open_raw_alert_window(*alert);
}

void PelornGUI::_on_row_double_click(const QModelIndex& index) {
    // The index is only checked for validity; the alert shown comes from the table's selection.
    if (!index.isValid()) return;
    show_selected_preview();
}

void PelornGUI::_open_alert_preview_window(const RawAlert& alert) {
    // Cutouts are looked up by key, so an alert that is not a map goes straight to the raw data
    // window, which takes any Value.
    if (!alert.is_map()) {
        _open_raw_alert_window(alert);
        return;
    }
    std::vector<CutoutPicture> pictures = alert_cutout_pictures(alert);
    if (pictures.empty()) {
        services_.dialogs->show_info(
            this, QStringLiteral("No preview image"),
            QStringLiteral("No FITS cutout preview image is available for this alert. Use right-click > Raw JSON to "
                           "inspect the payload."));
        return;
    }
    // ZTF alerts hold their stamps in records; the window says whose alert it shows.
    bool ztf = false;
    // One cutout key holding a map is enough to make this true; if none does, the title says LSST.
    for (const CutoutKey& k : CUTOUT_KEYS) ztf = ztf || alert.get(k.key).is_map();
    // The raw data callback captures the alert by value because the parameter refers to the
    // caller's local, which is gone once show() returns and the command ends, while the button may
    // be used much later.
    auto* window = new AlertPreviewWindow(ztf ? QStringLiteral("ZTF preview") : QStringLiteral("LSST preview"),
                                          std::move(pictures), alert_preview_summary(alert),
                                          _guard("_open_raw_alert_window", [this, alert] { _open_raw_alert_window(alert); }),
                                          this);
    window->show();
}

void PelornGUI::_open_raw_alert_window(const Value& alert) {
    auto* window = new RawDataWindow(alert, [this](const std::string& text) { _log_message(text); }, this);
    window->show();
}

}  // namespace pelorn
