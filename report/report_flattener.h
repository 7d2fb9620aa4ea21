#pragma once
// Flattening alerts for the report, fast enough for a hundred thousand rows.
//
// Paths are interned once as small ids, and the ids of a mapping's members are worked
// out once per (key list, parent path): alerts decoded with one schema share their key
// lists, so after the first alert a walk builds no path texts and makes no lookups by
// text. Pairs point into the alert, which the caller keeps alive. The memo holds on to
// every key list it has seen, so an entry built on demand and dropped again cannot
// leave its list's address to a different list.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "model/value.h"

namespace pelorn {

class ReportFlattener {
public:
    using Id = std::uint32_t;
    using Pair = std::pair<Id, const Value*>;

    ReportFlattener();
    ReportFlattener(const ReportFlattener&) = delete;
    ReportFlattener& operator=(const ReportFlattener&) = delete;

    // Takes on the paths of `other` under the same ids; a fresh flattener only (its memos
    // are its own), so that another thread can walk entries with ids that agree.
    void adopt_paths(const ReportFlattener& other);

    Id intern(std::string_view path);
    std::string_view path(Id id) const { return paths_[id]; }
    std::size_t size() const { return paths_.size(); }

    // Appends the flattened pairs of `alert` in the order found; a path can come twice
    // (keys holding "." or "["), the later pair winning. Only members under
    // HTML_RAW_PREFIXES are walked; below them a value eight levels deep is kept whole.
    void flatten(const Value& alert, std::vector<Pair>& out);

    // The path ids of the members of a mapping, taken as top-level keys (row columns).
    const std::vector<Id>& member_ids(const Value& map) { return map_children(map, kRoot); }

private:
    static constexpr Id kRoot = 0;  // the empty path

    struct MemoKey {
        const void* shape;
        Id parent;
        bool operator==(const MemoKey&) const = default;
    };
    struct MemoHash {
        std::size_t operator()(const MemoKey& k) const {
            return std::hash<const void*>()(k.shape) ^ (static_cast<std::size_t>(k.parent) * 0x9E3779B97F4A7C15ull);
        }
    };
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
    };

    const std::vector<Id>& map_children(const Value& map, Id parent);
    const std::vector<Id>& list_children(Id parent, std::size_t count);
    bool admitted_top_level(Id id);
    void walk(const Value& v, Id id, int depth, std::vector<Pair>& out);

    std::deque<std::string> paths_;
    std::unordered_map<std::string_view, Id, TextHash, std::equal_to<>> ids_;
    // Each entry keeps its key list alive: entries made on demand drop theirs, and a
    // freed key list's address may come back for another one.
    struct Memo {
        ShapeRef shape;
        std::vector<Id> ids;
    };
    static constexpr std::size_t kMemoLimit = 1u << 16;
    std::unordered_map<MemoKey, Memo, MemoHash> map_memo_;
    std::unordered_map<Id, std::vector<Id>> list_memo_;
    std::vector<signed char> admitted_;  // per id: -1 not yet known
    std::string scratch_;
};

}  // namespace pelorn
