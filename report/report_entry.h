#pragma once
// One row of an HTML report: the table row, the alert it came from and, in the
// command-line mode, its survey.

#include <cstddef>
#include <string>
#include <vector>

#include "model/alert_row.h"
#include "model/value.h"

namespace pelorn {

struct ReportEntry {
    AlertRow row;
    RawAlert raw_alert;   // anything but a mapping counts as an empty one
    std::string survey;   // "ztf" or "lsst" in the command-line mode; the writer ignores it
};

// Entries by index. A writer asks for entry i as often as its passes need, so a large
// table or result never has to be held decoded at once. entry() may decode a record
// and throw std::runtime_error when that fails.
class ReportEntrySource {
public:
    virtual ~ReportEntrySource() = default;
    virtual std::size_t size() const = 0;
    virtual ReportEntry entry(std::size_t index) const = 0;
    // Whether entry() may be called from several threads at once; a writer then spreads
    // a long report's rows over threads.
    virtual bool concurrent_entries() const { return false; }
};

// Entries already in memory.
class ReportEntryList final : public ReportEntrySource {
public:
    explicit ReportEntryList(const std::vector<ReportEntry>& entries) : entries_(entries) {}
    std::size_t size() const override { return entries_.size(); }
    ReportEntry entry(std::size_t index) const override { return entries_.at(index); }
    bool concurrent_entries() const override { return true; }
    const std::vector<ReportEntry>& entries() const { return entries_; }

private:
    const std::vector<ReportEntry>& entries_;
};

}  // namespace pelorn
