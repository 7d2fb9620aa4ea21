#pragma once
// The results table's duplicate keys, each with the id of the row that holds it.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ui/results_model.h"

namespace pelorn {

// An open-addressing table per shard: a lookup of a key not in it touches one slot, and
// a key found costs one text comparison. The shards keep growth small: one table of a
// million keys would rehash every key at once when it grows; a shard rehashes only its
// own share. Deleting rows leaves their keys in place (an entry whose row is gone counts
// as absent), so a deletion of a hundred thousand rows does not erase a hundred thousand keys.
class DuplicateKeys {
public:
    // The row holding the key, if any was recorded.
    std::optional<RowId> find(const std::string& key) const;
    // Records `id` as the holder of `key`, replacing an earlier holder.
    void set(std::string key, RowId id);
    std::size_t size() const;

    // A key's place, looked up once for a test and then a record (a load tests and
    // records a million keys): valid until the next call that changes the keys.
    struct Place {
        std::size_t shard = 0, slot = 0;
        std::uint64_t hash = 0;
    };
    Place locate(const std::string& key);  // makes room for one more key first
    // The same in two steps, for a batch: every key's slot is asked for from memory first
    // (a million keys do not fit in a cache), then each is located.
    static std::uint64_t hash_of(const std::string& key);
    void prefetch(std::uint64_t hash) const;
    Place locate(const std::string& key, std::uint64_t hash);
    std::optional<RowId> holder(const Place& place) const;
    void record(const Place& place, std::string key, RowId id);

private:
    struct Slot {
        std::uint64_t hash = 0;
        std::uint32_t key = kEmpty;  // index into keys
        RowId id = 0;
    };
    static constexpr std::uint32_t kEmpty = UINT32_MAX;
    struct Shard {
        std::vector<Slot> cells;  // a power of two in size, at most 3/4 full
        std::vector<std::string> keys;
        // The slot holding `key`, or the empty slot where it would go.
        std::size_t place(std::uint64_t hash, const std::string& key) const;
        void grow();
    };
    static constexpr std::size_t kShards = 256;
    std::array<Shard, kShards> shards_;
};

}  // namespace pelorn
