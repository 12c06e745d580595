#include "transfer/transfer_agent.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/app.h"
#include "core/ascii.h"
#include "core/config.h"
#include "core/file_system.h"
#include "core/folders.h"
#include "core/format.h"
#include "core/line_ends.h"
#include "core/logger.h"
#include "core/paths.h"
#include "core/queue.h"
#include "core/random.h"
#include "core/timeutil.h"
#include "transfer/commands.h"
#include "transfer/listing.h"
#include "transfer/move_file.h"
#include "transfer/transfer_list.h"

namespace qor {
namespace {

// Pieces of an upload read from the local file and handed to the SFTP
// writer, which sends them on in packets.
constexpr size_t kUploadChunk = 256 << 10;

std::string MailboxName(const Transfer& t) {
  if (!t.Mailbox) return "";
  auto records = ReadRecords();
  return t.Mailbox->Name;
}

// The one place that formats the per-transfer log prefix.
class TransferLog {
 public:
  explicit TransferLog(const Transfer& t) : t_(t), name_(MailboxName(t)) {}
  template <typename... A>
  void Info(std::string_view format, const A&... args) const {
    logger.LogInfof("[%d-%d] [%s] %s", t_.ProcessID, t_.TransferID, name_, Format(format, args...));
  }
  void Warning(const std::string& message) const {
    logger.LogWarningf("[%d-%d] [%s] %s", t_.ProcessID, t_.TransferID, name_, message);
  }
  void Error(const std::string& message) const {
    logger.LogErrorf("[%d-%d] [%s] %s", t_.ProcessID, t_.TransferID, name_, message);
  }
  const std::string& mailbox() const { return name_; }

 private:
  const Transfer& t_;
  std::string name_;
};

// Logs message as the transfer's failure and ends it with status 1.
void Fail(const TransferLog& log, Transfer& t, const std::string& message) {
  log.Error(message);
  t.End(message, 1);
}

// The bare strerror text of errno, the form the transfer messages carry.
Status LastErrno() { return PosixError("", errno); }

// Writes a download's pieces to its file on a thread of its own, so that
// the file system's copy overlaps the network's work: the receiving thread
// hands a piece over and goes on reading replies, where a write on its own
// thread would leave the connection unread (and the server, its channel
// window full, waiting). One piece waits while another is written. The
// first write error is kept: the next Put and Finish return it, and the
// pieces after it are dropped.
class FileWriter {
 public:
  explicit FileWriter(int fd) : fd_(fd), thread_([this] { Run(); }) {}
  // Callers learn the outcome from Finish; an early exit only stops the
  // thread here.
  ~FileWriter() { (void)Finish(); }
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  Status Put(std::string_view data) {
    if (Status s = error(); !s.ok()) return s;
    std::string piece = spare_.TryPop().value_or(std::string());
    piece.assign(data);
    pieces_.Push(std::move(piece));
    return Status::OK();
  }

  // Waits until every piece is written; the first write error.
  Status Finish() {
    pieces_.Close();
    if (thread_.joinable()) thread_.join();
    return error();
  }

 private:
  void Run() {
    while (std::optional<std::string> piece = pieces_.Pop()) {
      if (error().ok()) {
        if (Status s = Files().Write(fd_, *piece, ""); !s.ok()) {
          std::lock_guard l(mu_);
          error_ = s;
        }
      }
      spare_.TryPush(std::move(*piece));
    }
  }

  Status error() {
    std::lock_guard l(mu_);
    return error_;
  }

  const int fd_;
  BlockingQueue<std::string> pieces_{1};  // to be written
  BlockingQueue<std::string> spare_{2};   // written, for reuse
  std::mutex mu_;
  Status error_;  // guarded by mu_
  std::thread thread_;  // last: starts once the rest exists
};

std::string TemporaryFolder() {
  std::string folder;
  {
    auto records = ReadRecords();
    folder = appConfig.TemporaryFolder;
  }
  return ResolveFolder(folder);
}

// A download's temporary file is named by this many random letters and
// digits followed by its creation time in kTempNameLayout.
constexpr int kTempRandomLength = 32;

bool IsDownloadTemporaryName(std::string_view name) {
  if (name.size() != kTempRandomLength + kTempNameLayout.size()) return false;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  for (int i = 0; i < kTempRandomLength; ++i) {
    const char c = name[i];
    if (!digit(c) && !(c >= 'a' && c <= 'z') && !(c >= 'A' && c <= 'Z')) return false;
  }
  for (size_t i = 0; i < kTempNameLayout.size(); ++i) {
    const char c = name[kTempRandomLength + i];
    if (kTempNameLayout[i] == '.' ? c != '.' : !digit(c)) return false;
  }
  return true;
}

// Opens an upload's source without blocking (a named pipe would wait for
// a writer for ever) and refuses, before anything is sent, what is not a
// regular file or is a link to another owner's file. *opened is the file's
// state as opened.
Result<int> OpenSource(const std::string& path, struct stat* opened) {
  Result<int> source = Files().Open(path, O_RDONLY | O_NONBLOCK, 0, "", FinalLink::kFollow);
  if (!source.ok()) return source.status();
  const int fd = *source;
  FileSystem& fs = Files();
  // The listing skipped links to another owner's file, but the entry may
  // have been replaced since, also in the moment between the open and the
  // look at the entry: what stands there now (a file, or a link and the
  // file it leads to) must be the file opened.
  Result<struct stat> held = fs.StatOpen(fd, "");
  Result<struct stat> entry = held.ok() ? fs.Stat(path, FinalLink::kRefuse, "") : held;
  Result<struct stat> target = entry.ok() ? fs.Stat(path, FinalLink::kFollow, "") : entry;
  Status refused = target.status();
  if (refused.ok()) {
    *opened = *held;
    if (!S_ISREG(opened->st_mode)) {
      refused = Status::Error("not a regular file");
    } else if (IsForeignLink(*entry, *opened)) {
      refused = Status::Error("symbolic link and its target have different owners");
    } else if (!SameFile(S_ISLNK(entry->st_mode) ? *target : *entry, *opened)) {
      refused = Status::Error("the file was replaced while it was being opened");
    }
  }
  if (!refused.ok()) {
    Files().CloseQuietly(fd);
    return refused;
  }
  return fd;
}

// How an upload's source stood through its upload.
enum class Source {
  kUnchanged,
  kChanged,             // its name holds another file, or the file changed
  kVanished,            // the file stood still, and its name went
  kChangedAndVanished,  // the file changed, and its name went
};

// After the last byte of an upload was read: read bytes were read from fd,
// which opened holds the state of. The file stood still when they are all
// of it, nothing follows them, and the file by its descriptor still has the
// identity, size and modification time it had when opened; its name must
// still lead to it.
Source CheckSource(int fd, const std::string& path, const struct stat& opened, int64_t read) {
  FileSystem& fs = Files();
  char byte;
  auto at_end = [&] {
    Result<size_t> more = fs.Read(fd, &byte, 1, "");
    return more.ok() && *more == 0;
  };
  auto unchanged = [&] {
    Result<struct stat> now = fs.StatOpen(fd, "");
    return now.ok() && SameFileState(opened, *now);
  };
  const bool still = read == static_cast<int64_t>(opened.st_size) && at_end() && unchanged();
  Result<struct stat> named = fs.Stat(path, FinalLink::kFollow, "");
  if (!named.ok()) {
    if (named.status().os_error() != ENOENT) return Source::kChanged;
    return still ? Source::kVanished : Source::kChangedAndVanished;
  }
  return still && SameFileState(opened, *named) ? Source::kUnchanged : Source::kChanged;
}

// After a download: the read took the size the server gave when it began;
// a byte past that size, more bytes than it, or a size or modification time
// that differs by the end mean the file changed on the server while it was
// read; fewer bytes fail as a short read.
Status CheckReceivedWhole(const ssh::ReadReport& report, uint64_t received) {
  static constexpr std::string_view kChanged = "the file changed on the server while it was being received";
  const uint64_t expected = static_cast<uint64_t>(std::max<int64_t>(report.at_start.size, 0));
  if (report.more || received > expected) return Status::Error(std::string(kChanged));
  if (report.has_end &&
      (report.at_end.size != report.at_start.size || report.at_end.mtime != report.at_start.mtime)) {
    return Status::Error(std::string(kChanged));
  }
  if (received < expected) return Status::Error(Format("short read, %d of %d bytes", received, expected));
  return Status::OK();
}

// The attributes of a download's file once it was read.
const ssh::FileAttributes& AsRead(const ssh::ReadReport& report) {
  return report.has_end ? report.at_end : report.at_start;
}

// An upload that is given up leaves nothing under its name on the server,
// where a part could be taken for the whole file.
void RemoveIncompleteCopy(Session& session, const Transfer& t, const TransferLog& log) {
  if (Status s = session.sftpClient->Remove(t.Remote); s.ok()) {
    log.Info("Incomplete remote file {%s} removed", t.Remote);
  } else {
    log.Warning(Format("Unable to remove incomplete remote file {%s}. Error: %s", t.Remote, s));
  }
}

void LogTestTransfer(const Transfer& t, const TransferLog& log) {
  const bool download = t.Mode.IsDownload();
  std::string line = Format("Will be transfered with test mode off... %s of '%s' to '%s'",
                            t.Mode.String(), download ? t.Remote : t.Local,
                            download ? t.Local : t.Remote);
  if (!t.Backup.empty()) line += Format(" doing backup in '%s'", t.Backup);
  log.Info("%s", line);
}

}  // namespace

void TransferAgent::run(Transfer& t) { RunTransferCommandsOnce(t); }

Result<size_t> TransferReader::Read(void* p, size_t n) {
  Result<size_t> got = Files().Read(fd_, p, n, "");
  if (got.ok()) t_.Progress.fetch_add(static_cast<int64_t>(*got), std::memory_order_relaxed);
  return got;
}

void TransferAgent::Do(const std::shared_ptr<JobTransferQueue>& queue,
                       const std::shared_ptr<const SessionKeys>& keys) {
  std::optional<Session> session;
  std::shared_ptr<qor::Mailbox> slot;  // the mailbox whose slot this run holds
  while (auto next = queue->Pop()) {
    std::shared_ptr<Transfer> t = std::move(*next);
    TransferLog log(*t);
    if (t->Test) {
      LogTestTransfer(*t, log);
      continue;
    }
    if (!session) {
      t->Mailbox->LockSession();
      slot = t->Mailbox;
      t->Start();
      auto opened = StartSFTPSession(t->ProcessID, t->Mailbox, keys->signer, keys->keys);
      if (!opened.ok()) {
        Fail(log, *t, opened.message());
        run(*t);
        break;
      }
      session.emplace(std::move(opened).value());
      queue->AddConsumer();
    }
    t->Start();
    if (t->Mode.IsUpload()) {
      Upload(*session, *t);
    } else {
      Download(*session, *t);
    }
    run(*t);
  }
  if (session) {
    queue->RemoveConsumer();
    session->Close();
    session.reset();
  }
  if (slot) slot->ReleaseSession();
  upload_buffer_.reset();
  ReturnToPool();
}

void TransferAgent::Upload(Session& session, Transfer& t) {
  TransferLog log(t);
  // A file sent before whose move failed is only moved now.
  if (MoveInsteadOfSending(t)) return;
  // A file that could not go to its backup folder would be sent again by
  // every run: such a file is not sent at all.
  RoomReservation room;  // until the move has ended
  if (Status s = t.Backup.empty() ? Status::OK() : CheckMoveFile(t.Local, t.Backup, &room); !s.ok()) {
    Fail(log, t,
         Format("File {%s} not sent: it cannot be moved to backup folder {%s}. Error: %s", t.Local, t.Backup, s));
    return;
  }
  struct stat opened;
  Result<int> source = OpenSource(t.Local, &opened);
  if (!source.ok()) {
    Fail(log, t, Format("Unable to open file {%s}. Error: %s", t.Local, source.status()));
    return;
  }
  // Open until the sent file is moved or removed: its name is checked
  // against it then, and while it is open its inode is not used again.
  const int fd = *source;
  struct CloseSource {
    int fd;
    ~CloseSource() { Files().CloseQuietly(fd); }
  } close_source{fd};
  auto remote = session.sftpClient->Open(t.Remote, O_WRONLY | O_CREAT | O_TRUNC);
  if (!remote.ok()) {
    Fail(log, t, Format("Unable to create remote file {%s}. Error: %s", t.Remote, remote.status()));
    return;
  }
  log.Info("Starting sending of {%s} to {%s}...", t.Local, t.Remote);
  // From here a failure leaves nothing of the file on the server.
  auto abandon = [&](const std::string& message) {
    (void)(*remote)->Close();  // message says what went wrong
    RemoveIncompleteCopy(session, t, log);
    Fail(log, t, message);
  };
  TransferReader reader(fd, t);
  if (!upload_buffer_) upload_buffer_ = std::make_unique_for_overwrite<char[]>(kUploadChunk);
  char* const chunk = upload_buffer_.get();
  Status copied;
  // The size the file had when opened is sent; a file that grows meanwhile
  // is caught by the check below, not sent for as long as it grows.
  int64_t read = 0;
  while (copied.ok() && read < static_cast<int64_t>(opened.st_size)) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(kUploadChunk, opened.st_size - read));
    auto n = reader.Read(chunk, want);
    if (!n.ok()) {
      copied = n.status();
    } else if (*n == 0) {
      break;
    } else {
      read += static_cast<int64_t>(*n);
      copied = (*remote)->Write(std::string_view(chunk, *n), read == static_cast<int64_t>(opened.st_size));
    }
  }
  // The last writes are still in flight: only their answers tell that the
  // data arrived, and the size the server then gives that it was kept.
  Result<ssh::FileAttributes> held = Status::Error("");
  if (copied.ok()) copied = (*remote)->FlushAndStat(&held);
  if (!copied.ok()) {
    abandon(Format("Unable to send file {%s}. Error: %s", t.Local, copied));
    return;
  }
  const Source source_state = CheckSource(fd, t.Local, opened, read);
  if (source_state == Source::kChanged) {
    // Still being written: the next run sends it whole.
    abandon(Format("File {%s} changed while it was being sent and will be sent again", t.Local));
    return;
  }
  if (source_state == Source::kChangedAndVanished) {
    abandon(Format("File {%s} changed while it was being sent and then vanished: it is not sent", t.Local));
    return;
  }
  if (!held.ok()) held = session.sftpClient->Stat(t.Remote);  // a server that refuses it for the handle
  if (!held.ok()) {
    abandon(Format("Unable to send file {%s}. Error: %s", t.Local, held.status()));
    return;
  }
  if (!held->has_size) {
    log.Warning(Format("The server gives no size for {%s}: its copy is not checked", t.Remote));
  } else if (held->size != read) {
    abandon(Format("Unable to send file {%s}. Error: the server holds %d of the %d bytes sent", t.Local, held->size,
                   read));
    return;
  }
  if (t.Mode == ModeUploadAndDelete) {
    // The local copy goes next: the server's must be on its disk first,
    // when the server can be asked for that.
    if (Result<bool> synced = (*remote)->Sync(); !synced.ok()) {
      abandon(Format("Unable to sync remote file {%s}. Error: %s", t.Remote, synced.status()));
      return;
    }
  }
  if (Status s = (*remote)->Close(); !s.ok()) {
    abandon(Format("Fail to close remote file {%s}. Error: %s", t.Remote, s));
    return;
  }
  log.Info("File {%s} sent successfully, bytes %d", t.Local, t.Progress.load());
  if (source_state == Source::kVanished) {
    const std::string gone =
        Format("File {%s} vanished while it was being sent; all it held reached the server", t.Local);
    log.Warning(gone);
    t.End(gone, 0);
    return;
  }
  const bool backup = !t.Backup.empty();
  if (!backup && t.Mode != ModeUploadAndDelete) {
    t.End("", 0);
    return;
  }
  // The upload is confirmed (the remote close succeeded): only now may the
  // local copy go, and only if its name still holds the file that was sent.
  if (backup) {
    log.Info("Moving file {%s} to backup folder {%s}...", t.Local, t.Backup);
  } else {
    log.Info("Removing file {%s}...", t.Local);
  }
  SentFile outcome;
  if (Status s = MoveSentFile(t.Local, backup ? t.Backup : "", opened,
                              Format("[%d-%d] [%s] ", t.ProcessID, t.TransferID, log.mailbox()), &outcome);
      !s.ok()) {
    if (backup) RememberSentNotMoved(t, opened);
    Fail(log, t,
         backup ? Format("Unable to move file {%s} to backup folder {%s}. Error: %s", t.Local, t.Backup, s)
                : Format("Unable to remove file {%s}. Error: %s", t.Local, s));
    return;
  }
  std::string done;
  switch (outcome) {
    case SentFile::kReplaced:
      done = Format("File {%s} was replaced after it was sent: the new file stays and is sent by the next run",
                    t.Local);
      log.Warning(done);
      break;
    case SentFile::kVanished:
      done = Format("File {%s} vanished after it was sent", t.Local);
      log.Warning(done);
      break;
    case SentFile::kMoved:
      done = backup ? Format("File {%s} moved successfully to backup folder", t.Local)
                    : Format("File {%s} removed successfully", t.Local);
      log.Info("%s", done);
      break;
  }
  t.End(done, 0);
}

void TransferAgent::Download(Session& session, Transfer& t) {
  TransferLog log(t);
  const std::string temp =
      Join(TemporaryFolder(), RandomString(kTempRandomLength) + Now().Format(kTempNameLayout));
  // Exclusive and without following links: the name is new, and nothing
  // planted in the temporary folder can redirect the write. Held until the
  // function ends, so that no sweep takes it before it is in place.
  FileHold hold;
  int fd = CreateHeldFile(temp, 0755, &hold);
  if (fd < 0) {
    Fail(log, t, Format("Unable to create temporary file {%s}. Error: %s", temp, LastErrno()));
    return;
  }
  // A failed download takes its temporary file with it: nothing resumes
  // one, and the files of failures would fill the temporary folder.
  auto fail = [&](const std::string& message) {
    (void)Files().Remove(temp, "");  // the message says what went wrong
    Fail(log, t, message);
  };
  auto remote = session.sftpClient->Open(t.Remote, O_RDONLY);
  if (!remote.ok()) {
    Files().CloseQuietly(fd);
    fail(Format("Unable to open remote file {%s}. Error: %s", t.Remote, remote.status()));
    return;
  }
  log.Info("Starting reception of {%s} to {%s}...", t.Remote, t.Local);

  const std::string end_line = AsciiLower(t.EndLine);
  const bool binary = end_line.empty() || end_line == "binary";
  const std::string_view eol = end_line == "windows" ? kWindowsLineEnd : kLinuxLineEnd;
  // The received bytes land in buffer and go to the file in pieces of its
  // size; converted text collects in pending and goes out the same way.
  // The buffer is as large as the file needs (a small file's few bytes
  // need no megabyte).
  const size_t buffer_size = static_cast<size_t>(std::clamp<int64_t>(
      t.Size, static_cast<int64_t>(ssh::kSftpPacket), static_cast<int64_t>(kDownloadBuffer)));
  auto buffer = std::make_unique_for_overwrite<char[]>(buffer_size);
  // A file that fills the buffer more than once is written on a thread of
  // its own.
  std::optional<FileWriter> writer;
  if (t.Size > static_cast<int64_t>(buffer_size)) writer.emplace(fd);
  auto write = [&](std::string_view data) -> Status {
    return writer ? writer->Put(data) : Files().Write(fd, data, "");
  };
  std::string pending;
  LineEndConverter converter(eol);
  auto append = [&](std::string_view run) -> Status {
    if (pending.size() + run.size() > kDownloadBuffer) {
      Status s = write(pending);
      pending.clear();
      if (!s.ok()) return s;
    }
    pending.append(run);
    return Status::OK();
  };
  auto sink = [&](std::string_view data) -> Status {
    t.Progress.fetch_add(static_cast<int64_t>(data.size()), std::memory_order_relaxed);
    if (binary) return write(data);
    return converter.Convert(data, append);
  };
  uint64_t got = 0;
  auto counted = [&](std::string_view data) -> Status {
    got += data.size();
    return sink(data);
  };
  // The listing's size lets the reads go out with the request for the
  // server's own size.
  Result<ssh::ReadReport> read = (*remote)->ReadWhole(static_cast<uint64_t>(std::max<int64_t>(t.Size, 0)),
                                                      {buffer.get(), buffer_size}, counted);
  Status received = read.status();
  if (received.ok()) received = CheckReceivedWhole(*read, got);
  if (received.ok()) received = write(pending);
  if (writer) {
    // Every piece is written (or dropped after an error) before the file
    // is synced or closed.
    Status written = writer->Finish();
    if (received.ok()) received = written;
  }
  if (received.ok()) {
    // A write that the file system reports only at close loses data.
    received = Files().Close(fd, "");
    fd = -1;
  }
  if (!received.ok()) {
    if (fd >= 0) Files().CloseQuietly(fd);
    (void)(*remote)->Close();  // the receive's error is the one to report
    fail(Format("Unable to receive file {%s}. Error: %s", t.Remote, received));
    return;
  }
  if (Status s = (*remote)->Close(); !s.ok()) {
    fail(Format("Fail to close remote file {%s}. Error: %s", t.Remote, s));
    return;
  }
  log.Info("File {%s} received successfully, bytes %d", t.Remote, t.Progress.load());
  // The server's copy goes only once this one is whole on the disk under
  // its name, its folder included, or a power cut could lose the file on
  // both sides.
  const bool removes_remote = t.Mode == ModeDownloadAndDelete;
  if (Status s = MoveFile(temp, t.Local, removes_remote); !s.ok()) {
    fail(Format("Unable to move temporary file {%s} to {%s}. Error: %s", temp, t.Local, s));
    return;
  }
  if (removes_remote) {
    log.Info("Removing file {%s}...", t.Remote);
    // The name may hold another file by now, or more of it: only the file
    // as it was read goes. (The server can say no more than size and
    // modification time to the second.)
    Result<ssh::FileAttributes> now = session.sftpClient->Stat(t.Remote);
    if (!now.ok()) {
      Fail(log, t, Format("Unable to remove file {%s}. Error: %s", t.Remote, now.status()));
      return;
    }
    if (now->size != AsRead(*read).size || now->mtime != AsRead(*read).mtime) {
      const std::string kept =
          Format("File {%s} changed on the server after it was received and is not removed", t.Remote);
      log.Warning(kept);
      t.End(kept, 0);
      return;
    }
    if (Status s = session.sftpClient->Remove(t.Remote); !s.ok()) {
      Fail(log, t, Format("Unable to remove file {%s}. Error: %s", t.Remote, s));
      return;
    }
    const std::string done = Format("File {%s} removed successfully", t.Remote);
    log.Info("%s", done);
    t.End(done, 0);
    return;
  }
  t.End("", 0);
}

void RemoveStaleDownloadFiles() {
  RemoveUnheldFiles(TemporaryFolder(), IsDownloadTemporaryName, "files of unfinished downloads");
}

}  // namespace qor
