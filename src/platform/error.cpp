/*
 * Builds error values and chains them; a wrapper shares ownership of its cause, so copies of an
 * error share one chain.
 */
#include "platform/error.hpp"

namespace quelvane {

const Error& Error::root() const {
    const Error* e = this;
    while (e->Cause) e = e->Cause.get();
    return *e;
}

Error makeError(std::string text) { return Error{std::move(text), {}, nullptr}; }

Error makeError(std::string text, std::error_code code) {
    return Error{std::move(text), code, nullptr};
}

Error wrapError(std::string_view prefix, Error cause) {
    Error e;
    e.Text.reserve(prefix.size() + cause.Text.size());
    e.Text.append(prefix).append(cause.Text);
    // Carried up, so the outermost error shows the code too. Read before cause is moved from.
    e.Code = cause.Code;
    e.Cause = std::make_shared<const Error>(std::move(cause));
    return e;
}

}  // namespace quelvane
