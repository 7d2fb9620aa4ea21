#pragma once
// The values of the window's filter controls at the moment a row enters the table.

#include <string>
#include <utility>
#include <vector>

namespace pelorn {

struct RowFilterState {
    std::vector<std::pair<std::string, bool>> object_filters;  // OBJECT_FILTERS ids, in that order
    std::string mag_limit;                                       // the "Magnitude limit:" entry as typed
    std::string mag_column = "mag";                              // one of MAG_LIMIT_COLUMNS
    std::string days_back;                                       // the "Days back" entry as typed
};

}  // namespace pelorn
