// JSON reading and writing of chat messages.
//
// One message is a map:
//   {"type": "system"|"human"|"ai"|"tool", "content": "text" or [blocks],
//    "name": "...", "tool_call_id": "...", "tool_calls": [{...}],
//    "additional_kwargs": {...}, "id": "..."}
// "type" and "content" are required; the other fields may be absent (a JSON
// null counts as absent). Writing gives the same shape: "name" and "id" only
// when non-empty, "additional_kwargs" only when non-empty, "tool_calls" only
// for an ai message with calls or one read with a "tool_calls" list (an empty
// list comes back as it was read), "tool_call_id" always for a tool message,
// in the order shown above. Members of any other key ("usage_metadata",
// "response_metadata", ...) are kept in the message's unknown_fields and
// written back unchanged in their place: after the known member they
// followed (or, when that one is not written, after the last written one
// before it).
//
// Reading checks everything before building anything. Bad input throws
// velk::ValueError whose message starts with the place, e.g.
// "messages[3].content: expected a text or a list, got integer". Besides
// missing or wrongly kinded fields and unknown types, reading rejects a
// non-empty "tool_call_id" on a message other than a tool message, non-empty
// "tool_calls" on a message other than an ai message (they would be lost), and
// any text (keys included) that is not valid UTF-8.
#pragma once

#include <span>
#include <string_view>

#include "velk/json.hpp"
#include "velk/llm/messages.hpp"
#include "velk/record.hpp"

namespace velk::llm {

Json message_to_json(const BaseMessage& message);
// `where` names the message in error texts.
MessagePtr message_from_json(const Json& value, std::string_view where = "messages[0]");
// The same, taking the texts and maps out of `value` instead of copying
// them; `value` is left in an unspecified state whether or not it was valid.
MessagePtr message_from_json(Json&& value, std::string_view where = "messages[0]");

// A list of messages; a null entry throws velk::ValueError.
Json messages_to_json(const MessageList& messages);
// The same, taking the fields out of each message that nothing but this list
// holds (they are left empty); a message held elsewhere too is copied.
Json messages_to_json(MessageList&& messages);
// `where` names the list in error texts; its items are "<where>[i]".
MessageList messages_from_json(const Json& value, std::string_view where = "messages");
// The same, taking the messages' texts and maps out of `value`.
MessageList messages_from_json(Json&& value, std::string_view where = "messages");

// The members of the map `in` whose keys are not among `known`, in their
// order, each with the known key it followed; each is checked for UTF-8 (key
// and value). Taken out of `source` (the very map `in` reads, which the
// caller gives up) when it is given, else copied.
UnknownFields read_unknown_fields(const JsonReader& in, std::span<const std::string_view> known, Json* source);
// Puts `fields` into the map `out`, whose members are among `known` and in
// that order: each right after the member it followed (or, when that one is
// absent, after the last present one before it). Moves the values out of
// `fields` when `take` is set. A field whose key `out` holds already throws
// velk::ValueError rather than be lost.
void place_unknown_fields(Json& out, UnknownFields& fields, std::span<const std::string_view> known, bool take);

}  // namespace velk::llm
