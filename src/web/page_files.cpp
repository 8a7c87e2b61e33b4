#include "web/page_files.h"

// Written by the build from src/web/assets (cmake/embed_files.cmake).
#include "page_assets.h"

namespace zrn::web {

std::string_view pageHtml() { return {assets::kPageHtml, sizeof assets::kPageHtml - 1}; }

std::string_view pageCss() { return {assets::kPageCss, sizeof assets::kPageCss - 1}; }

std::string_view pageScript() { return {assets::kPageJs, sizeof assets::kPageJs - 1}; }

}  // namespace zrn::web
