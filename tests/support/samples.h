// Sample INP files that many tests drop into an inbox.
#pragma once

namespace zrn::testing {

// A cash sale of two items.
inline constexpr const char* kSale =
    "V;BR. RN U PROGRAMU: 1001, 14.03.2025\r\n"
    "K;0;1;;;;;;\r\n"
    "S;HLJEB BIJELI 500G;1.20;2;KOM;17;2;0;3870001000012\r\n"
    "S;MLIJEKO 2.8% 1L;1.85;1;KOM;17;2;0;3870001000029\r\n"
    "T;0;4.25\r\n";

// A file that reads but has no items: the parser refuses it.
inline constexpr const char* kNoItems = "V;BR. RN U PROGRAMU: 1002, 14.03.2025\r\nT;0;1.00\r\n";

}  // namespace zrn::testing
