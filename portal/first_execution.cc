#include "portal/first_execution.h"

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/app.h"
#include "core/ascii.h"
#include "core/config.h"
#include "core/folders.h"
#include "core/format.h"
#include "core/unicode.h"
#include "crypto/crypt.h"
#include "crypto/key.h"
#include "portal/provisioning.h"
#include "portal/servers.h"
#include "transfer/service.h"

namespace qor {

namespace {

// Serialises set-ups: a second one waits for the first. Taken before every
// other lock.
std::mutex setupMutex;

// The mailbox of a fresh installation, on the update server's host and
// port; user and password come later.
std::shared_ptr<Mailbox> NewBankMailbox(const std::string& name) {
  auto mb = std::make_shared<Mailbox>(NewMailboxData());
  mb->Name = name;
  if (const Server* row = UpdateServerRow()) {
    mb->Address = row->Address;
    mb->Port = row->Port;
  }
  mb->Protocol = "SFTP";
  return mb;
}

// The user and password of a mailbox, to put back when its provisioning
// fails.
struct Credentials {
  std::string user, password;
};

Credentials SwapCredentials(Mailbox& mb, Credentials next) {
  auto l = WriteRecords();
  Credentials previous{mb.User, mb.Password};
  mb.User = std::move(next.user);
  mb.Password = std::move(next.password);
  return previous;
}

const char* KeyPairErrorFormat(KeyPairStep step) {
  switch (step) {
    case KeyPairStep::kGenerate: return "unable to create SSH private key. Error: %s";
    case KeyPairStep::kExportPrivateKey: return "unable to export key. Error: %s";
    case KeyPairStep::kExportPublicKey: return "unable to export public key. Error: %s";
    case KeyPairStep::kWritePrivateKey: return "unable to write key file. Error: %s";
    case KeyPairStep::kWritePublicKey: return "unable to write public key file. Error: %s";
    case KeyPairStep::kEncryptPassword: return "unable to encrypt private key password. Error: %s";
    case KeyPairStep::kNone: break;
  }
  return "%s";
}

}  // namespace

Status AutoConfigure(const std::string& user, const std::string& password, AutoConfigureKey* key) {
  std::lock_guard setup_lock(setupMutex);

  const std::string u(TrimAsciiSpace(user));
  if (u.empty()) return Status::Error("user not provided");

  // The mailbox table as it stands after the new mailbox (if any) went in,
  // and the mailboxes on the bank's hosts among it.
  std::shared_ptr<Mailbox> created;
  std::vector<std::shared_ptr<Mailbox>> bank;
  {
    std::lock_guard table_lock(appConfig.mu);
    if (!appConfig.Mailboxes) appConfig.Mailboxes.emplace();
    if (appConfig.Mailboxes->empty()) {
      created = NewBankMailbox(UnicodeUpper(u));
      (*appConfig.Mailboxes)[created->Name] = created;
    }
    auto l = ReadRecords();
    for (const auto& [name, mb] : *appConfig.Mailboxes) {
      if (IsBankHost(mb->Address)) bank.push_back(mb);
    }
  }

  for (const auto& mb : bank) {
    auto stored = Encrypt(password, MachineKey());
    if (!stored.ok()) return Status::Error(Format("unable to encrypt password. Error: %s", stored.message()));
    Credentials previous = SwapCredentials(*mb, {u, stored.value()});
    MailboxFoldersResult provisioned = AutoConfigureMailboxFolders(mb);
    if (!provisioned.status.ok()) {
      // Credentials that the portal refused (or that could not be checked)
      // must not reach the next save. A failed save after folders were
      // added means the portal accepted them: they stay.
      if (provisioned.newSend + provisioned.newReceive == 0) SwapCredentials(*mb, previous);
      return provisioned.status;
    }
  }

  std::string keys_setting, previous_key;
  {
    auto l = ReadRecords();
    keys_setting = appConfig.KeysFolder;
    previous_key = appConfig.PrivateKey;
  }
  auto keys_folder = CreateResolvedFolderIfNotExist(keys_setting);
  if (!keys_folder.ok()) {
    return Status::Error(Format("unable to create keys folder directory. Error: %s", keys_folder.message()));
  }
  // The new key is set up on a scratch copy of the two fields: it becomes
  // the configured key only once a server knows it.
  Config chosen;
  KeyPairResult pair = CreateKeyPair("rsa-2048", password, keys_folder.value(), &chosen);
  if (!pair.status.ok()) return Status::Error(Format(KeyPairErrorFormat(pair.failed_step), pair.status.message()));

  std::set<std::string> imported;
  for (const auto& mb : bank) {
    std::string address;
    {
      auto l = ReadRecords();
      address = mb->Address;
    }
    if (imported.count(address)) continue;
    if (Status s = AutoImportSSHKey(mb, pair.public_key); !s.ok()) {
      // The configured key, which the servers know, stays.
      if (key != nullptr) key->import_error = s;
      return Status::Error(Format("unable to import SSH public key. Error: %s", s.message()));
    }
    imported.insert(address);
  }
  // A key that no server was given would lock every key login out; it
  // replaces the configured one only when there was none.
  const bool configure = !imported.empty() || previous_key.empty();
  if (configure) {
    auto l = WriteRecords();
    appConfig.PrivateKey = chosen.PrivateKey;
    appConfig.PrivateKeyPassword = chosen.PrivateKeyPassword;
  }
  if (key != nullptr) {
    key->configured = configure;
    key->private_key_file = pair.private_key_file;
    key->public_key_file = pair.public_key_file;
  }

  {
    auto l = WriteRecords();
    appConfig.FirstExecution = false;
  }
  if (Status s = appConfig.Save(configPath); !s.ok()) return s;

  // In service mode every mailbox that this set-up made or changed runs
  // from now on; that includes one that an earlier, failed attempt made,
  // which nothing queued then.
  if (created) QueueInService(created);
  for (const auto& mb : bank) QueueInService(mb);
  return Status::OK();
}

}  // namespace qor
