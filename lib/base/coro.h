// Included by every file that writes coroutines on Asio. g++ 12 reports the
// sized operator delete of Asio's coroutine frames as mismatched with their
// allocation (a false positive of its inliner; the frames use Asio's own
// recycling allocator on both sides), which -Werror turns into a failed build.
#pragma once

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
