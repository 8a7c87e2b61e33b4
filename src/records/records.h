// The records exchanged with the fiscal POS terminal.
//
// Field names follow the terminal API; the JSON key of each field is given
// beside it. terminal/json.h writes and reads them by the agent's JSON
// rules. Plain value types.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zrn {

// A JSON list. An empty list is written as null unless it was read from JSON
// as an empty array ([]), which is written back as [].
template <typename T>
struct List : std::vector<T> {
  using std::vector<T>::vector;
  bool emptyArray = false;  // read as []: write back as []

  bool operator==(const List&) const = default;
};

struct Item {
  std::string Name;          // name
  std::string GTIN;          // gtin, omitted when empty
  List<std::string> Labels;  // labels
  double TotalAmount = 0;    // totalAmount
  double UnitPrice = 0;      // unitPrice
  double Quantity = 0;       // quantity

  bool operator==(const Item&) const = default;
};

struct Payment {
  double Amount = 0;        // amount
  std::string PaymentType;  // paymentType

  bool operator==(const Payment&) const = default;
};

struct InvoiceData {
  std::string InvoiceType;             // invoiceType
  std::string TransactionType;         // transactionType
  std::string ReferentDocumentNumber;  // referentDocumentNumber, omitted when empty
  std::string ReferentDocumentDT;      // referentDocumentDT, omitted when empty
  std::string BuyerID;                 // buyerId, omitted when empty
  std::string BuyerCostCenterID;       // buyerCostCenterId, omitted when empty
  List<zrn::Payment> Payment;          // payment
  List<Item> Items;                    // items
  std::string Cashier;                 // cashier

  bool operator==(const InvoiceData&) const = default;
};

struct InvoiceRequest {
  InvoiceData InvoiceRequest;  // invoiceRequest

  bool operator==(const zrn::InvoiceRequest&) const = default;
};

struct InvoiceRequestWithOptions {
  InvoiceData InvoiceRequest;       // invoiceRequest
  bool RenderReceiptImage = false;  // renderReceiptImage, omitted when false
  std::string ReceiptImageFormat;   // receiptImageFormat, omitted when empty
  std::string ReceiptLayout;        // receiptLayout, omitted when empty

  bool operator==(const InvoiceRequestWithOptions&) const = default;
};

struct TaxItem {
  double Amount = 0;         // amount
  std::string CategoryName;  // categoryName
  int32_t CategoryType = 0;  // categoryType
  std::string Label;         // label
  double Rate = 0;           // rate

  bool operator==(const TaxItem&) const = default;
};

struct InvoiceResponse {
  std::string Address;                  // address
  std::string BusinessName;             // businessName
  std::string District;                 // district
  std::string EncryptedInternalData;    // encryptedInternalData
  std::string InvoiceCounter;           // invoiceCounter
  std::string InvoiceCounterExtension;  // invoiceCounterExtension
  std::string InvoiceNumber;            // invoiceNumber
  std::string Journal;                  // journal
  std::string LocationName;             // locationName
  std::string Messages;                 // messages
  std::string MRC;                      // mrc
  std::string RequestedBy;              // requestedBy
  std::string SDCDateTime;              // sdcDateTime
  std::string Signature;                // signature
  std::string SignedBy;                 // signedBy
  int32_t TaxGroupRevision = 0;         // taxGroupRevision
  List<TaxItem> TaxItems;               // taxItems
  std::string TIN;                      // tin
  double TotalAmount = 0;               // totalAmount
  int32_t TotalCounter = 0;             // totalCounter
  int32_t TransactionTypeCounter = 0;   // transactionTypeCounter
  std::string VerificationQRCode;       // verificationQRCode
  std::string VerificationURL;          // verificationUrl
  std::string InvoiceImagePngBase64;    // invoiceImagePngBase64
  std::string InvoiceImagePdfBase64;    // invoiceImagePdfBase64
  std::string InvoiceImageHtml;         // invoiceImageHtml

  bool operator==(const InvoiceResponse&) const = default;
};

struct ModelStateEntry {
  std::string Property;      // property
  List<std::string> Errors;  // errors

  bool operator==(const ModelStateEntry&) const = default;
};

struct ErrorResponse {
  std::string Message;               // message
  int32_t StatusCode = 0;            // statusCode
  std::string Details;               // details: the raw JSON text of any value ("null" when absent)
  List<ModelStateEntry> ModelState;  // modelState, omitted when empty

  bool operator==(const ErrorResponse&) const = default;
};

struct POSStatusResponse {
  std::string TIN;               // tin
  std::string Name;              // name
  std::string Address;           // address
  std::string City;              // city
  std::string Country;           // country
  std::string BusinessUnitCode;  // businessUnitCode
  std::string POSSerialNumber;   // posSerialNumber
  std::string SoftwareVersion;   // softwareVersion

  bool operator==(const POSStatusResponse&) const = default;
};

struct InvoiceDetailsResponse {
  InvoiceData InvoiceRequest;            // invoiceRequest
  zrn::InvoiceResponse InvoiceResponse;  // invoiceResponse

  bool operator==(const InvoiceDetailsResponse&) const = default;
};

}  // namespace zrn
