#include "snapshot_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace netfilter {

namespace {

// Closes a file descriptor when it goes out of scope.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() { reset(); }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes now; false when close reports an error.
  bool reset() {
    if (fd_ < 0) return true;
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

std::string failure(const char* step, const std::filesystem::path& path, int error) {
  return std::string(step) + " " + path.string() + ": " + std::strerror(error);
}

}  // namespace

SnapshotStore::SnapshotStore(std::optional<std::filesystem::path> folder, std::unique_ptr<WorkQueue> queue,
                             Log* logTo)
    : logTo_(logTo), queue_(std::move(queue)) {
  if (folder) url_ = *folder / fileName;
}

std::optional<std::string> SnapshotStore::load(std::size_t limit) const {
  if (!url_) return std::nullopt;
  FileDescriptor file(::open(url_->c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return std::nullopt;
  std::string bytes;
  std::size_t chunk = 64 * 1024;
  while (bytes.size() < limit) {
    std::size_t start = bytes.size();
    bytes.resize(std::min(limit, start + chunk));
    ssize_t got = ::read(file.get(), bytes.data() + start, bytes.size() - start);
    if (got < 0 && errno == EINTR) {
      bytes.resize(start);
      continue;
    }
    if (got < 0) return std::nullopt;
    bytes.resize(start + static_cast<std::size_t>(got));
    if (got == 0) break;
  }
  return bytes;
}

void SnapshotStore::save(std::string bytes) {
  if (!url_) return;
  queue_->async([this, bytes = std::move(bytes)] { write(bytes); });
}

void SnapshotStore::write(const std::string& bytes) const {
  const std::filesystem::path folder = url_->parent_path();
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) {
    logger().error("could not save snapshot: create folder " + folder.string() + ": " + error.message());
    return;
  }
  // Written aside in the same folder, flushed, then renamed over the file:
  // rename replaces it whole, and the folder's own flush makes the rename
  // last. Saves run one at a time, so one fixed temporary name serves, and a
  // leftover from a crash is simply overwritten.
  const std::filesystem::path temporary = folder / (std::string(fileName) + ".tmp");
  std::string problem;
  {
    FileDescriptor file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!file.valid()) {
      logger().error("could not save snapshot: " + failure("open", temporary, errno));
      return;
    }
    std::size_t written = 0;
    while (problem.empty() && written < bytes.size()) {
      ssize_t put = ::write(file.get(), bytes.data() + written, bytes.size() - written);
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) {
        problem = failure("write", temporary, errno);
      } else {
        written += static_cast<std::size_t>(put);
      }
    }
    if (problem.empty() && ::fsync(file.get()) != 0) problem = failure("sync", temporary, errno);
    if (!file.reset() && problem.empty()) problem = failure("close", temporary, errno);
  }
  if (problem.empty() && ::rename(temporary.c_str(), url_->c_str()) != 0) {
    problem = failure("rename", temporary, errno);
  }
  if (!problem.empty()) {
    ::unlink(temporary.c_str());
    logger().error("could not save snapshot: " + problem);
    return;
  }
  FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid() || ::fsync(dir.get()) != 0) {
    logger().error("could not save snapshot: " + failure("sync", folder, errno));
  }
}

}  // namespace netfilter
