/*
 * Checks the element tree of an EWS request against hand-written tables of child sequences and
 * describes the first fault it meets: an unknown child, a child out of order or repeated, or a
 * required one left out. On first use, sequences() turns the text tables into a map from type name
 * to sequence, through sequence_of and parse_place; the map is then shared by later calls.
 * order_fault starts check at the operation element, and check walks the children in document
 * order, asking place_of for each one's place and recursing by type name. Element names and
 * nesting are examined, not text or attributes.
 */
#include "fake_ews_schema.hpp"

#include <fmt/format.h>
#include <map>
#include <string_view>
#include <utility>
#include <vector>

namespace quillpost_test_support::ews_schema {

namespace {

using Element = quillpost_net::xml::XmlElement;

// One place of a sequence: an element, or a choice of elements ("A:TypeA|B|C:TypeC"), each with the type
// that its children follow (none: not checked), whether the place may be filled more than once (a
// trailing "*", maxOccurs="unbounded") and whether it must be filled (a leading "!": the schema's
// minOccurs is 1, its default; places written without it are those whose minOccurs is 0, or whose
// minimum is not checked here).
struct Place {
  // Pairs of element name and type name, the type being empty when the children are not checked.
  // The first name matters beyond matching: check cites it when a required place is left empty.
  std::vector<std::pair<std::string, std::string>> elements;
  bool repeats = false;
  bool required = false;
};
using Sequence = std::vector<Place>;

// The sequences, by type name (the schema's type names without their "Type" ending). A line "+Base" takes
// in the sequence of the base type that the type extends, a line "|B|C" adds choices to the place before
// it and a line "*" lets the place before it repeat. Written from Microsoft's EWS reference: the
// element pages of learn.microsoft.com (FindItem, GetItem, CreateItem, UpdateItem, SyncFolderItems,
// FindFolder, ItemShape, Item, Message, CalendarItem, Contact, Task, Flag) and the schema types they name
// (ItemType, MessageType, CalendarItemType, ContactItemType, TaskType, RecurrenceType, ItemChangeType,
// SetItemFieldType, TwoOperandExpressionType, ExtendedPropertyType, FolderType, WellKnownResponseObjectType).
constexpr std::string_view kPath = "FieldURI|IndexedFieldURI|ExtendedFieldURI";
// The same choice as kPath with a leading "!", which applies to the whole place: one of the three
// must be there. A change to the choices belongs in both constants.
constexpr std::string_view kRequiredPath = "!FieldURI|IndexedFieldURI|ExtendedFieldURI";
// One place holding a choice of item elements. Those with a type after the colon have their
// children checked; the others, such as DistributionList or MeetingRequest, are accepted with
// whatever they contain.
constexpr std::string_view kItems =
    "Item:Item|Message:Message|CalendarItem:CalendarItem|Contact:Contact|DistributionList|MeetingMessage|"
    "MeetingRequest|MeetingResponse|MeetingCancellation|Task:Task|PostItem";
// The list of kItems again, marked as required, for SetItemField. The two lists have to be kept in
// step by hand.
constexpr std::string_view kRequiredItems =
    "!Item:Item|Message:Message|CalendarItem:CalendarItem|Contact:Contact|DistributionList|MeetingMessage|"
    "MeetingRequest|MeetingResponse|MeetingCancellation|Task:Task|PostItem";
// Starts with a bar, so it extends the place before it and cannot be the first line of a type. In
// Items it follows kItems, which lets replies and ordinary items share one repeating place.
constexpr std::string_view kResponseObjects =
    "|ReplyToItem|ForwardItem|ReplyAllToItem|AcceptItem:ResponseObject|TentativelyAcceptItem:ResponseObject|"
    "DeclineItem:ResponseObject|CancelCalendarItem|RemoveItem|SuppressReadReceipt|PostReplyItem|"
    "AcceptSharingInvitation";
// And, Or and Not lead to Many and One, whose sequences are made of this same list, so conditions
// may nest to any depth. The types are names looked up during the check, which is what makes the
// circular reference possible.
constexpr std::string_view kExpressions =
    "IsEqualTo:TwoOperand|IsNotEqualTo:TwoOperand|IsGreaterThan:TwoOperand|IsGreaterThanOrEqualTo:TwoOperand|"
    "IsLessThan:TwoOperand|IsLessThanOrEqualTo:TwoOperand|Exists:Exists|And:Many|Or:Many|Not:One|Contains|"
    "Excludes";
// A choice for exactly one folder: giving both elements counts as filling the same place twice.
// The FolderIds type spells the choice out instead, because it has to be required and repeatable.
constexpr std::string_view kFolderIds = "FolderId|DistinguishedFolderId:DistinguishedFolderId";
// The folder kinds share the one Folder type, so a change to that sequence affects them all.
constexpr std::string_view kFolders =
    "Folder:Folder|CalendarFolder:Folder|ContactsFolder:Folder|SearchFolder:Folder|TasksFolder:Folder";

using Definitions = std::vector<std::pair<std::string_view, std::vector<std::string_view>>>;

// The operation's element name serves as its type name, because order_fault passes it straight to
// check. A new operation therefore needs a key spelled exactly like its element, and one without a
// key passes unchecked.
const Definitions& operation_definitions() {
  // A list of pairs rather than a map keeps the order of writing, which "+Base" lines depend on.
  // Keys of all the tables end up in one map, so a type name must be unique across them.
  static const Definitions kDefinitions = {
      // Operations (Messages.xsd).
      {"FindItem",
       {"ItemShape:ItemShape", "IndexedPageItemView|FractionalPageItemView|CalendarView|ContactsView",
        "GroupBy|DistinguishedGroupBy", "Restriction:Restriction", "SortOrder:SortOrder",
        "ParentFolderIds:FolderIds", "QueryString"}},
      {"FindFolder",
       {"FolderShape:FolderShape", "IndexedPageFolderView|FractionalPageFolderView",
        "Restriction:Restriction", "ParentFolderIds:FolderIds"}},
      {"GetItem", {"!ItemShape:ItemShape", "!ItemIds:ItemIds"}},
      {"GetFolder", {"FolderShape:FolderShape", "FolderIds:FolderIds"}},
      {"CreateItem", {"SavedItemFolderId:TargetFolderId", "!Items:Items"}},
      {"UpdateItem", {"SavedItemFolderId:TargetFolderId", "!ItemChanges:ItemChanges"}},
      {"DeleteItem", {"!ItemIds:ItemIds"}},
      {"MoveItem", {"ToFolderId:TargetFolderId", "ItemIds:ItemIds", "ReturnNewItemIds"}},
      {"CopyItem", {"ToFolderId:TargetFolderId", "ItemIds:ItemIds", "ReturnNewItemIds"}},
      {"SendItem", {"ItemIds:ItemIds", "SavedItemFolderId:TargetFolderId"}},
      {"SyncFolderItems",
       {"ItemShape:ItemShape", "SyncFolderId:TargetFolderId", "SyncState", "Ignore", "MaxChangesReturned",
        "SyncScope"}},
      {"CreateFolder", {"ParentFolderId:TargetFolderId", "Folders:Folders"}},
      {"UpdateFolder", {"FolderChanges:FolderChanges"}},
      {"DeleteFolder", {"FolderIds:FolderIds"}},
      {"EmptyFolder", {"FolderIds:FolderIds"}},
      {"ResolveNames", {"ParentFolderIds:FolderIds", "UnresolvedEntry"}},
      {"GetUserOofSettingsRequest", {"Mailbox:AvailabilityAddress"}},
      {"SetUserOofSettingsRequest", {"Mailbox:AvailabilityAddress", "UserOofSettings:UserOofSettings"}},
      {"GetUserAvailabilityRequest",
       {"TimeZone:SerializableTimeZone", "MailboxDataArray:MailboxDataArray",
        "FreeBusyViewOptions:FreeBusyViewOptions", "SuggestionsViewOptions"}},
      // Their types (the availability and automatic-reply pages: GetUserAvailabilityRequest, TimeZone
      // (Availability), StandardTime, MailboxData, FreeBusyViewOptions, UserOofSettings).
      {"AvailabilityAddress", {"Name", "Address", "RoutingType"}},
      {"UserOofSettings",
       {"OofState", "ExternalAudience", "Duration:TimeWindow", "InternalReply:ReplyBody",
        "ExternalReply:ReplyBody"}},
      {"ReplyBody", {"Message"}},
      {"TimeWindow", {"StartTime", "EndTime"}},
      {"SerializableTimeZone", {"Bias", "StandardTime:TimeZoneTime", "DaylightTime:TimeZoneTime"}},
      {"TimeZoneTime", {"Bias", "Time", "DayOrder", "Month", "DayOfWeek", "Year"}},
      {"MailboxDataArray", {"MailboxData:MailboxData*"}},
      {"MailboxData", {"Email:AvailabilityAddress", "AttendeeType", "ExcludeConflicts"}},
      {"FreeBusyViewOptions", {"TimeWindow:TimeWindow", "MergedFreeBusyIntervalInMinutes", "RequestedView"}},
  };
  return kDefinitions;
}

// Holds the types that the operations refer to for shapes, ids, searches and changes. They are
// found by name when a request is checked, so this table need not precede the one for operations.
const Definitions& shape_definitions() {
  // Many and One differ only by the "*" line: And may hold several conditions, while a second
  // condition under Not is reported as being in the wrong place. Neither type demands a condition,
  // so an empty And passes.
  static const Definitions kDefinitions = {
      // Shapes, paths, ids and searches (Types.xsd).
      {"ItemShape",
       {"!BaseShape", "IncludeMimeContent", "BodyType", "FilterHtmlContent", "ConvertHtmlCodePageToUTF8",
        "AdditionalProperties:Paths"}},
      {"FolderShape", {"!BaseShape", "AdditionalProperties:Paths"}},
      {"Paths", {"FieldURI|IndexedFieldURI|ExtendedFieldURI*"}},
      {"ItemIds", {"!ItemId|OccurrenceItemId|RecurringMasterItemId*"}},
      {"FolderIds", {"!FolderId|DistinguishedFolderId:DistinguishedFolderId*"}},
      {"TargetFolderId", {kFolderIds}},
      {"DistinguishedFolderId", {"Mailbox:EmailAddress"}},
      {"EmailAddress", {"Name", "EmailAddress", "RoutingType", "MailboxType", "ItemId"}},
      {"Restriction", {kExpressions}},
      {"Many", {kExpressions, "*"}},
      {"One", {kExpressions}},
      {"TwoOperand", {kPath, "FieldURIOrConstant:FieldURIOrConstant"}},
      {"Exists", {kPath}},
      {"FieldURIOrConstant", {"FieldURI|IndexedFieldURI|ExtendedFieldURI|Constant"}},
      {"SortOrder", {"FieldOrder:FieldOrder*"}},
      {"FieldOrder", {kPath}},
      // Changes.
      {"ItemChanges", {"!ItemChange:ItemChange*"}},
      {"ItemChange", {"!ItemId|OccurrenceItemId|RecurringMasterItemId", "!Updates:ItemUpdates"}},
      {"ItemUpdates",
       {"!AppendToItemField:SetItemField|SetItemField:SetItemField|DeleteItemField:DeleteItemField*"}},
      {"SetItemField", {kRequiredPath, kRequiredItems}},
      {"DeleteItemField", {kRequiredPath}},
      {"FolderChanges", {"FolderChange:FolderChange*"}},
      {"FolderChange", {kFolderIds, "Updates:FolderUpdates"}},
      {"FolderUpdates",
       {"AppendToFolderField:SetFolderField|SetFolderField:SetFolderField|DeleteFolderField:"
        "DeleteItemField*"}},
      {"SetFolderField", {kPath, kFolders}},
      {"Folders", {kFolders, "*"}},
      {"Folder",
       {"FolderId", "ParentFolderId", "FolderClass", "DisplayName", "TotalCount", "ChildFolderCount",
        "ExtendedProperty:ExtendedProperty*", "ManagedFolderInformation", "EffectiveRights",
        "SharingEffectiveRights", "PermissionSet", "UnreadCount", "SearchParameters"}},
  };
  return kDefinitions;
}

// Item is the base of Message here and of CalendarItem, Contact and Task in the later tables, so
// inserting a place into it changes those sequences as well. Derived places come after the base
// ones: a Message with ToRecipients ahead of Subject is a fault.
const Definitions& item_definitions() {
  // A repeating place must be filled in one run. Two ExtendedProperty elements in a row pass, but
  // once Culture has followed, another ExtendedProperty is out of place.
  static const Definitions kDefinitions = {
      // Items.
      {"Items", {kItems, kResponseObjects, "*"}},
      {"Item",
       {"MimeContent",
        "ItemId",
        "ParentFolderId",
        "ItemClass",
        "Subject",
        "Sensitivity",
        "Body",
        "Attachments",
        "DateTimeReceived",
        "Size",
        "Categories:Strings",
        "Importance",
        "InReplyTo",
        "IsSubmitted",
        "IsDraft",
        "IsFromMe",
        "IsResend",
        "IsUnmodified",
        "InternetMessageHeaders",
        "DateTimeSent",
        "DateTimeCreated",
        "ResponseObjects",
        "ReminderDueBy",
        "ReminderIsSet",
        "ReminderMinutesBeforeStart",
        "DisplayCc",
        "DisplayTo",
        "HasAttachments",
        "ExtendedProperty:ExtendedProperty*",
        "Culture",
        "EffectiveRights",
        "LastModifiedName",
        "LastModifiedTime",
        "IsAssociated",
        "WebClientReadFormQueryString",
        "WebClientEditFormQueryString",
        "ConversationId",
        "UniqueBody",
        "StoreEntryId",
        "InstanceKey",
        "NormalizedBody",
        "EntityExtractionResult",
        "Flag:Flag",
        "PolicyTag",
        "ArchiveTag",
        "RetentionDate",
        "Preview"}},
      {"ExtendedProperty", {"!ExtendedFieldURI", "!Value|Values"}},
      {"Flag", {"FlagStatus", "StartDate", "DueDate", "CompleteDate"}},
      {"Strings", {"String*"}},
      {"Message",
       {"+Item", "Sender:Recipient", "ToRecipients:Recipients", "CcRecipients:Recipients",
        "BccRecipients:Recipients", "IsReadReceiptRequested", "IsDeliveryReceiptRequested",
        "ConversationIndex", "ConversationTopic", "From:Recipient", "InternetMessageId", "IsRead",
        "IsResponseRequested", "References", "ReplyTo:Recipients", "ReceivedBy:Recipient",
        "ReceivedRepresenting:Recipient"}},
      {"Recipient", {"Mailbox:EmailAddress"}},
      {"Recipients", {"Mailbox:EmailAddress*"}},
      {"ResponseObject",
       {"ItemClass", "Sensitivity", "Body", "Attachments", "InternetMessageHeaders", "Sender:Recipient",
        "ToRecipients:Recipients", "CcRecipients:Recipients", "BccRecipients:Recipients",
        "IsReadReceiptRequested", "IsDeliveryReceiptRequested", "From:Recipient", "ReferenceItemId"}},
  };
  return kDefinitions;
}

// CalendarItem takes its leading places from Item, which must have been built already. Elements
// without a type, such as StartTimeZone, are checked for their position but not for their
// contents.
const Definitions& calendar_definitions() {
  // A recurrence is one pattern followed by one range, each a choice for a single element; a
  // missing one is not reported. TaskRecurrence adds the regeneration patterns, which reuse Daily
  // because Interval is the only child they are allowed.
  static const Definitions kDefinitions = {
      {"CalendarItem",
       {"+Item",
        "UID",
        "RecurrenceId",
        "DateTimeStamp",
        "Start",
        "End",
        "OriginalStart",
        "IsAllDayEvent",
        "LegacyFreeBusyStatus",
        "Location",
        "When",
        "IsMeeting",
        "IsCancelled",
        "IsRecurring",
        "MeetingRequestWasSent",
        "IsResponseRequested",
        "CalendarItemType",
        "MyResponseType",
        "Organizer:Recipient",
        "RequiredAttendees:Attendees",
        "OptionalAttendees:Attendees",
        "Resources:Attendees",
        "ConflictingMeetingCount",
        "AdjacentMeetingCount",
        "ConflictingMeetings",
        "AdjacentMeetings",
        "Duration",
        "TimeZone",
        "AppointmentReplyTime",
        "AppointmentSequenceNumber",
        "AppointmentState",
        "Recurrence:Recurrence",
        "FirstOccurrence",
        "LastOccurrence",
        "ModifiedOccurrences",
        "DeletedOccurrences",
        "MeetingTimeZone",
        "StartTimeZone",
        "EndTimeZone",
        "ConferenceType",
        "AllowNewTimeProposal",
        "IsOnlineMeeting",
        "MeetingWorkspaceUrl",
        "NetShowUrl"}},
      {"Attendees", {"Attendee:Attendee*"}},
      {"Attendee", {"Mailbox:EmailAddress", "ResponseType", "LastResponseTime"}},
      {"Recurrence",
       {"RelativeYearlyRecurrence:RelativeYearly|AbsoluteYearlyRecurrence:AbsoluteYearly|"
        "RelativeMonthlyRecurrence:RelativeMonthly|AbsoluteMonthlyRecurrence:AbsoluteMonthly|"
        "WeeklyRecurrence:Weekly|DailyRecurrence:Daily",
        "NoEndRecurrence:NoEnd|EndDateRecurrence:EndDate|NumberedRecurrence:Numbered"}},
      {"TaskRecurrence",
       {"RelativeYearlyRecurrence:RelativeYearly|AbsoluteYearlyRecurrence:AbsoluteYearly|"
        "RelativeMonthlyRecurrence:RelativeMonthly|AbsoluteMonthlyRecurrence:AbsoluteMonthly|"
        "WeeklyRecurrence:Weekly|DailyRecurrence:Daily|DailyRegeneration:Daily|WeeklyRegeneration:Daily|"
        "MonthlyRegeneration:Daily|YearlyRegeneration:Daily",
        "NoEndRecurrence:NoEnd|EndDateRecurrence:EndDate|NumberedRecurrence:Numbered"}},
      {"RelativeYearly", {"DaysOfWeek", "DayOfWeekIndex", "Month"}},
      {"AbsoluteYearly", {"DayOfMonth", "Month"}},
      {"RelativeMonthly", {"Interval", "DaysOfWeek", "DayOfWeekIndex"}},
      {"AbsoluteMonthly", {"Interval", "DayOfMonth"}},
      {"Weekly", {"Interval", "DaysOfWeek", "FirstDayOfWeek"}},
      {"Daily", {"Interval"}},
      {"NoEnd", {"StartDate"}},
      {"EndDate", {"StartDate", "EndDate"}},
      {"Numbered", {"StartDate", "NumberOfOccurrences"}},
  };
  return kDefinitions;
}

// Contact and Task also begin with the places of Item. A task's Recurrence element follows
// TaskRecurrence while a calendar item's follows Recurrence: the type belongs to the place in the
// parent, not to the element name.
const Definitions& contact_and_task_definitions() {
  // Entry shows the same thing: under PhysicalAddresses its children are checked as an Address,
  // under EmailAddresses, PhoneNumbers and ImAddresses they are not. The "!" makes a collection
  // without an Entry a fault, so an empty EmailAddresses element is reported.
  static const Definitions kDefinitions = {
      {"Contact",
       {"+Item",
        "FileAs",
        "FileAsMapping",
        "DisplayName",
        "GivenName",
        "Initials",
        "MiddleName",
        "Nickname",
        "CompleteName",
        "CompanyName",
        "EmailAddresses:Entries",
        "PhysicalAddresses:Addresses",
        "PhoneNumbers:Entries",
        "AssistantName",
        "Birthday",
        "BusinessHomePage",
        "Children:Strings",
        "Companies:Strings",
        "ContactSource",
        "Department",
        "Generation",
        "ImAddresses:Entries",
        "JobTitle",
        "Manager",
        "Mileage",
        "OfficeLocation",
        "PostalAddressIndex",
        "Profession",
        "SpouseName",
        "Surname",
        "WeddingAnniversary",
        "HasPicture",
        "PhoneticFullName",
        "PhoneticFirstName",
        "PhoneticLastName",
        "Alias",
        "Notes",
        "Photo",
        "UserSMIMECertificate",
        "MSExchangeCertificate",
        "DirectoryId",
        "ManagerMailbox:Recipient",
        "DirectReports:Recipients"}},
      {"Entries", {"!Entry*"}},
      {"Addresses", {"!Entry:Address*"}},
      {"Address", {"Street", "City", "State", "CountryOrRegion", "PostalCode"}},
      {"Task",
       {"+Item",
        "ActualWork",
        "AssignedTime",
        "BillingInformation",
        "ChangeCount",
        "Companies:Strings",
        "CompleteDate",
        "Contacts:Strings",
        "DelegationState",
        "Delegator",
        "DueDate",
        "IsAssignmentEditable",
        "IsComplete",
        "IsRecurring",
        "IsTeamTask",
        "Mileage",
        "Owner",
        "PercentComplete",
        "Recurrence:TaskRecurrence",
        "StartDate",
        "Status",
        "StatusDescription",
        "TotalWork"}},
  };
  return kDefinitions;
}

// Every table, bases before the types that extend them.
std::vector<const Definitions*> definitions() {
  // The order counts only for "+Base" lines, which copy a sequence that must already exist. Item
  // comes from the third table, so the calendar, contact and task tables have to stay behind it.
  return {&operation_definitions(), &shape_definitions(), &item_definitions(), &calendar_definitions(),
          &contact_and_task_definitions()};
}

// Turns one line of a table into a place. "!FolderId|DistinguishedFolderId:DistinguishedFolderId*"
// becomes a required, repeating place with two elements: FolderId without a type, and
// DistinguishedFolderId with the type of that name.
Place parse_place(std::string_view text) {
  Place place;
  if (text.starts_with('!')) {
    place.required = true;
    text.remove_prefix(1);
  }
  // The marks are stripped before the text is split, so they hold for the whole place and not for
  // the alternative they touch. Left in, they would become part of an element or type name.
  if (text.ends_with('*')) {
    place.repeats = true;
    text.remove_suffix(1);
  }
  while (!text.empty()) {
    const auto bar = text.find('|');
    // With no bar left, the position is npos and substr takes all the remaining text; the same
    // works below for an element without a colon.
    const std::string_view one = text.substr(0, bar);
    const auto colon = one.find(':');
    place.elements.emplace_back(std::string(one.substr(0, colon)), colon == std::string_view::npos
                                                                       ? std::string()
                                                                       : std::string(one.substr(colon + 1)));
    text = bar == std::string_view::npos ? std::string_view() : text.substr(bar + 1);
  }
  return place;
}

using Sequences = std::map<std::string, Sequence, std::less<>>;

// One type's sequence from its lines, with the sequences already built for its base types.
Sequence sequence_of(const std::vector<std::string_view>& places, const Sequences& built) {
  // The lines are handled in order, since "*" and "|" lines alter the place added last. Both need
  // a place before them, because back() must not be called on an empty sequence.
  Sequence sequence;
  for (std::string_view place : places) {
    if (place.starts_with('+')) {
      // at() throws when the base is not built yet, so a wrong order of tables shows at the first
      // check instead of yielding a short sequence.
      const Sequence& base = built.at(std::string(place.substr(1)));
      // The places are copied along with their repeat and required marks, so a derived type also
      // inherits what its base demands.
      sequence.insert(sequence.end(), base.begin(), base.end());
    } else if (place == "*") {
      // A separate line allows a shared constant to repeat in one type and not in another, as
      // kExpressions does in Many and One.
      sequence.back().repeats = true;
    } else if (place.starts_with('|')) {
      // Only the elements of the added line are taken. A "!" or "*" written on it is dropped, so
      // those marks belong on the place's first line or on a "*" line.
      auto more = parse_place(place.substr(1)).elements;
      sequence.back().elements.insert(sequence.back().elements.end(), more.begin(), more.end());
    } else {
      sequence.push_back(parse_place(place));
    }
  }
  return sequence;
}

const Sequences& sequences() {
  // The map is built once, on the first call, and stays unchanged afterwards, so references into
  // it remain valid for the rest of the run.
  static const Sequences kSequences = [] {
    Sequences out;
    for (const Definitions* table : definitions()) {
      // sequence_of reads the map while it is being filled, and finds the types of earlier entries
      // there. emplace keeps the first entry when a name occurs twice, so a later duplicate would
      // have no effect.
      for (const auto& [name, places] : *table) out.emplace(std::string(name), sequence_of(places, out));
    }
    return out;
  }();
  return kSequences;
}

// The place of `name` at or after `from` in the sequence (else anywhere in it), and the type its element
// follows; nullopt when the sequence has no such element.
std::optional<std::pair<std::size_t, std::string>> place_of(const Sequence& sequence, std::string_view name,
                                                            std::size_t from) {
  // Remembers the first match before `from`. Returning it, rather than none, lets check tell an
  // element in the wrong place from one that the type does not know.
  std::optional<std::pair<std::size_t, std::string>> earlier;
  for (std::size_t i = 0; i < sequence.size(); ++i) {
    for (const auto& [element, type] : sequence[i].elements) {
      if (element != name) continue;
      // The comparison includes `from` itself, so a repeated element finds the place just filled
      // again. check then decides whether that place may repeat.
      if (i >= from) return std::pair{i, type};
      if (!earlier) earlier = std::pair{i, type};
    }
  }
  return earlier;
}

// Checks one element's children against the named type and then descends, returning at the first
// fault. A type name without a table entry ends the descent with no fault.
std::optional<std::string> check(const Element& element, const std::string& type) {
  auto found = sequences().find(type);
  if (found == sequences().end()) return std::nullopt;
  const Sequence& sequence = found->second;
  // The furthest place reached so far. It moves only forward, since a child that falls behind it
  // is returned as a fault.
  std::size_t position = 0;
  // Empty until a child has been placed. Position alone would not do: it starts at 0, so a first
  // child at place 0 would look like a repetition.
  std::optional<std::size_t> last;
  std::vector<bool> filled(sequence.size(), false);
  for (const Element& child : element.children) {
    auto place = place_of(sequence, child.name, position);
    if (!place) {
      return fmt::format("The element '{}' has invalid child element '{}'.", element.name, child.name);
    }
    const bool again = last && *last == place->first;
    // In a GetItem with ItemIds before ItemShape, ItemIds sets the position to 1 and ItemShape is
    // then found at 0, which is a fault. The second test also rejects two different alternatives
    // of one non-repeating choice, such as FolderId followed by DistinguishedFolderId.
    if (place->first < position || (again && !sequence[place->first].repeats)) {
      return fmt::format("The element '{}' has invalid child element '{}' in this place.", element.name,
                         child.name);
    }
    position = place->first;
    last = place->first;
    filled[place->first] = true;
    if (!place->second.empty()) {
      // Faults inside a child come before gaps in its parent. A GetItem holding just an empty
      // ItemShape is reported for the missing BaseShape, not for the missing ItemIds.
      if (auto fault = check(child, place->second)) return fault;
    }
  }
  // Gaps can be judged only after the last child, when it is known which places were filled. One
  // alternative is enough to fill a choice.
  for (std::size_t i = 0; i < sequence.size(); ++i) {
    if (!sequence[i].required || filled[i]) continue;
    // The message names the first alternative alone: an empty Updates in an ItemChange is reported
    // as expecting AppendToItemField, though SetItemField would do as well.
    return fmt::format("The element '{}' has incomplete content. List of possible elements expected: '{}'.",
                       element.name, sequence[i].elements.front().first);
  }
  return std::nullopt;
}

}  // namespace

// The operation element itself must be passed, not an envelope around it, because its name selects
// the sequence. No value means that no fault was found, which includes operations the tables do
// not list.
std::optional<std::string> order_fault(const Element& operation) { return check(operation, operation.name); }

}  // namespace quillpost_test_support::ews_schema
