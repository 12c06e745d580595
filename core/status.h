// Errors as values: every operation that can fail returns a Status or a
// Result<T>. Nothing throws across a module boundary. Both are
// [[nodiscard]]: a result dropped on purpose is cast to void beside a
// comment that says why.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qor {

class [[nodiscard]] Status {
 public:
  // The kinds of error that callers act on; every other error is kError.
  // The message says the rest and is the same text whatever the kind.
  enum class Code {
    kOk,
    kError,
    kNotFound,
    kOutOfRange,
    kAlreadyExists,
    kUnauthenticated,
    kRefused,
  };

  Status() = default;
  static Status OK() { return Status(); }
  static Status Error(std::string message) { return Status(Code::kError, std::move(message)); }
  // A file, folder or record that does not exist.
  static Status NotFound(std::string message) { return Status(Code::kNotFound, std::move(message)); }
  // A position or range that lies wholly outside what exists, such as a
  // byte range past the end of a file.
  static Status OutOfRange(std::string message) { return Status(Code::kOutOfRange, std::move(message)); }
  // A name or record that is taken already.
  static Status AlreadyExists(std::string message) { return Status(Code::kAlreadyExists, std::move(message)); }
  // Credentials or a passphrase that were not accepted: a peer that refused
  // the user or the password, sealed data that does not open under the
  // passphrase given (which altered data does too).
  static Status Unauthenticated(std::string message) {
    return Status(Code::kUnauthenticated, std::move(message));
  }
  // A peer that turned the request down with an answer of its own (a
  // status line such as "500 Internal Server Error"): the message is what
  // followed by answer, and answer() keeps the answer for a caller that
  // says the rest in its own words.
  static Status Refused(std::string_view what, std::string answer) {
    Status s(Code::kRefused, std::string(what) + answer);
    s.answer_ = std::move(answer);
    return s;
  }

  bool ok() const { return code_ == Code::kOk; }
  bool IsNotFound() const { return code_ == Code::kNotFound; }
  bool IsOutOfRange() const { return code_ == Code::kOutOfRange; }
  bool IsAlreadyExists() const { return code_ == Code::kAlreadyExists; }
  bool IsUnauthenticated() const { return code_ == Code::kUnauthenticated; }
  bool IsRefused() const { return code_ == Code::kRefused; }
  Code code() const { return code_; }
  // The error text; empty for OK.
  const std::string& message() const { return message_; }
  // The peer's answer of a Refused status; empty for every other.
  const std::string& answer() const { return answer_; }
  // The errno of a status made by PosixError, for callers that act on one
  // reason (EEXIST, EXDEV...); 0 otherwise.
  int os_error() const { return os_error_; }

 private:
  friend Status PosixError(const std::string& context, int err);
  Status(Code code, std::string message) : code_(code), message_(std::move(message)) {}

  Code code_ = Code::kOk;
  std::string message_;
  std::string answer_;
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
