#pragma once
// Which columns a report of alerts shows and each entry's values by column: shared by the
// HTML report and the table exports, so both show the same columns with the same values.

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "model/raw_paths.h"
#include "model/row_schema.h"
#include "report/html_report.h"
#include "report/report_entry.h"
#include "report/report_flattener.h"

namespace pelorn {

namespace report_columns {

using Id = ReportFlattener::Id;

inline constexpr std::array<std::string_view, 4> kAlwaysNumeric{"nr", "mag", "trailLength", "trailRateArcsecMin"};

// One entry's values by path id: its row values (with the ra/dec/mag fill-ins) and its
// flattened alert. The slots are reset between entries through the touched list.
class EntryValues {
public:
    explicit EntryValues(ReportFlattener& paths)
        : paths_(paths),
          ra_(paths.intern("ra")),
          dec_(paths.intern("dec")),
          mag_(paths.intern("mag")),
          candidate_ra_(paths.intern("candidate.ra")),
          candidate_dec_(paths.intern("candidate.dec")),
          candidate_mag_(paths.intern("candidate.magpsf")) {}

    void load(const ReportEntry& entry) {
        for (Id id : touched_) row_[id] = flat_[id] = nullptr;
        touched_.clear();
        flat_pairs_.clear();
        paths_.flatten(entry.raw_alert, flat_pairs_);
        const Value& row = entry.row.value();
        if (row.is_map()) {
            const std::vector<Id>& ids = paths_.member_ids(row);
            grow();
            for (std::size_t i = 0; i < ids.size(); ++i) {
                row_[ids[i]] = &row.at(i);
                touched_.push_back(ids[i]);
            }
        }
        grow();
        for (const auto& [id, value] : flat_pairs_) {
            flat_[id] = value;
            touched_.push_back(id);
        }
        fill_in(ra_, candidate_ra_);
        fill_in(dec_, candidate_dec_);
        fill_in(mag_, candidate_mag_);
    }

    const std::vector<ReportFlattener::Pair>& flattened() const { return flat_pairs_; }
    const std::vector<Id>& touched() const { return touched_; }
    // For the content and alignment tests the alert's value wins ...
    const Value* alert_first(Id id) const { return flat_[id] ? flat_[id] : row_[id]; }
    // ... for the cells the row's.
    const Value* row_first(Id id) const { return row_[id] ? row_[id] : flat_[id]; }

private:
    void grow() {
        if (row_.size() < paths_.size()) {
            row_.resize(paths_.size(), nullptr);
            flat_.resize(paths_.size(), nullptr);
        }
    }

    // A row without a value for `target` takes the alert's, when that is set.
    void fill_in(Id target, Id source) {
        const Value* current = row_[target];
        if (current && !(current->is_text() && current->as_text().empty())) return;
        const Value* raw = flat_[source];
        if (!raw || !is_set_value(*raw)) return;
        row_[target] = raw;
        touched_.push_back(target);
    }

    ReportFlattener& paths_;
    Id ra_, dec_, mag_, candidate_ra_, candidate_dec_, candidate_mag_;
    std::vector<ReportFlattener::Pair> flat_pairs_;
    std::vector<const Value*> row_, flat_;
    std::vector<Id> touched_;
};

struct Column {
    Id id;
    bool standard;
    bool numeric;
};

// The column and numeric passes, entry by entry: which paths are report columns (in
// order of first appearance), which have content, which look numeric.
class ColumnSurvey {
public:
    // `first_entry`: the index of the first entry this survey sees, for a survey of a later
    // part of the entries (merged into the survey of the parts before it).
    ColumnSurvey(ReportFlattener& paths, const std::vector<std::string>& columns, std::size_t first_entry = 0)
        : paths_(paths), first_entry_(first_entry) {
        report_.reserve(columns.size());
        for (const std::string& key : columns) report_.push_back(paths.intern(key));
        grow();
        for (Id id : report_) is_column_[id] = 1;
    }

    void observe(const EntryValues& values) {
        grow();
        for (const auto& pair : values.flattened()) {
            if (!is_column_[pair.first]) {
                is_column_[pair.first] = 1;
                report_.push_back(pair.first);
            }
        }
        bool sampled = first_entry_ + entries_ < REPORT_NUMERIC_SAMPLE;
        for (Id id : values.touched()) {
            if (has_content_[id] && (!sampled || alignment_[id] == kText)) continue;
            const Value& v = *values.alert_first(id);
            if (!_is_display_non_empty(v)) continue;
            has_content_[id] = 1;
            if (sampled && alignment_[id] != kText) alignment_[id] = _is_numeric_display_value(v) ? kNumeric : kText;
        }
        ++entries_;
    }

    std::size_t entries() const { return entries_; }

    // Takes in the survey of the entries that follow this one's, made with a flattener of
    // its own: the result is what one survey of all of them in order would have found.
    // (A numeric test's outcome does not depend on the order of the sampled entries, and
    // first appearances keep their order when the parts are merged in order.)
    void merge(const ColumnSurvey& later) {
        auto own = [&](Id id) {
            const Id mine = paths_.intern(later.paths_.path(id));
            grow();
            return mine;
        };
        for (Id id : later.report_) {
            const Id mine = own(id);
            if (!is_column_[mine]) {
                is_column_[mine] = 1;
                report_.push_back(mine);
            }
        }
        for (Id id = 0; id < later.has_content_.size(); ++id) {
            if (!later.has_content_[id] && later.alignment_[id] == kUnseen) continue;
            const Id mine = own(id);
            if (later.has_content_[id]) has_content_[mine] = 1;
            if (later.alignment_[id] == kText || (later.alignment_[id] == kNumeric && alignment_[mine] == kUnseen))
                alignment_[mine] = later.alignment_[id];
        }
        entries_ += later.entries_;
    }

    // The visible columns, in order.
    std::vector<Column> visible() const {
        std::vector<Column> out;
        auto add = [&](Id id) {
            std::string_view key = paths_.path(id);
            bool always = std::find(kAlwaysNumeric.begin(), kAlwaysNumeric.end(), key) != kAlwaysNumeric.end();
            out.push_back({id, column_heading(key) != nullptr, always || alignment_[id] == kNumeric});
        };
        for (Id id : report_)
            if (paths_.path(id) == "nr" || has_content_[id]) add(id);
        if (out.empty())
            for (Id id : report_) add(id);
        return out;
    }

private:
    enum : unsigned char { kUnseen, kNumeric, kText };

    void grow() {
        if (is_column_.size() < paths_.size()) {
            is_column_.resize(paths_.size(), 0);
            has_content_.resize(paths_.size(), 0);
            alignment_.resize(paths_.size(), kUnseen);
        }
    }

    ReportFlattener& paths_;
    std::vector<Id> report_;
    std::vector<char> is_column_, has_content_;
    std::vector<unsigned char> alignment_;
    std::size_t first_entry_ = 0;
    std::size_t entries_ = 0;
};

}  // namespace report_columns

}  // namespace pelorn
