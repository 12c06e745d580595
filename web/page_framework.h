// What every configurator page shares: the request and response seen by a
// page handler, form values, the message table, the page to render and its
// data, the page templates, and the sorted folder listing.
//
// Page handlers never see the HTTP library: the server turns each request
// into a Request and gives the handler a Response to fill, so handlers can
// also be called directly by tests.
//
// Every page follows one convention: a page function reads one request and
// returns the Page it shows (template name and data), or nothing when it
// answered the request itself (a redirect, a streamed file); its handler
// (handlers.h) checks the method, calls it and answers with the Page (the
// redirect that its operation asked for, or the page rendered). Tests call
// the page functions directly.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/html_escape.h"  // EscapeHTML
#include "core/status.h"
#include "core/timeutil.h"
#include "tmpl/template.h"

namespace qor::web {

// One request as a page sees it.
struct Request {
  std::string method;  // "GET", "POST", ...
  std::string path;    // the cleaned path
  // Form values: the URL query and a form-encoded or multipart body, each
  // name with its values in order of appearance. Body values of a name
  // come before (and so win over) query values of the same name.
  std::map<std::string, std::vector<std::string>> form;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string remote_addr;  // the peer's IP address
  std::string raw_query;    // the query of the URL as sent, without "?"

  // The first value of name as sent; "" when absent.
  std::string Raw(std::string_view name) const;
  // The first value with leading and trailing white space removed.
  std::string Text(std::string_view name) const;
  // A whole-number field: the value as sent (not trimmed), an optional
  // "+" or "-" and digits only, within int64. Anything else, the empty
  // value included, gives nullopt.
  std::optional<int64_t> Int(std::string_view name) const;
  // A check box: on exactly when the value as sent is "yes".
  bool Check(std::string_view name) const;
  // The first value of a header (name in any letter case); "" when absent.
  std::string Header(std::string_view name) const;
};

// What a page answers. The server sends status, headers and body; a page
// that streams a file sets `stream` instead of filling `body`.
//
// Without a "Content-Type" header the server takes the type from the first
// 512 bytes of body; a page that streams sets the header itself (otherwise
// "application/octet-stream" is sent).
struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the server calls it after the headers with a sink for the
  // body; it returns false when the client went away.
  std::function<bool(const tmpl::Sink& out)> stream;
  // The number of bytes that stream writes, when known in advance (sent as
  // Content-Length); -1 sends the body in chunks.
  int64_t stream_length = -1;

  // Replaces a header of the same name (any letter case) or adds it.
  void SetHeader(std::string name, std::string value);
  std::string Header(std::string_view name) const;
  // 303 See Other to location.
  void SeeOther(const std::string& location);
};

using Handler = std::function<void(const Request&, Response&)>;

// The answer to a method that the page's route does not accept: status
// 405, empty body.
void httpError(Response& response, int status);
// True when method is one of allowed; otherwise answers 405 and returns
// false. Every page calls it first.
bool AllowMethods(const Request& request, Response& response,
                  std::initializer_list<std::string_view> allowed);

// The message lists of one request: "Errors", "Success", "Alerts" or
// "Alert". A list that no step touched is absent.
class Messages {
 public:
  void Add(const std::string& list, std::string text);
  // The catalogue text of id in the configured language, filled
  // printf-style with args; every arg is HTML-escaped first (message texts
  // are written unescaped by the templates).
  void AddID(const std::string& list, std::string_view id, const std::vector<std::string>& args = {});
  // An error of one form field (the field's id in the page): added to
  // "Errors" like any error, and also known by the field, so that the page
  // shows it beside the field and links the list's entry to the field.
  void AddFieldError(const std::string& field, std::string text);
  void AddFieldErrorID(const std::string& field, std::string_view id, const std::vector<std::string>& args = {});
  // A warning about one form field: added to list ("Alert", "Alerts") like
  // any warning, and also known by the field ("FieldWarnings"), so that
  // the page shows it beside the field. It refuses nothing.
  void AddFieldWarningID(const std::string& field, const std::string& list, std::string_view id,
                         const std::vector<std::string>& args = {});
  bool Has(const std::string& list) const;
  bool Empty() const;
  // Adds the texts of other after the texts of the same lists.
  void Append(const Messages& other);
  const std::vector<std::string>* Get(const std::string& list) const;
  // The lists by name; with field errors also "ErrorFields" (beside each
  // text of "Errors" its field, or "") and "Fields" (field -> its errors);
  // with field warnings "FieldWarnings" (field -> its warnings).
  tmpl::Value ToValue() const;

 private:
  std::map<std::string, std::vector<std::string>> lists_;
  std::map<std::string, std::string> field_warnings_;  // field -> its warnings, joined
  std::vector<std::string> error_fields_;  // the field of each text of "Errors" so far, or ""
  bool has_field_errors_ = false;
};

// Operations that change something answer with a redirect to the plain
// page ("303 See Other"), so that a reload or the Back button shows the
// page again and never repeats the operation. Their messages wait here for
// that page under a one-time id that the redirect's address carries as
// "msg": the first page that shows them takes them, so a reload shows the
// plain page. Ids are random; the store keeps the newest few hundred.
struct KeptMessages {
  Messages messages;
  std::string mailbox;  // the mailbox the messages are about, or ""
};
// Answers with 303 to location (a path, with or without a query) plus the
// id of messages when there is any message to show.
void RedirectWithMessages(Response& response, std::string location, const Messages& messages,
                          const std::string& mailbox = "");
// The messages kept under the request's "msg", taken once.
std::optional<KeptMessages> TakeKeptMessages(const Request& request);

// A form posted twice by a double click must not run its operation twice.
// Forms carry the page's "once" token (PageData's "Once"); the first post of
// a form runs act, and a post of the same form with the same token, while
// that runs or after, waits for it and gets the same answer. A post
// without a token runs act each time (an address typed by hand).
void RunOnce(const Request& request, Response& response, const std::function<void(Response&)>& act);

// The revision of what an editor shows: a short text that changes whenever
// one of the text's parts changes. An editor's form carries it back, and a
// save over a record that changed since it was shown is refused.
std::string Revision(std::string_view content);

// The text of a refused whole-number field: the catalogue text of id and
// the numbers allowed, from min to max (either end may be the int64 bound,
// which is then not named).
std::string NumberRangeText(std::string_view id, int64_t min, int64_t max);

// The catalogue text of id in the configured language (read safely).
std::string LanguageForID(std::string_view id);

// An error of the bank's portal, or of a set-up that talked to it, in the
// configured language where its kind has words of the catalogue (the
// portal refused the user or the password: Unauthenticated; it answered
// with another status: Refused); any other error's message as it is. Not
// escaped.
std::string PortalErrorText(const Status& error);

// Stored passwords never reach the browser: a template gets this token in
// place of a stored password's encrypted text ("" when nothing is stored).
std::string PasswordForPage(const std::string& stored);
// The stored-password rule: sent empty clears, sent equal to the page token
// (or to the stored text) keeps, anything else is encrypted with the
// machine key. Returns the new stored value, or the encryption error.
Result<std::string> StoredPasswordFromForm(const std::string& sent, const std::string& stored);

// Where a stored password goes: the address, port and user of a mailbox's
// server or of the proxy.
struct PasswordDestination {
  std::string address;
  int64_t port = 0;
  std::string user;
  bool operator==(const PasswordDestination&) const = default;
};
// True when sent would keep a stored password (the page token or the stored
// text) for a destination other than the one it was stored for. Such a form
// is refused and the password asked for again: whoever can post the form
// must not be able to send the stored password to a server of their own.
bool StoredPasswordRedirected(const std::string& sent, const std::string& stored,
                              const PasswordDestination& stored_for, const PasswordDestination& destination);

// The live appConfig as a template record: every stored setting under its
// field name ("HTTPConfigPort", "Language", ...), stored passwords as
// PasswordForPage tokens, and the method "IsProxyEnabled".
tmpl::Value ConfigValue();
// `languages` as a map from code to display name.
tmpl::Value LanguagesValue();

// One page's data: "Title" (a catalogue id looked up at render time, or a
// fixed text), "Messages", and the page's other keys.
struct PageData {
  std::string title_id;     // catalogue id of the title, or
  std::string fixed_title;  // a fixed title when title_id is empty
  bool with_messages = true;  // false only on the help page
  Messages messages;
  tmpl::Map values;   // "Records", "Record", "Config", "Languages", ...
  // Set by an operation that changed something (or was asked to): the
  // plain page to send the browser on to, with the messages kept for it.
  std::optional<std::string> redirect;
  std::string about_mailbox;  // the mailbox the messages are about, or ""
};

// A page to render: the name of its template and its data. Render adds
// "Once", a new token for the page's forms (RunOnce), "Lang", the
// configured language for the page's "lang" attribute, and "Menu", the
// entry of the menu bar that the page is ("mailboxes", "transfers", "logs",
// "settings", "keys", "help", "about"; "" for the pages under none).
struct Page {
  std::string name;
  PageData data;
};

// Parses every file of folder as the template set "main" with the template
// functions (template_funcs.h) and, on success, makes it the set that
// Render uses; on failure the set in use stays. Called before the server
// serves; not safe while a page renders.
Status LoadTemplates(const std::string& folder);

// Renders page into response (status 200, content type sniffed from the
// output). A failure, no template set loaded included, prints "Could not
// run template. Error: %s" on standard output only; what was written stays
// written.
void Render(Response& response, const Page& page);

// Answers request with page: the redirect that its operation asked for, or
// else the page rendered, with the messages kept for it ("msg") first. Kept
// messages about one mailbox go to "About" (the mailbox) and "AboutMessages"
// instead, so that the page shows them beside it.
void Answer(const Request& request, Response& response, Page page);

// The fields named, each as the request sent it ("" when absent), as a map
// from field to text: after a refused save a page shows its whole-number
// fields as they were typed ("Typed"), a cleared one empty rather than the
// value in force.
tmpl::Value TypedFields(const Request& request, std::span<const char* const> fields);

// An address of path with the query made of the (name, value) pairs that
// have a value.
std::string PageAddress(std::string_view path, const std::vector<std::pair<std::string, std::string>>& query);

// One entry of a sorted folder listing.
struct FileInfo {
  std::string name;
  bool is_dir = false;
  bool has_info = false;  // false when the entry's information could not be read
  int64_t size = 0;
  uint32_t mode = 0;
  qor::Time mod_time;
};
tmpl::Value FileInfoValue(const FileInfo& info);

struct SortedListing {
  std::vector<FileInfo> files;
  std::string order;       // "Order": "date", "size" or "name"
  std::string order_type;  // "OrderType": "z" or ""
};
// Lists folder sorted by the request's "o" and "ot". date_z_default: when
// both are empty use "date" and "z" (logs and keys pages). A folder that
// cannot be listed appends list_error_id to "Errors" and gives an empty
// list.
SortedListing ListFolderSorted(const std::string& folder, const Request& request,
                               bool date_z_default, Messages& messages,
                               std::string_view list_error_id);

}  // namespace qor::web
