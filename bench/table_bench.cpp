// Results table benchmark: a million rows from the broker's real samples through the
// table's pipeline, then sorts, deletion, clearing, extra columns, auto-fit and painting.
//   table_bench [--rows N] [--chunk N] [--screenshot FILE]
// The last line reads "table: <R>x bare sort, <M> bytes per row, <P> ms worst paint,
// <S> ms worst step". With --screenshot it also saves the window as it stands sorted by
// magnitude with the extra columns shown, and beside it (FILE-selection.png) the table
// with a block of selected rows scattered by a sort (run it under a display, e.g.
// xvfb-run -a).

#include <QApplication>
#include <QHeaderView>
#include <QItemSelection>
#include <QScrollBar>
#include <QTableView>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench/alert_copies.h"
#include "model/alert_row.h"
#include "model/avro_decoder.h"
#include "model/data_transfer_row.h"
#include "model/raw_paths.h"
#include "model/value_format.h"
#include "transfer/parquet_records.h"
#include "ui/pelorn_gui.h"
#include "ui/results_table.h"
#include "ui/sort_keys.h"

using namespace pelorn;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// The second field of statm is the resident set in pages; at 4096 bytes a page, 250 000 pages give
// 1 024 000 000 bytes. If the file cannot be read the result is 0.
long resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * 4096;
}

// The samples are cycled: row i of the benchmark takes its cells and its payload from sample i
// modulo their number, so the two always belong together.
struct Sample {
    AlertRow row;
    Value alert;
    std::vector<std::string> id_path;  // where its source identifier lives
};

// Finds which member has to change for a copy to count as a new alert. The top level is tried
// before the nested member, and the last path is returned without a check, as the fallback.
std::vector<std::string> id_path_of(const Value& alert) {
    if (alert.get("diaSourceId").is_int()) return {"diaSourceId"};
    if (alert.get("diaSource").get("diaSourceId").is_int()) return {"diaSource", "diaSourceId"};
    if (alert.get("candid").is_int()) return {"candid"};
    return {"candidate", "candid"};
}

std::vector<Sample> load_samples(const std::filesystem::path& fixtures) {
    std::vector<Sample> out;
    for (const auto& [file, survey, topic] :
         {std::tuple{"ztf-transfer-avro/part-3-305711.avro", "ztf", "fink_sso_ztf_candidates_ztf"},
          std::tuple{"lsst-transfer-avro/part-2-918301.avro", "lsst", "fink_uniform_sample_lsst"}})
        for (Value& alert : read_avro_file(fixtures / file).records) {
            AlertRow row = extract_alert_row(alert, topic, survey);
            out.push_back({row, alert, id_path_of(alert)});
        }
    // Parquet records go in after the Avro alerts, so the last sample, which later supplies the
    // extra columns, is one of them whenever the folder holds any. The directory order is
    // unspecified, so which file comes last may differ between machines.
    for (const auto& entry : std::filesystem::directory_iterator(fixtures / "ftransfer_lsst_2026-03-27_750709")) {
        auto file = ParquetRecordFile::read(entry.path());
        for (std::size_t i = 0; i < file.num_rows(); ++i) {
            Value record = file.record(i);
            out.push_back({extract_data_transfer_row(record, "ftransfer_lsst_2026-03-27_750709"), record,
                           id_path_of(record)});
        }
    }
    return out;
}

// Pads to two digits, so 7 becomes "07"; meant for values from 0 to 99.
std::string two(int v) { return (v < 10 ? "0" : "") + std::to_string(v); }

// Collects the worst values for the last line. Only timings passed to step() count towards the
// worst step; sorts, and the selection made through Qt, are printed directly and stay out of it.
struct Figures {
    double worst_ratio = 0, worst_step = 0, worst_paint = 0;
    void step(const char* name, double ms) {
        worst_step = std::max(worst_step, ms);
        std::printf("%-44s %9.1f ms\n", name, ms);
    }
};

}  // namespace

int main(int argc, char** argv) {
    // The default chunk is the window's own constant, so the rows arrive in the same portions as
    // in the program.
    std::size_t total = 1000000, chunk = PelornGUI::kRowChunk;
    std::string screenshot;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--rows") && i + 1 < argc) total = std::strtoul(argv[++i], nullptr, 10);
        else if (!std::strcmp(argv[i], "--chunk") && i + 1 < argc) chunk = std::strtoul(argv[++i], nullptr, 10);
        else if (!std::strcmp(argv[i], "--screenshot") && i + 1 < argc) screenshot = argv[++i];
    }
    // Must come before QApplication, which picks its platform plugin when it is constructed. The
    // final 0 leaves a value that is already set in the environment alone.
    if (screenshot.empty()) setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    const char* fx = std::getenv("PELORN_FIXTURES");
    const std::filesystem::path fixtures = fx ? fx : PELORN_SOURCE_DIR "/tests/fixtures";
    const std::vector<Sample> samples = load_samples(fixtures);
    std::printf("samples: %zu alerts and records\n", samples.size());

    // Payloads: fresh identifiers, every unchanged member shared with the sample.
    const long rss0 = resident_bytes();
    std::vector<Value> payloads;
    // Reserving keeps the vector from growing by reallocation, whose discarded buffers would blur
    // the memory figures.
    payloads.reserve(total);
    for (std::size_t i = 0; i < total; ++i) {
        const Sample& s = samples[i % samples.size()];
        // A million rows get the identifiers 9000000000 to 9000999999. They are all different, so
        // the table does not drop a row as a duplicate.
        payloads.push_back(pelorn::bench::with_member(s.alert, s.id_path, 0, Value::integer(static_cast<std::int64_t>(9000000000 + i))));
    }
    const long rss1 = resident_bytes();

    ResultsTable::Hooks hooks;
    ResultsTable table({}, hooks);
    table.resize(1600, 900);
    table.show();
    // Lets the first show and layout happen here, outside the timings.
    app.processEvents();
    Figures fig;

    // The pipeline as the pump feeds it: chunks of rows until a pass has spent its budget,
    // then the view's update. A pass with its update is one step. The rows are made
    // outside the timing: in the program a worker thread makes them.
    std::mt19937_64 rng(12345);
    std::uniform_real_distribution<double> mag(14.0, 22.5), ra(0, 24), dec(-89, 89);
    std::uniform_int_distribution<int> day(1, 28), sec(0, 86399);
    // Moves the payloads out of the vector, so each index may be made only once; the loop below
    // only goes forward.
    auto make_rows = [&](std::size_t start, std::size_t end) {
        std::vector<CandidateRow> rows;
        for (std::size_t i = start; i < end; ++i) {
            AlertRow row = samples[i % samples.size()].row;
            // One decimal between 14.0 and 22.5 leaves at most 86 different values, so a sort by
            // magnitude is full of ties.
            row.set("mag", format_fixed(mag(rng), 1));
            const double h = ra(rng), d = dec(rng);
            // The fraction of the hour becomes minutes: 13.75 gives 13 and 45.
            const int hh = static_cast<int>(h), mm = static_cast<int>((h - hh) * 60);
            row.set("ra", two(hh) + ":" + two(mm) + ":00.0");
            // The sign is taken from d and not from the whole degrees, which would lose it near
            // zero: -0.4 becomes "-00:30:00". With at most 89 degrees, the fixed 30 minutes stay
            // below the pole.
            const int dd = static_cast<int>(std::fabs(d));
            row.set("dec", std::string(d < 0 ? "-" : "+") + two(dd) + ":30:00");
            // Seconds of the day, split into a clock time: 45296 gives 12:34:56.
            const int s = sec(rng);
            row.set("observed_utc", "2026-03-" + two(day(rng)) + " " + two(s / 3600) + ":" + two(s / 60 % 60) + ":" +
                                        two(s % 60) + " UTC");
            rows.push_back({std::move(row), std::move(payloads[i])});
        }
        return rows;
    };
    const double kPassBudgetMs = std::chrono::duration<double, std::milli>(PelornGUI::kPassBudget).count();
    double pipeline_ms = 0, worst_pass = 0, worst_rows = 0, worst_view = 0;
    for (std::size_t start = 0; start < total;) {
        double rows_ms = 0;
        // The budget is checked between chunks, so a pass takes at least one chunk and may overrun
        // by part of one: with a budget of 8 ms and chunks of 3 ms it takes three, 9 ms in all.
        while (start < total && rows_ms < kPassBudgetMs) {
            const std::size_t end = std::min(total, start + chunk);
            std::vector<CandidateRow> rows = make_rows(start, end);
            start = end;
            const auto t0 = Clock::now();
            table.add_candidate_rows(std::move(rows));
            rows_ms += ms_since(t0);
        }
        const auto t0 = Clock::now();
        app.processEvents();
        const double view_ms = ms_since(t0);
        pipeline_ms += rows_ms + view_ms;
        worst_pass = std::max(worst_pass, rows_ms + view_ms);
        // These two maxima may come from different passes, so their sum can be larger than the
        // worst pass.
        worst_rows = std::max(worst_rows, rows_ms);
        worst_view = std::max(worst_view, view_ms);
    }
    // Swapping with an empty vector gives the array itself back, which clear() would not. The
    // array was part of rss1, and keeping it would charge its slots to the table.
    std::vector<Value>().swap(payloads);
    const long rss2 = resident_bytes();
    std::printf("rows: %zu in %.0f ms, %.0f rows/s through the pipeline\n", table.row_count(), pipeline_ms,
                table.row_count() / (pipeline_ms / 1000.0));
    std::printf("worst pass: %.1f ms in the pipeline, %.1f ms updating the view\n", worst_rows, worst_view);
    fig.step("worst pass of rows (insert + view update)", worst_pass);
    // The payload contents were already resident at rss1 and now belong to the table, so the
    // difference is what the table adds: 500 000 000 bytes over a million rows would be 500 a row.
    const double bytes_per_row = static_cast<double>(rss2 - rss1) / static_cast<double>(total);
    std::printf("memory: payloads %.0f bytes per row, table %.0f bytes per row beyond them\n",
                static_cast<double>(rss1 - rss0) / total, bytes_per_row);

    ResultsModel* model = table.model();
    // Jumps to ten random places and keeps the slowest repaint. The scroll range is read anew on
    // each call, because deleting rows changes it.
    auto paint = [&](const char* what) {
        double worst = 0;
        QScrollBar* bar = table.tree()->verticalScrollBar();
        std::uniform_int_distribution<int> where(0, std::max(bar->maximum(), 0));
        for (int i = 0; i < 10; ++i) {
            bar->setValue(where(rng));
            // Handles what the scroll itself set off, so that the timed repaint(), which paints at
            // once instead of queueing, measures one full screen and nothing else.
            app.processEvents();
            const auto t0 = Clock::now();
            table.tree()->viewport()->repaint();
            worst = std::max(worst, ms_since(t0));
        }
        std::printf("%-44s %9.1f ms\n", what, worst);
        fig.worst_paint = std::max(fig.worst_paint, worst);
    };
    paint("paint one screen after a scroll");

    // Sorts: keys built by a first sort, then each direction against a bare stable_sort.
    auto sort_case = [&](const std::string& column) {
        const int c = model->column_index(column);
        auto t0 = Clock::now();
        table._sort_by_column(column, true);
        std::printf("%-44s %9.1f ms\n", ("first sort by " + column + " (keys built)").c_str(), ms_since(t0));
        // Columns past the standard ones are the extra raw columns, and their bare sort is done on
        // text keys.
        const SortKind kind = c < static_cast<int>(ALL_COLUMNS.size()) ? sort_kind_of(column) : SortKind::text;
        for (bool ascending : {true, false}) {
            // Best of three, each from the same starting order (insertion order).
            double bare = 1e300, ours = 1e300, relayout = 0;
            for (int round = 0; round < 3; ++round) {
                // Back to insertion order. Without it the next round would sort rows that are
                // already in order, which is cheaper, and the comparison would be lost. The events
                // are handled here so that this reset is not charged to the sort under test.
                table._sort_by_column("nr", true);
                app.processEvents();
                // A bare stable sort of (key, id) pairs, timed alone.
                auto bare_sort = [&](auto& keys) {
                    t0 = Clock::now();
                    // Descending swaps the operands instead of reversing an ascending result, so
                    // rows with equal keys keep their starting order in both directions.
                    if (ascending)
                        std::stable_sort(keys.begin(), keys.end(), [](auto& a, auto& b) { return a.first < b.first; });
                    else
                        std::stable_sort(keys.begin(), keys.end(), [](auto& a, auto& b) { return b.first < a.first; });
                    bare = std::min(bare, ms_since(t0));
                };
                if (kind == SortKind::text) {
                    std::vector<std::pair<std::string, std::uint32_t>> keys;
                    for (RowId id : model->order()) keys.emplace_back(text_sort_key(model->cell_text(id, c)), id);
                    std::vector<std::pair<std::string_view, std::uint32_t>> views;
                    // Sorting views moves a pointer and a length instead of whole strings. The
                    // views point into keys, which must not grow or move after this; short strings
                    // live inside its elements.
                    for (auto& k : keys) views.emplace_back(k.first, k.second);
                    bare_sort(views);
                } else {
                    std::vector<std::pair<double, std::uint32_t>> keys;
                    for (RowId id : model->order()) {
                        NumericKey k = numeric_sort_key(kind, model->cell_text(id, c));
                        // Cells without a valid number are left out of the bare sort, while the
                        // table still has to place their rows, so the two sides may handle
                        // different numbers of rows.
                        if (k.state == NumericKey::valid) keys.emplace_back(k.value, id);
                    }
                    bare_sort(keys);
                }
                t0 = Clock::now();
                table._sort_by_column(column, ascending);
                ours = std::min(ours, ms_since(t0));
                t0 = Clock::now();
                app.processEvents();
                // The sort times keep the best of the rounds, but the view update keeps the worst.
                relayout = std::max(relayout, ms_since(t0));
            }
            // The floor avoids a division by zero when few rows sort in no measurable time. Above
            // it, 300 ms against a bare 200 ms gives 1.50x.
            const double ratio = ours / std::max(bare, 0.001);
            fig.worst_ratio = std::max(fig.worst_ratio, ratio);
            std::printf("sort %-20s %-4s %8.1f ms, bare %8.1f ms, %.2fx; view update %.1f ms\n", column.c_str(),
                        ascending ? "asc" : "desc", ours, bare, ratio, relayout);
        }
    };
    for (const char* column : {"mag", "ra", "dec", "observed_utc", "objectId"}) sort_case(column);

    // Fifty extra raw columns.
    std::vector<std::string> extra;
    // Takes up to fifty paths that have no heading of their own among the columns. The steps below
    // use extra[0] and extra[1], so at least two must be found.
    for (const std::string& p : _discover_scalar_raw_paths(samples[samples.size() - 1].alert, "", 2500))
        if (!column_heading(p) && extra.size() < 50) extra.push_back(p);
    auto t0 = Clock::now();
    table.set_extra_columns(extra);
    app.processEvents();
    fig.step(("add " + std::to_string(extra.size()) + " extra columns (with first paint)").c_str(), ms_since(t0));
    paint("paint one screen after a scroll (extra columns)");
    t0 = Clock::now();
    // This sort builds the keys of extra[0]; the full case then takes extra[1], whose keys are not
    // built yet, so that its first sort is a true first sort.
    table._sort_by_column(extra[0], true);
    std::printf("%-44s %9.1f ms\n", ("first sort by extra column " + extra[0]).c_str(), ms_since(t0));
    sort_case(extra[1]);

    // Sets the order for the steps that follow: the screenshot shows it, and the block of selected
    // rows is contiguous in it.
    table._sort_by_column("mag", true);
    app.processEvents();
    t0 = Clock::now();
    table._autofit_all_columns(true);
    app.processEvents();
    fig.step("auto-fit all columns", ms_since(t0));

    if (!screenshot.empty()) {
        // As a user would: hide a few standard columns so that extra ones come into view,
        // and let the alignment of the extra columns settle.
        for (const char* c : {"received", "topic", "sso", "asteroid", "reason", "trailLength", "trailRateArcsecMin"})
            table._hide_column(c);
        for (int i = 0; i < 200; ++i) app.processEvents();
        // The paint runs left the view at a random place; the picture is taken from the top left
        // corner.
        table.tree()->verticalScrollBar()->setValue(0);
        table.tree()->horizontalScrollBar()->setValue(0);
        app.processEvents();
        table.grab().save(QString::fromStdString(screenshot));
        std::printf("screenshot: %s\n", screenshot.c_str());
    }

    // A block of selected rows scatters when the table is sorted by a column of nearly
    // unique values: tens of thousands of selection ranges to paint from.
    {
        QItemSelectionModel* selection = table.tree()->selectionModel();
        // One range over the first 100 000 rows. The table must hold at least that many, since an
        // index past the end is invalid and selects nothing.
        selection->select(QItemSelection(model->index(0, 0), model->index(99999, 0)),
                          QItemSelectionModel::Select | QItemSelectionModel::Rows);
        app.processEvents();
        table._sort_by_column("observed_utc", true);
        app.processEvents();
        // Counted after the sort, when the single range has broken up into the pieces the view has
        // to paint from.
        const std::string what = "paint, 100 000 selected rows sorted apart (" +
                                 std::to_string(selection->selection().size()) + " ranges)";
        paint(what.c_str());
        if (!screenshot.empty()) {
            table.tree()->verticalScrollBar()->setValue(0);
            app.processEvents();
            // "shot.png" gives "shot-selection.png"; a name without a dot is kept whole before the
            // suffix is added.
            const std::string file = screenshot.substr(0, screenshot.rfind('.')) + "-selection.png";
            table.grab().save(QString::fromStdString(file));
            std::printf("screenshot: %s\n", file.c_str());
        }
        // Cleared so that the selection does not weigh on the steps below.
        selection->clearSelection();
        app.processEvents();
    }
    // Selecting scattered rows by hand is Qt's business; 10 000 of them show its cost.
    {
        QItemSelection selection;
        const int rows = model->rowCount();
        // A million rows give a step of 100, so every hundredth row is selected as a range of its
        // own. The minimum of 1 keeps the loop moving when there are fewer than 10 000 rows.
        for (int r = 0; r < rows && selection.size() < 10000; r += std::max(1, rows / 10000))
            selection.select(model->index(r, 0), model->index(r, 0));
        t0 = Clock::now();
        table.tree()->selectionModel()->select(selection, QItemSelectionModel::Select | QItemSelectionModel::Rows);
        std::printf("%-44s %9.1f ms\n", "select 10 000 scattered rows (Qt)", ms_since(t0));
        table.tree()->selectionModel()->clearSelection();
    }
    // Deleting 100 000 scattered rows.
    {
        std::vector<int> positions;
        const int rows = model->rowCount();
        // With a million rows this takes every tenth. The positions come out ascending and without
        // repeats.
        for (int r = 0; r < rows && positions.size() < 100000; r += std::max(1, rows / 100000)) positions.push_back(r);
        t0 = Clock::now();
        table.delete_rows_at(std::move(positions));
        std::printf("delete: %.1f ms in the table\n", ms_since(t0));
        app.processEvents();
        // t0 has not been reset since before the deletion, so this step covers both the work in
        // the table and the update of the view.
        fig.step("delete 100 000 scattered rows", ms_since(t0));
    }
    paint("paint one screen after a scroll (after delete)");

    t0 = Clock::now();
    table._clear_table_rows();
    // Taken before the events are handled, so that subtracting it from the full time below leaves
    // the share of the view.
    const double clear_ms = ms_since(t0);
    app.processEvents();
    std::printf("clear: %.1f ms in the table, %.1f ms updating the view\n", clear_ms, ms_since(t0) - clear_ms);
    fig.step("clear", ms_since(t0));

    std::printf("table: %.2fx bare sort, %.0f bytes per row, %.1f ms worst paint, %.1f ms worst step\n",
                fig.worst_ratio, bytes_per_row, fig.worst_paint, fig.worst_step);
    return 0;
}
