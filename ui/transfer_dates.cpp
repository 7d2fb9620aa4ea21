/*
 * Turns the typed dates and ticked class ids of a Data Transfer start into checked values, log
 * lines and a worker request. The texts stay text: each function trims and parses what it needs
 * and hands back a new text or an empty optional for input it refuses. Only
 * apply_transfer_class_rule changes the params it is given, so it has to run before the log line
 * and the request are built if they are to show its block and fields. Nothing is kept between
 * calls.
 */
#include "ui/transfer_dates.h"

#include <algorithm>
#include <cstdio>

#include "model/object_class.h"
#include "model/text_match.h"
#include "model/value_format.h"

namespace pelorn {

namespace {

// Pads the year to four digits and month and day to two, so the first day accepted by
// _time_window_dates comes out as 0001-01-01.
std::string date_text(std::chrono::sys_days day) {
    const std::chrono::year_month_day ymd(day);
    char out[32];
    std::snprintf(out, sizeof out, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()));
    return out;
}

// The digits of `text` as a number when it has `min` to `max` of them and nothing else.
std::optional<int> digits(std::string_view text, std::size_t min, std::size_t max) {
    if (text.size() < min || text.size() > max) return std::nullopt;
    int n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        // The callers allow at most four digits, so n stays at 9999 or below and cannot overflow.
        // "06" goes 0, then 6.
        n = n * 10 + (c - '0');
    }
    return n;
}

}  // namespace

std::chrono::sys_days utc_today() {
    // floor drops the time of day, so every moment of a UTC day gives the same date.
    return std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
}

std::optional<std::pair<std::string, std::string>> _time_window_dates(std::string_view days_back_text,
                                                                      std::chrono::sys_days today) {
    std::int64_t days = _parse_int(Value::text(trim_whitespace(days_back_text))).value_or(1);
    if (days <= 0) days = 1;
    using namespace std::chrono;
    const sys_days first_day = sys_days(year(1) / January / 1);
    // Compared as a 64-bit count before the cast to days below, so a huge entry is refused before
    // it can wrap. With 7 days and today 2026-07-07 the range is 2026-06-30 to 2026-07-07.
    if (days > (today - first_day).count()) return std::nullopt;
    return std::pair{date_text(today - std::chrono::days(days)), date_text(today)};
}

std::optional<std::chrono::year_month_day> parse_transfer_date(std::string_view text) {
    const std::size_t first = text.find('-');
    if (first == std::string_view::npos) return std::nullopt;
    const std::size_t second = text.find('-', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    // "2026-6-3" has its hyphens at 4 and 6 and splits into 2026, 6 and 3. A third hyphen falls
    // into the day part, where digits refuses it.
    const auto y = digits(text.substr(0, first), 4, 4);
    const auto m = digits(text.substr(first + 1, second - first - 1), 1, 2);
    const auto d = digits(text.substr(second + 1), 1, 2);
    if (!y || !m || !d) return std::nullopt;
    const std::chrono::year_month_day ymd{std::chrono::year(*y), std::chrono::month(static_cast<unsigned>(*m)),
                                          std::chrono::day(static_cast<unsigned>(*d))};
    // The digit counts still let through month 13 or 2026-02-30; the calendar check refuses those.
    if (!ymd.ok()) return std::nullopt;
    return ymd;
}

std::optional<std::string> transfer_dates_problem(std::string_view start, std::string_view end) {
    const auto from = parse_transfer_date(trim_whitespace(start));
    const auto to = parse_transfer_date(trim_whitespace(end));
    if (!from || !to) return std::string(INVALID_DATE_TEXT);
    // Equal dates pass, so a job may cover a single day.
    if (std::chrono::sys_days(*to) < std::chrono::sys_days(*from)) return std::string(END_BEFORE_START_TEXT);
    return std::nullopt;
}

void apply_transfer_class_rule(DataTransferParams& params, const std::vector<std::string>& active_filters) {
    // all_of is true for an empty list, so the empty check is what keeps "nothing ticked" from
    // counting as solar system only.
    const bool solar_system_only =
        !active_filters.empty() && std::all_of(active_filters.begin(), active_filters.end(),
                                               [](const std::string& id) { return id == "sso" || id == "comet"; });
    if (solar_system_only) {
        params.block = SSO_TRANSFER_BLOCK;
        params.fields = SSO_TRANSFER_FIELDS;
        return;
    }
    params.block.clear();
    if (trim_whitespace(params.fields) == SSO_TRANSFER_FIELDS) params.fields = STATIC_TRANSFER_FIELDS;
}

std::string load_time_range_log_line(const DataTransferParams& params, const std::vector<std::string>& active_filters,
                                     std::string_view mag_limit, std::string_view mag_column) {
    std::string classes;
    // Walking the filter table gives the menu order whatever order the ids arrive in; an id
    // missing from the table adds nothing.
    for (const ObjectFilter& filter : OBJECT_FILTERS)
        if (std::find(active_filters.begin(), active_filters.end(), filter.id) != active_filters.end())
            classes += (classes.empty() ? "" : ", ") + std::string(filter.label);
    if (classes.empty()) classes = "all object classes";
    std::string limit(trim_whitespace(mag_limit));
    if (limit.empty()) limit = "none";
    std::string column(trim_whitespace(mag_column));
    if (column.empty()) column = "mag";
    return "Load time range: " + std::string(trim_whitespace(params.start_date)) + " to " +
           std::string(trim_whitespace(params.stop_date)) + "; classes: " + classes + "; magnitude limit: " + limit +
           " using column " + column + ".";
}

std::string creating_job_log_line(const DataTransferParams& params) {
    // Block and fields go in untrimmed here, while transfer_job_request trims them; an empty block
    // shows as "block=,".
    return "Creating Data Transfer job: " + std::string(trim_whitespace(params.start_date)) + " to " +
           std::string(trim_whitespace(params.stop_date)) + ", block=" + params.block + ", fields=" + params.fields + ".";
}

DataTransferJobRequest transfer_job_request(const DataTransferParams& params, RunId run_id) {
    DataTransferJobRequest r;
    r.start_date = trim_whitespace(params.start_date);
    r.end_date = trim_whitespace(params.stop_date);
    r.block = trim_whitespace(params.block);
    r.fields = trim_whitespace(params.fields);
    r.extra_condition = trim_whitespace(params.extra_cond);
    r.run_id = run_id;
    return r;
}

}  // namespace pelorn
