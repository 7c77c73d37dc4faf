/*
 * Gives the code compile-time numbers for addressing property values, and two helpers that compose
 * a tag from its halves. A tag carries the property id in its high 16 bits and the value type in
 * its low 16, so comparing whole tags compares both, and one id can appear under two types. Fixed
 * properties are written out as literals; a named property is instead identified by a property-set
 * GUID together with a LID, and gets its tag only through the map of the file at hand. Nothing
 * here has state or an order of calls.
 */
#pragma once
// The one list of property tags, property-set GUIDs, named-property ids and flag values that
// the engine, the tools and the tests use. Names follow the published property names
// ([MS-OXPROPS] alternate names, [MS-PST] for the file's own properties), lower case with the
// pr_ prefix kept; a string tag is the Unicode form (type 0x001F) unless its name says otherwise.
// Deliberately light: constants only, so any file may include it.
#include <array>

namespace cvpst {

using prop_tag = unsigned int;  // property id << 16 | property type
using guid = std::array<unsigned char, 16>;

// The tag of a property id with a type: every tag not listed here is built by this (or, for
// named properties, by named_prop_tag in nameid.h).
inline constexpr prop_tag make_prop_tag(unsigned short id, unsigned short type) {
  // The cast comes before the shift because an unsigned short would be promoted to a signed int,
  // which an id from 0x8000 up, the range of named properties, would overflow. The shift binds
  // tighter than the OR: id 0x3701 with type 0x0102 gives 0x37010102.
  return static_cast<prop_tag>(id) << 16 | type;
}
// The same property id with another type, e.g. the PT_STRING8 form of a Unicode tag.
inline constexpr prop_tag with_prop_type(prop_tag tag, unsigned short type) { return (tag & 0xFFFF0000u) | type; }

// ---- envelope and message ----------------------------------------------------------------
inline constexpr prop_tag pr_importance = 0x00170003;
inline constexpr prop_tag pr_message_class = 0x001A001F;
inline constexpr prop_tag pr_priority = 0x00260003;
inline constexpr prop_tag pr_sensitivity = 0x00360003;
inline constexpr prop_tag pr_subject = 0x0037001F;
// Type 0x0040 is a FILETIME: a 64-bit count of 100-nanosecond steps since 1601 in UTC, not a
// time_t.
inline constexpr prop_tag pr_client_submit_time = 0x00390040;
inline constexpr prop_tag pr_received_by_entryid = 0x003F0102;
inline constexpr prop_tag pr_received_by_name = 0x0040001F;
inline constexpr prop_tag pr_sent_representing_entryid = 0x00410102;
inline constexpr prop_tag pr_sent_representing_name = 0x0042001F;
// The entries are one binary list of entry ids and the names one string separated by semicolons.
// They describe the same recipients, so a change to one has to be carried into the other.
inline constexpr prop_tag pr_reply_recipient_entries = 0x004F0102;
inline constexpr prop_tag pr_reply_recipient_names = 0x0050001F;
inline constexpr prop_tag pr_message_to_me = 0x0057000B;
inline constexpr prop_tag pr_message_cc_me = 0x0058000B;
inline constexpr prop_tag pr_sent_representing_addrtype = 0x0064001F;
inline constexpr prop_tag pr_sent_representing_email_address = 0x0065001F;
inline constexpr prop_tag pr_conversation_topic = 0x0070001F;
inline constexpr prop_tag pr_conversation_index = 0x00710102;
inline constexpr prop_tag pr_received_by_addrtype = 0x0075001F;
inline constexpr prop_tag pr_received_by_email_address = 0x0076001F;
inline constexpr prop_tag pr_transport_message_headers = 0x007D001F;
inline constexpr prop_tag pr_recipient_type = 0x0C150003;
// The sender properties name who actually submitted the message, the sent_representing ones on
// whose behalf it was sent. They differ for delegates, so neither group can stand in for the other
// when both are present.
inline constexpr prop_tag pr_sender_entryid = 0x0C190102;
inline constexpr prop_tag pr_sender_name = 0x0C1A001F;
inline constexpr prop_tag pr_sender_addrtype = 0x0C1E001F;
inline constexpr prop_tag pr_sender_email_address = 0x0C1F001F;
inline constexpr prop_tag pr_display_bcc = 0x0E02001F;
inline constexpr prop_tag pr_display_cc = 0x0E03001F;
inline constexpr prop_tag pr_display_to = 0x0E04001F;
inline constexpr prop_tag pr_parent_display = 0x0E05001F;
inline constexpr prop_tag pr_message_delivery_time = 0x0E060040;
inline constexpr prop_tag pr_message_flags = 0x0E070003;
inline constexpr prop_tag pr_message_size = 0x0E080003;
// Same id as pr_message_size with a 64-bit type instead of a 32-bit one:
// with_prop_type(pr_message_size, 0x0014) yields exactly this value. Code that masks off the type
// cannot tell the two apart.
inline constexpr prop_tag pr_message_size_extended = 0x0E080014;
inline constexpr prop_tag pr_responsibility = 0x0E0F000B;
inline constexpr prop_tag pr_message_status = 0x0E170003;
// A boolean that states the same fact as the msgflag_hasattach bit of pr_message_flags; adding the
// first attachment or removing the last one concerns both.
inline constexpr prop_tag pr_hasattach = 0x0E1B000B;
inline constexpr prop_tag pr_normalized_subject = 0x0E1D001F;
inline constexpr prop_tag pr_rtf_in_sync = 0x0E1F000B;
inline constexpr prop_tag pr_attach_size = 0x0E200003;
inline constexpr prop_tag pr_record_key = 0x0FF90102;
inline constexpr prop_tag pr_object_type = 0x0FFE0003;
inline constexpr prop_tag pr_entryid = 0x0FFF0102;
inline constexpr prop_tag pr_body = 0x1000001F;
// Holds RTF in its compressed container, so the bytes have to be decompressed before they can be
// parsed as RTF.
inline constexpr prop_tag pr_rtf_compressed = 0x10090102;
// Typed as binary, not as a string: the value is the HTML in its own charset, which
// pr_internet_cpid helps to decode. The string form with_prop_type would build, 0x1013001F, is a
// different tag and does not match this one.
inline constexpr prop_tag pr_html = 0x10130102;
inline constexpr prop_tag pr_internet_message_id = 0x1035001F;
inline constexpr prop_tag pr_internet_references = 0x1039001F;
inline constexpr prop_tag pr_in_reply_to_id = 0x1042001F;
// Published as the original message's id; this system keeps the Return-Path text in it.
inline constexpr prop_tag pr_original_message_id = 0x1046001F;
inline constexpr prop_tag pr_item_temporary_flags = 0x10970003;
inline constexpr prop_tag pr_internet_cpid = 0x3FDE0003;
// Not in the published list: the Reply-To addresses beside pr_reply_recipient_names.
inline constexpr prop_tag pr_reply_recipient_addresses = 0x3FFC001F;
inline constexpr prop_tag pr_secure_submit_flags = 0x65C60003;
// Ids do not run in order in this list (0x0060 follows 0x65C6), so look for the number itself
// before adding a tag. Two names for one value compile without complaint until both become case
// labels of the same switch.
inline constexpr prop_tag pr_start_date = 0x00600040;
inline constexpr prop_tag pr_response_requested = 0x0063000B;

// ---- common object properties ------------------------------------------------------------
inline constexpr prop_tag pr_display_name = 0x3001001F;
inline constexpr prop_tag pr_addrtype = 0x3002001F;
// How to read this string depends on pr_addrtype: with type EX it is a directory name and not an
// SMTP address, which pr_smtp_address then supplies where present.
inline constexpr prop_tag pr_email_address = 0x3003001F;
inline constexpr prop_tag pr_comment = 0x3004001F;
inline constexpr prop_tag pr_creation_time = 0x30070040;
inline constexpr prop_tag pr_last_modification_time = 0x30080040;
inline constexpr prop_tag pr_search_key = 0x300B0102;

// ---- recipients and address entries --------------------------------------------------------
inline constexpr prop_tag pr_display_type = 0x39000003;
inline constexpr prop_tag pr_smtp_address = 0x39FE001F;
inline constexpr prop_tag pr_sender_smtp_address = 0x5D01001F;
inline constexpr prop_tag pr_sent_representing_smtp_address = 0x5D02001F;
// Despite its name this is the Unicode form: the low word is 0x001F.
inline constexpr prop_tag pr_7bit_display_name = 0x39FF001F;
inline constexpr prop_tag pr_send_rich_info = 0x3A40000B;
inline constexpr prop_tag pr_transmitable_display_name = 0x3A20001F;
inline constexpr prop_tag pr_recipient_display_name = 0x5FF6001F;
inline constexpr prop_tag pr_recipient_flags = 0x5FFD0003;
inline constexpr prop_tag pr_recipient_track_status = 0x5FFF0003;

// ---- contacts ------------------------------------------------------------------------------
inline constexpr prop_tag pr_account = 0x3A00001F;
inline constexpr prop_tag pr_callback_telephone_number = 0x3A02001F;
inline constexpr prop_tag pr_generation = 0x3A05001F;
inline constexpr prop_tag pr_given_name = 0x3A06001F;
inline constexpr prop_tag pr_government_id_number = 0x3A07001F;
inline constexpr prop_tag pr_business_telephone_number = 0x3A08001F;
inline constexpr prop_tag pr_home_telephone_number = 0x3A09001F;
inline constexpr prop_tag pr_language = 0x3A0C001F;
// A text about a person or address entry. The place of a meeting is the named property
// lid_location, not this tag.
inline constexpr prop_tag pr_location = 0x3A0D001F;
inline constexpr prop_tag pr_organizational_id_number = 0x3A10001F;
inline constexpr prop_tag pr_surname = 0x3A11001F;
inline constexpr prop_tag pr_company_name = 0x3A16001F;
inline constexpr prop_tag pr_title = 0x3A17001F;
inline constexpr prop_tag pr_department_name = 0x3A18001F;
inline constexpr prop_tag pr_office_location = 0x3A19001F;
inline constexpr prop_tag pr_primary_telephone_number = 0x3A1A001F;
inline constexpr prop_tag pr_business2_telephone_number = 0x3A1B001F;
inline constexpr prop_tag pr_mobile_telephone_number = 0x3A1C001F;
inline constexpr prop_tag pr_radio_telephone_number = 0x3A1D001F;
inline constexpr prop_tag pr_car_telephone_number = 0x3A1E001F;
inline constexpr prop_tag pr_other_telephone_number = 0x3A1F001F;
inline constexpr prop_tag pr_pager_telephone_number = 0x3A21001F;
inline constexpr prop_tag pr_primary_fax_number = 0x3A23001F;
inline constexpr prop_tag pr_business_fax_number = 0x3A24001F;
inline constexpr prop_tag pr_home_fax_number = 0x3A25001F;
inline constexpr prop_tag pr_country = 0x3A26001F;
inline constexpr prop_tag pr_locality = 0x3A27001F;
inline constexpr prop_tag pr_state_or_province = 0x3A28001F;
inline constexpr prop_tag pr_street_address = 0x3A29001F;
inline constexpr prop_tag pr_postal_code = 0x3A2A001F;
inline constexpr prop_tag pr_telex_number = 0x3A2C001F;
inline constexpr prop_tag pr_isdn_number = 0x3A2D001F;
inline constexpr prop_tag pr_assistant_telephone_number = 0x3A2E001F;
inline constexpr prop_tag pr_home2_telephone_number = 0x3A2F001F;
inline constexpr prop_tag pr_assistant = 0x3A30001F;
inline constexpr prop_tag pr_wedding_anniversary = 0x3A410040;
inline constexpr prop_tag pr_birthday = 0x3A420040;
inline constexpr prop_tag pr_hobbies = 0x3A43001F;
inline constexpr prop_tag pr_middle_name = 0x3A44001F;
inline constexpr prop_tag pr_display_name_prefix = 0x3A45001F;
inline constexpr prop_tag pr_profession = 0x3A46001F;
inline constexpr prop_tag pr_preferred_by_name = 0x3A47001F;
inline constexpr prop_tag pr_spouse_name = 0x3A48001F;
inline constexpr prop_tag pr_customer_id = 0x3A4A001F;
inline constexpr prop_tag pr_tty_tdd_phone_number = 0x3A4B001F;
inline constexpr prop_tag pr_ftp_site = 0x3A4C001F;
// Type 0x0002, a 16-bit integer, the only one in this list; a lookup with the usual 0x0003 builds
// 0x3A4D0003 and misses it.
inline constexpr prop_tag pr_gender = 0x3A4D0002;
inline constexpr prop_tag pr_manager_name = 0x3A4E001F;
inline constexpr prop_tag pr_nickname = 0x3A4F001F;
inline constexpr prop_tag pr_personal_home_page = 0x3A50001F;
inline constexpr prop_tag pr_business_home_page = 0x3A51001F;
inline constexpr prop_tag pr_company_main_telephone_number = 0x3A57001F;
// The 0x1000 bit in the type marks a multi-valued property: 0x101F is 0x1000 | 0x001F, an array of
// Unicode strings. It needs the multi-value layout when read or written, unlike the single string
// of pr_spouse_name.
inline constexpr prop_tag pr_childrens_names = 0x3A58101F;
// The home parts take ids 0x3A59 to 0x3A5E and the other-address parts 0x3A5F to 0x3A64 in the
// same order, so a part of one lies six ids from its partner: city 0x3A59 + 6 = 0x3A5F.
inline constexpr prop_tag pr_home_address_city = 0x3A59001F;
inline constexpr prop_tag pr_home_address_country = 0x3A5A001F;
inline constexpr prop_tag pr_home_address_postal_code = 0x3A5B001F;
inline constexpr prop_tag pr_home_address_state_or_province = 0x3A5C001F;
inline constexpr prop_tag pr_home_address_street = 0x3A5D001F;
inline constexpr prop_tag pr_home_address_post_office_box = 0x3A5E001F;
inline constexpr prop_tag pr_other_address_city = 0x3A5F001F;
inline constexpr prop_tag pr_other_address_country = 0x3A60001F;
inline constexpr prop_tag pr_other_address_postal_code = 0x3A61001F;
inline constexpr prop_tag pr_other_address_state_or_province = 0x3A62001F;
inline constexpr prop_tag pr_other_address_street = 0x3A63001F;
inline constexpr prop_tag pr_other_address_post_office_box = 0x3A64001F;

// ---- message store -------------------------------------------------------------------------
inline constexpr prop_tag pr_valid_folder_mask = 0x35DF0003;
// In a PST file a folder's entry id embeds the store's record key and the folder's node id. It
// therefore holds only for its own file and has to be rebuilt, not copied, when a store is made
// from another. Each of these three entry ids has its own validity bit in pr_valid_folder_mask.
inline constexpr prop_tag pr_ipm_subtree_entryid = 0x35E00102;
inline constexpr prop_tag pr_ipm_wastebasket_entryid = 0x35E30102;
inline constexpr prop_tag pr_finder_entryid = 0x35E70102;

// ---- folders -------------------------------------------------------------------------------
inline constexpr prop_tag pr_content_count = 0x36020003;
// A stored number, not one worked out on reading: marking a message read or unread has to adjust
// it too.
inline constexpr prop_tag pr_content_unread = 0x36030003;
inline constexpr prop_tag pr_subfolders = 0x360A000B;
inline constexpr prop_tag pr_container_class = 0x3613001F;
// Hidden-item counts in the hierarchy-table rows of Outlook's own files.
inline constexpr prop_tag pr_pst_hidden_count = 0x66350003;
inline constexpr prop_tag pr_pst_hidden_unread = 0x66360003;
// Two columns of this system's hierarchy template, two ids below the hidden-item counts; no
// writer fills them.
inline constexpr prop_tag pr_hierarchy_template_6633 = 0x66330003;
inline constexpr prop_tag pr_hierarchy_template_6634 = 0x66340003;

// ---- attachments ---------------------------------------------------------------------------
// Property 0x3701 holds the bytes of a by-value attachment (PT_BINARY) or, as PT_OBJECT, the
// reference to an embedded message.
inline constexpr prop_tag pr_attach_data_bin = 0x37010102;
// Shares id 0x3701 with pr_attach_data_bin. A property context is keyed by the id alone, so one
// attachment holds either form, never both, and pr_attach_method tells which to expect: afbyvalue
// goes with the binary, afembeddedmessage with the object.
inline constexpr prop_tag pr_attach_data_obj = 0x3701000D;
inline constexpr prop_tag pr_attach_extension = 0x3703001F;
inline constexpr prop_tag pr_attach_filename = 0x3704001F;
inline constexpr prop_tag pr_attach_method = 0x37050003;
// The full file name; pr_attach_filename carries the short 8.3 form, so prefer this one when both
// exist.
inline constexpr prop_tag pr_attach_long_filename = 0x3707001F;
inline constexpr prop_tag pr_rendering_position = 0x370B0003;
inline constexpr prop_tag pr_attach_mime_tag = 0x370E001F;
// An HTML body refers to an inline image by this id in a cid: link; changing it without the body
// breaks the picture.
inline constexpr prop_tag pr_attach_content_id = 0x3712001F;
inline constexpr prop_tag pr_attach_content_location = 0x3713001F;
// The charset of an attachment that came as a text part (PidTagTextAttachmentCharset): the MIME
// tag holds the bare type.
inline constexpr prop_tag pr_text_attachment_charset = 0x371B001F;
inline constexpr prop_tag pr_attachment_contact_photo = 0x7FFF000B;

// ---- replication columns of folder tables --------------------------------------------------
inline constexpr prop_tag pr_repl_itemid = 0x0E300003;
inline constexpr prop_tag pr_repl_changenum = 0x0E330014;
inline constexpr prop_tag pr_repl_version_history = 0x0E340102;
inline constexpr prop_tag pr_repl_flags = 0x0E380003;
inline constexpr prop_tag pr_repl_copiedfrom_versionhistory = 0x0E3C0102;
// Binary, while pr_repl_itemid is a 32-bit integer, so the value of one cannot be stored under the
// other's tag unconverted.
inline constexpr prop_tag pr_repl_copiedfrom_itemid = 0x0E3D0102;

// ---- folder associated information -----------------------------------------------------------
inline constexpr prop_tag pr_offline_address_book_name = 0x6800001F;
// Ids from 0x6800 to 0x7BFF are defined per message class: the same number can mean something else
// on an item of another class, so check the class before trusting a match.
inline constexpr prop_tag pr_send_outlook_recall_report = 0x6803000B;
// Type 0x1003 is 0x1000 | 0x0003, an array of 32-bit integers.
inline constexpr prop_tag pr_offline_address_book_truncated_properties = 0x68051003;
inline constexpr prop_tag pr_view_descriptor_flags = 0x70030003;
inline constexpr prop_tag pr_view_descriptor_link_to = 0x70040102;
inline constexpr prop_tag pr_view_descriptor_view_folder = 0x70050102;
inline constexpr prop_tag pr_view_descriptor_name = 0x7006001F;
inline constexpr prop_tag pr_view_descriptor_version = 0x70070003;

// ---- the file's own tables and named-property map ([MS-PST]) -------------------------------
inline constexpr prop_tag pr_ltp_parent_nid = 0x67F10003;
// A table row begins with this column at offset 0 and pr_ltp_row_ver at offset 4. The row index is
// keyed by this value, so a new table needs both columns whatever else it holds.
inline constexpr prop_tag pr_ltp_row_id = 0x67F20003;
inline constexpr prop_tag pr_ltp_row_ver = 0x67F30003;
// Message-level state that a store keeps of its own messages, named in no published list; a
// message copied into another file leaves them to that file.
inline constexpr prop_tag pr_store_state_6704 = 0x6704000B;
inline constexpr prop_tag pr_store_state_6742 = 0x6742000B;
inline constexpr prop_tag pr_store_state_6743 = 0x67430014;
inline constexpr prop_tag pr_store_state_67f4 = 0x67F40014;
// These small ids, and the buckets below, have this meaning only in the named-property map's own
// node. Bucket 9 has tag 0x10090102, which on a message is pr_rtf_compressed, and bucket 0x13 is
// 0x10130102, pr_html. Since k is added to the id, the tag grows by 0x10000 per bucket.
inline constexpr prop_tag pr_nameid_bucket_count = 0x00010003;
// GUIDs of 16 bytes back to back. Entries refer to them by position, so new ones go at the end;
// reordering would move existing names into other sets.
inline constexpr prop_tag pr_nameid_stream_guid = 0x00020102;
// Records of 8 bytes, one per named property; each carries an index that, added to 0x8000, gives
// the property id used in this file.
inline constexpr prop_tag pr_nameid_stream_entry = 0x00030102;
inline constexpr prop_tag pr_nameid_stream_string = 0x00040102;
// Bucket k of the map is the tag of id 0x1000 + k, PT_BINARY.
inline constexpr prop_tag pr_nameid_bucket_base = 0x10000102;

// ---- property sets of named properties ([MS-OXPROPS] 1.3.2), in file byte order -------------
// {00020328-0000-0000-C000-000000000046}
inline constexpr guid ps_mapi = {0x28, 0x03, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
// {00020329-0000-0000-C000-000000000046}
inline constexpr guid ps_public_strings = {0x29, 0x03, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                           0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
// {00020386-0000-0000-C000-000000000046}
inline constexpr guid ps_internet_headers = {0x86, 0x03, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                             0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
// {00062008-0000-0000-C000-000000000046}
inline constexpr guid psetid_common = {0x08, 0x20, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00,
                                       0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
// {00062004-0000-0000-C000-000000000046}
inline constexpr guid psetid_address = {0x04, 0x20, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00,
                                        0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
// {00062002-0000-0000-C000-000000000046}
inline constexpr guid psetid_appointment = {0x02, 0x20, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00,
                                            0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
// {00062003-0000-0000-C000-000000000046}
inline constexpr guid psetid_task = {0x03, 0x20, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00,
                                     0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
// {0006200E-0000-0000-C000-000000000046}
inline constexpr guid psetid_note = {0x0E, 0x20, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00,
                                     0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
// {0006200A-0000-0000-C000-000000000046}
inline constexpr guid psetid_log = {0x0A, 0x20, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00,
                                    0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
// {00062040-0000-0000-C000-000000000046}
inline constexpr guid psetid_sharing = {0x40, 0x20, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00,
                                        0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
// {6ED8DA90-450B-101B-98DA-00AA003F1305}
inline constexpr guid psetid_meeting = {0x90, 0xDA, 0xD8, 0x6E, 0x0B, 0x45, 0x1B, 0x10,
                                        0x98, 0xDA, 0x00, 0xAA, 0x00, 0x3F, 0x13, 0x05};

// ---- named-property ids (LIDs) -------------------------------------------------------------
// PSETID_Common
inline constexpr unsigned int lid_side_effects = 0x8510;
// A LID is unique only within its set, so a lookup needs the GUID as well. It is not a property
// id, though 0x8552 looks like one: passed to make_prop_tag it would address whichever named
// property the file has mapped to that number.
inline constexpr unsigned int lid_current_version = 0x8552;
inline constexpr unsigned int lid_internet_account_name = 0x8580;
inline constexpr unsigned int lid_internet_account_stamp = 0x8581;
inline constexpr unsigned int lid_reminder_delta = 0x8501;
inline constexpr unsigned int lid_reminder_time = 0x8502;
// The switch for the reminder: lid_reminder_delta, in minutes before the start, and
// lid_reminder_time take effect only while this is true.
inline constexpr unsigned int lid_reminder_set = 0x8503;
inline constexpr unsigned int lid_private = 0x8506;
inline constexpr unsigned int lid_common_start = 0x8516;
inline constexpr unsigned int lid_common_end = 0x8517;
inline constexpr unsigned int lid_billing = 0x8535;
// PSETID_Appointment
inline constexpr unsigned int lid_appointment_sequence = 0x8201;
inline constexpr unsigned int lid_busy_status = 0x8205;
inline constexpr unsigned int lid_location = 0x8208;
// For an appointment, lid_common_start and lid_common_end repeat this start and its end under the
// common set, so moving a meeting means updating both pairs.
inline constexpr unsigned int lid_appointment_start_whole = 0x820D;
inline constexpr unsigned int lid_appointment_end_whole = 0x820E;
// In minutes, and redundant with the two times above: 10:00 to 11:30 is 90.
inline constexpr unsigned int lid_appointment_duration = 0x8213;
// The all-day flag, a boolean, in spite of its name.
inline constexpr unsigned int lid_appointment_sub_type = 0x8215;
// The recurrence pattern with its exceptions as one binary structure; lid_recurring only says
// whether the item recurs.
inline constexpr unsigned int lid_appointment_recur = 0x8216;
inline constexpr unsigned int lid_recurring = 0x8223;
inline constexpr unsigned int lid_time_zone_struct = 0x8233;
inline constexpr unsigned int lid_time_zone_description = 0x8234;
inline constexpr unsigned int lid_exception_replace_time = 0x8228;
inline constexpr unsigned int lid_appointment_tz_def_start_display = 0x825E;
inline constexpr unsigned int lid_appointment_tz_def_recur = 0x8260;
// PSETID_Meeting
inline constexpr unsigned int lid_global_object_id = 0x0003;
// The global object id with the exception's date zeroed, so every instance of a series shares it.
// Compare this to find the series and lid_global_object_id to find one occurrence.
inline constexpr unsigned int lid_clean_global_object_id = 0x0023;
// PSETID_Task
inline constexpr unsigned int lid_task_status = 0x8101;
// A floating-point fraction from 0 to 1: half done is 0.5, not 50.
inline constexpr unsigned int lid_percent_complete = 0x8102;
inline constexpr unsigned int lid_task_start_date = 0x8104;
inline constexpr unsigned int lid_task_due_date = 0x8105;
inline constexpr unsigned int lid_task_date_completed = 0x810F;
// Has to agree with lid_task_status and lid_percent_complete: a finished task has true here and
// 1.0 there.
inline constexpr unsigned int lid_task_complete = 0x811C;
// PSETID_Note
inline constexpr unsigned int lid_note_color = 0x8B00;
inline constexpr unsigned int lid_note_width = 0x8B02;
inline constexpr unsigned int lid_note_height = 0x8B03;
inline constexpr unsigned int lid_note_x = 0x8B04;
inline constexpr unsigned int lid_note_y = 0x8B05;
// PSETID_Address
inline constexpr unsigned int lid_file_under = 0x8005;
inline constexpr unsigned int lid_referred_by = 0x800E;
inline constexpr unsigned int lid_has_picture = 0x8015;
inline constexpr unsigned int lid_home_address = 0x801A;
inline constexpr unsigned int lid_work_address = 0x801B;
inline constexpr unsigned int lid_other_address = 0x801C;
// Chooses the mailing address: 0 none, 1 home, 2 work, 3 other.
inline constexpr unsigned int lid_postal_address_id = 0x8022;
// These parts run street, city, state, postal code, country, box, while the home and other-address
// tags begin with city and country, so no fixed offset converts one group to the other.
inline constexpr unsigned int lid_work_address_street = 0x8045;
inline constexpr unsigned int lid_work_address_city = 0x8046;
inline constexpr unsigned int lid_work_address_state = 0x8047;
inline constexpr unsigned int lid_work_address_postal_code = 0x8048;
inline constexpr unsigned int lid_work_address_country = 0x8049;
inline constexpr unsigned int lid_work_address_post_office_box = 0x804A;
inline constexpr unsigned int lid_instant_messaging_address = 0x8062;
// The three e-mail slots are 0x10 apart with the same layout: +0 display name, +2 address type, +3
// address, +4 original display name. The third slot's address is 0x8080 + 2 * 0x10 + 3 = 0x80A3.
inline constexpr unsigned int lid_email1_display_name = 0x8080;
inline constexpr unsigned int lid_email1_address_type = 0x8082;
inline constexpr unsigned int lid_email1_email_address = 0x8083;
inline constexpr unsigned int lid_email1_original_display_name = 0x8084;
inline constexpr unsigned int lid_email2_display_name = 0x8090;
inline constexpr unsigned int lid_email2_address_type = 0x8092;
inline constexpr unsigned int lid_email2_email_address = 0x8093;
inline constexpr unsigned int lid_email2_original_display_name = 0x8094;
inline constexpr unsigned int lid_email3_display_name = 0x80A0;
inline constexpr unsigned int lid_email3_address_type = 0x80A2;
inline constexpr unsigned int lid_email3_email_address = 0x80A3;
inline constexpr unsigned int lid_email3_original_display_name = 0x80A4;
// Runs parallel to lid_distribution_list_members: element i of both describes the same member, so
// insert and remove in both at the same position.
inline constexpr unsigned int lid_distribution_list_one_off_members = 0x8054;
inline constexpr unsigned int lid_distribution_list_members = 0x8055;
// PSETID_Log
inline constexpr unsigned int lid_log_type = 0x8700;
inline constexpr unsigned int lid_log_start = 0x8706;
inline constexpr unsigned int lid_log_duration = 0x8707;
inline constexpr unsigned int lid_log_end = 0x8708;
inline constexpr unsigned int lid_log_type_desc = 0x8712;

// ---- property values -----------------------------------------------------------------------
// pr_message_flags
inline constexpr unsigned int msgflag_read = 0x01;
// Bits to be tested with a mask: a read message with attachments has 0x11, possibly with further
// bits set.
inline constexpr unsigned int msgflag_hasattach = 0x10;
// pr_attach_method
inline constexpr unsigned int afbyvalue = 1;
// The two methods listed are not all that MAPI defines, so a reader needs a branch for other
// values.
inline constexpr unsigned int afembeddedmessage = 5;
// pr_recipient_type
inline constexpr unsigned int mapi_to = 1;
// Alternatives, not bits: mapi_bcc is 3, which equals mapi_to | mapi_cc, so a mask test would take
// a Bcc recipient for a To.
inline constexpr unsigned int mapi_cc = 2;
inline constexpr unsigned int mapi_bcc = 3;
// pr_valid_folder_mask
inline constexpr unsigned int folder_ipm_subtree_valid = 0x01;
// All three bits of this group together make 0x01 | 0x08 | 0x80 = 0x89.
inline constexpr unsigned int folder_ipm_wastebasket_valid = 0x08;
inline constexpr unsigned int folder_finder_valid = 0x80;

// Read when a PST message is written as MIME.
inline constexpr prop_tag pr_attach_pathname = 0x3708001F;
inline constexpr prop_tag pr_attach_long_pathname = 0x370D001F;
inline constexpr prop_tag pr_attachment_flags = 0x7FFD0003;
// The attachment's counterpart of lid_exception_replace_time: it ties an exception to the
// occurrence it replaces without opening the embedded message.
inline constexpr prop_tag pr_exception_replace_time = 0x7FF90040;
// Not in the published list: an address some stores keep beside a recipient's display name.
inline constexpr prop_tag pr_recipient_address_fallback = 0x403E001F;
// Mask the value instead of comparing it whole: 0x3 contains this bit, 0x1 does not.
inline constexpr unsigned int attachment_flag_hidden = 0x2;

}  // namespace cvpst
