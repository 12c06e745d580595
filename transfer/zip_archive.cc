/*
 * Wraps libzip for writing and reading zip archives. ZipWriter::Create makes the file and opens an
 * archive on it, AddFile queues entries, and Finish writes the archive; a writer destroyed without
 * Finish discards what was queued. ZipReader::Open lists all entry names up front, and Extract
 * streams one entry's bytes to a callback in pieces.
 */
#include "transfer/zip_archive.h"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>

#include "core/format.h"

namespace qor {
namespace {

Status ZipError(zip_error_t* error) { return Status::Error(zip_error_strerror(error)); }

Status ArchiveError(zip_t* archive) { return ZipError(zip_get_error(archive)); }

// An archive without entries: just the end-of-central-directory record.
// The library removes the file instead of writing one.
constexpr char kEmptyArchive[22] = {'P', 'K', 5, 6};

}  // namespace

Result<std::unique_ptr<ZipWriter>> ZipWriter::Create(const std::string& path) {
  // Creating and truncating the file with open first turns an unwritable path into a system error
  // carrying errno, before libzip is involved.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (fd < 0) return PosixError("open " + path, errno);
  close(fd);
  int code = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (archive == nullptr) {
    zip_error_t error;
    // zip_open reports only an integer code, so it is wrapped in a zip_error_t to get its text.
    zip_error_init_with_code(&error, code);
    Status s = ZipError(&error);
    zip_error_fini(&error);
    return s;
  }
  std::unique_ptr<ZipWriter> writer(new ZipWriter);
  writer->path_ = path;
  writer->archive_ = archive;
  return writer;
}

ZipWriter::~ZipWriter() {
  if (archive_ != nullptr) zip_discard(archive_);
}

Status ZipWriter::AddFile(const std::string& name, const std::string& source) {
  zip_error_t error;
  zip_error_init(&error);
  // A start of 0 and a length of -1 take the whole file, which is read when the archive is
  // written, not now.
  zip_source_t* src = zip_source_file_create(source.c_str(), 0, -1, &error);
  if (src == nullptr) {
    Status s = ZipError(&error);
    zip_error_fini(&error);
    return s;
  }
  zip_error_fini(&error);
  zip_int64_t index = zip_file_add(archive_, name.c_str(), src, ZIP_FL_ENC_GUESS);
  if (index < 0) {
    // After a failed add the source still belongs to the caller. After a successful add the
    // archive owns it, so the later failures below leave it alone.
    zip_source_free(src);
    return ArchiveError(archive_);
  }
  const auto i = static_cast<zip_uint64_t>(index);
  // The fixed time and attributes keep the local file's date and mode out of the entry.
  if (zip_set_file_compression(archive_, i, ZIP_CM_DEFLATE, 0) != 0 ||
      zip_file_set_dostime(archive_, i, 0, 0, 0) != 0 ||
      zip_file_set_external_attributes(archive_, i, 0, ZIP_OPSYS_DOS, 0) != 0) {
    return ArchiveError(archive_);
  }
  ++entries_;
  return Status::OK();
}

Status ZipWriter::Finish() {
  zip_t* archive = archive_;
  // The member is cleared first so that the destructor never discards the archive a second time,
  // whichever path returns.
  archive_ = nullptr;
  if (entries_ == 0) {
    zip_discard(archive);
    int fd = open(path_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return PosixError("open " + path_, errno);
    ssize_t n = write(fd, kEmptyArchive, sizeof kEmptyArchive);
    // errno is saved before close can change it. A close error is reported only when the write
    // itself did not fail, and a short write counts as EIO.
    int err = errno;
    if (close(fd) != 0 && n >= 0) return PosixError("close " + path_, errno);
    if (n != static_cast<ssize_t>(sizeof kEmptyArchive)) {
      return PosixError("write " + path_, n < 0 ? err : EIO);
    }
    return Status::OK();
  }
  if (zip_close(archive) != 0) {
    Status s = ArchiveError(archive);
    // The archive is still open after a failed zip_close, so it is discarded here.
    zip_discard(archive);
    return s;
  }
  return Status::OK();
}

Result<std::unique_ptr<ZipReader>> ZipReader::Open(const std::string& path, uint64_t size) {
  zip_error_t error;
  zip_error_init(&error);
  // size limits the source to the first size bytes of the file.
  zip_source_t* src = zip_source_file_create(path.c_str(), 0, static_cast<zip_int64_t>(size), &error);
  zip_t* archive = src == nullptr ? nullptr : zip_open_from_source(src, ZIP_RDONLY, &error);
  if (archive == nullptr) {
    if (src != nullptr) zip_source_free(src);
    Status s = ZipError(&error);
    zip_error_fini(&error);
    return s;
  }
  zip_error_fini(&error);
  std::unique_ptr<ZipReader> reader(new ZipReader);
  reader->archive_ = archive;
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    // reader is destroyed on this return, and its destructor discards archive.
    if (name == nullptr) return ArchiveError(archive);
    reader->names_.emplace_back(name);
  }
  return reader;
}

ZipReader::~ZipReader() {
  if (archive_ != nullptr) zip_discard(archive_);
}

Status ZipReader::Extract(size_t index, const std::function<Status(std::string_view)>& sink) {
  zip_file_t* file = zip_fopen_index(archive_, index, 0);
  if (file == nullptr) return ArchiveError(archive_);
  char buf[65536];
  Status result;
  while (true) {
    zip_int64_t n = zip_fread(file, buf, sizeof buf);
    if (n < 0) {
      result = ZipError(zip_file_get_error(file));
      break;
    }
    if (n == 0) break;
    // Each piece is at most 64 KiB. The first failing sink status ends the loop and is returned
    // once the entry is closed.
    result = sink(std::string_view(buf, static_cast<size_t>(n)));
    if (!result.ok()) break;
  }
  zip_fclose(file);
  return result;
}

}  // namespace qor
