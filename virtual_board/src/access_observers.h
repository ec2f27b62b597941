// The board's in-memory access observers: every port access and every
// interrupt-flag call reaches each subscriber in the order they subscribed.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "virtual_board/board.h"

namespace vboard {

class AccessObservers {
public:
    using Observer = std::function<void(const Access&)>;
    using Slot = std::size_t;

    // A place in the order; an empty observer is skipped.
    Slot Subscribe(Observer observer)
    {
        any_ = any_ || observer;
        observers_.push_back(std::move(observer));
        return observers_.size() - 1;
    }
    void Replace(Slot slot, Observer observer)
    {
        observers_[slot] = std::move(observer);
        any_ = false;
        for (const Observer& o : observers_) {
            any_ = any_ || o;
        }
    }
    // Whether any subscriber listens: a call without one skips building the access.
    bool Any() const { return any_; }

    void Notify(const Access& access) const
    {
        for (const Observer& observer : observers_) {
            if (observer) {
                observer(access);
            }
        }
    }

private:
    std::vector<Observer> observers_;
    bool any_ = false;
};

}  // namespace vboard
