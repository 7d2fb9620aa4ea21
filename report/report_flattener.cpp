#include "report/report_flattener.h"

#include <stdexcept>

#include "model/raw_paths.h"

namespace pelorn {

ReportFlattener::ReportFlattener() { intern(""); }

void ReportFlattener::adopt_paths(const ReportFlattener& other) {
    for (Id id = static_cast<Id>(paths_.size()); id < other.paths_.size(); ++id)
        if (intern(other.paths_[id]) != id) throw std::logic_error("adopt_paths: the flattener was not fresh");
}

ReportFlattener::Id ReportFlattener::intern(std::string_view path) {
    auto it = ids_.find(path);
    if (it != ids_.end()) return it->second;
    Id id = static_cast<Id>(paths_.size());
    const std::string& stored = paths_.emplace_back(path);
    ids_.emplace(stored, id);
    admitted_.push_back(-1);
    return id;
}

const std::vector<ReportFlattener::Id>& ReportFlattener::map_children(const Value& map, Id parent) {
    auto [it, added] = map_memo_.try_emplace(MemoKey{map.shape().get(), parent});
    std::vector<Id>& ids = it->second.ids;
    if (added) {
        it->second.shape = map.shape();
        ids.reserve(map.size());
        for (std::size_t i = 0; i < map.size(); ++i) {
            if (parent == kRoot) {
                ids.push_back(intern(map.key_at(i)));
            } else {
                scratch_.assign(paths_[parent]);
                scratch_ += '.';
                scratch_ += map.key_at(i);
                ids.push_back(intern(scratch_));
            }
        }
    }
    return ids;
}

const std::vector<ReportFlattener::Id>& ReportFlattener::list_children(Id parent, std::size_t count) {
    std::vector<Id>& ids = list_memo_[parent];
    while (ids.size() < count) {
        scratch_.assign(paths_[parent]);
        scratch_ += '[';
        scratch_ += std::to_string(ids.size());
        scratch_ += ']';
        ids.push_back(intern(scratch_));
    }
    return ids;
}

bool ReportFlattener::admitted_top_level(Id id) {
    if (admitted_[id] < 0) admitted_[id] = _should_include_raw_path(paths_[id], HTML_RAW_PREFIXES) ? 1 : 0;
    return admitted_[id] == 1;
}

// Every path below an admitted top-level key is admitted too, since no prefix holds
// "." or "[".
void ReportFlattener::flatten(const Value& alert, std::vector<Pair>& out) {
    // Mappings built one by one (not by a decoder) each have a key list of their own; the
    // memo is let go between entries, never during a walk that holds its vectors.
    if (map_memo_.size() > kMemoLimit) map_memo_.clear();
    if (!alert.is_map()) return;
    const std::vector<Id>& ids = map_children(alert, kRoot);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        Id id = ids[i];
        if (id != kRoot && admitted_top_level(id)) walk(alert.at(i), id, FLATTEN_DEPTH_LIMIT - 1, out);
    }
}

void ReportFlattener::walk(const Value& v, Id id, int depth, std::vector<Pair>& out) {
    if (depth <= 0) {
        out.emplace_back(id, &v);
    } else if (v.is_map()) {
        // Memo entries are nodes of an unordered_map: nested walks leave them in place.
        const std::vector<Id>& ids = map_children(v, id);
        for (std::size_t i = 0; i < v.size(); ++i) walk(v.at(i), ids[i], depth - 1, out);
    } else if (v.is_list()) {
        const std::vector<Id>& ids = list_children(id, v.size());
        for (std::size_t i = 0; i < v.size(); ++i) walk(v.at(i), ids[i], depth - 1, out);
    } else {
        out.emplace_back(id, &v);
    }
}

}  // namespace pelorn
