// HTTP client on libcurl.
//
// Every request runs on its own easy handle inside its own multi handle, so
// requests share nothing and may run on any number of threads at once. The
// multi handle is what makes cancellation prompt: a stop callback wakes the
// poll with curl_multi_wakeup instead of waiting for the next progress tick.
#include <curl/curl.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/http.h"

namespace zrn::platform {
namespace {

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// "POST" -> "Post", as Go names the method in its client errors.
std::string methodWord(const std::string& method) {
  std::string w;
  for (size_t i = 0; i < method.size(); ++i) {
    char c = method[i];
    w += i == 0 ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
                : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return w;
}

std::string hostPort(const Url& u) {
  std::string h = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
  return h + ":" + std::to_string(u.port);
}

// The operating system's wording of a socket error in lower case, as Go
// prints it; an unreachable network is named in the words the retry rule reads.
std::string osWording(int err) {
  switch (err) {
    case ECONNREFUSED:
      return "connection refused";
    case ENETUNREACH:
      return "network unreachable";
    case ECONNRESET:
      return "connection reset by peer";
    default:
      break;
  }
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// What a failed connect means for the caller: refused, or never on its way.
ErrorKind connectKind(int err) {
  switch (err) {
    case ECONNREFUSED:
      return ErrorKind::Refused;
    case ENETUNREACH:
    case EHOSTUNREACH:
      return ErrorKind::Unreachable;
    case ETIMEDOUT:
      return ErrorKind::TimedOut;
    default:
      return ErrorKind::Other;
  }
}

struct Transfer {
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  int lastStatus = 0;
  bool headersDone = false;  // the final (non-1xx) header block has ended
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  static_cast<Transfer*>(user)->body.append(data, size * n);
  return size * n;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// curl hands over each header line of every header block (1xx ones too).
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line == "\r\n" || line == "\n") {
    if (t->lastStatus >= 200) t->headersDone = true;
  } else if (line.rfind("HTTP/", 0) == 0) {
    t->headers.clear();
    auto sp = line.find(' ');
    t->lastStatus =
        sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
  } else if (line.front() == ' ' || line.front() == '\t') {
    if (!t->headers.empty()) {
      t->headers.back().second += ' ';
      t->headers.back().second += trimmed(line);
    }
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    t->headers.emplace_back(std::string(line.substr(0, colon)),
                            std::string(trimmed(line.substr(colon + 1))));
  }
  return size * n;
}

// Why a body broke off after the headers, in Go's words for the same case.
Error bodyError(CURLcode rc, long osErr, const std::string& detail) {
  switch (rc) {
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
      return Error("unexpected EOF");
    case CURLE_OPERATION_TIMEDOUT:
      return Error(
          "context deadline exceeded (Client.Timeout or context cancellation while "
          "reading body)",
          ErrorKind::TimedOut);
    case CURLE_RECV_ERROR:
      if (osErr) return Error("read: " + osWording(static_cast<int>(osErr)));
      if (detail.find("chunk") != std::string::npos) return Error("unexpected EOF");
      return Error(detail);
    default:
      return Error(detail);
  }
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

class CurlClient final : public HttpClient {
 public:
  explicit CurlClient(Options o) : timeout_(o.timeout), caFile_(std::move(o.caFile)) {
    initCurlOnce();
  }

  void setTimeout(std::chrono::milliseconds t) override { timeout_.store(t); }
  std::chrono::milliseconds timeout() const override { return timeout_.load(); }

  Result<HttpResponse> send(const HttpRequest& request, std::stop_token stop) override;

 private:
  std::atomic<std::chrono::milliseconds> timeout_;
  const std::string caFile_;
};

Result<HttpResponse> CurlClient::send(const HttpRequest& request, std::stop_token stop) {
  // Every failure names the method and the address first, keeping its kind.
  const std::string prefix = methodWord(request.method) + " \"" + request.url + "\"";
  auto failed = [&prefix](Error cause) { return fail(cause.wrap(prefix)); };
  auto url = parseUrl(request.url);
  if (!url) return failed(url.error());
  if (auto ok = checkHeaders(request); !ok) return failed(ok.error());
  if (stop.stop_requested()) return failed(Error::cancelled());

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return failed(Error("cannot create transfer"));
  CURL* h = easy.get();

  Transfer transfer;
  char errbuf[CURL_ERROR_SIZE] = {};
  const std::string address = url->scheme + "://" + hostPort(*url) + url->target;
  curl_easy_setopt(h, CURLOPT_URL, address.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROXY, "");  // never a proxy from the environment
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!caFile_.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, caFile_.c_str());
  const auto limit = timeout_.load();
  if (limit.count() > 0) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limit.count()));
  }

  if (request.method == "GET" && request.body.empty()) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    if (request.method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
    }
    if (request.method != "POST") {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
  }

  // Only the caller's headers: curl's own Accept, Expect and default
  // Content-Type are switched off (a header given as "Name:" is removed).
  curl_slist* headers = nullptr;
  bool hasContentType = false;
  for (const auto& [name, value] : request.headers) {
    if (strcasecmp(name.c_str(), "Content-Type") == 0) hasContentType = true;
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    headers = curl_slist_append(headers, line.c_str());
  }
  headers = curl_slist_append(headers, "Accept:");
  headers = curl_slist_append(headers, "Expect:");
  if (!hasContentType) headers = curl_slist_append(headers, "Content-Type:");
  std::unique_ptr<curl_slist, ListDeleter> headerList(headers);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

  curl_multi_add_handle(multi.get(), h);
  std::atomic<bool> canceled{false};
  bool aborted = false;
  CURLcode rc = CURLE_OK;
  {
    CURLM* m = multi.get();
    std::stop_callback onStop(stop, [&canceled, m] {
      canceled.store(true);
      curl_multi_wakeup(m);
    });
    for (;;) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(m, &running);
      if (mc != CURLM_OK) {
        curl_multi_remove_handle(m, h);
        return failed(Error(curl_multi_strerror(mc)));
      }
      if (running == 0) break;
      if (canceled.load()) {
        aborted = true;
        break;
      }
      curl_multi_poll(m, nullptr, 0, 1000, nullptr);
      if (canceled.load()) {
        aborted = true;
        break;
      }
    }
    if (!aborted) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) rc = msg->data.result;
      }
    }
  }
  curl_multi_remove_handle(multi.get(), h);

  long osErr = 0;
  curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &osErr);
  const std::string detail = errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc);
  if (transfer.headersDone) {
    HttpResponse response{transfer.lastStatus, std::move(transfer.headers),
                          std::move(transfer.body), std::nullopt};
    if (aborted) {
      response.readError = Error::cancelled();
    } else if (rc != CURLE_OK) {
      response.readError = bodyError(rc, osErr, detail);
    }
    return response;
  }
  if (aborted) return failed(Error::cancelled());
  if (rc == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    return HttpResponse{static_cast<int>(status), std::move(transfer.headers),
                        std::move(transfer.body), std::nullopt};
  }

  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      return failed(
          Error("context deadline exceeded (Client.Timeout exceeded while awaiting "
                "headers)",
                ErrorKind::TimedOut));
    case CURLE_COULDNT_CONNECT:
      return failed(Error("dial tcp " + hostPort(*url) +
                              ": connect: " + (osErr ? osWording(static_cast<int>(osErr)) : detail),
                          connectKind(static_cast<int>(osErr))));
    case CURLE_COULDNT_RESOLVE_HOST:
      return failed(
          Error("dial tcp: lookup " + url->host + ": no such host", ErrorKind::Unreachable));
    case CURLE_GOT_NOTHING:
      return failed(Error("EOF"));
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      if (osErr) {
        return failed(Error((rc == CURLE_RECV_ERROR ? "read: " : "write: ") +
                            osWording(static_cast<int>(osErr))));
      }
      return failed(Error(detail));
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
      return failed(Error("tls: " + detail));
    default:
      return failed(Error(detail));
  }
}

}  // namespace

bool httpClientHonoursCaFile() { return true; }
bool httpClientSeesMissingLastChunk() { return true; }

std::unique_ptr<HttpClient> HttpClient::create(Options options) {
  return std::make_unique<CurlClient>(std::move(options));
}

}  // namespace zrn::platform
