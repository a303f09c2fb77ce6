#pragma once
// The error value every package returns beside its results, and the Result type built on it.
// An Error is plain data: its text, a kind that tells the platform's end-of-stream and
// no-progress conditions and damage found in stored bytes from everything else, and an
// identity that named errors keep through wrapping, so that callers can still recognise
// ErrNoSpace inside "step: bin: no space". Wrapping keeps the kind as well.

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace bin {

enum class ErrorKind : unsigned char {
  Other,
  EndOfStream,  // the source has no more bytes ("EOF")
  NoProgress,   // the source keeps returning no data and no error
  Damaged,      // stored bytes fail their checks (checksum, sizes, links): not an I/O failure
};

class Error {
 public:
  explicit Error(std::string text, ErrorKind kind = ErrorKind::Other)
      : text_(std::move(text)), kind_(kind) {}

  // A named error: wrapping keeps `id`, so Is() still recognises it.
  static Error Named(const char* text, ErrorKind kind = ErrorKind::Other) {
    Error e(text, kind);
    e.id_ = text;
    return e;
  }

  const std::string& Text() const { return text_; }
  ErrorKind Kind() const { return kind_; }
  bool IsEOF() const { return kind_ == ErrorKind::EndOfStream; }
  bool IsDamaged() const { return kind_ == ErrorKind::Damaged; }

  // Returns "name: text" with the same kind and identity.
  Error Wrap(std::string_view name) const {
    Error e(std::string(name) + ": " + text_, kind_);
    e.id_ = id_;
    return e;
  }

  // True when this error is `named` or wraps it; kinds other than Other match by kind.
  bool Is(const Error& named) const {
    if (named.id_ != nullptr) return id_ == named.id_;
    if (named.kind_ != ErrorKind::Other) return kind_ == named.kind_;
    return text_ == named.text_;
  }

 private:
  std::string text_;
  ErrorKind kind_;
  const void* id_ = nullptr;
};

template <class T>
using Result = std::expected<T, Error>;

// The platform's end-of-stream and no-progress errors.
inline const Error ErrEOF = Error::Named("EOF", ErrorKind::EndOfStream);
inline const Error ErrNoProgress =
    Error::Named("multiple Read calls return no data or error", ErrorKind::NoProgress);

// An error reporting damage found in stored bytes; text says where ("<file>: page 7: ...").
inline Error Damaged(std::string text) {
  return Error(std::move(text), ErrorKind::Damaged);
}

inline std::unexpected<Error> Fail(const Error& e) {
  return std::unexpected<Error>(e);
}
inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected<Error>(Error(std::move(text)));
}

}  // namespace bin
