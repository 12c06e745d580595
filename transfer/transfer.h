// One file to move within a job: `Transfer`, its direction `TransferMode`
// and its dated messages `TransferMessage`.
//
// A Transfer is shared (shared_ptr) by its job, the transfer queue, the
// agent that performs it, the transfer history and the pages. Its creator
// fills the public fields before the transfer is queued and nobody changes
// them afterwards, so they are read without a lock. The changing state
// (start and end times, status, messages) is behind the transfer's own
// mutex, taken by Start, End and AddMessage and by its readers; Progress is
// atomic.
//
// Lock order: a Job mutex, then a Transfer mutex; the TransferList mutex,
// then a Transfer mutex. No other lock is taken while a Transfer mutex is
// held.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/status.h"
#include "core/timeutil.h"

namespace qor {

// Direction of a transfer and what happens to its source afterwards.
struct TransferMode {
  int value = 0;

  // "upload", "upload with backup", "upload and delete", "download",
  // "download and delete"; "unknow" for any other value.
  std::string String() const;
  bool IsUpload() const { return value >= 0 && value <= 2; }
  bool IsDownload() const { return value == 3 || value == 4; }
  friend bool operator==(TransferMode a, TransferMode b) { return a.value == b.value; }
};

inline constexpr TransferMode ModeUpload{0};
inline constexpr TransferMode ModeUploadWithBackup{1};
inline constexpr TransferMode ModeUploadAndDelete{2};
inline constexpr TransferMode ModeDownload{3};
inline constexpr TransferMode ModeDownloadAndDelete{4};

// One dated line of a transfer's messages.
struct TransferMessage {
  Time Date;
  std::string Message;
};

class Transfer {
 public:
  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Fixed before the transfer is queued. A transfer that its job carries
  // ready-made (manual send, batch) is numbered by the manager with
  // SetNumber once the job's process number is taken, while the pages may
  // already show it: readers that may run at the same time as that (the
  // pages, JSON) read the two numbers with Number().
  int64_t ProcessID = 0;   // process number of the job
  int64_t TransferID = 0;  // 1, 2, 3 ... within the job
  std::shared_ptr<qor::Mailbox> Mailbox;
  bool Test = false;       // dry run: the agent only logs it
  std::string Local;       // local file path
  std::string Remote;      // remote file path
  std::string EndLine;     // line-end setting of the receive folder; "" for uploads
  std::string Backup;      // where the local file goes after an upload with backup
  TransferMode Mode;
  std::string RunSync;     // command run and waited for after the transfer
  std::string RunAsync;    // command started after the transfer
  int64_t Size = 0;        // bytes when listed; 0 when unknown
  Time ModTime;            // modification time when listed; zero when unknown

  // Bytes moved so far; added to by the agent, read by anyone.
  std::atomic<int64_t> Progress{0};

  // Sets the start time to now unless it is set already.
  void Start();
  // The first call sets the end time to now and the status, and adds
  // message (when not empty); later calls change nothing.
  void End(const std::string& message, int status);
  // Adds a dated message (when not empty), ended or not.
  void AddMessage(const std::string& message);
  // True for the first caller only. Whoever runs the post-transfer commands
  // claims them first, so that they run once: the agent after the transfer,
  // or the stop of the program for a transfer that it cut short.
  bool ClaimCommands() { return !commands_claimed_.exchange(true); }

  // ProcessID and TransferID, written and read under the mutex.
  struct NumberPair {
    int64_t ProcessID = 0;
    int64_t TransferID = 0;
  };
  void SetNumber(int64_t process_id, int64_t transfer_id);
  NumberPair Number() const;

  // Readers of the changing state, each under the mutex.
  Time Started() const;
  Time Ended() const;
  int Status() const;  // 0 success (also while not ended), 1 failure
  std::vector<TransferMessage> Messages() const;

  // A consistent copy of the changing state, taken under the mutex once.
  struct State {
    Time Started;
    Time Ended;
    int Status = 0;
    std::vector<TransferMessage> Messages;
  };
  State Snapshot() const;

  // Bytes per second: 0 before the start; over Ended - Started once ended,
  // now - Started while running; 0 when that time is 0.
  double Rate() const;
  // Progress / Size × 100 as "%.1f%%", never over "100.0%" ("0.0%" when
  // Size is 0 or less).
  std::string PercentageDone() const;
  // The part of Local (Remote) after its last '/' or '\', and the part
  // before it ("" when there is none or it is the first character).
  std::string LocalFileName() const;
  std::string LocalFolderName() const;
  std::string RemoteFileName() const;
  std::string RemoteFolderName() const;
  // EndLine is "" or "binary" / "windows" / "linux", ignoring letter case.
  bool IsEndLineBinary() const;
  bool IsEndLineWindows() const;
  bool IsEndLineLinux() const;

  // The transfer record: {"channel":{...13 keys...}}, compact, keys sorted,
  // "<", ">" and "&" escaped.
  Result<std::string> JSON() const;

 private:
  mutable std::mutex mu_;
  Time started_;                          // guarded by mu_
  Time ended_;                            // guarded by mu_
  int status_ = 0;                        // guarded by mu_
  std::vector<TransferMessage> messages_;  // guarded by mu_
  std::atomic<bool> commands_claimed_{false};
};

}  // namespace qor
