#include "ui/json_side_files.h"

#include <algorithm>
#include <fstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "model/text_match.h"

namespace pelorn {

namespace fs = std::filesystem;

namespace {

// Besides their number, the paths found are bounded by their total length: a long member
// name repeats in every path below it, so a file of a few megabytes could otherwise
// name gigabytes of paths.
constexpr std::size_t kMaxPathBytes = std::size_t{16} << 20;

bool is_skipped_folder(const fs::path& name) {
    const std::string lower = to_lower_ascii(name.string());
    return std::find(JSON_SIDE_SKIPPED_FOLDERS.begin(), JSON_SIDE_SKIPPED_FOLDERS.end(), lower) !=
           JSON_SIDE_SKIPPED_FOLDERS.end();
}

// The program's own folders in the project folder: their files are settings, logs and
// reports, not alerts.
bool is_own_folder(const fs::path& name) {
    const std::string n = name.string();
    return std::find(JSON_SIDE_OWN_FOLDERS.begin(), JSON_SIDE_OWN_FOLDERS.end(), n) != JSON_SIDE_OWN_FOLDERS.end();
}

// A CMake build tree, whatever its name: its JSON files describe the build.
bool is_build_tree(const fs::path& folder) {
    std::error_code ec;
    return fs::is_regular_file(folder / "CMakeCache.txt", ec);
}

// Collects scalar paths of one JSON value as the parser reads it. Stops the parse (by
// answering false) at the path limit or when asked to stop.
class PathCollector : public nlohmann::json_sax<nlohmann::json> {
public:
    PathCollector(std::set<std::string>& found, std::size_t limit, const std::atomic<bool>* stop)
        : found_(found), limit_(limit), stop_(stop) {}

    bool limit_reached() const {
        return found_.size() + fresh_.size() >= limit_ || found_bytes_ + fresh_bytes_ >= kMaxPathBytes;
    }
    bool stopped() const { return stop_ && stop_->load(std::memory_order_relaxed); }
    // Paths of the value read so far become found (after a full value or a limit stop).
    void commit() {
        for (auto& p : fresh_)
            if (found_.size() < limit_) {
                found_bytes_ += p.size();
                found_.insert(std::move(p));
            }
        fresh_.clear();
        fresh_bytes_ = 0;
        frames_.clear();
        path_.clear();
    }
    void discard() {
        fresh_.clear();
        fresh_bytes_ = 0;
        frames_.clear();
        path_.clear();
    }

    bool null() override { return scalar(); }
    bool boolean(bool) override { return scalar(); }
    bool number_integer(number_integer_t) override { return scalar(); }
    bool number_unsigned(number_unsigned_t) override { return scalar(); }
    bool number_float(number_float_t, const string_t&) override { return scalar(); }
    bool string(string_t&) override { return scalar(); }
    bool binary(binary_t&) override { return scalar(); }

    bool start_object(std::size_t) override {
        bool skip = enter_element();
        frames_.push_back({path_.size(), false, 0, skip});
        return go_on();
    }
    bool key(string_t& k) override {
        const Frame& f = frames_.back();
        path_.resize(f.path_length);
        if (!path_.empty()) path_ += '.';
        path_ += k;
        return go_on();
    }
    bool end_object() override { return leave_container(); }
    bool start_array(std::size_t) override {
        bool skip = enter_element();
        frames_.push_back({path_.size(), true, 0, skip});
        return go_on();
    }
    bool end_array() override { return leave_container(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

private:
    // The open containers share one path text, the path of the value about to be read
    // (in an object, its current member's): each container keeps only the length of its
    // own path in it, so deep nesting costs memory in proportion to its depth.
    struct Frame {
        std::size_t path_length;  // of this container's own path
        bool array;
        std::size_t elements;
        bool skipped;  // beyond an array's element limit: read, not visited
    };

    bool leave_container() {
        path_.resize(frames_.back().path_length);
        frames_.pop_back();
        return go_on();
    }
    // Counts an array element; true when the value is not visited.
    bool enter_element() {
        if (frames_.empty()) return false;
        Frame& f = frames_.back();
        if (f.skipped) return true;
        if (!f.array) return false;
        return ++f.elements > JSON_ARRAY_ELEMENT_LIMIT;
    }
    bool scalar() {
        const bool skip = enter_element();
        if (!skip && !path_.empty() && !found_.count(path_) && fresh_.insert(path_).second)
            fresh_bytes_ += path_.size();
        return go_on();
    }
    bool go_on() const { return !limit_reached() && !stopped(); }

    std::set<std::string>& found_;
    std::set<std::string> fresh_;
    std::size_t limit_;
    const std::atomic<bool>* stop_;
    std::vector<Frame> frames_;
    std::string path_;
    std::size_t found_bytes_ = 0, fresh_bytes_ = 0;
};

// Parses one value; its paths count when it parsed whole or a limit cut it short.
template <typename Input>
void collect_value(Input&& input, PathCollector& collector) {
    bool ok = false;
    try {
        ok = nlohmann::json::sax_parse(std::forward<Input>(input), &collector);
    } catch (const std::exception&) {
        ok = false;
    }
    if (ok || collector.limit_reached()) collector.commit();
    else collector.discard();
}

}  // namespace

std::vector<fs::path> _iter_json_column_files(const fs::path& root, const std::atomic<bool>* stop) {
    std::vector<fs::path> json, jsonl;
    std::error_code ec;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        if (stop && stop->load(std::memory_order_relaxed)) return {};
        const fs::directory_entry& entry = *it;
        std::error_code e2;
        if (entry.is_directory(e2) && !entry.is_symlink(e2)) {
            if (is_skipped_folder(entry.path().filename()) ||
                (it.depth() == 0 && is_own_folder(entry.path().filename())) || is_build_tree(entry.path()))
                it.disable_recursion_pending();
            continue;
        }
        if (!entry.is_regular_file(e2)) continue;
        const std::string ext = entry.path().extension().string();
        const bool is_json = ext == ".json", is_jsonl = ext == ".jsonl";
        if (!is_json && !is_jsonl) continue;
        const std::uintmax_t size = entry.file_size(e2);
        if (e2 || size > JSON_SIDE_FILE_MAX_BYTES) continue;
        (is_json ? json : jsonl).push_back(entry.path());
    }
    std::vector<fs::path> all = std::move(json);
    all.insert(all.end(), jsonl.begin(), jsonl.end());
    std::sort(all.begin(), all.end());
    if (all.size() > JSON_SIDE_FILE_LIMIT) all.resize(JSON_SIDE_FILE_LIMIT);
    return all;
}

std::set<std::string> _discover_json_scalar_paths(const fs::path& file, std::size_t limit,
                                                  const std::atomic<bool>* stop) {
    std::set<std::string> found;
    std::ifstream in(file, std::ios::binary);
    if (!in) return found;
    PathCollector collector(found, limit, stop);
    if (to_lower_ascii(file.extension().string()) == ".jsonl") {
        std::string line;
        for (std::size_t n = 0; n < JSONL_LINE_LIMIT && std::getline(in, line); ++n) {
            if (trim_whitespace(line).empty()) continue;
            collect_value(line, collector);
            if (collector.limit_reached() || collector.stopped()) break;
        }
    } else {
        collect_value(in, collector);
    }
    return found;
}

}  // namespace pelorn
