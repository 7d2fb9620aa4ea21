// Object history from the main window: the object's rows of both surveys as a list and a
// light curve, its alert's history, the window following new rows, the track on the chart.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QMenu>
#include <QPushButton>
#include <QTableView>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "model/alert_row.h"
#include "model/avro_decoder.h"
#include "model/data_transfer_row.h"
#include "model/object_history.h"
#include "tests/ui/window_test_support.h"
#include "transfer/parquet_records.h"
#include "ui/log_pane.h"
#include "ui/object_history_window.h"
#include "ui/results_table.h"
#include "ui/sky_chart_window.h"

namespace pelorn {
namespace {

using test::ScriptedDialogs;

// Records come back as a plain vector, and the tests pick alerts from it by index, up to 13 for
// ZTF and 6 for LSST. A replaced fixture must therefore hold at least 14 and 7 records, with
// `lsst[6]` still the alert of 2020 SJ88.
std::vector<Value> sample_alerts(const char* file) { return read_avro_file(test::fixtures_dir() / file).records; }

// `alert` with members replaced or added.
Value with_members(const Value& alert, std::vector<std::pair<std::string, Value>> set) {
    // Builds a new value and leaves `alert` as it is. Members named in `set` are skipped in the
    // copy and appended afterwards, so a replaced member moves to the end and a name the alert
    // never had is simply added.
    MapBuilder b;
    for (std::size_t i = 0; i < alert.size(); ++i) {
        auto it = std::find_if(set.begin(), set.end(), [&](const auto& kv) { return kv.first == alert.key_at(i); });
        if (it == set.end()) b.add(alert.key_at(i), alert.at(i));
    }
    for (auto& [k, v] : set) b.add(k, v);
    return b.build();
}

// Keeps the whole alert beside the row extracted from it. A member changed through `with_members`
// thus reaches both the table row and the stored alert.
CandidateRow stream_row(const Value& alert, const char* survey) { return {extract_alert_row(alert, "t", survey), alert}; }

// Gives each test a fresh main window with an empty table, a temporary project folder and scripted
// dialogs. Tests fill the table with `add`, choose a row with `select`, and look for what opened
// with `windows`.
class ObjectHistoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Has to stand before the Avro files are read, as they come from the fixtures folder.
        PELORN_REQUIRE_FIXTURES();
        ztf = sample_alerts("ztf-transfer-avro/part-3-305711.avro");
        lsst = sample_alerts("lsst-transfer-avro/part-2-918301.avro");
        paths = test::project_paths(dir.path());
        GuiServices services;
        services.dialogs = dialogs;
        // With no folder loaded at start, the table holds only what a test adds, and the row
        // positions used below follow the order of adding.
        services.autoload_data_transfer = false;
        window = std::make_unique<PelornGUI>(paths, services);
        QueryControls controls = window->controls();
        // The samples carry fixed observation times, so a limit in days would make the outcome
        // depend on the day of the run. The object filters go off for the same reason: a row held
        // back would shift the positions and counts the tests expect.
        controls.days_back.clear();
        for (auto& filter : controls.object_filters) filter.second = false;
        window->set_controls(controls);
        window->show();
    }
    void TearDown() override {
        // The window goes first, while the temporary folder and the dialogs it was given still
        // exist. Events left in the queue are then run here and not during the next test.
        window.reset();
        QApplication::processEvents();
    }
    ResultsTable& table() { return *window->results_table(); }
    void add(std::vector<CandidateRow> rows) { table().add_candidate_rows(std::move(rows)); }
    // `position` is the row's place in the view, not its `RowId`. The old selection is dropped
    // first so that just this row is selected.
    void select(int position) {
        table().tree()->clearSelection();
        table().tree()->selectRow(position);
    }
    template <typename W>
    std::vector<W*> windows() {
        // Pending events run first, so that windows opened or closed a moment ago are in their
        // final state. The search covers children of the main window and skips hidden ones, so a
        // window that was closed but not yet destroyed is not counted.
        QApplication::processEvents();
        std::vector<W*> out;
        for (W* w : window->findChildren<W*>())
            if (w->isVisible()) out.push_back(w);
        return out;
    }
    // The ZTF alert `i` as a detection of the LSST sample's asteroid 2020 SJ88.
    CandidateRow ztf_of_sj88(std::size_t i) {
        // Only the designation is replaced; the time, magnitude and band remain those of the real
        // alert. This is what lets alerts of different objects act as one object's light curve.
        return stream_row(with_members(ztf[i], {{"ssnamenr", Value::text("2020 SJ88")}}), "ztf");
    }

    std::vector<Value> ztf, lsst;
    test::TempDir dir;
    AppPaths paths;
    std::shared_ptr<ScriptedDialogs> dialogs = std::make_shared<ScriptedDialogs>();
    std::unique_ptr<PelornGUI> window;
};

TEST_F(ObjectHistoryTest, ListsTheObjectsRowsOfBothSurveysInTimeOrderAndDrawsTheirBands) {
    // 2020 SJ88: the real LSST alert and three ZTF alerts naming it; others around them.
    add({stream_row(ztf[5], "ztf"), ztf_of_sj88(2), stream_row(lsst[6], "lsst"), ztf_of_sj88(0),
         stream_row(lsst[4], "lsst"), ztf_of_sj88(1)});
    select(2);
    window->open_object_history();
    auto opened = windows<ObjectHistoryWindow>();
    ASSERT_EQ(opened.size(), 1u);
    ObjectHistoryWindow* w = opened[0];
    EXPECT_EQ(w->object_key(), "2020 SJ88");
    EXPECT_EQ(w->windowTitle(), "Object history: 2020 SJ88");
    const std::vector<Detection>& list = w->table_detections();
    ASSERT_EQ(list.size(), 4u);
    std::vector<std::string> surveys;
    for (const Detection& d : list) surveys.push_back(d.survey);
    EXPECT_EQ(std::count(surveys.begin(), surveys.end(), "ZTF"), 3);
    EXPECT_EQ(std::count(surveys.begin(), surveys.end(), "LSST"), 1);
    // Equal times are allowed, so two detections at the same moment do not fail the test.
    for (std::size_t i = 1; i < list.size(); ++i) EXPECT_LE(list[i - 1].mjd, list[i].mjd);
    EXPECT_EQ(w->list()->model()->rowCount(), 4);
    EXPECT_EQ(w->list()->model()->index(0, 8).data().toString(), "");  // no previous detection
    EXPECT_FALSE(w->list()->model()->index(1, 8).data().toString().isEmpty());

    // Each table detection is a filled marker of its band's colour at its place.
    LightCurveCanvas* curve = w->curve();
    // The marker positions are worked out from the canvas's current view and plot area, so the
    // window must be exposed and painted once before they are read.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
    ASSERT_TRUE(test::wait_until([&] { return curve->paint_count() > 0; }));
    const QImage shot = curve->grab().toImage();
    for (const Detection& d : list) {
        // Without a finite magnitude there is no height on the curve, and so no pixel to look at.
        if (!std::isfinite(d.mag)) continue;
        const ScreenPoint s = curve_to_screen(curve->view(), curve->plot(), d.mjd, d.mag);
        const QRgb c = shot.pixelColor(static_cast<int>(std::lround(s.x)), static_cast<int>(std::lround(s.y))).rgb();
        // The highlight ring of the selected row is drawn around, not over, the marker.
        EXPECT_EQ(c & 0xFFFFFFu, band_style(d.survey, d.band).colour) << d.survey << " " << d.band;
    }
}

TEST_F(ObjectHistoryTest, DataTransferRowsJoinStreamRowsOfTheSameObject) {
    const auto folder = test::fixtures_dir() / "ftransfer_lsst_2026-03-27_750709";
    std::vector<CandidateRow> rows;
    // The order in which a directory is walked is unspecified, so `rows[0]` may come from any of
    // its files. The test therefore takes the key from that row and counts its matches instead of
    // naming an object.
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const ParquetRecordFile file = ParquetRecordFile::read(entry.path());
        for (std::size_t i = 0; i < file.num_rows(); ++i)
            rows.push_back({extract_data_transfer_row(file.record(i), folder.filename().string()), file.handle(i)});
    }
    ASSERT_FALSE(rows.empty());
    const std::string key = object_history_key(rows[0].row);
    ASSERT_FALSE(key.empty());
    std::size_t same = 0;
    // Each comparison adds 0 or 1. Row 0 matches itself, so `same` is at least 1.
    for (const CandidateRow& r : rows) same += object_history_key(r.row) == key;
    // The ZTF stream names the same object.
    rows.push_back(stream_row(with_members(ztf[3], {{"ssnamenr", Value::text(key)}}), "ztf"));
    // `rows` is moved away here, so the key and the count have to be taken before this line.
    // Position 0 is then the row that gave the key.
    add(std::move(rows));
    select(0);
    window->open_object_history();
    auto opened = windows<ObjectHistoryWindow>();
    ASSERT_EQ(opened.size(), 1u);
    const std::vector<Detection>& list = opened[0]->table_detections();
    ASSERT_EQ(list.size(), same + 1);
    for (const Detection& d : list) {
        EXPECT_TRUE(std::isfinite(d.mag)) << d.survey;
        EXPECT_TRUE(std::isfinite(d.ra) && std::isfinite(d.dec));
        EXPECT_FALSE(d.band.empty()) << d.survey;
    }
    EXPECT_EQ(std::count_if(list.begin(), list.end(), [](const Detection& d) { return d.survey == "ZTF"; }), 1);
}

TEST_F(ObjectHistoryTest, ARowWithoutDesignationOrIdHasNoHistory) {
    // The row has a survey and a time but nothing that names an object, and its stored alert is
    // empty.
    MapBuilder b;
    b.add("survey", Value::text("ZTF"));
    b.add("observed_utc", Value::text("2026-03-22 11:06:52 UTC"));
    add({{AlertRow(b.build()), {}}});
    select(0);
    window->open_object_history();
    EXPECT_TRUE(windows<ObjectHistoryWindow>().empty());
    ASSERT_EQ(dialogs->shown.size(), 1u);
    EXPECT_EQ(dialogs->shown[0].text, "This row has neither an SSO designation nor an object ID.");
    // The record of dialogs is emptied so that the count of 1 below belongs to the second case,
    // where no row is selected and the message differs.
    dialogs->shown.clear();
    table().tree()->clearSelection();
    window->open_object_history();
    ASSERT_EQ(dialogs->shown.size(), 1u);
    EXPECT_EQ(dialogs->shown[0].text, "Please select a table row.");
}

TEST_F(ObjectHistoryTest, TheAlertsOwnHistoryIsDrawnBesideTheTableAndAFaultLeavesTheTableAlone) {
    add({stream_row(ztf[0], "ztf"), stream_row(lsst[0], "lsst")});
    for (int pos : {0, 1}) {
        select(pos);
        window->open_object_history();
        auto opened = windows<ObjectHistoryWindow>();
        ASSERT_EQ(opened.size(), 1u);
        const std::vector<Detection>& all = opened[0]->curve()->detections();
        // The curve holds the table's detections and the alert's own together; the kind tells them
        // apart.
        const auto history = std::count_if(all.begin(), all.end(),
                                           [](const Detection& d) { return d.kind != DetectionKind::table; });
        EXPECT_EQ(opened[0]->table_detections().size(), 1u);
        const Value& alert = pos == 0 ? ztf[0] : lsst[0];
        const AlertRow row = extract_alert_row(alert, "t", pos == 0 ? "ztf" : "lsst");
        // The expected number comes from reading the same alert directly. The lower bounds of 0
        // and 300 keep the comparison from passing when both sides find nothing.
        const std::size_t listed = alert_history(alert, pos == 0 ? "ztf" : "lsst", row).detections.size();
        EXPECT_GT(listed, pos == 0 ? 0u : 300u);
        EXPECT_EQ(static_cast<std::size_t>(history), listed);
        // Closed so that the next turn finds a single visible window again.
        opened[0]->close();
    }

    // A history that does not read: the table's detection alone, and a log line.
    add({stream_row(with_members(ztf[1], {{"prv_candidates", Value::text("garbage")}}), "ztf")});
    select(2);
    window->open_object_history();
    auto opened = windows<ObjectHistoryWindow>();
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0]->curve()->detections().size(), 1u);
    const std::string log = window->log->toPlainText().toStdString();
    EXPECT_NE(log.find("the alert's history could not be read (prv_candidates is not a list)"), std::string::npos)
        << log;
}

TEST_F(ObjectHistoryTest, FollowsNewRowsClickSelectsInTheTableAndShowsTheTrack) {
    add({ztf_of_sj88(0), stream_row(ztf[7], "ztf")});
    select(0);
    // The menu owns its actions, so it must stay alive until `trigger` has run.
    std::unique_ptr<QMenu> menu = table().build_row_menu();
    QAction* history = nullptr;
    for (QAction* a : menu->actions())
        if (a->text() == "Object history") history = a;
    ASSERT_TRUE(history);
    history->trigger();
    auto opened = windows<ObjectHistoryWindow>();
    ASSERT_EQ(opened.size(), 1u);
    ObjectHistoryWindow* w = opened[0];
    ASSERT_EQ(w->table_detections().size(), 1u);

    // Rows of the object arriving later join the list and the curve; other rows do not.
    add({stream_row(ztf[8], "ztf"), ztf_of_sj88(3), stream_row(lsst[6], "lsst")});
    // The table now has five rows: the object's at positions 0, 3 and 4, others at 1 and 2. The
    // window was opened before the last three came and is not reopened.
    EXPECT_EQ(w->table_detections().size(), 3u);
    EXPECT_EQ(w->curve()->detections().size(), 3u);
    for (std::size_t i = 1; i < 3; ++i) EXPECT_LE(w->table_detections()[i - 1].mjd, w->table_detections()[i].mjd);
    EXPECT_EQ(w->list()->model()->rowCount(), 3);

    // A click on the LSST detection selects its row (the last one) in the table.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
    LightCurveCanvas* curve = w->curve();
    // The iterator points into the window's own list, so it must not be used once the object's
    // rows change. Its last use is in the argument of `delete_rows_at` below, evaluated before the
    // deletion.
    const auto lsst_it = std::find_if(w->table_detections().begin(), w->table_detections().end(),
                                      [](const Detection& d) { return d.survey == "LSST"; });
    ASSERT_NE(lsst_it, w->table_detections().end());
    ASSERT_TRUE(std::isfinite(lsst_it->mag));
    const ScreenPoint s = curve_to_screen(curve->view(), curve->plot(), lsst_it->mjd, lsst_it->mag);
    // Dropping the fractions puts the click less than a pixel from the marker's centre on each
    // axis, for example 100 for 100.6.
    QTest::mouseClick(curve, Qt::LeftButton, {}, QPoint(static_cast<int>(s.x), static_cast<int>(s.y)));
    EXPECT_EQ(table().selected_row_ids(), std::vector<RowId>{lsst_it->row});
    EXPECT_EQ(table().model()->position_of(lsst_it->row), 4);
    EXPECT_FALSE(curve->tooltip_text(*lsst_it).isEmpty());

    // "Show track": the chart of all rows with the object's detections joined in time order.
    QPushButton* track = nullptr;
    for (QPushButton* b : w->findChildren<QPushButton*>())
        if (b->text() == "Show track") track = b;
    ASSERT_TRUE(track);
    track->click();
    auto charts = windows<SkyChartWindow>();
    ASSERT_EQ(charts.size(), 1u);
    SkyChartCanvas* chart = charts[0]->canvas();
    // The chart shows all five rows as points, while the track joins only the object's three.
    EXPECT_EQ(chart->points().size(), 5u);
    EXPECT_TRUE(chart->track_shown());
    ASSERT_EQ(chart->track().size(), 3u);
    EXPECT_NEAR(chart->track().back().ra, w->table_detections().back().ra, 1e-9);
    // The chart's own check box: off hides the track, on takes the selected row's object.
    charts[0]->track_box()->setChecked(false);
    EXPECT_FALSE(chart->track_shown());
    select(1);  // ZTF alert 7: its object has a single detection in the table
    charts[0]->track_box()->setChecked(true);
    EXPECT_TRUE(chart->track_shown());
    EXPECT_EQ(chart->track().size(), 1u);

    // Rows deleted from the table leave the window too.
    table().delete_rows_at({table().model()->position_of(lsst_it->row)});
    ASSERT_EQ(w->table_detections().size(), 2u);
    EXPECT_EQ(w->curve()->detections().size(), 2u);
    EXPECT_EQ(w->list()->model()->rowCount(), 2);
    for (const Detection& d : w->table_detections()) EXPECT_EQ(d.survey, "ZTF");

    // Emptied, the table starts its ids again: the window keeps its detections, and a
    // click on one no longer selects whatever row took its id.
    table()._clear_table_rows();
    // Five new rows, as many as were ever added before, so that the ids of the two kept detections
    // are in use again, now by other objects.
    add({stream_row(ztf[9], "ztf"), stream_row(ztf[10], "ztf"), stream_row(ztf[11], "ztf"), stream_row(ztf[12], "ztf"),
         stream_row(ztf[13], "ztf")});
    ASSERT_EQ(w->table_detections().size(), 2u);
    // Starting from no selection, an empty result after the click shows that the click selected
    // nothing.
    table().tree()->clearSelection();
    const Detection kept = w->table_detections().front();
    // The place is worked out anew, since the view may have changed when a detection left the
    // curve.
    const ScreenPoint k = curve_to_screen(curve->view(), curve->plot(), kept.mjd, kept.mag);
    QTest::mouseClick(curve, Qt::LeftButton, {}, QPoint(static_cast<int>(k.x), static_cast<int>(k.y)));
    EXPECT_TRUE(table().selected_row_ids().empty());
}

}  // namespace
}  // namespace pelorn

int main(int argc, char** argv) { return pelorn::test::run_window_tests(argc, argv); }
