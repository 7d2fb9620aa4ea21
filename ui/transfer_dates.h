#pragma once
// The rules behind the window's Data Transfer commands that need no widgets: the date
// range taken from "Days back", the date checks of a job start, and the alert block and
// field selection that follow the ticked object classes.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "transfer/data_transfer_job.h"
#include "ui/gui_settings.h"

namespace pelorn {

inline constexpr std::string_view INVALID_DATE_TITLE = "Invalid date";
inline constexpr std::string_view INVALID_DATE_TEXT = "Please enter dates as YYYY-MM-DD, for example 2026-06-30.";
inline constexpr std::string_view END_BEFORE_START_TEXT = "The end date must not be before the start date.";

// The block and fields of an extract of solar-system objects only.
inline constexpr std::string_view SSO_TRANSFER_BLOCK = "b_is_solar_system";
inline constexpr std::string_view SSO_TRANSFER_FIELDS = "Light SSO packet";
inline constexpr std::string_view STATIC_TRANSFER_FIELDS = "Light static packet";

// The range that ends `today` and starts `days` before it, `days` read from the
// days-back text (missing, unreadable, 0 or less count as 1), both as YYYY-MM-DD.
// nullopt when the start would fall before the year 1 (a days-back value no calendar
// holds).
std::optional<std::pair<std::string, std::string>> _time_window_dates(std::string_view days_back_text,
                                                                      std::chrono::sys_days today);
// Today's date in UTC.
std::chrono::sys_days utc_today();

// A date written as a four-digit year, a month and a day joined by "-" (one-digit months
// and days accepted) that exists in the calendar; nullopt otherwise.
std::optional<std::chrono::year_month_day> parse_transfer_date(std::string_view text);

// The text of the "Invalid date" box for a job's dates (trimmed first), or nullopt when
// they may start a job.
std::optional<std::string> transfer_dates_problem(std::string_view start, std::string_view end);

// The block and fields for the ticked classes: an extract of solar-system objects when
// only "sso" and "comet" are ticked (one of them at least); otherwise no block, and the
// SSO field selection becomes the static one (other selections stay).
void apply_transfer_class_rule(DataTransferParams& params, const std::vector<std::string>& active_filters);

// The log line of "Load time range": its dates, classes (labels of the ticked class ids,
// in their menu order), magnitude limit and column.
std::string load_time_range_log_line(const DataTransferParams& params, const std::vector<std::string>& active_filters,
                                     std::string_view mag_limit, std::string_view mag_column);

// "Creating Data Transfer job: ..." with the block and fields as they stand.
std::string creating_job_log_line(const DataTransferParams& params);

// What the worker gets: the five texts trimmed, and the run id of its messages.
DataTransferJobRequest transfer_job_request(const DataTransferParams& params, RunId run_id);

}  // namespace pelorn
