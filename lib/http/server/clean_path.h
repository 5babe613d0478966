// Lexical cleaning of a slash-separated path: request paths before routing,
// URL paths before they are mapped to files.
#pragma once

#include <string>
#include <string_view>

namespace http {

// The shortest equivalent path: repeated slashes collapsed, "." elements
// removed, ".." resolved against the element before it and dropped at the
// root of a rooted path. "" gives ".". Only "/" separates: a backslash is an
// ordinary character.
std::string CleanPath(std::string_view path);

}  // namespace http
