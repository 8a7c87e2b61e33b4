// HTTP client on WinHTTP, in asynchronous mode.
//
// The calling thread drives each request step by step (send, receive the
// headers, read the body) and waits for WinHTTP's completion callback with
// the whole-request deadline and the stop token. When either ends the wait it
// closes the request handle, which is how Windows aborts an asynchronous
// request, and returns at once: state that WinHTTP may still touch lives in
// a shared Exchange that the HANDLE_CLOSING notification releases, so an
// abort that the system completes late (Wine does) cannot reach freed memory.
//
// Per-phase time-outs are set to the time left before each step as well:
// WinHttpSetTimeouts alone does not bound WinHttpReceiveResponse under Wine,
// WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT does, and fails with WSAETIMEDOUT
// (10060) where Windows reports ERROR_WINHTTP_TIMEOUT (12002).
// winsock2.h must come before windows.h.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>
#include <winhttp.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "platform/http.h"
#include "platform/http_wording.h"
#include "platform/windows/winutil.h"

namespace zrn::platform {
namespace {

using Clock = std::chrono::steady_clock;

// The system's text for an error code. Wine has no texts for WinHTTP's
// codes; the common ones are named here.
std::string systemText(DWORD code) {
  if (auto text = win::systemText(code)) return *text;
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT:
      return "the operation timed out";
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "a connection with the server could not be established";
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return "the connection with the server was reset or terminated";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return "the server response could not be parsed";
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      return "an error occurred in the secure channel support";
    case ERROR_WINHTTP_SECURE_FAILURE:
      return "a security error occurred";
    default:
      return win::systemMessage(code);
  }
}

// WinHTTP reports every failed connection as ERROR_WINHTTP_CANNOT_CONNECT.
// The retry rules need to know whether it was refused or the network was
// unreachable, so one plain connection attempt asks the socket layer.
int probeConnect(const Url& u, int timeoutMs) {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(u.host.c_str(), std::to_string(u.port).c_str(), &hints, &found) != 0) {
    return WSAHOST_NOT_FOUND;
  }
  int result = WSAECONNREFUSED;
  SOCKET s = socket(found->ai_family, found->ai_socktype, found->ai_protocol);
  if (s != INVALID_SOCKET) {
    u_long nonBlocking = 1;
    ioctlsocket(s, FIONBIO, &nonBlocking);
    if (connect(s, found->ai_addr, static_cast<int>(found->ai_addrlen)) == 0) {
      result = 0;
    } else if (int err = WSAGetLastError(); err != WSAEWOULDBLOCK) {
      result = err;
    } else {
      fd_set writable, failed;
      FD_ZERO(&writable);
      FD_ZERO(&failed);
      FD_SET(s, &writable);
      FD_SET(s, &failed);
      timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
      int n = select(0, nullptr, &writable, &failed, &tv);
      if (n == 0) {
        result = WSAETIMEDOUT;
      } else {
        int soError = 0;
        int len = sizeof soError;
        getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soError), &len);
        result = soError;
      }
    }
    closesocket(s);
  }
  freeaddrinfo(found);
  return result;
}

// The probe's socket error, named as the wording knows it.
http::SocketError socketError(int wsaError) {
  using http::SocketFailure;
  switch (wsaError) {
    case WSAECONNREFUSED:
      return {SocketFailure::Refused, {}};
    case WSAENETUNREACH:
      return {SocketFailure::NetworkUnreachable, {}};
    case WSAEHOSTUNREACH:
      return {SocketFailure::HostUnreachable, {}};
    case WSAETIMEDOUT:  // mostly the probe's own wait
      return {SocketFailure::WaitExpired, {}};
    case WSAHOST_NOT_FOUND:
      return {SocketFailure::NameNotFound, systemText(static_cast<DWORD>(wsaError))};
    case 0:
      return {SocketFailure::Unknown, {}};
    default:
      return {SocketFailure::Other, systemText(static_cast<DWORD>(wsaError))};
  }
}

// Why the certificate was refused, from the flags of SECURE_FAILURE.
http::CertificateProblem certificateProblem(DWORD flags) {
  using http::CertificateProblem;
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA) return CertificateProblem::UnknownAuthority;
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID) return CertificateProblem::WrongHost;
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID) return CertificateProblem::Expired;
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED) return CertificateProblem::Revoked;
  return CertificateProblem::Unverified;
}

// State shared by the caller and WinHTTP's callback thread.
struct Exchange {
  Mutex mu;
  CondVar cv;
  bool done GUARDED_BY(mu) = false;  // the awaited completion arrived
  bool canceled GUARDED_BY(mu) = false;
  DWORD event GUARDED_BY(mu) = 0;
  DWORD error GUARDED_BY(mu) = 0;
  DWORD secureFlags GUARDED_BY(mu) = 0;
  DWORD count GUARDED_BY(mu) = 0;  // bytes available or read
  std::string body;                // request body, read by WinHTTP while sending
  std::vector<char> buffer;        // written by WinHTTP while reading
};

void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD infoLen) {
  auto* holder = reinterpret_cast<std::shared_ptr<Exchange>*>(context);
  if (holder == nullptr) return;
  if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
    delete holder;
    return;
  }
  Exchange& x = **holder;
  MutexLock lock(x.mu);
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
      if (info) x.secureFlags = *static_cast<DWORD*>(info);
      return;  // REQUEST_ERROR follows
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      break;
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
      x.count = info ? *static_cast<DWORD*>(info) : 0;
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      x.count = infoLen;
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
      x.error =
          info ? static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError : ERROR_WINHTTP_INTERNAL_ERROR;
      break;
    default:
      return;
  }
  x.event = status;
  x.done = true;
  x.cv.notify_all();
}

class WinHttpClient final : public HttpClient {
 public:
  explicit WinHttpClient(Options o) : timeout_(o.timeout) {
    session_ = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                           WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
    if (session_ == nullptr) {
      openError_ = GetLastError();
    } else {
      DWORD conns = 256;
      WinHttpSetOption(session_, WINHTTP_OPTION_MAX_CONNS_PER_SERVER, &conns, sizeof conns);
    }
  }
  ~WinHttpClient() override {
    if (session_) WinHttpCloseHandle(session_);
  }

  void setTimeout(std::chrono::milliseconds t) override { timeout_.store(t); }
  std::chrono::milliseconds timeout() const override { return timeout_.load(); }

  Result<HttpResponse> send(const HttpRequest& request, std::stop_token stop) override;

 private:
  HINTERNET session_ = nullptr;
  DWORD openError_ = 0;
  std::atomic<std::chrono::milliseconds> timeout_;
};

// One request in flight; owns the connection and request handles.
class Call {
 public:
  // `words` name the method and the address; every failure starts with them.
  Call(const Url& url, std::string words, std::chrono::milliseconds limit)
      : url_(url), words_(std::move(words)), x_(std::make_shared<Exchange>()) {
    if (limit.count() > 0) deadline_ = Clock::now() + limit;
  }
  ~Call() { close(); }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  Result<HttpResponse> run(HINTERNET session, const HttpRequest& request, std::stop_token stop);

 private:
  enum class Wait { kDone, kTimedOut, kCanceled };

  void close() {
    if (request_) WinHttpCloseHandle(request_);
    if (connect_) WinHttpCloseHandle(connect_);
    request_ = connect_ = nullptr;
  }
  // Milliseconds left before the deadline, at least 1; 0 when there is none.
  int remainingMs() const {
    if (!deadline_) return 0;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - Clock::now());
    return static_cast<int>(std::max<long long>(1, left.count()));
  }
  void setPhaseTimeouts() {
    int ms = remainingMs();
    WinHttpSetTimeouts(request_, ms, ms, ms, ms);
    DWORD v = static_cast<DWORD>(ms);
    WinHttpSetOption(request_, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &v, sizeof v);
  }
  // Opens the connection and request handles and hands the exchange to the
  // status callback.
  Result<void> open(HINTERNET session, const std::string& method);
  // Sends the request and waits for the status and headers.
  Result<void> sendAndAwaitHeaders(const HttpRequest& request);
  // Reads the body into `response`, setting readError where it breaks off.
  void readBody(HttpResponse& response);
  // Starts one asynchronous step and waits for its completion.
  template <typename Start>
  Wait step(Start start, DWORD* syncError);
  // How a step before the headers ended: {} when it completed.
  Result<void> completed(Wait w, DWORD syncError);
  // Whether a step of the body read ended without its data.
  bool broke(Wait w, DWORD syncError);
  std::unexpected<Error> failure(DWORD error, DWORD secureFlags);
  // Why the body broke off, in the words of the libcurl client.
  Error bodyError(Wait w, DWORD syncError);
  void readHeaders(HttpResponse& response);
  std::optional<long long> contentLength();
  std::unexpected<Error> failed(const Error& cause) const { return fail(cause.wrap(words_)); }
  std::unexpected<Error> timedOut() const {
    return failed(headersDone_ ? http::bodyTimedOut() : http::headersTimedOut());
  }

  const Url url_;
  const std::string words_;
  std::shared_ptr<Exchange> x_;
  std::optional<Clock::time_point> deadline_;
  HINTERNET connect_ = nullptr;
  HINTERNET request_ = nullptr;
  bool headersDone_ = false;
};

template <typename Start>
Call::Wait Call::step(Start start, DWORD* syncError) {
  {
    MutexLock lock(x_->mu);
    x_->done = false;
    if (x_->canceled) return Wait::kCanceled;
  }
  if (deadline_ && Clock::now() >= *deadline_) return Wait::kTimedOut;
  setPhaseTimeouts();
  if (!start()) {
    *syncError = GetLastError();
    return Wait::kDone;
  }
  MutexLock lock(x_->mu);
  auto ready = [&]() REQUIRES(x_->mu) { return x_->done || x_->canceled; };
  if (deadline_) {
    if (!x_->cv.wait_until(lock, *deadline_, ready)) return Wait::kTimedOut;
  } else {
    x_->cv.wait(lock, ready);
  }
  return x_->done ? Wait::kDone : Wait::kCanceled;
}

std::unexpected<Error> Call::failure(DWORD error, DWORD secureFlags) {
  switch (error) {
    case ERROR_WINHTTP_TIMEOUT:
    case WSAETIMEDOUT:
      return timedOut();
    case ERROR_WINHTTP_CANNOT_CONNECT: {
      const int ms = deadline_ ? std::min(remainingMs(), 2000) : 2000;
      return failed(http::connectFailed(url_, socketError(probeConnect(url_, ms))));
    }
    case ERROR_WINHTTP_CONNECTION_ERROR:
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return failed(headersDone_ ? http::closedInBody() : http::closedBeforeAnswer());
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return failed(http::hostNotFound(url_));
    case ERROR_WINHTTP_SECURE_FAILURE:
      return failed(http::certificateRefused(certificateProblem(secureFlags)));
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
      if (secureFlags) return failed(http::certificateRefused(certificateProblem(secureFlags)));
      return failed(http::certificateRefused(http::CertificateProblem::Other, systemText(error)));
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      if (secureFlags) return failed(http::certificateRefused(certificateProblem(secureFlags)));
      return failed(http::tlsFailed(systemText(error)));
    default:
      return failed(Error(systemText(error)));
  }
}

Result<void> Call::open(HINTERNET session, const std::string& method) {
  connect_ = WinHttpConnect(session, win::wideFromUtf8(url_.host).c_str(),
                            static_cast<INTERNET_PORT>(url_.port), 0);
  if (!connect_) return failure(GetLastError(), 0);
  const DWORD flags = WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY |
                      (url_.scheme == "https" ? WINHTTP_FLAG_SECURE : 0);
  request_ = WinHttpOpenRequest(connect_, win::wideFromUtf8(method).c_str(),
                                win::wideFromUtf8(url_.target).c_str(), nullptr, WINHTTP_NO_REFERER,
                                WINHTTP_DEFAULT_ACCEPT_TYPES, flags);
  if (!request_) return failure(GetLastError(), 0);

  // From here on WinHTTP holds a reference to the exchange until the
  // request handle's HANDLE_CLOSING notification.
  auto* holder = new std::shared_ptr<Exchange>(x_);
  DWORD_PTR context = reinterpret_cast<DWORD_PTR>(holder);
  if (!WinHttpSetOption(request_, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context) ||
      WinHttpSetStatusCallback(request_, onStatus,
                               WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS |
                                   WINHTTP_CALLBACK_FLAG_HANDLES |
                                   WINHTTP_CALLBACK_FLAG_SECURE_FAILURE,
                               0) == WINHTTP_INVALID_STATUS_CALLBACK) {
    DWORD err = GetLastError();
    delete holder;
    WinHttpCloseHandle(request_);
    request_ = nullptr;
    return failure(err, 0);
  }
  DWORD features =
      WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_AUTHENTICATION;
  WinHttpSetOption(request_, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features);
  return {};
}

Result<void> Call::completed(Wait w, DWORD syncError) {
  if (w == Wait::kCanceled) return failed(Error::cancelled());
  if (w == Wait::kTimedOut) return timedOut();
  if (syncError != 0) return failure(syncError, 0);
  DWORD error = 0;
  DWORD secureFlags = 0;
  {
    MutexLock lock(x_->mu);
    if (x_->event != WINHTTP_CALLBACK_STATUS_REQUEST_ERROR) return {};
    if (x_->error == ERROR_WINHTTP_OPERATION_CANCELLED && x_->canceled) {
      return failed(Error::cancelled());
    }
    error = x_->error;
    secureFlags = x_->secureFlags;
  }
  // Outside the lock: a refused connection is probed, which takes a while.
  return failure(error, secureFlags);
}

Result<void> Call::sendAndAwaitHeaders(const HttpRequest& request) {
  std::wstring headers;
  for (const auto& [name, value] : request.headers) {
    headers += win::wideFromUtf8(name) + L": " + win::wideFromUtf8(value) + L"\r\n";
  }
  x_->body = request.body;

  DWORD syncError = 0;
  Wait w = step(
      [&] {
        return WinHttpSendRequest(
            request_, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
            headers.empty() ? 0 : static_cast<DWORD>(-1L),
            x_->body.empty() ? WINHTTP_NO_REQUEST_DATA : x_->body.data(),
            static_cast<DWORD>(x_->body.size()), static_cast<DWORD>(x_->body.size()), 0);
      },
      &syncError);
  if (auto ok = completed(w, syncError); !ok) return ok;

  w = step([&] { return WinHttpReceiveResponse(request_, nullptr); }, &syncError);
  return completed(w, syncError);
}

bool Call::broke(Wait w, DWORD syncError) {
  if (w != Wait::kDone || syncError != 0) return true;
  MutexLock lock(x_->mu);
  return x_->event == WINHTTP_CALLBACK_STATUS_REQUEST_ERROR;
}

void Call::readBody(HttpResponse& response) {
  DWORD syncError = 0;
  for (;;) {
    Wait w = step([&] { return WinHttpQueryDataAvailable(request_, nullptr); }, &syncError);
    if (broke(w, syncError)) {
      response.readError = bodyError(w, syncError);
      return;
    }
    DWORD available = 0;
    {
      MutexLock lock(x_->mu);
      available = x_->count;
      x_->buffer.resize(std::max<DWORD>(available, 1));
    }
    if (available == 0) return;
    w = step([&] { return WinHttpReadData(request_, x_->buffer.data(), available, nullptr); },
             &syncError);
    if (broke(w, syncError)) {
      response.readError = bodyError(w, syncError);
      return;
    }
    MutexLock lock(x_->mu);
    if (x_->count == 0) return;
    response.body.append(x_->buffer.data(), x_->count);
  }
}

Result<HttpResponse> Call::run(HINTERNET session, const HttpRequest& request,
                               std::stop_token stop) {
  if (auto opened = open(session, request.method); !opened) return fail(opened.error());
  std::stop_callback onStop(stop, [x = x_] {
    MutexLock lock(x->mu);
    x->canceled = true;
    x->cv.notify_all();
  });
  if (auto answered = sendAndAwaitHeaders(request); !answered) return fail(answered.error());
  headersDone_ = true;

  HttpResponse response;
  DWORD status = 0;
  DWORD size = sizeof status;
  if (!WinHttpQueryHeaders(request_, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    return failure(GetLastError(), 0);
  }
  response.status = static_cast<int>(status);
  readHeaders(response);

  // From here on the request has its answer; a failure only ends the body.
  readBody(response);
  if (response.readError) return response;
  // WinHTTP ends the data without an error when the connection closes
  // before Content-Length is reached; libcurl names that case.
  const bool bodyless = status == 204 || status == 304 || request.method == "HEAD";
  if (auto length = contentLength();
      !bodyless && length && static_cast<long long>(response.body.size()) < *length) {
    response.readError = http::closedInBody();
  }
  return response;
}

Error Call::bodyError(Wait w, DWORD syncError) {
  if (w == Wait::kCanceled) return Error::cancelled();
  if (w == Wait::kTimedOut) return http::bodyTimedOut();
  DWORD err = syncError;
  if (err == 0) {
    MutexLock lock(x_->mu);
    err = x_->error;
    if (err == ERROR_WINHTTP_OPERATION_CANCELLED && x_->canceled) return Error::cancelled();
  }
  switch (err) {
    case ERROR_WINHTTP_TIMEOUT:
    case WSAETIMEDOUT:
      return http::bodyTimedOut();
    case ERROR_WINHTTP_CONNECTION_ERROR:
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return http::closedInBody();
    default:
      return Error(systemText(err));
  }
}

void Call::readHeaders(HttpResponse& response) {
  DWORD bytes = 0;
  WinHttpQueryHeaders(request_, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                      WINHTTP_NO_OUTPUT_BUFFER, &bytes, WINHTTP_NO_HEADER_INDEX);
  if (bytes == 0) return;
  std::wstring raw(bytes / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(request_, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                           raw.data(), &bytes, WINHTTP_NO_HEADER_INDEX)) {
    return;
  }
  raw.resize(bytes / sizeof(wchar_t));
  const std::string text = win::utf8FromWide(raw);
  // The first line is the status line; a blank line ends the block.
  size_t pos = text.find("\r\n");
  while (pos != std::string::npos) {
    pos += 2;
    size_t end = text.find("\r\n", pos);
    std::string_view line(text.data() + pos, (end == std::string::npos ? text.size() : end) - pos);
    if (line.empty()) break;
    if (auto colon = line.find(':'); colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
      response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    pos = end;
  }
}

std::optional<long long> Call::contentLength() {
  wchar_t buf[64] = {};
  DWORD bytes = sizeof buf;
  if (!WinHttpQueryHeaders(request_, WINHTTP_QUERY_TRANSFER_ENCODING, WINHTTP_HEADER_NAME_BY_INDEX,
                           buf, &bytes, WINHTTP_NO_HEADER_INDEX) &&
      GetLastError() == ERROR_WINHTTP_HEADER_NOT_FOUND) {
    bytes = sizeof buf;
    if (WinHttpQueryHeaders(request_, WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX,
                            buf, &bytes, WINHTTP_NO_HEADER_INDEX)) {
      const std::wstring text(buf, bytes / sizeof(wchar_t));
      if (!text.empty() && text.find_first_not_of(L"0123456789") == std::wstring::npos &&
          text.size() < 18) {
        return std::stoll(text);
      }
    }
  }
  return std::nullopt;
}

Result<HttpResponse> WinHttpClient::send(const HttpRequest& request, std::stop_token stop) {
  const std::string words = http::requestWords(request);
  auto failed = [&words](Error cause) { return fail(cause.wrap(words)); };
  auto url = http::checkBeforeSending(request, stop);
  if (!url) return fail(url.error());
  if (!session_) return failed(Error("winhttp: " + systemText(openError_)));
  Call call(*url, words, timeout_.load());
  return call.run(session_, request, stop);
}

}  // namespace

bool httpClientHonoursCaFile() { return false; }

std::unique_ptr<HttpClient> HttpClient::create(Options options) {
  return std::make_unique<WinHttpClient>(std::move(options));
}

}  // namespace zrn::platform
