#include "snapshot_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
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

// What the name of every file written aside begins with: "snapshot.json.tmp",
// which earlier builds used as it stands, then ".<pid>.<count>".
std::string temporaryStem() { return std::string(SnapshotStore::fileName) + ".tmp"; }

// Whether name is one a save writes aside under: the bare stem, or the stem
// followed by ".<pid>.<count>".
bool isTemporaryName(std::string_view name) {
  const std::string stem = temporaryStem();
  if (!name.starts_with(stem)) return false;
  name.remove_prefix(stem.size());
  if (name.empty()) return true;
  const auto number = [&name] {
    std::size_t digits = 0;
    while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9') ++digits;
    name.remove_prefix(digits);
    return digits > 0;
  };
  if (!name.starts_with('.')) return false;
  name.remove_prefix(1);
  if (!number() || !name.starts_with('.')) return false;
  name.remove_prefix(1);
  return number() && name.empty();
}

// Removes the regular files under a temporary name in `folder`: files written
// aside by a save that never finished. Anything else, including other files
// whose names merely begin the same way, is left alone; nothing here can fail
// a save.
void removeLeftovers(const std::filesystem::path& folder) {
  std::error_code error;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    if (!isTemporaryName(it->path().filename().string())) continue;
    std::error_code ignored;
    if (it->symlink_status(ignored).type() == std::filesystem::file_type::regular) {
      std::filesystem::remove(it->path(), ignored);
    }
  }
}

}  // namespace

SnapshotStore::SnapshotStore(std::optional<std::filesystem::path> folder, std::unique_ptr<WorkQueue> queue,
                             Log* logTo)
    : logTo_(logTo), queue_(std::move(queue)) {
  if (folder) url_ = *folder / fileName;
}

std::optional<std::string> SnapshotStore::load(std::size_t limit) const {
  if (!url_) return std::nullopt;
  // Only a regular file is a saved snapshot. Opening without blocking keeps
  // a FIFO or a device at the path from holding up start-up.
  FileDescriptor file(::open(url_->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file.valid()) return std::nullopt;
  struct stat info {};
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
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
  bool queued = false;
  {
    std::lock_guard<std::mutex> hold(waitingLock_);  // replacing the waiting bytes
    queued = waiting_.has_value();
    waiting_ = std::move(bytes);
  }
  if (!queued) queue_->async([this] { writeWaiting(); });
}

void SnapshotStore::writeWaiting() {
  std::string bytes;
  {
    std::lock_guard<std::mutex> hold(waitingLock_);  // taking the waiting bytes
    bytes = std::move(*waiting_);
    waiting_.reset();
  }
  write(bytes);
}

void SnapshotStore::write(const std::string& bytes) {
  const std::filesystem::path folder = url_->parent_path();
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) {
    logger().error("could not save snapshot: create folder " + folder.string() + ": " + error.message());
    return;
  }
  // Written aside in the same folder, flushed, then renamed over the file:
  // rename replaces it whole, and the folder's own flush makes the rename
  // last. The file written aside is always a new one, so nothing found at a
  // temporary name can stand in the way. Only a process that died mid-save
  // leaves such a file, so the first save of this one removes them, and they
  // never pile up.
  if (temporaryCount_ == 0) removeLeftovers(folder);
  std::filesystem::path temporary;
  std::string problem;
  {
    int fd = -1;
    int openError = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
      temporary = folder / (temporaryStem() + "." + std::to_string(::getpid()) + "." +
                            std::to_string(temporaryCount_++));
      fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
      openError = errno;
      if (fd >= 0 || openError != EEXIST) break;
    }
    FileDescriptor file(fd);
    if (!file.valid()) {
      logger().error("could not save snapshot: " + failure("open", temporary, openError));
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
