/*
 * Builds the main window of the alert viewer, keeps its control values and settings, and moves
 * results from background workers into the table. Edits in the fields are written straight into
 * controls_, which queries, filters and saved settings read. start_query checks those values and
 * starts a detached worker that shares a message queue and a few flags with the window. A timer on
 * the GUI thread drains the queue into pending_, and _poll_pass hands rows to the table in chunks
 * and other messages to _apply_message. Settings must be read before the widgets are built, and
 * the table and log pane must exist before the SAMP menu and the first log lines. Callbacks
 * wrapped by _guard report an exception through _report_callback_exception instead of letting it
 * escape into Qt.
 */
#include "ui/pelorn_gui.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QScreen>
#include <QSplitter>
#include <QSplitterHandle>
#include <QStyleFactory>
#include <QTimer>
#include <QToolButton>
#include <QTableView>
#include <QVBoxLayout>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "model/text_match.h"
#include "model/object_class.h"
#include "model/value_format.h"
#include "stream/connection_settings.h"
#include "stream/fink_credentials.h"
#include "transfer/data_transfer_folder.h"
#include "ui/dialogs.h"
#include "ui/english_text.h"
#include "ui/gui_application.h"
#include "ui/log_pane.h"
#include "ui/samp_link.h"
#include "ui/table_export_job.h"
#include "ui/report_export.h"
#include "ui/report_window.h"
#include "ui/row_acceptance.h"
#include "ui/transfer_job_control.h"
#include "ui/widget_tooltip.h"
#include "ui/wrapping_button_bar.h"

namespace pelorn {

namespace {

using Clock = std::chrono::steady_clock;

// Converts by length, since a string_view need not end in a null character.
QString qstr(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }
std::string str(const QString& s) { return s.toStdString(); }

// The order matches survey_index, so index 0 of the entry arrays is ZTF and 1 is LSST. The strings
// are literals with static lifetime, which lets the text handlers in _build_connection_frames keep
// the bare pointer.
constexpr const char* kSurveys[] = {"ztf", "lsst"};
// Whatever is not "ztf" maps to 1, so a survey name must be checked before it gets here;
// start_query does so with its first line.
int survey_index(std::string_view survey) { return survey == "ztf" ? 0 : 1; }

// Puts the separator between items only: {"ztf", "lsst"} with ", " gives "ztf, lsst", one item
// comes back unchanged, and an empty list gives an empty string.
std::string join(const std::vector<std::string>& items, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += separator;
        out += items[i];
    }
    return out;
}

std::string now_utc_text() { return utc_timestamp_with_zone(std::chrono::system_clock::now()); }

// An entry as wide as `chars` average characters that does not grow with the window.
void set_char_width(QLineEdit* entry, int chars) {
    // The width is measured with the digit 0 plus 12 pixels for the frame and margins: at 8 pixels
    // a digit, an entry of 6 characters is fixed at 6 * 8 + 12 = 60 pixels.
    const QFontMetrics fm(entry->font());
    entry->setFixedWidth(fm.horizontalAdvance(QLatin1Char('0')) * chars + 12);
}

// An entry whose natural width is `chars` characters; it still shrinks and grows with
// the window by its layout's stretch.
class CharWidthLineEdit : public QLineEdit {
public:
    CharWidthLineEdit(const QString& text, int chars, QWidget* parent) : QLineEdit(text, parent), chars_(chars) {
        // Shows the start of a text longer than the field; after the constructor sets the text the
        // cursor stands at its end, which would scroll the beginning out of sight.
        setCursorPosition(0);
    }
    // Only the width is replaced; the height stays what the style asks for. With 24 characters of
    // 8 pixels the preferred width is 24 * 8 + 12 = 204 pixels.
    QSize sizeHint() const override {
        QSize s = QLineEdit::sizeHint();
        s.setWidth(fontMetrics().horizontalAdvance(QLatin1Char('0')) * chars_ + 12);
        return s;
    }
    // The floor is six digits whatever chars_ is, so a long server or topic field does not force
    // the window to stay wide.
    QSize minimumSizeHint() const override {
        QSize s = QLineEdit::minimumSizeHint();
        s.setWidth(fontMetrics().horizontalAdvance(QLatin1Char('0')) * 6 + 12);
        return s;
    }

private:
    int chars_;
};

// The query bar's rows: they wrap as the button bar's do, but only the one row a wide
// window shows counts toward the window's smallest height (the window may still be made
// as short as before; the bar takes the rows it needs at the width it gets).
class QueryBarLayout : public WrappingButtonLayout {
public:
    using WrappingButtonLayout::WrappingButtonLayout;
    QSize minimumSize() const override { return {WrappingButtonLayout::minimumSize().width(), sizeHint().height()}; }
};

// The last `count` characters of a UTF-8 text, never cutting one in two.
QString last_characters(std::string_view text, qsizetype count) {
    // Counting is done in code points, because in UTF-16 a character outside the basic plane takes
    // two units and a cut could fall between them. For "abcde" and a count of 3 the start moves 5
    // - 3 = 2 places on, giving "cde"; a text of at most `count` characters is returned whole.
    const QList<uint> chars = qstr(text).toUcs4();
    if (chars.size() <= count) return qstr(text);
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(chars.constData()) + (chars.size() - count), count);
}

// Where users find help and new versions of the program.
#define PELORN_DOWNLOAD_PAGE "https://github.com/pelorn-astro/pelorn/releases"

// The download page is a macro rather than a constant so that the compiler can join it with the
// neighbouring string literals.
const QString kHelpText =
    "Use Load time range for the best available recent data.\n"
    "\n"
    "Use Query ZTF now or Query LSST now only for live Kafka streams.\n"
    "Use Load/Create Data Transfer for LSST archive-style results.\n"
    "\n"
    "Fink credentials are not bundled with this app. Request them from the official Fink registration form, "
    "then register them locally with fink_client_register.\n"
    "Never publish or share your local credential files.\n"
    "\n"
    "Right-click table headers for column width and visibility options.\n"
    "Use Chart for an interactive RA/DEC sky map.\n"
    "\n"
    "Help and downloads: " PELORN_DOWNLOAD_PAGE;

}  // namespace

// ---------------------------------------------------------------------------------------
// Construction

PelornGUI::PelornGUI(const AppPaths& paths, GuiServices services, QWidget* parent)
    : QMainWindow(parent), paths_(paths), services_(std::move(services)) {
    // Services left empty by the caller get their defaults first, because the failure handler set
    // below and much of the window use dialogs without checking it.
    if (!services_.dialogs) services_.dialogs = message_box_dialogs();
    if (!services_.load_client) services_.load_client = load_fink_client;

    setWindowTitle("Pelorn (ZTF + LSST)");
    resize(1240, 720);
    // Installed before the widgets are built. The handler captures this window, so the destructor
    // has to remove it again.
    GuiApplication::set_failure_handler([this](std::exception_ptr failure, const std::string& where) {
        _report_callback_exception(describe_failure(failure, where));
    });

    // The queue is shared rather than owned: a detached worker holds its own reference and can
    // still post after the window is gone.
    result_queue_ = std::make_shared<MessageQueue>();

    // The file, then every control value, before any widget exists.
    settings_ = read_gui_settings(_load_gui_settings(paths_.SETTINGS_FILE));
    controls_ = settings_.controls;
    transfer_ = settings_.transfer;
    last_query_ = settings_.last_query;
    last_query_saved_ = settings_.last_query_saved;

    // The widgets take their initial text from controls_ and their table setup from settings_, so
    // both must be filled by now. The saved geometry then replaces the default size set above.
    _build_ui();
    _apply_saved_geometry();

    // The first pass finds nothing from a worker yet, but it ends by arming the poll timer, and
    // each later pass arms the next. Without this call no message would be picked up.
    _poll_queue();
    if (services_.autoload_data_transfer)
        QTimer::singleShot(800, this, _guard("_autoload_latest_data_transfer", [this] { _autoload_latest_data_transfer(); }));
}

PelornGUI::~PelornGUI() {
    // The handler holds a pointer to this window and must be gone before its members are
    // destroyed.
    GuiApplication::set_failure_handler(nullptr);
    // Workers still running keep their own queue, flags and decision alive; ask them to end.
    for (auto& job : running_jobs_) {
        // The stop flag is set before the decision event, so a worker waiting for the answer to
        // the limit question wakes up and finds the stop request already there.
        job.stop_event->set();
        job.limit_decision->event.set();
    }
}

// Runs the body at once and turns any exception into a log entry and an error box that name
// `where`. The caller goes on as if the body had returned, so code after the call must not assume
// that the body finished.
template <typename F>
void PelornGUI::_guarded(const char* where, F&& body) {
    try {
        body();
    } catch (...) {
        _report_callback_exception(describe_failure(std::current_exception(), where));
    }
}

// Wraps the body for later use as a slot or timer callback. `where` is kept as a bare pointer and
// must outlive the returned function, which string literals do. The function also captures this
// window, so it is to be connected with the window as context object.
std::function<void()> PelornGUI::_guard(const char* where, std::function<void()> body) {
    return [this, where, body = std::move(body)] { _guarded(where, body); };
}

// Null until _build_main_pane has made the table; callers that may run earlier have to check.
QTableView* PelornGUI::tree() const { return table_ ? table_->tree() : nullptr; }

// ---------------------------------------------------------------------------------------
// Layout

void PelornGUI::_build_ui() {
    _use_windows_classic_style();
    _build_menu_bar();

    auto* central = new QWidget(this);
    auto* outer = new QVBoxLayout(central);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    setCentralWidget(central);

    // Each builder adds its part to the bottom of `outer`, so the order of these calls is the
    // order on screen from top to bottom.
    _build_query_bar(outer);
    // The table does not exist yet, so this call only sets the button's text.
    // _refresh_object_filter_button saves settings only once table_ is there, which keeps a
    // half-built window from overwriting the settings file.
    _refresh_object_filter_button();
    _build_button_bar(outer);
    _build_connection_frames(outer);

    status_label = new QLabel("Ready", central);
    status_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // A label normally asks for the width of its whole text; with a minimum of one pixel a long
    // status message is cut off instead of widening the window.
    status_label->setMinimumWidth(1);
    auto* status_row = new QHBoxLayout();
    status_row->setContentsMargins(8, 8, 8, 0);
    status_row->addWidget(status_label, 1);
    folder_load_cancel_button = new QPushButton("Cancel", central);
    _add_tooltip(folder_load_cancel_button, "Stop loading the Data Transfer folder; the rows loaded so far stay.");
    folder_load_cancel_button->hide();
    connect(folder_load_cancel_button, &QPushButton::clicked, this,
            _guard("cancel_folder_load", [this] { cancel_folder_load(); }));
    status_row->addWidget(folder_load_cancel_button);
    outer->addLayout(status_row);

    _build_main_pane(outer);
    // Has to follow _build_main_pane, because the SAMP link is constructed with table_.
    _build_samp_menu();

    // A zero timer runs when the event loop starts. Until the splitter has been laid out it has no
    // real height against which a saved divider position could be applied.
    QTimer::singleShot(0, this, _guard("_restore_main_pane_sash", [this] { _restore_main_pane_sash(); }));
    _refresh_last_query_button_state();

    // The messages start here because the log pane now exists; a line logged earlier would reach
    // the log file but not the pane.
    _log_message("Note: Pelorn reads the Fink streams with a Fink registration for ZTF/LSST, made once with "
                 "the Fink client (version 11 or later).");
    _log_message("Log file: " + paths_.APP_LOG_FILE.string());
    _log_client_check();
}

void PelornGUI::_build_samp_menu() {
    auto* menu = new QMenu("SAMP", this);
    // "Last" is right only while Help is the final menu in the bar, so a menu appended behind it
    // would move SAMP as well.
    menuBar()->insertMenu(menuBar()->actions().last(), menu);  // before Help
    SampLink::Hooks hooks;
    hooks.log = [this](const std::string& text) { _log_message(text); };
    hooks.inform = [this](const std::string& title, const std::string& text) {
        services_.dialogs->show_info(this, qstr(title), qstr(text));
    };
    // The link is a child of this window, but _on_close deletes it earlier and clears the pointer.
    samp_ = new SampLink(table_, menu, paths_.APP_ICON_PNG, std::move(hooks), this);
}

void PelornGUI::_use_windows_classic_style() {
    // The native Windows look where Qt offers it; elsewhere the platform's own stays.
    if (QStyleFactory::keys().contains("windowsvista", Qt::CaseInsensitive) && QApplication::instance())
        QApplication::setStyle(QStyleFactory::create("windowsvista"));
}

void PelornGUI::_build_menu_bar() {
    QMenu* file = menuBar()->addMenu("File");
    // The menu entries and the buttons of the same name call the same methods, so a change to an
    // operation reaches both.
    file->addAction("Load time range", this, _guard("load_time_window", [this] { load_time_window(); }));
    file->addAction("Load Data Transfer", this, _guard("load_data_transfer_folder", [this] { load_data_transfer_folder(); }));
    file->addAction("HTML report window", this, _guard("_export_html_report", [this] { _export_html_report(); }));
    file->addAction("Export table...", this, _guard("_export_table", [this] { _export_table(); }));
    // The action is kept in a member because its enabled state follows the transfer job; it starts
    // disabled, as no job runs yet.
    cancel_transfer_action = file->addAction(
        "Cancel Data Transfer", this, _guard("cancel_data_transfer_job", [this] { cancel_data_transfer_job(); }));
    cancel_transfer_action->setEnabled(false);
    file->addSeparator();
    // Exit only asks the window to close. The shutdown steps run from closeEvent, so they are the
    // same as for the window's own close button.
    file->addAction("Exit", this, _guard("_on_close", [this] { close(); }));

    QMenu* view = menuBar()->addMenu("View");
    view->addAction("Show result list", this, _guard("show_table_area", [this] { show_table_area(); }));
    // table_ is still null while the menu bar is built. The lambda reads the member when the
    // action is triggered, so it must not be changed to capture the pointer's present value.
    view->addAction("Show all columns", this, _guard("show_all_columns", [this] { table_->show_all_columns(); }));
    view->addAction("Choose raw columns", this,
                    _guard("open_raw_column_dialog", [this] { table_->open_raw_column_dialog(); }));
    view->addAction("Chart", this, _guard("open_chart_window", [this] { open_chart_window(); }));
    view->addAction("Object history", this, _guard("open_object_history", [this] { open_object_history(); }));

    QMenu* help = menuBar()->addMenu("Help");
    help->addAction("Help", this, _guard("_show_help", [this] { _show_help(); }));
    help->addAction("Info", this, _guard("_show_about", [this] { _show_about(); }));
}

void PelornGUI::_build_query_bar(QVBoxLayout* outer) {
    QWidget* parent = outer->parentWidget();
    // The query bar wraps in a narrow window as the button bar does; each label stays
    // with its field.
    auto* bar = new QWidget(parent);
    auto* flow = new QueryBarLayout(bar);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    bar->setSizePolicy(policy);
    // Puts a label and its field into one box, and the wrapping layout places whole boxes, so a
    // line break cannot separate the two. Adding the widgets to the box's layout also makes them
    // its children.
    auto group = [&](std::initializer_list<QWidget*> widgets) {
        auto* box = new QWidget(bar);
        auto* row = new QHBoxLayout(box);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(4);
        for (QWidget* w : widgets) row->addWidget(w);
        flow->addWidget(box);
    };

    // The handler writes through a pointer into controls_, so the strings must stay where they
    // are: assigning a new QueryControls is fine, as it keeps the addresses, but moving controls_
    // to the heap and replacing it would leave the pointers dangling. The signal is connected
    // after the initial text is set, so building the field writes nothing back.
    auto entry = [&](std::string* target, int chars) {
        auto* e = new QLineEdit(qstr(*target), parent);
        set_char_width(e, chars);
        connect(e, &QLineEdit::textChanged, this, [target](const QString& text) { *target = str(text); });
        return e;
    };
    limit_entry = entry(&controls_.limit, 6);
    group({new QLabel("Alerts per query:", parent), limit_entry});
    days_back_entry = entry(&controls_.days_back, 6);
    group({new QLabel("Days back (0/blank=all):", parent), days_back_entry});

    object_filter_button = new QToolButton(parent);
    object_filter_button->setText("Classes: all");
    object_filter_button->setPopupMode(QToolButton::InstantPopup);
    object_filter_button->setToolButtonStyle(Qt::ToolButtonTextOnly);
    // The style draws the popup arrow inside the text's room; keep room beside the text for it.
    object_filter_button->setStyleSheet("QToolButton { padding-right: 14px; }");
    object_filter_menu = new QMenu(object_filter_button);
    // The position i links the action, OBJECT_FILTERS and controls_.object_filters.
    // _show_object_filter_checks finds the actions again by this position, so the filters must
    // stay the first entries of the menu, ahead of the separator and the two commands.
    for (std::size_t i = 0; i < OBJECT_FILTERS.size(); ++i) {
        QAction* action = object_filter_menu->addAction(OBJECT_FILTERS[i].label);
        action->setCheckable(true);
        // The check mark is set before toggled is connected, so restoring saved filters does not
        // count as a change by the user. A filter with no saved entry starts unchecked.
        action->setChecked(i < controls_.object_filters.size() && controls_.object_filters[i].second);
        connect(action, &QAction::toggled, this, [this, i](bool on) {
            // Each change by the user updates the button's text and, once the table exists, saves
            // the settings straight away.
            _guarded("_refresh_object_filter_button", [&] {
                if (i < controls_.object_filters.size()) controls_.object_filters[i].second = on;
                _refresh_object_filter_button();
            });
        });
    }
    object_filter_menu->addSeparator();
    object_filter_menu->addAction("All classes", this, _guard("_select_all_object_filters", [this] { _select_all_object_filters(); }));
    object_filter_menu->addAction("No checks = all", this, _guard("_clear_object_filters", [this] { _clear_object_filters(); }));
    object_filter_button->setMenu(object_filter_menu);
    _add_tooltip(object_filter_button, "Additive class filters. If no class is checked, all classes are accepted.");
    group({object_filter_button});

    mag_limit_entry = entry(&controls_.mag_limit, 6);
    group({new QLabel("Magnitude limit:", parent), mag_limit_entry});
    mag_column_combo = new QComboBox(parent);
    for (const auto& column : MAG_LIMIT_COLUMNS) mag_column_combo->addItem(qstr(column));
    // Adding the first item already makes it the current one. The saved column is therefore
    // selected here, and the handler is connected only afterwards; connected earlier, it would
    // overwrite the saved value with the first column.
    mag_column_combo->setCurrentText(qstr(controls_.mag_column));
    // Together with the size policy below, this fixes the width at about 18 characters, so a long
    // column name does not widen the bar.
    mag_column_combo->setMinimumContentsLength(18);
    mag_column_combo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    connect(mag_column_combo, &QComboBox::currentTextChanged, this,
            [this](const QString& text) { controls_.mag_column = str(text); });
    group({new QLabel("Magnitude column:", parent), mag_column_combo});

    // 8 pixels around the bar, counting the gaps the bar leaves around each group.
    auto* row = new QVBoxLayout();
    row->setContentsMargins(8 - WrappingButtonLayout::kHorizontalGap, 8 - WrappingButtonLayout::kVerticalGap,
                            8 - WrappingButtonLayout::kHorizontalGap, 8 - WrappingButtonLayout::kVerticalGap);
    row->addWidget(bar);
    outer->addLayout(row);
}

void PelornGUI::_build_button_bar(QVBoxLayout* outer) {
    QWidget* parent = outer->parentWidget();
    button_bar = new WrappingButtonBar(parent);
    // Makes one button whose operation runs under _guard, with `where` as the name shown in an
    // error report. The button is returned so that those whose enabled state changes later can be
    // kept in members.
    auto add = [&](const char* label, const char* where, std::function<void()> op, const char* tip) {
        return button_bar->_add_wrapped_button(label, _guard(where, std::move(op)), tip);
    };
    add("Load time range", "load_time_window", [this] { load_time_window(); },
        "Load all available results for the selected day range. ZTF uses Kafka/replay; LSST uses Data Transfer.");
    add("Query ZTF now", "start_query", [this] { start_query("ztf"); },
        "Read ZTF alerts from the configured Kafka topic.");
    add("Query LSST now", "start_query", [this] { start_query("lsst"); },
        "Read the configured LSST Kafka live topic. Use Data Transfer for archive-like LSST periods.");
    add("Query both", "start_both", [this] { start_both(); }, "Start ZTF and LSST live queries.");
    add("Stop", "stop_queries", [this] { stop_queries(); }, "Request all running queries to stop.");
    // Kept in a member because _refresh_last_query_button_state disables it while there is no
    // usable saved query.
    btn_load_last_query = add("Load last query", "load_last_query", [this] { load_last_query(); },
                              "Restore the last saved query settings.");
    add("Show raw data", "show_selected_raw_alert", [this] { show_selected_raw_alert(); },
        "Open the selected alert as formatted JSON/raw data.");
    add("All columns", "show_all_columns", [this] { table_->show_all_columns(); },
        "Show all standard, selected raw, and discoverable JSON columns.");
    add("HTML report window", "_export_html_report", [this] { _export_html_report(); },
        "Open the current result table as a local HTML web page and offer Save as.");
    add("Raw columns", "open_raw_column_dialog", [this] { table_->open_raw_column_dialog(); },
        "Choose additional raw JSON/Parquet fields as table columns.");
    btn_load_data_transfer = add("Load Data Transfer", "load_data_transfer_folder", [this] { load_data_transfer_folder(); },
                                 "Load the latest or selected LSST Data Transfer Parquet folder.");
    btn_create_data_transfer =
        add("Create Data Transfer", "start_data_transfer_job", [this] { start_data_transfer_job(); },
            "Create and download an LSST Data Transfer using the current time-range and filter defaults.");
    add("Show result list", "show_table_area", [this] { show_table_area(); },
        "Restore the result list if the log pane has taken too much vertical space.");
    add("Chart", "open_chart_window", [this] { open_chart_window(); },
        "Open an interactive RA/DEC chart for the current results. Drag to pan, mouse wheel to zoom.");

    auto* row = new QVBoxLayout();
    row->setContentsMargins(8, 4, 8, 4);
    row->addWidget(button_bar);
    outer->addLayout(row);
}

void PelornGUI::_build_connection_frames(QVBoxLayout* outer) {
    QWidget* parent = outer->parentWidget();
    auto* row = new QHBoxLayout();
    row->setContentsMargins(8, 0, 8, 4);
    row->setSpacing(4);
    for (const char* survey : kSurveys) {
        const int i = survey_index(survey);
        auto* frame = new QGroupBox(i == 0 ? "ZTF" : "LSST", parent);
        auto* inner = new QHBoxLayout(frame);
        inner->setContentsMargins(8, 6, 8, 6);
        inner->addWidget(new QLabel("Server:", frame));
        // Shows the saved server, and the handler connected next writes each edit back under the
        // same survey key. Of the spare width in a frame, the server field gets one part and the
        // topics field two.
        server_entries[i] = new CharWidthLineEdit(qstr(controls_.servers[survey]), 24, frame);
        connect(server_entries[i], &QLineEdit::textChanged, this,
                [this, survey](const QString& t) { controls_.servers[survey] = str(t); });
        inner->addWidget(server_entries[i], 1);
        inner->addWidget(new QLabel("Topics:", frame));
        topic_entries[i] = new CharWidthLineEdit(qstr(controls_.topics[survey]), 30, frame);
        connect(topic_entries[i], &QLineEdit::textChanged, this,
                [this, survey](const QString& t) { controls_.topics[survey] = str(t); });
        inner->addWidget(topic_entries[i], 2);
        row->addWidget(frame, 1);
    }
    outer->addLayout(row);
}

void PelornGUI::_build_main_pane(QVBoxLayout* outer) {
    QWidget* parent = outer->parentWidget();
    main_pane = new QSplitter(Qt::Vertical, parent);
    // Dragging the divider can shrink a pane to its minimum size but not make it vanish.
    main_pane->setChildrenCollapsible(false);

    auto* table_pane = new QWidget(main_pane);
    auto* table_layout = new QVBoxLayout(table_pane);
    table_layout->setContentsMargins(0, 4, 0, 0);
    ResultsTable::Hooks hooks;
    hooks.log = [this](const std::string& text) { _log_message(text); };
    hooks.save_settings = [this] { _save_settings(); };
    // The table asks for the filters when it needs them and so gets the values of that moment;
    // edits in the query bar need not be passed on separately.
    hooks.filters = [this] { return _current_filters(); };
    hooks.inform = [this](const std::string& title, const std::string& text) {
        services_.dialogs->show_info(this, qstr(title), qstr(text));
    };
    hooks.show_selected_preview = _guard("show_selected_preview", [this] { show_selected_preview(); });
    hooks.show_selected_raw_alert = _guard("show_selected_raw_alert", [this] { show_selected_raw_alert(); });
    hooks.show_selected_history = _guard("open_object_history", [this] { open_object_history(); });
    // samp_ is null both before _build_samp_menu has run and after _on_close, so the row menu then
    // simply lacks the SAMP entries.
    hooks.add_row_actions = [this](QMenu& menu) {
        if (samp_) samp_->add_row_actions(menu);
    };
    hooks.project_root = paths_.PROJECT_ROOT;
    // The table takes its saved settings from settings_.table here; from now on _save_settings
    // asks the table itself for its state.
    table_ = new ResultsTable(settings_.table, std::move(hooks), table_pane);
    // Emitted only for a double-click on a cell, after the view selected its row.
    connect(table_->tree(), &QTableView::doubleClicked, this, [this](const QModelIndex& index) {
        _guarded("_on_row_double_click", [&] { _on_row_double_click(index); });
    });
    table_layout->addWidget(table_);

    auto* log_frame = new QGroupBox("Log", main_pane);
    auto* log_layout = new QVBoxLayout(log_frame);
    log_layout->setContentsMargins(8, 8, 8, 8);
    log = new LogPane(log_frame);
    log_layout->addWidget(log);

    main_pane->addWidget(table_pane);
    // Both panes have to be in the splitter before handle(1) is fetched below, since that is the
    // divider in front of the second pane.
    main_pane->addWidget(log_frame);
    // When the window grows, the table gets four parts of the added height and the log one.
    main_pane->setStretchFactor(0, 4);
    main_pane->setStretchFactor(1, 1);
    // The end of a divider drag saves its position.
    main_pane->handle(1)->installEventFilter(this);

    auto* row = new QVBoxLayout();
    row->setContentsMargins(8, 4, 8, 4);
    row->addWidget(main_pane);
    outer->addLayout(row, 1);
}

bool PelornGUI::eventFilter(QObject* watched, QEvent* event) {
    // Other events, and other widgets, go on to the base class untouched. The release is passed on
    // too, so the splitter still sees the end of the drag. main_pane is tested first because a
    // filter call may come before it is built.
    if (main_pane && watched == main_pane->handle(1) && event->type() == QEvent::MouseButtonRelease &&
        static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton)
        _guarded("_save_settings", [this] { _save_settings(); });
    return QMainWindow::eventFilter(watched, event);
}

// Only the presence of a registration file is checked, not its contents, and a missing one does
// not keep the window from opening: the result is a log line for each survey.
void PelornGUI::_log_client_check() {
    const std::filesystem::path home = fink_home_folder();
    for (const char* survey : kSurveys) {
        const std::string upper = to_upper_ascii(survey);
        const std::filesystem::path file = fink_credentials_path(survey, home);
        // With an error code the test does not throw; a path that cannot be read counts as a
        // missing registration.
        std::error_code ec;
        if (std::filesystem::is_regular_file(file, ec)) {
            _log_message("[" + upper + "] Fink registration found: " + file.string());
        } else {
            const SurveyDefaults& d = DEFAULT_CONFIG[survey];
            _log_message("[" + upper + "] No Fink registration found at " + file.string() +
                         ".\nRegister once with: fink_client_register -survey " + survey +
                         " -username <name> -group_id <group> -servers " + d.server);
        }
    }
}

void PelornGUI::_apply_saved_geometry() {
    // Without a saved geometry the size set in the constructor stays.
    if (!settings_.geometry) return;
    const WindowGeometry& g = *settings_.geometry;
    const QRect wanted(g.x, g.y, g.width, g.height);
    // Only where the title area is on a screen the user can see now.
    const QRect title(g.x, g.y, g.width, 40);
    // The title strip is the top 40 pixels of the saved window, and one screen must show at least
    // 100 by 20 pixels of it. A window saved at x = -1200 with a width of 1240 shows only 40
    // pixels on a lone screen that starts at 0, so it is not restored; with a second screen on the
    // left it is.
    for (QScreen* screen : QGuiApplication::screens()) {
        const QRect seen = screen->availableGeometry().intersected(title);
        if (seen.width() >= 100 && seen.height() >= 20) {
            setGeometry(wanted);
            return;
        }
    }
}

// The divider's position is the height of the upper pane, which is the value stored as log_sash_y
// and given back to move_divider. Nothing is returned while there is no splitter or it has no
// panes.
std::optional<int> PelornGUI::_current_main_pane_sash() const {
    if (!main_pane) return std::nullopt;
    const QList<int> sizes = main_pane->sizes();
    if (sizes.isEmpty()) return std::nullopt;
    return sizes.front();
}

namespace {
void move_divider(QSplitter* pane, int position) {
    const QList<int> sizes = pane->sizes();
    int total = 0;
    for (int s : sizes) total += s;
    // A splitter not laid out yet can report sizes that add up to nothing; its own height without
    // the divider then serves as the total.
    if (total <= 0) total = pane->height() - pane->handleWidth();
    // Keeps both sizes from going negative: with a total of 600, a position of 700 becomes 600 and
    // leaves 0 for the log. As the panes cannot collapse, the splitter then still grants the log
    // its minimum height.
    position = std::clamp(position, 0, std::max(0, total));
    pane->setSizes({position, std::max(0, total - position)});
}
}  // namespace

void PelornGUI::_restore_main_pane_sash() {
    if (!main_pane) return;
    // A saved position of 120 or less is ignored, since it would leave hardly any table. The upper
    // cap of 1 << 20 keeps a huge number from the settings file within the range of an int.
    if (settings_.log_sash_y && *settings_.log_sash_y > 120)
        move_divider(main_pane, static_cast<int>(std::min<std::int64_t>(*settings_.log_sash_y, 1 << 20)));
    // The check comes a little later, when the restored position has been laid out, and moves the
    // divider only if the table is still too short.
    QTimer::singleShot(250, this, _guard("_ensure_table_pane_visible", [this] { _ensure_table_pane_visible(false); }));
}

// With `force` the divider moves to the computed target even if the table is tall enough; without
// it, only a table pane below 160 pixels is enlarged, so a position chosen by the user is kept.
void PelornGUI::_ensure_table_pane_visible(bool force) {
    if (!main_pane) return;
    const int height = main_pane->height();
    // Below 240 pixels, or while hidden, the pane's height says nothing useful. A forced call
    // tries again every 250 ms until the height can be used; an unforced one gives up.
    if (height < 240 || !main_pane->isVisible()) {
        if (force)
            QTimer::singleShot(250, this, _guard("_ensure_table_pane_visible", [this] { _ensure_table_pane_visible(true); }));
        return;
    }
    const int target = table_pane_target(height);
    const int current = _current_main_pane_sash().value_or(0);
    if (force || current < 160) move_divider(main_pane, target);
}

// Gives the table 62 percent of the height, but at least 220 pixels, and then leaves at least 140
// for the log. A height of 500 gives 310; 300 gives 220, cut to 160 by the log's share; 250 would
// give only 110, so half the height, 125, is used instead.
int table_pane_target(int height) {
    int target = std::max(220, static_cast<int>(height * 0.62));
    target = std::min(target, height - 140);
    if (target < 140) target = std::max(80, height / 2);
    return target;
}

void PelornGUI::show_table_area() {
    _ensure_table_pane_visible(true);
    _log_message("Result list is visible; the log remains movable below it.");
}

void PelornGUI::_show_about() {
    services_.dialogs->show_info(this, "Info", "Pelorn\n\nZTF + LSST alert and Data Transfer viewer.");
}

void PelornGUI::_show_help() { services_.dialogs->show_info(this, "Help", kHelpText); }

// Replaces all control values at once and shows them. Nothing is saved here; the caller decides
// about that.
void PelornGUI::set_controls(const QueryControls& controls) {
    controls_ = controls;
    _show_controls();
}

void PelornGUI::_show_controls() {
    // setText fires textChanged, which writes back the same value.
    const QueryControls c = controls_;
    limit_entry->setText(qstr(c.limit));
    days_back_entry->setText(qstr(c.days_back));
    mag_limit_entry->setText(qstr(c.mag_limit));
    mag_column_combo->setCurrentText(qstr(c.mag_column));
    for (const char* survey : kSurveys) {
        // The cursor goes back to the start so that a long server or topic list shows its
        // beginning.
        for (QLineEdit* e : {server_entries[survey_index(survey)], topic_entries[survey_index(survey)]}) {
            e->setText(qstr(e == server_entries[survey_index(survey)] ? c.servers[survey] : c.topics[survey]));
            e->setCursorPosition(0);
        }
    }
    // Puts back the exact values after the signal handlers have run. A magnitude column that is
    // not in the list, for instance, cannot be selected in the combo box, yet it stays in
    // controls_.
    controls_ = c;
    _show_object_filter_checks();
    _show_object_filter_text();
}

// ---------------------------------------------------------------------------------------
// Class filters

void PelornGUI::_refresh_object_filter_button() {
    _show_object_filter_text();
    // table_ is null while the window is being built, and nothing is saved then.
    if (table_) _save_settings();
}

void PelornGUI::_show_object_filter_text() {
    if (object_filter_button) object_filter_button->setText(qstr(object_filter_button_text(controls_.object_filters)));
}

void PelornGUI::_show_object_filter_checks() {
    if (!object_filter_menu) return;
    const QList<QAction*> actions = object_filter_menu->actions();
    // The menu holds more actions than there are filters, so the loop stops at the number of
    // filters and leaves the separator and the commands alone.
    for (std::size_t i = 0; i < OBJECT_FILTERS.size() && i < static_cast<std::size_t>(actions.size()); ++i) {
        // With signals on, each changed check mark would run the toggled handler and save the
        // settings; with them blocked, callers that want a save do it once at the end.
        QSignalBlocker block(actions[static_cast<int>(i)]);
        actions[static_cast<int>(i)]->setChecked(i < controls_.object_filters.size() && controls_.object_filters[i].second);
    }
}

void PelornGUI::_select_all_object_filters() {
    // The values are changed first, then the check marks follow without signals, and the last call
    // updates the text and saves a single time.
    for (auto& [id, on] : controls_.object_filters) on = true;
    _show_object_filter_checks();
    _refresh_object_filter_button();
}

void PelornGUI::_clear_object_filters() {
    for (auto& [id, on] : controls_.object_filters) on = false;
    _show_object_filter_checks();
    _refresh_object_filter_button();
}

RowFilterState PelornGUI::_current_filters() const {
    RowFilterState f;
    f.object_filters = controls_.object_filters;
    f.mag_limit = controls_.mag_limit;
    f.mag_column = controls_.mag_column;
    f.days_back = controls_.days_back;
    return f;
}

// ---------------------------------------------------------------------------------------
// Settings and the last query

void PelornGUI::_save_settings() {
    // A saved query that has no time yet gets the present one. An empty map is left alone, because
    // it stands for no query at all, and a value that is not a map becomes an empty map below.
    if (last_query_.is_map() && last_query_.size() > 0 && !last_query_.contains("saved_at_utc"))
        last_query_ = with_member(last_query_, "saved_at_utc", Value::text(now_utc_text()));
    if (!last_query_.is_map()) last_query_ = MapBuilder().build();
    GuiSettings s;
    s.controls = controls_;
    s.transfer = transfer_;
    // Before the table exists its settings as read from the file are written back, so they are not
    // lost.
    s.table = table_ ? table_->current_settings() : settings_.table;
    // Without a splitter no position is set, rather than a made-up one.
    if (auto sash = _current_main_pane_sash()) s.log_sash_y = *sash;
    const QRect g = geometry();
    s.geometry = WindowGeometry{g.width(), g.height(), g.x(), g.y()};
    s.last_query = last_query_;
    _save_gui_settings(paths_.SETTINGS_FILE, gui_settings_document(s));
}

// The qualified name calls the free function in the namespace; without it the call would mean this
// member, which has the same name.
Value PelornGUI::_query_snapshot() const { return pelorn::_query_snapshot(controls_); }

bool PelornGUI::_load_query_snapshot(const Value& snapshot) {
    // The snapshot is read into a copy, so one that is rejected halfway leaves the current
    // controls and fields as they were.
    QueryControls c = controls_;
    if (!pelorn::_load_query_snapshot(snapshot, c)) return false;
    set_controls(c);
    return true;
}

void PelornGUI::load_last_query() {
    if (!last_query_saved_) {
        services_.dialogs->show_info(this, "No saved query", "There is no saved previous query yet.");
        return;
    }
    // Works on a copy, so the stored query stays as it was whatever happens while the fields are
    // filled.
    const Value snapshot = last_query_;
    _load_query_snapshot(snapshot);
    last_query_ = snapshot;
    _log_message("Previous query loaded into the UI.");
    _refresh_last_query_button_state();
}

void PelornGUI::_refresh_last_query_button_state() {
    if (!btn_load_last_query) return;
    // Two conditions must hold: a query was saved, and it has a topics map, without which there is
    // nothing sensible to restore.
    btn_load_last_query->setEnabled(last_query_saved_ && last_query_.get("topics").is_map());
}

void PelornGUI::_record_last_query(const std::string& triggered) {
    Value snapshot = _query_snapshot();
    snapshot = with_member(snapshot, "triggered", Value::text(triggered));
    snapshot = with_member(snapshot, "mode", Value::text(triggered));
    snapshot = with_member(snapshot, "saved_at_utc", Value::text(now_utc_text()));
    // The member has to be set before _save_settings, which writes last_query_ to the file, and
    // before the button state is refreshed, which reads both members.
    last_query_ = snapshot;
    last_query_saved_ = true;
    _save_settings();
    _refresh_last_query_button_state();
}

// ---------------------------------------------------------------------------------------
// Query control

void PelornGUI::start_query(const std::string& survey) {
    if (survey != "ztf" && survey != "lsst") return;
    const std::string upper = to_upper_ascii(survey);
    // A job whose thread has ended does not block a new start, even if its "done" message has not
    // been handled yet. One ZTF and one LSST query may run side by side.
    for (const auto& job : running_jobs_)
        if (job.survey == survey && !job.thread_ended->load()) {
            _log_message(upper + " is already running.");
            return;
        }

    const auto limit = _parse_int(Value::text(controls_.limit));
    if (!limit) {
        _error_box("Invalid value", "Please enter an integer for alerts per query.");
        return;
    }
    if (*limit <= 0) {
        _error_box("Invalid value", "Alerts per query must be > 0.");
        return;
    }
    // Blank and 0 both mean no limit and leave max_days empty; "7" gives 7, while "-1" or "abc"
    // ends the start with an error box.
    const std::string_view days_text = trim_whitespace(controls_.days_back);
    std::optional<std::int64_t> max_days;
    if (!days_text.empty()) {
        const auto days = _parse_int(Value::text(days_text));
        if (!days) {
            _error_box("Invalid value", "Please enter an integer for days back.");
            return;
        }
        if (*days < 0) {
            _error_box("Invalid value", "Days back must not be negative.");
            return;
        }
        if (*days > 0) max_days = *days;
    }

    std::vector<std::string> topics = normalize_topics(controls_.topics[survey]);
    if (survey == "lsst") {
        std::vector<std::string> repaired, changes;
        for (const auto& topic : topics) {
            std::string fixed = _sanitize_lsst_topic(topic);
            if (fixed != topic) changes.push_back(topic + " -> " + fixed);
            // Two topics can be repaired to the same name; it is then kept once, at its first
            // place, so the stream is not asked for it twice.
            if (std::find(repaired.begin(), repaired.end(), fixed) == repaired.end()) repaired.push_back(fixed);
        }
        topics = repaired;
        const std::string joined = join(topics, ",");
        // The field is also rewritten when only its form differs, for example because of a
        // repeated topic; the log mentions an adjustment only if a name was really changed.
        if (trim_whitespace(controls_.topics.lsst) != joined) {
            // Setting the text fires the field's handler, which stores the repaired list in
            // controls_. The snapshot taken by _record_last_query below therefore holds the topics
            // that are really used.
            topic_entries[1]->setText(qstr(joined));
            if (!changes.empty())
                _log_message("[LSST] Topic adjusted: " + join(changes, "; ") +
                             ". Reason: ZTF topics do not work on the LSST server.");
        }
        // An empty LSST list falls back to a default topic and shows it in the field. ZTF has no
        // such fallback and ends at the error box below.
        if (topics.empty()) {
            topics.push_back(LSST_FALLBACK_TOPICS.front());
            topic_entries[1]->setText(qstr(topics.front()));
            _log_message("[LSST] No topic configured. Using " + topics.front() + ".");
        }
        _log_message("[LSST] Note: 'Query LSST now' reads the Kafka live stream. This is not the Data Transfer "
                     "archive channel. If the live stream currently delivers no new alerts, use 'Load Data "
                     "Transfer' or 'Create Data Transfer'.");
    }
    if (topics.empty()) {
        _error_box("Missing topic", qstr("Please enter at least one topic for " + upper + "."));
        return;
    }

    // Called after the checks above, so input they reject is not recorded from here.
    _record_last_query(survey);

    StreamQuery query;
    query.survey = survey;
    query.topics = topics;
    query.limit = *limit;
    query.max_days = max_days;
    query.server_override = std::string(trim_whitespace(controls_.servers[survey]));
    query.filter_asteroid_only = false;
    // Each run gets its own number. Messages carry it, so rows, limit questions and the "done" of
    // an earlier run of the same survey can be told from those of this one.
    query.run_id = ++next_run_id_;

    RunningQuery job;
    job.survey = survey;
    job.run_id = query.run_id;
    job.stop_event = std::make_shared<Event>();
    job.limit_decision = std::make_shared<LimitDecision>();
    job.thread_ended = std::make_shared<std::atomic<bool>>(false);
    // The thread is detached and gets copies of everything it uses, with no pointer to the window,
    // so closing the window cannot pull data away from under it. thread_ended is set after
    // query_stream has returned, as its last act.
    std::thread([query = std::move(query), queue = result_queue_, stop = job.stop_event,
                 decision = job.limit_decision, ended = job.thread_ended, load = services_.load_client]() mutable {
        query_stream(std::move(query), std::move(queue), std::move(stop), std::move(decision), load);
        ended->store(true);
    }).detach();
    // A finished worker whose "done" is still queued gives its place to the new one.
    std::erase_if(running_jobs_, [&](const RunningQuery& r) { return r.survey == survey; });
    running_jobs_.push_back(std::move(job));
}

void PelornGUI::start_both() {
    _record_last_query("both");
    start_query("ztf");
    start_query("lsst");
}

void PelornGUI::stop_queries() {
    // All stop flags are set first, and only then are waiting workers woken with the answer "no".
    // The answer is stored before its event is set, since the worker may read it the moment it
    // wakes.
    for (auto& job : running_jobs_) job.stop_event->set();
    for (auto& job : running_jobs_) {
        job.limit_decision->continue_query.store(false);
        job.limit_decision->event.set();
    }
    _log_message("Stop signal sent.");
}

void PelornGUI::closeEvent(QCloseEvent* event) {
    _guarded("_on_close", [this] { _on_close(); });
    // The window closes even if a shutdown step failed; the failure has been reported by then.
    event->accept();
}

void PelornGUI::_on_close() {
    // A window can receive more than one close event, and the steps below must run once.
    if (closing_) return;
    closing_ = true;
    stop_queries();
    if (folder_load_stop_) folder_load_stop_->set();
    // An export cut off by the program's end would leave its temporary file behind.
    if (table_export_) table_export_->cancel_and_wait(std::chrono::seconds(2));
    if (report_job_) report_job_->cancel();
    _end_transfer_job_for_close();
    // Saved while the splitter and the table still exist, because their present state goes into
    // the file.
    _save_settings();
    delete samp_;  // unregisters from the hub
    // The row menu hook tests this pointer, so it must not keep pointing at the deleted object.
    samp_ = nullptr;
}

// ---------------------------------------------------------------------------------------
// Failures and button states

void PelornGUI::_error_box(const QString& title, const QString& text) { services_.dialogs->show_error(this, title, text); }

void PelornGUI::_report_callback_exception(const std::string& description) {
    if (reporting_failure_) {
        // A failure while a failure is being shown: report it plainly, never loop.
        std::fprintf(stderr, "pelorn: %s\n", description.c_str());
        return;
    }
    reporting_failure_ = true;
    // Logging and showing are tried separately: if the log fails, the box still appears. Neither
    // may throw from here, because this is where other failures end up.
    try {
        _log_message("Unhandled GUI error:\n" + description);
    } catch (...) {
    }
    try {
        // The box shows only the end of a long description, at most 1800 characters; the log gets
        // all of it.
        _error_box("Error", last_characters(description, 1800));
    } catch (...) {
    }
    reporting_failure_ = false;
}

// Collects all widgets below the given one, each parent before its own children, without the
// starting widget itself. A null widget gives an empty list.
std::vector<QWidget*> PelornGUI::_walk_child_widgets(QWidget* widget) {
    std::vector<QWidget*> out;
    std::function<void(QWidget*)> walk = [&](QWidget* w) {
        for (QObject* child : w->children())
            if (auto* cw = qobject_cast<QWidget*>(child)) {
                out.push_back(cw);
                walk(cw);
            }
    };
    if (widget) walk(widget);
    return out;
}

void PelornGUI::_set_buttons_for_data_loading(bool loading, const QString& reason) {
    // Disabling the focused button would pass the focus on to the next field, the ZTF
    // server, with all its text selected: the table holds the focus while the buttons
    // are locked, and the widget that had it gets it back after.
    if (loading && !focus_parked_) {
        // Remembered only at the first lock. If loading is announced again with a new reason, the
        // focus is already on the table, and storing it again would lose the widget that had it
        // before.
        focus_parked_ = true;
        focus_before_lock_ = focusWidget();
        if (QWidget* table = tree()) table->setFocus(Qt::OtherFocusReason);
    }
    // The walk covers this window's children, and the loop after it adds other visible windows
    // with their contents. A window found by both is listed twice, which does no harm since it is
    // merely set to the same state again.
    std::vector<QWidget*> widgets = _walk_child_widgets(this);
    for (QWidget* top : QApplication::topLevelWidgets())
        if (top != this && top->isVisible() && !qobject_cast<QMenu*>(top)) {
            widgets.push_back(top);
            for (QWidget* w : _walk_child_widgets(top)) widgets.push_back(w);
        }
    for (QWidget* w : widgets)
        if (qobject_cast<QPushButton*>(w) || qobject_cast<QToolButton*>(w)) w->setEnabled(!loading);
    if (status_label) {
        if (loading && !reason.isEmpty()) status_label->setText(reason);
        if (!loading) status_label->setText("Ready");
    }
    // Unlocking has just enabled all the buttons, including this one, which must stay disabled
    // when there is no saved query.
    if (!loading) _refresh_last_query_button_state();
    if (!loading && focus_parked_) {
        focus_parked_ = false;
        QWidget* back = focus_before_lock_;
        focus_before_lock_ = nullptr;
        // The widget may have been disabled or hidden during the load; the table then keeps the
        // focus.
        if (!back || !back->isEnabled() || !back->isVisible()) back = tree();
        if (back) back->setFocus(Qt::OtherFocusReason);  // unlike a Tab, selects no text
    }
    // Lets the new button states and status text be painted before a long load begins, but holds
    // back clicks and keys, which could otherwise start another operation in the middle of this
    // one.
    QApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    // Unlocking also enabled the two transfer buttons; while a transfer job is running they have
    // to be locked again.
    if (!loading && _transfer_running) _set_transfer_controls_enabled(false);
}

void PelornGUI::_set_transfer_controls_enabled(bool enabled) {
    if (btn_create_data_transfer) btn_create_data_transfer->setEnabled(enabled);
    if (btn_load_data_transfer) btn_load_data_transfer->setEnabled(enabled);
}

// ---------------------------------------------------------------------------------------
// The log

void PelornGUI::_log_message(std::string_view text) {
    const std::string line = log_line(text, std::chrono::system_clock::now());
    // The pane comes first, so the message is visible even if the file cannot be opened. Early in
    // construction there is no pane and only the file gets the line.
    if (log) log->append_line(QString::fromUtf8(line.data(), static_cast<qsizetype>(line.size())));
    // The line stays in the pane whatever happens here; the next message tries the file
    // again. One write of the whole line, and a line the disk had room for only in part
    // is taken back, so the file never holds half a line (a full disk would otherwise
    // leave one, and the next line would run on from it).
    std::error_code ec;
    std::filesystem::create_directories(paths_.APP_LOG_FILE.parent_path(), ec);
    // With O_APPEND each write goes to the current end of the file, so two running instances do
    // not overwrite each other's lines. The file is opened anew for each message, which is why a
    // failure here affects only this one.
    const int fd = ::open(paths_.APP_LOG_FILE.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    struct stat before {}, after {};
    // The size before the write is the point to go back to. If the file had 1000 bytes and only 30
    // of 80 were written, it must now have 1030, and it is cut back to 1000. A size of 1080 means
    // that someone else added 50 bytes, and nothing is cut.
    const bool sized = ::fstat(fd, &before) == 0;
    const ssize_t written = ::write(fd, line.data(), line.size());
    // Taken back only when nothing else was appended meanwhile (a second instance).
    if (written > 0 && static_cast<std::size_t>(written) < line.size() && sized && ::fstat(fd, &after) == 0 &&
        after.st_size == before.st_size + written)
        (void)::ftruncate(fd, before.st_size);
    ::close(fd);
}

// ---------------------------------------------------------------------------------------
// The event pump

void PelornGUI::_schedule_poll(std::chrono::milliseconds delay) {
    // One timer: a pass run from elsewhere re-arms it rather than starting a second chain.
    if (!poll_timer_) {
        poll_timer_ = new QTimer(this);
        poll_timer_->setSingleShot(true);
        connect(poll_timer_, &QTimer::timeout, this, [this] { _poll_queue(); });
    }
    // Starting a timer that is already running restarts it with the new delay, so at most one pass
    // is ever waiting.
    poll_timer_->start(delay);
}

void PelornGUI::_poll_queue() {
    // Message boxes run their own event loop, so a call can arrive while a pass is still working
    // through pending_.
    if (polling_) return;  // never re-entered from one of its own boxes
    polling_ = true;
    const auto started = Clock::now();
    try {
        _poll_pass();
    } catch (...) {
        _report_callback_exception(describe_failure(std::current_exception(), "_poll_queue"));
    }
    slowest_pass_ = std::max(slowest_pass_, Clock::now() - started);
    polling_ = false;
    // Armed again after a failed pass too, otherwise one exception would stop the intake for good.
    // What is left in pending_ decides which of the two delays is used.
    _schedule_poll(pending_.empty() ? kPollInterval : kBacklogInterval);
}

void PelornGUI::_poll_pass() {
    // Only what was queued when the pass began, after what an earlier pass left.
    for (auto& m : result_queue_->take_all()) pending_.push_back(std::move(m));
    // A folder load owns the table until it ends; the messages wait in order.
    if (folder_loading_) return;
    // The time is checked between chunks and messages, not inside them, so a pass can run over by
    // one chunk. What remains stays in pending_ for the next pass, and the window can react in
    // between.
    const auto deadline = Clock::now() + kPassBudget;
    std::vector<CandidateRow> rows;
    std::vector<RunId> runs;
    while (!pending_.empty() && Clock::now() < deadline) {
        if (pending_.front().kind == MessageKind::row) {
            // _apply_rows moves the vector's contents away; clearing it makes it usable again for
            // the next chunk.
            rows.clear();
            runs.clear();
            // Takes only rows that directly follow one another, so they never overtake another
            // message: the rows of a run that were queued before its "done" are counted before
            // that message is handled.
            while (!pending_.empty() && pending_.front().kind == MessageKind::row && rows.size() < kRowChunk) {
                WorkerMessage m = std::move(pending_.front());
                pending_.pop_front();
                // Kept in step with `rows`: entry i is the run that sent row i, which _apply_rows
                // needs to count its fate.
                runs.push_back(m.run_id);
                CandidateRow candidate;
                candidate.row = std::move(m.row);
                // A row that came without its alert keeps an empty payload rather than one holding
                // an absent value.
                if (!m.raw_alert.is_absent()) candidate.payload = std::move(m.raw_alert);
                rows.push_back(std::move(candidate));
            }
            // Each chunk and each message is guarded on its own, so a failure in one is reported
            // and the rest of the queue still goes through.
            _guarded("_poll_queue (rows)", [&] { _apply_rows(rows, runs); });
            continue;
        }
        WorkerMessage m = std::move(pending_.front());
        pending_.pop_front();
        _guarded("_poll_queue", [&] { _apply_message(m); });
    }
    // The status line names the running surveys only when the backlog is empty; until then it
    // keeps the text of the last message handled.
    if (pending_.empty() && !running_jobs_.empty()) {
        std::vector<std::string> surveys;
        for (const auto& job : running_jobs_) surveys.push_back(job.survey);
        status_label->setText(qstr("running: " + join(surveys, ", ")));
    }
}

void PelornGUI::_apply_rows(std::vector<CandidateRow>& rows, const std::vector<RunId>& runs) {
    if (!table_) return;
    std::vector<RowFate> fates;
    table_->add_candidate_rows(std::move(rows), &fates);
    RunIntake* intake = nullptr;
    for (std::size_t i = 0; i < fates.size() && i < runs.size(); ++i) {
        // The counter is looked up again only when the run changes: for runs 7, 7, 8 this happens
        // at the first and third row. The first row of a run creates its entry, and _apply_done
        // removes it.
        if (!intake || (i > 0 && runs[i] != runs[i - 1])) intake = &run_intake_[runs[i]];
        switch (fates[i]) {
        case RowFate::added: ++intake->added; break;
        case RowFate::duplicate: ++intake->duplicates; break;
        case RowFate::filtered: ++intake->filtered; break;
        // Failed rows are in none of the counters, so the figures in the closing log line can add
        // up to less than the worker's total.
        case RowFate::failed: break;
        }
    }
}

// The pointer leads into running_jobs_ and holds only until a job is added or removed; use it at
// once and do not keep it across a message box.
RunningQuery* PelornGUI::_running_query(RunId run) {
    for (auto& job : running_jobs_)
        if (job.run_id == run) return &job;
    return nullptr;
}

void PelornGUI::_apply_message(const WorkerMessage& m) {
    const std::string upper = to_upper_ascii(m.survey);
    switch (m.kind) {
    case MessageKind::status:
        status_label->setText(qstr(m.text));
        _log_message("[" + upper + "] " + m.text);
        break;
    case MessageKind::row: {
        std::vector<CandidateRow> rows(1);
        rows[0].row = m.row;
        if (!m.raw_alert.is_absent()) rows[0].payload = m.raw_alert;
        // A single row takes the same way as a chunk, so it too is counted under its run.
        _apply_rows(rows, {m.run_id});
        break;
    }
    case MessageKind::error:
        _log_message(m.text);
        // This Kafka error is explained in the status line and the log; other errors also get a
        // box that has to be confirmed.
        if (contains(m.text, "MAX_POLL_EXCEEDED")) {
            status_label->setText(
                "Kafka poll interval exceeded; please start the query again. The interval has been increased.");
            _log_message("Note: MAX_POLL_EXCEEDED is mitigated by a higher max.poll.interval.ms value.");
        } else {
            _error_box("Error", qstr(m.text));
        }
        break;
    case MessageKind::limit_reached: _show_limit_question(m); break;
    case MessageKind::done: _apply_done(m); break;
    case MessageKind::transfer_status:
    case MessageKind::transfer_error:
    case MessageKind::transfer_load_folder:
    case MessageKind::transfer_finished: _apply_transfer_message(m); break;
    }
}

void PelornGUI::_apply_transfer_message(const WorkerMessage& m) {
    // Only the job started last speaks to the window.
    if (!_is_current_transfer(m.run_id)) return;
    switch (m.kind) {
    case MessageKind::transfer_status:
        status_label->setText(qstr(m.text));
        _log_message("[DATA-TRANSFER] " + m.text);
        break;
    case MessageKind::transfer_error:
        // Cancelling makes the job end with an error message as well; this check keeps the user's
        // own request from being shown as a failure.
        if (_transfer_cancelled()) {
            // The user's own cancel: said as such, no failure box.
            status_label->setText("Data Transfer cancelled.");
            _log_message("[DATA-TRANSFER] Data Transfer cancelled; nothing is loaded.");
            break;
        }
        status_label->setText(qstr(m.text));
        _log_message("[DATA-TRANSFER] " + m.text);
        _error_box("Data-Transfer", qstr(m.text));
        break;
    case MessageKind::transfer_load_folder:
        if (!m.path.empty()) {
            const std::filesystem::path folder(m.path);
            _load_data_transfer_folder_locked(
                folder, qstr("Loading Data Transfer: " + folder.lexically_normal().filename().string() + " ..."));
        }
        break;
    case MessageKind::transfer_finished:
        // The flag is cleared before the controls are refreshed, because
        // _set_buttons_for_data_loading also uses it to decide whether the transfer buttons stay
        // locked.
        _transfer_running = false;
        _set_transfer_controls_enabled(true);
        _refresh_transfer_cancel_state();
        break;
    default: break;
    }
}

void PelornGUI::_apply_done(const WorkerMessage& m) {
    // Only the "done" of the registered run ends it: a late one of an older run of the
    // same survey must not unregister the newer run.
    std::erase_if(running_jobs_, [&](const RunningQuery& r) { return r.survey == m.survey && r.run_id == m.run_id; });
    const std::string upper = to_upper_ascii(m.survey);
    _log_message("[" + upper + "] Results: " + std::to_string(m.count));
    // The worker counts what matched; the table then drops duplicates and filtered rows.
    RunIntake intake;
    // A run that delivered no rows has no entry and keeps the default counts. Removing the entry
    // keeps the map from growing with each query.
    if (auto it = run_intake_.find(m.run_id); it != run_intake_.end()) {
        intake = it->second;
        run_intake_.erase(it);
    }
    // Example: the worker reports 120 results, of which the table added 100, dropped 15 as
    // duplicates and filtered out 5; the line then reads "100 of 120 results added".
    _log_message(upper + ": " + std::to_string(intake.added) + " of " + std::to_string(m.count) +
                 " results added to the table (" + std::to_string(intake.duplicates) + " duplicates, " +
                 std::to_string(intake.filtered) + " filtered out).");
    // The status line no longer names a query that has ended.
    if (running_jobs_.empty()) status_label->setText("Ready");
    if (m.survey == "lsst" && m.count == 0) {
        const std::string hint = _latest_data_transfer_hint(paths_.PROJECT_ROOT);
        _log_message("[LSST] The live stream delivered no new alerts in this query. This does not mean that no "
                     "LSST asteroid data exists. " +
                     hint);
        // Comes after the "Ready" above, so the hint stays in the status line when no other query
        // is running.
        status_label->setText(qstr("LSST live stream is empty. " + hint));
    }
}

void PelornGUI::_show_limit_question(const WorkerMessage& m) {
    const std::string upper = to_upper_ascii(m.survey);
    std::string question = "Limit (" + std::to_string(m.limit) + ") reached: " + std::to_string(m.collected_count) +
                           " results are loaded.\n\nThe probe found " + std::to_string(m.remaining_count) +
                           " additional results beyond the limit.";
    if (m.remaining_truncated) question += "\nNote: the probe is capped at " + std::to_string(m.limit_probe_cap) + " results.";
    question += "\n\nDo you want to continue loading all results anyway?";
    // The worker waits on its decision event while this box is open, so the event must be set
    // whichever button is pressed.
    const bool go_on = services_.dialogs->ask_yes_no(this, "Limit reached", qstr(question));
    // The job is looked up after the answer, because running_jobs_ may have changed while the box
    // was open. If the run is no longer registered, the answer is only logged.
    if (RunningQuery* job = _running_query(m.run_id)) {
        job->limit_decision->continue_query.store(go_on);
        job->limit_decision->event.set();
    }
    _log_message("[" + upper + "] Limit decision: " + (go_on ? "Continue" : "Cancel"));
}

// ---------------------------------------------------------------------------------------
// Table export

TableExportJob* PelornGUI::running_table_export() const { return table_export_.data(); }

void PelornGUI::_export_table() {
    // Only one export runs at a time; the test comes before the file dialog, so nobody picks a
    // name in vain.
    if (table_export_) {
        services_.dialogs->show_info(this, "Export table", "An export is still running.");
        return;
    }
    QString selected;
    QString name = services_.dialogs->choose_save_file(this, "Export table",
                                                       qstr((paths_.PROJECT_ROOT / "pelorn_table.vot").string()),
                                                       table_export_filters(), QString(), &selected);
    // An empty name means that the dialog was cancelled; nothing has been started yet.
    if (name.isEmpty()) return;
    // Both the typed name and the filter picked in the dialog go into the choice of the format.
    const TableExportFormat format = table_export_format(name, selected);
    const std::filesystem::path target = name.toStdString();
    TableExportSnapshot snapshot = snapshot_table_for_export(*table_->model(), table_->display_order());
    // The row count is logged now, because the snapshot is moved into the job on the next line.
    _log_message("Exporting " + std::to_string(snapshot.rows.size()) + " rows to " + target.string());
    // The callback gets its own copy of the target path, as it can run after this function has
    // returned. An error takes precedence over a cancellation, and only a clean end reports the
    // number of rows.
    table_export_ = new TableExportJob(this, std::move(snapshot), target, format,
                                       [this, target](const std::string& error, bool cancelled, std::size_t rows) {
                                           if (!error.empty()) {
                                               _log_message("Table export failed: " + error);
                                               _error_box("Error", qstr("Table export failed:\n" + error));
                                           } else if (cancelled) {
                                               _log_message("Table export cancelled: " + target.string());
                                           } else {
                                               _log_message("Table exported: " + target.string() + " (" +
                                                            std::to_string(rows) + " rows).");
                                           }
                                       });
}

// ---------------------------------------------------------------------------------------

void _setup_window_icon(QWidget& window, const AppPaths& paths) {
    // The ICO file is tried first, then the PNG; a missing or unreadable file leads on to the
    // next. If neither can be used, the window keeps its default icon.
    for (const auto& file : {paths.APP_ICON_ICO, paths.APP_ICON_PNG}) {
        std::error_code ec;
        if (!std::filesystem::is_regular_file(file, ec)) continue;
        const QString name = QString::fromStdString(file.string());
        if (to_lower_ascii(file.extension().string()) == ".ico") {
            QIcon icon(name);
            // Creating a QIcon from a file reports no error, so the test is whether it offers any
            // size or can draw a picture of 32 pixels. Where Qt has no ICO reader it can do
            // neither, and the PNG gets its turn.
            if (icon.availableSizes().isEmpty() && icon.pixmap(32).isNull()) continue;
            QApplication::setWindowIcon(icon);
            window.setWindowIcon(icon);
            return;
        }
        QPixmap picture;
        // A QPixmap tells directly whether loading worked, so this branch needs no second test.
        if (!picture.load(name)) continue;
        window.setWindowIcon(QIcon(picture));
        return;
    }
}

}  // namespace pelorn
