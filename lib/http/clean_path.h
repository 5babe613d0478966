// Lexical cleaning of a slash-separated path, for mapping URL paths to files.
#pragma once

#include <string>
#include <string_view>

namespace http {

// The shortest equivalent path: repeated slashes collapsed, "." elements
// removed, ".." resolved against the element before it and dropped at the
// root of a rooted path. "" gives ".". Only "/" separates: a backslash is an
// ordinary character.
std::string CleanFilePath(std::string_view path);

}  // namespace http
