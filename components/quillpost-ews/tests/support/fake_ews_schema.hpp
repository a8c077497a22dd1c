#pragma once
// The order Exchange's published schema (Messages.xsd and Types.xsd) gives the child elements of the
// requests the fake Exchange server serves. Exchange validates each request against the schema before it
// does anything and refuses one whose elements stand in another order, with a SOAP fault whose code is
// ErrorSchemaValidation; the fake does the same with the sequences written here.
//
// The order and the required children are checked: a child of a modelled element that its type does not
// list, a child before one that the sequence puts ahead of it, a second copy of a child the sequence
// allows once, and a child the schema requires (minOccurs 1) that is missing, such as the Entry of a
// contact's EmailAddresses, PhoneNumbers or PhysicalAddresses (MS-OXWSCONT: each collection holds at
// least one). Elements whose type is not modelled (and their subtrees) are taken as they are.

#include <optional>
#include <string>

#include "quillpost_net/xml/xml_tree.hpp"

namespace quillpost_test_support::ews_schema {

// Why the operation element (the first child of the SOAP Body) does not follow the schema's order, or
// nothing when it does (or when its operation is not modelled).
std::optional<std::string> order_fault(const quillpost_net::xml::XmlElement& operation);

}  // namespace quillpost_test_support::ews_schema
