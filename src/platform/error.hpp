#pragma once
// An error as a value: a human-readable text, an optional system error code,
// and the error it wraps. Wrapping prefixes the cause's text and keeps the
// cause, so callers can both print the whole chain and inspect its root.
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace quelvane {

struct Error {
    std::string Text;
    std::error_code Code;                 // set when the root is a system error
    std::shared_ptr<const Error> Cause;   // the wrapped error, if any

    // The innermost error of the chain (this one when nothing is wrapped).
    const Error& root() const;
};

Error makeError(std::string text);
Error makeError(std::string text, std::error_code code);

// "prefix" followed by the cause's text; the cause stays inspectable.
Error wrapError(std::string_view prefix, Error cause);

}  // namespace quelvane
