// A host directory under /tmp for a drive's root, removed afterwards together with the side
// file in which the machine keeps the drive's metadata.
#pragma once
#include <unistd.h>

#include <filesystem>
#include <string>

#include "sim/drives/eastore.h"

namespace temp_drive {

struct TempRoot {
  // `name` tells the tests' directories apart: /tmp/tavro-<name>-XXXXXX.
  explicit TempRoot(const char* name) {
    std::string tmpl = std::string("/tmp/tavro-") + name + "-XXXXXX";
    root = mkdtemp(tmpl.data());
  }
  ~TempRoot() { sim::remove_drive_root(root.string()); }
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  std::filesystem::path root;
};

}  // namespace temp_drive
