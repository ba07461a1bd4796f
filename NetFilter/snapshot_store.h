// Keeps the last accepted snapshot on disk, as "snapshot.json" in the
// extension's application-data folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/log.h"
#include "platform/work_queue.h"

namespace netfilter {

class SnapshotStore {
 public:
  static constexpr std::string_view fileName = "snapshot.json";
  static constexpr std::string_view queueLabel = "com.quillfern.net-filter.store";

  // Keeps the file at `folder` / "snapshot.json"; with no folder nothing is
  // ever read or written. The folder is not created here. Writes run on
  // `queue`. `logTo` receives the failure lines; nullptr means the
  // process-wide log() at the time of each line.
  SnapshotStore(std::optional<std::filesystem::path> folder, std::unique_ptr<WorkQueue> queue,
                Log* logTo = nullptr);
  SnapshotStore(const SnapshotStore&) = delete;
  SnapshotStore& operator=(const SnapshotStore&) = delete;

  // The file's location; absent when there is no folder.
  const std::optional<std::filesystem::path>& url() const { return url_; }

  // The whole file, or nullopt when there is no location or the file is
  // missing or cannot be read. Reads at most `limit` bytes: a longer file
  // gives its first `limit` bytes, which is enough for a caller that refuses
  // anything longer than `limit` - 1. Blocks on the file system; any thread.
  std::optional<std::string> load(std::size_t limit) const;

  // Has `bytes` written and returns at once. The write creates the folder
  // when missing and replaces the file atomically: a reader, or the next
  // process after a crash, sees the old or the new bytes whole, never a mix.
  // Whatever lies under a temporary name beside the file cannot stop a save,
  // and the first save removes the files an interrupted save of an earlier
  // process left there. A failure logs "could not save snapshot: <reason>"
  // and keeps the old file. Writes happen one at a time; a save whose write
  // has not started yet is replaced by the next one, so the file ends up
  // holding the bytes of the last call, and the store keeps at most two
  // copies (the write in progress and the one waiting). Any thread.
  void save(std::string bytes);

  // Blocks until the saves made before the call have finished, which means
  // at most the write in progress and the one waiting (whose bytes may be a
  // later call's). Not from the store queue itself.
  void flush() { queue_->drain(); }

 private:
  Log& logger() const { return logTo_ ? *logTo_ : log(); }
  // The store queue's job: writes the waiting bytes.
  void writeWaiting();
  void write(const std::string& bytes);

  std::optional<std::filesystem::path> url_;
  Log* logTo_;
  // Numbers the files written aside; 0 until the first is named. Used on the
  // store queue only.
  std::uint64_t temporaryCount_ = 0;
  // Guards waiting_: the bytes of the newest save whose write has not
  // started. While it holds bytes, exactly one job to write them is queued.
  std::mutex waitingLock_;
  std::optional<std::string> waiting_;
  // Last, so it is destroyed first: its destructor runs the queued writes,
  // which use the fields above.
  std::unique_ptr<WorkQueue> queue_;
};

}  // namespace netfilter
