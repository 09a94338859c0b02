/*
 * Nests errors as shared, immutable causes, so copying an error shares its chain instead of
 * duplicating it.
 */
#include "ralo_runtime/error.hpp"

namespace ralo_runtime {

Error::Error(std::string message) : message_(std::move(message)) {}

Error::Error(std::string message, Error cause)
    : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

// Copies this error, which stays usable; the overload for temporaries moves it instead.
Error Error::context(std::string message) const& { return Error(std::move(message), *this); }

Error Error::context(std::string message) && { return Error(std::move(message), std::move(*this)); }

std::string Error::chain() const {
    std::string out = message_;
    // Error("a").context("b") gives "b: a"; without a cause the loop adds nothing.
    for (const Error* c = cause_.get(); c != nullptr; c = c->cause_.get()) {
        out += ": ";
        out += c->message_;
    }
    return out;
}

std::string error_message(const std::exception& e) { return e.what(); }

std::string error_chain(const std::exception& e) {
    // Casting the pointer gives null for other exception types, where a reference cast would
    // throw.
    if (const auto* chain = dynamic_cast<const Error*>(&e)) return chain->chain();
    return e.what();
}

}  // namespace ralo_runtime
