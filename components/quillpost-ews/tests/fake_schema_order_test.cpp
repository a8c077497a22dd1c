// The fake Exchange server's check of requests against Exchange's published schema: requests in the
// schema's order pass, requests with a child out of order, unknown, repeated or missing where the schema
// requires it are refused with a schema-validation SOAP fault, as Exchange refuses them.

#include <gtest/gtest.h>

#include "fake_ews.hpp"
#include "fake_ews_schema.hpp"
#include "quillpost_ews/transport.hpp"
#include "quillpost_ews/xml.hpp"
#include "quillpost_net/xml/xml_tree.hpp"
#include "quillpost_platform/runtime.hpp"

#include "ews_test_support.hpp"

namespace {

using quillpost_test_support::FakeEws;
namespace ews_schema = quillpost_test_support::ews_schema;

// Puts EWS requests through the order check that the fake Exchange server applies. The table test
// calls the check directly by way of fault_of, which wraps an operation in a SOAP envelope, parses
// it and passes on the operation element. The last test sends one bad request through the real
// transport, to show that the server applies the check and that its fault reaches the caller as an
// error. This search condition is shared by both: it is valid in itself, so where it stands among
// its siblings decides the outcome.
constexpr const char* kRestriction =
    "<m:Restriction><t:IsEqualTo><t:ExtendedFieldURI PropertySetId=\"x\" PropertyName=\"Uid\" "
    "PropertyType=\"String\"/><t:FieldURIOrConstant><t:Constant Value=\"u\"/></t:FieldURIOrConstant>"
    "</t:IsEqualTo></m:Restriction>";

// Returns the fault text, or nothing when the request is accepted. The body is taken as the
// envelope's last child, so a header before it does no harm, and the operation as the body's first
// child. Text that does not parse records a test failure and returns early, since the empty
// document must not be read; "unparsed" then counts as a refusal.
std::optional<std::string> fault_of(const std::string& operation) {
  auto document = quillpost_net::xml::parse_document(quillpost_ews::xml::soap_envelope(operation));
  EXPECT_TRUE(document) << operation;
  if (!document) return std::string("unparsed");
  const auto& body = document->children.back();
  return ews_schema::order_fault(body.children.front());
}

TEST(FakeEwsSchemaOrder, RequestsFollowTheSchemaSequences) {
  struct Case {
    const char* name;
    std::string request;
    bool refused;
  };
  // The pieces from here on are each valid on their own. A row that joins them in another order
  // therefore tests the order and not the content of a piece.
  const std::string shape = "<m:ItemShape><t:BaseShape>IdOnly</t:BaseShape></m:ItemShape>";
  const std::string view =
      "<m:IndexedPageItemView MaxEntriesReturned=\"10\" Offset=\"0\" BasePoint=\"Beginning\"/>";
  const std::string parents = "<m:ParentFolderIds><t:FolderId Id=\"F\"/></m:ParentFolderIds>";
  const std::string sort =
      "<m:SortOrder><t:FieldOrder Order=\"Descending\"><t:FieldURI FieldURI=\"item:DateTimeReceived\"/>"
      "</t:FieldOrder></m:SortOrder>";
  // Inside the property the path has to come before the value. One message row uses the property
  // twice in succession: extended properties may repeat, while a second ItemShape is refused.
  const std::string property =
      "<t:ExtendedProperty><t:ExtendedFieldURI PropertySetId=\"x\" PropertyName=\"p\" "
      "PropertyType=\"String\"/>"
      "<t:Value>v</t:Value></t:ExtendedProperty>";
  // The flag's place in a message is after the extended properties and before IsRead. The message
  // rows try it in that place and on the wrong side of each neighbour.
  const std::string flag = "<t:Flag><t:FlagStatus>Flagged</t:FlagStatus></t:Flag>";
  auto find = [](const std::string& inner) {
    return "<m:FindItem Traversal=\"Shallow\">" + inner + "</m:FindItem>";
  };
  // Places an item in a CreateItem whose other parts are in order, so a fault can only come from
  // the item.
  auto create = [](const std::string& item) {
    return "<m:CreateItem MessageDisposition=\"SaveOnly\"><m:SavedItemFolderId><t:FolderId Id=\"F\"/>"
           "</m:SavedItemFolderId><m:Items>" +
           item + "</m:Items></m:CreateItem>";
  };
  // The accepted rows matter as much as the refused ones, as a check that refused everything would
  // pass the rest. For a search the order is shape, paging, restriction, sort order, folders,
  // query: shape + view + kRestriction + parents passes, and swapping the last two is refused. The
  // check also has to descend, since some rows are wrong only deep inside, such as the constant
  // before the path in IsEqualTo. Empty is not always wrong: Categories may have no entry, but
  // e-mails, addresses, phones and item ids need at least one.
  const std::vector<Case> cases = {
      {"restriction before the folders", find(shape + view + kRestriction + parents), false},
      {"restriction, sort order, folders, query",
       find(shape + view + kRestriction + sort + parents + "<m:QueryString>q</m:QueryString>"), false},
      {"restriction after the folders", find(shape + view + parents + kRestriction), true},
      {"sort order before the restriction", find(shape + view + sort + kRestriction + parents), true},
      {"paging before the shape", find(view + shape + parents), true},
      {"two shapes", find(shape + shape + parents), true},
      {"an element the type does not have", find(shape + "<m:Folder/>" + parents), true},
      {"a path after the constant inside the search",
       find(shape +
            "<m:Restriction><t:IsEqualTo><t:FieldURIOrConstant><t:Constant "
            "Value=\"u\"/></t:FieldURIOrConstant>"
            "<t:FieldURI FieldURI=\"item:Subject\"/></t:IsEqualTo></m:Restriction>" +
            parents),
       true},
      {"message: properties then the flag",
       create("<t:Message><t:MimeContent>QQ==</t:MimeContent>" + property + property + flag +
              "<t:IsRead>true</t:IsRead></t:Message>"),
       false},
      {"message: the flag before the properties",
       create("<t:Message><t:MimeContent>QQ==</t:MimeContent>" + flag + property + "</t:Message>"), true},
      {"message: read state before the flag",
       create("<t:Message><t:IsRead>true</t:IsRead>" + flag + "</t:Message>"), true},
      {"appointment: subject after the start",
       create("<t:CalendarItem><t:Start>2024-03-01T09:00:00Z</t:Start><t:Subject>s</t:Subject></"
              "t:CalendarItem>"),
       true},
      {"contact: surname after the display name",
       create("<t:Contact><t:DisplayName>d</t:DisplayName><t:Surname>s</t:Surname></t:Contact>"), false},
      {"contact: one entry in each collection",
       create("<t:Contact><t:EmailAddresses><t:Entry Key=\"EmailAddress1\">a@b</t:Entry></t:EmailAddresses>"
              "<t:PhysicalAddresses><t:Entry Key=\"Home\"><t:City>c</t:City></t:Entry></t:PhysicalAddresses>"
              "<t:PhoneNumbers><t:Entry Key=\"HomePhone\">1</t:Entry></t:PhoneNumbers></t:Contact>"),
       false},
      {"contact: e-mails without an entry",
       create("<t:Contact><t:DisplayName>d</t:DisplayName><t:EmailAddresses></t:EmailAddresses></t:Contact>"),
       true},
      {"contact: addresses without an entry", create("<t:Contact><t:PhysicalAddresses/></t:Contact>"), true},
      {"contact: phones without an entry", create("<t:Contact><t:PhoneNumbers/></t:Contact>"), true},
      {"message: empty categories",
       create("<t:Message><t:MimeContent>QQ==</t:MimeContent><t:Categories/></t:Message>"), false},
      {"get: no item id", "<m:GetItem>" + shape + "<m:ItemIds/></m:GetItem>", true},
      {"update: a change without its field path",
       "<m:UpdateItem ConflictResolution=\"NeverOverwrite\"><m:ItemChanges><t:ItemChange><t:ItemId Id=\"I\"/>"
       "<t:Updates><t:SetItemField><t:Message><t:IsRead>true</t:IsRead></t:Message></t:SetItemField>"
       "</t:Updates></t:ItemChange></m:ItemChanges></m:UpdateItem>",
       true},
      {"contact: phones before e-mails",
       create(
           "<t:Contact><t:PhoneNumbers><t:Entry Key=\"HomePhone\">1</t:Entry></t:PhoneNumbers>"
           "<t:EmailAddresses><t:Entry Key=\"EmailAddress1\">a@b</t:Entry></t:EmailAddresses></t:Contact>"),
       true},
      {"task: due date after the status",
       create("<t:Task><t:Status>NotStarted</t:Status><t:DueDate>2024-03-01T00:00:00Z</t:DueDate></t:Task>"),
       true},
      {"update: the field path after the item",
       "<m:UpdateItem ConflictResolution=\"AlwaysOverwrite\"><m:ItemChanges><t:ItemChange><t:ItemId "
       "Id=\"I\"/>"
       "<t:Updates><t:SetItemField><t:Message><t:IsRead>true</t:IsRead></t:Message><t:FieldURI "
       "FieldURI=\"message:IsRead\"/></t:SetItemField></t:Updates></t:ItemChange></m:ItemChanges></"
       "m:UpdateItem>",
       true},
      {"sync: the sync state before the folder",
       "<m:SyncFolderItems>" + shape +
           "<m:SyncState>s</m:SyncState><m:SyncFolderId><t:FolderId Id=\"F\"/></m:SyncFolderId>"
           "<m:MaxChangesReturned>5</m:MaxChangesReturned></m:SyncFolderItems>",
       true},
      {"get: shape and ids",
       "<m:GetItem>" + shape + "<m:ItemIds><t:ItemId Id=\"I\"/></m:ItemIds></m:GetItem>", false},
      {"automatic replies: the internal reply after the external one",
       "<m:SetUserOofSettingsRequest><t:Mailbox><t:Address>a@b</t:Address></t:Mailbox><t:UserOofSettings>"
       "<t:OofState>Enabled</t:OofState><t:ExternalReply><t:Message>x</t:Message></t:ExternalReply>"
       "<t:InternalReply><t:Message>x</t:Message></t:InternalReply></t:UserOofSettings>"
       "</m:SetUserOofSettingsRequest>",
       true},
      {"availability: the window's end before its start",
       "<m:GetUserAvailabilityRequest><t:FreeBusyViewOptions><t:TimeWindow><t:EndTime>e</t:EndTime>"
       "<t:StartTime>s</t:StartTime></t:TimeWindow></t:FreeBusyViewOptions></m:GetUserAvailabilityRequest>",
       true},
  };
  for (const Case& c : cases) {
    // EXPECT lets the remaining rows run after a failure. The second call only supplies text for
    // the failure message, and value_or covers a row that was accepted when it should have been
    // refused and so has no fault to print.
    EXPECT_EQ(fault_of(c.request).has_value(), c.refused)
        << c.name << ": " << fault_of(c.request).value_or("");
  }
}

// The server is declared before the runtime and the transport, so it is destroyed last and is
// still there while they shut down.
TEST(FakeEwsSchemaOrder, RefusesARequestOutOfOrderWithASchemaValidationFault) {
  FakeEws ews;
  quillpost_platform::Runtime rt;
  auto transport = quillpost_ews::transport::validate_ews_url(ews.url(), "jo", "secret", rt.executor());
  ASSERT_TRUE(transport);
  // The request is well formed and each part is valid; only the restriction after the folders
  // breaks the order. kRestriction is wrapped in a std::string because a literal and a char
  // pointer cannot be joined with +.
  const std::string request = quillpost_ews::xml::soap_envelope(
      "<m:FindItem Traversal=\"Shallow\"><m:ItemShape><t:BaseShape>IdOnly</t:BaseShape></m:ItemShape>"
      "<m:ParentFolderIds><t:DistinguishedFolderId Id=\"inbox\"/></m:ParentFolderIds>" +
      std::string(kRestriction) + "</m:FindItem>");
  // The retrying sender is used on purpose: a request that is wrong in itself must still end in an
  // error and not be repeated without end.
  auto answer = rt.block_on(quillpost_ews::transport::send_with_retries(*transport, request));
  ASSERT_FALSE(answer);
  // The fault has to arrive as a Protocol error, whose detail protocol_text returns; another kind
  // would give only its code. Searching for the name leaves the wording around it free to change.
  EXPECT_TRUE(quillpost_ews::testing::contains(quillpost_ews::testing::protocol_text(answer.error()),
                                               "ErrorSchemaValidation"))
      << quillpost_ews::testing::protocol_text(answer.error());
}

}  // namespace
