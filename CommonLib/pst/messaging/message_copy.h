#pragma once
// Copying a message of one PST file into a message of another: its properties (named
// properties carried over by name), its recipient rows and its attachments, embedded messages
// included. The caller saves the destination message afterwards, or deletes it when the copy
// throws.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pst/messaging/messaging.h"
#include "pst/messaging/pst.h"
#include "pst/ltp/prop_tags.h"

namespace cvpst {

class table_impl;

// Message-level tags left to the destination: its own save sets the size, and the others
// describe the source file's state of the message.
inline constexpr prop_tag message_copy_excluded_tags[] = {pr_message_size, pr_store_state_6704, pr_store_state_6742,
                                                          pr_store_state_6743, pr_store_state_67f4};

// What a message is without when its attachments cannot be read, in the words every output
// uses ("Written without " and these).
inline constexpr char attachments_without_table[] =
    "its attachments (it is flagged as having attachments and has no attachment table)";
inline constexpr char attachment_table_unread[] = "its attachments (the attachment table could not be read: ";

// What a message flagged as having attachments is without when its attachment table (null: it
// has none) holds no row, in the words above; empty when nothing is missing.
std::string attachments_lacking(const property_bag& bag, const table_impl* attachments);
// What a message is without when its own To, Cc or Bcc text names someone and its recipient
// table (null: it has none) holds no recipient of that kind ("its To and Cc recipients (...)");
// empty when nothing is missing. Rows are read through `types_held`, the recipient types
// (1 To, 2 Cc, 3 Bcc) the table holds, as a bit set (1 << type).
std::string recipients_lacking(const property_bag& bag, bool has_table, unsigned types_held);
// A recipient row's type (1 To, 2 Cc, 3 Bcc) without MAPI's flag bits: a To recipient marked
// for resending (0x10000001) or as submitted is a To recipient still.
inline unsigned recipient_kind(unsigned stored) { return stored & ~0x90000000u; }
// MAPI_P1 marks a row added for resending to a recipient: it stands for that recipient. Where
// the table holds the same recipient (kind and address) in a row without the flag, the marked
// row is that recipient again and is not written a second time; else it is the recipient,
// written as its kind. Row r of `recipients` is such a second copy.
inline constexpr unsigned mapi_p1 = 0x10000000u;
bool recipient_resend_copy(const std::shared_ptr<table_impl>& recipients, ulonglong r);
// The recipient types a table holds, as that bit set.
unsigned recipient_types_held(const table_impl& recipients);

// Copies source (of source_pst's file) into destination (of destination_pst's file). New names
// of named properties are added to the destination's map; the caller saves that map with the
// destination (pst::save_opened_nodes).
// An attachment of the source that cannot be read is left out, and a value of one that cannot
// be read (its data) is left out of its copy; each is added to left_out, named ("the data of
// attachment "a.pdf" (it could not be read: ...)"), embedded messages' too. Without left_out
// the first such loss throws database_corrupt once the copy is done.
// `embedded_copied`, when given, is called with each embedded message of source and its copy
// once the copy is filled (before it is saved).
using embedded_copy_hook = std::function<void(message& source, message& copy)>;
void copy_message(message& source, pst& source_pst, const std::shared_ptr<message>& destination, pst& destination_pst,
                  std::vector<std::string>* left_out = nullptr, const embedded_copy_hook& embedded_copied = nullptr);

// A value stored under a type its property cannot have (a subject typed as a date, a body as a
// boolean, attachment data as an integer), or a fixed-width value of another width: damage
// that a copy names, never a value cut to the type's width or read as another kind.
class property_type_lie : public database_corrupt {
 public:
  using database_corrupt::database_corrupt;
};
// For a property whose kind is fixed (texts, bodies, file names, addresses, attachment data,
// times, counts and flags) stored under a type of another kind: the words that name the lie
// ("stored as PT_LONG, a type its text cannot have"); empty when the type fits or the property
// is none of those.
std::string property_type_lie_words(prop_tag t);
// "PT_LONG" and the like; the hexadecimal number for a type without a name.
std::string prop_type_name(unsigned short type);

// Copies property t of source into destination as u (same id space as the destination). When
// mirror is given and has a row for the destination's node with a column u of a matching kind,
// the value goes into that cell too. 8-bit text arrives as UTF-16 (PT_UNICODE, PT_MV_UNICODE),
// decoded in the source's code page. Fixed-size times keep whole seconds. Types without a
// meaning outside their own file (PT_OBJECT, PT_ERROR) and unknown types are skipped.
// property_type_lie for a value its stored type cannot hold (property_type_lie_words, or a
// fixed-width value of another width): nothing is written. Attachment data stored under a
// fixed-width type is the one exception: its bytes are kept, as binary, and `kept` (when
// given) says so.
void copy_prop(prop_tag t, prop_tag u, const const_property_object& source, property_bag& destination,
               const std::shared_ptr<table_impl>& mirror, std::string* kept = nullptr);

// Appends every row of source (same row ids) to destination, with columns added for the
// source's tags that the destination lacks, then saves destination. duplicate_key<unsigned int>
// when destination already holds one of the row ids. A column whose type its property cannot
// have (property_type_lie_words) is left out, and named in left_out when given.
void copy_recipient_rows(table_impl& source, pst& source_pst, table_impl& destination, pst& destination_pst,
                         std::vector<std::string>* left_out = nullptr);

}  // namespace cvpst
