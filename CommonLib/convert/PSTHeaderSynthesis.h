#pragma once
// The header block of a PST message written as MIME: the stored transport headers, minus the
// fields that describe the old MIME structure, or a block built from the message's properties.
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

namespace cvpst {
class message;
class property_bag;
}

namespace CorvaneMIMEEngineCommon {

class PSTMessageToMIMEConverter;

// True when the line begins a header field: a name, optional blanks, then ':'.
bool IsHeaderFieldStart(std::string_view line);

// Writes the stored header block (UTF-8) without its Content-* fields, each line ended by the
// converter's newline, and answers true; writes nothing and answers false when the block holds
// no field. A block without a From field gets `fromLine` (SenderFromLine, maybe empty); one
// without MIME-Version gets "MIME-Version: 1.0"; one without Date gets none.
bool WriteTransportHeaders(const PSTMessageToMIMEConverter& converter, std::ostream& out, const std::string& headers,
                           const std::string& fromLine = std::string());

// "From: ..." made from the message's sender properties (sent-representing, else sender); ""
// when they name no one.
std::string SenderFromLine(const cvpst::property_bag& bag);

// True when the stored header block's Content-Type is multipart/report, so that the report is
// written as one again; `reportType` is then its report type ("delivery-status", ...), empty
// when it has none or one that is no plain token.
bool StoredReportType(const std::string& headers, std::string& reportType);

// Builds the block from the message's properties; always writes Message-ID and MIME-Version.
void WriteSynthesizedHeaders(const PSTMessageToMIMEConverter& converter, std::ostream& out,
                             const std::shared_ptr<cvpst::message>& message);

// The To, Cc and Bcc lines from the recipient table.
void WriteRecipientHeaders(const PSTMessageToMIMEConverter& converter, const std::shared_ptr<cvpst::message>& message,
                           std::ostream& out);

}  // namespace CorvaneMIMEEngineCommon
