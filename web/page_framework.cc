/*
 * Shared plumbing for the web pages: reading form fields and headers, building responses,
 * collecting messages for a page, and rendering the page templates. Messages keeps each list's
 * texts and, for the "Errors" list, a parallel list of the form field each error belongs to, which
 * ToValue turns into per-field texts for the templates. Two bounded one-time stores keep messages
 * across a redirect (RedirectWithMessages puts, Answer takes) and repeat the answer of a form
 * posted twice (RunOnce, keyed by the "once" value that Render puts on each page). Stored
 * passwords reach the pages only as a per-process token, which StoredPasswordFromForm turns back
 * into the stored text.
 */
#include "web/page_framework.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <random>

#include "core/ascii.h"
#include "core/config.h"
#include "core/file_system.h"
#include "core/format.h"
#include "core/html_escape.h"
#include "core/languages.h"
#include "core/logger.h"
#include "core/mime_sniff.h"
#include "core/paths.h"
#include "core/unicode.h"
#include "crypto/crypt.h"
#include "web/model_records.h"
#include "web/template_funcs.h"
#include "web/text.h"

namespace qor::web {

namespace {

// The templates that Render runs; null until LoadTemplates succeeded.
// Written before the server serves, only read while it does.
std::unique_ptr<const tmpl::TemplateSet> page_templates;

// The token that stands for a stored password on the pages: random per
// process, so it means nothing outside this run.
const std::string& PasswordToken() {
  // Built once on first use; a function-local static is initialized thread-safely, so every
  // request sees the same token for the whole run.
  static const std::string token = [] {
    std::string random = RandomHex(18);
    if (random.empty()) {
      // Without the secure source a guessable token still never reveals
      // the stored text; it only has to differ from what people type.
      std::mt19937_64 fallback(std::random_device{}());
      random = std::to_string(fallback()) + std::to_string(fallback());
    }
    // The prefix keeps the token apart from an empty field, which StoredPasswordFromForm reads as
    // clearing the password.
    return "stored-" + random;
  }();
  return token;
}

}  // namespace

// Only the first value of a repeated field counts; a missing field and a field with no values both
// read as "".
std::string Request::Raw(std::string_view name) const {
  auto it = form.find(std::string(name));
  if (it == form.end() || it->second.empty()) return "";
  return it->second.front();
}

// Text is Raw with Unicode spaces trimmed from both ends, so a field of only spaces reads as
// empty.
std::string Request::Text(std::string_view name) const { return std::string(TrimUnicodeSpace(Raw(name))); }

// Empty or non-numeric input gives nullopt, which callers treat the same as a value out of range.
std::optional<int64_t> Request::Int(std::string_view name) const { return ParseInt64(Raw(name)); }

// A checkbox counts as ticked only when it sent exactly "yes"; anything else, or no field, is
// false.
bool Request::Check(std::string_view name) const { return Raw(name) == "yes"; }

std::string Request::Header(std::string_view name) const {
  // The name is lowered before lookup, so only header keys stored in lower case can be found.
  auto it = headers.find(AsciiLower(name));
  return it == headers.end() ? "" : it->second;
}

void Response::SetHeader(std::string name, std::string value) {
  // Matches names case-insensitively and replaces the value in place, so a header keeps its
  // position and never appears twice.
  for (auto& [n, v] : headers) {
    if (EqualFold(n, name)) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

std::string Response::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (EqualFold(n, name)) return v;
  }
  return "";
}

void Response::SeeOther(const std::string& location) {
  status = 303;
  SetHeader("Location", location);
}

// Drops any body or stream already set, so the answer carries only the status.
void httpError(Response& response, int status) {
  response.status = status;
  response.body.clear();
  response.stream = nullptr;
}

bool AllowMethods(const Request& request, Response& response,
                  std::initializer_list<std::string_view> allowed) {
  for (std::string_view m : allowed) {
    // The comparison is exact and case-sensitive: "post" does not match "POST".
    if (request.method == m) return true;
  }
  httpError(response, 405);
  return false;
}

void Messages::Add(const std::string& list, std::string text) {
  lists_[list].push_back(std::move(text));
  // Every "Errors" entry gets an empty field name here, keeping error_fields_ the same length as
  // the Errors list so that index i of one belongs to index i of the other.
  if (list == "Errors") error_fields_.emplace_back();
}

void Messages::AddFieldError(const std::string& field, std::string text) {
  Add("Errors", std::move(text));
  // Add has just pushed the empty slot for this error, so back() is that slot.
  error_fields_.back() = field;
  has_field_errors_ = true;
}

void Messages::AddFieldErrorID(const std::string& field, std::string_view id, const std::vector<std::string>& args) {
  AddID("Errors", id, args);
  error_fields_.back() = field;
  has_field_errors_ = true;
}

void Messages::AddID(const std::string& list, std::string_view id, const std::vector<std::string>& args) {
  std::vector<FormatArg> escaped_args;
  std::vector<std::string> escaped;
  escaped.reserve(args.size());
  // Only the arguments are escaped; the language text is used as stored. Escaped copies live in
  // escaped because FormatArg is built from references to them.
  for (const std::string& a : args) escaped.push_back(EscapeHTML(a));
  for (const std::string& e : escaped) escaped_args.emplace_back(e);
  std::string text = LanguageForID(id);
  // With no arguments the text is used unformatted, so a percent sign in it is left as it stands.
  Add(list, escaped_args.empty() ? text : FormatArgs(text, escaped_args));
}

void Messages::AddFieldWarningID(const std::string& field, const std::string& list, std::string_view id,
                                 const std::vector<std::string>& args) {
  AddID(list, id, args);
  std::string& text = field_warnings_[field];
  // Several warnings on one field are joined with a space, in the order added.
  text += text.empty() ? lists_[list].back() : " " + lists_[list].back();
}

bool Messages::Has(const std::string& list) const { return lists_.count(list) > 0; }

const std::vector<std::string>* Messages::Get(const std::string& list) const {
  auto it = lists_.find(list);
  return it == lists_.end() ? nullptr : &it->second;
}

// Every list becomes a list of strings under its name; field errors and warnings add the keys
// ErrorFields, Fields and FieldWarnings only when there are any.
tmpl::Value Messages::ToValue() const {
  tmpl::Map map;
  for (const auto& [name, texts] : lists_) {
    tmpl::List list;
    for (const std::string& t : texts) list.push_back(tmpl::Value::String(t));
    map.emplace(name, tmpl::Value::ListOf(std::move(list)));
  }
  if (has_field_errors_) {
    tmpl::List fields;
    std::map<std::string, std::string> by_field;
    // has_field_errors_ is only set after an "Errors" entry was added, so at() always finds the
    // list.
    const std::vector<std::string>& errors = lists_.at("Errors");
    for (size_t i = 0; i < error_fields_.size(); ++i) {
      fields.push_back(tmpl::Value::String(error_fields_[i]));
      if (error_fields_[i].empty()) continue;
      std::string& text = by_field[error_fields_[i]];
      // Example: two refused values of "port" with texts A and B give Fields["port"] = "A B";
      // errors with an empty field name stay in ErrorFields but not in Fields.
      text += text.empty() ? errors[i] : " " + errors[i];
    }
    tmpl::Map field_map;
    for (auto& [field, text] : by_field) field_map.emplace(field, tmpl::Value::String(std::move(text)));
    map.emplace("ErrorFields", tmpl::Value::ListOf(std::move(fields)));
    map.emplace("Fields", tmpl::Value::MapOf(std::move(field_map)));
  }
  if (!field_warnings_.empty()) {
    tmpl::Map warnings;
    for (const auto& [field, text] : field_warnings_) warnings.emplace(field, tmpl::Value::String(text));
    map.emplace("FieldWarnings", tmpl::Value::MapOf(std::move(warnings)));
  }
  return tmpl::Value::MapOf(std::move(map));
}

namespace {

// A random id for the one-time stores below.
std::string NewID() {
  std::string id = RandomHex(16);
  if (id.empty()) {
    static std::mutex mu;
    // A shared generator is guarded by its own mutex, since concurrent requests may call NewID
    // together.
    static std::mt19937_64 fallback(std::random_device{}());
    std::lock_guard lock(mu);
    id = std::to_string(fallback()) + std::to_string(fallback());
  }
  return id;
}

// The newest entries under their ids; the oldest go once there are more
// than the store keeps.
template <typename T>
class OneTimeStore {
 public:
  explicit OneTimeStore(size_t kept) : kept_(kept) {}

  // An id already present keeps its old value: Insert drops the new one.
  void Put(const std::string& id, T value) {
    std::lock_guard lock(mu_);
    Insert(id, std::move(value));
  }
  std::optional<T> Take(const std::string& id) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return std::nullopt;
    T value = std::move(it->second);
    entries_.erase(it);
    // Every id in entries_ is also in order_, so find never returns end() here.
    order_.erase(std::find(order_.begin(), order_.end(), id));
    return value;
  }
  // The entry under id, made with make() when there is none; the second
  // member tells whether it was made now.
  template <typename Make>
  std::pair<T, bool> FindOrAdd(const std::string& id, Make make) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(id);
    // A copy of the stored value is returned; with shared_ptr values, every caller with the same
    // id shares one object.
    if (it != entries_.end()) return {it->second, false};
    T value = make();
    Insert(id, value);
    return {value, true};
  }

 private:
  void Insert(const std::string& id, T value) {
    if (entries_.emplace(id, std::move(value)).second) order_.push_back(id);
    // Evicts the oldest ids until at most kept_ remain; an entry evicted before it was taken is
    // simply lost.
    while (order_.size() > kept_) {
      entries_.erase(order_.front());
      order_.pop_front();
    }
  }

  const size_t kept_;
  std::mutex mu_;
  std::map<std::string, T> entries_;  // guarded by mu_
  std::deque<std::string> order_;     // the ids, oldest first; guarded by mu_
};

// Messages wait for the page that a redirect leads to, usually a moment.
OneTimeStore<KeptMessages>& KeptStore() {
  static OneTimeStore<KeptMessages> store(512);
  return store;
}

// One posted form and the answer of its first post.
struct Posted {
  std::mutex mu;
  std::condition_variable answered_cv;
  bool answered = false;
  // Written once under mu with answered set; waiters copy it only after answered is true.
  Response response;
};

// The second post of a double click follows the first within moments; the
// answers kept may be whole pages, so few are kept.
OneTimeStore<std::shared_ptr<Posted>>& PostedStore() {
  static OneTimeStore<std::shared_ptr<Posted>> store(64);
  return store;
}

}  // namespace

void Messages::Append(const Messages& other) {
  // Lists are appended in order, and error_fields_ is appended alongside, so the Errors list and
  // its field names stay aligned.
  for (const auto& [name, texts] : other.lists_) {
    auto& list = lists_[name];
    list.insert(list.end(), texts.begin(), texts.end());
  }
  error_fields_.insert(error_fields_.end(), other.error_fields_.begin(), other.error_fields_.end());
  has_field_errors_ = has_field_errors_ || other.has_field_errors_;
  for (const auto& [field, text] : other.field_warnings_) {
    std::string& mine = field_warnings_[field];
    mine += mine.empty() ? text : " " + text;
  }
}

// Field warnings always come with an entry in a list, so looking at lists_ alone is enough.
bool Messages::Empty() const { return lists_.empty(); }

void RedirectWithMessages(Response& response, std::string location, const Messages& messages,
                          const std::string& mailbox) {
  if (!messages.Empty()) {
    const std::string id = NewID();
    KeptStore().Put(id, KeptMessages{messages, mailbox});
    // Example: "/mailboxconfig?mid=a" becomes "/mailboxconfig?mid=a&msg=" followed by the id; an
    // address with no query gets "?msg=".
    location += location.find('?') == std::string::npos ? "?msg=" : "&msg=";
    location += id;
    // The page scrolls to the messages shown beside their mailbox.
    if (!mailbox.empty()) location += "#about";
  }
  response.body.clear();
  response.SeeOther(location);
}

std::optional<KeptMessages> TakeKeptMessages(const Request& request) {
  const std::string id = request.Text("msg");
  if (id.empty()) return std::nullopt;
  // Take removes the entry, so reloading the redirected page shows the messages no more.
  return KeptStore().Take(id);
}

void RunOnce(const Request& request, Response& response, const std::function<void(Response&)>& act) {
  const std::string token = request.Raw("once");
  // A form without a once value runs every time it is posted.
  if (token.empty()) {
    act(response);
    return;
  }
  // The form as posted, every name with its values: another button of the
  // same page posts another form and runs.
  std::string key = token;
  // Each name=value pair is preceded by a NUL byte, so different forms cannot join into the same
  // key by shifting text between names and values.
  for (const auto& [name, values] : request.form) {
    for (const std::string& v : values) {
      key += '\0';
      key += name;
      key += '=';
      key += v;
    }
  }
  key = request.path + '\0' + key;
  auto [posted, first] = PostedStore().FindOrAdd(key, [] { return std::make_shared<Posted>(); });
  // Only the first post under this key runs act; later identical posts block until its answer is
  // stored and then receive a copy of it.
  if (first) {
    Response answer;
    act(answer);
    {
      std::lock_guard lock(posted->mu);
      posted->response = answer;
      // A stream can be sent only once, so the kept copy has none; duplicate posts receive the
      // status, headers and body.
      posted->response.stream = nullptr;
      posted->answered = true;
    }
    posted->answered_cv.notify_all();
    response = std::move(answer);
    return;
  }
  std::unique_lock lock(posted->mu);
  posted->answered_cv.wait(lock, [&] { return posted->answered; });
  response = posted->response;
}

// Gives 16 hex digits for any content; the same content always gives the same text, so comparing
// two revisions tells whether what a page showed has changed.
std::string Revision(std::string_view content) {
  // FNV-1a: a change of what the page showed, not a secret, is what it
  // has to tell.
  uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : content) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return Format("%016x", hash);
}

// A bound equal to the int64 extreme counts as absent. Example: min = int64 minimum with max = 10
// adds only the AllowedMaximum text; both extremes add no range at all.
std::string NumberRangeText(std::string_view id, int64_t min, int64_t max) {
  constexpr int64_t kLowest = std::numeric_limits<int64_t>::min();
  constexpr int64_t kHighest = std::numeric_limits<int64_t>::max();
  std::string range;
  if (min != kLowest && max != kHighest) {
    range = Format(LanguageForID("AllowedRange"), min, max);
  } else if (min != kLowest) {
    range = Format(LanguageForID("AllowedMinimum"), min);
  } else if (max != kHighest) {
    range = Format(LanguageForID("AllowedMaximum"), max);
  }
  std::string text = LanguageForID(id);
  return range.empty() ? text : text + " " + range;
}

std::string LanguageForID(std::string_view id) {
  std::string language;
  {
    // The language is copied under the records lock and looked up after it is released.
    auto l = ReadRecords();
    language = appConfig.Language;
  }
  return std::string(qor::LanguageForID(language, id));
}

std::string PortalErrorText(const Status& error) {
  if (error.IsUnauthenticated()) return LanguageForID("PortalInvalidUserOrPassword");
  if (error.IsRefused()) return Format(LanguageForID("PortalAnswered"), error.answer());
  return error.message();
}

std::string PasswordForPage(const std::string& stored) { return stored.empty() ? "" : PasswordToken(); }

Result<std::string> StoredPasswordFromForm(const std::string& sent, const std::string& stored) {
  // An empty field gives an empty stored password. The page token, or the stored text itself,
  // keeps the stored value; anything else is new text and is encrypted with the machine key.
  if (sent.empty()) return std::string();
  if (sent == PasswordToken() || sent == stored) return stored;
  auto encrypted = Encrypt(sent, MachineKey());
  if (!encrypted.ok()) return encrypted.status();
  return encrypted.value();
}

bool StoredPasswordRedirected(const std::string& sent, const std::string& stored,
                              const PasswordDestination& stored_for, const PasswordDestination& destination) {
  // True only when the form keeps a stored password while the server, port or user it was stored
  // for has changed, so that password would go to a new destination.
  const bool keeps = !stored.empty() && (sent == PasswordToken() || sent == stored);
  return keeps && !(stored_for == destination);
}

tmpl::Value ConfigValue() {
  RegisterModelRecords();
  // appConfig lives for the whole process: the record does not own it.
  return tmpl::Value::Record(std::shared_ptr<Config>(std::shared_ptr<Config>(), &appConfig));
}

tmpl::Value LanguagesValue() {
  tmpl::Map map;
  for (const Language& l : languages) map.emplace(std::string(l.code), tmpl::Value::String(std::string(l.name)));
  return tmpl::Value::MapOf(std::move(map));
}

Status LoadTemplates(const std::string& folder) {
  auto set = std::make_unique<tmpl::TemplateSet>("main", TemplateFunctions());
  // On a parse error the earlier set, or null, stays in place.
  if (Status s = set->ParseFolder(folder); !s.ok()) return s;
  page_templates = std::move(set);
  return Status::OK();
}

namespace {

// The menu bar's entry of the page named name.
std::string MenuEntry(const std::string& name) {
  static const std::map<std::string, std::string, std::less<>> entries = {
      {"Index", "mailboxes"}, {"Transfers", "transfers"}, {"Logs", "logs"}, {"LogTail", "logs"},
      {"Config", "settings"}, {"Keys", "keys"},           {"Help", "help"}, {"About", "about"},
  };
  auto it = entries.find(name);
  return it == entries.end() ? "" : it->second;
}

}  // namespace

void Render(Response& response, const Page& page) {
  const PageData& data = page.data;
  tmpl::Map values = data.values;
  // A page with no title_id shows fixed_title as given; otherwise the title is looked up in the
  // configured language.
  values["Title"] = tmpl::Value::String(data.title_id.empty() ? data.fixed_title : LanguageForID(data.title_id));
  // A fresh id on each render becomes the form's once value, which RunOnce uses to recognise a
  // second post of the same form.
  values["Once"] = tmpl::Value::String(NewID());
  {
    auto l = ReadRecords();
    values["Lang"] = tmpl::Value::String(appConfig.Language);
  }
  values["Menu"] = tmpl::Value::String(MenuEntry(page.name));
  if (data.with_messages) values["Messages"] = data.messages.ToValue();
  // The status is 200 before the template runs; a failed run is only logged, so the answer may
  // carry part of a page or an empty body.
  response.status = 200;

  Status status;
  if (page_templates == nullptr) {
    status = Status::Error("no template set is loaded");
  } else {
    status = page_templates->Execute(page.name, tmpl::Value::MapOf(std::move(values)),
                                     [&response](std::string_view chunk) {
                                       response.body.append(chunk);
                                       return true;
                                     });
  }
  if (!status.ok()) logger.Printf("Could not run template. Error: %s", status.message());
}

void Answer(const Request& request, Response& response, Page page) {
  PageData& data = page.data;
  // A redirect takes precedence: the page is not rendered, and its messages travel with the
  // redirect.
  if (data.redirect) {
    RedirectWithMessages(response, *data.redirect, data.messages, data.about_mailbox);
    return;
  }
  if (std::optional<KeptMessages> kept = TakeKeptMessages(request)) {
    if (kept->mailbox.empty()) {
      // Messages kept from the redirect come first, then the page's own.
      kept->messages.Append(data.messages);
      data.messages = std::move(kept->messages);
    } else {
      // Messages about a mailbox are shown beside that mailbox instead of in the page's common
      // lists.
      data.values["About"] = tmpl::Value::String(kept->mailbox);
      data.values["AboutMessages"] = kept->messages.ToValue();
    }
  }
  Render(response, page);
}

tmpl::Value TypedFields(const Request& request, std::span<const char* const> fields) {
  tmpl::Map typed;
  for (const char* field : fields) typed.emplace(field, tmpl::Value::String(request.Raw(field)));
  return tmpl::Value::MapOf(std::move(typed));
}

std::string PageAddress(std::string_view path, const std::vector<std::pair<std::string, std::string>>& query) {
  std::string address(path);
  char separator = '?';
  for (const auto& [name, value] : query) {
    // Parameters with an empty value are left out: a query of only {"mid", ""} gives the bare
    // path.
    if (value.empty()) continue;
    address += separator;
    address += name + "=" + tmpl::QueryEscape(value);
    separator = '&';
  }
  return address;
}

tmpl::Value FileInfoValue(const FileInfo& info) {
  tmpl::Map file{
      {"Name", tmpl::Value::String(info.name)},
      {"IsDir", tmpl::Value::Bool(info.is_dir)},
  };
  tmpl::Map map{{"File", tmpl::Value::MapOf(std::move(file))}};
  if (info.has_info) {
    map["Info"] = tmpl::Value::MapOf({
        {"Name", tmpl::Value::String(info.name)},
        {"Size", tmpl::Value::Int(info.size, tmpl::Value::Width::W64)},
        {"Mode", tmpl::Value::Uint(info.mode, tmpl::Value::Width::W32)},
        {"ModTime", tmpl::Value::TimeValue(info.mod_time)},
        {"IsDir", tmpl::Value::Bool(info.is_dir)},
    });
  } else {
    // A nil Info tells the templates that the entry's details could not be read.
    map["Info"] = tmpl::Value();
  }
  return tmpl::Value::MapOf(std::move(map));
}

namespace {

// The entries of folder sorted by name in byte order, each with its
// information when it can be read.
Result<std::vector<FileInfo>> ReadFolder(const std::string& folder) {
  Result<std::vector<FolderEntry>> listed = Files().ListFolder(folder);
  if (!listed.ok()) return listed.status();
  std::vector<FileInfo> entries;
  for (const FolderEntry& e : *listed) {
    FileInfo info;
    info.name = e.name;
    info.is_dir = e.is_folder;
    // When the stat fails the entry is still listed, with has_info false and is_dir taken from the
    // listing.
    if (Result<struct stat> st = Files().Stat(Join(folder, e.name), FinalLink::kRefuse, ""); st.ok()) {
      info.has_info = true;
      info.is_dir = S_ISDIR(st->st_mode);
      info.size = st->st_size;
      info.mode = st->st_mode;
      info.mod_time = Time::FromUnix(st->st_mtim.tv_sec, st->st_mtim.tv_nsec);
    }
    entries.push_back(std::move(info));
  }
  return entries;
}

}  // namespace

SortedListing ListFolderSorted(const std::string& folder, const Request& request, bool date_z_default,
                               Messages& messages, std::string_view list_error_id) {
  std::string o = UnicodeLower(request.Text("o"));
  std::string ot = UnicodeLower(request.Text("ot"));
  if (date_z_default && o.empty() && ot.empty()) {
    o = "date";
    ot = "z";
  }

  SortedListing out;
  auto listed = ReadFolder(folder);
  if (!listed.ok()) {
    messages.AddID("Errors", list_error_id, {listed.message()});
  } else {
    out.files = std::move(listed.value());
    const bool descending = ot == "z";
    // An unknown order falls back to name; descending holds only when ot is "z".
    if (o != "date" && o != "size") o = "name";
    // Entries whose information could not be read go last either way.
    auto less = [&](const FileInfo& a, const FileInfo& b) {
      if (o == "name") {
        // Names are compared after Unicode lowering, so case does not change the order.
        return descending ? UnicodeLower(b.name) < UnicodeLower(a.name)
                          : UnicodeLower(a.name) < UnicodeLower(b.name);
      }
      // In date and size order an entry with information always sorts before one without,
      // whichever the direction.
      if (a.has_info != b.has_info) return a.has_info;
      if (!a.has_info) return false;
      const FileInfo& x = descending ? b : a;
      const FileInfo& y = descending ? a : b;
      if (o == "date") return x.mod_time.Before(y.mod_time);
      // A folder shows no size, so it sorts as empty rather than by the
      // size of its directory entry.
      auto size = [](const FileInfo& f) { return f.is_dir ? int64_t{0} : f.size; };
      return size(x) < size(y);
    };
    // A stable sort keeps the order ReadFolder returned among entries that compare equal.
    std::stable_sort(out.files.begin(), out.files.end(), less);
  }
  out.order = o;
  // order_type is the direction for the next click on the same column: "" after a descending
  // listing gives "z", and "z" gives "".
  out.order_type = ot.empty() ? "z" : "";
  return out;
}

}  // namespace qor::web
