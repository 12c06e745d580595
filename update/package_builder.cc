#include "update/package_builder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app.h"
#include "core/ascii.h"
#include "core/build_info.h"
#include "core/file_system.h"
#include "core/logger.h"
#include "core/paths.h"
#include "core/format.h"
#include "crypto/crypt.h"
#include "crypto/sha256.h"
#include "update/package.h"
#include "update/zip_archive.h"

namespace qor {
namespace {

bool Contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// The exclusion rules, in their order.
bool LeftOut(const std::string& system, const std::string& path) {
  const std::string ext = AsciiLower(Ext(path));
  if (ext == ".go" || ext == ".mod" || ext == ".sum" || ext == ".gitignore") return true;
  const std::string lower_path = AsciiLower(path);
  if (Contains(lower_path, "build_mac.bat") || Contains(lower_path, "build_linux.bat") ||
      Contains(lower_path, "config.json")) {
    return true;
  }
  const std::string base = AsciiLower(Base(path));
  if (system == "windows") return base == "qor";
  return Contains(base, ".exe") || Contains(base, ".bat");
}

// Whether rel (relative to the source folder) is something a build leaves
// beside the program: the build system's files, objects and libraries.
bool BuildLeftover(const std::string& rel) {
  static constexpr std::string_view kFolders[] = {"CMakeFiles", "Testing"};
  static constexpr std::string_view kFiles[] = {
      "CMakeCache.txt",        "build.ninja",           ".ninja_deps",  ".ninja_log",
      "cmake_install.cmake",   "CTestTestfile.cmake",   "Makefile",     "compile_commands.json",
      "install_manifest.txt",  "DartConfiguration.tcl",
  };
  for (size_t from = 0; from < rel.size();) {
    size_t slash = rel.find('/', from);
    if (slash == std::string::npos) break;
    const std::string_view element = std::string_view(rel).substr(from, slash - from);
    for (std::string_view f : kFolders) {
      if (element == f) return true;
    }
    from = slash + 1;
  }
  const std::string base = Base(rel);
  for (std::string_view f : kFiles) {
    if (base == f) return true;
  }
  const std::string ext = Ext(base);
  return ext == ".a" || ext == ".o";
}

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
    Result<struct stat> st = Files().Stat(root, FinalLink::kRefuse, "lstat " + root);
    if (!st.ok()) return st.status();
    if (!S_ISDIR(st->st_mode)) return visit_(root, Base(root));
    return WalkFolder(root, "", FileId{st->st_dev, st->st_ino});
  }

 private:
  Status WalkFolder(const std::string& path, const std::string& rel, FileId id) {
    Result<std::vector<std::string>> names = ListFolder(path);
    if (!names.ok()) return names.status();
    const bool output_folder = id == skip_;
    for (const std::string& name : *names) {
      if (output_folder && std::find(skip_names_.begin(), skip_names_.end(), name) != skip_names_.end()) {
        continue;
      }
      const std::string child = Join(path, name);
      const std::string child_rel = rel.empty() ? name : rel + "/" + name;
      Result<struct stat> st = Files().Stat(child, FinalLink::kRefuse, "lstat " + child);
      if (!st.ok()) return st.status();
      Status s;
      if (S_ISDIR(st->st_mode)) {
        const FileId child_id{st->st_dev, st->st_ino};
        if (child_id == skip_) continue;
        s = WalkFolder(child, child_rel, child_id);
      } else {
        s = visit_(child, child_rel);
      }
      if (!s.ok()) return s;
    }
    return Status::OK();
  }

  FileId skip_;
  std::vector<std::string> skip_names_;
  std::function<Status(const std::string&, const std::string&)> visit_;
};

// The content of the file at path; *missing tells whether it does not
// exist. Errors: "open <path>: <reason>", "read <path>: <reason>".
Result<std::string> ReadText(const std::string& path, bool* missing) {
  Result<std::string> text = ReadWholeFile(path, FinalLink::kFollow);
  *missing = text.status().IsNotFound();
  return text;
}

// The index in outFolder; an empty one when the file does not exist.
Result<Updates> ReadIndex(const std::string& path) {
  bool missing = false;
  Result<std::string> text = ReadText(path, &missing);
  if (missing) return Updates();
  if (!text.ok()) return text.status();
  return DecodeUpdates(*text);
}

// The state of the application folder src as its own "config.json" names
// it; without a readable one, the usual folder names alone.
AppState SourceState(const std::string& src) {
  std::error_code ignored;
  const std::string app = std::filesystem::absolute(src, ignored).string();
  std::vector<std::string> configured;
  bool missing = false;
  if (Result<std::string> text = ReadText(Join(src, "config.json"), &missing); text.ok()) {
    nlohmann::json config = nlohmann::json::parse(*text, nullptr, false);
    if (config.is_object()) {
      for (const char* key : {"logs_folder", "temporary_folder", "keys_folder"}) {
        auto it = config.find(key);
        if (it != config.end() && it->is_string()) configured.push_back(it->get<std::string>());
      }
    }
  }
  return AppState(app.empty() ? src : app, configured);
}

// A new file under a unique hidden name beside the file it will replace
// (mode 0755), removed when it goes unless it was renamed into place.
class PendingFile {
  // Random bytes in the name (two hex digits each), and how many names
  // Create tries before it gives up on names that are taken.
  static constexpr size_t kRandomBytes = 4;
  static constexpr int kNameTries = 10;

 public:
  explicit PendingFile(const std::string& final_path) : final_(final_path) {}
  ~PendingFile() {
    if (!path_.empty()) (void)Files().Remove(path_, "");  // only a leftover of a failed build
  }
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  // Makes the file, empty. Errors: "create <path>: <reason>".
  Status Create() {
    for (int tries = 1;; ++tries) {
      const std::string random = RandomHex(kRandomBytes);
      if (random.empty()) return Status::Error("create " + final_ + ": no random source");
      const std::string name = Join(Dir(final_), Format(".%s.%s", Base(final_), random));
      Result<int> fd = Files().Open(name, O_WRONLY | O_CREAT | O_EXCL, 0600, "create " + name);
      if (!fd.ok()) {
        if (fd.status().os_error() == EEXIST && tries < kNameTries) continue;
        return fd.status();
      }
      path_ = name;
      Status s = Files().ChangeMode(*fd, 0755, "chmod " + path_);
      Files().CloseQuietly(*fd);
      return s;
    }
  }
  const std::string& path() const { return path_; }

  // Renames it over the final name.
  Status Commit() {
    if (Status s = Files().Rename(path_, final_, "rename " + path_ + " " + final_); !s.ok()) return s;
    path_.clear();
    return Status::OK();
  }

 private:
  std::string final_;
  std::string path_;
};

Status WriteIndex(const std::string& path, const Updates& updates) {
  const std::string text = EncodeUpdates(updates);
  FileSystem& fs = Files();
  Result<int> fd = fs.Open(path, O_WRONLY | O_TRUNC, 0, "open " + path);
  if (!fd.ok()) return fd.status();
  Status s = fs.Write(*fd, text, "write " + path);
  if (s.ok()) s = fs.Sync(*fd, "sync " + path);
  if (!s.ok()) {
    fs.CloseQuietly(*fd);
    return s;
  }
  return fs.Close(*fd, "close " + path);
}

// The entry of updates (system and version) whose package is named
// package, if any.
std::optional<std::pair<std::string, std::string>> EntryUsing(const Updates& updates,
                                                               const std::string& package) {
  for (const auto& [system, versions] : updates.Systems) {
    for (const auto& [version, entry] : versions.Versions) {
      if (entry.Package == package) return std::pair{system, version};
    }
  }
  return std::nullopt;
}

// Reads the finished archive at path back through fd: its entries must be
// the targets of files, in order, and each must extract with its checksum
// intact.
Status CheckPackage(int fd, const std::string& path, const std::vector<UpdateFile>& files) {
  Result<struct stat> st = Files().StatOpen(fd, "stat " + path);
  if (!st.ok()) return st.status();
  Result<std::unique_ptr<ZipReader>> archive = ZipReader::Open(fd, static_cast<uint64_t>(st->st_size));
  if (!archive.ok()) return Status::Error(Format("package %s: %s", path, archive.message()));
  const std::vector<std::string>& names = (*archive)->Names();
  bool same = names.size() == files.size();
  for (size_t i = 0; same && i < names.size(); ++i) same = names[i] == files[i].Target;
  if (!same) return Status::Error(Format("package %s: entries do not match the file list", path));
  for (size_t i = 0; i < names.size(); ++i) {
    Status s = (*archive)->Extract(i, [](std::string_view) { return Status::OK(); });
    if (!s.ok()) return Status::Error(Format("package %s: entry %s: %s", path, names[i], s.message()));
  }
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
  // A package that an entry names is published: clients check it against
  // that entry's checksum, so it is never rewritten.
  if (Files().Stat(package_path, FinalLink::kRefuse, "").ok()) {
    if (auto used = EntryUsing(*updates, package_name)) {
      return Status::Error(Format("package {%s} already exists and the entry for version {%s} of system {%s} uses it",
                                  package_name, used->second, used->first));
    }
  }

  // Both files are written under temporary names and renamed into place
  // only when complete, so a failure leaves the output folder as it was.
  PendingFile package_file(package_path), index_file(index_path);
  if (Status s = package_file.Create(); !s.ok()) return s;
  if (Status s = index_file.Create(); !s.ok()) return s;
  Result<std::unique_ptr<ZipWriter>> archive = ZipWriter::Create(package_file.path());
  if (!archive.ok()) return archive.status();

  FileId output;
  if (Result<struct stat> st = Files().Stat(outFolder, FinalLink::kFollow, ""); st.ok()) {
    output = FileId{st->st_dev, st->st_ino};
  }
  const AppState state = SourceState(srcFolder);
  UpdatePackage* entry = nullptr;
  Walker walker(output,
                {"updates.json", package_name, Base(package_file.path()), Base(index_file.path())},
                [&](const std::string& path, const std::string& rel) -> Status {
                  if (LeftOut(system, path) || state.Holds(rel) || BuildLeftover(rel)) {
                    return Status::OK();
                  }
                  // The signed text holds one target per line.
                  if (rel.find('\n') != std::string::npos) {
                    return Status::Error(path + ": line feed in name");
                  }
                  if (entry == nullptr) {
                    entry = &updates->Systems[system].Versions[version];
                    entry->NewVersion = newVersion;
                    entry->Package = package_name;
                  }
                  entry->Files.push_back(UpdateFile{Base(path), rel});
                  return (*archive)->AddFile(rel, path);
                });
  if (Status s = walker.Walk(srcFolder); !s.ok()) return s;
  if (Status s = (*archive)->Finish(); !s.ok()) return s;

  {
    Result<int> opened = Files().Open(package_file.path(), O_RDONLY, 0, "open " + package_file.path());
    if (!opened.ok()) return opened.status();
    const int fd = *opened;
    Status s = CheckPackage(fd, package_file.path(), entry ? entry->Files : std::vector<UpdateFile>{});
    if (s.ok()) s = Files().Sync(fd, "sync " + package_file.path());
    if (s.ok() && entry != nullptr && signer != nullptr) {
      Result<std::string> sha256 = FileSha256(fd, package_file.path());
      std::vector<std::string> targets;
      for (const UpdateFile& f : entry->Files) targets.push_back(f.Target);
      Result<std::string> signature =
          sha256.ok() ? signer->Sign(UpdateSigningText(system, version, newVersion, package_name,
                                                       *sha256, targets))
                      : Result<std::string>(sha256.status());
      if (signature.ok()) {
        entry->Sha256 = std::move(*sha256);
        entry->Signature = std::move(*signature);
      } else {
        s = signature.status();
      }
    }
    Files().CloseQuietly(fd);
    if (!s.ok()) return s;
  }
  if (Status s = WriteIndex(index_file.path(), *updates); !s.ok()) return s;
  if (Status s = package_file.Commit(); !s.ok()) return s;
  if (Status s = index_file.Commit(); !s.ok()) return s;
  // The renames above last once the folder is synced.
  return Files().SyncFolder(outFolder, "sync " + outFolder);
}

}  // namespace qor
