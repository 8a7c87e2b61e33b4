// The commented default config.ini. It writes exactly the sections and keys
// of the reader's table (configKeys), in the same order. Every line must
// stay valid for the INI reader and load back to the built-in defaults
// (config_test checks all of this); in particular no comment may end in a
// backslash, which would join the next line, and the '[' mapping key is
// quoted so that it does not open a section.
#include <fmt/format.h>

#include "core/config.h"

namespace zrn {

// Builds the text only from its two arguments, so equal arguments give equal text;
// createDefaultConfig supplies the current time and this system's folders and does the writing. A
// key or section added here without a row in kSettings would make loadConfig warn about it as
// unknown. The token is written from kPlaceholderToken, the constant loadConfig compares against:
// being non-empty, it passes the required-field check, and only that comparison tells the user to
// replace it. The rows of TaxLabels, TaxRates and CharacterMapping replace the built-in maps
// whole, so deleting just the row for group 4 leaves that group without an entry rather than
// restoring its default.
std::string defaultConfigText(const platform::LocalTime& t,
                              const platform::DefaultLocations& where) {
  // The arguments fill the thirteen placeholders strictly by position: six for the time, four
  // folders, the token, the log file and the program name. Moving a section that holds a
  // placeholder means moving its argument too; two swapped strings would still compile and put a
  // path under the wrong key. The widths pad with zeros, so 7 March 2031 at 9:05:02 becomes
  // 2031-03-07 09:05:02. Doubled braces come out single, so the first mapping row is written as
  // {=Š; the raw literal leaves the backslash row as typed. The spaces before a trailing ';' keep
  // the remark apart from the value, as noteCutValues reports a ';' inside a token.
  return fmt::format(
      R"(; Kavrena Configuration
; Generated: {:04}-{:02}-{:02} {:02}:{:02}:{:02}

[Paths]
; Folder watched for new INP files
WatchDir={}

; Folder for successfully processed files
ArchiveDir={}

; Folder for failed files
ErrorDir={}

; Temporary processing folder
ProcessingDir={}

[API]
; ZRN POS Terminal API endpoint
Endpoint=http://192.168.1.100:3566/api/invoices

; Bearer token for authentication - replace with your actual token
BearerToken={}

; PIN for unlocking the security element (4 digits, leave empty if not required)
PINCode=

; Request ID header (optional, for tracking)
RequestID=12345

; Time limit of one request to the terminal, in seconds
Timeout=60

; Number of retry attempts for failed requests (0 disables retries)
RetryAttempts=3

; Retry delay in seconds (exponential backoff)
RetryDelay=1

[Invoice]
; Invoice type: Normal, Advance, Credit, Debit
InvoiceType=Normal

; Transaction type: Sale, Refund
TransactionType=Sale

; Default payment type when the INP file does not specify one
; Valid values: Cash (gotovina), Card (platna kartica), Check (ček),
; WireTransfer (prenos na račun), Voucher (vaučer), MobileMoney (instant plaćanje),
; Other (drugo bezgotovinsko plaćanje)
PaymentType=Cash

; Default cashier name
DefaultCashier=Agent

; Default buyer ID (optional, the INP file can override it)
DefaultBuyerID=

; Prefix for refund invoice numbers
; Example: prefix ABC12XYZ-ABC12XYZ- and refund number 40 from the INP give ABC12XYZ-ABC12XYZ-40
InvoiceNumberPrefix=

[Test]
; Test mode (yes/no): every invoice goes to the terminal as a Training
; invoice, whatever InvoiceType says: the sales of the inbox as well as the
; test command's. A training receipt is not fiscal. It does not limit the
; agent to test files: with it on, real sales are not fiscalised
TestMode=no

; Custom test invoice file (JSON)
TestInvoiceFile=

; Dry run: show curl commands without calling the API (yes/no)
DryRun=no

[Logging]
; Log level: DEBUG, INFO, WARN, ERROR
Level=INFO

; Log file path
FilePath={}

; Maximum log file size in MB
MaxSize=10

; Number of log files to keep
MaxBackups=30

; Log to console (yes/no)
Console=yes

[Service]
; Process existing files on startup (yes/no)
ProcessOnStartup=yes

; File check interval in seconds (backup polling)
PollInterval=60

; Files sent to the terminal at the same time. A terminal signs one invoice
; at a time: with more than 1 the other requests wait inside it and can run
; out of Timeout although the terminal signs them, which leaves their outcome
; unknown (with 8, 26 of 30 sales ended so, all of them signed). Keep 1
MaxConcurrent=1

; File encoding: UTF-8 or Windows-1250
FileEncoding=UTF-8

; Seconds that a file which does not yet look like a whole sale (no sale
; line, no payment line, or a last line without its line end) must stay
; unchanged in the inbox before it is taken, so that a file the back office
; writes in pieces is signed once, whole. Files that look whole are taken
; at once (0: every file at once)
SettleSeconds=5

; While the POS terminal is unavailable (switched off, restarting, answering
; 5xx, refusing the token or the PIN), keep new sales in the inbox and take
; them, oldest first, once it is ready again, instead of filing them as
; errors (yes/no)
HoldWhenTerminalUnavailable=yes

[TaxLabels]
; Maps INP tax group numbers to Cyrillic tax labels
; Run "{} status" to see the terminal's tax configuration
; Cyrillic letters (Е, К, А) are required, not the Latin ones (E, K, A)
; Default mapping for BiH/RS
1=А  ; Nije u PDV 0%
2=Е  ; PDV 17%
4=К  ; Bez PDV 0% (export)

[TaxRates]
; Maps tax group numbers to decimal tax rates for the wholesale calculation
; Wholesale (B2B) prices exclude tax, retail (B2C) prices already include it
; Default rates matching the tax groups above
1=0.00  ; А - Nije u PDV 0%
2=0.17  ; Е - PDV 17%
4=0.00  ; К - Bez PDV 0% (export)

[CharacterMapping]
; Maps ASCII characters to the special letters they stand for
; Q-LEDGER often uses ASCII substitutes for Serbian and Croatian letters
; Adapt these mappings to how your system encodes them
{{=Š  ; Left brace → Š (S with caron)
}}=Ž  ; Right brace → Ž (Z with caron)
"["=Č  ; Left bracket → Č (C with caron)
]=Ć  ; Right bracket → Ć (C with acute)
\=Đ  ; Backslash → Đ (D with stroke)
~=Č  ; Tilde → Č (C with caron, alternative)

[Receipt]
; Save the receipt image (PNG, PDF or HTML), requested from the API automatically
SaveImage=no

; Save the receipt text (the journal field) as a .txt file
SaveText=yes

; Folder for receipt images (empty = the archive folder)
ImageDir=

; Image format: Png, Pdf or Html
ImageFormat=Png

[Portal]
; Vendor portal base address for telemetry (https only); empty turns telemetry off
URL=

; Optional PEM file of extra trusted certificate authorities for the portal
; (Linux; on Windows the system's certificate store decides)
CAFile=

; The installer is alerted through the portal when a shop needs a person:
; the terminal away (sales held in the inbox) for longer than this many
; minutes, a sale the terminal may have signed left in the error folder, low
; disk space for the archive, the agent not stopped cleanly last time. Each
; condition at most once a day, and again when it ends; also logged as a
; WARNING. Without a portal URL nothing is sent
AlertAfterMinutes=30

[Web]
; The shop's page: what the agent did today and what needs a person, in a
; browser on this computer. Address and port, loopback only, for example
; 127.0.0.1:8733 (then open http://127.0.0.1:8733/); empty = no page
Listen=

[Reports]
; Folder of the daily check's reports (each day's sales checked against the
; terminal's journal) and of the exports for the books; empty = a folder
; "Reports" beside the archive folder
Dir=
)",
      t.year, t.month, t.day, t.hour, t.minute, t.second, where.watchDir, where.archiveDir,
      where.errorDir, where.processingDir, kPlaceholderToken, where.logFile, where.programName);
}

}  // namespace zrn
