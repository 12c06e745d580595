/*
 * Reads and writes the update index, and tells which paths of an application folder belong to its
 * state. DecodeUpdates parses the text with nlohmann::json and walks it through ReadTable, using
 * ReadPackage for each version. Errors name a path such as
 * "systems.linux.versions.0.1.0-amd64.files[0]". EncodeUpdates writes the same shape with
 * JsonWriter. AppState resolves the fixed and configured folder names to cleaned absolute paths
 * once, and Holds tests a relative path against them and against a few fixed names.
 */
#include "update/package.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "core/app_lock.h"
#include "core/format.h"
#include "core/json_error.h"
#include "core/json_writer.h"
#include "core/paths.h"

namespace qor {
namespace {

using Json = nlohmann::json;

// Each type error names the JSON path where it was found, for example: json: cannot read
// "updates": expected an object.
Status Expected(const std::string& where, const char* what) {
  return Status::Error(Format("json: cannot read \"%s\": expected %s", where, what));
}

// The member key of object v, or nullptr when it is absent or null.
const Json* Member(const Json& v, const char* key) {
  auto it = v.find(key);
  if (it == v.end() || it->is_null()) return nullptr;
  return &*it;
}

Status ReadText(const Json& object, const char* key, const std::string& where, std::string& out) {
  const Json* v = Member(object, key);
  // An absent or null member leaves out unchanged, so a missing field keeps its default.
  if (v == nullptr) return Status::OK();
  if (!v->is_string()) return Expected(where + "." + key, "a string");
  out = v->get<std::string>();
  return Status::OK();
}

Status ReadPackage(const Json& v, const std::string& where, UpdatePackage& out) {
  if (!v.is_object()) return Expected(where, "an object");
  for (auto [key, field] : {std::pair{"new_version", &out.NewVersion},
                            std::pair{"package", &out.Package},
                            std::pair{"sha256", &out.Sha256},
                            std::pair{"signature", &out.Signature}}) {
    if (Status s = ReadText(v, key, where, *field); !s.ok()) return s;
  }
  const Json* files = Member(v, "files");
  if (files == nullptr) return Status::OK();
  if (!files->is_array()) return Expected(where + ".files", "an array");
  for (size_t i = 0; i < files->size(); ++i) {
    const Json& f = (*files)[i];
    const std::string at = Format("%s.files[%d]", where, i);
    UpdateFile file;
    // A null entry of "files" is still appended, as an UpdateFile with empty fields, so indices
    // stay aligned with the array.
    if (!f.is_null()) {
      if (!f.is_object()) return Expected(at, "an object");
      if (Status s = ReadText(f, "file", at, file.File); !s.ok()) return s;
      if (Status s = ReadText(f, "target", at, file.Target); !s.ok()) return s;
    }
    out.Files.push_back(std::move(file));
  }
  return Status::OK();
}

// A table member ("systems", "versions") whose non-null entries are read
// by read_entry.
template <typename T, typename F>
Status ReadTable(const Json& object, const char* key, const std::string& where,
                 std::map<std::string, T>& out, F read_entry) {
  const Json* table = Member(object, key);
  if (table == nullptr) return Status::OK();
  // At the top level where is empty, so the path starts with the key itself ("systems" rather than
  // ".systems").
  const std::string at = where.empty() ? key : where + "." + key;
  if (!table->is_object()) return Expected(at, "an object");
  for (const auto& [name, entry] : table->items()) {
    if (entry.is_null()) continue;
    T value;
    if (Status s = read_entry(entry, at + "." + name, value); !s.ok()) return s;
    // A later entry with the same name replaces an earlier one.
    out[name] = std::move(value);
  }
  return Status::OK();
}

void WritePackage(JsonWriter& w, const UpdatePackage& p) {
  w.BeginObject();
  w.StringMember("new_version", p.NewVersion);
  w.StringMember("package", p.Package);
  // An empty file list writes no "files" key at all.
  if (!p.Files.empty()) {
    w.Key("files");
    w.BeginArray();
    for (const UpdateFile& f : p.Files) {
      w.BeginObject();
      w.StringMember("file", f.File);
      w.StringMember("target", f.Target);
      w.EndObject();
    }
    w.EndArray();
  }
  w.StringMember("sha256", p.Sha256);
  w.StringMember("signature", p.Signature);
  w.EndObject();
}

}  // namespace

Result<Updates> DecodeUpdates(const std::string& text) {
  Json doc;
  try {
    doc = Json::parse(text);
  } catch (const Json::exception& e) {
    return JsonParseError(e);
  }
  Updates updates;
  // The text "null" decodes to an empty index, while any other non-object top value is an error.
  if (doc.is_null()) return updates;
  if (!doc.is_object()) return Expected("updates", "an object");
  Status s = ReadTable(doc, "systems", "", updates.Systems,
                       [](const Json& v, const std::string& where, UpdateVersion& out) {
                         if (!v.is_object()) return Expected(where, "an object");
                         // Each system entry must be an object, and the packages in its "versions"
                         // table are read by ReadPackage.
                         return ReadTable(v, "versions", where, out.Versions, ReadPackage);
                       });
  if (!s.ok()) return s;
  return updates;
}

std::string EncodeUpdates(const Updates& updates) {
  JsonWriter w(" ");
  w.BeginObject();
  if (!updates.Systems.empty()) {
    w.Key("systems");
    w.BeginObject();
    // std::map iteration yields the systems, and below them the versions, in ascending key order.
    for (const auto& [system, versions] : updates.Systems) {
      w.Key(system);
      w.BeginObject();
      // A system with no versions is still written, as an empty object.
      if (!versions.Versions.empty()) {
        w.Key("versions");
        w.BeginObject();
        for (const auto& [version, package] : versions.Versions) {
          w.Key(version);
          WritePackage(w, package);
        }
        w.EndObject();
      }
      w.EndObject();
    }
    w.EndObject();
  }
  w.EndObject();
  return w.Take() + "\n";
}

std::string PackageName(const std::string& new_version, const std::string& system) {
  // Worked: "0.2.0-amd64" and "linux" give "v0.2.0-amd64_linux.zip".
  return Format("v%s_%s.zip", new_version, system);
}

AppState::AppState(const std::string& app, const std::vector<std::string>& configured)
    : app_(Clean(app)) {
  std::vector<std::string> names{"Logs", "Keys", "Temp"};
  names.insert(names.end(), configured.begin(), configured.end());
  static constexpr std::string_view kPlaceholder = "$Path";
  for (const std::string& name : names) {
    if (name.empty()) continue;
    std::string path;
    // Replaces each "$Path" with the cleaned app; when hit is npos, substr takes the rest of the
    // name. Worked: with app "/opt/qor", "$Path/logs" gives "/opt/qor/logs", and "Logs" gives
    // "/opt/qor/Logs" after Join.
    for (size_t from = 0;;) {
      const size_t hit = name.find(kPlaceholder, from);
      path += name.substr(from, hit - from);
      if (hit == std::string::npos) break;
      path += app_;
      from = hit + kPlaceholder.size();
    }
    path = Clean(IsAbs(path) ? path : Join(app_, path));
    // Duplicates, such as a configured "Logs" beside the built-in one, are kept only once.
    if (std::find(folders_.begin(), folders_.end(), path) == folders_.end()) folders_.push_back(path);
  }
}

bool AppState::Holds(const std::string& rel) const {
  // "configurator.url" is the configurator's address file (web/token_file.h,
  // which this layer does not include).
  if (rel == kAppLockFileName || rel == "configurator.url" || rel == "config.json") return true;
  // A path ending in ".old" is held at any depth.
  if (rel.size() >= 4 && rel.compare(rel.size() - 4, 4, ".old") == 0) return true;
  const std::string path = Clean(Join(app_, rel));
  for (const std::string& folder : folders_) {
    // The character after the prefix must be '/', so folder "/opt/qor/Logs" holds
    // "/opt/qor/Logs/a" but not "/opt/qor/Logs2/a". Folder "/" needs no such check, because every
    // absolute path starts with it.
    if (path == folder || (path.compare(0, folder.size(), folder) == 0 && path.size() > folder.size() &&
                           (folder == "/" || path[folder.size()] == '/'))) {
      return true;
    }
  }
  return false;
}

}  // namespace qor
