/*
 * Builds the printable text of a fiscal receipt and derives its other forms from it. journalText()
 * comes first: it lays the Receipt out as UTF-8 lines on a 40-column grid, and the HTML, PNG and
 * PDF builders take such a text, not the Receipt. The PNG and PDF bytes are assembled by hand,
 * checksums and offsets included, so the order in which pieces are appended matters. Base64 and
 * SHA-256 helpers for byte strings stand beside them. Nothing is shared between calls except
 * constant lookup tables.
 */
#include "receipt.h"

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <map>
#include <sstream>

namespace zrnsim {
namespace {

// The column widths in the item and tax tables of journalText() add up to this, and receiptPng()
// takes its image width from it, so they change together.
constexpr size_t kWidth = 40;

// Printed width of a UTF-8 text: one column per code point.
size_t columns(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) {
    // Continuation bytes have the form 10xxxxxx and are skipped: "Чек" is 6 bytes but 3 columns.
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

// Text already as wide as the field comes back whole, never cut, so a long value pushes its line
// past the grid. The test also keeps width - w from wrapping below zero.
std::string padLeft(const std::string& s, size_t width) {
  size_t w = columns(s);
  return w >= width ? s : std::string(width - w, ' ') + s;
}

std::string padRight(const std::string& s, size_t width) {
  size_t w = columns(s);
  return w >= width ? s : s + std::string(width - w, ' ');
}

std::string centered(const std::string& s, char fill = ' ') {
  size_t w = columns(s);
  if (w >= kWidth) return s;
  // An odd remainder puts the extra fill character at the right: a 23-column title leaves 17, so 8
  // go before it and 9 after.
  size_t left = (kWidth - w) / 2;
  if (fill == ' ') return std::string(left, fill) + s;  // no trailing blanks
  return std::string(left, fill) + s + std::string(kWidth - w - left, fill);
}

// Label at the left, value at the right; on two lines when both don't fit.
std::string row(const std::string& label, const std::string& value) {
  // The 1 keeps at least one blank between the two: a 25-column label shares its line with a value
  // of up to 14 columns.
  if (columns(label) + 1 + columns(value) > kWidth) {
    return label + "\n" + padLeft(value, kWidth) + "\n";
  }
  return label + padLeft(value, kWidth - columns(label)) + "\n";
}

// Two decimals with a decimal comma and no grouping: 1234.5 gives "1234,50".
std::string money(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  std::string s = buf;
  for (char& c : s) {
    if (c == '.') c = ',';
  }
  return s;
}

std::string quantityText(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f", v);
  std::string s = buf;
  for (char& c : s) {
    if (c == '.') c = ',';
  }
  return s;
}

std::string paymentName(const std::string& type) {
  static const std::map<std::string, std::string> names = {
      {"Cash", "Готовина"},
      {"Card", "Платна картица"},
      {"Check", "Чек"},
      {"WireTransfer", "Пренос на рачун"},
      {"Voucher", "Ваучер"},
      {"MobileMoney", "Инстант плаћање"},
      {"Other", "Друго безготовинско плаћање"}};
  auto it = names.find(type);
  // An unknown type is printed as it came, so no payment line is lost.
  return it == names.end() ? type : it->second;
}

// The blanks at both ends set the title off from the dashes centered() puts around it. An unknown
// invoice type reads like "Normal", and every transaction type but "Refund" reads as a sale.
std::string kindTitle(const std::string& invoiceType, const std::string& transactionType) {
  static const std::map<std::string, std::string> kinds = {
      {"Normal", "ПРОМЕТ"}, {"Proforma", "ПРЕДРАЧУН"}, {"Copy", "КОПИЈА"}, {"Training", "ОБУКА"},
      {"Advance", "АВАНС"}, {"Credit", "ПРОМЕТ"},      {"Debit", "ПРОМЕТ"}};
  auto it = kinds.find(invoiceType);
  std::string kind = it == kinds.end() ? "ПРОМЕТ" : it->second;
  return " " + kind + (transactionType == "Refund" ? " РЕФУНДАЦИЈА " : " ПРОДАЈА ");
}

// The newline that ends the text adds no empty last line, while empty lines inside are kept.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  std::istringstream in(text);
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// --- PNG --------------------------------------------------------------------

uint32_t crc32(const std::string& data, uint32_t crc = 0) {
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  // Inverting on entry and on return lets the result for one piece be passed as `crc` for the
  // next. With the default 0 the register starts as all ones.
  crc = ~crc;
  for (unsigned char b : data) crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

void putBE32(std::string& out, uint32_t v) {
  out += static_cast<char>(v >> 24);
  out += static_cast<char>(v >> 16);
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v);
}

// The length counts the data alone, but the checksum covers type and data.
void pngChunk(std::string& png, const std::string& type, const std::string& data) {
  putBE32(png, static_cast<uint32_t>(data.size()));
  std::string body = type + data;
  png += body;
  putBE32(png, crc32(body));
}

// A zlib stream of stored (uncompressed) deflate blocks.
std::string zlibStored(const std::string& raw) {
  std::string z = "\x78\x01";
  size_t pos = 0;
  // The body runs once even for empty input, because a deflate stream needs a final block.
  do {
    // A stored block's length field has 16 bits. 70000 bytes become blocks of 65535 and 4465, and
    // only the second carries the final flag.
    size_t n = std::min<size_t>(65535, raw.size() - pos);
    bool last = pos + n == raw.size();
    z += static_cast<char>(last ? 1 : 0);
    z += static_cast<char>(n & 0xFF);
    z += static_cast<char>(n >> 8);
    // The length is followed by its one's complement, low byte first like the length itself;
    // decoders reject a block where the two disagree.
    z += static_cast<char>(~n & 0xFF);
    z += static_cast<char>((~n >> 8) & 0xFF);
    z.append(raw, pos, n);
    pos += n;
  } while (pos < raw.size());
  // Adler-32 of the uncompressed bytes. For the single byte "a" (97) both sums become 98, giving
  // 0x00620062. Unlike the block lengths it is stored high byte first.
  uint32_t a = 1, b = 0;
  for (unsigned char c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  putBE32(z, (b << 16) | a);
  return z;
}

// --- PDF --------------------------------------------------------------------

std::string asciiOnly(const std::string& line) {
  // The mapping loses information: Ц, Ч and Ћ all become "C". Љ, Њ, Ђ and Џ become two letters, so
  // a line can grow wider than its journal columns.
  static const std::map<char32_t, const char*> latin = {
      {U'А', "A"}, {U'Б', "B"},  {U'В', "V"}, {U'Г', "G"}, {U'Д', "D"},  {U'Ђ', "Dj"},
      {U'Е', "E"}, {U'Ж', "Z"},  {U'З', "Z"}, {U'И', "I"}, {U'Ј', "J"},  {U'К', "K"},
      {U'Л', "L"}, {U'Љ', "Lj"}, {U'М', "M"}, {U'Н', "N"}, {U'Њ', "Nj"}, {U'О', "O"},
      {U'П', "P"}, {U'Р', "R"},  {U'С', "S"}, {U'Т', "T"}, {U'Ћ', "C"},  {U'У', "U"},
      {U'Ф', "F"}, {U'Х', "H"},  {U'Ц', "C"}, {U'Ч', "C"}, {U'Џ', "Dz"}, {U'Ш', "S"},
      {U'а', "a"}, {U'б', "b"},  {U'в', "v"}, {U'г', "g"}, {U'д', "d"},  {U'ђ', "dj"},
      {U'е', "e"}, {U'ж', "z"},  {U'з', "z"}, {U'и', "i"}, {U'ј', "j"},  {U'к', "k"},
      {U'л', "l"}, {U'љ', "lj"}, {U'м', "m"}, {U'н', "n"}, {U'њ', "nj"}, {U'о', "o"},
      {U'п', "p"}, {U'р', "r"},  {U'с', "s"}, {U'т', "t"}, {U'ћ', "c"},  {U'у', "u"},
      {U'ф', "f"}, {U'х', "h"},  {U'ц', "c"}, {U'ч', "c"}, {U'џ', "dz"}, {U'ш', "s"}};
  std::string out;
  for (size_t i = 0; i < line.size();) {
    unsigned char c = static_cast<unsigned char>(line[i]);
    if (c < 0x80) {
      // These three have a meaning inside a PDF string in parentheses and would end or garble it
      // unescaped.
      if (c == '(' || c == ')' || c == '\\') out += '\\';
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // The lead byte gives the sequence length; a stray byte counts as 1 and ends up as "?". For
    // "Ч" (D0 A7) the length is 2 and the code point (0x10 << 6) | 0x27 = 0x427.
    size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
    char32_t cp = len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
    // The second condition stops a sequence cut off at the end of the line from reading past it.
    for (size_t k = 1; k < len && i + k < line.size(); ++k) {
      cp = (cp << 6) | (static_cast<unsigned char>(line[i + k]) & 0x3F);
    }
    auto it = latin.find(cp);
    out += it == latin.end() ? "?" : it->second;
    i += len;
  }
  return out;
}

}  // namespace

std::string journalText(const Receipt& r) {
  const std::string rule(kWidth, '=');
  const std::string thin(kWidth, '-');
  std::string j;
  j += centered(" ФИСКАЛНИ РАЧУН ", '=') + "\n";
  for (const auto* s : {&r.tin, &r.businessName, &r.locationName, &r.address, &r.district}) {
    if (!s->empty()) j += centered(*s) + "\n";
  }
  j += row("Касир:", r.cashier);
  if (!r.buyerId.empty()) j += row("ИД купца:", r.buyerId);
  j += row("ЕСИР број:", "ZRNSIM/1.0");
  if (!r.referentNumber.empty()) j += row("Реф. број:", r.referentNumber);
  if (!r.referentDateTime.empty()) j += row("Реф. време:", r.referentDateTime);
  j += centered(kindTitle(r.invoiceType, r.transactionType), '-') + "\n";
  j += "Артикли\n" + rule + "\n";
  // Header widths 5+15+9+11 and amount widths 20+9+11 both make 40, so each amount ends under its
  // heading.
  j += "Назив" + padLeft("Цена", 15) + padLeft("Кол.", 9) + padLeft("Укупно", 11) + "\n";
  for (const auto& it : r.items) {
    j += it.name + " (" + it.labels + ")\n";
    j += padLeft(money(it.unitPrice), 20) + padLeft(quantityText(it.quantity), 9) +
         padLeft(money(it.total), 11) + "\n";
  }
  j += thin + "\n";
  j += row(r.transactionType == "Refund" ? "Укупан износ рефундације:" : "Укупан износ:",
           money(r.total));
  for (const auto& [type, amount] : r.payments) j += row(paymentName(type) + ":", money(amount));
  j += rule + "\n";
  j += "Ознака" + padLeft("Име", 10) + padLeft("Стопа", 12) + padLeft("Порез", 12) + "\n";
  double taxTotal = 0;
  for (const auto& t : r.taxes) {
    char rate[32];
    std::snprintf(rate, sizeof rate, "%.2f%%", t.rate);
    std::string rateText = rate;
    for (char& c : rateText) {
      if (c == '.') c = ',';
    }
    j += padRight(t.label, 6) + padLeft(t.categoryName, 10) + padLeft(rateText, 12) +
         padLeft(money(t.amount), 12) + "\n";
    // Sums the amounts as given, not the rounded texts printed above.
    taxTotal += t.amount;
  }
  j += thin + "\n";
  j += row("Укупан износ пореза:", money(taxTotal));
  j += rule + "\n";
  j += row("ПФР време:", r.sdcDateTime);
  j += row("ПФР број рачуна:", r.invoiceNumber);
  j += row("Бројач рачуна:", r.invoiceCounter);
  j += rule + "\n";
  j += r.verificationUrl + "\n";
  j += centered(" КРАЈ ФИСКАЛНОГ РАЧУНА ", '=') + "\n";
  return j;
}

// Escaping byte by byte is fine for UTF-8, since the bytes of multi-byte characters are all 0x80
// or above and match no case. The pre element keeps the column layout.
std::string receiptHtml(const std::string& journal) {
  std::string esc;
  for (char c : journal) {
    switch (c) {
      case '<':
        esc += "&lt;";
        break;
      case '>':
        esc += "&gt;";
        break;
      case '&':
        esc += "&amp;";
        break;
      case '"':
        esc += "&quot;";
        break;
      default:
        esc += c;
    }
  }
  return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Fiscal receipt</title>"
         "<style>pre{font-family:monospace;font-size:12px}</style></head>\n<body><pre>" +
         esc + "</pre></body></html>\n";
}

// Draws no letters: each line becomes a dark bar as long as its text, at 6 pixels a column and 12
// a line, with 8 pixels of margin. 40 lines give an image of 256 by 496.
std::string receiptPng(const std::string& journal) {
  const auto lines = splitLines(journal);
  const uint32_t width = static_cast<uint32_t>(kWidth * 6 + 16);
  const uint32_t height = static_cast<uint32_t>(lines.size() * 12 + 16);
  std::string raw;
  raw.reserve((width + 1) * height);
  for (uint32_t y = 0; y < height; ++y) {
    raw += '\0';  // filter: none
    // Of every 12 pixel rows 7 are dark: rows 8 to 14 for the first line, then 5 blank ones. The
    // last condition keeps the bottom margin from indexing past the lines.
    const bool textRow = y >= 8 && (y - 8) % 12 < 7 && (y - 8) / 12 < lines.size();
    const uint32_t barEnd =
        textRow ? 8 + static_cast<uint32_t>(std::min(columns(lines[(y - 8) / 12]), kWidth)) * 6 : 0;
    for (uint32_t x = 0; x < width; ++x) {
      raw += static_cast<char>(textRow && x >= 8 && x < barEnd ? 0x20 : 0xFF);
    }
  }
  std::string png = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  putBE32(ihdr, width);
  putBE32(ihdr, height);
  // The explicit length is needed because the literal contains zero bytes, at which a plain
  // conversion would stop.
  ihdr += std::string("\x08\x00\x00\x00\x00", 5);  // 8-bit greyscale
  pngChunk(png, "IHDR", ihdr);
  pngChunk(png, "IDAT", zlibStored(raw));
  pngChunk(png, "IEND", "");
  return png;
}

// Makes one page tall enough for all lines, 11 points each plus 40. Ten lines give a height of 150
// with the first baseline at 130.
std::string receiptPdf(const std::string& journal) {
  const auto lines = splitLines(journal);
  const int height = static_cast<int>(lines.size()) * 11 + 40;
  std::string content = "BT /F1 9 Tf 11 TL 14 " + std::to_string(height - 20) + " Td\n";
  for (const auto& l : lines) content += "(" + asciiOnly(l) + ") Tj T*\n";
  content += "ET\n";

  // The position in this list fixes the object number: the first is 1, and references such as "4 0
  // R" rely on it. The stream's length is the byte count of `content`.
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 260 " + std::to_string(height) +
          "] /Resources << /Font << /F1 5 0 R >> >> /Contents 4 0 R >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Courier >>"};
  std::string pdf = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    // Taken before the object is appended, as the xref table lists the byte where each object
    // starts.
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t off : offsets) {
    char buf[32];
    // An xref entry must be exactly 20 bytes, hence the zero padding and the blank before the
    // newline.
    std::snprintf(buf, sizeof buf, "%010zu 00000 n \n", off);
    pdf += buf;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
         " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

std::string base64(const std::string& bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Writing i + 2 on the left avoids size() - 2, which would wrap for inputs shorter than two
  // bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) |
                 (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two bytes may remain, filled up with zero bits and marked by "=": "M" gives "TQ==" and
  // "Ma" gives "TWE=".
  if (i + 1 == bytes.size()) {
    uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) |
                 (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Returns the 32 raw digest bytes, not hex text. They may include zeros, so the string is built
// with its length.
std::string sha256(const std::string& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), len);
}

}  // namespace zrnsim
