// First-execution set-up: turns a fresh installation into a working client
// from the user's portal credentials.
#pragma once

#include <string>

#include "core/status.h"

namespace qor {

// What AutoConfigure did with the key pair it made.
struct AutoConfigureKey {
  // The new key became the configured private key; when false the
  // configured key stayed as it was.
  bool configured = false;
  std::string private_key_file, public_key_file;  // the new pair
  // The portal's error when it did not take the new public key, which the
  // returned error wraps; OK otherwise.
  Status import_error;
};

// Sets the client up for user (surrounding white space removed) and
// password (used unchanged): creates the mailbox named after the upper-cased
// user on the update server row's host and port when there is no mailbox;
// gives every mailbox on a bank host this user and password and provisions
// its folders (AutoConfigureMailboxFolders); creates a new "rsa-2048" key
// pair in the keys folder, protected by password; imports its public key
// once per distinct bank address; makes the new key the configured private
// key when it was imported for at least one mailbox or no key was
// configured (otherwise the configured key, which the servers know, stays:
// *key, when given, says which and where the new pair is); clears first
// execution and saves "config.json". In service mode every mailbox that it
// created or changed joins the service loop (QueueInService), also one that
// an earlier, failed call created.
//
// Returns OK or the first failure, whose text is meant to be shown to the
// user as it is ("user not provided", "invalid user or password", "unable
// to import SSH public key. Error: ...", ...). When provisioning or the key
// import fails, that mailbox's previous user and password are put back in
// memory and the configured key stays; key files already written stay.
//
// Set-ups are serialised: a call waits while another one runs. Runs on the
// caller's thread and logs nothing; it may block for the portal requests'
// time-outs.
Status AutoConfigure(const std::string& user, const std::string& password, AutoConfigureKey* key = nullptr);

}  // namespace qor
