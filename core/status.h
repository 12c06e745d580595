// Errors as values: every operation that can fail returns a Status or a
// Result<T>. Nothing throws across a module boundary. Both are
// [[nodiscard]]: a result dropped on purpose is cast to void beside a
// comment that says why.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace qor {

class [[nodiscard]] Status {
 public:
  enum class Code { kOk, kError, kNotFound, kOutOfRange };

  Status() = default;
  static Status OK() { return Status(); }
  static Status Error(std::string message) { return Status(Code::kError, std::move(message)); }
  // A file, folder or record that does not exist; callers may test for it.
  static Status NotFound(std::string message) { return Status(Code::kNotFound, std::move(message)); }
  // A position or range that lies wholly outside what exists, such as a
  // byte range past the end of a file; callers may test for it.
  static Status OutOfRange(std::string message) { return Status(Code::kOutOfRange, std::move(message)); }

  bool ok() const { return code_ == Code::kOk; }
  bool IsNotFound() const { return code_ == Code::kNotFound; }
  bool IsOutOfRange() const { return code_ == Code::kOutOfRange; }
  Code code() const { return code_; }
  // The error text; empty for OK.
  const std::string& message() const { return message_; }
  // The errno of a status made by PosixError, for callers that act on one
  // reason (EEXIST, EXDEV...); 0 otherwise.
  int os_error() const { return os_error_; }

 private:
  friend Status PosixError(const std::string& context, int err);
  Status(Code code, std::string message) : code_(code), message_(std::move(message)) {}

  Code code_ = Code::kOk;
  std::string message_;
  int os_error_ = 0;
};

// Either a value or the Status that explains why there is none.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Status status) : status_(std::move(status)) {  // NOLINT
    if (status_.ok()) status_ = Status::Error("no value");
  }

  bool ok() const { return value_.has_value(); }
  const Status& status() const { return status_; }
  const std::string& message() const { return status_.message(); }

  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }

 private:
  std::optional<T> value_;
  Status status_;
};

// Turns an errno value into the status "context: strerror" (or the bare
// strerror text when context is empty); ENOENT becomes NotFound.
Status PosixError(const std::string& context, int err);

}  // namespace qor
