/*
 * Encodes values one after another as tagged bytes, parks them in a temporary file, and decodes
 * one by index on request. Offsets count from the first byte ever appended, and written_ splits
 * that range: bytes below it are in the file, the rest still wait in pending_. append encodes into
 * pending_ and flushes it once it is large enough, while get reads from pending_ or from a window
 * of the file. Mappings store only a shape number, so the bytes can be read only together with
 * this object's shapes_.
 */
#include "model/value_spool.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace pelorn {

namespace fs = std::filesystem;

namespace {

// A threshold, not a cap: the buffer is flushed after the value that reaches it, so one large
// value makes a larger write.
constexpr std::size_t kWriteChunk = 1u << 20;
constexpr std::size_t kReadChunk = 1u << 20;
constexpr std::size_t kAddressCacheLimit = 4096;

[[noreturn]] void fail(const char* what, int err) {
    throw fs::filesystem_error(what, std::error_code(err, std::generic_category()));
}

// Seven bits a byte, lowest first, with the high bit set while more follow: 300 becomes AC 02.
void put_varint(std::string& out, std::uint64_t n) {
    while (n >= 0x80) {
        out.push_back(static_cast<char>(n | 0x80));
        n >>= 7;
    }
    out.push_back(static_cast<char>(n));
}

template <typename T>
void put_raw(std::string& out, T v) {
    char buf[sizeof v];
    std::memcpy(buf, &v, sizeof v);
    out.append(buf, sizeof v);
}

// Reads one value back; the bytes are our own, but a short or damaged file still ends
// in an error rather than a read past the end.
class Decoder {
public:
    Decoder(std::string_view bytes, const std::vector<ShapeRef>& shapes) : p_(bytes), shapes_(shapes) {}

    // Consumes exactly one value, nested ones by recursion. Must read the same fields in the same
    // order and widths as ValueSpool::encode writes them.
    Value value() {
        auto kind = static_cast<ValueKind>(byte());
        switch (kind) {
        case ValueKind::Absent: return Value();
        case ValueKind::Bool: return Value::boolean(byte() != 0);
        case ValueKind::Int: return Value::integer(raw<std::int64_t>());
        case ValueKind::Float: return Value::real(raw<double>());
        case ValueKind::Text: return Value::text(take(varint()));
        case ValueKind::Bytes: return Value::bytes(take(varint()));
        case ValueKind::DateTime: {
            DateTime t;
            t.micros = raw<std::int64_t>();
            t.has_offset = byte() != 0;
            t.offset_minutes = raw<std::int16_t>();
            return Value::datetime(t);
        }
        case ValueKind::List: {
            std::uint64_t n = varint();
            if (n > p_.size()) damaged();  // every element takes at least a byte
            ListBuilder list(static_cast<std::size_t>(n));
            for (std::uint64_t i = 0; i < n; ++i) list.push(value());
            return list.build();
        }
        case ValueKind::Map: {
            std::uint64_t id = varint();
            if (id >= shapes_.size()) damaged();
            // Only the values were stored; the keys come from the shape, and value i belongs to
            // its key i.
            const ShapeRef& shape = shapes_[static_cast<std::size_t>(id)];
            MapBuilder map(shape);
            for (std::size_t i = 0; i < shape->size(); ++i) map.set(i, value());
            return map.build();
        }
        }
        // Reached only when the kind byte matches none of the cases.
        damaged();
    }

    bool done() const { return p_.empty(); }

private:
    [[noreturn]] static void damaged() { throw std::runtime_error("the spool file is damaged"); }

    std::string_view take(std::uint64_t n) {
        // Compared at full 64-bit width, before the casts below could shorten a huge length.
        if (n > p_.size()) damaged();
        std::string_view s = p_.substr(0, static_cast<std::size_t>(n));
        p_.remove_prefix(static_cast<std::size_t>(n));
        return s;
    }
    unsigned char byte() { return static_cast<unsigned char>(take(1)[0]); }
    template <typename T>
    T raw() {
        T v;
        std::memcpy(&v, take(sizeof v).data(), sizeof v);
        return v;
    }
    // Undoes put_varint: AC 02 gives 0x2C + (2 << 7) = 300. Ten bytes without a last one count as
    // damage.
    std::uint64_t varint() {
        std::uint64_t n = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            unsigned char b = byte();
            n |= static_cast<std::uint64_t>(b & 0x7F) << shift;
            if (b < 0x80) return n;
        }
        damaged();
    }

    std::string_view p_;
    const std::vector<ShapeRef>& shapes_;
};

}  // namespace

ValueSpool::ValueSpool(const fs::path& folder) {
    fs::path dir = folder.empty() ? fs::temp_directory_path() : folder;
    std::string pattern = (dir / ".pelorn-spool-XXXXXX").string();
    // mkstemp replaces the X's in place, so pattern then holds the real name that unlink needs.
    fd_ = ::mkstemp(pattern.data());
    if (fd_ < 0) fail("cannot make a temporary file", errno);
    ::unlink(pattern.c_str());
}

ValueSpool::~ValueSpool() {
    if (fd_ >= 0) ::close(fd_);
}

void ValueSpool::append(const Value& v) {
    offsets_.push_back(end_);
    std::size_t before = pending_.size();
    encode(v);
    end_ += pending_.size() - before;
    // Checked only between values, so no value is ever split between a flush and the buffer.
    if (pending_.size() >= kWriteChunk) flush_writes();
}

// Numbers shapes by their key list, trying the address first because that avoids building the
// joined keys.
std::uint32_t ValueSpool::shape_id(const ShapeRef& shape) {
    auto hit = shape_by_address_.find(shape.get());
    if (hit != shape_by_address_.end()) return hit->second.second;
    std::string keys;
    for (const std::string& k : shape->keys()) {
        // The length before each key keeps lists apart: "ab", "c" and "a", "bc" would otherwise
        // join to the same text.
        put_varint(keys, k.size());
        keys += k;
    }
    auto [it, added] = shape_by_keys_.try_emplace(std::move(keys), static_cast<std::uint32_t>(shapes_.size()));
    if (added) shapes_.push_back(shape);
    // Emptying the cache costs only time: the numbers already encoded live on in shape_by_keys_
    // and shapes_.
    if (shape_by_address_.size() >= kAddressCacheLimit) shape_by_address_.clear();
    shape_by_address_.emplace(shape.get(), std::make_pair(shape, it->second));
    return it->second;
}

void ValueSpool::encode(const Value& v) {
    pending_.push_back(static_cast<char>(v.kind()));
    switch (v.kind()) {
    case ValueKind::Absent: break;
    case ValueKind::Bool: pending_.push_back(v.as_bool() ? 1 : 0); break;
    case ValueKind::Int: put_raw(pending_, v.as_int()); break;
    case ValueKind::Float: put_raw(pending_, v.as_float()); break;
    case ValueKind::Text:
    case ValueKind::Bytes: {
        // Bytes are fetched through as_text too; the kind byte already written tells the two
        // apart.
        std::string_view s = v.as_text();
        put_varint(pending_, s.size());
        pending_ += s;
        break;
    }
    case ValueKind::DateTime: {
        DateTime t = v.as_datetime();
        put_raw(pending_, t.micros);
        pending_.push_back(t.has_offset ? 1 : 0);
        put_raw(pending_, t.offset_minutes);
        break;
    }
    case ValueKind::List:
        put_varint(pending_, v.size());
        for (std::size_t i = 0; i < v.size(); ++i) encode(v.at(i));
        break;
    case ValueKind::Map:
        put_varint(pending_, shape_id(v.shape()));
        for (std::size_t i = 0; i < v.size(); ++i) encode(v.at(i));
        break;
    }
}

void ValueSpool::flush_writes() {
    std::string_view rest = pending_;
    while (!rest.empty()) {
        // pwrite may take only part of the data, so each round moves both the rest and the file
        // position on.
        ssize_t n = ::pwrite(fd_, rest.data(), rest.size(), static_cast<off_t>(written_));
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("cannot write the temporary file", errno);
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
        written_ += static_cast<std::uint64_t>(n);
    }
    pending_.clear();
}

// Reads at least kReadChunk bytes, so the values after this one are often in the window already.
// At the end of the file the window is cut to what was there.
void ValueSpool::read_at(std::uint64_t offset, std::size_t n) const {
    std::size_t want = std::max(n, kReadChunk);
    window_.resize(want);
    std::size_t got = 0;
    while (got < want) {
        ssize_t r = ::pread(fd_, window_.data() + got, want - got, static_cast<off_t>(offset + got));
        if (r < 0) {
            if (errno == EINTR) continue;
            fail("cannot read the temporary file", errno);
        }
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    window_.resize(got);
    window_start_ = offset;
}

// Although const, this may refill window_, so calls on one spool must not overlap.
Value ValueSpool::get(std::size_t index) const {
    if (index >= offsets_.size()) throw std::out_of_range("spool index out of range");
    std::uint64_t begin = offsets_[index];
    std::uint64_t end = index + 1 < offsets_.size() ? offsets_[index + 1] : end_;
    std::size_t n = static_cast<std::size_t>(end - begin);
    std::string_view bytes;
    if (begin >= written_) {
        // pending_ starts at file position written_: with 100 bytes written, a value that begins
        // at 130 is at index 30.
        bytes = std::string_view(pending_).substr(static_cast<std::size_t>(begin - written_), n);
    } else {  // appends flush whole values, so this one is all in the file
        if (begin < window_start_ || end > window_start_ + window_.size()) read_at(begin, n);
        bytes = std::string_view(window_).substr(static_cast<std::size_t>(begin - window_start_), n);
    }
    Decoder d(bytes, shapes_);
    Value v = d.value();
    // The value must use up its bytes exactly; leftovers mean that the offsets and the contents
    // disagree.
    if (!d.done()) throw std::runtime_error("the spool file is damaged");
    return v;
}

}  // namespace pelorn
