// A list that keeps its first N elements in place and only moves to the heap
// beyond them: the bus's per-frame lists of nodes (a handful on a board's own
// bus) then cost no allocation. For plain values (pointers, flags, small structs).
#pragma once

#include <array>
#include <cstddef>
#include <type_traits>
#include <vector>

namespace vbus {

template <typename T, std::size_t N>
class InlineList {
    static_assert(std::is_trivially_copyable_v<T>, "InlineList holds plain values");

public:
    InlineList() = default;
    template <typename Range>
    explicit InlineList(const Range& from)
    {
        for (const T& x : from) {
            push_back(x);
        }
    }

    void push_back(const T& x)
    {
        if (size_ < N) {
            inline_[size_++] = x;
            return;
        }
        if (size_ == N) {
            heap_.assign(inline_.begin(), inline_.end());
        }
        heap_.push_back(x);
        ++size_;
    }
    template <typename... Args>
    void emplace_back(Args&&... args)
    {
        push_back(T{std::forward<Args>(args)...});
    }
    void clear()
    {
        size_ = 0;
        heap_.clear();
    }

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const T* begin() const { return size_ <= N ? inline_.data() : heap_.data(); }
    const T* end() const { return begin() + size_; }
    T* begin() { return size_ <= N ? inline_.data() : heap_.data(); }
    T* end() { return begin() + size_; }
    const T& operator[](std::size_t i) const { return begin()[i]; }
    const T& front() const { return *begin(); }

private:
    // Up to N values live in inline_ (only the first size_ hold values: not
    // cleared, on hot paths); beyond that all of them live in heap_.
    std::array<T, N> inline_;
    std::size_t size_ = 0;
    std::vector<T> heap_;
};

}  // namespace vbus
