#pragma once
// A configuration record written back as JSON: what a second process is
// started with when it must serve the same routes on another address.
#include <string>

#include "config/config.hpp"

namespace quelvane {

// JSON text that decodes to `config` again, field for field.
std::string encodeConfig(const Config& config);

}  // namespace quelvane
