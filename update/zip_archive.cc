/*
 * Wraps the ZIP library for writing and reading update packages. ZipWriter::Create makes the file
 * and opens an archive over it. AddFile checks each source at once but registers a callback
 * source, ReadFileSource, so that content is read only when Finish calls zip_close. A read failure
 * there is kept in a Status shared by the writer and every source, so Finish can name the file.
 * ZipReader opens a path or a duplicated descriptor, records every entry's name and declared size
 * up front, and Extract streams one entry to a sink, cut off at that size.
 */
#include "update/zip_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdio>

#include "core/file_system.h"
#include "core/format.h"

namespace qor {
namespace {

// Turns a library error record into a Status carrying the library's message.
Status ZipError(zip_error_t* error) { return Status::Error(zip_error_strerror(error)); }

Status ArchiveError(zip_t* archive) { return ZipError(zip_get_error(archive)); }

// An archive without entries: just the end-of-central-directory record.
// The library removes the file instead of writing one.
constexpr char kEmptyArchive[22] = {'P', 'K', 5, 6};

// A source that reads one file by path when the archive is written and
// keeps the first failure, with the file's name, for the writer.
struct FileSource {
  std::string path;
  std::shared_ptr<Status> first_error;
  int fd = -1;
  zip_error_t error{};
};

// errno is saved first, before any call can change it. Only the first failure is kept because
// first_error is shared by every source of one writer. The source's own error is also set so that
// ZIP_SOURCE_ERROR can report it, and -1 tells the library the command failed.
zip_int64_t Fail(FileSource& src, const char* what, int zip_code) {
  const int err = errno;
  if (src.first_error->ok()) *src.first_error = PosixError(what + (" " + src.path), err);
  zip_error_set(&src.error, zip_code, err);
  return -1;
}

// The library calls this with commands while the archive is written. state is the FileSource made
// by AddFile, which this callback deletes on ZIP_SOURCE_FREE.
zip_int64_t ReadFileSource(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  FileSource& src = *static_cast<FileSource*>(state);
  switch (cmd) {
    case ZIP_SOURCE_OPEN: {
      Result<int> fd = Files().Open(src.path, O_RDONLY, 0, "", FinalLink::kFollow);
      if (!fd.ok()) {
        // Fail reads errno, so the OS error is copied from the Status into errno first.
        errno = fd.status().os_error();
        return Fail(src, "open", ZIP_ER_OPEN);
      }
      src.fd = *fd;
      return 0;
    }
    case ZIP_SOURCE_READ: {
      Result<size_t> n = Files().Read(src.fd, data, static_cast<size_t>(len), "");
      if (!n.ok()) {
        errno = n.status().os_error();
        return Fail(src, "read", ZIP_ER_READ);
      }
      // A count of 0 tells the library the file has ended.
      return static_cast<zip_int64_t>(*n);
    }
    case ZIP_SOURCE_CLOSE:
      if (src.fd >= 0) Files().CloseQuietly(src.fd);
      src.fd = -1;
      return 0;
    case ZIP_SOURCE_STAT: {
      Result<struct stat> st = Files().Stat(src.path, FinalLink::kFollow, "");
      if (!st.ok()) {
        errno = st.status().os_error();
        return Fail(src, "stat", ZIP_ER_READ);
      }
      auto* out = static_cast<zip_stat_t*>(data);
      zip_stat_init(out);
      out->valid = ZIP_STAT_SIZE | ZIP_STAT_MTIME;
      out->size = static_cast<zip_uint64_t>(st->st_size);
      out->mtime = st->st_mtime;
      // The stat command returns how many bytes were written into data.
      return sizeof *out;
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&src.error, data, len);
    case ZIP_SOURCE_FREE:
      if (src.fd >= 0) Files().CloseQuietly(src.fd);
      zip_error_fini(&src.error);
      // Once the library holds the source, this is the only place the state allocated in AddFile
      // is released.
      delete &src;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      // Only reading is offered; any other command falls to the default and fails with
      // ZIP_ER_OPNOTSUPP.
      return ZIP_SOURCE_SUPPORTS_READABLE | ZIP_SOURCE_MAKE_COMMAND_BITMASK(ZIP_SOURCE_SUPPORTS);
    default:
      zip_error_set(&src.error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// Sets the entry's attributes: Unix mode 0755 for an executable source,
// no bits at all (DOS, 0) otherwise.
bool MarkMode(zip_t* archive, zip_uint64_t index, mode_t mode) {
  // The Unix mode sits in the upper 16 bits of the attributes. For example, 0644 has no execute
  // bit, so the entry is marked DOS with 0; 0750 gets (S_IFREG | 0755) << 16 under Unix.
  if ((mode & 0111) == 0) return zip_file_set_external_attributes(archive, index, 0, ZIP_OPSYS_DOS, 0) == 0;
  const zip_uint32_t unix_mode = S_IFREG | 0755;
  return zip_file_set_external_attributes(archive, index, 0, ZIP_OPSYS_UNIX, unix_mode << 16) == 0;
}

}  // namespace

Result<std::unique_ptr<ZipWriter>> ZipWriter::Create(const std::string& path) {
  // The file is made here so it exists with mode 0755; the descriptor is closed at once because
  // the library reopens the file by path.
  Result<int> fd = Files().Open(path, O_WRONLY | O_CREAT | O_TRUNC, 0755, "open " + path);
  if (!fd.ok()) return fd.status();
  Files().CloseQuietly(*fd);
  int code = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (archive == nullptr) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    Status s = ZipError(&error);
    zip_error_fini(&error);
    return s;
  }
  std::unique_ptr<ZipWriter> writer(new ZipWriter);
  writer->path_ = path;
  writer->archive_ = archive;
  // Shared with each FileSource, so the Status outlives sources that the library frees.
  writer->source_error_ = std::make_shared<Status>();
  return writer;
}

ZipWriter::~ZipWriter() {
  if (archive_ != nullptr) zip_discard(archive_);
}

Status ZipWriter::AddFile(const std::string& name, const std::string& source) {
  // Opened now as well, so that a file that cannot be packed ends the walk
  // that found it. O_NONBLOCK keeps a FIFO from stalling the open.
  Result<int> fd = Files().Open(source, O_RDONLY | O_NONBLOCK, 0, "open " + source, FinalLink::kFollow);
  if (!fd.ok()) return fd.status();
  // The type check uses the descriptor just opened, so a link is judged by its target.
  Result<struct stat> st = Files().StatOpen(*fd, "stat " + source);
  Files().CloseQuietly(*fd);
  if (!st.ok()) return st.status();
  if (!S_ISREG(st->st_mode)) return Status::Error(source + ": not a regular file");

  // fd starts at -1 so that CLOSE and FREE skip closing until OPEN succeeds.
  auto* state = new FileSource{source, source_error_, -1, {}};
  zip_error_init(&state->error);
  zip_source_t* src = zip_source_function(archive_, ReadFileSource, state);
  if (src == nullptr) {
    // The library did not take the state, so it is freed here.
    zip_error_fini(&state->error);
    delete state;
    return ArchiveError(archive_);
  }
  zip_int64_t index = zip_file_add(archive_, name.c_str(), src, ZIP_FL_ENC_GUESS);
  if (index < 0) {
    // Freeing the unused source runs ZIP_SOURCE_FREE, which deletes the state.
    zip_source_free(src);
    return ArchiveError(archive_);
  }
  const auto i = static_cast<zip_uint64_t>(index);
  // A DOS time and date of 0 gives every entry the same fixed timestamp, whatever the source's
  // mtime. A compression level of 0 leaves the library's default.
  if (zip_set_file_compression(archive_, i, ZIP_CM_DEFLATE, 0) != 0 ||
      zip_file_set_dostime(archive_, i, 0, 0, 0) != 0 ||
      !MarkMode(archive_, i, st->st_mode)) {
    return ArchiveError(archive_);
  }
  // Counts only fully configured entries; Finish treats zero as the empty case.
  ++entries_;
  return Status::OK();
}

Status ZipWriter::Finish() {
  // archive_ is cleared first so the destructor never discards it a second time, whichever path
  // Finish takes.
  zip_t* archive = archive_;
  archive_ = nullptr;
  // With no entries the library would remove the file, so the archive is dropped and the 22-byte
  // end record is written by hand.
  if (entries_ == 0) {
    zip_discard(archive);
    FileSystem& fs = Files();
    Result<int> fd = fs.Open(path_, O_WRONLY | O_TRUNC, 0, "open " + path_);
    if (!fd.ok()) return fd.status();
    Status written = fs.Write(*fd, std::string_view(kEmptyArchive, sizeof kEmptyArchive), "write " + path_);
    Status closed = fs.Close(*fd, "close " + path_);
    // A write error outranks a close error.
    return written.ok() ? closed : written;
  }
  if (zip_close(archive) != 0) {
    // The source's recorded error comes first because it names the file. The archive is still open
    // after a failed close, so it is discarded.
    Status s = source_error_->ok() ? ArchiveError(archive) : *source_error_;
    zip_discard(archive);
    return s;
  }
  return Status::OK();
}

Result<std::unique_ptr<ZipReader>> ZipReader::Open(const std::string& path, uint64_t size) {
  zip_error_t error;
  zip_error_init(&error);
  // Offset 0 and length size limit the archive to the first size bytes of the file.
  zip_source_t* src = zip_source_file_create(path.c_str(), 0, static_cast<zip_int64_t>(size), &error);
  return FromSource(src, error);
}

Result<std::unique_ptr<ZipReader>> ZipReader::FromSource(zip_source* src, zip_error& error) {
  // A null src means creating it failed, and error already holds why.
  zip_t* archive = src == nullptr ? nullptr : zip_open_from_source(src, ZIP_RDONLY, &error);
  if (archive == nullptr) {
    // A source that fails to open is not taken over, so it is freed here.
    if (src != nullptr) zip_source_free(src);
    Status s = ZipError(&error);
    zip_error_fini(&error);
    return s;
  }
  zip_error_fini(&error);
  std::unique_ptr<ZipReader> reader(new ZipReader);
  // Set before the loop so that an early return inside it still discards the archive through the
  // destructor.
  reader->archive_ = archive;
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (name == nullptr) return ArchiveError(archive);
    reader->names_.emplace_back(name);
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW, &st) != 0) {
      return ArchiveError(archive);
    }
    // An entry that does not say its size is taken to hold nothing: any
    // content it has is more than it declares.
    reader->sizes_.push_back((st.valid & ZIP_STAT_SIZE) != 0 ? st.size : 0);
  }
  return reader;
}

Result<std::unique_ptr<ZipReader>> ZipReader::Open(int fd, uint64_t size) {
  // The copy is close-on-exec; the caller keeps fd, and the FILE owns the copy.
  const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return PosixError("dup", errno);
  FILE* file = fdopen(copy, "rb");
  if (file == nullptr) {
    const int err = errno;
    close(copy);
    return PosixError("fdopen", err);
  }
  zip_error_t error;
  zip_error_init(&error);
  // The source seeks before each read, so sharing the file position with
  // fd does no harm; it closes the duplicate when it is freed.
  zip_source_t* src = zip_source_filep_create(file, 0, static_cast<zip_int64_t>(size), &error);
  // The source did not take file, so it is closed here.
  if (src == nullptr) fclose(file);
  return FromSource(src, error);
}

bool ZipReader::Executable(size_t index) const {
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive_, index, 0, &system, &attributes) != 0) return false;
  // For example, attributes (0100755 << 16) from Unix give 0755 & 0111, which is not zero, so the
  // entry is executable.
  return system == ZIP_OPSYS_UNIX && ((attributes >> 16) & 0111) != 0;
}

std::string ZipReader::NotAFile(size_t index) const {
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive_, index, 0, &system, &attributes) != 0) return "";
  if (system != ZIP_OPSYS_UNIX) return "";
  const mode_t mode = static_cast<mode_t>(attributes >> 16);
  // Mode bits with no file type count as a plain file.
  if ((mode & S_IFMT) == 0 || S_ISREG(mode)) return "";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISDIR(mode)) return "a folder";
  return "a special file";
}

ZipReader::~ZipReader() {
  if (archive_ != nullptr) zip_discard(archive_);
}

Status ZipReader::Extract(size_t index, const std::function<Status(std::string_view)>& sink) {
  zip_file_t* file = zip_fopen_index(archive_, index, 0);
  if (file == nullptr) return ArchiveError(archive_);
  char buf[65536];
  Status result;
  uint64_t total = 0;
  while (true) {
    // A negative count carries the library's error for the entry.
    zip_int64_t n = zip_fread(file, buf, sizeof buf);
    if (n < 0) {
      result = ZipError(zip_file_get_error(file));
      break;
    }
    if (n == 0) break;
    // Nothing beyond the declared size reaches the sink: the declared sizes
    // are what the caller checked against its limits.
    total += static_cast<uint64_t>(n);
    // For example, with a declared size of 100 and 64-byte reads, the second read brings total to
    // 128, so only the first 64 bytes reach the sink.
    if (total > sizes_[index]) {
      result = Status::Error(
          Format("entry {%s} holds more than the %d bytes it declares", names_[index], sizes_[index]));
      break;
    }
    result = sink(std::string_view(buf, static_cast<size_t>(n)));
    if (!result.ok()) break;
  }
  // The entry is closed on every exit from the loop.
  zip_fclose(file);
  return result;
}

}  // namespace qor
