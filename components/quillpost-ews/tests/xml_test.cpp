// The Exchange SOAP envelope, the hardened reply reader, the response code mapping and the
// synchronisation change reader.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quillpost_ews/mail_requests.hpp"
#include "quillpost_ews/messages.hpp"
#include "quillpost_ews/provider.hpp"
#include "quillpost_ews/xml.hpp"
#include "quillpost_net/xml/xml_tree.hpp"

#include "ews_test_support.hpp"

namespace {

namespace xml = quillpost_ews::xml;
using quillpost_contracts::provider::ProviderError;
using quillpost_contracts::provider::ProviderErrorKind;
using quillpost_ews::testing::protocol_text;

// Binds the s, m and t prefixes that the fixtures below use and pastes the body in as it stands.
// Nothing is escaped or checked, so a test can put an unknown entity, an unbound prefix or an
// unclosed element inside an otherwise correct envelope.
std::string reply_envelope(const std::string& body) {
  return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "xmlns:m=\"http://schemas.microsoft.com/exchange/services/2006/messages\" "
         "xmlns:t=\"http://schemas.microsoft.com/exchange/services/2006/types\"><s:Body>" +
         body + "</s:Body></s:Envelope>";
}

// Gives properly closed elements one inside the other: 2 yields <t:x><t:x></t:x></t:x>, and 0
// yields an empty string. Placed in reply_envelope, the deepest element stands at levels + 2,
// because Envelope and Body come first.
std::string nested(int levels) {
  std::string open;
  std::string close;
  for (int i = 0; i < levels; ++i) {
    open += "<t:x>";
    close += "</t:x>";
  }
  return open + close;
}

// `levels` nested elements of `per_level` namespace declarations each around `leaves` elements of the
// envelope's types namespace.
std::string declaring(int levels, int per_level, int leaves) {
  std::string open;
  std::string close;
  for (int level = 0; level < levels; ++level) {
    // The level is part of the prefix name, as in n0_5 and n1_5, so an inner element adds to the
    // declarations in scope instead of rebinding those of the outer one. The innermost level
    // therefore has levels * per_level of them in scope, besides the three of the envelope.
    open += "<t:x";
    for (int n = 0; n < per_level; ++n) {
      open += " xmlns:n" + std::to_string(level) + "_" + std::to_string(n) + "=\"urn:n:" + std::to_string(n) +
              "\"";
    }
    open += ">";
    close += "</t:x>";
  }
  for (int i = 0; i < leaves; ++i) open += "<t:y/>";
  return open + close;
}

// One element declaring `count` prefixes of `length` bytes that differ only in their last four, around
// `leaves` elements in the first of them.
std::string long_prefixes(int count, std::size_t length, int leaves) {
  // Pads a four-digit number on the left with 'p': for a length of 200, prefix(0) is 196 times 'p'
  // followed by 1000. Starting at 1000 keeps the tail four digits wide for n up to 8999. The
  // length must be no shorter than the tail, since the unsigned subtraction would wrap round.
  const auto prefix = [&](int n) {
    const std::string tail = std::to_string(1000 + n);
    return std::string(length - tail.size(), 'p') + tail;
  };
  std::string open = "<t:x";
  for (int n = 0; n < count; ++n) open += " xmlns:" + prefix(n) + "=\"urn:n:" + std::to_string(n) + "\"";
  open += ">";
  // The leaves use prefix(0), which the element above has to declare, so count must be at least 1
  // for the result to have its namespace bound.
  for (int i = 0; i < leaves; ++i) open += "<" + prefix(0) + ":y/>";
  return open + "</t:x>";
}

// The expected texts are written out in full, so the order of header and body, the version
// attribute and the lack of white space between the elements are all fixed here. The body passed
// in must appear unescaped: it is markup already, and its builder has to escape the values in it.
TEST(EwsEnvelope, DeclaresTheServerVersionAndPrefixesAroundTheBody) {
  const std::string text = xml::soap_envelope("<m:GetFolder/>");
  EXPECT_TRUE(text.starts_with("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<s:Envelope xmlns:s="));
  EXPECT_NE(text.find("<s:Header><t:RequestServerVersion Version=\"Exchange2013_SP1\"/></s:Header><s:Body>"
                      "<m:GetFolder/></s:Body></s:Envelope>"),
            std::string::npos);
  // The program's own envelope is well-formed with the three prefixes bound.
  auto parsed = quillpost_net::xml::parse_document(text);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->namespace_uri, xml::SOAP_NS);
}

TEST(EwsReader, HostileAndBrokenRepliesAreRefused) {
  struct Case {
    const char* name;
    std::string reply;
    const char* error;
  };
  // Expanded, &b; would be four times "aaaa", just 16 characters. With so small a result no size
  // limit can be what refuses it; the expected error comes from the declaration being there at
  // all.
  const std::string entity_bomb =
      "<?xml version=\"1.0\"?><!DOCTYPE s [<!ENTITY a \"aaaa\"><!ENTITY b \"&a;&a;&a;&a;\">]>" +
      reply_envelope("&b;");
  // The rows are chosen so that one rule applies at a time. nested(63) reaches level 65, one past
  // the limit. declaring(60, 255, 1000) stays within level 63 and has little more than a thousand
  // elements, so its 15300 declarations are what is refused; declaring(3, 60, 1000) does the same
  // with 180. The last row has the right local name, Envelope, in the wrong namespace.
  const Case cases[] = {
      {"doctype without use", "<!DOCTYPE x [<!ELEMENT x ANY>]>" + reply_envelope(""), "EWS DTD is forbidden"},
      {"entity expansion", entity_bomb, "EWS DTD is forbidden"},
      {"external entity", "<!DOCTYPE s [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>" + reply_envelope("&x;"),
       "EWS DTD is forbidden"},
      {"unknown entity", reply_envelope("<t:Subject>a&nbsp;b</t:Subject>"), "Invalid EWS entity"},
      {"unbound prefix", reply_envelope("<q:Subject/>"), "Unbound EWS XML namespace"},
      {"too deep", reply_envelope(nested(63)), "EWS XML exceeds limits"},
      // Declarations libxml2 walks for every element: 60 levels of 255 over 495,000 elements took it nearly
      // a minute.
      {"255 namespace declarations on each of 60 levels", reply_envelope(declaring(60, 255, 1000)),
       "EWS XML exceeds limits"},
      {"60 on each of 3 levels", reply_envelope(declaring(3, 60, 1000)), "EWS XML exceeds limits"},
      // Prefixes of 200 bytes that share 196, compared as text for every element: 128 of them in scope over
      // 300,000 elements took libxml2 seconds.
      {"long prefixes sharing their first bytes", reply_envelope(long_prefixes(60, 200, 1000)),
       "EWS XML exceeds limits"},
      {"cut short",
       reply_envelope("<t:Subject>x").substr(0, reply_envelope("<t:Subject>x").find("</s:Body>")),
       "Incomplete EWS XML"},
      {"not xml", "<html><body>Server & Error</body></html>", "Malformed EWS XML"},
      {"not an envelope", "<t:Envelope xmlns:t=\"urn:x\"/>", "Expected EWS SOAP envelope"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = xml::parse_soap_response(c.reply);
    // A gtest ASSERT leaves the whole test function, so a reply that is wrongly accepted ends the
    // loop, and the error of a successful result is not read on the next line. SCOPED_TRACE names
    // the row in the failure message.
    ASSERT_FALSE(parsed);
    EXPECT_EQ(protocol_text(parsed.error()), c.error);
  }
}

TEST(EwsReader, ElementCountAndDepthLimitsAreExact) {
  // Envelope and Body are two elements at levels 1 and 2.
  std::string many;
  // 499998 elements plus Envelope and Body make exactly 500000, which is accepted; the one more
  // added below makes 500001 and is refused. The elements are siblings at level 3, so depth plays
  // no part.
  for (int i = 0; i < 499998; ++i) many += "<t:a/>";
  EXPECT_TRUE(xml::parse_soap_response(reply_envelope(many)));
  auto over = xml::parse_soap_response(reply_envelope(many + "<t:a/>"));
  ASSERT_FALSE(over);
  EXPECT_EQ(protocol_text(over.error()), "EWS XML exceeds limits");
  // 62 nested elements below Envelope and Body end at level 64, the deepest accepted. The refusal
  // of nested(63) in the previous test is the other side of this limit.
  EXPECT_TRUE(xml::parse_soap_response(reply_envelope(nested(62))));
}

TEST(EwsReader, TextJoinsCdataAndReferences) {
  auto parsed =
      xml::parse_soap_response(reply_envelope("<t:Subject>a<![CDATA[b]]>&amp;&#233;&#xE9;\r\nz</t:Subject>"));
  ASSERT_TRUE(parsed);
  // Children are looked up by local name, without the prefix used in the reply. The pointer is
  // null when there is no such child, hence the check before it is dereferenced for the next step.
  const auto* body = xml::find_child(*parsed, "Body");
  ASSERT_NE(body, nullptr);
  const auto* subject = xml::find_child(*body, "Subject");
  ASSERT_NE(subject, nullptr);
  // The plain text, the CDATA section and the references end up in one string, in document order.
  // 233 and hexadecimal E9 are the same character, é, which is the two bytes C3 A9 in UTF-8, and
  // the CR LF pair arrives as a single LF, as XML line end handling requires.
  EXPECT_EQ(subject->text, "ab&\xC3\xA9\xC3\xA9\nz");
}

TEST(EwsReader, SoapFaultsBecomeTheErrorOfTheirCode) {
  const std::string errors = "http://schemas.microsoft.com/exchange/services/2006/errors";
  // A fault in the body has to turn the parse itself into an error, so the result is not checked
  // before error() is taken. Use this helper just for bodies that must be refused.
  auto fault = [&](const std::string& inside) {
    return xml::parse_soap_response(reply_envelope("<s:Fault>" + inside + "</s:Fault>")).error();
  };
  // The e prefix is declared on both elements because reply_envelope does not bind it. The delay
  // is given in milliseconds: 5000 becomes 5 seconds, and server_delay records that the number
  // came from the reply.
  auto busy = fault("<faultcode>s:Server</faultcode><detail><e:ResponseCode xmlns:e=\"" + errors +
                    "\">ErrorServerBusy</e:ResponseCode><e:MessageXml xmlns:e=\"" + errors +
                    "\"><t:Value Name=\"BackOffMilliseconds\">5000</t:Value></e:MessageXml></detail>");
  ASSERT_TRUE(busy.is(ProviderErrorKind::Throttled));
  EXPECT_EQ(busy.throttle()->retry_after.seconds, 5u);
  EXPECT_TRUE(busy.throttle()->server->server_delay);
  EXPECT_FALSE(busy.throttle()->server->host);

  // Without a detail element the code is taken from faultcode, with the "a:" before it dropped. No
  // delay is given here, so the wait falls back to 30 seconds and server_delay stays false, which
  // lets a caller tell the default from a delay the server asked for.
  auto from_code = fault("<faultcode xmlns:a=\"urn:a\">a:ErrorServerBusy</faultcode>");
  ASSERT_TRUE(from_code.is(ProviderErrorKind::Throttled));
  EXPECT_EQ(from_code.throttle()->retry_after.seconds, 30u);
  EXPECT_FALSE(from_code.throttle()->server->server_delay);

  // Neither s:Client nor a ResponseCode of NoError tells what went wrong. Both give the same
  // general error, so a fault carrying NoError is still a failure.
  EXPECT_EQ(protocol_text(fault("<faultcode>s:Client</faultcode>")),
            "Exchange returned a SOAP fault without a response code");
  EXPECT_EQ(protocol_text(fault("<detail><e:ResponseCode xmlns:e=\"" + errors +
                                "\">NoError</e:ResponseCode></detail>")),
            "Exchange returned a SOAP fault without a response code");
}

TEST(EwsResponseCode, MapsEachFamily) {
  struct Case {
    std::string code;
    ProviderErrorKind kind;
    // An empty text marks a kind whose message is not compared. A null pointer asks the loop to
    // build the expected message from the code itself.
    const char* text;  // Protocol only
  };
  // The last two rows are the two sides of the length limit: 97 letters make the code invalid, 96
  // are quoted in the message. A hyphen also makes a code invalid, and then the error does not
  // repeat the server's text. ErrorQuotaExceeded stands for a well-formed code without a kind of
  // its own, which ends up as Protocol.
  const Case cases[] = {
      {"ErrorItemNotFound", ProviderErrorKind::NotFound, ""},
      {"ErrorFolderNotFound", ProviderErrorKind::NotFound, ""},
      {"ErrorAccessDenied", ProviderErrorKind::Auth, ""},
      {"ErrorInvalidChangeKey", ProviderErrorKind::Conflict, ""},
      {"ErrorInvalidSyncStateData", ProviderErrorKind::Conflict, ""},
      {"ErrorExceededConnectionCount", ProviderErrorKind::Throttled, ""},
      {"ErrorQuotaExceeded", ProviderErrorKind::Protocol, "EWS rejected the operation: ErrorQuotaExceeded"},
      {"", ProviderErrorKind::Protocol, "EWS rejected the operation: missing response code"},
      {"Error-Bad", ProviderErrorKind::Protocol, "EWS rejected the operation: invalid response code"},
      {std::string(97, 'E'), ProviderErrorKind::Protocol,
       "EWS rejected the operation: invalid response code"},
      {std::string(96, 'E'), ProviderErrorKind::Protocol, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // The element is put together by hand instead of being parsed, so check_response_code is
    // tested apart from the reader and can be given codes of any length or form.
    xml::XmlElement message;
    message.namespace_uri = std::string(xml::MESSAGES_NS);
    message.name = "GetItemResponseMessage";
    xml::XmlElement code;
    code.namespace_uri = std::string(xml::MESSAGES_NS);
    code.name = "ResponseCode";
    code.text = c.code;
    message.children.push_back(code);
    auto checked = xml::check_response_code(message);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().kind(), c.kind);
    if (c.kind == ProviderErrorKind::Protocol) {
      // The null check has to come first, because building a std::string from a null pointer is
      // undefined behaviour.
      EXPECT_EQ(protocol_text(checked.error()),
                c.text != nullptr ? std::string(c.text) : "EWS rejected the operation: " + c.code);
    }
  }
}

TEST(EwsResponseCode, BackOffIsBoundedAndOnlyDigitsCount) {
  struct Case {
    const char* value;
    std::uint64_t millis;
    bool from_server;
  };
  // Waits below 100 ms are raised to 100, so 0 gives 100 while 101 is kept. A leading plus is
  // accepted. A minus, an empty value and a number too large for 64 bits are treated as no delay
  // at all: the wait becomes the default 30000 ms and server_delay is false. The 0 still counts as
  // coming from the server although it was raised.
  const Case cases[] = {{"0", 100, true},
                        {"100", 100, true},
                        {"101", 101, true},
                        {"+250", 250, true},
                        {"-5", 30000, false},
                        {"", 30000, false},
                        {"99999999999999999999", 30000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // Here the Value element stands directly beside the response code, while the SOAP fault test
    // has it inside MessageXml. The delay must be found in both places.
    auto reply = reply_envelope(std::string("<m:X><m:ResponseCode>ErrorServerBusy</m:ResponseCode><t:Value "
                                            "Name=\"BackOffMilliseconds\">") +
                                c.value + "</t:Value></m:X>");
    auto parsed = xml::parse_soap_response(reply);
    ASSERT_TRUE(parsed);
    const auto* message = xml::find_child(*xml::find_child(*parsed, "Body"), "X");
    auto error = xml::check_response_code(*message).error();
    const auto* throttle = error.throttle();
    ASSERT_NE(throttle, nullptr);
    // The wait is kept as whole seconds plus nanoseconds, so both parts are put together to get
    // milliseconds: 250 ms is 0 seconds and 250000000 ns, and 30000 ms is 30 seconds and 0 ns.
    EXPECT_EQ(throttle->retry_after.seconds * 1000 + throttle->retry_after.nanos / 1000000, c.millis);
    EXPECT_EQ(throttle->server->server_delay, c.from_server);
  }
}

TEST(EwsResponseMessages, OneMessageWithNoErrorOnly) {
  const std::string one = reply_envelope(
      "<m:DeleteItemResponseMessage><m:ResponseCode>NoError</m:ResponseCode>"
      "</m:DeleteItemResponseMessage>");
  EXPECT_TRUE(xml::response_messages(one, "DeleteItemResponseMessage"));
  // Both messages succeeded, yet the reply is refused. The codes are joined before they are
  // compared, and NoErrorNoError is not NoError. A request that expects one answer thus cannot
  // take two for success.
  const std::string two = reply_envelope(
      "<m:DeleteItemResponseMessage><m:ResponseCode>NoError</m:ResponseCode></m:DeleteItemResponseMessage>"
      "<m:DeleteItemResponseMessage><m:ResponseCode>NoError</m:ResponseCode></m:DeleteItemResponseMessage>");
  EXPECT_EQ(protocol_text(xml::response_messages(two, "DeleteItemResponseMessage").error()),
            "EWS DeleteItemResponseMessage failed: NoErrorNoError");
  EXPECT_EQ(protocol_text(xml::response_messages(reply_envelope(""), "DeleteItemResponseMessage").error()),
            "EWS DeleteItemResponseMessage failed: missing response");
  // Empty elements hold no message and no code.
  EXPECT_TRUE(xml::response_messages(
      reply_envelope("<m:DeleteItemResponseMessage/><m:DeleteItemResponseMessage><m:ResponseCode/>"
                     "<m:ResponseCode>NoError</m:ResponseCode></m:DeleteItemResponseMessage>"),
      "DeleteItemResponseMessage"));
  // A self-closing message counts as no message, so on its own it leaves the reply without an
  // answer. In the case above it was passed over because a complete message followed it.
  EXPECT_EQ(protocol_text(xml::response_messages(reply_envelope("<m:DeleteItemResponseMessage/>"),
                                                 "DeleteItemResponseMessage")
                              .error()),
            "EWS DeleteItemResponseMessage failed: missing response");
  const std::string gone = reply_envelope(
      "<m:DeleteItemResponseMessage><m:ResponseCode>ErrorItemNotFound</m:ResponseCode>"
      "</m:DeleteItemResponseMessage>");
  EXPECT_TRUE(
      xml::response_messages(gone, "DeleteItemResponseMessage").error().is(ProviderErrorKind::NotFound));
  // A document type declaration is skipped like the other markup the check does not read, its internal
  // subset included; nothing of it is used.
  const std::string bare = one.substr(one.find("<s:Envelope"));
  const std::string declared =
      "<?xml version=\"1.0\"?><!-- c --><!DOCTYPE s:Envelope [<!ENTITY e \"]>\"><!-- ] > --><?p ]>?>]>" +
      bare;
  EXPECT_TRUE(xml::response_messages(declared, "DeleteItemResponseMessage"));
  EXPECT_TRUE(xml::response_messages("<!DOCTYPE x>" + bare, "DeleteItemResponseMessage"));
  // The bracket of the internal subset is never closed, so the envelope after it counts as part of
  // the declaration and no element is left to check. The result has to be an error, not a missing
  // response.
  EXPECT_EQ(
      protocol_text(xml::response_messages("<!DOCTYPE x [" + bare, "DeleteItemResponseMessage").error()),
      "Invalid EWS XML response");
  // No bound of its own on the elements or their nesting: replies the tree reader refuses are checked.
  const std::string message =
      "<m:DeleteItemResponseMessage><m:ResponseCode>NoError</m:ResponseCode></m:DeleteItemResponseMessage>";
  // 100 wrappers go past the 64 levels of the tree reader, and the 500001 elements below go past
  // its 500000. The loop first proves that parse_soap_response refuses both replies and then that
  // response_messages still finds the one message. This matters after a write, where an unreadable
  // answer would hide that the change was made.
  std::string deep;
  for (int i = 0; i < 100; ++i) deep += "<m:Wrap>";
  deep += message;
  for (int i = 0; i < 100; ++i) deep += "</m:Wrap>";
  std::string many;
  for (int i = 0; i < 500001; ++i) many += "<t:X/>";
  for (const std::string& reply : {reply_envelope(deep), reply_envelope(many + message)}) {
    EXPECT_EQ(protocol_text(xml::parse_soap_response(reply).error()), "EWS XML exceeds limits");
    EXPECT_TRUE(xml::response_messages(reply, "DeleteItemResponseMessage"));
  }
}

TEST(EwsText, ForbiddenCharactersNeverReachARequest) {
  // A subject with control characters (common in imported mail) must still give a well-formed request.
  const std::string subject = std::string("Re: \x01report\x0b \"q\" & <b>") + "\x7f\xff";
  const std::string escaped = xml::escape_xml_text(subject);
  EXPECT_EQ(escaped.find('\x01'), std::string::npos);
  EXPECT_EQ(escaped.find('\x0b'), std::string::npos);
  EXPECT_NE(escaped.find("&quot;q&quot; &amp; &lt;b&gt;"), std::string::npos);
  EXPECT_TRUE(
      quillpost_net::xml::parse_document(xml::soap_envelope("<t:Subject>" + escaped + "</t:Subject>")));
  // Escaping does not look for references that are already there, so text escaped twice changes
  // its meaning. Callers must escape a value once, when it is put into the request.
  EXPECT_EQ(xml::escape_xml_text("&amp;"), "&amp;amp;");
  EXPECT_EQ(xml::escape_xml_text(""), "");
}

TEST(EwsText, DateTimesCarryTheNumericOffsetAndTheirFraction) {
  using quillpost_contracts::DateTime;
  const DateTime base{1709285400, 0};  // 2024-03-01T09:30:00Z
  EXPECT_EQ(xml::format_ews_datetime(base), "2024-03-01T09:30:00+00:00");
  // The fraction is written in groups of three digits and left out when it is zero: 250000000 ns
  // gives .250, and 1000 ns in the next check gives .000001.
  EXPECT_EQ(xml::format_ews_datetime(DateTime{base.unix_seconds, 250000000}),
            "2024-03-01T09:30:00.250+00:00");
  EXPECT_EQ(xml::format_ews_datetime(DateTime{base.unix_seconds, 1000}), "2024-03-01T09:30:00.000001+00:00");
  // 10:30 at an offset of one hour is 09:30 UTC, so the offset is subtracted and the result equals
  // the base time.
  EXPECT_EQ(xml::parse_ews_datetime("2024-03-01T10:30:00+01:00"), base);
  // RFC 3339's form and nothing wider.
  for (const char* text : {"2024-03-01T09:30:00Z", "2024-03-01t09:30:00z", "2024-03-01 09:30:00Z",
                           "2024-03-01T09:30:00.000Z", "2024-03-01T11:30:00+02:00"})
    EXPECT_EQ(xml::parse_ews_datetime(text), base) << text;
  // The refused forms differ from an accepted one in a single respect: an hour or month of one
  // digit, a zone name, a space before the Z, an offset without its colon, no offset, no seconds,
  // a point without digits, or white space around the whole. Without an offset the instant would
  // be unknown, so none is assumed.
  for (const char* text :
       {"2024-03-01T9:30:00Z", "2024-03-01T09:30:00 UTC", "2024-03-01T09:30:00UTC", "2024-03-01T09:30:00 Z",
        "2024-03-01T10:30:00+0100", "2024-03-01T09:30:00", "2024-03-01T09:30Z", "2024-03-01T09:30:00.Z",
        " 2024-03-01T09:30:00Z", "2024-03-01T09:30:00Z ", "2024-3-01T09:30:00Z"})
    EXPECT_FALSE(xml::parse_ews_datetime(text)) << text;
}

TEST(EwsCreatedFolder, TheOneSelfClosingFolderIdOfTheReplyNamesIt) {
  // The response code is a parameter so that one row can pair a failed code with a reply that has
  // no folder id.
  auto reply = [](const std::string& folders, const std::string& code = "NoError") {
    return reply_envelope("<m:CreateFolderResponseMessage><m:ResponseCode>" + code +
                          "</m:ResponseCode><m:Folders><t:Folder>" + folders +
                          "</t:Folder></m:Folders></m:CreateFolderResponseMessage>");
  };
  auto read = xml::read_created_folder_id(reply("<t:FolderId Id=\"F1\" ChangeKey=\"k\"/>"));
  ASSERT_TRUE(read) << protocol_text(read.error());
  EXPECT_EQ(read->id, "F1");
  EXPECT_EQ(read->change_key, std::optional<std::string>("k"));
  auto keyless = xml::read_created_folder_id(reply("<t:FolderId Id=\"F1\"/>"));
  ASSERT_TRUE(keyless);
  EXPECT_FALSE(keyless->change_key);
  struct Case {
    std::string reply;
    const char* text;
  };
  // Two ids are refused, since picking one could name the wrong folder, and a missing Id attribute
  // is treated like an empty one. In the last row both the code and the id are bad; the error
  // names the code, so the code is checked before the id is looked for.
  for (const Case& c : std::vector<Case>{
           {reply("<t:FolderId Id=\"F1\"/><t:FolderId Id=\"F2\"/>"), "Invalid EWS created folder id"},
           {reply("<t:FolderId Id=\"\"/>"), "Invalid EWS created folder id"},
           {reply("<t:FolderId ChangeKey=\"k\"/>"), "Invalid EWS created folder id"},
           // Written with an opening and a closing tag, it is not the id.
           {reply("<t:FolderId Id=\"F1\"></t:FolderId>"), "EWS did not return the new folder id"},
           {reply("", "ErrorServerBusy"), "EWS CreateFolderResponseMessage failed: ErrorServerBusy"},
       }) {
    EXPECT_EQ(protocol_text(xml::read_created_folder_id(c.reply).error()), c.text) << c.reply;
  }
}

TEST(EwsWrittenItem, TheOneSelfClosingItemIdOfTheReplyNamesIt) {
  auto reply = [](const std::string& items) {
    return reply_envelope(
        "<m:MoveItemResponseMessage><m:ResponseCode>NoError</m:ResponseCode><m:Items><t:Message>" + items +
        "</t:Message></m:Items></m:MoveItemResponseMessage>");
  };
  // The name of the response message is passed in, so the same reader can serve other requests
  // that answer with one item. The name also appears in the errors of a failed code.
  auto read =
      xml::read_single_item_id(reply("<t:ItemId Id=\"I1\" ChangeKey=\"k\"/>"), "MoveItemResponseMessage");
  ASSERT_TRUE(read) << protocol_text(read.error());
  EXPECT_EQ(read->id, "I1");
  EXPECT_EQ(read->change_key, std::optional<std::string>("k"));
  struct Case {
    std::string items;
    const char* text;
  };
  // The rules match those for a created folder, but the texts differ by cause: several ids, an
  // empty or absent Id attribute, and no self-closing ItemId at all.
  for (const Case& c : std::vector<Case>{
           {"<t:ItemId Id=\"I1\"/><t:ItemId Id=\"I2\"/>", "EWS returned multiple item ids"},
           {"<t:ItemId Id=\"\"/>", "EWS returned an empty item id"},
           {"<t:ItemId ChangeKey=\"k\"/>", "EWS returned an empty item id"},
           // Written with an opening and a closing tag, it is not the id.
           {"<t:ItemId Id=\"I1\"></t:ItemId>", "EWS did not return the item id"},
       }) {
    EXPECT_EQ(protocol_text(xml::read_single_item_id(reply(c.items), "MoveItemResponseMessage").error()),
              c.text)
        << c.items;
  }
}

TEST(EwsSyncChanges, ReadsChangesStateAndCompleteness) {
  // The three changes carry their id in different places: inside an item for Create, directly in
  // the change for ReadFlagChange and Delete. The ids run b, a, c, so a reader that sorted them
  // would fail the checks below.
  const std::string reply = reply_envelope(
      "<m:SyncFolderItemsResponseMessage><m:ResponseCode>NoError</m:ResponseCode><m:SyncState>abc</"
      "m:SyncState>"
      "<m:IncludesLastItemInRange>false</m:IncludesLastItemInRange><m:Changes>"
      "<t:Create><t:Message><t:ItemId Id=\"b\" ChangeKey=\"k1\"/></t:Message></t:Create>"
      "<t:ReadFlagChange><t:ItemId Id=\"a\" ChangeKey=\"k2\"/><t:IsRead>true</t:IsRead></t:ReadFlagChange>"
      "<t:Delete><t:ItemId Id=\"c\" "
      "ChangeKey=\"x\"/></t:Delete></m:Changes></m:SyncFolderItemsResponseMessage>");
  auto page = quillpost_ews::provider::read_sync_changes(reply);
  ASSERT_TRUE(page) << protocol_text(page.error());
  EXPECT_EQ(page->state, "abc");
  EXPECT_FALSE(page->last);
  ASSERT_EQ(page->changes.size(), 3u);
  EXPECT_EQ(page->changes[0].id, "b");
  EXPECT_EQ(page->changes[0].change_key, "k1");
  EXPECT_EQ(page->changes[1].change_key, "k2");
  EXPECT_TRUE(page->changes[2].deleted);
  // The Delete has a ChangeKey of x in the reply, but it is dropped: a deleted item has no
  // revision to keep.
  EXPECT_FALSE(page->changes[2].change_key);

  struct Bad {
    std::string body;
    const char* error;
  };
  // The flag must be exactly true or false, so True leaves the reply incomplete. A missing state
  // is refused as well, because the next synchronisation could not continue without it. The two
  // rows with a bad attribute have neither code nor state, yet the attribute is what gets
  // reported, so changes are read before completeness is judged.
  const Bad bad[] = {
      {"<m:ResponseCode>NoError</m:ResponseCode><m:SyncState>s</m:SyncState>"
       "<m:IncludesLastItemInRange>True</m:IncludesLastItemInRange>",
       "Incomplete EWS item sync response"},
      {"<m:ResponseCode>NoError</m:ResponseCode><m:IncludesLastItemInRange>true</m:IncludesLastItemInRange>",
       "Incomplete EWS item sync response"},
      {"<m:ResponseCode>ErrorInvalidSyncStateData</m:ResponseCode>",
       "EWS SyncFolderItems failed: ErrorInvalidSyncStateData"},
      // CDATA sections are not read into the state, the flag or the code.
      {"<m:ResponseCode>No<![CDATA[Error]]></m:ResponseCode>", "EWS SyncFolderItems failed: No"},
      {"<m:ResponseCode>NoError</m:ResponseCode><m:SyncState><![CDATA[s]]></m:SyncState>"
       "<m:IncludesLastItemInRange>true</m:IncludesLastItemInRange>",
       "Incomplete EWS item sync response"},
      {"<m:ResponseCode>NoError</m:ResponseCode><m:SyncState>s</m:SyncState>"
       "<m:IncludesLastItemInRange>true</m:IncludesLastItemInRange><t:Delete><t:ItemId "
       "ChangeKey=\"x\"/></t:Delete>",
       "EWS item change has no id"},
      {"<m:ResponseCode>NoError</m:ResponseCode></t:Create>", "Invalid EWS item sync XML"},
      // An item id whose attribute cannot be read or unescaped.
      {"<t:Create><t:Message><t:ItemId Id=\"a\" Id=\"b\"/></t:Message></t:Create>",
       "Invalid EWS item attribute"},
      {"<t:Create><t:Message><t:ItemId Id=\"a&nbsp;\"/></t:Message></t:Create>",
       "Invalid EWS item attribute"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.error);
    auto read = quillpost_ews::provider::read_sync_changes(reply_envelope(b.body));
    ASSERT_FALSE(read);
    EXPECT_EQ(protocol_text(read.error()), b.error);
  }
}

// The reference a write answers with: the one item of a response message, or an item element itself.
TEST(EwsItemReference, OneItemWithANonEmptyId) {
  const auto account = quillpost_contracts::identity::LocalId::from_row(3);
  // The lambda returns a value, so it has to use EXPECT: a gtest ASSERT expands to a plain return
  // and would not compile here. The body is wrapped in a CreateItemResponseMessage, so
  // collect_descendants has an element for front() to take.
  const auto read = [&](const std::string& body) {
    auto envelope = xml::parse_soap_response(
        reply_envelope("<m:CreateItemResponseMessage>" + body + "</m:CreateItemResponseMessage>"));
    EXPECT_TRUE(envelope);
    const auto* message = xml::collect_descendants(*envelope, "CreateItemResponseMessage").front();
    return xml::single_response_item(account, *message);
  };
  auto one = read("<m:Items><t:CalendarItem><t:ItemId Id=\"a\" ChangeKey=\"k\"/></t:CalendarItem></m:Items>");
  ASSERT_TRUE(one) << protocol_text(one.error());
  EXPECT_EQ(one->account_id, account);
  EXPECT_EQ(one->remote_id, "a");
  EXPECT_EQ(one->remote_rev, "k");
  auto no_key = read("<m:Items><t:Task><t:ItemId Id=\"a\" ChangeKey=\"\"/></t:Task></m:Items>");
  ASSERT_TRUE(no_key);
  EXPECT_FALSE(no_key->remote_rev) << "an empty change key is no revision";

  struct Refused {
    std::string body;
    const char* error;
  };
  // An empty Items and one with two items share an error, since neither points to one item. An
  // item whose ItemId has an empty or missing Id is told apart from an item without an ItemId.
  // These rows use Message where those above use CalendarItem and Task: the kind of item makes no
  // difference.
  const Refused refused[] = {
      {"<m:Items/>", "Expected one EWS response item"},
      {"<m:Items><t:Message><t:ItemId Id=\"a\"/></t:Message><t:Message><t:ItemId Id=\"b\"/></t:Message>"
       "</m:Items>",
       "Expected one EWS response item"},
      {"<m:Items><t:Message><t:ItemId Id=\"\"/></t:Message></m:Items>", "Expected one EWS item reference"},
      {"<m:Items><t:Message><t:ItemId ChangeKey=\"k\"/></t:Message></m:Items>",
       "Expected one EWS item reference"},
      {"<m:Items><t:Message/></m:Items>", "EWS response lacks ItemId"},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.body);
    auto ref = read(r.body);
    ASSERT_FALSE(ref);
    EXPECT_EQ(protocol_text(ref.error()), r.error);
  }
}

// The request documents of folder writes and item moves: what each sends, and the ids without which
// none is built.
TEST(EwsMailRequests, EachNeedsItsIdsBeforeAnythingIsSent) {
  using Built = std::expected<std::string, ProviderError>;
  struct Case {
    const char* name;
    Built built;
    const char* sent;   // part of the body sent; empty when refused
    const char* error;  // the refusal; empty when built
  };
  // A parent of nullopt means the root, while an empty parent id is an error, so a lost id cannot
  // silently create the folder at the top. The name " Projects " keeps its spaces in the request;
  // white space matters just for deciding whether a name is blank, and Unicode spaces count too.
  // The id P&1 must arrive as P&amp;1.
  const Case cases[] = {
      {"folder under a parent", xml::create_folder_request("P&1", " Projects "),
       "<m:ParentFolderId><t:FolderId "
       "Id=\"P&amp;1\"/></m:ParentFolderId><m:Folders><t:Folder><t:DisplayName> "
       "Projects </t:DisplayName></t:Folder></m:Folders>",
       ""},
      {"folder under the root", xml::create_folder_request(std::nullopt, "Projects"),
       "<m:ParentFolderId><t:DistinguishedFolderId Id=\"msgfolderroot\"/></m:ParentFolderId>", ""},
      {"folder under an empty parent id", xml::create_folder_request(std::string(), "Projects"), "",
       "EWS parent folder id is empty"},
      {"folder without a name", xml::create_folder_request("P1", " \t"), "", "EWS folder name is empty"},
      {"folder named by Unicode white space only", xml::create_folder_request("P1", "\u3000\u00a0"), "",
       "EWS folder name is empty"},
      {"rename to Unicode white space only", xml::rename_folder_request("F1", "K1", "\u2003"), "",
       "EWS folder rename needs an id, revision, and name"},
      {"rename", xml::rename_folder_request("F1", "K1", "New"),
       "<t:FolderId Id=\"F1\" ChangeKey=\"K1\"/><t:Updates><t:SetFolderField><t:FieldURI "
       "FieldURI=\"folder:DisplayName\"/><t:Folder><t:DisplayName>New</t:DisplayName>",
       ""},
      {"rename without a change key", xml::rename_folder_request("F1", "", "New"), "",
       "EWS folder rename needs an id, revision, and name"},
      {"delete to Deleted Items", xml::delete_folder_request("F1", false),
       "<m:DeleteFolder DeleteType=\"MoveToDeletedItems\"><m:FolderIds><t:FolderId Id=\"F1\"/>", ""},
      {"delete for good", xml::delete_folder_request("F1", true),
       "<m:DeleteFolder DeleteType=\"HardDelete\">", ""},
      {"delete without a folder id", xml::delete_folder_request("", false), "", "EWS folder id is empty"},
      {"move", xml::move_copy_request("I1", "F1", false),
       "<m:MoveItem><m:ToFolderId><t:FolderId Id=\"F1\"/></m:ToFolderId><m:ItemIds><t:ItemId Id=\"I1\"/>"
       "</m:ItemIds><m:ReturnNewItemIds>true</m:ReturnNewItemIds></m:MoveItem>",
       ""},
      {"copy", xml::move_copy_request("I1", "F1", true), "<m:CopyItem><m:ToFolderId>", ""},
      {"move without an item id", xml::move_copy_request("", "F1", false), "",
       "EWS move or copy needs item and folder ids"},
      {"copy without a folder id", xml::move_copy_request("I1", "", true), "",
       "EWS move or copy needs item and folder ids"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty error marks a row whose request must be built. Such a row needs a sent text that is
    // not empty, because searching for an empty string succeeds in any document. The parse after
    // it catches broken markup outside the part compared.
    if (*c.error == '\0') {
      ASSERT_TRUE(c.built) << protocol_text(c.built.error());
      EXPECT_NE(c.built->find(c.sent), std::string::npos) << *c.built;
      EXPECT_TRUE(quillpost_net::xml::parse_document(*c.built)) << "a well-formed request";
    } else {
      ASSERT_FALSE(c.built);
      EXPECT_EQ(protocol_text(c.built.error()), c.error);
    }
  }
}

TEST(EwsMimeContent, AGetItemReplyGivesExactlyOneMessage) {
  const auto reply = [](const std::string& items) {
    return reply_envelope(
        "<m:GetItemResponse><m:ResponseMessages><m:GetItemResponseMessage ResponseClass=\"Success\">"
        "<m:ResponseCode>NoError</m:ResponseCode><m:Items>" +
        items + "</m:Items></m:GetItemResponseMessage></m:ResponseMessages></m:GetItemResponse>");
  };
  const auto message = [](const std::string& mime) {
    return "<t:Message><t:ItemId Id=\"a\"/><t:MimeContent CharacterSet=\"UTF-8\">" + mime +
           "</t:MimeContent></t:Message>";
  };
  // "Subject: Hi\r\n\r\nBody" in base64, broken into lines as Exchange may send it.
  auto one = xml::read_mime_content(reply(message("U3ViamVjdDog\r\nSGkNCg0KQm9keQ==")));
  ASSERT_TRUE(one) << protocol_text(one.error());
  // The line break inside the base64 text is skipped: 12 characters before it give 9 bytes and 16
  // after it, two of them padding, give 10, together the 19 bytes expected here.
  EXPECT_EQ(*one, "Subject: Hi\r\n\r\nBody");
  struct Refused {
    const char* name;
    std::string items;
    const char* error;
  };
  // More than one MimeContent is refused whether it belongs to one item or to two, because nothing
  // tells which is the message asked for. An empty one has its own error, so it does not pass as a
  // message of no bytes. Two characters without padding are not a complete group of four and are
  // refused.
  const Refused refused[] = {
      {"two renderings of one item",
       "<t:Message><t:ItemId Id=\"a\"/><t:MimeContent>QQ==</t:MimeContent><t:MimeContent>Qg==</t:MimeContent>"
       "</t:Message>",
       "EWS item has no unique MIME content"},
      {"two items", message("QQ==") + message("Qg=="), "EWS item has no unique MIME content"},
      {"no MIME content", "<t:Message><t:ItemId Id=\"a\"/></t:Message>",
       "EWS item has no unique MIME content"},
      {"empty MIME content", message(""), "EWS item has no MIME content"},
      {"no padding", message("QQ"), "Invalid EWS MIME encoding"},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.name);
    auto read = xml::read_mime_content(reply(r.items));
    ASSERT_FALSE(read);
    EXPECT_EQ(protocol_text(read.error()), r.error);
  }
  // The message stands directly in the Body here, without the GetItemResponse around it. There is
  // no MIME content either, yet the error must be NotFound: the response code is judged first, so
  // a caller can tell a vanished item from a damaged reply.
  const std::string gone = reply_envelope(
      "<m:GetItemResponseMessage ResponseClass=\"Error\"><m:ResponseCode>ErrorItemNotFound</m:ResponseCode>"
      "</m:GetItemResponseMessage>");
  EXPECT_TRUE(xml::read_mime_content(gone).error().is(ProviderErrorKind::NotFound));
}

TEST(EwsMigrationCursor, CompactArrayOrRefused) {
  auto cursor = quillpost_ews::provider::encode_migration_cursor("AAMk\"1", 400);
  ASSERT_TRUE(cursor);
  EXPECT_EQ(*cursor, R"(["AAMk\"1",400])");
  // A folder id JSON cannot hold, and an offset the cursor's reader would refuse, are not written.
  for (auto [id, offset] : {std::pair<std::string_view, std::uint64_t>{"F\xff", 200},
                            std::pair<std::string_view, std::uint64_t>{"F1", 0x100000000ULL}}) {
    // The first id holds the byte 0xFF, which is not valid UTF-8. The second offset is 4294967296,
    // one more than 32 bits can hold. Both fail when the cursor is written, not later when it is
    // read back.
    auto refused = quillpost_ews::provider::encode_migration_cursor(id, offset);
    ASSERT_FALSE(refused);
    EXPECT_EQ(protocol_text(refused.error()), "Invalid migration cursor");
  }
}

TEST(EwsCheckpoint, CompactFormAndTolerantReading) {
  auto token = quillpost_ews::provider::encode_checkpoint({.folder = "F1", .state = "st\"1"});
  ASSERT_TRUE(token);
  // The request count, the change count and the retry list are left out while they are zero or
  // empty, so a finished walk is stored as just these two members. The quotation mark in the state
  // must be escaped.
  EXPECT_EQ(*token, R"({"folder":"F1","state":"st\"1"})");
  // A walk under way and the items to ask for again are written after the two members.
  auto resuming = quillpost_ews::provider::encode_checkpoint(
      {.folder = "F1", .state = "s", .requests = 16, .retry = {"I1", "I2"}});
  ASSERT_TRUE(resuming);
  EXPECT_EQ(*resuming, R"({"folder":"F1","state":"s","requests":16,"retry":["I1","I2"]})");
  auto read_back = quillpost_ews::provider::decode_checkpoint(*resuming);
  ASSERT_TRUE(read_back);
  EXPECT_EQ(read_back->requests, 16u);
  EXPECT_EQ(read_back->retry, (std::vector<std::string>{"I1", "I2"}));
  // The changes of the walk are counted beside its requests.
  auto counted = quillpost_ews::provider::encode_checkpoint(
      {.folder = "F1", .state = "s", .requests = 2, .retry = {}, .changes = 5000000000});
  ASSERT_TRUE(counted);
  EXPECT_EQ(*counted, R"({"folder":"F1","state":"s","requests":2,"changes":5000000000})");
  read_back = quillpost_ews::provider::decode_checkpoint(*counted);
  ASSERT_TRUE(read_back);
  // 5000000000 is more than 32 bits can hold, so this count needs a wider type than the requests,
  // where 4294967296 is already out of range in the list below.
  EXPECT_EQ(read_back->changes, 5000000000u);
  // Other members are skipped whatever their value, the walk's own ones too when they are not in the form
  // this provider writes.
  for (const char* accepted :
       {R"( {"state":"s","folder":"F1"} )", R"({"folder":"F1","x":[1,2],"state":"s"})", R"(["F1","s"])",
        R"({"folder":"F1","state":"s","requests":-1})", R"({"folder":"F1","state":"s","requests":"2"})",
        R"({"folder":"F1","state":"s","requests":4294967296})", R"({"folder":"F1","state":"s","retry":"I1"})",
        R"({"folder":"F1","state":"s","retry":["I1",""]})", R"({"folder":"F1","state":"s","retry":[1]})",
        R"({"folder":"F1","state":"s","changes":-1})", R"({"folder":"F1","state":"s","changes":"2"})",
        R"({"folder":"F1","state":"s","changes":1.5})"}) {
    SCOPED_TRACE(accepted);
    auto decoded = quillpost_ews::provider::decode_checkpoint(accepted);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->folder, "F1");
    EXPECT_EQ(decoded->state, "s");
    // A bad optional member falls back to its default as a whole: one empty string in ["I1",""]
    // also discards I1. Folder and state survive, so the synchronisation can go on from the stored
    // state.
    EXPECT_EQ(decoded->requests, 0u);
    EXPECT_EQ(decoded->changes, 0u);
    EXPECT_TRUE(decoded->retry.empty());
  }
  // The folder and the state are held to stricter rules than the other members: a missing one, a
  // wrong type or a second folder is refused, and so is text after the closing brace. A guess here
  // could apply one folder's state to another.
  for (const char* refused :
       {"", "{}", R"({"folder":"F1"})", R"({"folder":1,"state":"s"})",
        R"({"folder":"a","folder":"b","state":"s"})", R"({"folder":"F1","state":"s"} x)"}) {
    SCOPED_TRACE(refused);
    auto decoded = quillpost_ews::provider::decode_checkpoint(refused);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(protocol_text(decoded.error()), "Invalid EWS sync checkpoint");
  }
}

TEST(EwsBoundedCheckpoint, CompactFormAndTolerantReading) {
  using quillpost_ews::provider::decode_bounded_checkpoint;
  const auto cutoff = *quillpost_ews::xml::parse_ews_datetime("2024-05-01T00:00:00Z");
  // The token is itself JSON but is stored as a string, so its quotation marks are escaped in the
  // expected text. The cutoff is written with a Z here, unlike the numeric offset of
  // format_ews_datetime.
  auto token = quillpost_ews::provider::encode_bounded_checkpoint({"F1", 30, cutoff, R"({"folder":"F1"})"});
  ASSERT_TRUE(token);
  EXPECT_EQ(*token,
            R"({"folder":"F1","days":30,"cutoff":"2024-05-01T00:00:00Z","token":"{\"folder\":\"F1\"}"})");
  // Members may come in any order with unknown ones between them, and the array form gives folder,
  // days, cutoff and token by position. 02:00 at an offset of two hours is midnight UTC, so the
  // second row has the same cutoff as the others.
  for (
      const char* accepted : {
          R"({"folder":"F1","days":30,"cutoff":"2024-05-01T00:00:00Z","token":"t"})",
          R"( { "token" : "t", "cutoff":"2024-05-01T02:00:00+02:00", "x": {"y": [1]}, "days":30,"folder":"F1" } )",
          R"(["F1", 30, "2024-05-01T00:00:00Z", "t"])",
      }) {
    SCOPED_TRACE(accepted);
    auto decoded = decode_bounded_checkpoint(accepted);
    ASSERT_TRUE(decoded) << decoded.error().display_text();
    EXPECT_EQ(decoded->folder, "F1");
    EXPECT_EQ(decoded->days, 30);
    EXPECT_EQ(decoded->cutoff, cutoff);
    EXPECT_EQ(decoded->token, "t");
  }
  // All four members are required, so nothing falls back to a default as the counts of the plain
  // checkpoint do. Days outside 0 to 65535 are refused, shown by -1 and 65536. A repeated member
  // is refused, and the array must have exactly four entries: three and five both fail.
  for (const char* refused : {
           "",
           R"({"folder":"F1","days":30,"cutoff":"2024-05-01T00:00:00Z"})",
           R"({"folder":"F1","folder":"F2","days":30,"cutoff":"2024-05-01T00:00:00Z","token":"t"})",
           R"({"folder":"F1","days":30,"days":31,"cutoff":"2024-05-01T00:00:00Z","token":"t"})",
           R"({"folder":"F1","days":65536,"cutoff":"2024-05-01T00:00:00Z","token":"t"})",
           R"({"folder":"F1","days":-1,"cutoff":"2024-05-01T00:00:00Z","token":"t"})",
           R"({"folder":"F1","days":30,"cutoff":"yesterday","token":"t"})",
           R"({"folder":"F1","days":30,"cutoff":"2024-05-01T00:00:00Z","token":7})",
           R"(["F1", 30, "2024-05-01T00:00:00Z"])",
           R"(["F1", 30, "2024-05-01T00:00:00Z", "t", "u"])",
           R"({"folder":"F1","days":30,"cutoff":"2024-05-01T00:00:00Z","token":"t"} [])",
       }) {
    SCOPED_TRACE(refused);
    auto decoded = decode_bounded_checkpoint(refused);
    ASSERT_FALSE(decoded);
    // The kind is checked here, not the text. It is the same kind that ErrorInvalidSyncStateData
    // maps to, so a caller sees an unreadable checkpoint the way it sees a state the server
    // rejects.
    EXPECT_TRUE(decoded.error().is(ProviderErrorKind::Conflict));
  }
}

}  // namespace
