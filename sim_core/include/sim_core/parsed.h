// The one shape of a parser's answer on the host side: a value, or the reason
// there is none (a short phrase that says what was expected).
#pragma once

#include <string>
#include <utility>

namespace simcore {

template <typename T>
class Parsed {
public:
    static Parsed Ok(T value) { return Parsed(std::move(value), std::string()); }
    static Parsed Fail(std::string why) { return Parsed(T{}, std::move(why), false); }

    bool ok() const { return ok_; }
    explicit operator bool() const { return ok_; }
    const T& value() const { return value_; }
    const T& operator*() const { return value_; }
    const T* operator->() const { return &value_; }
    const std::string& why() const { return why_; }

private:
    Parsed(T value, std::string why, bool ok = true) : value_(std::move(value)), why_(std::move(why)), ok_(ok) {}

    T value_;
    std::string why_;
    bool ok_;
};

}  // namespace simcore
