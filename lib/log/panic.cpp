#include <exception>
#include <string>

#include "lib/log/log.h"

namespace logging {

void RunOrPanic(const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& e) {
    Fatal(std::string("Panic: ") + e.what());
  } catch (const std::string& s) {
    Fatal("Panic: " + s);
  } catch (const char* s) {
    Fatal(std::string("Panic: ") + (s ? s : "<nil>"));
  } catch (...) {
    // A thrown value of a type we cannot print still ends the process the same way.
    Fatal("Panic: unknown exception");
  }
}

}  // namespace logging
