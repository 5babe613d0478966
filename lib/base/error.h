// Errors are values: an Error is empty on success and otherwise holds a text.
// Result<T> holds either a value or an Error. Our own code never throws.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace base {

class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)), set_(true) {}
  // A failure of the system beneath: `code` is its errno value.
  Error(std::string text, int code) : text_(std::move(text)), code_(code), set_(true) {}

  explicit operator bool() const { return set_; }
  const std::string& Text() const { return text_; }
  // The errno value of the system failure behind this error, 0 when there is
  // none. Callers that tell kinds of failure apart look here, never at the
  // text, which is for people.
  int Code() const { return code_; }

  // "words: inner text", the way every wrapper reports a lower layer's
  // failure; the inner failure's code stays.
  Error Wrap(std::string_view words) const {
    return Error(std::string(words) + ": " + text_, code_);
  }

  // Errors are equal when they say the same; the code is not compared.
  bool operator==(const Error& other) const {
    return set_ == other.set_ && text_ == other.text_;
  }

 private:
  std::string text_;
  int code_ = 0;
  bool set_ = false;
};

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit on purpose
  Result(Error error) : error_(std::move(error)) {}  // NOLINT: implicit on purpose

  bool Ok() const { return value_.has_value(); }
  explicit operator bool() const { return Ok(); }

  const Error& Err() const { return error_; }
  T& Value() & { return *value_; }
  const T& Value() const& { return *value_; }
  T&& Value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }

 private:
  std::optional<T> value_;
  Error error_;
};

}  // namespace base
