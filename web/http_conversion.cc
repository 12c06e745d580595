// Between the HTTP library's requests and answers and the Request and
// Response that the pages see.
#include "web/http_conversion.h"

#include <microhttpd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "core/ascii.h"
#include "core/mime_sniff.h"
#include "web/text.h"

namespace qor::web {

namespace {

// Answers compressed: text of at least kMinCompressed bytes and at most
// kMaxCompressed. gzip at level 1 deflates some 100 to 300 MB/s, far below
// what loopback carries, so a larger answer arrives sooner uncompressed.
constexpr size_t kMinCompressed = 1024;
constexpr size_t kMaxCompressed = 256 * 1024;

void AddSecurityHeaders(MHD_Response* r) {
  MHD_add_response_header(r, "X-Frame-Options", "DENY");
  MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
  MHD_add_response_header(r, "Referrer-Policy", "no-referrer");
  MHD_add_response_header(r, "Content-Security-Policy",
                          "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
                          "connect-src 'self'; form-action 'self'; frame-ancestors 'none'; base-uri 'none'");
}

bool CompressibleType(std::string_view type) {
  std::string t = AsciiLower(type);
  return t.rfind("text/", 0) == 0 || t.find("javascript") != std::string::npos ||
         t.find("json") != std::string::npos || t.find("xml") != std::string::npos;
}

// body as a gzip member at a fast level; nullopt when zlib fails.
std::optional<std::string> Gzip(std::string_view body) {
  z_stream z{};
  if (deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
  std::string out(deflateBound(&z, body.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  z.avail_in = static_cast<uInt>(body.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

// The path of a request target as sent: the part before "?", without the
// scheme and host of an absolute URL, "%XX" decoded.
std::string TargetPath(std::string_view target) {
  target = target.substr(0, target.find('?'));
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() >= scheme.size() && EqualFold(target.substr(0, scheme.size()), scheme)) {
      target.remove_prefix(scheme.size());
      size_t slash = target.find('/');
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
      break;
    }
  }
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < target.size(); ++i) {
    if (target[i] == '%' && i + 2 < target.size() && hex(target[i + 1]) >= 0 && hex(target[i + 2]) >= 0) {
      out += static_cast<char>(hex(target[i + 1]) * 16 + hex(target[i + 2]));
      i += 2;
    } else {
      out += target[i];
    }
  }
  return out;
}

// The library's content reader and its release for an answer streamed
// through a Pipe.
ssize_t ReadPipe(void* cls, uint64_t, char* buf, size_t max) {
  return static_cast<std::shared_ptr<Pipe>*>(cls)->get()->Read(buf, max);
}
void ClosePipe(void* cls) {
  auto* pipe = static_cast<std::shared_ptr<Pipe>*>(cls);
  (*pipe)->Close();
  delete pipe;
}
// The body of an answer to HEAD, which the library never asks for.
ssize_t NoBody(void*, uint64_t, char*, size_t) { return MHD_CONTENT_READER_END_WITH_ERROR; }

// One header line of a request head as the library keeps it.
struct HeadField {
  const char* name;
  size_t name_length;
  const char* value;
  size_t value_length;
};

bool LineEnd(char c) { return c == '\0' || c == '\r' || c == '\n'; }

// True when [from, to) holds lines line ends ("\r\n" or "\n") and
// nothing else, as the library leaves them (it overwrites them with NULs).
bool LineEnds(const char* from, const char* to, size_t lines) {
  if (to < from || static_cast<size_t>(to - from) < lines || static_cast<size_t>(to - from) > 2 * lines) return false;
  return std::all_of(from, to, LineEnd);
}

// The library parses a request head in place: the method, target, version,
// header names and values it hands over are NUL-terminated strings inside
// the head it read, which holds nothing else but the separators between
// them (blanks, colons, line ends, some overwritten with NULs). A NUL that
// the client sent ends one of these strings early, and what followed it
// then stands where only a separator may: so the bytes between the
// strings, up to the head's size, tell whether the head held one.
bool HeadWithoutNul(MHD_Connection* connection, const char* method, const char* version, const char* target,
                    size_t target_length) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_REQUEST_HEADER_SIZE);
  if (info == nullptr) return false;
  const char* const end = method + info->header_size;
  std::vector<HeadField> fields;
  MHD_get_connection_values_n(
      connection, MHD_HEADER_KIND,
      [](void* cls, MHD_ValueKind, const char* key, size_t key_size, const char* value, size_t value_size) {
        static_cast<std::vector<HeadField>*>(cls)->push_back({key, key_size, value, value_size});
        return MHD_YES;
      },
      &fields);
  // "METHOD target VERSION", one blank (or its NUL) between them.
  const char* at = method + std::strlen(method);
  if (at + 1 != target || target + target_length + 1 != version) return false;
  at = version + std::strlen(version);
  for (const HeadField& f : fields) {
    if (f.name < at || f.value < f.name || f.value > end) return false;
    if (!LineEnds(at, f.name, 1)) return false;
    // "name: value": the colon (or its NUL), then blanks.
    const char* colon = f.name + f.name_length;
    if (colon >= f.value || (*colon != ':' && *colon != '\0')) return false;
    if (!std::all_of(colon + 1, f.value, [](char c) { return c == ' ' || c == '\t'; })) return false;
    at = f.value + f.value_length;
  }
  // The last line's end and the empty line.
  return LineEnds(at, end, 2);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A character of a token: a header name or a transfer coding.
bool TokenChar(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The status that refuses a request whose Transfer-Encoding values make up
// list; 0 when they name chunked alone, the one coding this server reads.
unsigned TransferCodingRefusal(std::string_view list) {
  size_t chunked = 0, others = 0;
  while (true) {
    const size_t comma = list.find(',');
    std::string_view coding = list.substr(0, comma);
    while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) coding.remove_prefix(1);
    while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
    if (!coding.empty()) ++(EqualFold(coding, "chunked") ? chunked : others);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  if (others > 0) return 501;
  return chunked == 1 ? 0 : 400;
}

}  // namespace

unsigned HeadRefusal(MHD_Connection* connection, const char* method, const char* version, const char* target,
                     size_t target_length) {
  const std::string_view v = version;
  const bool http10 = v == "HTTP/1.0";
  if (!http10 && v != "HTTP/1.1") {
    // Another major version is one this server does not speak at all;
    // anything else is no version.
    const bool other_major = v.size() == 8 && v.substr(0, 5) == "HTTP/" && IsDigit(v[5]) && v[6] == '.' &&
                             IsDigit(v[7]) && v[5] != '1';
    return other_major ? 505 : 400;
  }
  struct Fields {
    size_t hosts = 0, lengths = 0, encodings = 0;
    bool names_are_tokens = true;
    std::string codings;  // the values of every Transfer-Encoding, as one list
  } f;
  MHD_get_connection_values_n(
      connection, MHD_HEADER_KIND,
      [](void* cls, MHD_ValueKind, const char* key, size_t key_size, const char* value, size_t value_size) {
        auto* fields = static_cast<Fields*>(cls);
        const std::string_view name(key, key_size);
        // A name that ends in a blank or holds one ("Content-Length :")
        // is another header to this server than to a proxy that trims it.
        if (name.empty() || !std::all_of(name.begin(), name.end(), TokenChar)) fields->names_are_tokens = false;
        fields->hosts += EqualFold(name, "Host");
        fields->lengths += EqualFold(name, "Content-Length");
        if (EqualFold(name, "Transfer-Encoding")) {
          ++fields->encodings;
          fields->codings.append(",").append(value == nullptr ? "" : std::string_view(value, value_size));
        }
        return MHD_YES;
      },
      &f);
  if (!f.names_are_tokens || f.hosts > 1 || f.lengths > 1 || (f.lengths > 0 && f.encodings > 0)) return 400;
  if (!HeadWithoutNul(connection, method, version, target, target_length)) return 400;
  // Transfer-Encoding came with HTTP/1.1: in an older request its framing
  // cannot be trusted.
  if (f.encodings > 0 && http10) return 400;
  if (f.encodings > 0) return TransferCodingRefusal(f.codings);
  return 0;
}

void ReadRequestHead(MHD_Connection* connection, const char* method, const std::string& target,
                     const std::string& remote_ip, Request& request) {
  request.method = method;
  request.path = TargetPath(target);
  if (size_t q = target.find('?'); q != std::string::npos) request.raw_query = target.substr(q + 1);
  request.remote_addr = remote_ip;
  MHD_get_connection_values(
      connection, MHD_HEADER_KIND,
      [](void* cls, MHD_ValueKind, const char* key, const char* value) {
        static_cast<Request*>(cls)->headers.emplace(AsciiLower(key), value == nullptr ? "" : value);
        return MHD_YES;
      },
      &request);
  for (auto& [name, value] : DecodeForm(request.raw_query)) request.form[name].push_back(std::move(value));
}

void AddBody(MHD_Connection* connection, const std::string& body, Request& request) {
  const std::string type = AsciiLower(request.Header("Content-Type"));
  std::vector<std::pair<std::string, std::string>> fields;
  if (type.rfind("application/x-www-form-urlencoded", 0) == 0) {
    fields = DecodeForm(body);
  } else if (type.rfind("multipart/form-data", 0) == 0 && !body.empty()) {
    MHD_PostProcessor* pp = MHD_create_post_processor(
        connection, 1024,
        [](void* cls, MHD_ValueKind, const char* key, const char* filename, const char*, const char*,
           const char* data, uint64_t off, size_t size) {
          auto* out = static_cast<std::vector<std::pair<std::string, std::string>>*>(cls);
          if (filename != nullptr) return MHD_YES;
          if (off == 0 || out->empty() || out->back().first != key) out->emplace_back(key, "");
          out->back().second.append(data, size);
          return MHD_YES;
        },
        &fields);
    if (pp != nullptr) {
      MHD_post_process(pp, body.data(), body.size());
      MHD_destroy_post_processor(pp);
    }
  }
  if (fields.empty()) return;
  std::map<std::string, std::vector<std::string>> form;
  for (auto& [name, value] : fields) form[name].push_back(std::move(value));
  for (auto& [name, values] : request.form) {
    std::vector<std::string>& into = form[name];
    into.insert(into.end(), values.begin(), values.end());
  }
  request.form = std::move(form);
}

bool AcceptsGzip(std::string_view header) {
  while (!header.empty()) {
    size_t comma = header.find(',');
    std::string_view item = header.substr(0, comma);
    header.remove_prefix(comma == std::string_view::npos ? header.size() : comma + 1);
    size_t semi = item.find(';');
    if (!EqualFold(TrimUnicodeSpace(item.substr(0, semi)), "gzip")) continue;
    if (semi == std::string_view::npos) return true;
    std::string_view param = TrimUnicodeSpace(item.substr(semi + 1));
    if (param.size() < 2 || !EqualFold(param.substr(0, 2), "q=")) return true;
    return param.substr(2).find_first_of("123456789") != std::string_view::npos;
  }
  return false;
}

Response PlainAnswer(int status, const std::string& text) {
  Response r;
  r.status = status;
  r.SetHeader("Content-Type", "text/plain; charset=utf-8");
  r.body = text + "\n";
  return r;
}

MHD_Response* BuildAnswer(MHD_Connection* connection, Response& response, bool head, bool gzip, unsigned& status,
                          std::shared_ptr<Pipe>& pipe, std::function<bool(const tmpl::Sink&)>& stream) {
  status = static_cast<unsigned>(response.status);
  std::string content_type = response.Header("Content-Type");
  MHD_Response* r = nullptr;
  bool compressed = false;
  if (response.stream) {
    if (content_type.empty()) content_type = "application/octet-stream";
    if (head) {
      r = MHD_create_response_from_callback(
          response.stream_length >= 0 ? static_cast<uint64_t>(response.stream_length) : MHD_SIZE_UNKNOWN, 4096,
          &NoBody, nullptr, nullptr);
    } else if (response.stream_length >= 0 && response.stream_length <= kMaxBufferedStream) {
      std::string body;
      bool ok = response.stream([&body](std::string_view chunk) {
        body.append(chunk);
        return true;
      });
      if (!ok || body.size() != static_cast<size_t>(response.stream_length)) return nullptr;
      response.body = std::move(body);
      response.stream = nullptr;
    } else {
      pipe = std::make_shared<Pipe>(connection);
      stream = std::move(response.stream);
      r = MHD_create_response_from_callback(
          response.stream_length >= 0 ? static_cast<uint64_t>(response.stream_length) : MHD_SIZE_UNKNOWN,
          64 * 1024, &ReadPipe, new std::shared_ptr<Pipe>(pipe), &ClosePipe);
    }
  }
  if (r == nullptr) {
    if (content_type.empty() && !response.body.empty()) {
      content_type = SniffContentType(std::string_view(response.body).substr(0, kSniffLength));
    }
    if (gzip && response.status == 200 && response.body.size() >= kMinCompressed &&
        response.body.size() <= kMaxCompressed && CompressibleType(content_type) &&
        response.Header("Content-Encoding").empty() && response.Header("Content-Range").empty()) {
      if (auto packed = Gzip(response.body)) {
        response.body = std::move(*packed);
        compressed = true;
      }
    }
    r = MHD_create_response_from_buffer(response.body.size(), response.body.data(), MHD_RESPMEM_MUST_COPY);
  }
  if (r == nullptr) return nullptr;
  for (const auto& [name, value] : response.headers) {
    // The library frames the answer itself.
    if (EqualFold(name, "Content-Type") || EqualFold(name, "Content-Length") ||
        EqualFold(name, "Transfer-Encoding") || EqualFold(name, "Connection") || EqualFold(name, "Date")) {
      continue;
    }
    MHD_add_response_header(r, name.c_str(), value.c_str());
  }
  if (!content_type.empty()) MHD_add_response_header(r, "Content-Type", content_type.c_str());
  if (compressed) {
    MHD_add_response_header(r, "Content-Encoding", "gzip");
    MHD_add_response_header(r, "Vary", "Accept-Encoding");
  }
  AddSecurityHeaders(r);
  return r;
}

}  // namespace qor::web
