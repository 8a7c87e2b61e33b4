// Placeholder until the real client lands: every request fails.
#include "platform/http.h"

#include <atomic>

namespace zrn::platform {
namespace {

class NullClient final : public HttpClient {
 public:
  explicit NullClient(Options o) : timeout_(o.timeout) {}
  void setTimeout(std::chrono::milliseconds t) override { timeout_ = t; }
  std::chrono::milliseconds timeout() const override { return timeout_; }
  Result<HttpResponse> send(const HttpRequest&, std::stop_token) override {
    return fail("http client not available");
  }

 private:
  std::atomic<std::chrono::milliseconds> timeout_;
};

}  // namespace

std::unique_ptr<HttpClient> HttpClient::create(Options options) {
  return std::make_unique<NullClient>(options);
}

}  // namespace zrn::platform
