// Our small LLM framework: chat messages and their JSON form, chat models with
// structured output, schema-record helpers, tools, and the plain model call.
#pragma once

#include "velk/llm/messages.hpp"
#include "velk/llm/message_json.hpp"
#include "velk/llm/chat_model.hpp"
#include "velk/llm/tools.hpp"
