// The agent's list: the sequence type that crosses every library boundary, read in place.
// In the 32-bit layout it is 24 bytes: 12 bytes of list header (its first word is the owner
// word below), then the first, last and end-of-storage pointers of the standard vector at
// offsets 12, 16 and 20.
// Whoever owns a list destroys it; records that a library filled in are destroyed with the
// record type's own destructor, which the vector does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "quenby/api.h"

template <class T>
class HList {
public:
    using value_type = T;
    using iterator = typename std::vector<T>::iterator;
    using const_iterator = typename std::vector<T>::const_iterator;

    HList() = default;
    HList(std::initializer_list<T> init) : items_(init) {}
    // The items are copied and moved; the header word is not (it says where a list lives, and
    // a copy lives elsewhere). An assigned list loses its word.
    HList(const HList& o) : items_(o.items_) {}
    HList(HList&& o) noexcept : items_(std::move(o.items_)) {}
    HList& operator=(const HList& o) {
        items_ = o.items_;
        reserved_[0] = 0;
        return *this;
    }
    HList& operator=(HList&& o) noexcept {
        items_ = std::move(o.items_);
        reserved_[0] = 0;
        return *this;
    }
    ~HList() = default;

    std::size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    T& operator[](std::size_t i) { return items_[i]; }
    const T& operator[](std::size_t i) const { return items_[i]; }
    void push_back(const T& v) { items_.push_back(v); }
    void push_back(T&& v) { items_.push_back(std::move(v)); }
    template <class... A>
    T& emplace_back(A&&... a) {
        return items_.emplace_back(std::forward<A>(a)...);
    }
    void clear() { items_.clear(); }
    void reserve(std::size_t n) { items_.reserve(n); }
    iterator begin() { return items_.begin(); }
    iterator end() { return items_.end(); }
    const_iterator begin() const { return items_.begin(); }
    const_iterator end() const { return items_.end(); }

    std::vector<T>& vec() { return items_; }
    const std::vector<T>& vec() const { return items_; }

    // One word of the list header for the library that filled the list, to say which of its
    // records the list belongs to; 0 for a list of no record.
    std::uint32_t owner_word() const { return reserved_[0]; }
    void set_owner_word(std::uint32_t word) { reserved_[0] = word; }

private:
    std::uint32_t reserved_[3] = {0, 0, 0};  // the agent's list header: [0] the owner word, the rest unused
    std::vector<T> items_;
};

#if HOST_LAYOUT_I686
static_assert(sizeof(HList<int>) == 24, "host list is 24 bytes");
#endif
