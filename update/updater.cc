#include "update/updater.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include "core/ascii.h"
#include "core/build_info.h"
#include "core/config.h"
#include "core/file_system.h"
#include "core/folders.h"
#include "core/format.h"
#include "core/logger.h"
#include "core/paths.h"
#include "core/process.h"
#include "core/unicode.h"
#include "crypto/crypt.h"
#include "crypto/secret.h"
#include "crypto/sha256.h"
#include "portal/provisioning.h"
#include "portal/servers.h"
#include "update/build_settings.h"
#include "update/package.h"
#include "update/signature.h"
#include "update/zip_archive.h"

namespace qor {
namespace {

std::string Setting(const char* name, const char* build_default) {
  const char* value = std::getenv(name);
  if (value != nullptr && *value != '\0') return value;
  return build_default;
}

// Reads the whole remote file, or sets *too_large and stops once it holds
// more than limit bytes.
Result<std::string> ReadRemoteFile(ssh::Sftp& sftp, const std::string& path, size_t limit,
                                   bool* too_large) {
  Result<std::unique_ptr<ssh::File>> file = sftp.Open(path, O_RDONLY);
  if (!file.ok()) return file.status();
  std::string text;
  std::vector<char> buffer(ssh::kSftpPacket * 4);
  Status s = (*file)->ReadAll(buffer, [&](std::string_view piece) {
    if (piece.size() > limit - text.size()) {
      *too_large = true;
      return Status::Error("too large");
    }
    text.append(piece);
    return Status::OK();
  });
  if (*too_large) return std::string();
  if (!s.ok()) return s;
  return text;
}

// unlink and rename that count a missing file as done.
Status RemoveIfExists(const std::string& path) {
  Status s = Files().Remove(path, "remove " + path);
  return s.IsNotFound() ? Status::OK() : s;
}

Status RenameIfExists(const std::string& from, const std::string& to) {
  Status s = Files().Rename(from, to, "rename " + from + " " + to);
  return s.IsNotFound() ? Status::OK() : s;
}

// One replaced file: its destination, whose old content (if it had one)
// waits in dest + ".old".
struct Applied {
  std::string dest;
};

// Makes the renames and removals in the folders of applied durable: each
// destination's folder and those above it up to the application folder (a
// folder made for a new file is itself a new entry of its parent). The
// first failure is returned; every folder is tried.
Status SyncFolders(const std::vector<Applied>& applied) {
  const std::string app = Clean(appPath);
  std::set<std::string> folders{app};
  for (const Applied& a : applied) {
    for (std::string d = Dir(a.dest); d.size() > app.size() && folders.insert(d).second; d = Dir(d)) {
    }
  }
  Status first = Status::OK();
  for (const std::string& folder : folders) {
    if (Status s = Files().SyncFolder(folder, "sync " + folder); !s.ok() && first.ok()) first = s;
  }
  return first;
}

// Writes the entry into dest + ".new", complete and flushed to disk: mode
// 0755 when the archive marks it executable, 0644 otherwise.
Status WriteNewFile(ZipReader& archive, size_t index, const std::string& fresh) {
  if (Status s = RemoveIfExists(fresh); !s.ok()) return s;
  FileSystem& fs = Files();
  Result<int> opened = fs.Open(fresh, O_WRONLY | O_CREAT | O_EXCL, 0600, "open " + fresh);
  if (!opened.ok()) return opened.status();
  const int fd = *opened;
  const std::string context = "write " + fresh;
  Status s = fs.ChangeMode(fd, archive.Executable(index) ? 0755 : 0644, "chmod " + fresh);
  if (s.ok()) {
    s = archive.Extract(index, [&](std::string_view piece) { return fs.Write(fd, piece, context); });
  }
  if (s.ok()) s = fs.Sync(fd, "sync " + fresh);
  if (Status closed = fs.Close(fd, "close " + fresh); s.ok()) s = closed;
  if (!s.ok()) (void)fs.Remove(fresh, "");  // the failure to report is the one above
  return s;
}

void Rollback(const std::vector<Applied>& applied) {
  logger.LogInfo("Update failed, running rollback...");
  for (const Applied& a : applied) {
    logger.LogInfof("Rollbacking file {%s}...", a.dest);
    const std::string fresh = a.dest + ".new";
    Status s = RenameIfExists(a.dest, fresh);
    if (s.ok()) s = RenameIfExists(a.dest + ".old", a.dest);
    if (s.ok()) s = RemoveIfExists(fresh);
    if (!s.ok()) logger.LogWarningf("Unable to rollback file {%s}. Error: %s", a.dest, s.message());
  }
  if (Status s = SyncFolders(applied); !s.ok()) {
    logger.LogWarningf("Unable to sync the application folder. Error: %s", s.message());
  }
}

// The new files are in place: removes the old ones. Success is claimed
// only when every step worked.
void RemoveOldFiles(const std::vector<Applied>& applied) {
  bool clean = true;
  for (const Applied& a : applied) {
    logger.LogInfof("Removing old file {%s}...", a.dest);
    if (Status s = RemoveIfExists(a.dest + ".old"); !s.ok()) {
      logger.LogWarningf("Unable to remove old file {%s}. Error: %s", a.dest, s.message());
      clean = false;
    }
  }
  if (Status s = SyncFolders(applied); !s.ok()) {
    logger.LogWarningf("Unable to sync the application folder. Error: %s", s.message());
    clean = false;
  }
  if (clean) {
    logger.LogInfo("Update completed successfully, you must restart application to use new version");
  } else {
    logger.LogWarning(
        "Update installed with the errors above, you must restart application to use new version");
  }
}

// A matching entry of the archive and where it goes.
struct Extraction {
  size_t index;
  std::string dest;
};

// The state of this application folder, with the folder names of the
// running configuration.
AppState InstalledState() {
  auto l = ReadRecords();
  return AppState(appPath, {appConfig.LogsFolder, appConfig.TemporaryFolder, appConfig.KeysFolder});
}

// The entries of archive that package lists, in archive order, each
// checked before anything is touched; on a refused package *problem says
// why: an entry of the archive that is a link or other special file, a
// listed entry that may not be written (UpdateEntryProblem), listed entries
// that declare more than kMaxExtractedSize together.
std::vector<Extraction> PlanExtraction(const ZipReader& archive, const UpdatePackage& package,
                                       std::string* problem) {
  std::vector<Extraction> plan;
  std::set<std::string> seen;
  const AppState state = InstalledState();
  const std::vector<std::string>& names = archive.Names();
  uint64_t total = 0;
  for (size_t i = 0; i < names.size(); ++i) {
    // Extraction writes plain files only: a link's target would become a
    // file's content, a device or pipe a file of whatever it stands for.
    if (std::string kind = archive.NotAFile(i); !kind.empty()) {
      *problem = Format("invalid package entry {%s}: %s", names[i], kind);
      return {};
    }
    bool listed = false;
    for (const UpdateFile& f : package.Files) listed = listed || f.Target == names[i];
    if (!listed) continue;
    if (std::string why = UpdateEntryProblem(appPath, names[i], seen, state); !why.empty()) {
      *problem = Format("invalid package entry {%s}: %s", names[i], why);
      return {};
    }
    total += std::min(archive.Size(i), kMaxExtractedSize + 1);
    if (total > kMaxExtractedSize) {
      *problem = "the package's files add up to more than 1 GiB";
      return {};
    }
    plan.push_back(Extraction{i, Join(appPath, names[i])});
  }
  return plan;
}

// Why the new program written at path does not run, or "" when it does:
// "<program> version" must end with status 0 within kProgramCheckTimeout.
std::string ProgramProblem(const std::string& path) {
  Result<ExitStatus> ran = RunProcessWithin({path, "version"}, kProgramCheckTimeout);
  if (!ran.ok()) return ran.message();
  if (!ran->success()) return Format("{%s version} ended with %s", path, ran->String());
  return "";
}

// Replaces the files of plan with their entries. Every new file is written
// and synced beside its destination before any destination changes, the
// program first: a program that does not run refuses the package (*refusal
// says why) before anything else is written. Then all are renamed into
// place, the replaced files kept as "<file>.old" until every new file is
// in place. On any failure nothing stays replaced: the new files go, what
// was replaced is put back, and the failure is returned.
Status ApplyPackage(ZipReader& archive, std::vector<Extraction> plan, std::string* refusal) {
  logger.LogInfo("Applying updates...");
  std::stable_partition(plan.begin(), plan.end(),
                        [&](const Extraction& e) { return archive.Names()[e.index] == kProgramTarget; });
  // The new content goes beside each file and is renamed over it, so a
  // running program (this one included) is never truncated in place.
  auto fresh = [](const Extraction& e) { return e.dest + ".new"; };
  size_t written = 0;  // plan[0, written) have their new file
  auto discard = [&](size_t from) {
    for (size_t k = from; k < written; ++k) (void)Files().Remove(fresh(plan[k]), "");  // already failed
  };
  for (const Extraction& e : plan) {
    const std::string& name = archive.Names()[e.index];
    logger.LogInfof("Extracting file {%s}...", name);
    Status s = Status::OK();
    if (Result<std::string> folder = CreateFolderIfNotExist(Dir(e.dest)); !folder.ok()) s = folder.status();
    if (s.ok()) s = WriteNewFile(archive, e.index, fresh(e));
    if (!s.ok()) {
      discard(0);
      logger.LogInfo("Update failed, no file was replaced");
      return s;
    }
    ++written;
    if (name != kProgramTarget) continue;
    if (std::string why = ProgramProblem(fresh(e)); !why.empty()) {
      discard(0);
      *refusal = Format("the new program {%s} does not run: %s", name, why);
      return Status::OK();
    }
  }

  std::vector<Applied> applied;
  for (size_t k = 0; k < plan.size(); ++k) {
    const std::string& dest = plan[k].dest;
    // A leftover that cannot be removed makes the rename below fail, and
    // that failure is reported.
    (void)RemoveIfExists(dest + ".old");
    Status s = Files().Rename(dest, dest + ".old", "rename " + dest);
    if (s.IsNotFound()) s = Status::OK();
    if (s.ok()) {
      applied.push_back(Applied{dest});
      s = Files().Rename(fresh(plan[k]), dest, "rename " + fresh(plan[k]));
    }
    if (!s.ok()) {
      // This entry's new file goes with the rollback (renamed in place or
      // not, it ends as dest + ".new" and is removed); the later ones here.
      if (applied.size() == k) (void)Files().Remove(fresh(plan[k]), "");
      discard(k + 1);
      Rollback(applied);
      return s;
    }
  }
  // The new files count as installed only once their names are on disk;
  // until then the old ones must stay to be put back.
  if (Status s = SyncFolders(applied); !s.ok()) {
    Rollback(applied);
    return s;
  }
  RemoveOldFiles(applied);
  return Status::OK();
}

// An open file descriptor, closed when it goes.
struct OwnedFd {
  int fd = -1;
  ~OwnedFd() {
    if (fd >= 0) Files().CloseQuietly(fd);
  }
};

// A new file for the download in folder, named prefix, a dot and 16 random
// hex digits (its path goes to *path, its descriptor to *out): created
// exclusively, never through a link, readable by this account only.
// Errors: "create <path>: <reason>".
Status CreateDownloadFile(const std::string& folder, const std::string& prefix, std::string* path,
                          OwnedFd* out) {
  for (int tries = 0;; ++tries) {
    const std::string random = RandomHex(8);
    if (random.empty()) return Status::Error("create " + Join(folder, prefix) + ": no random source");
    const std::string candidate = Join(folder, prefix + "." + random);
    Result<int> fd = Files().Open(candidate, O_RDWR | O_CREAT | O_EXCL, 0600, "create " + candidate);
    if (fd.ok()) {
      *path = candidate;
      out->fd = *fd;
      return Status::OK();
    }
    if (fd.status().os_error() != EEXIST || tries == 9) return fd.status();
  }
}

// Downloads the remote package of the announced size expected into the
// open file fd (called local in errors), accepting exactly that size.
Status Download(ssh::Sftp& sftp, const std::string& remote, uint64_t expected,
                const std::string& local, int fd) {
  Result<std::unique_ptr<ssh::File>> file = sftp.Open(remote, O_RDONLY);
  if (!file.ok()) return file.status();
  logger.LogInfo("Starting download of updates...");
  uint64_t written = 0;
  const std::string context = "write " + local;
  std::vector<char> buffer(1 << 20);
  Status s = (*file)->ReadAll(buffer, [&](std::string_view piece) -> Status {
    if (piece.size() > expected - written) {
      return Status::Error(Format("package larger than its announced %d bytes", expected));
    }
    written += piece.size();
    return Files().Write(fd, piece, context);
  });
  if (s.ok() && written != expected) {
    s = Status::Error(Format("package shorter than its announced %d bytes", expected));
  }
  // Every byte is in and counted, and the package's signature is checked
  // next: how the server answers the close of a file read tells nothing.
  (void)(*file)->Close();
  return s;
}

std::vector<std::string> Targets(const UpdatePackage& package) {
  std::vector<std::string> targets;
  for (const UpdateFile& f : package.Files) targets.push_back(f.Target);
  return targets;
}

// Why the package downloaded into the open file fd may not be applied, or
// "" when it may.
std::string PackageProblem(int fd, const std::string& local, const std::string& version,
                           const UpdatePackage& package, const UpdateKey& key) {
  Result<std::string> sha256 = FileSha256(fd, local);
  if (!sha256.ok()) return sha256.message();
  if (*sha256 != AsciiLower(package.Sha256)) return "package checksum does not match";
  const std::string text = UpdateSigningText(kBuildOS, version, package.NewVersion, package.Package,
                                             *sha256, Targets(package));
  Status s = key.Verify(text, package.Signature);
  if (s.ok()) return "";
  // A signature over the older text, which left the file list out, is
  // refused too; it only earns a clearer message.
  const std::string older =
      UpdateSigningTextWithoutTargets(kBuildOS, version, package.NewVersion, package.Package, *sha256);
  if (key.Verify(older, package.Signature).ok()) {
    return "the package is signed without its file list and must be signed again";
  }
  return s.message();
}

Time OneDayBefore(const Time& t) {
  const Time::Civil c = t.Fields();
  return Time::Date(static_cast<int>(c.year), c.month, c.day - 1, c.hour, c.minute, c.second,
                    c.nanos, t.zone());
}

// Serialises the update checks of this process: the files beside each
// destination have fixed names.
std::mutex update_mu;
std::mutex check_mu;

}  // namespace

std::string UpdateUser() { return Setting("QOR_UPDATE_USER", kBuildUpdateUser); }
std::string UpdatePassword() { return Setting("QOR_UPDATE_PASSWORD", kBuildUpdatePassword); }
std::string UpdateKeyFile() { return Setting("QOR_UPDATE_KEY", kBuildUpdateKey); }
std::string UpdatePublicKeyFile() { return Setting("QOR_UPDATE_PUBLIC_KEY", kBuildUpdatePublicKey); }

std::string UpdateEntryProblem(const std::string& app, const std::string& name,
                               std::set<std::string>& seen, const AppState& state) {
  if (name.empty()) return "empty name";
  if (name.find('\0') != std::string::npos) return "NUL in name";
  if (name.find('\\') != std::string::npos) return "backslash in name";
  if (name.front() == '/') return "absolute path";
  for (size_t from = 0; from <= name.size();) {
    size_t slash = name.find('/', from);
    if (slash == std::string::npos) slash = name.size();
    const std::string_view element = std::string_view(name).substr(from, slash - from);
    if (element.empty()) return "empty path element";
    if (element == "." || element == "..") return "\".\" or \"..\" in path";
    from = slash + 1;
  }
  const std::string dest = Clean(Join(app, name));
  const std::string root = app == "/" ? "/" : app + "/";
  if (dest.compare(0, root.size(), root) != 0 || dest.size() == root.size()) {
    return "outside the application folder";
  }
  if (!seen.insert(dest).second) return "duplicate target";
  if (state.Holds(name)) return "application state, not a program file";
  // Nothing on the way may be a link: it could lead the write elsewhere.
  for (size_t slash = root.size(); slash != std::string::npos;) {
    slash = dest.find('/', slash + 1);
    const std::string part = dest.substr(0, slash);
    Result<struct stat> st = Files().Stat(part, FinalLink::kRefuse, "");
    if (!st.ok()) break;  // nothing further exists
    if (S_ISLNK(st->st_mode)) return Format("symbolic link on the way {%s}", part);
    if (part == dest && S_ISDIR(st->st_mode)) return "an existing folder";
  }
  return "";
}

Result<UpdateServer> UpdateAccount(const std::string& address) {
  UpdateServer server;
  server.Address = address;
  server.Port = 22;
  // Not `= "/"`: g++ 12 gives a false -Wrestrict warning on that here.
  server.Path.assign(1, '/');
  server.User = UpdateUser();
  server.Password = UpdatePassword();
  if (const std::string key_file = UpdateKeyFile(); !key_file.empty()) {
    Result<std::string> key = ReadSecretFile(key_file, FinalLink::kFollow);
    if (!key.ok()) {
      return Status::Error(Format("unable to read update key {%s}. Error: %s", key_file, key.message()));
    }
    server.PrivateKey = std::move(*key);
  }
  return server;
}

Result<ssh::PrivateKey> SFTPUpdater::loadPrivateKeyData(std::string_view pem,
                                                        const std::string& passphrase) {
  return LoadPrivateKeyData(pem, passphrase);
}

Result<std::unique_ptr<Connection>> openConnection(const UpdateServer& server) {
  Result<std::unique_ptr<Connection>> direct =
      Connection::DialTcp(server.Address, server.Port, updateDialTimeout);
  if (direct.ok() || !appConfig.IsProxyEnabled()) return direct;
  const ProxySettings proxy = ConfiguredProxy();
  Result<std::string> password = proxy.ClearPassword();
  if (!password.ok()) return password.status();
  Result<std::unique_ptr<Connection>> tunnel =
      ProxyConnection("SFTP", proxy, *password, server.Address, server.Port, updateDialTimeout);
  Wipe(*password);
  return tunnel;
}

Result<UpdateSession> SFTPUpdater::startSFTPSession() {
  // The update server's host key is checked as a mailbox with -secure
  // checks its server's: only a key of the authorized-keys file listed for
  // "<address>:<port>" is accepted, before any credential is sent.
  std::string authorized_path;
  {
    auto l = ReadRecords();
    authorized_path = appConfig.AuthorizedKeys;
  }
  Result<std::vector<AuthorizedKey>> keys = LoadAuthorizedKeys(authorized_path);
  if (!keys.ok()) {
    return Status::Error(Format("unable to start connection and check updates. Error: %s", keys.message()));
  }
  std::string why = "no update server";
  for (const UpdateServer& server : Servers) {
    ssh::PrivateKey signer;
    if (!server.PrivateKey.empty()) {
      Result<ssh::PrivateKey> key = loadPrivateKeyData(server.PrivateKey, server.PrivateKeyPassword);
      if (!key.ok()) {
        why = key.message();
        continue;
      }
      signer = std::move(*key);
    }
    std::string password;
    if (!server.Password.empty()) {
      // The build's own secret, stored under the built-in passphrase: a
      // machine's QOR_MACHINE_KEY applies to its configuration only.
      Result<std::string> clear = Decrypt(server.Password, BuiltInMachineKey());
      if (!clear.ok()) {
        why = Format("unable to decrypt the update password with the build's passphrase: %s", clear.message());
        continue;
      }
      password = std::move(*clear);
    }
    WipeOnExit wipe(password);

    Result<std::unique_ptr<Connection>> conn = openConnection(server);
    if (!conn.ok()) {
      why = conn.message();
      continue;
    }
    if (!(*conn)->is_tls()) {
      // Small buffers, and Nagle's algorithm left on: an update session
      // moves one file once a day.
      int size = kUpdateSocketBuffer;
      setsockopt((*conn)->socket_fd(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
      setsockopt((*conn)->socket_fd(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    }
    Result<int> fd = (*conn)->SshFd();
    if (!fd.ok()) {
      why = fd.message();
      continue;
    }
    const std::string hostname = Format("%s:%d", server.Address, server.Port);
    ssh::ClientOptions options;
    options.user = server.User;
    options.host = server.Address;
    options.host_key_algorithms = PinnedHostKeyAlgorithms(hostname, *keys);
    // The handshake is bounded like the mailbox sessions'.
    options.timeout = GetSessionTimings().timeout;
    Result<std::unique_ptr<ssh::Client>> client = ssh::Client::Connect(*fd, options);
    if (!client.ok()) {
      why = client.message();
      continue;
    }
    Result<ssh::PublicKey> server_key = (*client)->ServerKey();
    Status known = server_key.ok() ? verifyHostKey(hostname, *server_key, true, *keys, 0, "update")
                                   : server_key.status();
    if (!known.ok()) {
      why = known.message();
      continue;
    }
    bool authenticated = false;
    if (!signer.empty()) {
      Result<ssh::AuthResult> r = (*client)->AuthenticatePublicKey(signer);
      authenticated = r.ok() && *r == ssh::AuthResult::kSuccess;
    }
    if (!authenticated) {
      Result<ssh::AuthResult> r = (*client)->AuthenticatePassword(password);
      authenticated = r.ok() && *r == ssh::AuthResult::kSuccess;
    }
    if (!authenticated) {
      why = "authentication refused";
      continue;
    }
    Result<std::unique_ptr<ssh::Sftp>> sftp = (*client)->StartSftp();
    if (!sftp.ok()) {
      why = sftp.message();
      continue;
    }
    UpdateSession out;
    out.session.conn = std::move(*conn);
    out.session.sshClient = std::move(*client);
    out.session.sftpClient = std::move(*sftp);
    out.server = server;
    return out;
  }
  return Status::Error(Format("unable to start connection and check updates. Error: %s", why));
}

Status SFTPUpdater::Update(ApplicationInfo& app) {
  std::lock_guard serial(update_mu);
  std::string version;
  {
    // Pages read NewVersion while this runs.
    auto l = ReadRecords();
    if (!app.NewVersion.empty()) return Status::OK();
    version = app.Version;
  }
  logger.LogInfo("Checking for updates...");
  Result<UpdateSession> opened = startSFTPSession();
  if (!opened.ok()) return opened.status();
  ssh::Sftp& sftp = *opened->session.sftpClient;
  const UpdateServer& server = opened->server;

  bool too_large = false;
  Result<std::string> text =
      ReadRemoteFile(sftp, Join(server.Path, "updates.json"), kMaxUpdatesJsonSize, &too_large);
  if (!text.ok()) return text.status();
  if (too_large) {
    logger.LogWarning("update not applied: updates.json is larger than 1 MiB");
    return Status::OK();
  }
  Result<Updates> updates = DecodeUpdates(*text);
  if (!updates.ok()) return updates.status();
  auto system = updates->Systems.find(kBuildOS);
  if (system == updates->Systems.end()) {
    logger.LogInfof("No updates found for operating system {%s}", kBuildOS);
    return Status::OK();
  }
  auto found = system->second.Versions.find(version);
  if (found == system->second.Versions.end()) {
    logger.LogInfof("No updates found for version {%s}", version);
    return Status::OK();
  }
  const UpdatePackage& package = found->second;
  logger.LogInfof("Update found for version {%s}, the new version is {%s}", version,
                  package.NewVersion);

  // Nothing is downloaded that could not be verified.
  if (package.Sha256.empty() || package.Signature.empty()) {
    logger.LogWarning("update not applied: the package is not signed");
    return Status::OK();
  }
  if (PublicKeyFile.empty()) {
    logger.LogWarning("update not applied: no update public key is configured");
    return Status::OK();
  }
  Result<UpdateKey> key = UpdateKey::LoadPublic(PublicKeyFile);
  if (!key.ok()) {
    logger.LogWarningf("update not applied: update public key {%s}: %s", PublicKeyFile, key.message());
    return Status::OK();
  }
  for (const UpdateFile& f : package.Files) {
    // The signed text holds one target per line.
    if (f.Target.find('\n') != std::string::npos) {
      logger.LogWarningf("update not applied: invalid target {%s}: line feed in name", f.Target);
      return Status::OK();
    }
  }
  const std::string remote = Join(server.Path, package.Package);
  Result<ssh::FileAttributes> attrs = sftp.Stat(remote);
  if (!attrs.ok()) return attrs.status();
  const uint64_t announced = static_cast<uint64_t>(std::max<int64_t>(attrs->size, 0));
  if (announced > kMaxPackageSize) {
    logger.LogWarningf("update not applied: the package is larger than 1 GiB (%d bytes)", announced);
    return Status::OK();
  }

  std::string temporary;
  {
    auto l = ReadRecords();
    temporary = appConfig.TemporaryFolder;
  }
  // The download gets a fresh random name, created exclusively: nothing
  // that another account placed in the folder is followed or reused. It is
  // checked and extracted through this one descriptor, so the file checked
  // is the file extracted, whatever its name comes to mean.
  std::string local;
  OwnedFd downloaded;
  if (Status s = CreateDownloadFile(ResolveFolder(temporary), PackageName(version, kBuildOS), &local,
                                    &downloaded);
      !s.ok()) {
    return s;
  }
  struct RemoveOnExit {
    const std::string& path;
    ~RemoveOnExit() { (void)Files().Remove(path, ""); }  // the update is over either way
  } remove_local{local};
  if (Status s = Download(sftp, remote, announced, local, downloaded.fd); !s.ok()) return s;
  logger.LogInfo("Download completed successfully");

  if (std::string problem = PackageProblem(downloaded.fd, local, version, package, *key);
      !problem.empty()) {
    logger.LogWarningf("update not applied: %s", problem);
    return Status::OK();
  }
  Result<std::unique_ptr<ZipReader>> archive = ZipReader::Open(downloaded.fd, announced);
  if (!archive.ok()) {
    logger.LogWarningf("Unable to extract updates. Error: %s", archive.message());
    return Status::OK();
  }
  std::string problem;
  std::vector<Extraction> plan = PlanExtraction(**archive, package, &problem);
  if (problem.empty()) {
    if (Status s = ApplyPackage(**archive, std::move(plan), &problem); !s.ok()) return s;
  }
  if (!problem.empty()) {
    logger.LogWarningf("update not applied: %s", problem);
    return Status::OK();
  }
  {
    auto l = WriteRecords();
    app.NewVersion = package.NewVersion;
  }
  return Status::OK();
}

namespace {

// Logs a look-up's count of new folders: nothing for none, the singular
// for one, the plural for more.
void LogNewFolders(int64_t count, const std::string& mailbox, const char* kind) {
  if (count == 1) {
    logger.LogInfof("detected [%d] new folder for mailbox [%s] for %s files", count, mailbox, kind);
  } else if (count > 1) {
    logger.LogInfof("detected [%d] new folders for mailbox [%s] for %s files", count, mailbox, kind);
  }
}

std::atomic<int64_t> folder_check_deadline_s{kFolderCheckDeadline.count()};

// Looks for new remote folders of each enabled mailbox, one after the
// other, each within its deadline.
void CheckNewFolders() {
  std::vector<std::shared_ptr<Mailbox>> mailboxes;
  {
    std::lock_guard lock(appConfig.mu);
    if (appConfig.Mailboxes) {
      for (const auto& [name, mailbox] : *appConfig.Mailboxes) {
        if (mailbox) mailboxes.push_back(mailbox);
      }
    }
  }
  for (const std::shared_ptr<Mailbox>& mailbox : mailboxes) {
    std::string name;
    {
      auto l = ReadRecords();
      // A mailbox that the user switched off is not connected to, for
      // this either.
      if (mailbox->Disabled) continue;
      name = mailbox->Name;
    }
    if (mailbox->deleted.load()) continue;
    logger.LogInfof("Looking for new folders of mailbox {%s}...", VisibleText(name));
    const std::chrono::seconds limit = FolderCheckDeadline();
    MailboxFoldersResult found;
    {
      // The listing's entries do not move it: a server that answers slowly
      // but steadily holds the look-up only this long.
      ssh::ThreadDeadline deadline(std::chrono::steady_clock::now() + limit,
                                   Format("the look-up of new folders did not end within %d s", limit.count()));
      found = AutoConfigureMailboxFolders(mailbox);
    }
    if (!found.status.ok()) {
      logger.LogWarningf("Unable check new folders. Error: %s", found.status.message());
      continue;
    }
    LogNewFolders(found.newSend, name, "send");
    LogNewFolders(found.newReceive, name, "receive");
  }
}

}  // namespace

std::chrono::seconds FolderCheckDeadline() { return std::chrono::seconds(folder_check_deadline_s.load()); }

void SetFolderCheckDeadline(std::chrono::seconds deadline) { folder_check_deadline_s = deadline.count(); }

void checkForUpdates() {
  // A second check waits, then finds the first one's stamp and does nothing.
  std::lock_guard serial(check_mu);
  bool disabled, first;
  std::optional<CustomDate> last;
  {
    auto l = ReadRecords();
    disabled = appConfig.DisableAutoupdate;
    first = appConfig.FirstExecution;
    last = appConfig.LastUpdateCheck;
  }
  if (disabled || first) return;
  if (last && !last->Value.Before(OneDayBefore(Now()))) return;

  CheckNewFolders();

  const Server* row = UpdateServerRow();
  Result<UpdateServer> account =
      row ? UpdateAccount(row->Address) : Result<UpdateServer>(Status::Error("no update server"));
  Status updated = account.status();
  if (account.ok()) {
    SFTPUpdater updater{{*account}, UpdatePublicKeyFile()};
    Wipe(account->PrivateKey);
    updated = updater.Update(appInfo);
    Wipe(updater.Servers.front().PrivateKey);
  }
  if (!updated.ok()) logger.LogWarningf("Unable to execute update. Error: %s", updated.message());

  {
    auto l = WriteRecords();
    appConfig.LastUpdateCheck = CustomDate{Now()};
  }
  if (Status s = appConfig.Save(configPath); !s.ok()) logger.LogError(s.message());
}

UpdateCheckBeside::UpdateCheckBeside() : ended_(std::make_shared<std::atomic<bool>>(false)) {
  try {
    thread_ = std::thread([ended = ended_] {
      checkForUpdates();
      *ended = true;
    });
  } catch (const std::system_error& e) {
    logger.LogWarningf("Unable to run the update check beside the program. Error: %s", e.what());
    checkForUpdates();
    *ended_ = true;
  }
}

UpdateCheckBeside::~UpdateCheckBeside() {
  if (thread_.joinable()) thread_.join();
}

void UpdateCheckBeside::Wait() {
  if (!thread_.joinable()) return;
  if (!ended_->load()) logger.LogInfo("Waiting for the update check to end before the program ends");
  thread_.join();
}

}  // namespace qor
