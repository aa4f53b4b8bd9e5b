// Error is the value every failing operation returns: a text written for the person who will
// read it, an optional detail record that callers can recognise (such as the relay's APIError),
// and the error it wraps. Errors are cheap to copy and immutable.
#pragma once

#include <any>
#include <memory>
#include <string>
#include <utility>

namespace parvelin {

class Error {
 public:
  // Error(text) is a plain error with no detail and no cause.
  explicit Error(std::string text) : text_(std::move(text)) {}

  // WithDetail makes an error whose detail is `detail`; Find<T> finds it again.
  template <class T>
  static Error WithDetail(T detail, std::string text) {
    Error e(std::move(text));
    e.detail_ = std::make_shared<const std::any>(std::move(detail));
    return e;
  }

  // Wrap makes an error whose text is `prefix` followed by the cause's text, keeping the cause
  // reachable (Go's fmt.Errorf("...: %w", cause)).
  static Error Wrap(const std::string& prefix, const Error& cause) {
    Error e(prefix + cause.Text());
    e.cause_ = std::make_shared<const Error>(cause);
    return e;
  }

  // Text is what the error says.
  const std::string& Text() const { return text_; }

  // Cause is the wrapped error, or nullptr.
  const Error* Cause() const { return cause_.get(); }

  // Find returns the first detail of type T along the chain of causes, or nullptr.
  template <class T>
  const T* Find() const {
    for (const Error* e = this; e != nullptr; e = e->Cause()) {
      if (e->detail_) {
        if (const T* d = std::any_cast<T>(e->detail_.get())) return d;
      }
    }
    return nullptr;
  }

 private:
  std::string text_;
  std::shared_ptr<const std::any> detail_;
  std::shared_ptr<const Error> cause_;
};

}  // namespace parvelin
