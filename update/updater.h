// The start-up update check and the update client.
//
// At most once a day the check looks for new remote folders of every
// mailbox, then asks the bank's update server (an SFTP account) whether
// "updates.json" (update/package.h) offers a package for the
// running version. The client downloads it into the temporary folder
// (under a random name, created exclusively), checks its SHA-256 and
// signature (update/signature.h), checks every entry it would
// extract (a package that names the folder's state, AppState, or an
// existing folder, holds a link or special file, or declares more than
// kMaxExtractedSize is refused whole), and replaces the listed files of the
// application folder: each new file is written beside its destination
// (mode 0755 when the archive marks it executable, else 0644), the new
// program first, which must run "version" before anything else happens;
// then all are renamed into place, the old ones kept as "<file>.old" until
// all are in place and put back when anything fails. The new version takes
// effect at the next start.
//
// Settings (build default from the CMake cache variable of the same name;
// the environment variable, when set and not empty, replaces it at run
// time):
//   QOR_UPDATE_USER        user of the update account ("qorclient")
//   QOR_UPDATE_PASSWORD    its password as stored text (Encrypt under
//                          BuiltInMachineKey(), whatever QOR_MACHINE_KEY
//                          says); empty: the empty password
//   QOR_UPDATE_KEY         its PEM private key file; empty: no key login
//   QOR_UPDATE_PUBLIC_KEY  PEM public key file that packages must be signed
//                          for; empty: no package is applied
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/app.h"
#include "core/status.h"
#include "ssh/connection.h"
#include "ssh/session.h"
#include "update/package.h"

namespace qor {

// One account on which updates are looked up.
struct UpdateServer {
  std::string Address;
  int64_t Port = 0;
  std::string Path;                // remote folder of "updates.json" and the packages
  std::string User;
  std::string Password;            // EncryptedText; empty for the empty password
  std::string PrivateKey;          // PEM text; empty for none
  std::string PrivateKeyPassword;  // EncryptedText; empty for an unprotected key
};

// Connect time-out of the update server connection.
inline constexpr std::chrono::seconds updateDialTimeout{30};
// Receive and send buffer of a plain TCP update connection.
inline constexpr int kUpdateSocketBuffer = 65536;
// Largest "updates.json" that is read, and largest package that is
// downloaded; anything larger is refused.
inline constexpr size_t kMaxUpdatesJsonSize = size_t{1} << 20;
inline constexpr uint64_t kMaxPackageSize = uint64_t{1} << 30;
// Most bytes that the entries of a package may declare together; a package
// that declares more is refused before anything is extracted, and no entry
// is extracted beyond the size it declares.
inline constexpr uint64_t kMaxExtractedSize = uint64_t{1} << 30;
// The package entry that is the program. Its new file must run "version"
// from its temporary name, ending with status 0 within kProgramCheckTimeout,
// before any file is replaced.
inline constexpr const char* kProgramTarget = "qor";
inline constexpr std::chrono::seconds kProgramCheckTimeout{10};

// The settings listed in the header comment.
std::string UpdateUser();
std::string UpdatePassword();
std::string UpdateKeyFile();
std::string UpdatePublicKeyFile();

// Why the archive entry name may not be extracted below the application
// folder app (absolute, cleaned), or "" when it may: an empty name or path
// element, NUL, backslash, an absolute path, a "." or ".." element, a
// destination outside app or already in seen (the destinations accepted
// before; this one is added), part of the application folder's state, a
// symbolic link on the way, an existing folder.
std::string UpdateEntryProblem(const std::string& app, const std::string& name,
                               std::set<std::string>& seen, const AppState& state);

// The update account on the update server host address: port 22, folder
// "/", user, password and key from the settings. Errors: "unable to read
// update key {<file>}. Error: <reason>".
Result<UpdateServer> UpdateAccount(const std::string& address);

// An open update session and the account it belongs to.
struct UpdateSession {
  Session session;
  UpdateServer server;
};

// The update client.
struct SFTPUpdater {
  std::vector<UpdateServer> Servers;  // tried in order
  // PEM public key file that a package's signature must verify with.
  std::string PublicKeyFile;

  // Looks for a package for app.Version on the first account that opens
  // and applies it; sets app.NewVersion after a successful update. Returns
  // at once, doing nothing, when app.NewVersion is already set. No error
  // when there is nothing to do, when the update is refused ("updates.json"
  // above kMaxUpdatesJsonSize, a package announced above kMaxPackageSize,
  // unsigned, no public key, checksum or signature mismatch, a signature
  // over the older text without the file list, an entry that may not be
  // written, an entry that is a link or special file, entries declaring
  // more than kMaxExtractedSize, a new program that does not run: each
  // logs a warning "update not applied: <reason>" and changes nothing),
  // when it is not a ZIP archive, and after a successful update. Errors:
  // session, "updates.json" open, read and decoding errors, package stat,
  // open and download errors, an entry that fails to extract (nothing is
  // replaced then), and the error that made the replacement roll back.
  // Every line of its progress is logged. Calls in one process run one at a
  // time.
  Status Update(ApplicationInfo& app);

  // The first account of Servers with which a session opens. The server's
  // host key must be listed for "<Address>:<Port>" in the configured
  // authorized-keys file (as for a mailbox that checks host keys), else no
  // credential is sent; authentication by public key (when the account has
  // one), then by password, decrypted with BuiltInMachineKey(). Error:
  // "unable to start connection and check updates. Error: <why>", where
  // why is the authorized-keys file's load error, or the failure of the
  // last account tried (its key, password decryption, connection,
  // handshake, unknown host key, refused login, SFTP start).
  Result<UpdateSession> startSFTPSession();

  // Parses a PEM private key; passphrase is the stored EncryptedText ("" for
  // none). Errors: "invalid private key password", "unable to read private
  // key. Error: <reason>".
  static Result<ssh::PrivateKey> loadPrivateKeyData(std::string_view pem,
                                                    const std::string& passphrase);
};

// A TCP connection to the account's server within updateDialTimeout; when
// it fails and the configuration names a proxy, a tunnel through it.
Result<std::unique_ptr<Connection>> openConnection(const UpdateServer& server);

// How long the look-up of new remote folders of one mailbox may take,
// whatever its server or portal does: the listing's entries do not move
// it. A look-up cut by it fails with "the look-up of new folders did not
// end within <N> s".
inline constexpr std::chrono::seconds kFolderCheckDeadline{120};
// The deadline in use: kFolderCheckDeadline unless a test set another.
std::chrono::seconds FolderCheckDeadline();
void SetFolderCheckDeadline(std::chrono::seconds deadline);

// Runs the check when it is due: automatic update on, first execution done,
// and the last check empty or more than one calendar day ago. It first
// looks for new remote folders of every mailbox that is not disabled, one
// after the other, each announced in an information line and bounded by
// FolderCheckDeadline, then runs the update. Stamps and saves the last
// check whatever happened. Checks of one process run one at a time.
void checkForUpdates();

// checkForUpdates on a thread of its own, beside the caller: neither the
// configurator nor the first jobs wait for it. Wait, and the destructor,
// return once the check has ended; Wait first logs that the program waits
// for it when it has not ended yet. When no thread can be started, the
// check runs in the constructor, on the caller's thread.
class UpdateCheckBeside {
 public:
  UpdateCheckBeside();
  ~UpdateCheckBeside();
  UpdateCheckBeside(const UpdateCheckBeside&) = delete;
  UpdateCheckBeside& operator=(const UpdateCheckBeside&) = delete;

  void Wait();

 private:
  std::shared_ptr<std::atomic<bool>> ended_;
  std::thread thread_;
};

}  // namespace qor
