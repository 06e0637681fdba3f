#pragma once
#include <memory>
#include <string>

#include "base/error.hpp"

namespace vyn::instance {

// The instance directory's ".lock" file, held open while the instance runs. It is advisory only
// and keeps no other process out.
class DirLock {
 public:
  ~DirLock();
  DirLock(const DirLock&) = delete;
  DirLock& operator=(const DirLock&) = delete;
  base::Status Release();

 private:
  friend base::Result<std::unique_ptr<DirLock>> AcquireDirLock(const std::string& dir);
  explicit DirLock(int fd) : fd_(fd) {}
  int fd_;
};

// Creates dir (0755, with parents; "create profile dir: …") and opens dir/.lock read-write,
// created 0600 ("open profile lock: …").
base::Result<std::unique_ptr<DirLock>> AcquireDirLock(const std::string& dir);

}  // namespace vyn::instance
