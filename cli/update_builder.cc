/*
 * Builds an update package and records it in the updates.json index of the output folder. The
 * existing index is read first, and a version already listed for the system is refused. Walker
 * then visits every file under the source folder in sorted order; files that LeftOut accepts are
 * added to the zip and to the index entry. When a signing key is given, the finished package's
 * SHA-256 and signature go into the entry. The index is rewritten last. An output folder inside
 * the source is recognised by device and inode and is never packed, nor are the index and the
 * package inside it.
 */
#include "cli/update_builder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <functional>
#include <optional>
#include <vector>

#include "cli/commands.h"
#include "cli/options.h"
#include "core/app.h"
#include "core/build_info.h"
#include "core/logger.h"
#include "core/paths.h"
#include "core/helpers.h"
#include "transfer/update_package.h"
#include "transfer/zip_archive.h"

namespace qor {
namespace {

bool Contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// The exclusion rules, in their order.
bool LeftOut(const std::string& system, const std::string& path) {
  // The extension is lowercased, so "main.GO" is excluded as well.
  const std::string ext = AsciiLower(Ext(path));
  if (ext == ".go" || ext == ".mod" || ext == ".sum" || ext == ".gitignore") return true;
  const std::string lower_path = AsciiLower(path);
  // These are substring tests on the lowercased full path, so "old_config.json.bak" or any file
  // under a folder named "config.json" is left out too.
  if (Contains(lower_path, "build_mac.bat") || Contains(lower_path, "build_linux.bat") ||
      Contains(lower_path, "config.json")) {
    return true;
  }
  const std::string base = AsciiLower(Base(path));
  // For Windows, only a base name of exactly "qor" is dropped. For other systems, any base name
  // containing ".exe" or ".bat" is dropped, e.g. "tool.exe.sig".
  if (system == "windows") return base == "qor";
  return Contains(base, ".exe") || Contains(base, ".bat");
}

// Identifies a folder by device and inode, so the output folder is found even when it is reached
// by a different path string.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};

// A depth-first walk in ascending name order that calls visit for every
// entry that is not a folder, with its path relative to the root. The
// folder skip (when it lies below the root) is not entered; in that
// folder, the names in skip_names are passed over.
class Walker {
 public:
  Walker(FileId skip, std::vector<std::string> skip_names,
         std::function<Status(const std::string& path, const std::string& rel)> visit)
      : skip_(skip), skip_names_(std::move(skip_names)), visit_(std::move(visit)) {}

  Status Walk(const std::string& root) {
    struct stat st;
    // lstat does not follow links, so a root that is a symbolic link is handed to visit as a
    // single file under its base name.
    if (lstat(root.c_str(), &st) != 0) return PosixError("lstat " + root, errno);
    if (!S_ISDIR(st.st_mode)) return visit_(root, Base(root));
    return WalkFolder(root, "", FileId{st.st_dev, st.st_ino});
  }

 private:
  Status WalkFolder(const std::string& path, const std::string& rel, FileId id) {
    Result<std::vector<std::string>> names = ReadNames(path);
    if (!names.ok()) return names.status();
    // The skip names apply only in the output folder itself; elsewhere a file named updates.json
    // is packed.
    const bool output_folder = id == skip_;
    for (const std::string& name : *names) {
      if (output_folder && std::find(skip_names_.begin(), skip_names_.end(), name) != skip_names_.end()) {
        continue;
      }
      const std::string child = Join(path, name);
      const std::string child_rel = rel.empty() ? name : rel + "/" + name;
      struct stat st;
      // Entries are also lstat'ed, so a link to a folder is visited as an entry and never walked,
      // which keeps link loops out of the walk.
      if (lstat(child.c_str(), &st) != 0) return PosixError("lstat " + child, errno);
      Status s;
      if (S_ISDIR(st.st_mode)) {
        const FileId child_id{st.st_dev, st.st_ino};
        // An output folder lying below the root is never entered.
        if (child_id == skip_) continue;
        s = WalkFolder(child, child_rel, child_id);
      } else {
        s = visit_(child, child_rel);
      }
      // The first failing entry stops the whole walk and its status is returned.
      if (!s.ok()) return s;
    }
    return Status::OK();
  }

  static Result<std::vector<std::string>> ReadNames(const std::string& path) {
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) return PosixError("open " + path, errno);
    std::vector<std::string> names;
    // readdir returns null both at the end and on an error; errno is cleared before each call so
    // that only a real error leaves it set.
    errno = 0;
    while (dirent* e = readdir(dir)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(std::move(name));
      errno = 0;
    }
    int err = errno;
    closedir(dir);
    if (err != 0) return PosixError("readdirent " + path, err);
    // A byte-wise sort makes the file order in the package and in the index the same on every run.
    std::sort(names.begin(), names.end());
    return names;
  }

  FileId skip_;
  std::vector<std::string> skip_names_;
  std::function<Status(const std::string&, const std::string&)> visit_;
};

// The index in outFolder; an empty one when the file does not exist.
Result<Updates> ReadIndex(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing index is the first build into this folder and starts an empty one.
    if (errno == ENOENT) return Updates();
    return PosixError("open " + path, errno);
  }
  std::string text;
  char buf[65536];
  ssize_t n;
  // Reads until end of file and retries reads cut by a signal.
  while ((n = read(fd, buf, sizeof buf)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      close(fd);
      return PosixError("read " + path, err);
    }
    text.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return DecodeUpdates(text);
}

Status WriteIndex(const std::string& path, const Updates& updates) {
  const std::string text = EncodeUpdates(updates);
  // O_TRUNC replaces the whole index; the mode applies only when the file is created.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (fd < 0) return PosixError("open " + path, errno);
  // Loops because write may take only part of the text.
  for (size_t done = 0; done < text.size();) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      close(fd);
      return PosixError("write " + path, err);
    }
    done += static_cast<size_t>(n);
  }
  if (close(fd) != 0) return PosixError("close " + path, errno);
  return Status::OK();
}

}  // namespace

Status CreateUpdateVersion(const std::string& system, const std::string& version,
                           const std::string& newVersion, const std::string& srcFolder,
                           const std::string& outFolder, const UpdateKey* signer) {
  const std::string index_path = Join(outFolder, "updates.json");
  Result<Updates> updates = ReadIndex(index_path);
  if (!updates.ok()) return updates.status();
  if (auto sys = updates->Systems.find(system);
      sys != updates->Systems.end() && sys->second.Versions.count(version) != 0) {
    return Status::Error("version already exist");
  }

  const std::string package_name = PackageName(newVersion, system);
  const std::string package_path = Join(outFolder, package_name);
  // The package file is created before the walk and stays on disk when a later step fails.
  Result<std::unique_ptr<ZipWriter>> archive = ZipWriter::Create(package_path);
  if (!archive.ok()) return archive.status();

  FileId output;
  if (struct stat st; stat(outFolder.c_str(), &st) == 0) output = FileId{st.st_dev, st.st_ino};
  UpdatePackage* entry = nullptr;
  Walker walker(output, {"updates.json", package_name},
                [&](const std::string& path, const std::string& rel) -> Status {
                  if (LeftOut(system, path)) return Status::OK();
                  // The entry is made at the first included file. A source with nothing to pack
                  // adds no version entry, but an empty package is still written and the index
                  // rewritten.
                  if (entry == nullptr) {
                    entry = &updates->Systems[system].Versions[version];
                    entry->NewVersion = newVersion;
                    entry->Package = package_name;
                  }
                  entry->Files.push_back(UpdateFile{Base(path), rel});
                  return (*archive)->AddFile(rel, path);
                });
  if (Status s = walker.Walk(srcFolder); !s.ok()) {
    (*archive)->Finish();  // keeps what was packed so far
    return s;
  }
  if (Status s = (*archive)->Finish(); !s.ok()) return s;

  // Hashing happens after Finish so that the digest covers the complete file. Without a key, the
  // entry has no Sha256 or Signature.
  if (entry != nullptr && signer != nullptr) {
    Result<std::string> sha256 = FileSha256(package_path);
    if (!sha256.ok()) return sha256.status();
    Result<std::string> signature =
        signer->Sign(UpdateSigningText(system, version, newVersion, package_name, *sha256));
    if (!signature.ok()) return signature.status();
    entry->Sha256 = std::move(*sha256);
    entry->Signature = std::move(*signature);
  }
  // The index is written only after the package is complete, so it never names an unfinished
  // package.
  return WriteIndex(index_path, *updates);
}

void processCreateUpdate(const Args& args) {
  FlagSet fs("createupdate");
  std::string& system = fs.String("system", kBuildOS, "operating system of the clients to update");
  std::string& version = fs.String("version", "", "current version");
  std::string& newversion = fs.String("newversion", "", "new version");
  std::string& path = fs.String("path", "", "application folder");
  std::string& output = fs.String("output", "", "destination of update files");
  std::string& signkey =
      fs.String("signkey", "", "private key file (PEM, RSA or Ed25519) that signs the package");
  fs.Parse(args);

  if (version.empty()) logger.Fatal("Application version not provided");
  if (newversion.empty()) logger.Fatal("Application new version not provided");
  if (path.empty()) logger.Fatal("Application path not provided");
  // Without -output, the package goes to the parent of the application folder.
  if (output.empty()) output = Join(appPath, "..");

  std::optional<UpdateKey> signer;
  if (!signkey.empty()) {
    // The key is loaded before any work, so a bad key ends the run before a package is created.
    Result<UpdateKey> key = UpdateKey::LoadPrivate(signkey);
    if (!key.ok()) logger.Fatalf("Unable to read signing key {%s}. Error: %s", signkey, key.message());
    signer = std::move(*key);
  }
  Status s = CreateUpdateVersion(system, version, newversion, path, output,
                                 signer ? &*signer : nullptr);
  if (!s.ok()) logger.Fatal(s.message());
}

}  // namespace qor
