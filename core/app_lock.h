// One owner per application folder. A process that runs transfers, runs the
// update or writes "config.json" first takes an exclusive lock on the file
// "qor.lock" in the application folder; a second such process is refused
// at start-up instead of moving the same files again or overwriting the
// owner's settings with its own stale copy.
//
// The lock is a flock(2) lock on an open file description that no child
// process inherits: the kernel drops it when the owner ends, however it
// ends, so a file left behind never blocks anyone. The file itself is never
// deleted (a process could otherwise lock a file that another one is about
// to replace). The owner writes into it its process id, what it runs and
// whether it serves the configurator, so that a refused process can tell
// the user whom to turn to. The file is readable and writable by its owner
// only (an existing one is tightened on opening): any account that could
// open it could hold the lock and stop every run.
//
// A process holds at most one application folder. All functions may be
// called from any thread; they take a private mutex, which is a leaf.
#pragma once

#include <string>

#include "core/status.h"

namespace qor {

// The name of the lock file inside the application folder.
inline constexpr const char* kAppLockFileName = "qor.lock";

// Takes the lock of folder (an absolute, cleaned path) for this process.
// command says what the process runs ("qor start"); serves_configurator,
// that a user can make changes through its configurator instead. When
// another process holds the folder, returns an error whose text names that
// process and what to do: when it serves a configurator and this run
// changes settings (changes_settings), to make the change there, else to
// wait until it ends or stop it; when the lock file belongs to another account
// that keeps it closed to this one, an error saying that the folder is in
// use by another account; when the lock file cannot be opened or locked
// otherwise, returns "unable to lock application folder {<folder>}. Error:
// <reason>".
// Taking the folder this process holds already succeeds and only updates
// what the file tells; taking a second folder is an error.
Status LockApplicationFolder(const std::string& folder, const std::string& command, bool serves_configurator,
                             bool changes_settings = true);

// Rewrites what the lock file tells about this process, for example once
// the service starts its configurator. Does nothing without the lock.
void DescribeApplicationFolderOwner(const std::string& command, bool serves_configurator);

// True when this process holds the lock of folder (compared after
// cleaning).
bool HoldsApplicationFolder(const std::string& folder);

// Gives the lock up. A program never needs to (its end releases it); tests
// that lock one temporary folder after another do.
void UnlockApplicationFolder();

}  // namespace qor
