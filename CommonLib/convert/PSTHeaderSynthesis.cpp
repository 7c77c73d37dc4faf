#include "convert/PSTHeaderSynthesis.h"

#include <cctype>
#include <cstdio>
#include <ostream>
#include <vector>

#include "convert/HeaderText.h"
#include "convert/MBOXQuoting.h"
#include "convert/MailTextCodecs.h"
#include "convert/PSTMessageToMIMEConverter.h"
#include "core/text/AsciiCase.h"
#include "core/text/DateTimeUtils.h"
#include "core/runtime/ErrorStream.h"
#include "pst/messaging/message_copy.h"
#include "pst/messaging/messaging.h"
#include "pst/ltp/prop_tags.h"
#include "pst/ltp/property.h"
#include "pst/ltp/table.h"

namespace CorvaneMIMEEngineCommon {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Splits at any of the separators; every piece is kept, empty ones too.
std::vector<std::wstring> Split(const std::wstring& text, std::wstring_view separators) {
  std::vector<std::wstring> pieces(1);
  for (wchar_t c : text) {
    if (separators.find(c) != std::wstring_view::npos)
      pieces.emplace_back();
    else
      pieces.back() += c;
  }
  return pieces;
}

std::wstring Trimmed(const std::wstring& text) {
  size_t b = text.find_first_not_of(L" \t");
  if (b == std::wstring::npos) return {};
  size_t e = text.find_last_not_of(L" \t");
  return text.substr(b, e - b + 1);
}

}  // namespace

bool IsHeaderFieldStart(std::string_view line) {
  bool afterBlank = false;
  for (char c : line) {
    if (c == ':') return true;
    if (IsBlank(c)) {
      afterBlank = true;
    } else if (afterBlank) {
      return false;
    }
  }
  return false;
}

bool StoredReportType(const std::string& headers, std::string& reportType) {
  reportType.clear();
  // The Content-Type field of the block, unfolded.
  std::string value;
  bool inField = false;
  std::string_view text(headers);
  while (!text.empty()) {
    const size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    if (inField && IsBlank(line.front())) {
      value += line;
      continue;
    }
    if (inField) break;
    if (StartsWithIgnoreCase(line, "Content-Type:")) {
      inField = true;
      value = std::string(line.substr(13));
    }
  }
  const size_t start = value.find_first_not_of(" \t");
  if (start == std::string::npos || !StartsWithIgnoreCase(std::string_view(value).substr(start), "multipart/report"))
    return false;
  // The whole type, not one that begins so.
  const size_t after = start + std::string_view("multipart/report").size();
  if (after < value.size() && value[after] != ';' && !IsBlank(value[after]) && value[after] != '(') return false;
  std::string type;
  if (!FindHeaderParameter(value, "report-type", type)) return true;
  for (char c : type) {
    const bool letterOrDigit = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!letterOrDigit && c != '-' && c != '.' && c != '_') return true;
  }
  reportType = std::move(type);
  return true;
}

namespace {

// The length of the field name of a line that begins a field, blanks before the colon left out
// ("From  : x" names From: white space before the colon means nothing, RFC 5322 4.5.2).
std::string_view FieldName(std::string_view line) {
  std::string_view name = line.substr(0, line.find(':'));
  while (!name.empty() && IsBlank(name.back())) name.remove_suffix(1);
  return name;
}

}  // namespace

bool WriteTransportHeaders(const PSTMessageToMIMEConverter& converter, std::ostream& out, const std::string& headers,
                           const std::string& fromLine) {
  std::vector<std::string_view> lines;
  std::string_view text(headers);
  while (!text.empty()) {
    size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) lines.push_back(line);
  }
  bool seenField = false, seenFrom = false, seenVersion = false, skipping = false;
  std::string kept;
  const char* nl = converter.Newline();
  for (std::string_view line : lines) {
    bool continuation = IsBlank(line.front());
    if (!continuation && !IsHeaderFieldStart(line)) {
      if (line.front() == '-') break;
      continue;
    }
    const std::string_view name = continuation ? std::string_view() : FieldName(line);
    if (!continuation) seenField = true;
    // Only a field named exactly From is one ("Fromage: brie" is not).
    if (EqualsIgnoreCase(name, "From")) seenFrom = true;
    if (!continuation && StartsWithIgnoreCase(line, "Content-")) {
      skipping = true;
      continue;
    }
    if (!continuation && EqualsIgnoreCase(name, "MIME-Version")) {
      // The version's own continuation lines go with it.
      seenVersion = true;
      skipping = true;
      kept += "MIME-Version: 1.0";
      kept += nl;
      continue;
    }
    if (skipping && continuation) continue;
    skipping = false;
    // The obsolete "From  : name" is written "From: name": in an mbox entry a line beginning
    // "From " would start a message of its own, and quoted it is no field for any reader.
    if (!continuation && EqualsIgnoreCase(name, "From") && name.size() < line.find(':')) {
      kept.append(name);
      line = line.substr(line.find(':'));
    }
    if (converter.QuotesFromLines() && (IsQuotedFromLine(line.data(), line.size()) || line.substr(0, 5) == "From "))
      kept += '>';
    // A CR inside a stored line must not become a line break of its own.
    for (char c : line) kept += c == '\r' ? ' ' : c;
    kept += nl;
  }
  // A block with no field at all is no header block: the caller builds one from the properties.
  if (!seenField) return false;
  // A block without From is kept as it stands (bounces, drafts and list tools send such mail):
  // its Received, X-Mailer and other fields are the message's. The sender the properties hold,
  // if any, is added; nothing is made up. A block without Date is kept as it is, too: a Date
  // made up here would give the message the time of some later step.
  if (!seenFrom && !fromLine.empty()) {
    kept += fromLine;
    kept += nl;
  }
  if (!seenVersion) {
    // The parts that follow are MIME; readers need the version field to treat them so.
    kept += "MIME-Version: 1.0";
    kept += nl;
  }
  out << kept;
  return true;
}

std::string SenderFromLine(const cvpst::property_bag& bag) {
  std::wstring fromName = cvpst::read_text_or_empty(bag, cvpst::pr_sent_representing_name);
  std::wstring fromAddress = cvpst::read_text_or_empty(bag, cvpst::pr_sent_representing_email_address);
  std::wstring fromType = cvpst::read_text_or_empty(bag, cvpst::pr_sent_representing_addrtype);
  std::wstring fromSMTP = cvpst::read_text_or_empty(bag, cvpst::pr_sent_representing_smtp_address);
  // Without sent-representing properties the sender stands in; its SMTP address when known,
  // else its own address and type.
  if (fromName.empty() && fromAddress.empty()) {
    fromName = cvpst::read_text_or_empty(bag, cvpst::pr_sender_name);
    fromAddress = cvpst::read_text_or_empty(bag, cvpst::pr_sender_email_address);
    fromType = cvpst::read_text_or_empty(bag, cvpst::pr_sender_addrtype);
    fromSMTP = cvpst::read_text_or_empty(bag, cvpst::pr_sender_smtp_address);
  }
  // A sender known only by address still gets a From line: readers need one.
  if (fromName.empty() && fromAddress.empty()) return {};
  std::string line = "From: ";
  FormatMailboxAddress(fromName, fromAddress, fromType, fromSMTP, fromAddress, line);
  return line;
}

void WriteRecipientHeaders(const PSTMessageToMIMEConverter& converter, const std::shared_ptr<cvpst::message>& message,
                           std::ostream& out) {
  const char* nl = converter.Newline();
  std::string lines[3];
  const char* names[3] = {"To: ", "Cc: ", "Bcc: "};
  // A recipient table that is missing or cannot be read (whole) makes the message incomplete,
  // with the rows read so far kept.
  try {
    std::shared_ptr<cvpst::table_impl> recipients;
    try {
      recipients = message->get_recipient_table();
    } catch (const cvpst::key_not_found<cvpst::node_id>&) {
      // A message without one has no recipients, unless it names some (its To, Cc or Bcc
      // text): then the table is lost.
      const std::string lost = cvpst::recipients_lacking(message->get_property_bag(), false, 0);
      if (!lost.empty()) converter.NoteWrittenWithout(lost);
      return;
    }
    unsigned held = 0;
    for (cvpst::ulonglong r = 0; recipients && r < recipients->size(); ++r) {
      cvpst::const_table_row row(r, recipients);
      const unsigned stored = row.prop_exists(cvpst::pr_recipient_type) ? row.get_value_4(cvpst::pr_recipient_type) : 0;
      const unsigned type = cvpst::recipient_kind(stored);
      if (type < cvpst::mapi_to || type > cvpst::mapi_bcc) {
        // Neither To, Cc nor Bcc (an originator row is 0): a type nothing knows is named.
        if (type != 0) {
          char why[80];
          std::snprintf(why, sizeof why, "a recipient of unknown type 0x%08X (row %llu)", stored, r + 1);
          converter.NoteWrittenWithout(why);
        }
        continue;
      }
      held |= 1u << type;
      // nothing lost: a row marked for resending to a recipient written from another row.
      if (cvpst::recipient_resend_copy(recipients, r)) continue;
      std::string entry;
      FormatMailboxAddress(cvpst::read_text_or_empty(row, cvpst::pr_display_name),
                           cvpst::read_text_or_empty(row, cvpst::pr_email_address),
                           cvpst::read_text_or_empty(row, cvpst::pr_addrtype),
                           cvpst::read_text_or_empty(row, cvpst::pr_smtp_address),
                           cvpst::read_text_or_empty(row, cvpst::pr_recipient_address_fallback), entry);
      std::string& line = lines[type - 1];
      line += line.empty() ? names[type - 1] : std::string(",") + nl + " ";
      line += entry;
    }
    // A table that holds no one of a kind the message's own text names (an empty one too).
    const std::string lost = cvpst::recipients_lacking(message->get_property_bag(), true, held);
    if (!lost.empty()) converter.NoteWrittenWithout(lost);
  } catch (const std::exception& e) {
    ErrorPrintf("ERROR: The recipients of message %u could not be read: %s\n", message->get_id(), e.what());
    converter.NoteProblem();
  }
  for (const std::string& line : lines)
    if (!line.empty()) out << line << nl;
}

void WriteSynthesizedHeaders(const PSTMessageToMIMEConverter& converter, std::ostream& out,
                             const std::shared_ptr<cvpst::message>& message) {
  const cvpst::property_bag& bag = message->get_property_bag();
  const char* nl = converter.Newline();
  std::string line;
  // The import keeps the value as received, brackets included: one enclosing pair (and the
  // blanks around it) comes off so that the address stands in exactly one pair; "<>" stays "<>".
  std::wstring returnPath = cvpst::read_text_or_empty(bag, cvpst::pr_original_message_id);
  auto trim = [](std::wstring& text) {
    const size_t first = text.find_first_not_of(L" \t");
    const size_t last = text.find_last_not_of(L" \t");
    text = first == std::wstring::npos ? std::wstring() : text.substr(first, last - first + 1);
  };
  trim(returnPath);
  const bool bracketed = returnPath.size() >= 2 && returnPath.front() == L'<' && returnPath.back() == L'>';
  if (bracketed) {
    returnPath = returnPath.substr(1, returnPath.size() - 2);
    trim(returnPath);
  }
  if (bracketed || !returnPath.empty()) {
    line = "Return-Path: <";
    AppendAddressText(returnPath, line);
    out << line << ">" << nl;
  }
  std::wstring fromName = cvpst::read_text_or_empty(bag, cvpst::pr_sent_representing_name);
  std::wstring fromAddress = cvpst::read_text_or_empty(bag, cvpst::pr_sent_representing_email_address);
  std::wstring senderName = cvpst::read_text_or_empty(bag, cvpst::pr_sender_name);
  std::wstring senderAddress = cvpst::read_text_or_empty(bag, cvpst::pr_sender_email_address);
  std::wstring senderType = cvpst::read_text_or_empty(bag, cvpst::pr_sender_addrtype);
  if (fromName.empty() && fromAddress.empty()) {
    fromName = senderName;
    fromAddress = senderAddress;
  }
  // From is required: the sender's line, when the properties name one.
  line = SenderFromLine(bag);
  if (!line.empty()) out << line << nl;
  bool sameAsFrom = !fromName.empty() ? fromName == senderName : !fromAddress.empty() && fromAddress == senderAddress;
  if ((!senderName.empty() || !senderAddress.empty()) && !sameAsFrom) {
    line = "Sender: ";
    FormatMailboxAddress(senderName, senderAddress, senderType, L"", L"", line);
    out << line << nl;
  }
  WriteRecipientHeaders(converter, message, out);

  // Names are separated by ';'; addresses by ',' or ';' (the import keeps them with ';').
  std::vector<std::wstring> replyNames, replyAddresses;
  if (bag.prop_exists(cvpst::pr_reply_recipient_names))
    replyNames = Split(cvpst::read_text_or_empty(bag, cvpst::pr_reply_recipient_names), L";");
  if (bag.prop_exists(cvpst::pr_reply_recipient_addresses))
    replyAddresses = Split(cvpst::read_text_or_empty(bag, cvpst::pr_reply_recipient_addresses), L",;");
  size_t replies = std::max(replyNames.size(), replyAddresses.size());
  line.clear();
  for (size_t k = 0; k < replies; ++k) {
    std::wstring name = k < replyNames.size() ? Trimmed(replyNames[k]) : std::wstring();
    std::wstring address = k < replyAddresses.size() ? Trimmed(replyAddresses[k]) : std::wstring();
    if (name.empty() && address.empty()) continue;
    line += line.empty() ? "Reply-To: " : std::string(",") + nl + " ";
    FormatMailboxAddress(name, address, L"SMTP", L"", L"", line);
  }
  if (!line.empty()) out << line << nl;

  // Only the time the message was sent is its date: a message without one is written without
  // a Date (the last-modification time is when the file was written, not when mail was sent).
  std::int64_t t = 0;
  if (bag.prop_exists(cvpst::pr_client_submit_time)) t = cvpst::read_time_t_prop(bag, cvpst::pr_client_submit_time);
  if (t != 0) {
    std::string date = FormatRFC822Date(&t, nullptr);
    out << "Date: " << date << nl << "Delivery-Date: " << date << nl
        << "Received: by localhost (Synthesized by Corvane MIME Converter Same as Date. Ignore in case of forensic "
           "analysis.); "
        << date << nl;
  }
  if (bag.prop_exists(cvpst::pr_subject)) {
    std::wstring subject = cvpst::read_text_or_empty(bag, cvpst::pr_subject);
    if (!subject.empty() && subject[0] == L'\u0001') subject.erase(0, std::min<size_t>(2, subject.size()));
    line = "Subject: ";
    EncodeHeaderWord(subject, false, line);
    out << line << nl;
  }
  std::wstring messageId = cvpst::read_text_or_empty(bag, cvpst::pr_internet_message_id);
  line = "Message-ID: ";
  if (!messageId.empty())
    EncodeHeaderWord(messageId, false, line);
  else
    line += converter.MadeUpMessageId();
  out << line << nl;
  if (bag.prop_exists(cvpst::pr_priority)) {
    int priority = static_cast<int>(bag.get_value_4(cvpst::pr_priority));
    if (priority == -1)
      out << "Priority: non-urgent" << nl << "X-Priority: 5 (Low)" << nl;
    else if (priority == 1)
      out << "Priority: urgent" << nl << "X-Priority: 1 (High)" << nl;
    else
      out << "Priority: normal" << nl << "X-Priority: 3 (Normal)" << nl;
  }
  if (bag.prop_exists(cvpst::pr_importance)) {
    unsigned int importance = bag.get_value_4(cvpst::pr_importance);
    out << "Importance: " << (importance == 2 ? "High" : importance == 0 ? "Low" : "Normal") << nl;
  }
  std::wstring inReplyTo = cvpst::read_text_or_empty(bag, cvpst::pr_in_reply_to_id);
  if (!inReplyTo.empty()) {
    line = "In-Reply-To: ";
    EncodeHeaderWord(inReplyTo, false, line);
    out << line << nl;
  }
  std::wstring references = cvpst::read_text_or_empty(bag, cvpst::pr_internet_references);
  if (!references.empty()) {
    line = "References: ";
    EncodeHeaderWord(references, false, line);
    out << line << nl;
  }
  out << "MIME-Version: 1.0" << nl;
}

}  // namespace CorvaneMIMEEngineCommon
