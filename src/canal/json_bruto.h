#pragma once
// The exact text of one member of a JSON object as it arrived, so that a value echoed back to the
// gateway (a ping's "t", a note's "opId") keeps every digit and its notation. Any thread.

#include <optional>
#include <string>
#include <string_view>

namespace zelto::canal {

// The raw text of member `chave` of the object in `documento`, trimmed of blanks; nullopt when
// the document is not an object, the member is not there (under its unescaped name) or the
// document cannot be walked (too deep, malformed).
std::optional<std::string> membroBruto(std::string_view documento, std::string_view chave);

}  // namespace zelto::canal
