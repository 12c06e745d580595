// The mailbox operations that the transfer service and the templates use:
// the able and due tests, session slots, folder display names and the
// line-end tests of receive folders.
#include "core/mailbox.h"

#include <chrono>
#include <string>

#include "core/ascii.h"
#include "core/config.h"
#include "core/paths.h"

namespace qor {

namespace {

// True when text holds nothing but white space (ASCII and the Unicode
// spaces: U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000).
bool IsBlank(std::string_view text) {
  size_t i = 0;
  auto at = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  while (i < text.size()) {
    unsigned c = at(i);
    if (c == ' ' || (c >= '\t' && c <= '\r')) {
      ++i;
    } else if (c == 0xC2 && i + 1 < text.size() && (at(i + 1) == 0x85 || at(i + 1) == 0xA0)) {
      i += 2;
    } else if (c == 0xE1 && i + 2 < text.size() && at(i + 1) == 0x9A && at(i + 2) == 0x80) {
      i += 3;
    } else if (c == 0xE2 && i + 2 < text.size() && at(i + 1) == 0x80 &&
               (at(i + 2) <= 0x8A || at(i + 2) == 0xA8 || at(i + 2) == 0xA9 || at(i + 2) == 0xAF)) {
      i += 3;
    } else if (c == 0xE2 && i + 2 < text.size() && at(i + 1) == 0x81 && at(i + 2) == 0x9F) {
      i += 3;
    } else if (c == 0xE3 && i + 2 < text.size() && at(i + 1) == 0x80 && at(i + 2) == 0x80) {
      i += 3;
    } else {
      return false;
    }
  }
  return true;
}

// The shared alias rule of both folder kinds; the caller holds the write
// lock.
std::string ParseAliasLocked(std::string& alias, const std::string& local) {
  if (!IsBlank(alias)) return alias;
  alias = Base(local);
  if (alias == "/" || alias == "\\") alias = local;
  return alias;
}

}  // namespace

std::string SenderFolder::ParseAlias() {
  auto records = WriteRecords();
  return ParseAliasLocked(Alias, Local);
}

std::string ReceiveFolder::ParseAlias() {
  auto records = WriteRecords();
  return ParseAliasLocked(Alias, Local);
}

bool ReceiveFolder::IsEndLineBinary() const {
  auto records = ReadRecords();
  std::string v = AsciiLower(EndLine);
  return v.empty() || v == "binary";
}

bool ReceiveFolder::IsEndLineWindows() const {
  auto records = ReadRecords();
  return AsciiLower(EndLine) == "windows";
}

bool ReceiveFolder::IsEndLineLinux() const {
  auto records = ReadRecords();
  return AsciiLower(EndLine) == "linux";
}

std::shared_ptr<Mailbox> Mailbox::Clone() const {
  auto records = ReadRecords();
  auto copy = std::make_shared<Mailbox>(static_cast<const MailboxData&>(*this));
  for (auto& f : copy->SendFolders) {
    if (f) f = std::make_shared<SenderFolder>(*f);
  }
  for (auto& f : copy->ReceiveFolders) {
    if (f) f = std::make_shared<ReceiveFolder>(*f);
  }
  return copy;
}

bool Mailbox::IsAbleForExecution() const {
  auto records = ReadRecords();
  if (Disabled) return false;
  for (const auto& f : SendFolders) {
    if (f && !f->Disabled) return true;
  }
  for (const auto& f : ReceiveFolders) {
    if (f && !f->Disabled) return true;
  }
  return false;
}

bool Mailbox::IsReadyForExecution() const { return IsReadyForExecution(Now()); }

bool Mailbox::IsReadyForExecution(const Time& now) const {
  Time due;
  {
    auto records = ReadRecords();
    if (!LastConnection) return true;
    due = LastConnection->Value.Add(Minutes(ConnectionInterval));
  }
  return due.Before(now);
}

void Mailbox::LockSession() {
  std::unique_lock lock(mu);
  while (true) {
    int64_t slots;
    {
      auto records = ReadRecords();
      slots = Sessions < 1 ? 1 : Sessions;
    }
    if (slots - sessionsInUse > 0) {
      ++sessionsInUse;
      return;
    }
    // A release wakes one waiter at once; the timeout also picks up a
    // Sessions value raised while waiting.
    sessionFreed.wait_for(lock, std::chrono::seconds(1));
  }
}

void Mailbox::ReleaseSession() {
  std::lock_guard lock(mu);
  --sessionsInUse;
  sessionFreed.notify_one();
}

}  // namespace qor
