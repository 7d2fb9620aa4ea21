#pragma once
// The report document under construction: one growing block of bytes. Cells are
// written straight into it (claim room, write, commit), so millions of small appends
// cost no capacity checks of their own and no zero-filling. Growth goes through
// realloc, which moves a large block by remapping its pages rather than copying them.

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

namespace pelorn {

class ReportBuffer {
public:
    ReportBuffer() = default;
    ReportBuffer(const ReportBuffer&) = delete;
    ReportBuffer& operator=(const ReportBuffer&) = delete;
    ~ReportBuffer() { std::free(data_); }

    void reserve(std::size_t capacity) {
        if (capacity > capacity_) reallocate(capacity);
    }
    // Room for at least `n` more bytes at the end; write there, then commit().
    char* claim(std::size_t n) {
        if (capacity_ - size_ < n) reallocate(std::max(capacity_ * 2, size_ + n));
        return data_ + size_;
    }
    void commit(const char* end) { size_ = static_cast<std::size_t>(end - data_); }
    void append(std::string_view s) {
        char* p = claim(s.size());
        if (!s.empty()) std::memcpy(p, s.data(), s.size());
        size_ += s.size();
    }
    void push(char c) { *claim(1) = c, ++size_; }
    void truncate(std::size_t size) { size_ = size; }

    std::size_t size() const { return size_; }
    const char* data() const { return data_; }
    std::string_view view() const { return {data_, size_}; }
    std::string str() const { return std::string(view()); }

private:
    void reallocate(std::size_t capacity) {
        void* p = std::realloc(data_, capacity);
        if (!p) throw std::bad_alloc();
        data_ = static_cast<char*>(p);
        capacity_ = capacity;
    }

    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace pelorn
