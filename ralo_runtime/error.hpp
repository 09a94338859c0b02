#pragma once

#include <exception>
#include <memory>
#include <string>

namespace ralo_runtime {

// An error chain: an outermost message over an optional cause. Callers see
// the outermost message (`what()`); `chain()` gives every message, outermost
// first, joined by ": ".
class Error : public std::exception {
public:
    explicit Error(std::string message);
    Error(std::string message, Error cause);

    // Wraps this error as the cause of a new, outer message.
    [[nodiscard]] Error context(std::string message) const&;
    [[nodiscard]] Error context(std::string message) &&;

    const std::string& message() const noexcept { return message_; }
    const Error* cause() const noexcept { return cause_.get(); }
    std::string chain() const;
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
    std::shared_ptr<const Error> cause_;
};

// The outermost message of any exception, for places that turn a failure
// into text for a caller.
std::string error_message(const std::exception& e);

// The whole chain of any exception; a non-chain exception is its `what()`.
std::string error_chain(const std::exception& e);

}  // namespace ralo_runtime
