#pragma once
// The reader's syntax errors, told as the mistakes that people make most when
// they write the file by hand: a trailing comma, a comment, a byte-order mark
// (a Windows editor), a key or a text without its quotes. Each says what to
// change; any other error keeps the reader's own text.
#include <cstddef>
#include <string>
#include <string_view>

#include <rapidjson/error/error.h>

namespace quelvane {

// The text that follows "line L, column C: " for the reader's error `code` at
// `offset` of `json`; `readerText` when no hint fits.
std::string explainParseError(std::string_view json, size_t offset, rapidjson::ParseErrorCode code,
                              std::string readerText);

}  // namespace quelvane
