#include "lib/base/fd.h"
#include "lib/http/layers/recovery.h"

#include <cerrno>
#include <chrono>
#include <exception>
#include <mutex>
#include <system_error>
#include <type_traits>

#include <boost/system/system_error.hpp>

#include "lib/base/strings.h"
#include "lib/http/layers/log_format.h"
#include "lib/http/layers/stack_trace.h"

namespace http {

namespace {

constexpr std::string_view kEntryStart = "\n\n\x1b[31m";

std::mutex entry_lock;

// One entry, one write, one at a time.
void WriteEntry(int fd, const std::string& message) {
  std::string entry(kEntryStart);
  entry.append(EntryTimePrefix(std::time(nullptr)));
  entry.append(message);
  if (entry.back() != '\n') entry.push_back('\n');
  std::lock_guard<std::mutex> guard(entry_lock);
  base::WriteAll(fd, entry);
}

// Any header whose name speaks of a credential: the standard ones
// (Authorization, Cookie) and the many of applications (Token, X-Api-Key,
// X-Auth-Token, X-Session-Id, ...).
bool IsCredential(std::string_view name) {
  const std::string lower = base::ToLowerASCII(name);
  for (std::string_view word : {"auth", "token", "key", "secret", "session", "password", "cookie"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

// The entry goes to a terminal as often as to a file: a byte that a terminal
// acts on (C0 controls, DEL, and C1 controls in their UTF-8 form) is written
// as an escape, so a request cannot move the cursor, retitle the window or
// fake entries.
void AppendEscaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
      const auto c1 = static_cast<unsigned char>(s[++i]);
      out.append("\\u00").push_back(kHex[c1 >> 4]);
      out.push_back(kHex[c1 & 15]);
      continue;
    }
    if (c >= 0x20 && c != 0x7f) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    switch (c) {
      case '\t': out.append("\\t"); break;
      case '\r': out.append("\\r"); break;
      case '\n': out.append("\\n"); break;
      default:
        out.append("\\x").push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
  }
}

// The errno value behind a system error code, 0 for codes of other kinds.
template <typename ErrorCode>
int SystemErrno(const ErrorCode& ec) {
  const auto& category = ec.category();
  if constexpr (std::is_same_v<ErrorCode, std::error_code>) {
    return category == std::system_category() || category == std::generic_category() ? ec.value() : 0;
  } else {
    return category == boost::system::system_category() || category == boost::system::generic_category() ? ec.value()
                                                                                                           : 0;
  }
}

}  // namespace

bool IsVanishedClient(const base::Error& err) { return err.Code() == EPIPE || err.Code() == ECONNRESET; }

std::string RequestDump(const Request& req) {
  std::string out;
  AppendEscaped(out, req.method);
  out.push_back(' ');
  AppendEscaped(out, req.target);
  out.append(req.version == 10 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n");
  for (const auto& field : req.headers) {
    const auto name = field.name_string();
    const std::string_view n(name.data(), name.size());
    AppendEscaped(out, n);
    if (IsCredential(n)) {
      out.append(": *\r\n");
      continue;
    }
    const auto value = field.value();
    out.append(": ");
    AppendEscaped(out, std::string_view(value.data(), value.size()));
    out.append("\r\n");
  }
  out.append("\r\n");
  return out;
}

HandlerFunc Recovery() { return Recovery(STDERR_FILENO); }

HandlerFunc Recovery(int fd) {
  return PassingLayer([fd](Context& ctx) -> Task {
    // The writer as this layer sees it; a later layer's own writer in front
    // of it is gone by the time the chain returns, and its scope has put
    // this one back.
    ResponseWriter& writer = ctx.Writer();
    bool failed = false;
    std::string text;
    int code = 0;  // the errno of a failed system call, where one is known
    std::string stack;
    try {
      co_await ctx.Next();
    } catch (const boost::system::system_error& e) {
      failed = true;
      text = e.what();
      code = SystemErrno(e.code());
    } catch (const std::system_error& e) {
      failed = true;
      text = e.what();
      code = SystemErrno(e.code());
    } catch (const std::exception& e) {
      failed = true;
      text = e.what();
    } catch (...) {
      failed = true;
      text = "unknown exception";
    }
    if (failed && !IsVanishedClient(base::Error(text, code))) stack = StackText(0);

    if (!failed && IsVanishedClient(writer.WriteError())) {
      failed = true;
      text = writer.WriteError().Text();
      code = writer.WriteError().Code();
    }
    if (!failed) co_return;

    if (IsVanishedClient(base::Error(text, code))) {
      // Nobody is left to answer: note it, and let the access log say so.
      WriteEntry(fd, text + "\n" + RequestDump(ctx.Req()) + std::string(kColourReset));
      ctx.Errors().push_back(text);
      ctx.Abort();
      co_return;
    }
    WriteEntry(fd, "[Recovery] " + AccessTimeStamp(std::time(nullptr)) + " panic recovered:\n" + text + "\n" + stack +
                       std::string(kColourReset));
    writer.WriteHeader(500);
    co_await writer.WriteHeaderNow();
    ctx.Abort();
  });
}

}  // namespace http
