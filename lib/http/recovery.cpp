/*
 * Wraps the rest of the handler chain and turns an escaped exception into a log entry and a 500. A
 * vanished client, told by the text of the exception or of the writer's own error, gets a request
 * dump in the log and no answer. Both paths write through WriteEntry and abort the context.
 */
#include "lib/base/fd.h"
#include "lib/http/recovery.h"

#include <cerrno>
#include <chrono>
#include <exception>
#include <mutex>

#include "lib/base/strings.h"
#include "lib/http/log_format.h"
#include "lib/http/stack_trace.h"

namespace http {

namespace {

// Starts red text; callers end their message with kColourReset.
constexpr std::string_view kEntryStart = "\n\n\x1b[31m";

std::mutex entry_lock;

// One entry, one write, one at a time.
void WriteEntry(int fd, const std::string& message) {
  std::string entry(kEntryStart);
  entry.append(EntryTimePrefix(std::time(nullptr)));
  entry.append(message);
  // back() is defined here because the entry always begins with kEntryStart.
  if (entry.back() != '\n') entry.push_back('\n');
  std::lock_guard<std::mutex> guard(entry_lock);
  base::WriteAll(fd, entry);
}

bool IsCredential(std::string_view name) {
  return base::EqualFoldASCII(name, "Authorization") || base::EqualFoldASCII(name, "Proxy-Authorization") ||
         base::EqualFoldASCII(name, "Cookie");
}

}  // namespace

// Finds either phrase anywhere and in any case, so "write: Broken pipe" matches.
bool IsVanishedClient(std::string_view error_text) {
  const std::string lower = base::ToLowerASCII(error_text);
  return lower.find("broken pipe") != std::string::npos || lower.find("connection reset by peer") != std::string::npos;
}

std::string RequestDump(const Request& req) {
  std::string out = req.method + " " + req.target + (req.version == 10 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n");
  for (const auto& field : req.headers) {
    const auto name = field.name_string();
    const std::string_view n(name.data(), name.size());
    out.append(n);
    // The header's name stays visible and only its value is masked.
    if (IsCredential(n)) {
      out.append(": *\r\n");
      continue;
    }
    const auto value = field.value();
    out.append(": ").append(value.data(), value.size()).append("\r\n");
  }
  out.append("\r\n");
  return out;
}

HandlerFunc Recovery() { return Recovery(STDERR_FILENO); }

HandlerFunc Recovery(int fd) {
  return [fd](Context& ctx) -> Task {
    // The writer as this layer sees it: a later layer may put its own in
    // front and be gone by the time the chain returns.
    ResponseWriter& writer = ctx.Writer();
    // A catch block cannot co_await, so the handlers only note the failure and the answer is sent
    // after them.
    bool failed = false;
    std::string text;
    std::string stack;
    try {
      co_await ctx.Next();
    } catch (const std::exception& e) {
      failed = true;
      text = e.what();
    } catch (...) {
      failed = true;
      text = "unknown exception";
    }
    if (failed && !IsVanishedClient(text)) stack = StackText(0);
    // Undoes a replacement by a later layer before outer layers use the context again.
    ctx.SetWriter(&writer);

    // A failed write need not throw, so the writer's stored error is checked too.
    if (!failed && writer.WriteError() && IsVanishedClient(writer.WriteError().Text())) {
      failed = true;
      text = writer.WriteError().Text();
    }
    if (!failed) co_return;

    if (IsVanishedClient(text)) {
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
  };
}

}  // namespace http
