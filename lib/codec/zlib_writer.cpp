#include "lib/codec/zlib_writer.h"

#include <zlib.h>

namespace codec {

std::string CompressZlib(std::string_view data, int level) {
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  std::string z(size, '\0');
  // With a buffer of compressBound's size, compress2 fails only for a bad level.
  if (compress2(reinterpret_cast<Bytef*>(z.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
                static_cast<uLong>(data.size()), level) != Z_OK) {
    return "";
  }
  z.resize(size);
  return z;
}

}  // namespace codec
