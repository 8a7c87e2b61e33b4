// Receipt rendering of the simulator: the journal text a fiscal terminal
// prints, and the rendered forms (HTML, PNG, PDF) it returns on request.
// Pure functions, safe from any thread.
#pragma once

#include <string>
#include <vector>

namespace zrnsim {

struct ReceiptItem {
  std::string name;
  std::string labels;  // the item's tax labels, joined
  double unitPrice = 0;
  double quantity = 0;
  double total = 0;
};

struct ReceiptTax {
  std::string label;
  std::string categoryName;
  double rate = 0;  // per cent
  double amount = 0;
};

struct Receipt {
  std::string tin;
  std::string businessName;
  std::string locationName;
  std::string address;
  std::string district;
  std::string cashier;
  std::string buyerId;
  std::string invoiceType;      // "Normal", ...
  std::string transactionType;  // "Sale" or "Refund"
  std::string referentNumber;
  std::string referentDateTime;
  std::vector<ReceiptItem> items;
  std::vector<std::pair<std::string, double>> payments;  // paymentType, amount
  std::vector<ReceiptTax> taxes;
  double total = 0;
  std::string sdcDateTime;  // as shown: "14.03.2025. 09:26:53"
  std::string invoiceNumber;
  std::string invoiceCounter;
  std::string verificationUrl;
};

// The printable receipt, 40 columns, one line end after every line.
std::string journalText(const Receipt& r);

// The journal as a small standalone HTML page (UTF-8).
std::string receiptHtml(const std::string& journal);

// A valid PNG image standing for the receipt: one dark bar per printed line.
std::string receiptPng(const std::string& journal);

// A valid one-page PDF holding the journal's lines; letters outside ASCII
// are transliterated or replaced, since the page uses a standard font.
std::string receiptPdf(const std::string& journal);

// Standard base64 with padding, no line breaks.
std::string base64(const std::string& bytes);

// SHA-256 of `bytes`, raw.
std::string sha256(const std::string& bytes);

}  // namespace zrnsim
