/*
 * Chooses a content type in two ways: from a file name's extension, or from the first bytes of the
 * data. Extension look-ups try a fixed table, then a process-wide one filled from files of types
 * and extensions, and give an empty string when neither knows the answer. The process-wide table
 * is shared between threads under a reader-writer lock. Sniffing keeps no state: it runs ordered
 * signature tests and falls back to plain text or octet-stream, so it always names a type.
 */
#include "lib/http/files/mime.h"

#include <cctype>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/base/lines.h"
#include "lib/base/strings.h"

namespace http {

namespace {

// Extensions map to an index into `types`: a type is kept once, however
// many extensions name it.
struct Table {
  std::shared_mutex lock;
  std::vector<std::string> types;
  // Keys carry the leading dot. With both "C" and "c" listed, this map keeps the two apart, while
  // `lower` holds one ".c" entry, set by whichever came last.
  std::unordered_map<std::string, std::uint32_t> exact;
  std::unordered_map<std::string, std::uint32_t> lower;
};

// Keys must be in lower case with their dot, since Builtin compares them byte for byte with a
// lowered extension.
constexpr std::pair<const char*, const char*> kBuiltin[] = {
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".wasm", "application/wasm"},
    {".webp", "image/webp"},
    {".xml", "text/xml; charset=utf-8"},
};

// The built-in type of an extension in lower case, or nullptr.
const char* Builtin(std::string_view lower_ext) {
  for (const auto& [ext, type] : kBuiltin) {
    if (lower_ext == ext) return type;
  }
  return nullptr;
}

// A text/ type without a charset is taken to be UTF-8.
std::string WithCharset(const std::string& type) {
  if (!base::StartsWith(type, "text/")) return type;
  // Lowered first so that "Charset=" is recognised too and no second charset gets appended.
  if (base::ToLowerASCII(type).find("charset=") != std::string::npos) return type;
  return type + "; charset=utf-8";
}

// The blank-separated words of a line, as the file's readers split them.
std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    const std::size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    // Trailing blanks leave `start` at the end of the line. Dropping that empty word lets callers
    // read the first byte of any word unchecked.
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

// Adds one file's entries, replacing earlier ones for the same extension. It takes no lock itself:
// the caller must hold it exclusively, or be the only one who can see the table.
void LoadInto(Table& t, const std::string& path) {
  base::ForEachLine(path, [&t](std::string_view line) {
    const std::vector<std::string_view> words = Words(line);
    if (words.size() < 2 || words[0][0] == '#' || words[1][0] == '#') return true;
    // The index this line's type will get if it is stored: with 3 types held, the extensions map
    // to 3 and the push after the loop fills that slot.
    const auto type = static_cast<std::uint32_t>(t.types.size());
    bool used = false;
    for (std::size_t i = 1; i < words.size() && words[i][0] != '#'; ++i) {
      std::string dotted(1, '.');
      dotted.append(words[i]);
      std::string lower = base::ToLowerASCII(dotted);
      // Built-in extensions are answered before this table is consulted, so storing them would
      // only cost memory.
      if (Builtin(lower) != nullptr) continue;
      t.exact[std::move(dotted)] = type;
      t.lower[std::move(lower)] = type;
      used = true;
    }
    // Pushed only when an extension refers to it. Skipping the push otherwise leaves no orphan,
    // and the next line reuses the index.
    if (used) t.types.push_back(WithCharset(std::string(words[0])));
    return true;
  });
}

// The system's table, read on the first look-up that the built-in table
// cannot answer: the page's own files never need it, and reading some
// thousand lines costs a small device milliseconds and a few hundred KiB.
Table& TheTable() {
  // Initialisation of a local static runs once even with several threads calling, so the first
  // load needs no lock. The table is never deleted and thus stays usable during program exit.
  static Table* table = [] {
    auto* t = new Table();
    LoadInto(*t, "/etc/mime.types");
    return t;
  }();
  return *table;
}

// --- sniffing ---

bool IsWS(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }

std::string_view SkipWS(std::string_view d) {
  while (!d.empty() && IsWS(static_cast<unsigned char>(d[0]))) d.remove_prefix(1);
  return d;
}

// An HTML tag start, letters compared without case, followed by a blank or ">".
bool HtmlSig(std::string_view d, std::string_view sig) {
  d = SkipWS(d);
  // One byte more than the signature, because the byte after the tag name is read below.
  if (d.size() < sig.size() + 1) return false;
  for (std::size_t i = 0; i < sig.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(d[i]);
    unsigned char s = static_cast<unsigned char>(sig[i]);
    // Clearing bit 0x20 turns 'h' (0x68) into 'H' (0x48). Only positions where the signature has a
    // letter are folded, so signatures must be written in upper case.
    if (s >= 'A' && s <= 'Z') c &= 0xDF;
    if (c != s) return false;
  }
  return d[sig.size()] == ' ' || d[sig.size()] == '>';
}

// Pattern bytes under a mask; the data must be at least as long as the pattern.
bool Masked(std::string_view d, std::string_view pat, std::string_view mask) {
  if (d.size() < pat.size()) return false;
  for (std::size_t i = 0; i < pat.size(); ++i) {
    // Only the data is masked, so a pattern byte must be zero wherever its mask is zero. The mask
    // must be at least as long as the pattern.
    if ((static_cast<unsigned char>(d[i]) & static_cast<unsigned char>(mask[i])) !=
        static_cast<unsigned char>(pat[i])) {
      return false;
    }
  }
  return true;
}

// substr clamps to the data's length, so data shorter than the pattern compares unequal instead of
// reading past the end.
bool Prefix(std::string_view d, std::string_view pat) { return d.substr(0, pat.size()) == pat; }

// An ISO base media file whose "ftyp" box names an mp4 brand.
bool IsMP4(std::string_view d) {
  if (d.size() < 12) return false;
  // The box length is big-endian: bytes 00 00 00 18 give 24. The casts to unsigned char keep bytes
  // from 0x80 up from being sign-extended.
  const uint32_t box = (static_cast<uint32_t>(static_cast<unsigned char>(d[0])) << 24) |
                       (static_cast<uint32_t>(static_cast<unsigned char>(d[1])) << 16) |
                       (static_cast<uint32_t>(static_cast<unsigned char>(d[2])) << 8) |
                       static_cast<uint32_t>(static_cast<unsigned char>(d[3]));
  // The whole box must lie within the data given, which is at most 512 bytes when called from
  // DetectContentType. This bound also keeps the brand reads below in range.
  if (d.size() < box || box % 4 != 0 || d.substr(4, 4) != "ftyp") return false;
  // Brands are four bytes each. A box of 24 bytes is checked at offsets 8, 16 and 20.
  for (uint32_t at = 8; at < box; at += 4) {
    if (at == 12) continue;  // the minor version
    if (d.substr(at, 3) == "mp4") return true;
  }
  return false;
}

using namespace std::string_view_literals;

struct Sig {
  std::string_view pat;
  std::string_view mask;  // empty: exact prefix
  const char* type;
};

// The sv suffix keeps the length of patterns with zero bytes, which a plain C string would cut at
// the first one.
constexpr Sig kSigs[] = {
    {"%PDF-"sv, ""sv, "application/pdf"},
    {"%!PS-Adobe-"sv, ""sv, "application/postscript"},
    {"\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16be"},
    {"\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, "text/plain; charset=utf-8"},
    {"\x00\x00\x01\x00"sv, ""sv, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, ""sv, "image/x-icon"},
    {"BM"sv, ""sv, "image/bmp"},
    {"GIF87a"sv, ""sv, "image/gif"},
    {"GIF89a"sv, ""sv, "image/gif"},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"},
    {"\x89PNG\x0D\x0A\x1A\x0A"sv, ""sv, "image/png"},
    {"\xFF\xD8\xFF"sv, ""sv, "image/jpeg"},
    {"FORM\x00\x00\x00\x00AIFF"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"},
    {"ID3"sv, ""sv, "audio/mpeg"},
    {"OggS\x00"sv, ""sv, "application/ogg"},
    {"MThd\x00\x00\x00\x06"sv, ""sv, "audio/midi"},
    {"RIFF\x00\x00\x00\x00" "AVI "sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"},
    {"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/wave"},
};

constexpr Sig kLateSigs[] = {
    {"\x1A\x45\xDF\xA3"sv, ""sv, "video/webm"},
    {"\x00\x01\x00\x00"sv, ""sv, "font/ttf"},
    {"OTTO"sv, ""sv, "font/otf"},
    {"ttcf"sv, ""sv, "font/collection"},
    {"wOFF"sv, ""sv, "font/woff"},
    {"wOF2"sv, ""sv, "font/woff2"},
    {"\x1F\x8B\x08"sv, ""sv, "application/x-gzip"},
    {"PK\x03\x04"sv, ""sv, "application/zip"},
    {"Rar!\x1A\x07\x00"sv, ""sv, "application/x-rar-compressed"},
    {"Rar!\x1A\x07\x01\x00"sv, ""sv, "application/x-rar-compressed"},
    {"\x00\x61\x73\x6D"sv, ""sv, "application/wasm"},
};

const char* MatchSigs(std::string_view d, const Sig* begin, const Sig* end) {
  // The first match wins, so the order of a table matters wherever two patterns could fit the same
  // data.
  for (const Sig* s = begin; s != end; ++s) {
    if (s->mask.empty() ? Prefix(d, s->pat) : Masked(d, s->pat, s->mask)) return s->type;
  }
  return nullptr;
}

// Control bytes that do not occur in text. Tab, line feed, form feed, carriage return and escape
// (0x1B) are let through, as is everything from 0x80 up, so UTF-8 text passes.
bool IsBinaryByte(unsigned char b) {
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

}  // namespace

// Expects the extension with its dot, as Extension returns it.
std::string TypeByExtension(std::string_view ext) {
  if (ext.empty()) return {};
  // The built-in entries win over every file, in any letter case.
  const std::string lower = base::ToLowerASCII(ext);
  if (const char* type = Builtin(lower)) return type;
  Table& t = TheTable();
  // Held until the type has been copied into the result, since a load running at the same time
  // could reallocate `types`.
  std::shared_lock<std::shared_mutex> guard(t.lock);
  if (auto it = t.exact.find(std::string(ext)); it != t.exact.end()) return t.types[it->second];
  if (auto it = t.lower.find(lower); it != t.lower.end()) return t.types[it->second];
  return {};
}

void LoadMimeTypesFile(const std::string& path) {
  // Fetched before locking because the lock lives in the table. It also means the system's file is
  // read first, so entries from `path` override it.
  Table& t = TheTable();
  std::unique_lock<std::shared_mutex> guard(t.lock);
  LoadInto(t, path);
}

std::string DetectContentType(std::string_view data) {
  if (data.size() > 512) data = data.substr(0, 512);
  static constexpr std::string_view kHtml[] = {
      "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
      "<A",             "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"};
  // Markup may follow leading blanks, but the signature tables below match from the first byte
  // only.
  for (std::string_view sig : kHtml) {
    if (HtmlSig(data, sig)) return "text/html; charset=utf-8";
  }
  if (Prefix(SkipWS(data), "<?xml")) return "text/xml; charset=utf-8";
  if (const char* t = MatchSigs(data, std::begin(kSigs), std::end(kSigs))) return t;
  if (IsMP4(data)) return "video/mp4";
  if (const char* t = MatchSigs(data, std::begin(kLateSigs), std::end(kLateSigs))) return t;
  // The embedded OpenType font: 34 bytes of anything, then "LP".
  if (data.size() >= 36 && data.substr(34, 2) == "LP") return "application/vnd.ms-fontobject";
  // A single binary byte within the examined part decides. Empty data has none and ends up as
  // plain text.
  for (char c : data) {
    if (IsBinaryByte(static_cast<unsigned char>(c))) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

// Returns a view into `name`, dot included: "a.tar.gz" gives ".gz" and ".profile" gives itself.
// The scan stops at a slash, so "v1.2/readme" gives nothing.
std::string_view Extension(std::string_view name) {
  for (std::size_t i = name.size(); i > 0; --i) {
    if (name[i - 1] == '/') break;
    if (name[i - 1] == '.') return name.substr(i - 1);
  }
  return {};
}

}  // namespace http
