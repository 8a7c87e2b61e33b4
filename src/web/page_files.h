// The texts of the shop's page: one HTML page, its style sheet and its
// script, all served by the agent (shop computers are often offline). They
// are the files src/web/assets/page.html, page.css and page.js, built into
// the executable byte for byte (cmake/embed_files.cmake). The
// script builds the page from /api/state with textContent only, so a file
// name never becomes markup. The page carries its token in
// <meta name="page-token">, put in place of "{{TOKEN}}".
#pragma once

#include <string_view>

namespace zrn::web {

std::string_view pageHtml();
std::string_view pageCss();
std::string_view pageScript();

}  // namespace zrn::web
