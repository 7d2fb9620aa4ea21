// The alert viewers from the main window: the sky chart of the table's rows, and the
// preview and raw data windows of the selected row, on the broker's real samples.

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableView>
#include <QTest>
#include <QWheelEvent>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "model/alert_row.h"
#include "model/avro_decoder.h"
#include "model/data_transfer_row.h"
#include "model/json.h"
#include "tests/ui/window_test_support.h"
#include "transfer/parquet_records.h"
#include "ui/alert_preview_window.h"
#include "ui/log_pane.h"
#include "ui/raw_data_window.h"
#include "ui/results_table.h"
#include "ui/sky_chart_window.h"

namespace pelorn {
namespace {

using test::ScriptedDialogs;

// Builds a main window for each test, puts candidate rows into its results table, runs the
// window's viewer commands and checks the viewers or message boxes that come up. Rows come from
// Avro samples, from Parquet records or from texts written in the test. A row carries its table
// values and, apart from them, a payload: the chart works from the RA and Dec of the rows, while
// the preview and raw data windows need the payload. The scripted dialogs are shared between test
// and window, so a box that the window asks for can be read afterwards in `shown`.
std::vector<Value> sample_alerts(const char* file) {
    return read_avro_file(test::fixtures_dir() / file).records;
}

// The alert goes in twice: as the values extracted for the table, and whole as the payload that
// the preview and raw data commands read.
CandidateRow stream_row(const Value& alert, const char* survey) {
    return {extract_alert_row(alert, "t", survey), alert};
}

// A row of our own: its texts, and a payload or none.
CandidateRow plain_row(const std::string& id, const std::string& ra, const std::string& dec, const std::string& survey,
                       RowPayload payload = {}) {
    MapBuilder b;
    b.add("objectId", Value::text(id));
    b.add("ra", Value::text(ra));
    b.add("dec", Value::text(dec));
    // An empty survey text is stored as it is; the chart then lists the row under "UNKNOWN".
    b.add("survey", Value::text(survey));
    b.add("observed_utc", Value::text("2026-03-22 11:06:52 UTC"));
    return {AlertRow(b.build()), std::move(payload)};
}

// An alert with only some members of `alert` (by key) and others replaced.
Value alert_without(const Value& alert, const std::vector<std::string>& drop,
                    std::vector<std::pair<std::string, Value>> add = {}) {
    MapBuilder b;
    // Members that stay keep their order, and a key in `drop` that the alert lacks has no effect.
    for (std::size_t i = 0; i < alert.size(); ++i)
        if (std::find(drop.begin(), drop.end(), alert.key_at(i)) == drop.end()) b.add(alert.key_at(i), alert.at(i));
    // Replacing a member takes both lists, its key in `drop` and the new value in `add`, because
    // nothing here removes the old one.
    for (auto& [k, v] : add) b.add(k, v);
    return b.build();
}

// Each test has its own temporary folder and window, so rows, controls and open viewers do not
// carry over from one test to the next.
class AlertViewers : public ::testing::Test {
protected:
    void SetUp() override {
        PELORN_REQUIRE_FIXTURES();
        paths = test::project_paths(dir.path());
        GuiServices services;
        // Window and fixture share this object, which is how a test sees the boxes the window
        // asked for.
        services.dialogs = dialogs;
        // With automatic loading off, the table holds just the rows that a test adds, and the row
        // counts can be exact.
        services.autoload_data_transfer = false;
        window = std::make_unique<PelornGUI>(paths, services);
        // Every class, any age: the table takes every row offered.
        QueryControls controls = window->controls();
        controls.days_back.clear();
        // A set flag restricts the table to that class; with no flag set, no class is filtered
        // out.
        for (auto& filter : controls.object_filters) filter.second = false;
        // The lines above changed a copy of the controls, so they count only once they are set
        // back.
        window->set_controls(controls);
        window->show();
    }
    void TearDown() override {
        window.reset();
        // Events still queued after the window's destruction are handled here instead of in the
        // middle of the next test.
        QApplication::processEvents();
    }
    ResultsTable& table() { return *window->results_table(); }
    // Rows go directly into the table on the calling thread, without a query, so they can be
    // counted as soon as this returns.
    void add(std::vector<CandidateRow> rows) { table().add_candidate_rows(std::move(rows)); }
    void select(int position) {
        // What selectRow does to rows already selected depends on the view's selection mode;
        // clearing first leaves one selected row in any mode.
        table().tree()->clearSelection();
        table().tree()->selectRow(position);
    }
    // Looks for viewers among the QObject descendants of the main window, so a viewer without that
    // parent would not be found. Pending events run first, to let a show or close take effect. A
    // closed viewer that still exists as an object is left out by the visibility check. The
    // pointers returned own nothing.
    template <typename W>
    std::vector<W*> windows() {
        QApplication::processEvents();
        std::vector<W*> out;
        for (W* w : window->findChildren<W*>())
            if (w->isVisible()) out.push_back(w);
        return out;
    }
    std::string log_text() const { return window->log->toPlainText().toStdString(); }

    test::TempDir dir;
    AppPaths paths;
    std::shared_ptr<ScriptedDialogs> dialogs = std::make_shared<ScriptedDialogs>();
    // Declared last and so destroyed first, before the dialogs it shares and the temporary folder
    // its paths lead into.
    std::unique_ptr<PelornGUI> window;
};

// ---- Sky chart ---------------------------------------------------------------------------

TEST_F(AlertViewers, ChartIsASnapshotOfTheRowsWithPositionsAndItsLegendIsAlphabetical) {
    const auto ztf = sample_alerts("ztf-transfer-avro/part-3-305711.avro");
    const auto lsst = sample_alerts("lsst-transfer-avro/part-2-918301.avro");
    std::vector<CandidateRow> rows;
    for (const Value& a : ztf) rows.push_back(stream_row(a, "ztf"));
    for (const Value& a : lsst) rows.push_back(stream_row(a, "lsst"));
    // The empty survey gives the legend a third name beside the two sample surveys.
    rows.push_back(plain_row("no-survey", "12:00:00.0", "+00:00:00", ""));
    // Without an RA this row counts in the table but gives no point: hence + 2 for the table below
    // and + 1 for the chart.
    rows.push_back(plain_row("no-position", "", "+10:00:00", "ZTF"));
    add(std::move(rows));
    ASSERT_EQ(table().row_count(), ztf.size() + lsst.size() + 2);

    window->open_chart_window();
    auto charts = windows<SkyChartWindow>();
    ASSERT_EQ(charts.size(), 1u);
    SkyChartWindow* chart = charts[0];
    EXPECT_EQ(chart->windowTitle(), "RA/DEC chart");
    EXPECT_EQ(chart->size(), QSize(920, 640));
    EXPECT_FALSE(chart->isModal());
    const ChartPoints& points = chart->canvas()->points();
    EXPECT_EQ(points.size(), ztf.size() + lsst.size() + 1);
    // The ZTF rows were added first, so this order can only come from sorting the names.
    EXPECT_EQ(points.surveys(), (std::vector<std::string>{"LSST", "UNKNOWN", "ZTF"}));
    // Points keep the table's order: the first is the first ZTF alert (17:48:00.2).
    EXPECT_NEAR(points.ra().front(), 267.0008, 1e-3);
    // Each point stores a position in surveys() instead of a name. For the first point it is 2,
    // the place of "ZTF" in the sorted list.
    EXPECT_EQ(points.surveys()[points.survey_index().front()], "ZTF");
    EXPECT_TRUE(QTest::qWaitForWindowExposed(chart));
    // Showing a window only schedules its painting, so the test waits for a first paint before it
    // asks what is in view.
    EXPECT_TRUE(test::wait_until([&] { return chart->canvas()->paint_count() > 0; }));
    EXPECT_EQ(chart->canvas()->points_in_view(), points.size());
    EXPECT_TRUE(dialogs->shown.empty());

    // Rows added later are not in it; the next command opens a second window with them.
    add({plain_row("later", "01:00:00", "+01:00:00", "LSST")});
    // The chart holds its own points, so the table can change without touching a chart that is
    // already open.
    EXPECT_EQ(chart->canvas()->points().size(), ztf.size() + lsst.size() + 1);
    window->open_chart_window();
    EXPECT_EQ(windows<SkyChartWindow>().size(), 2u);
}

// The Dec is valid but the RA text is not a position, and one bad coordinate is enough to leave
// the row out. With no point left, the command shows a box and creates no chart.
TEST_F(AlertViewers, ChartWithoutPlottableRowsIsABoxNotAWindow) {
    add({plain_row("a", "not a position", "+10:00:00", "ZTF")});
    window->open_chart_window();
    EXPECT_TRUE(windows<SkyChartWindow>().empty());
    ASSERT_EQ(dialogs->shown.size(), 1u);
    EXPECT_EQ(dialogs->shown[0].kind, "info");
    EXPECT_EQ(dialogs->shown[0].title, "Chart");
    EXPECT_EQ(dialogs->shown[0].text, "No rows with RA/DEC are available.");
}

// One row lies at the centre of the default view and the other at a place worked out with
// to_screen, so drawing, zooming and dragging can be checked against known pixels.
TEST_F(AlertViewers, ChartDrawsPointsInTheirSurveyColourAndFollowsTheWheelAndTheDrag) {
    add({plain_row("centre", "12:00:00.0", "+00:00:00", ""), plain_row("z", "06:00:00.0", "+45:00:00", "ZTF")});
    window->open_chart_window();
    auto charts = windows<SkyChartWindow>();
    ASSERT_EQ(charts.size(), 1u);
    SkyChartCanvas* canvas = charts[0]->canvas();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(charts[0]));
    const PlotRect plot = canvas->plot();
    // Renders the canvas anew at each call and reads one pixel, with coordinates cut to whole
    // numbers. The mask removes the alpha byte, so the result compares with a plain 0xRRGGBB
    // value. Widget coordinates serve as image coordinates, which holds at a device pixel ratio of
    // 1.
    auto colour_at = [&](double x, double y) {
        const QImage shot = canvas->grab().toImage();
        return shot.pixelColor(static_cast<int>(x), static_cast<int>(y)).rgb() & 0xFFFFFFu;
    };
    // The centre row is grey (no survey), the ZTF row orange at RA 90, Dec 45.
    EXPECT_EQ(colour_at((plot.left + plot.right) / 2, (plot.top + plot.bottom) / 2), 0x666666u);
    const ScreenPoint z = to_screen(ChartView{}, plot, 90, 45);
    EXPECT_EQ(colour_at(z.x, z.y), 0xff7f0eu);
    // Ten pixels away on both axes the background is white again, so the marker is a small spot.
    EXPECT_EQ(colour_at(z.x + 10, z.y + 10), 0xffffffu);

    // A wheel event without a vertical angle does nothing; one notch zooms in around the pointer.
    const QPointF at(z.x, z.y);
    // Qt counts wheel angles in eighths of a degree, so 120 is one 15 degree notch of a common
    // mouse. sendEvent delivers before it returns, which lets the event live on the stack and the
    // view be read right after the call.
    auto wheel = [&](int dy) {
        QWheelEvent e(at, canvas->mapToGlobal(at), QPoint(), QPoint(0, dy), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
        QApplication::sendEvent(canvas, &e);
    };
    wheel(0);
    EXPECT_EQ(canvas->view(), ChartView{});
    wheel(120);
    const ChartView zoomed = canvas->view();
    // One notch in multiplies the span by 0.85: 360 degrees of RA become 306.
    EXPECT_NEAR(zoomed.max_ra - zoomed.min_ra, 360 * 0.85, 1e-9);
    const ScreenPoint still = to_screen(zoomed, plot, 90, 45);
    EXPECT_NEAR(still.x, z.x, 1e-6);
    EXPECT_NEAR(still.y, z.y, 1e-6);
    // Two notches out after one in ask for more than the whole sky. The comparison below is exact,
    // so the view must land on the default limits without rounding residue.
    wheel(-120);
    wheel(-120);
    EXPECT_EQ(canvas->view(), ChartView{});  // zooming out stops at the whole sky

    // Zoom in far, then drag: the view moves with the pointer; a move without a press does not.
    for (int i = 0; i < 10; ++i) wheel(120);
    const ChartView before = canvas->view();
    // Follows Qt's convention for mouse events: a move names no button as its cause, and `buttons`
    // tells which ones are held during it.
    auto mouse = [&](QEvent::Type type, QPointF pos, Qt::MouseButtons buttons) {
        QMouseEvent e(type, pos, canvas->mapToGlobal(pos), type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton,
                      buttons, Qt::NoModifier);
        QApplication::sendEvent(canvas, &e);
    };
    mouse(QEvent::MouseMove, at + QPointF(40, 0), Qt::NoButton);
    EXPECT_EQ(canvas->view(), before);
    mouse(QEvent::MouseButtonPress, at, Qt::LeftButton);
    mouse(QEvent::MouseMove, at + QPointF(40, 30), Qt::LeftButton);
    mouse(QEvent::MouseButtonRelease, at + QPointF(40, 30), Qt::NoButton);
    const ChartView after = canvas->view();
    EXPECT_GT(after.min_ra, before.min_ra);   // dragging right shows higher RA
    EXPECT_GT(after.min_dec, before.min_dec);  // dragging down shows higher Dec
    // A drag shifts both limits by the same amount, so the zoom level stays as it was.
    EXPECT_NEAR(after.max_ra - after.min_ra, before.max_ra - before.min_ra, 1e-9);
    // The point under the press is now under the release.
    const ScreenPoint moved = to_screen(after, plot, 90, 45);
    EXPECT_NEAR(moved.x, z.x + 40, 1e-6);
    EXPECT_NEAR(moved.y, z.y + 30, 1e-6);
}

// ---- Preview -----------------------------------------------------------------------------

TEST_F(AlertViewers, PreviewOfRealLsstAndZtfAlertsShowsTheirThreeStamps) {
    const auto lsst = sample_alerts("lsst-transfer-avro/part-2-918301.avro");
    const auto ztf = sample_alerts("ztf-transfer-avro/part-3-305711.avro");
    // Rows stay in the order they were added, so position 0 is the LSST alert and position 1 the
    // ZTF alert, as the cases below assume.
    add({stream_row(lsst[0], "lsst"), stream_row(ztf[0], "ztf")});

    struct Case {
        int position;
        // A reference into `lsst` or `ztf`, both of which outlive the loop.
        const Value& alert;
        const char* title;
    };
    for (const Case& c : {Case{0, lsst[0], "LSST preview"}, Case{1, ztf[0], "ZTF preview"}}) {
        SCOPED_TRACE(c.title);
        select(c.position);
        window->show_selected_preview();
        auto previews = windows<AlertPreviewWindow>();
        ASSERT_EQ(previews.size(), 1u);
        AlertPreviewWindow* p = previews[0];
        EXPECT_EQ(p->windowTitle(), c.title);
        EXPECT_FALSE(p->isModal());
        EXPECT_EQ(p->size(), QSize(780, 420));
        ASSERT_EQ(p->pictures().size(), 3u);
        const char* captions[] = {"Science", "Difference", "Template"};
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(p->pictures()[i].caption, captions[i]);
            // The stamps of both surveys are brought to the same square size, whatever their size
            // in the alert.
            EXPECT_EQ(p->pictures()[i].picture.size(), QSize(220, 220));
            EXPECT_EQ(p->pictures()[i].picture.format(), QImage::Format_Grayscale8);
        }
        const QString summary = p->summary_label()->text();
        EXPECT_EQ(summary, alert_preview_summary(c.alert));
        // Reads the same alert through the table. The check above uses the summary function
        // itself, so a mistake inside that function would show only in this comparison with the
        // row's values.
        const AlertRow row = table().row_values(table().row_ids_in_order()[static_cast<std::size_t>(c.position)]);
        EXPECT_TRUE(summary.startsWith(QString::fromStdString(std::string(row.get("objectId"))) + " | observed: "))
            << summary.toStdString();
        EXPECT_TRUE(summary.contains(QString::fromStdString(" | RA " + std::string(row.get("ra")))));

        // "Show raw data" opens the raw data window of the same alert.
        p->raw_button()->click();
        auto raws = windows<RawDataWindow>();
        ASSERT_EQ(raws.size(), 1u);
        EXPECT_EQ(raws[0]->payload().toStdString(), to_raw_data_json(c.alert));
        raws[0]->close();
        // Both viewers are closed and awaited, because the next case again expects to find exactly
        // one of each.
        p->close();
        EXPECT_TRUE(test::wait_until([&] { return windows<AlertPreviewWindow>().empty() && windows<RawDataWindow>().empty(); }));
    }
}

TEST_F(AlertViewers, PreviewShowsOnlyTheStampsThatGivePictures) {
    const auto lsst = sample_alerts("lsst-transfer-avro/part-2-918301.avro");
    // Of the three stamps just the difference image stays, and one usable stamp is enough for the
    // window to open.
    const Value only_difference = alert_without(lsst[1], {"cutoutScience", "cutoutTemplate"});
    // Each stamp fails in its own way: a map whose bytes are no image, a map with text in place of
    // bytes, and plain bytes that are not a FITS file. None gives a picture, so the box appears
    // instead of a window.
    const Value nested = alert_without(
        lsst[1], {"cutoutScience", "cutoutDifference", "cutoutTemplate"},
        {{"cutoutScience", make_map({{"data", Value::bytes("x")}})},
         {"cutoutDifference", make_map({{"stampData", Value::text("not bytes")}})},
         {"cutoutTemplate", Value::bytes("corrupt, not FITS")}});
    // The command is called with the payload itself, so neither a table row nor a selection is
    // needed.
    window->_open_alert_preview_window(only_difference);
    auto previews = windows<AlertPreviewWindow>();
    ASSERT_EQ(previews.size(), 1u);
    ASSERT_EQ(previews[0]->pictures().size(), 1u);
    EXPECT_EQ(previews[0]->pictures()[0].caption, "Difference");
    previews[0]->close();

    window->_open_alert_preview_window(nested);
    ASSERT_EQ(dialogs->shown.size(), 1u);
    EXPECT_EQ(dialogs->shown[0].title, "No preview image");
    EXPECT_EQ(dialogs->shown[0].text,
              "No FITS cutout preview image is available for this alert. Use right-click > Raw JSON to inspect the payload.");

    // A payload that is not a mapping opens the raw data window instead.
    window->_open_alert_preview_window(Value::text("just text"));
    auto raws = windows<RawDataWindow>();
    ASSERT_EQ(raws.size(), 1u);
    // A text on its own is still valid JSON, so it appears in quotes.
    EXPECT_EQ(raws[0]->payload(), "\"just text\"");
}

// These rows carry a handle to a Parquet record instead of a decoded alert, and the record is read
// when a viewer asks for it.
TEST_F(AlertViewers, DataTransferRowsDecodeTheirRecordForThePreviewAndAFailureShowsNoPicture) {
    const auto folder = test::fixtures_dir() / "ftransfer_lsst_2026-03-27_750709";
    std::vector<CandidateRow> rows;
    std::vector<Value> records;
    // The iterator gives files in no fixed order. Records and rows are filled in the same pass, so
    // position i in the table still belongs to records[i].
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const ParquetRecordFile file = ParquetRecordFile::read(entry.path());
        for (std::size_t i = 0; i < file.num_rows(); ++i) {
            records.push_back(file.record(i));
            // `file` goes out of scope after this pass, but the handle is used much later, so it
            // has to reach its record without that object.
            rows.push_back({extract_data_transfer_row(records.back(), folder.filename().string()), file.handle(i)});
        }
    }
    ASSERT_FALSE(rows.empty());
    // A record handle that leads nowhere, as a file that can no longer be read does.
    rows.push_back(plain_row("lost", "01:00:00", "+01:00:00", "LSST", DataTransferRecord()));
    add(std::move(rows));
    ASSERT_EQ(table().row_count(), records.size() + 1);

    select(0);
    window->show_selected_preview();
    auto previews = windows<AlertPreviewWindow>();
    ASSERT_EQ(previews.size(), 1u);
    EXPECT_EQ(previews[0]->windowTitle(), "LSST preview");
    EXPECT_EQ(previews[0]->pictures().size(), 3u);
    EXPECT_EQ(previews[0]->summary_label()->text(), alert_preview_summary(records[0]));
    previews[0]->close();

    // The lost row was added after all the records, so its position equals their number.
    select(static_cast<int>(records.size()));
    window->show_selected_preview();
    ASSERT_EQ(dialogs->shown.size(), 1u);
    EXPECT_EQ(dialogs->shown[0].title, "No preview image");
    // The raw data command treats the lost record differently from the preview: its window opens
    // and shows an empty object.
    window->show_selected_raw_alert();
    auto raws = windows<RawDataWindow>();
    ASSERT_EQ(raws.size(), 1u);
    EXPECT_EQ(raws[0]->payload(), "{}");
}

// The first two commands run without a selection, the last two with a selected row that has no
// payload. The boxes are recorded in call order, so 0 and 1 belong to the first pair and 2 and 3
// to the second.
TEST_F(AlertViewers, SelectionCommandsExplainWhyNothingOpens) {
    add({plain_row("bare", "01:00:00", "+01:00:00", "ZTF")});
    table().tree()->clearSelection();
    window->show_selected_preview();
    window->show_selected_raw_alert();
    select(0);
    window->show_selected_preview();
    window->show_selected_raw_alert();
    ASSERT_EQ(dialogs->shown.size(), 4u);
    for (int i : {0, 1}) {
        EXPECT_EQ(dialogs->shown[static_cast<std::size_t>(i)].title, "No selection");
        EXPECT_EQ(dialogs->shown[static_cast<std::size_t>(i)].text, "Please select a table row.");
    }
    for (int i : {2, 3}) {
        EXPECT_EQ(dialogs->shown[static_cast<std::size_t>(i)].title, "No raw data");
        EXPECT_EQ(dialogs->shown[static_cast<std::size_t>(i)].text, "No raw data was stored for this result.");
    }
    EXPECT_TRUE(windows<AlertPreviewWindow>().empty());
    EXPECT_TRUE(windows<RawDataWindow>().empty());
}

TEST_F(AlertViewers, DoubleClickOnACellOpensThePreviewAndOnAHeadingNothing) {
    const auto lsst = sample_alerts("lsst-transfer-avro/part-2-918301.avro");
    add({stream_row(lsst[0], "lsst"), stream_row(lsst[1], "lsst")});
    QTableView* view = table().tree();
    // As a user's double-click arrives: press, release, double-click, release.
    auto double_click = [](QWidget* w, QPoint at) {
        QTest::mousePress(w, Qt::LeftButton, {}, at);
        QTest::mouseRelease(w, Qt::LeftButton, {}, at);
        QTest::mouseDClick(w, Qt::LeftButton, {}, at);
        QTest::mouseRelease(w, Qt::LeftButton, {}, at);
    };
    // Item views receive mouse events on their viewport, so the clicks go there and not to the
    // view. Five pixels past the section's start is inside the heading and not on the table body.
    double_click(view->horizontalHeader()->viewport(), QPoint(view->horizontalHeader()->sectionViewportPosition(1) + 5, 5));
    // Empty space below the rows.
    double_click(view->viewport(), QPoint(5, view->viewport()->height() - 3));
    EXPECT_TRUE(windows<AlertPreviewWindow>().empty());
    EXPECT_TRUE(dialogs->shown.empty());

    // visualRect answers in viewport coordinates, which suits the click below. Row 1 is used
    // because row 0 could also be hit by a command that ignores where the click was.
    const QRect cell = view->visualRect(view->model()->index(1, 1));
    double_click(view->viewport(), cell.center());
    auto previews = windows<AlertPreviewWindow>();
    ASSERT_EQ(previews.size(), 1u);
    EXPECT_EQ(previews[0]->summary_label()->text(), alert_preview_summary(lsst[1]));
}

TEST_F(AlertViewers, RowMenuOffersPreviewAndRawJson) {
    const auto lsst = sample_alerts("lsst-transfer-avro/part-2-918301.avro");
    add({stream_row(lsst[0], "lsst")});
    select(0);
    // The caller owns the menu, and the actions found below belong to it, so they are valid only
    // while `menu` lives.
    std::unique_ptr<QMenu> menu = table().build_row_menu();
    QAction* preview = nullptr;
    QAction* raw = nullptr;
    for (QAction* a : menu->actions()) {
        if (a->text() == "Preview image") preview = a;
        if (a->text() == "Raw JSON") raw = a;
    }
    // The actions are found by their text, so a changed label leaves a null pointer and ends the
    // test here.
    ASSERT_TRUE(preview && raw);
    EXPECT_TRUE(preview->isEnabled());
    EXPECT_TRUE(raw->isEnabled());
    // Triggering runs the action's handler without showing the menu, whose own event loop would
    // otherwise hold up the test.
    raw->trigger();
    EXPECT_EQ(windows<RawDataWindow>().size(), 1u);
    windows<RawDataWindow>()[0]->close();
    preview->trigger();
    EXPECT_EQ(windows<AlertPreviewWindow>().size(), 1u);
}

// ---- Raw data ----------------------------------------------------------------------------

TEST_F(AlertViewers, RawDataWindowShowsTheAlertAsIndentedJsonAndCopiesIt) {
    // The values cover what is hard to write as JSON: quotes, a tab, a control character, raw
    // bytes, NaN and a letter outside ASCII. The byte string states its length of 8 because it
    // contains a zero byte, where a C string would end.
    const Value alert = make_map({{"objectId", Value::text("say \"hi\"\tthen\x01 go")},
                                  {"cutoutScience", Value::bytes(std::string("\x1f\x8b'q\"\\\x00z", 8))},
                                  {"nan", Value::real(std::numeric_limits<double>::quiet_NaN())},
                                  {"name", Value::text("Ceres \xc3\xa9")}});
    add({plain_row("r", "01:00:00", "+01:00:00", "LSST", RawAlert(alert))});
    select(0);
    window->show_selected_raw_alert();
    auto raws = windows<RawDataWindow>();
    ASSERT_EQ(raws.size(), 1u);
    RawDataWindow* raw = raws[0];
    EXPECT_EQ(raw->windowTitle(), "Raw data (JSON)");
    EXPECT_EQ(raw->windowModality(), Qt::ApplicationModal);
    EXPECT_EQ(raw->size(), QSize(900, 620));
    const std::string text = raw->text_area()->toPlainText().toStdString();
    EXPECT_EQ(text, to_raw_data_json(alert));
    EXPECT_NE(text.find("\n  \"objectId\": \"say \\\"hi\\\"\\tthen\\u0001 go\""), std::string::npos) << text;
    // Bytes are escaped twice. Byte 0x1f is first written as \x1f inside b'...', and JSON then
    // doubles the backslash to \\x1f. A backslash among the bytes becomes two and then four.
    EXPECT_NE(text.find("\"cutoutScience\": \"b'\\\\x1f\\\\x8b\\\\'q\\\"\\\\\\\\\\\\x00z'\""), std::string::npos) << text;
    // NaN is written as a bare word, which standard JSON does not have, so a strict parser would
    // reject this text.
    EXPECT_NE(text.find("\"nan\": NaN"), std::string::npos);
    EXPECT_NE(text.find("Ceres \xc3\xa9"), std::string::npos);
    EXPECT_TRUE(raw->text_area()->isReadOnly());

    raw->copy_button()->click();
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), text);
    EXPECT_NE(log_text().find("Raw data copied to the clipboard."), std::string::npos) << log_text();
    raw->close_button()->click();
    EXPECT_TRUE(test::wait_until([&] { return windows<RawDataWindow>().empty(); }));
}

}  // namespace
}  // namespace pelorn

// Widgets need a QApplication before the first of them is built, and gtest's own main does not
// create one.
int main(int argc, char** argv) { return pelorn::test::run_window_tests(argc, argv); }
