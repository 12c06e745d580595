/*
 * Carries a streamed answer from a worker thread to the HTTP library's reader through one bounded
 * buffer under one mutex. Write blocks while the buffer is full, and Read drains it and wakes the
 * writer. When the buffer is empty, Read suspends the connection, and the next Write or Finish
 * resumes it through WakeReader. Close ends any wait of the writer.
 */
#include "web/answer_pipe.h"

#include <microhttpd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace qor::web {

namespace {

// What a Pipe holds at most, and how long its writer waits for room.
constexpr size_t kPipeBytes = 256 * 1024;
constexpr int kPipeStallSeconds = 30;

}  // namespace

bool Pipe::Write(std::string_view chunk) {
  std::unique_lock lock(mu_);
  while (!chunk.empty()) {
    // Waits at most 30 seconds for room; a timeout marks the pipe closed, so this and every later
    // Write return false.
    if (!cv_.wait_for(lock, std::chrono::seconds(kPipeStallSeconds),
                      [this] { return closed_ || data_.size() < kPipeBytes; })) {
      closed_ = true;
    }
    if (closed_) break;
    // Copies only what fits: a 300 KiB chunk goes in as 256 KiB now and the remaining 44 KiB after
    // the reader drains some.
    size_t n = std::min(chunk.size(), kPipeBytes - data_.size());
    data_.append(chunk.substr(0, n));
    chunk.remove_prefix(n);
    WakeReader(lock);
  }
  return !closed_;
}

void Pipe::Finish(bool ok) {
  std::unique_lock lock(mu_);
  finished_ = true;
  failed_ = !ok;
  WakeReader(lock);
}

ssize_t Pipe::Read(char* buf, size_t max) {
  std::lock_guard lock(mu_);
  if (data_.empty()) {
    // The end is reported only once the buffer is empty, so data written before Finish is still
    // delivered.
    if (finished_) return failed_ ? MHD_CONTENT_READER_END_WITH_ERROR : MHD_CONTENT_READER_END_OF_STREAM;
    // Suspended under mu_, so that the writer's resume comes after it.
    reader_waiting_ = true;
    MHD_suspend_connection(connection_);
    return 0;
  }
  size_t n = std::min(max, data_.size());
  std::memcpy(buf, data_.data(), n);
  data_.erase(0, n);
  cv_.notify_all();
  return static_cast<ssize_t>(n);
}

void Pipe::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

void Pipe::WakeReader(std::unique_lock<std::mutex>& lock) {
  if (!reader_waiting_) return;
  reader_waiting_ = false;
  lock.unlock();
  MHD_resume_connection(connection_);
  lock.lock();
}

}  // namespace qor::web
