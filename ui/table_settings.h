#pragma once
// The plain data the window and the results table exchange: the filter controls' values
// and the table's part of the settings file. No Qt here, so the settings unit that reads
// and writes them stays free of it.

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pelorn {

// The values of the window's filter controls at the moment a row enters.
struct RowFilterState {
    std::vector<std::pair<std::string, bool>> object_filters;  // OBJECT_FILTERS ids, in that order
    std::string mag_limit;                                       // the "Magnitude limit:" entry as typed
    std::string mag_column = "mag";                              // one of MAG_LIMIT_COLUMNS
    std::string days_back;                                       // the "Days back" entry as typed
};

// The table's part of the settings file, already read leniently by the settings unit
// (so every list here holds only valid entries).
struct TableSettings {
    std::vector<std::pair<std::string, int>> column_widths;  // "columns": key -> width, table column order
    std::vector<std::string> extra_columns;                  // "extra_columns"
    std::vector<std::string> visible_columns;                // "visible_columns", coerced, nr/objectClass/magSource added
    std::vector<std::pair<std::string, bool>> sort_state;    // "sort": every table column
    std::optional<std::string> current_sort_column;          // "active_sort_column"
    bool current_sort_ascending = true;                      // "active_sort_ascending"
};

}  // namespace pelorn
