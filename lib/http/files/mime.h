// Content types: by file extension (a built-in table for the web's common
// types, then the system's MIME database) and by sniffing content.
#pragma once

#include <string>
#include <string_view>

namespace http {

// The type for an extension with its dot (".css"); "" when unknown. The
// extension is looked up as written, then in lower case.
std::string TypeByExtension(std::string_view ext);

// Loads a mime.types file into the table behind TypeByExtension (for tests
// and other systems); the built-in entries keep precedence.
void LoadMimeTypesFile(const std::string& path);

// The type of content judged from its first 512 bytes (WHATWG MIME
// sniffing): "text/plain; charset=utf-8" for text, otherwise
// "application/octet-stream" when no signature matches.
std::string DetectContentType(std::string_view data);

// The extension of a file name: from its last "." after the last "/", or "".
std::string_view Extension(std::string_view name);

}  // namespace http
