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

#include "base/ascii.h"
#include "platform/http.h"
#include "platform/http_wording.h"

namespace zrn::platform {
namespace {

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The socket error behind a curl failure, named as the wording knows it.
http::SocketError socketError(long err) {
  using http::SocketFailure;
  switch (err) {
    case ECONNREFUSED:
      return {SocketFailure::Refused, {}};
    case ENETUNREACH:
      return {SocketFailure::NetworkUnreachable, {}};
    case EHOSTUNREACH:
      return {SocketFailure::HostUnreachable, {}};
    case ETIMEDOUT:
      return {SocketFailure::TimedOut, {}};
    case ECONNRESET:
      return {SocketFailure::Reset, {}};
    default:
      break;
  }
  // The system's own words, lower case as Go prints them.
  std::string s = std::strerror(static_cast<int>(err));
  if (!s.empty()) s[0] = ascii::toLower(s[0]);
  return {SocketFailure::Other, s};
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
      return http::closedInBody();
    case CURLE_OPERATION_TIMEDOUT:
      return http::bodyTimedOut();
    case CURLE_RECV_ERROR:
      if (osErr) return http::transferFailed(http::Direction::Read, socketError(osErr));
      if (detail.find("chunk") != std::string::npos) return http::closedInBody();
      return Error(detail);
    default:
      return Error(detail);
  }
}

// Why a request ended without an answer, in Go's words for the same case.
Error requestError(CURLcode rc, long osErr, const std::string& detail, const Url& url) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      return http::headersTimedOut();
    case CURLE_COULDNT_CONNECT:
      return http::connectFailed(
          url, osErr ? socketError(osErr) : http::SocketError{http::SocketFailure::Other, detail});
    case CURLE_COULDNT_RESOLVE_HOST:
      return http::hostNotFound(url);
    case CURLE_GOT_NOTHING:
      return http::closedBeforeAnswer();
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      if (osErr) {
        return http::transferFailed(
            rc == CURLE_RECV_ERROR ? http::Direction::Read : http::Direction::Write,
            socketError(osErr));
      }
      return Error(detail);
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
      return http::tlsFailed(detail);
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
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

// The address, the transfer callbacks, TLS checks and the time limit.
void setTransport(CURL* h, const Url& url, Transfer& transfer, char* errbuf,
                  const std::string& caFile, std::chrono::milliseconds limit) {
  const std::string address = url.scheme + "://" + http::hostPort(url) + url.target;
  curl_easy_setopt(h, CURLOPT_URL, address.c_str());  // curl copies it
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
  if (!caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, caFile.c_str());
  if (limit.count() > 0) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limit.count()));
  }
}

// The method and the body; curl reads the body from `request` while it sends.
void setMethod(CURL* h, const HttpRequest& request) {
  if (request.method == "GET" && request.body.empty()) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    return;
  }
  if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  if (request.method != "POST") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
}

// Only the caller's headers: curl's own Accept, Expect and default
// Content-Type are switched off (a header given as "Name:" is removed).
HeaderList headerList(const HttpRequest& request) {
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
  return HeaderList(headers);
}

// How a run of the transfer ended.
struct Outcome {
  CURLcode rc = CURLE_OK;
  bool aborted = false;  // the stop token fired first
};

// Runs the transfer on its multi handle until it ends or `stop` fires. Fails
// only when the multi handle itself does.
Result<Outcome> perform(CURLM* m, CURL* h, std::stop_token stop) {
  std::atomic<bool> canceled{false};
  std::stop_callback onStop(stop, [&canceled, m] {
    canceled.store(true);
    curl_multi_wakeup(m);
  });
  Outcome outcome;
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(m, &running);
    if (mc != CURLM_OK) return fail(Error(curl_multi_strerror(mc)));
    if (running == 0) break;
    if (canceled.load()) {
      outcome.aborted = true;
      return outcome;
    }
    curl_multi_poll(m, nullptr, 0, 1000, nullptr);
    if (canceled.load()) {
      outcome.aborted = true;
      return outcome;
    }
  }
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) outcome.rc = msg->data.result;
  }
  return outcome;
}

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
  const std::string words = http::requestWords(request);
  auto failed = [&words](Error cause) { return fail(cause.wrap(words)); };
  auto url = http::checkBeforeSending(request, stop);
  if (!url) return fail(url.error());

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return failed(Error("cannot create transfer"));
  CURL* h = easy.get();

  Transfer transfer;
  char errbuf[CURL_ERROR_SIZE] = {};
  setTransport(h, *url, transfer, errbuf, caFile_, timeout_.load());
  setMethod(h, request);
  HeaderList headers = headerList(request);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  curl_multi_add_handle(multi.get(), h);
  auto outcome = perform(multi.get(), h, stop);
  curl_multi_remove_handle(multi.get(), h);
  if (!outcome) return failed(outcome.error());

  long osErr = 0;
  curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &osErr);
  const CURLcode rc = outcome->rc;
  const std::string detail = errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc);
  if (transfer.headersDone) {
    HttpResponse response{transfer.lastStatus, std::move(transfer.headers),
                          std::move(transfer.body), std::nullopt};
    if (outcome->aborted) {
      response.readError = Error::cancelled();
    } else if (rc != CURLE_OK) {
      response.readError = bodyError(rc, osErr, detail);
    }
    return response;
  }
  if (outcome->aborted) return failed(Error::cancelled());
  if (rc != CURLE_OK) return failed(requestError(rc, osErr, detail, *url));
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  return HttpResponse{static_cast<int>(status), std::move(transfer.headers),
                      std::move(transfer.body), std::nullopt};
}

}  // namespace

bool httpClientHonoursCaFile() { return true; }

std::unique_ptr<HttpClient> HttpClient::create(Options options) {
  return std::make_unique<CurlClient>(std::move(options));
}

}  // namespace zrn::platform
