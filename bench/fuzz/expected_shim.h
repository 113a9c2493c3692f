// A small std::expected for building the fuzz target with clang 14, whose
// front end cannot compile libstdc++ 12's <expected> for an error type with a
// destructor. Covers what the decoder and the JSON reader use; forced in with
// -include, it stands in for the library's header.
#pragma once

#define _GLIBCXX_EXPECTED 1

#include <type_traits>
#include <utility>
#include <variant>

namespace std {

template <typename E>
class unexpected {
  public:
    explicit unexpected(E error) : error_(std::move(error)) {}
    const E& error() const& { return error_; }
    E& error() & { return error_; }
    E&& error() && { return std::move(error_); }

  private:
    E error_;
};
template <typename E>
unexpected(E) -> unexpected<E>;

template <typename T, typename E>
class expected {
  public:
    using value_type = T;
    using error_type = E;
    expected() : state_(std::in_place_index<0>) {}
    template <typename U = T,
              typename = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                          !std::is_same_v<std::decay_t<U>, expected>>>
    expected(U&& value) : state_(std::in_place_index<0>, std::forward<U>(value)) {}
    template <typename G>
    expected(const unexpected<G>& error) : state_(std::in_place_index<1>, error.error()) {}
    template <typename G>
    expected(unexpected<G>&& error) : state_(std::in_place_index<1>, std::move(error).error()) {}

    bool has_value() const { return state_.index() == 0; }
    explicit operator bool() const { return has_value(); }
    T& operator*() & { return std::get<0>(state_); }
    const T& operator*() const& { return std::get<0>(state_); }
    T* operator->() { return &std::get<0>(state_); }
    const T* operator->() const { return &std::get<0>(state_); }
    T& value() { return std::get<0>(state_); }
    const E& error() const { return std::get<1>(state_); }

  private:
    std::variant<T, E> state_;
};

template <typename E>
class expected<void, E> {
  public:
    expected() = default;
    template <typename G>
    expected(const unexpected<G>& error) : error_(error.error()), failed_(true) {}
    bool has_value() const { return !failed_; }
    explicit operator bool() const { return !failed_; }
    const E& error() const { return error_; }

  private:
    E error_{};
    bool failed_ = false;
};

}  // namespace std
