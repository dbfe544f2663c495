#pragma once
// Double-quoted, escaped rendering of arbitrary bytes for log lines: printable
// characters (Unicode letters, marks, numbers, punctuation, symbols and the
// ASCII space) stay as they are; everything else is escaped so that a line
// never carries a raw control byte or invalid UTF-8.
#include <string>
#include <string_view>

namespace quelvane {

std::string quote(std::string_view text);

}  // namespace quelvane
