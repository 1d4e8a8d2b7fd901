#pragma once
// SavedFile: what a command that saved a file into the user's download folder
// answers (desktop_download_url, and the remote file system's downloads).
#include <cstdint>
#include <string>

#include "util/json.h"

namespace orvane {

struct SavedFile {
  std::string path;    // the full path of the saved file
  uint64_t bytes = 0;  // the bytes written
};

// {"path": ..., "bytes": ...}, keys in this order.
inline Json serialize_saved_file(const SavedFile& file) {
  Json j = Json::object();
  j["path"] = file.path;
  j["bytes"] = file.bytes;
  return j;
}

}  // namespace orvane
