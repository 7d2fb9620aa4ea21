#pragma once
// One row of an HTML report: the table row, the alert it came from and, in the
// command-line mode, its survey.

#include <string>

#include "model/alert_row.h"
#include "model/value.h"

namespace pelorn {

struct ReportEntry {
    AlertRow row;
    RawAlert raw_alert;   // anything but a mapping counts as an empty one
    std::string survey;   // "ztf" or "lsst" in the command-line mode; the writer ignores it
};

}  // namespace pelorn
