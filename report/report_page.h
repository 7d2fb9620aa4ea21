#pragma once
// The fixed parts of the report page: its style sheet and its script, each on one line
// so the document keeps its line layout (one line per body row).

#include <string>

namespace pelorn {

const std::string& report_style_sheet();
const std::string& report_script();

}  // namespace pelorn
