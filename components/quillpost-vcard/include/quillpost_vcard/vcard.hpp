#pragma once
// vCard texts of contacts: one card read into its property lines and the contact fields derived from
// them, written back as vCard 4.0, and edited contacts merged into stored cards.

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillpost_contracts/model/contact.hpp"
#include "quillpost_contracts/provider/provider_error.hpp"

namespace quillpost_vcard {

using quillpost_contracts::model::Labelled;
using quillpost_contracts::provider::ProviderError;

/// A parsed card. `properties` is what the card holds: every content line except BEGIN, END and
/// VERSION, unfolded, in order, in 4.0 form; the other fields are read from those lines.
struct VCard {
  std::string uid;
  std::string display_name;
  std::string given;
  std::string family;
  std::string org;
  std::string title;
  std::vector<Labelled> emails;
  std::vector<Labelled> phones;
  std::vector<Labelled> addresses;
  std::string notes;
  std::vector<std::string> properties;
  friend bool operator==(const VCard&, const VCard&) = default;
};

/// Reads one card of version 3.0 or 4.0. A card without UID gets "urn:sha256:" and the SHA-256 of the
/// whole text, appended as a UID line. 3.0 lines are brought into 4.0 form: inline pictures, logos and
/// sounds become data URIs of the type their TYPE parameter names, TEL lines gain VALUE=text. Errors
/// (Protocol): "vCard contains a NUL byte", "Invalid folded vCard line", "Expected one complete VCARD",
/// "vCard property has no value separator", "Nested or multiple vCards are not supported", "Duplicate contact
/// UID", "Duplicate vCard version", "Only vCard 3.0 and 4.0 are supported", "Contact formatted name is
/// required", "Unsupported vCard encoding".
std::expected<VCard, ProviderError> parse_vcard(std::string_view text);

/// "BEGIN:VCARD", "VERSION:4.0", the property lines, "END:VCARD", each with CRLF, lines folded after
/// 75 octets without splitting a UTF-8 sequence.
std::string write_vcard(const VCard& card);

/// Merges an edited contact (as a card with the stored card's UID) into the stored card for the
/// contact editor: the lines of changed fields are replaced, every other line is kept byte for byte,
/// and a change that would lose what the editor cannot show is refused. Errors (Protocol): "Contact
/// UID cannot change", "vCard property has no value separator", "This property has unsupported
/// parameters; preserve it unchanged", "This structured property requires a more detailed editor".
std::expected<std::string, ProviderError> apply_contact_to_vcard(const VCard& stored, const VCard& edited);

/// The merge of a server's copy into the stored card: the server wins. Changed fields are those whose
/// values differ (labels are compared only when `compare_labels`, as a server that cannot hold the
/// card's labels would otherwise change every list); their stored lines are replaced by the server's
/// without refusal, and every other stored line is kept. Error: "Contact UID cannot change".
std::expected<std::string, ProviderError> merge_server_vcard(const VCard& stored, const VCard& server,
                                                             bool compare_labels);

/// The card of an address collected from sent mail: UID, FN and EMAIL. Errors: those of `parse_vcard`.
std::expected<std::string, ProviderError> recipient_vcard(std::string_view uid, std::string_view display_name,
                                                          std::string_view email);

/// A text escaped as a vCard text value: backslash, LF (as "\\n"), semicolon and comma; CR removed.
std::string escape_value(std::string_view text);
/// A text value decoded: "\\n" and "\\N" give LF, "\\x" gives x, a final backslash stays.
std::string unescape_value(std::string_view value);
/// The components of a structured value, split at unescaped semicolons, each decoded.
std::vector<std::string> split_components(std::string_view value);
/// Head (group, name, parameters) and value of a line, split at the first colon outside quotes and
/// not escaped. Error: "vCard property has no value separator".
std::expected<std::pair<std::string, std::string>, ProviderError> split_property_line(std::string_view line);
/// The property name of a head, without group, in ASCII upper case.
std::string property_name(std::string_view head);

}  // namespace quillpost_vcard
