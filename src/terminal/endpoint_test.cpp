#include "terminal/endpoint.h"

#include <gtest/gtest.h>

namespace zrn {
namespace {

TEST(BaseAddress, BothRules) {
  struct Case {
    const char* endpoint;
    const char* cut;
    const char* trimmed;
  };
  const Case cases[] = {
      {"http://127.0.0.1:3566/api/invoices", "http://127.0.0.1:3566", "http://127.0.0.1:3566"},
      // No "/api/" at all: both keep the whole endpoint.
      {"http://127.0.0.1:3566/fiscal", "http://127.0.0.1:3566/fiscal",
       "http://127.0.0.1:3566/fiscal"},
      // Final slash: only the cut rule finds its pattern.
      {"http://127.0.0.1:3566/api/invoices/", "http://127.0.0.1:3566",
       "http://127.0.0.1:3566/api/invoices/"},
      // "/api/" twice: the cut stops at the first.
      {"http://127.0.0.1/api/fiscal/api/invoices", "http://127.0.0.1",
       "http://127.0.0.1/api/fiscal"},
      // "/api/" at the very start is not cut.
      {"/api/invoices", "/api/invoices", ""},
      {"x/api/invoices", "x", "x"},
      // Case-sensitive.
      {"http://127.0.0.1/API/Invoices", "http://127.0.0.1/API/Invoices",
       "http://127.0.0.1/API/Invoices"},
      {"http://127.0.0.1/api", "http://127.0.0.1/api", "http://127.0.0.1/api"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cutBaseAddress(c.endpoint), c.cut) << c.endpoint;
    EXPECT_EQ(trimmedBaseAddress(c.endpoint), c.trimmed) << c.endpoint;
  }
}

}  // namespace
}  // namespace zrn
